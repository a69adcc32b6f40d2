/*
 * Builds the text that asks a model to rewrite a user's creative idea, and reads the rewritten
 * prompt back. A request enters through fromJson; ModelPrompt then has checkPromptInput validate
 * it against the purpose table, adds the phrase from Guidance and embeds the user's material as
 * JSON. ParsePromptResult later takes the model's answer. The purpose table is the only shared
 * state: it is built on first use, is not changed afterwards, and is what the pointers handed out
 * here point into.
 */
#include "creation/prompt.h"

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::creation {

namespace {

// The rows fill Purpose by position, so its field order must not change without them. A role
// without a third value is not unique. A non-empty required role must name a role of its own row,
// because checkPromptInput looks up its label without testing for nullptr.
std::vector<Purpose> makePurposes() {
  return {
      {"commerce-image", "image", "电商生图", "比如用这款咖啡做一张户外场景图，保留包装文字，画面留出标题位置。",
       {{"product", "商品"}, {"packaging", "包装细节"}, {"scene", "场景"}, {"composition", "构图"}},
       "",
       "明确商品主体和已知卖点，描述场景、构图、光线、背景与留白。按输入要求保留商品外观和包装文字，避免虚构品牌、规格、功效或认证。"},
      {"design-image", "image", "设计创作", "比如做一张春日市集海报，清新手绘，主体在下半部，上方留空。",
       {{"subject", "主体"}, {"style", "风格"}, {"palette", "配色"}, {"composition", "构图"}},
       "",
       "围绕作品用途写明主体、环境、画风、色彩关系、视觉层次和版式。按参考图编号区分主体、风格、配色和构图，保留用户指定的文案与留白。"},
      {"edit-image", "image", "图片修改", "比如只把背景换成浅灰色，人物的发型、衣服和姿势保持原样。",
       {{"original", "待修改原图", true}, {"effect", "目标效果"}, {"style", "风格"}, {"composition", "构图"}},
       "original",
       "指出待修改原图、具体修改区域或对象、目标效果和必须保留的内容。只描述用户要求的改动，避免对未指定的原图内容作出判断。"},
      {"animate-image", "video", "图片动起来", "比如人物保持原姿势，头发轻轻被风吹动，镜头缓慢推近。",
       {{"first-frame", "首帧", true}},
       "first-frame",
       "以首帧为起点，描述哪些区域动、动作幅度和节奏、镜头运动及画面应保持的部分。用连贯的动作说明片段如何结束。"},
      {"show-product", "video", "产品展示", "比如从咖啡罐正面推近，再轻轻转到侧面展示包装细节。",
       {{"product", "商品"}, {"scene", "场景"}, {"first-frame", "首帧", true}, {"last-frame", "尾帧", true}},
       "",
       "写出商品展示顺序、主体运动、机位、重点细节、布光与背景。利用已提供的商品、场景或首尾帧参考，保持商品外观，避免虚构商品信息。"},
      {"creative-shot", "video", "漫剧镜头", "比如角色站在雨夜车站，听到广播后回头，镜头从中景切近。",
       {{"character", "角色"}, {"scene", "场景"}, {"storyboard", "分镜"}, {"first-frame", "首帧", true},
        {"last-frame", "尾帧", true}},
       "",
       "适用于创意短片与漫剧镜头。写明角色、场景、动作起点和终点、景别、运镜与镜头衔接点。沿用用户提供的人物和场景特征，按时间顺序描述可拍的画面。"},
  };
}

struct Style {
  std::string_view key, label;
};
constexpr Style kStyles[] = {{"realistic", "自然写实"}, {"illustrated", "动漫插画"}, {"reference", "由参考图决定"}};

}  // namespace

// The pointer leads into this purpose's roles, so it lasts only as long as they do.
const ReferenceRole* Purpose::role(std::string_view id) const {
  for (const auto& r : roles)
    if (r.id == id) return &r;
  return nullptr;
}

const std::vector<Purpose>& purposes() {
  // A function-local static is initialised once even when threads race to the first call, and its
  // elements never move, so pointers from findPurpose stay usable.
  static const std::vector<Purpose> table = makePurposes();
  return table;
}

const Purpose* findPurpose(std::string_view id, std::string_view mode) {
  for (const auto& p : purposes())
    if (p.id == id && (mode.empty() || p.mode == mode)) return &p;
  return nullptr;
}

std::string_view styleLabel(std::string_view key) {
  for (const auto& s : kStyles)
    if (s.key == key) return s.label;
  return {};
}

Options PromptOptions() { return Options{purposes()}; }

// Empty strings and a zero duration mean "not set" and add no phrase, so the result may be empty.
// A style is accepted only for images and a duration only for videos: a 5 second duration with
// mode "image" is refused, not ignored.
Result<std::string> Settings::Guidance(std::string_view mode) const {
  std::vector<std::string> phrases;
  if (!ratio.empty()) {
    if (ratio != "16:9" && ratio != "9:16" && ratio != "1:1") return fail("请选择 16:9、9:16 或 1:1 画幅");
    phrases.push_back("画面比例 " + ratio);
  }
  if (!style.empty()) {
    if (mode != "image" || styleLabel(style).empty()) return fail("请选择有效的画面风格");
    phrases.push_back("画面风格 " + std::string(styleLabel(style)));
  }
  if (duration != 0) {
    if (mode != "video" || (duration != 5 && duration != 10)) return fail("视频时长可选 5 秒或 10 秒");
    phrases.push_back(format("视频时长 %d 秒", duration));
  }
  std::string out;
  for (std::size_t i = 0; i < phrases.size(); ++i) out += (i ? "，" : "") + phrases[i];
  return out;
}

// The caller's pointer is set as soon as the purpose is found, so it may be non-null even when a
// later check fails. Go by the result, not by the pointer.
Result<std::vector<std::string>> checkPromptInput(const PromptInput& in, const Purpose*& purpose) {
  purpose = findPurpose(in.purpose);
  if (!purpose) return fail("请选择创作用途");
  std::string description = utf8::trim(in.description);
  // Blank edges do not count towards the limit, since the trimmed text is measured.
  if (description.empty() || utf8::count(description) > static_cast<std::size_t>(kMaxDescription))
    return fail(format("请输入创作想法，最多 %d 字", kMaxDescription));
  if (in.references.size() > static_cast<std::size_t>(kMaxReferences))
    return fail(format("最多添加 %d 张参考图", kMaxReferences));
  std::vector<std::string> lines;
  std::vector<std::string> usedUnique;
  // A purpose without a required role starts out satisfied. For "animate-image" this starts false
  // and turns true only when a reference carries "first-frame", so an empty reference list is
  // refused at the end.
  bool required = purpose->required_role.empty();
  for (std::size_t i = 0; i < in.references.size(); ++i) {
    const ReferenceRole* r = purpose->role(in.references[i]);
    if (!r) return fail(format("请为参考图 %d 选择适合当前板块的用途", i + 1));
    if (r->unique) {
      // Only unique roles are remembered, so two "product" references pass while a second
      // "first-frame" is refused.
      for (const auto& u : usedUnique)
        if (u == r->id) return fail(format("%s只能选择一张", r->label));
      usedUnique.push_back(r->id);
    }
    if (r->id == purpose->required_role) required = true;
    // References are numbered from 1 in the order sent, and the model prompt refers to the images
    // by these numbers.
    lines.push_back(format("参考图 %d（%s）", i + 1, r->label));
  }
  if (!required) return fail(format("请添加%s", purpose->role(purpose->required_role)->label));
  return lines;
}

Result<std::string> PromptInput::ModelPrompt() const {
  const Purpose* purpose = nullptr;
  TRY(std::vector<std::string> lines, checkPromptInput(*this, purpose));
  TRY(std::string guidance, Guidance(purpose->mode));
  Json material = Json::object();
  material["创作想法"] = utf8::trim(description);
  Json refs = Json::array();
  for (auto& l : lines) refs.push_back(std::move(l));
  material["参考图用途"] = std::move(refs);
  if (!guidance.empty()) material["画面设置"] = guidance;
  std::string out = "你是中文创作提示词编辑。当前用途为「" + purpose->label + "」。" + purpose->instructions;
  out += "把用户原话整理成一份可以直接使用的中文提示词，保留明确的创作要求。";
  out += "你只知道各参考图的编号和用途，没有看到图像。按编号指代参考图，禁止编造图像细节。";
  out += "对关键信息不足的地方使用中性描述。返回 JSON 对象，字段 prompt 为提示词正文。";
  out += "正文开头不重复创作用途，直接描述画面或动作，不写说明、标题或代码块。\n";
  out += "创作资料：\n";
  // The idea travels as a JSON string value, so its quotes and line breaks stay apart from the
  // instructions above.
  out += json::encode(material);
  return out;
}

Result<std::string> ParsePromptResult(const Json& raw) {
  if (!raw.is_object()) return fail("模型未返回可用提示词");
  auto it = raw.find("prompt");
  if (it == raw.end() || !it->is_string()) return fail("模型未返回可用提示词");
  // The length is checked after trimming, so 8000 characters followed by a line break still pass.
  std::string prompt = utf8::trim(it->get<std::string>());
  if (prompt.empty()) return fail("模型未返回可用提示词");
  if (utf8::count(prompt) > static_cast<std::size_t>(kMaxPrompt))
    return fail(format("模型返回的提示词超过 %d 字", kMaxPrompt));
  return prompt;
}

Json toJson(const ReferenceRole& r) {
  Json j = {{"id", r.id}, {"label", r.label}};
  if (r.unique) j["unique"] = true;
  return j;
}

Json toJson(const Purpose& p) {
  Json roles = Json::array();
  for (const auto& r : p.roles) roles.push_back(toJson(r));
  Json j = {{"id", p.id}, {"mode", p.mode}, {"label", p.label}, {"example", p.example}, {"roles", std::move(roles)}};
  if (!p.required_role.empty()) j["required_role"] = p.required_role;
  return j;
}

Json toJson(const Options& o) {
  Json list = Json::array();
  for (const auto& p : o.purposes) list.push_back(toJson(p));
  // The page receives the same limits the checks here enforce.
  return {{"purposes", std::move(list)},
          {"max_references", o.max_references},
          {"max_description", o.max_description},
          {"max_prompt", o.max_prompt}};
}

Status readSettings(json::Fields& f, Settings& out) {
  if (!f.get("ratio", out.ratio) || !f.get("style", out.style) || !f.get("duration", out.duration))
    return fail(std::string(kRequestUnreadable));
  return {};
}

Status fromJson(const Json& j, PromptInput& out) {
  if (!j.is_object()) return fail(std::string(kRequestUnreadable));
  json::Fields f(j, json::Mode::Lenient, false);
  if (!f.get("purpose", out.purpose) || !f.get("description", out.description) || !f.get("references", out.references))
    return fail(std::string(kRequestUnreadable));
  // The same reader goes on to the settings, which lie beside the other keys and not in an object
  // of their own.
  return readSettings(f, out);
}

}  // namespace tavio::creation
