// The page's JSON of the store's records.
#include <vector>
#include <type_traits>
#include <variant>

#include "core/format.h"
#include "core/json.h"
#include "store/project_repo.h"
#include "store/workspace_repo.h"

namespace tavio::store {

namespace {

using json::Fields;
using timefmt::TimePoint;

// One JSON key of a record and the member it maps to. Encoding and reading
// both walk the same table, so the two can never disagree on a key.
template <class R>
struct Field {
  const char* key;
  std::variant<std::string R::*, int R::*, std::int64_t R::*, double R::*, bool R::*, TimePoint R::*,
               std::optional<TimePoint> R::*>
      member;
};

template <class R>
Json encodeRecord(const R& rec, const std::vector<Field<R>>& fields) {
  Json j = json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](auto m) {
          const auto& v = rec.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimePoint>) {
            j[f.key] = timefmt::rfc3339(v);
          } else if constexpr (std::is_same_v<V, std::optional<TimePoint>>) {
            if (v) j[f.key] = timefmt::rfc3339(*v);  // left out when there is none
          } else {
            j[f.key] = v;
          }
        },
        f.member);
  }
  return j;
}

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
Result<R> decodeRecord(const Json& v, const std::vector<Field<R>>& fields) {
  if (!v.is_object()) return fail(Error("json: a record must be a JSON object", json::ErrType));
  R rec{};
  Fields in(v, json::Mode::Lenient, true);
  for (const auto& f : fields) {
    Status st = std::visit(
        [&](auto m) -> Status {
          auto& target = rec.*m;
          using V = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<V, TimePoint>) {
            std::optional<TimePoint> t;
            TRY_STATUS(getTime(in, f.key, t));
            if (t) target = *t;
            return {};
          } else if constexpr (std::is_same_v<V, std::optional<TimePoint>>) {
            return getTime(in, f.key, target);
          } else {
            return in.get(f.key, target);
          }
        },
        f.member);
    TRY_STATUS(st);
  }
  return rec;
}

using P = Project;
const std::vector<Field<P>> kProjectFields = {
    {"id", &P::ID},
    {"category", &P::Category},
    {"title", &P::Title},
    {"status", &P::Status},
    {"workflow_status", &P::WorkflowStatus},
    {"last_opened_at", &P::LastOpenedAt},
    {"settings_json", &P::SettingsJSON},
    {"duration", &P::Duration},
    {"prompt", &P::Prompt},
    {"cover_image", &P::CoverImage},
    {"output_path", &P::OutputPath},
    {"summary", &P::Summary},
    {"script", &P::Script},
    {"style", &P::Style},
    {"aspect_ratio", &P::AspectRatio},
    {"created_at", &P::CreatedAt},
    {"updated_at", &P::UpdatedAt},
};

using PS = ProjectStats;
const std::vector<Field<PS>> kStatsFields = {
    {"drama_count", &PS::DramaCount},
    {"total_projects", &PS::TotalProjects},
    {"output_count", &PS::OutputCount},
};

using C = Character;
const std::vector<Field<C>> kCharacterFields = {
    {"id", &C::ID},
    {"project_id", &C::ProjectID},
    {"name", &C::Name},
    {"description", &C::Description},
    {"avatar_image", &C::AvatarImage},
    {"voice_sample_path", &C::VoiceSamplePath},
    {"sort_order", &C::SortOrder},
    {"status", &C::Status},
    {"created_at", &C::CreatedAt},
    {"updated_at", &C::UpdatedAt},
};

using S = Storyboard;
const std::vector<Field<S>> kStoryboardFields = {
    {"id", &S::ID},
    {"project_id", &S::ProjectID},
    {"sequence_num", &S::SequenceNum},
    {"duration_seconds", &S::DurationSeconds},
    {"shot_type", &S::ShotType},
    {"camera_movement", &S::CameraMovement},
    {"scene_description", &S::SceneDescription},
    {"first_frame_image", &S::FirstFrameImage},
    {"end_frame_image", &S::EndFrameImage},
    {"voiceover_text", &S::VoiceoverText},
    {"subtitle_text", &S::SubtitleText},
    {"speaker_character", &S::SpeakerCharacter},
    {"prompt", &S::Prompt},
    {"negative_prompt", &S::NegativePrompt},
    {"voice_id", &S::VoiceID},
    {"audio_path", &S::AudioPath},
    {"video_path", &S::VideoPath},
    {"status", &S::Status},
    {"error_message", &S::ErrorMessage},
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
const std::vector<Field<A>> kAssetFields = {
    {"id", &A::ID},
    {"project_id", &A::ProjectID},
    {"asset_no", &A::AssetNo},
    {"character_id", &A::CharacterID},
    {"storyboard_id", &A::StoryboardID},
    {"kind", &A::Kind},
    {"path", &A::Path},
    {"mime_type", &A::MIMEType},
    {"sha256", &A::SHA256},
    {"size_bytes", &A::SizeBytes},
    {"original_name", &A::OriginalName},
    {"duration_seconds", &A::DurationSeconds},
    {"width", &A::Width},
    {"height", &A::Height},
    {"sort_order", &A::SortOrder},
    {"metadata_json", &A::MetadataJSON},
    {"created_at", &A::CreatedAt},
    {"updated_at", &A::UpdatedAt},
};

}  // namespace

Json toJson(const Project& p) { return encodeRecord(p, kProjectFields); }
Json toJson(const ProjectStats& s) { return encodeRecord(s, kStatsFields); }
Json toJson(const Character& c) { return encodeRecord(c, kCharacterFields); }
Json toJson(const Storyboard& s) { return encodeRecord(s, kStoryboardFields); }
Json toJson(const RiskFinding& r) { return encodeRecord(r, kRiskFields); }
Json toJson(const Asset& a) { return encodeRecord(a, kAssetFields); }

Result<Project> projectFromJson(const Json& v) { return decodeRecord(v, kProjectFields); }
Result<Character> characterFromJson(const Json& v) { return decodeRecord(v, kCharacterFields); }
Result<Storyboard> storyboardFromJson(const Json& v) { return decodeRecord(v, kStoryboardFields); }
Result<Asset> assetFromJson(const Json& v) { return decodeRecord(v, kAssetFields); }

}  // namespace tavio::store
