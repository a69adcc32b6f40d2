// The page's JSON of the store's records.
#include <vector>
#include <type_traits>
#include <variant>

#include "core/format.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "store/project_repo.h"
#include "store/workspace_repo.h"

namespace tavio::store {

namespace {

using json::Fields;
using timefmt::TimePoint;

// One JSON key of a record and the member it maps to. Encoding and reading
// both walk the same table, so the two can never disagree on a key.
// A text's bound: characters (code points), or bytes; a media path counts
// bytes and, when sent, must be a stored media path (stored in its clean
// spelling), as every reader of the path will ask of it.
enum class Unit { Chars, Bytes, Path };

// The tables below fill this struct by position, so the order of its members is part of their
// format: key, member, bound, label, unit. Leaving out the last three gives a field that is
// neither bounded nor cleaned.
template <class R>
struct Field {
  const char* key;
  // The type held here picks the branch taken in encodeRecord and decodeRecord. A member of a new
  // type has to be added to this list first, and then either fits their general branch or needs
  // one of its own.
  std::variant<std::string R::*, int R::*, std::int64_t R::*, double R::*, bool R::*, TimePoint R::*,
               std::optional<TimePoint> R::*>
      member;
  // A text the page sends: at most `max` units, else "<label>不能超过 N 字"
  // ("…字节" for a path), told before the text is copied. 0: bounded by the
  // rule that reads it (ids, categories, durations, settings, the title).
  std::size_t max = 0;
  // May stay null only where `max` is 0 and the unit is not Path: both the bound's message and the
  // path's message are built from it, and decodeRecord makes a std::string of it.
  const char* label = nullptr;
  Unit unit = Unit::Chars;
};

// The longest path the system takes, in bytes (PATH_MAX less its NUL).
constexpr std::size_t kPathBytes = 4095;

// The bound itself is allowed. With max 40 in Chars, 20 Chinese characters take 60 bytes, so they
// get past the quick byte test, are counted as 20 and pass; 41 ASCII letters are counted as 41 and
// refused.
Status checkText(std::string_view text, std::size_t max, const char* label, Unit unit) {
  // A text of no more bytes than its bound holds no more characters either.
  if (text.size() <= max) return {};
  // The byte length is already known to be over the bound here, so Bytes and Path need no count.
  if (unit != Unit::Chars) return fail(format("%s不能超过 %d 字节", label, max));
  if (utf8::count(text) > max) return fail(format("%s不能超过 %d 字", label, max));
  return {};
}

template <class R>
Status checkBound(const Field<R>& f, const Json* v) {
  // A value that is not a string passes, since its type is judged by the read that follows in
  // decodeRecord.
  if (f.max == 0 || v == nullptr || !v->is_string()) return {};
  return checkText(v->get_ref<const std::string&>(), f.max, f.label, f.unit);
}

// Bounds are not applied on the way out: a stored text longer than its `max` is still sent whole.
template <class R>
Json encodeRecord(const R& rec, const std::vector<Field<R>>& fields) {
  Json j = json::object();
  for (const auto& f : fields) {
    // The lambda is compiled once for each member type of the variant, so the choice must be `if
    // constexpr`: a plain `if` would also have to compile the time calls for texts and numbers.
    std::visit(
        [&](auto m) {
          const auto& v = rec.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimePoint>) {
            j[f.key] = timefmt::rfc3339(v);
          } else if constexpr (std::is_same_v<V, std::optional<TimePoint>>) {
            if (v) j[f.key] = timefmt::rfc3339(*v);  // left out when there is none
          } else {
            // Empty texts, zeros and false are written too, so an optional time is the one kind of
            // field whose key can be missing.
            j[f.key] = v;
          }
        },
        f.member);
  }
  return j;
}

// An absent or null key leaves `out` alone, so null cannot clear a time already there. A text that
// does not parse and a value of another type end in the same error.
Status getTime(Fields& f, std::string_view key, std::optional<TimePoint>& out) {
  const Json* v = f.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) {
    if (auto t = timefmt::parseRFC3339(v->get<std::string>())) {
      out = *t;
      return {};
    }
  }
  return fail(Error(format("json: cannot read %q as time", key), json::ErrType));
}

