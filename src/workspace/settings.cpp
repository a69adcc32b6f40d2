/*
 * Turns a project's settings text into a typed document, checks it and writes it out again.
 * ValidateProjectSettings runs the whole path: size limit, decoding, basic rules, the full rules
 * on request, then encoding. The shared block is read and written by decodeFrom and toJson, which
 * hand over to the category's decodeOwn and encodeOwn for its own keys, so a new setting has to be
 * added to both. The first rule that fails ends the path with its message.
 */
#include "workspace/settings.h"

#include <cmath>

#include "core/format.h"
#include "core/json_first.h"
#include "core/utf8.h"

namespace tavio::workspace {

namespace {

bool blank(std::string_view s) { return utf8::trimSpace(s).empty(); }

}  // namespace

Status CommonSettings::validate() const {
  if (aspect_ratio != "9:16" && aspect_ratio != "16:9" && aspect_ratio != "1:1")
    return fail("画面比例必须是 9:16、16:9 或 1:1");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(target_duration_seconds > 0 && target_duration_seconds <= 14400))
    return fail("目标时长必须大于 0 且不超过 14400 秒");
  // Relies on the target having passed above, which also keeps this value finite. With a target of
  // 60, a segment of 60 passes and 61 is refused.
  if (!(segment_duration_seconds > 0 && segment_duration_seconds <= target_duration_seconds))
    return fail("分段时长必须大于 0 且不超过目标时长");
  // The length is taken from the untrimmed text, so spaces around the style count towards the 100.
  if (blank(style) || utf8::count(style) > 100) return fail("风格不能为空且不能超过 100 字");
  return {};
}

// The range is optional: with neither end set, the project passes without a source. The end is
// compared only with the start, not with the length of the source.
Status CommonSettings::validateReplacement(const ReplacementRange& range, std::string_view sourceAssetID) const {
  TRY_STATUS(validate());
  if (utf8::count(utf8::trimSpace(range.target_description)) > 1000) return fail("替换目标描述不能超过 1000 字");
  bool hasStart = range.replace_start_seconds.has_value();
  bool hasEnd = range.replace_end_seconds.has_value();
  if (!hasStart && !hasEnd) return {};
  if (hasStart != hasEnd) return fail("请同时填写替换起点和终点");
  if (blank(sourceAssetID)) return fail("请先选择原片再设置替换区间");
  double start = *range.replace_start_seconds, end = *range.replace_end_seconds;
  // An infinite end would pass the order test alone, hence the finite checks. A range from 0 to
  // 3.5 is accepted, one from 2 to 2 is not.
  if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || !(start < end))
    return fail("替换起点不能小于 0，终点必须大于起点");
  return {};
}

Json ProjectSettings::toJson() const {
  Json out = json::object();
  out["aspect_ratio"] = aspect_ratio;
  out["target_duration_seconds"] = target_duration_seconds;
  out["segment_duration_seconds"] = segment_duration_seconds;
  out["style"] = style;
  out["subtitles_enabled"] = subtitles_enabled;
  encodeOwn(out);
  return out;
}

std::string ProjectSettings::canonical() const { return json::encode(toJson()); }

// Fields are written as they are read, so after a failure the object may be half updated and
// should be dropped, as DecodeProjectSettings does. finish comes last because only then has the
// category asked for its own keys too.
Status ProjectSettings::decodeFrom(const Json& obj) {
  json::Fields f(obj, json::Mode::Strict, true);
  TRY_STATUS(f.get("aspect_ratio", aspect_ratio));
  TRY_STATUS(f.get("target_duration_seconds", target_duration_seconds));
  TRY_STATUS(f.get("segment_duration_seconds", segment_duration_seconds));
  TRY_STATUS(f.get("style", style));
  TRY_STATUS(f.get("subtitles_enabled", subtitles_enabled));
  TRY_STATUS(decodeOwn(f));
  return f.finish();
}

// Viral drama: its source and the two slices, each left out when empty or 0.
void ViralDramaSettings::encodeOwn(Json& out) const {
  if (!source_asset_id.empty()) out["source_asset_id"] = source_asset_id;
  const std::pair<const char*, double> slices[] = {{"slice_a_start", slice_a_start},
                                                   {"slice_a_duration", slice_a_duration},
                                                   {"slice_b_start", slice_b_start},
                                                   {"slice_b_duration", slice_b_duration}};
  for (const auto& [key, value] : slices)
    if (value != 0) out[key] = value;
}

Status ViralDramaSettings::decodeOwn(json::Fields& f) {
  TRY_STATUS(f.get("source_asset_id", source_asset_id));
  TRY_STATUS(f.get("slice_a_start", slice_a_start));
  TRY_STATUS(f.get("slice_a_duration", slice_a_duration));
  TRY_STATUS(f.get("slice_b_start", slice_b_start));
  return f.get("slice_b_duration", slice_b_duration);
}

// The image is required here only; the inherited basic check lets a project be stored before one
// is chosen.
Status ImageToVideoSettings::Validate() const {
  TRY_STATUS(validate());
  if (blank(image_asset_id)) return fail("图生视频必须选择参考图");
  return {};
}

void ImageToVideoSettings::encodeOwn(Json& out) const {
  out["image_asset_id"] = image_asset_id;
  out["motion_prompt"] = motion_prompt;
  out["generation_duration_seconds"] = generation_duration_seconds;
  // The default is empty too, so leaving the key out decodes to the same value.
  if (!video_profile.empty()) out["video_profile"] = video_profile;
}

