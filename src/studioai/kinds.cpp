/*
 * Holds the fixed table of project kinds and derives strings from a category and a document: a
 * fingerprint of the prompt material, a compose key and the asset kind of an uploaded slot. The
 * table is built once and read in place by lookups, while callers get copies. Both derived keys
 * print the range ends with three decimals, so ends that round to the same millisecond give the
 * same text.
 */
#include "studioai/kinds.h"

#include "core/format.h"
#include "store/studio_repo.h"

namespace tavio::studioai {

namespace {

// The keys do double duty: they are sent to the model and matched again in its answer, where the
// order here also sets the order of the items. A kind needs at least kMinPromptTypes entries, or
// no answer for it could pass.
const std::vector<Kind>& table() {
  static const std::vector<Kind> kinds = {
      {"img-to-video",
       "IMAGE_TO_VIDEO",
       "图生爆款视频",
       {
           {"subtle", "轻微动态", "人物或画面只有细微的动：呼吸、眨眼、发丝和衣角轻动、光影缓慢变化，质感高级"},
           {"action", "人物动作", "人物做一个清晰的动作：转身、回眸、走近、挥手、抬头，动作要连贯自然"},
           {"camera", "镜头运动", "画面主体基本不动，靠镜头运动出效果：缓慢推近、拉远、环绕、横移、跟拍"},
           {"emotion", "情绪特写", "表情和眼神的变化：从平静到惊讶、落泪、微笑，情绪逐步递进"},
           {"atmosphere", "氛围特效", "加入环境氛围：风、雨、雪、花瓣、烟雾、光斑、粒子，营造电影感"},
           {"twist", "剧情反转", "在一个短镜头里有起因、转折和定格，制造悬念或反差"},
           {"hook", "开场爆点", "前 3 秒就抓住人：强视觉冲击、夸张动作或突然出现的画面"},
           {"product", "产品展示", "适合产品图：旋转展示、细节特写、质感光泽、使用场景，不改变产品外观"},
       }},
      {"char-replace",
       "CHAR_REPLACE",
       "人物替换",
       {
           {"faithful", "严格还原", "保持原片的动作、镜头、场景、节奏完全不变，只把人物换成参考图中的人物"},
           {"face", "面部一致", "重点锁定参考图人物的五官、发型、肤色和年龄感，全程保持同一个人"},
           {"outfit_keep", "沿用原片服装", "人物换成参考图，但服装、配饰沿用原片，只换脸和身形"},
           {"outfit_ref", "采用参考图服装", "人物和服装都按参考图，原片的动作和场景保持不变"},
           {"light", "光影融合", "新人物的光线、色温、阴影与原片场景一致，不像贴上去的"},
           {"motion", "动作自然", "新人物的动作与原片逐帧对应，转身、手势、走位衔接顺畅，不穿帮"},
           {"closeup", "表情增强", "保持动作不变，让新人物的表情和眼神更生动，适合近景和特写"},
           {"style", "画质统一", "新人物的清晰度、颜色、噪点和原片统一，整段看起来是一次拍成的"},
       }},
      {"prod-replace",
       "PROD_REPLACE",
       "产品替换",
       {
           {"faithful", "严格替换", "保持原片的画面、动作、镜头完全不变，只把画面中的产品换成参考图中的产品"},
           {"hold", "手持自然", "手拿产品的姿势、握持位置与新产品的形状匹配，不穿模、不悬空"},
           {"light", "光影反射", "新产品的反光、阴影、色温与场景一致，材质（金属、玻璃、塑料、布料）真实"},
           {"detail", "细节清晰", "产品的外形、颜色、标志和包装文字保持清晰准确，不变形"},
           {"scale", "比例透视", "产品的大小、角度、透视与原来的物体一致，随镜头移动自然变化"},
           {"focus", "突出产品", "在不改变原片内容的前提下，让镜头略微推近或聚焦，突出新产品"},
           {"style", "画质统一", "新产品的清晰度、颜色、噪点和原片统一，看不出是后期替换的"},
       }},
  };
  return kinds;
}

}  // namespace

Json toJson(const Kind& k) {
  Json types = Json::array();
  for (const auto& t : k.types) types.push_back({{"key", t.key}, {"title", t.title}, {"hint", t.hint}});
  return {{"category", k.category}, {"project_type", k.project_type}, {"name", k.name}, {"types", std::move(types)}};
}

std::vector<Kind> Kinds() { return table(); }

// The match is exact and case-sensitive, and the result is a copy, so changing it leaves the table
// as it was.
std::optional<Kind> KindFor(std::string_view category) {
  for (const auto& k : table()) {
    if (k.category == category) return k;
  }
  return std::nullopt;
}

std::string Basis(std::string_view category, const store::StudioDocument& doc) {
  std::string range;
  // Ends of 1.5 and 6 give "1.500-6.000"; with one end missing the range stays empty but keeps its
  // place between separators.
  if (doc.start_seconds && doc.end_seconds) range = format("%.3f-%.3f", *doc.start_seconds, *doc.end_seconds);
  // The separator keeps neighbouring fields apart: without it, target "ab" with idea "c" would
  // read the same as "a" with "bc".
  const std::string sep = "\x1f";
  return std::string(category) + sep + doc.image_asset_id + sep + doc.source_asset_id + sep + range + sep +
         doc.target + sep + doc.idea + sep + doc.ratio + sep + std::to_string(doc.duration_seconds);
}

bool studioReplacement(std::string_view category) { return category == "char-replace" || category == "prod-replace"; }

bool isCreationVideo(std::string_view category, const store::StudioDocument& doc) {
  // The category is tested first, so the document is summarised only for "img-to-video".
  return category == "img-to-video" && store::summaryOf(doc).creation_video;
}

std::string studioComposeKey(const store::StudioDocument& doc) {
  if (doc.selected.empty() || !doc.start_seconds || !doc.end_seconds) return "";
  // Clip "c7" cut from source "s3" between 1.5 and 6 gives "c7|s3|1.500-6.000".
  return format("%s|%s|%.3f-%.3f", doc.selected, doc.source_asset_id, *doc.start_seconds, *doc.end_seconds);
}

std::string studioSlotKind(std::string_view category, std::string_view slot) {
  if (!KindFor(category)) return "";
  if (slot == "clip") return "storyboard-video";
  if (slot == "image") {
    if (category == "char-replace") return "character-reference";
    if (category == "prod-replace") return "product-reference";
    // Only "img-to-video" gets here: unknown categories were refused at the top and both
    // replacements have returned.
    return "reference-image";
  }
  if (slot == "source" && studioReplacement(category)) return "source-video";
  return "";
}

}  // namespace tavio::studioai
