// Project settings by category: seven typed documents sharing one common
// block, decoded strictly over each category's defaults (keys matched without
// regard to ASCII letter case) and written back in one canonical text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tavio::workspace {

// The stretch of a source video that a replacement project replaces.
struct ReplacementRange {
  std::optional<double> replace_start_seconds;  // absent and 0 differ
  std::optional<double> replace_end_seconds;
  std::string target_description;
};

// The block every settings document carries at its top level.
struct CommonSettings {
  std::string aspect_ratio = "9:16";
  double target_duration_seconds = 60;
  double segment_duration_seconds = 5;
  std::string style = "写实";
  bool subtitles_enabled = true;

  // The common rules.
  Status validate() const;
  // The common rules, then the range rules.
  Status validateReplacement(const ReplacementRange& range, std::string_view sourceAssetID) const;
};

// A decoded settings document: one of the seven types below.
class ProjectSettings : public CommonSettings {
 public:
  virtual ~ProjectSettings() = default;
  // The category this document belongs to.
  virtual std::string_view category() const = 0;
  // The full rules of the category.
  virtual Status Validate() const = 0;
  // The rules of the basic check (what project creation and the settings
  // methods apply before storing).
  virtual Status validateBasic() const { return validate(); }

  // The document as a JSON value in canonical key order.
  Json toJson() const;
  // The canonical text of the document.
  std::string canonical() const;

  // Reads every key of obj over the current values (strict, case-blind).
  Status decodeFrom(const Json& obj);

 protected:
  virtual void encodeOwn(Json& out) const {}
  virtual Status decodeOwn(json::Fields& f) { return {}; }
};

struct HotDramaSettings final : ProjectSettings {
  HotDramaSettings() {
    target_duration_seconds = 90;
    segment_duration_seconds = 5;
  }
  std::string_view category() const override { return "hot-drama"; }
  Status Validate() const override { return validate(); }
  Status validateBasic() const override { return {}; }
};

struct ViralDramaSettings final : ProjectSettings {
  std::string source_asset_id;
  double slice_a_start = 0;
  double slice_a_duration = 5;
  double slice_b_start = 5;
  double slice_b_duration = 5;
  std::string_view category() const override { return "viral-drama"; }
  Status Validate() const override { return validate(); }

 protected:
  void encodeOwn(Json& out) const override;
  Status decodeOwn(json::Fields& f) override;
};

struct ImageToVideoSettings final : ProjectSettings {
  std::string image_asset_id;
  std::string motion_prompt;
  std::int64_t generation_duration_seconds = 5;
  std::string video_profile;
  std::string_view category() const override { return "img-to-video"; }
  Status Validate() const override;

 protected:
  void encodeOwn(Json& out) const override;
  Status decodeOwn(json::Fields& f) override;
};

struct LongVideoSettings final : ProjectSettings {
  bool extract_tail_frames = true;
  LongVideoSettings() {
    target_duration_seconds = 300;
    segment_duration_seconds = 10;
  }
  std::string_view category() const override { return "long-video"; }
  Status Validate() const override { return validate(); }

 protected:
  void encodeOwn(Json& out) const override;
  Status decodeOwn(json::Fields& f) override;
};

struct VideoCloneSettings final : ProjectSettings {
  std::string source_asset_id;
  double scene_threshold = 0.3;
  std::string video_profile;
  std::string_view category() const override { return "video-clone"; }
  Status Validate() const override;

 protected:
  void encodeOwn(Json& out) const override;
  Status decodeOwn(json::Fields& f) override;
};

// The two replacement categories differ only in the name of their reference.
class ReplacementSettings : public ProjectSettings {
 public:
  ReplacementRange range;
  std::string source_asset_id;
  std::string reference_asset_id;  // "character_asset_id" or "product_asset_id"

  Status validateBasic() const override { return validateReplacement(range, source_asset_id); }
  Status Validate() const override;
  // The JSON key of the reference and the message when it is missing.
  virtual std::string_view referenceKey() const = 0;
  virtual std::string_view referenceMissing() const = 0;

 protected:
  void encodeOwn(Json& out) const override;
  Status decodeOwn(json::Fields& f) override;
};

struct CharacterReplaceSettings final : ReplacementSettings {
  std::string_view category() const override { return "char-replace"; }
  std::string_view referenceKey() const override { return "character_asset_id"; }
  std::string_view referenceMissing() const override { return "人物替换必须选择人物参考图"; }
};

struct ProductReplaceSettings final : ReplacementSettings {
  std::string_view category() const override { return "prod-replace"; }
  std::string_view referenceKey() const override { return "product_asset_id"; }
  std::string_view referenceMissing() const override { return "产品替换必须选择产品参考图"; }
};

// A new document of the category (trimmed) filled with its defaults, or
// nullptr for a category outside the seven.
std::unique_ptr<ProjectSettings> defaultSettings(std::string_view category);

// Text to typed settings over the category's defaults. A blank text reads as
// "{}"; JSON null keeps the defaults.
Result<std::unique_ptr<ProjectSettings>> DecodeProjectSettings(std::string_view category, std::string_view text);

// The largest settings document written: its texts (the motion prompt of
// at most 6000 bytes, the replacement target, the style) fit many times
// over, even with every character escaped.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Text to validated canonical text: basic rules, and the full rules when
// full is true; a document past kMaxSettingsBytes is refused unread.
Result<std::string> ValidateProjectSettings(std::string_view category, std::string_view text, bool full);

}  // namespace tavio::workspace