Status ImageToVideoSettings::decodeOwn(json::Fields& f) {
  TRY_STATUS(f.get("image_asset_id", image_asset_id));
  TRY_STATUS(f.get("motion_prompt", motion_prompt));
  TRY_STATUS(f.get("generation_duration_seconds", generation_duration_seconds));
  return f.get("video_profile", video_profile);
}

// Written even when false: the default is true, so a missing key would turn the option back on.
void LongVideoSettings::encodeOwn(Json& out) const { out["extract_tail_frames"] = extract_tail_frames; }

Status LongVideoSettings::decodeOwn(json::Fields& f) { return f.get("extract_tail_frames", extract_tail_frames); }

Status VideoCloneSettings::Validate() const {
  TRY_STATUS(validate());
  if (blank(source_asset_id)) return fail("视频复刻必须选择原片视频");
  // The threshold belongs to the full rules only. 1 is allowed, 0 is not.
  if (!(scene_threshold > 0 && scene_threshold <= 1)) return fail("场景阈值必须大于 0 且不超过 1");
  return {};
}

void VideoCloneSettings::encodeOwn(Json& out) const {
  out["source_asset_id"] = source_asset_id;
  out["scene_threshold"] = scene_threshold;
  if (!video_profile.empty()) out["video_profile"] = video_profile;
}

Status VideoCloneSettings::decodeOwn(json::Fields& f) {
  TRY_STATUS(f.get("source_asset_id", source_asset_id));
  TRY_STATUS(f.get("scene_threshold", scene_threshold));
  return f.get("video_profile", video_profile);
}

Status ReplacementSettings::Validate() const {
  TRY_STATUS(validateReplacement(range, source_asset_id));
  if (blank(reference_asset_id)) return fail(std::string(referenceMissing()));
  return {};
}

void ReplacementSettings::encodeOwn(Json& out) const {
  // Tests presence, not value, so a start of 0 is written and stays distinct from no start.
  if (range.replace_start_seconds) out["replace_start_seconds"] = *range.replace_start_seconds;
  if (range.replace_end_seconds) out["replace_end_seconds"] = *range.replace_end_seconds;
  if (!range.target_description.empty()) out["target_description"] = range.target_description;
  if (!source_asset_id.empty()) out["source_asset_id"] = source_asset_id;
  out[std::string(referenceKey())] = reference_asset_id;
}

Status ReplacementSettings::decodeOwn(json::Fields& f) {
  TRY_STATUS(f.get("replace_start_seconds", range.replace_start_seconds));
  TRY_STATUS(f.get("replace_end_seconds", range.replace_end_seconds));
  TRY_STATUS(f.get("target_description", range.target_description));
  TRY_STATUS(f.get("source_asset_id", source_asset_id));
  // The key must be the one encodeOwn writes: "character_asset_id" for char-replace,
  // "product_asset_id" for prod-replace.
  return f.get(referenceKey(), reference_asset_id);
}

// Names match exactly after trimming: " long-video " is found, "Long-Video" is not. Each name here
// must equal what the type's category() returns.
std::unique_ptr<ProjectSettings> defaultSettings(std::string_view category) {
  std::string_view c = utf8::trimSpace(category);
  if (c == "hot-drama") return std::make_unique<HotDramaSettings>();
  if (c == "viral-drama") return std::make_unique<ViralDramaSettings>();
  if (c == "img-to-video") return std::make_unique<ImageToVideoSettings>();
  if (c == "long-video") return std::make_unique<LongVideoSettings>();
  if (c == "video-clone") return std::make_unique<VideoCloneSettings>();
  if (c == "char-replace") return std::make_unique<CharacterReplaceSettings>();
  if (c == "prod-replace") return std::make_unique<ProductReplaceSettings>();
  return nullptr;
}

Result<std::unique_ptr<ProjectSettings>> DecodeProjectSettings(std::string_view category, std::string_view text) {
  auto settings = defaultSettings(category);
  if (!settings) return fail("不支持的项目类别");
  if (blank(text)) text = "{}";
  // The first value is decoded before anything after it is looked at, so a
  // bad key is named even when stray data follows.
  std::string_view rest;
  auto value = json::parseFirst(text, rest);
  if (!value) return fail(errorf("项目设置无效: %w", value.error()));
  if (!value->is_null()) {
    // An array or a plain number is refused here instead of being taken for an empty document.
    if (!value->is_object())
      return fail(errorf("项目设置无效: %w", Error(format("json: cannot read %s as settings object",
                                                           std::string(value->type_name())),
                                                    json::ErrType)));
    if (auto st = settings->decodeFrom(*value); !st) return fail(errorf("项目设置无效: %w", st.error()));
  }
  // Only JSON whitespace may follow the value: "{}" and a newline pass, "{} {}" does not.
  if (rest.find_first_not_of(" \t\n\r") != std::string_view::npos) return fail("项目设置只能包含一个 JSON 对象");
  return settings;
}

Result<std::string> ValidateProjectSettings(std::string_view category, std::string_view text, bool full) {
  // Counts the bytes of the text as given, whitespace included: 65536 pass, 65537 do not.
  if (text.size() > kMaxSettingsBytes) return fail(format("项目设置不能超过 %d KiB", kMaxSettingsBytes / 1024));
  TRY(auto settings, DecodeProjectSettings(category, text));
  TRY_STATUS(settings->validateBasic());
  // Needed even for the shared block, since the basic check of hot-drama accepts everything.
  if (full) TRY_STATUS(settings->Validate());
  // Encoded from the typed document, so defaults are filled in: "{}" for hot-drama comes back with
  // a target of 90 and segments of 5.
  return settings->canonical();
}

}  // namespace tavio::workspace