// Unknown keys ignored, keys matched without regard to letter case, absent
// or null keys leave their member as it is.
template <class R>
Result<R> decodeRecord(const Json& v, const std::vector<Field<R>>& fields, R rec = {}) {
  // `rec` is a working copy, filled field by field in table order. The first field that fails ends
  // the read with its error alone, so a half-filled record never reaches the caller.
  if (!v.is_object()) return fail(Error("json: a record must be a JSON object", json::ErrType));
  Fields in(v, json::Mode::Lenient, true);
  for (const auto& f : fields) {
    Status st = std::visit(
        [&](auto m) -> Status {
          auto& target = rec.*m;
          using V = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<V, TimePoint>) {
            // Read through an optional so that "nothing sent" can be told from a time; the member
            // has no empty state and keeps its value in that case.
            std::optional<TimePoint> t;
            TRY_STATUS(getTime(in, f.key, t));
            if (t) target = *t;
            return {};
          } else if constexpr (std::is_same_v<V, std::optional<TimePoint>>) {
            return getTime(in, f.key, target);
          } else {
            if constexpr (std::is_same_v<V, std::string>) {
              const Json* given = in.find(f.key);
              // Checked on the JSON value itself, before in.get writes the text into the record.
              TRY_STATUS(checkBound(f, given));
              // Without this, a path the page did not send would be cleaned as well: when
              // patching, `target` then holds the path already in the record, and an old one that
              // cleanMediaPath refuses would block an edit of any other field. An empty path that
              // is sent skips the cleaning and clears the member.
              const bool sent = given != nullptr && !given->is_null();
              TRY_STATUS(in.get(f.key, target));
              if (f.unit == Unit::Path && sent && !target.empty()) {
                auto cleaned = paths::cleanMediaPath(target);
                if (!cleaned) return fail(std::string(f.label) + "无效：" + cleaned.error().message());
                target = std::move(*cleaned);
              }
              return {};
            } else {
              return in.get(f.key, target);
            }
          }
        },
        f.member);
    // The returns inside the lambda leave only the lambda, so its status has to be passed on here
    // to stop the loop.
    TRY_STATUS(st);
  }
  return rec;
}

using P = Project;
// Table order decides which error is told when several fields are bad. Like the tables after it,
// this one is built at program start, so code that runs during the static initialization of
// another source file must not encode or decode records.
const std::vector<Field<P>> kProjectFields = {
    {"id", &P::ID},
    {"category", &P::Category},
    {"title", &P::Title},
    {"status", &P::Status, 40, "项目状态"},
    {"workflow_status", &P::WorkflowStatus, 40, "项目流程状态"},
    {"last_opened_at", &P::LastOpenedAt},
    {"settings_json", &P::SettingsJSON},
    {"duration", &P::Duration},
    {"prompt", &P::Prompt, 8000, "提示词"},
    {"cover_image", &P::CoverImage, kPathBytes, "封面图片路径", Unit::Path},
    {"output_path", &P::OutputPath, kPathBytes, "成片路径", Unit::Path},
    {"summary", &P::Summary, 100000, "项目简介"},
    {"script", &P::Script, 500000, "脚本"},
    {"style", &P::Style, 100, "风格"},
    {"aspect_ratio", &P::AspectRatio, 20, "画幅比例"},
    {"created_at", &P::CreatedAt},
    {"updated_at", &P::UpdatedAt},
};

using PS = ProjectStats;
// Used for encoding only, so no entry needs a bound.
const std::vector<Field<PS>> kStatsFields = {
    {"drama_count", &PS::DramaCount},
    {"total_projects", &PS::TotalProjects},
    {"output_count", &PS::OutputCount},
};

using C = Character;
// The name and description bounds are the constants checkCharacterTexts uses too, so both ways in
// accept the same texts.
const std::vector<Field<C>> kCharacterFields = {
    {"id", &C::ID},
    {"project_id", &C::ProjectID},
    {"name", &C::Name, kMaxCharacterNameChars, "人物名称"},
    {"description", &C::Description, kMaxCharacterDescriptionChars, "人物描述"},
    {"avatar_image", &C::AvatarImage, kPathBytes, "人物图片路径", Unit::Path},
    {"voice_sample_path", &C::VoiceSamplePath, kPathBytes, "声音样本路径", Unit::Path},
    {"sort_order", &C::SortOrder},
    {"status", &C::Status, 40, "人物状态"},
    {"created_at", &C::CreatedAt},
    {"updated_at", &C::UpdatedAt},
};

