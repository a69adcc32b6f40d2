/*
 * Turns a request into one instruction text for the vision model and its answer back into a
 * checked list of prompts. Run looks up the kind, builds the text, calls the generator and parses
 * what comes back; an error at any step ends the run. The kind's type list drives both directions:
 * it tells the model which keys to write, then filters, orders and titles the items returned.
 * Batch wraps the finished items with their basis and creation time.
 */
#include "studioai/prompts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::studioai {

namespace {

std::string_view ratioWording(std::string_view ratio) {
  if (ratio == "1:1") return "方形 1:1";
  if (ratio == "16:9") return "横屏 16:9";
  // Any other ratio, an empty one included, is worded as portrait 9:16.
  return "竖屏 9:16";
}

std::string opening(std::string_view category, int seconds) {
  if (category == "char-replace")
    return format("你是短视频爆款提示词专家。用户要用豆包把一段约 %d 秒的原视频里的人物，替换成参考图中的人物。", seconds) +
           "用户会在豆包里上传参考图和原视频片段，再粘贴你写的提示词。请先看清参考图的人物特征，和原片画面里的人物、动作、场景，"
           "再为每种类型写一条可以直接粘贴的提示词。";
  if (category == "img-to-video")
    return format("你是短视频爆款提示词专家。用户要用豆包的「图生视频」把下面这张图变成一段约 %d 秒的视频。", seconds) +
           "用户会在豆包里上传这张图，再粘贴你写的提示词。请先看清图片里有什么（人物、产品、场景、风格），"
           "再为每种类型写一条可以直接粘贴的提示词。";
  return format("你是短视频爆款提示词专家。用户要用豆包把一段约 %d 秒的原视频里的产品，替换成参考图中的产品。", seconds) +
         "用户会在豆包里上传参考图和原视频片段，再粘贴你写的提示词。请先看清参考图的产品外观，和原片画面里的产品、手势、场景，"
         "再为每种类型写一条可以直接粘贴的提示词。";
}

const Error& badShape() {
  static const Error e("模型结果不符合约定格式，请重试");
  return e;
}

// Reads one text field of an answer item: absent and null leave it empty,
// any other type is a shape error.
bool textField(const Json& item, const char* key, std::string& out) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Trimming comes before cutting, so leading white space does not use up the n code points.
std::string clip(std::string_view text, std::size_t n) { return std::string(utf8::prefix(utf8::trimSpace(text), n)); }

std::string buildPrompt(const Kind& kind, const Request& req) {
  // Rounds halves up to whole seconds: 4.4 is shown as 4 and 4.5 as 5.
  const int shown = static_cast<int>(std::floor(req.seconds + 0.5));
  std::string p = opening(kind.category, shown);
  p += "\n图片顺序：";
  // Pictures are known to the model only by position, counted from 1, so labels must follow the
  // order of the images.
  for (std::size_t i = 0; i < req.labels.size(); ++i) p += format("第 %d 张是%s；", i + 1, req.labels[i]);
  p += "\n";
  if (std::string target = clip(req.target, 1000); !target.empty()) p += "替换目标（用户描述）：" + target + "\n";
  if (std::string idea = clip(req.idea, 1000); !idea.empty()) p += "用户的想法：" + idea + "\n";
  p += "画幅：" + std::string(ratioWording(req.ratio)) + "。\n";
  p += "要写的类型，每种各写一条：\n";
  for (const auto& t : kind.types) p += format("- %s（type 写 %q）：%s\n", t.title, t.key, t.hint);
  p += "写作要求：用户不懂专业术语，提示词要说人话，写成一段连贯的描述，每条 60 到 200 字，包含主体、动作、镜头和氛围；"
       "用「参考图」指代用户上传的图片，不要写文件名；不写具体品牌、明星姓名和版权角色；不要让画面出现字幕和水印。"
       "同一次返回的几条要有明显区别，让用户能挑。\n";
  p += "tip 用一句话告诉用户这一条适合什么情况、在豆包里怎么用。\n";
  p += R"(只返回 JSON：{"prompts":[{"type":"类型 key","title":"类型名称","prompt":"可直接粘贴的提示词","tip":"使用建议"}]})";
  return p;
}

Result<std::vector<store::StudioPrompt>> parse(const Kind& kind, std::string_view raw) {
  // The limit is 1 MiB, counted in bytes before any parsing.
  if (raw.empty() || raw.size() > 1048576) return fail("模型结果为空或过长");
  // The first JSON value counts; whatever follows it is ignored.
  Json answer;
  try {
    std::istringstream in(utf8::sanitize(raw));
    in >> answer;
  } catch (const std::exception&) {
    return fail(badShape());
  }
  if (!answer.is_object()) return fail(badShape());
  // Holds at most one item per type key; its own sorted order is not the one returned.
  std::map<std::string, store::StudioPrompt> kept;
  auto list = answer.find("prompts");
  if (list != answer.end() && !list->is_null()) {
    if (!list->is_array()) return fail(badShape());
    for (const auto& item : *list) {
      if (item.is_null()) continue;
      if (!item.is_object()) return fail(badShape());
      std::string type, title, prompt, tip;
      // A field of the wrong type refuses the whole answer, even in an item whose type is unknown.
      if (!textField(item, "type", type) || !textField(item, "title", title) || !textField(item, "prompt", prompt) ||
          !textField(item, "tip", tip))
        return fail(badShape());
      type = utf8::trim(type);
      bool known = std::any_of(kind.types.begin(), kind.types.end(), [&](const PromptType& t) { return t.key == type; });
      // The first usable item of a type wins and later ones are dropped.
      if (!known || kept.contains(type)) continue;
      std::string text = clip(prompt, 800);
      // An item with a blank prompt is not stored, so a later item of the same type can still fill
      // the place.
      if (text.empty()) continue;
      kept[type] = store::StudioPrompt{.id = type, .type = type, .title = "", .prompt = text, .tip = clip(tip, 160)};
    }
  }
  std::vector<store::StudioPrompt> items;
  // Walking the kind's types restores the table order, whatever order the model answered in, and
  // the table's title replaces the model's.
  for (const auto& t : kind.types) {
    auto it = kept.find(t.key);
    if (it == kept.end()) continue;
    it->second.title = t.title;
    items.push_back(std::move(it->second));
  }
  // An answer without "prompts" also ends here, with 0 items. A kind of eight types may lack two,
  // one of seven only one.
  if (static_cast<int>(items.size()) < kMinPromptTypes)
    return fail(format("模型只给出了 %d 种提示词，至少需要 %d 种，请重试", items.size(), kMinPromptTypes));
  return items;
}

Result<std::vector<store::StudioPrompt>> Run(const Context& ctx, const Generator& generate, const Request& req) {
  auto kind = KindFor(req.category);
  if (!kind) return fail("不支持的项目类型");
  // Equal counts are required because buildPrompt names the pictures from the labels alone.
  if (req.images.empty() || req.labels.size() != req.images.size()) return fail("缺少参考图片");
  TRY(Json result, generate(ctx, std::string(kPromptsTask), buildPrompt(*kind, req), req.images));
  // The result is encoded to text again so that parse applies its size and shape checks to it.
  return parse(*kind, json::encode(result));
}

store::StudioPrompts Batch(std::string basis, std::string_view idea, std::vector<store::StudioPrompt> items) {
  return store::StudioPrompts{.basis = std::move(basis),
                              .idea = clip(idea, 1000),
                              .items = std::move(items),
                              .created_at = store::studioTimeUTC(std::chrono::system_clock::now())};
}

}  // namespace tavio::studioai