using S = Storyboard;
const std::vector<Field<S>> kStoryboardFields = {
    {"id", &S::ID},
    {"project_id", &S::ProjectID},
    {"sequence_num", &S::SequenceNum},
    {"duration_seconds", &S::DurationSeconds},
    {"shot_type", &S::ShotType, 200, "景别"},
    {"camera_movement", &S::CameraMovement, 200, "运镜"},
    {"scene_description", &S::SceneDescription, 4000, "画面描述"},
    {"first_frame_image", &S::FirstFrameImage, kPathBytes, "首帧图片路径", Unit::Path},
    {"end_frame_image", &S::EndFrameImage, kPathBytes, "尾帧图片路径", Unit::Path},
    {"voiceover_text", &S::VoiceoverText, 4000, "台词"},
    {"subtitle_text", &S::SubtitleText, 4000, "字幕"},
    {"speaker_character", &S::SpeakerCharacter, 80, "说话人物"},
    {"prompt", &S::Prompt, 8000, "分镜提示词"},
    {"negative_prompt", &S::NegativePrompt, 8000, "反向提示词"},
    {"voice_id", &S::VoiceID, 200, "音色"},
    {"audio_path", &S::AudioPath, kPathBytes, "配音路径", Unit::Path},
    {"video_path", &S::VideoPath, kPathBytes, "分镜视频路径", Unit::Path},
    {"status", &S::Status, 40, "分镜状态"},
    {"error_message", &S::ErrorMessage, 4000, "分镜错误信息"},
    {"source_asset_id", &S::SourceAssetID},
    {"source_start_seconds", &S::SourceStartSeconds},
    {"source_duration_seconds", &S::SourceDurationSeconds},
    {"created_at", &S::CreatedAt},
    {"updated_at", &S::UpdatedAt},
};

using RF = RiskFinding;
const std::vector<Field<RF>> kRiskFields = {
    {"id", &RF::ID},
    {"project_id", &RF::ProjectID},
    {"storyboard_id", &RF::StoryboardID},
    {"severity", &RF::Severity},
    {"category", &RF::Category},
    {"message", &RF::Message},
    {"suggestion", &RF::Suggestion},
    {"selected", &RF::Selected},
    {"simulation", &RF::Simulation},
    {"provider", &RF::Provider},
    {"created_at", &RF::CreatedAt},
};

using A = Asset;
// `path` is measured in Bytes, not as Path: it is held to the same length as the media paths but
// keeps the spelling it was sent in.
const std::vector<Field<A>> kAssetFields = {
    {"id", &A::ID},
    {"project_id", &A::ProjectID},
    {"asset_no", &A::AssetNo},
    {"character_id", &A::CharacterID},
    {"storyboard_id", &A::StoryboardID},
    {"kind", &A::Kind, 40, "资产角色"},
    {"path", &A::Path, kPathBytes, "资产路径", Unit::Bytes},
    {"mime_type", &A::MIMEType, 200, "资产类型"},
    {"sha256", &A::SHA256, 64, "资产校验值", Unit::Bytes},
    {"size_bytes", &A::SizeBytes},
    {"original_name", &A::OriginalName, 255, "原文件名", Unit::Bytes},
    {"duration_seconds", &A::DurationSeconds},
    {"width", &A::Width},
    {"height", &A::Height},
    {"sort_order", &A::SortOrder},
    {"metadata_json", &A::MetadataJSON, 65536, "资产信息", Unit::Bytes},
    {"created_at", &A::CreatedAt},
    {"updated_at", &A::UpdatedAt},
};

}  // namespace

// Record and table must agree on their type, so pairing a record with another record's table does
// not compile.
Json toJson(const Project& p) { return encodeRecord(p, kProjectFields); }
Json toJson(const ProjectStats& s) { return encodeRecord(s, kStatsFields); }
Json toJson(const Character& c) { return encodeRecord(c, kCharacterFields); }
Json toJson(const Storyboard& s) { return encodeRecord(s, kStoryboardFields); }
Json toJson(const RiskFinding& r) { return encodeRecord(r, kRiskFields); }
Json toJson(const Asset& a) { return encodeRecord(a, kAssetFields); }

// Applies the table's bounds to texts that are not in a JSON record. The name goes first, so its
// message is the one told when both are too long.
Status checkCharacterTexts(std::string_view name, std::string_view description) {
  TRY_STATUS(checkText(name, kMaxCharacterNameChars, "人物名称", Unit::Chars));
  return checkText(description, kMaxCharacterDescriptionChars, "人物描述", Unit::Chars);
}

// Starts from a default Project, so keys not sent keep the defaults.
Result<Project> projectFromJson(const Json& v) { return decodeRecord(v, kProjectFields); }
// Patches `onto`: keys not sent keep its values, while `id` and the times are read like any other
// key and replaced when sent.
Result<Project> projectFromJson(const Json& v, Project onto) { return decodeRecord(v, kProjectFields, std::move(onto)); }
Result<Character> characterFromJson(const Json& v) { return decodeRecord(v, kCharacterFields); }
Result<Storyboard> storyboardFromJson(const Json& v) { return decodeRecord(v, kStoryboardFields); }
Result<Character> characterFromJson(const Json& v, Character onto) {
  return decodeRecord(v, kCharacterFields, std::move(onto));
}
Result<Storyboard> storyboardFromJson(const Json& v, Storyboard onto) {
  return decodeRecord(v, kStoryboardFields, std::move(onto));
}
Result<Asset> assetFromJson(const Json& v) { return decodeRecord(v, kAssetFields); }

}  // namespace tavio::store
