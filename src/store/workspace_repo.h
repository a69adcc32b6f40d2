// The documents of one project apart from its row: characters, storyboards
// (shots), risk findings and assets. Multi-statement operations run in one
// transaction each, so a refusal or failure leaves nothing half-written.
//
// Storyboard numbers are 1..n within a project (a unique index guards them):
// creation takes the caller's number, deletion closes the gap, reordering
// renumbers. Renumbering moves rows through negative numbers first because
// the index is checked row by row.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "store/db.h"

namespace tavio::store {

inline constexpr std::string_view MsgCharacterNotFound = "人物不存在";
inline constexpr std::string_view MsgStoryboardNotFound = "分镜不存在";
inline constexpr std::string_view MsgReorderIncomplete = "重排列表必须包含项目全部分镜";
inline constexpr std::string_view MsgReorderDuplicate = "重排列表存在重复分镜";
inline constexpr std::string_view MsgReorderInvalid = "重排列表包含无效分镜";
inline constexpr std::string_view MsgRiskNoneChosen = "请至少选择一条风险建议";
inline constexpr std::string_view MsgCharacterNameEmpty = "人物名称不能为空";
inline constexpr std::string_view MsgAssetNil = "资产不能为空";
inline constexpr std::string_view MsgAssetNotFound = "资产不存在";
inline constexpr std::string_view MsgSlotInvalid = "分镜资产槽位无效";
inline constexpr std::string_view MsgSlotKindMismatch = "资产角色 %s 与槽位 %s 不匹配";
inline constexpr std::string_view MsgSlotMimeMismatch = "资产媒体类型与分镜槽位不匹配";

// The bounds of a character's name and description, in characters.
inline constexpr std::size_t kMaxCharacterNameChars = 80;
inline constexpr std::size_t kMaxCharacterDescriptionChars = 20000;
// "人物名称不能超过 80 字", "人物描述不能超过 20000 字".
Status checkCharacterTexts(std::string_view name, std::string_view description);

struct Character {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::string Description;
  std::string AvatarImage;
  std::string VoiceSamplePath;
  int SortOrder = 0;
  std::string Status;
  timefmt::TimePoint CreatedAt{};
  timefmt::TimePoint UpdatedAt{};
};

struct Storyboard {
  std::string ID;
  std::string ProjectID;
  int SequenceNum = 0;
  double DurationSeconds = 0;
  std::string ShotType;
  std::string CameraMovement;
  std::string SceneDescription;
  std::string FirstFrameImage;
  std::string EndFrameImage;
  std::string VoiceoverText;
  std::string SubtitleText;
  std::string SpeakerCharacter;
  std::string Prompt;
  std::string NegativePrompt;
  std::string VoiceID;
  std::string AudioPath;
  std::string VideoPath;
  std::string Status;
  std::string ErrorMessage;
  std::string SourceAssetID;  // NULL in the store when empty
  double SourceStartSeconds = 0;
  double SourceDurationSeconds = 0;
  timefmt::TimePoint CreatedAt{};
  timefmt::TimePoint UpdatedAt{};
};

struct RiskFinding {
  std::string ID;
  std::string ProjectID;
  std::string StoryboardID;  // NULL in the store when empty
  std::string Severity;
  std::string Category;
  std::string Message;
  std::string Suggestion;
  bool Selected = false;
  bool Simulation = false;
  std::string Provider;
  timefmt::TimePoint CreatedAt{};
};

struct Asset {
  std::string ID;
  std::string ProjectID;
  std::string AssetNo;
  std::string CharacterID;   // NULL in the store when empty
  std::string StoryboardID;  // NULL in the store when empty
  std::string Kind;
  std::string Path;
  std::string MIMEType;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string OriginalName;
  double DurationSeconds = 0;
  int Width = 0;
  int Height = 0;
  int SortOrder = 0;
  std::string MetadataJSON;
  timefmt::TimePoint CreatedAt{};
  timefmt::TimePoint UpdatedAt{};
};

// The page's JSON of each record (keys equal the column names, times RFC 3339 UTC).
nlohmann::ordered_json toJson(const Character& c);
nlohmann::ordered_json toJson(const Storyboard& s);
nlohmann::ordered_json toJson(const RiskFinding& f);
nlohmann::ordered_json toJson(const Asset& a);
// Records sent by the page: unknown keys ignored, keys matched without regard
// to letter case, absent keys left empty. Each free text has a bound that
// fits what it holds (a path: the system's path limit), and a longer one is
// refused before it is copied: "<label>不能超过 N 字" ("…字节" for a path).
Result<Character> characterFromJson(const nlohmann::ordered_json& v);
Result<Storyboard> storyboardFromJson(const nlohmann::ordered_json& v);
// The same, read onto `onto`: the keys the page left out keep its values.
Result<Character> characterFromJson(const nlohmann::ordered_json& v, Character onto);
Result<Storyboard> storyboardFromJson(const nlohmann::ordered_json& v, Storyboard onto);
Result<Asset> assetFromJson(const nlohmann::ordered_json& v);

// Whole-row readers with their column lists, in record order.
inline constexpr std::string_view kCharacterColumns =
    "id, project_id, name, description, avatar_image, voice_sample_path, sort_order, status, created_at, updated_at";
inline constexpr std::string_view kStoryboardColumns =
    "id, project_id, sequence_num, duration_seconds, shot_type, camera_movement, scene_description, "
    "first_frame_image, end_frame_image, voiceover_text, subtitle_text, speaker_character, prompt, negative_prompt, "
    "voice_id, audio_path, video_path, status, error_message, source_asset_id, source_start_seconds, "
    "source_duration_seconds, created_at, updated_at";
inline constexpr std::string_view kAssetColumns =
    "id, project_id, asset_no, character_id, storyboard_id, kind, path, mime_type, sha256, size_bytes, "
    "original_name, duration_seconds, width, height, sort_order, metadata_json, created_at, updated_at";
Result<Character> scanCharacter(const Row& r);
Result<Storyboard> scanStoryboard(const Row& r);
Result<Asset> scanAsset(const Row& r);

class WorkspaceRepo {
 public:
  explicit WorkspaceRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Characters. Create fills a blank Status ("active") and a SortOrder of 0
  // or less (largest of the project + 1) in `c`.
  Status CreateCharacter(Character* c);
  // The character and its picture's asset row (which names it) as one write.
  Status CreateCharacterWithAsset(Character* c, Asset* a);
  Status UpdateCharacter(const Character& c);
  // Reads the character, lets `change` alter it and writes it back, in one
  // transaction: the fields it leaves alone keep what is stored at that
  // moment. Answers the character as then stored.
  Result<Character> ChangeCharacter(std::string_view projectID, std::string_view id,
                                    const std::function<Status(Character&)>& change);
  Status DeleteCharacter(std::string_view projectID, std::string_view characterID);
  Result<std::vector<Character>> ListCharacters(std::string_view projectID);

  // Storyboards.
  Status CreateStoryboard(const Storyboard& s);
  // Writes everything but the ids, the number and the times.
  Status UpdateStoryboard(const Storyboard& s);
  // The storyboard's video_path and status set, its error_message cleared, as
  // one statement of a caller's transaction; refused with "分镜不存在" when
  // the project has no such storyboard.
  static Status SetStoryboardVideo(Querier& q, std::string_view projectID, std::string_view storyboardID,
                                   std::string_view videoPath, std::string_view status);
  // The same for one storyboard, as ChangeCharacter.
  Result<Storyboard> ChangeStoryboard(std::string_view projectID, std::string_view id,
                                      const std::function<Status(Storyboard&)>& change);
  // ErrNoRows when the project has no such storyboard.
  Status DeleteStoryboard(std::string_view projectID, std::string_view storyboardID);
  Result<std::vector<Storyboard>> ListStoryboards(std::string_view projectID);
  // ids: every storyboard of the project, in the new order.
  Status ReorderStoryboards(std::string_view projectID, const std::vector<std::string>& ids);
  Result<int> NextStoryboardSequence(std::string_view projectID);

  // Risk findings.
  Result<std::vector<RiskFinding>> ListRisks(std::string_view projectID);
  // Deletes the project's findings and stores the given ones.
  Status ReplaceRisks(std::string_view projectID, const std::vector<RiskFinding>& findings);
  Status ApplyRiskSuggestions(std::string_view projectID, const std::vector<std::string>& findingIDs);
  // Renames the character and carries the new name into the project's
  // storyboards (speaker and texts). A character whose old name is blank is
  // renamed alone: an empty name matches nothing.
  Status ApplyLocalRename(std::string_view projectID, std::string_view characterID, std::string_view newName);

  // Assets.
  Status AddAsset(Asset* a);
  // The same insert as one statement of a caller's transaction.
  static Status AddAsset(Querier& q, Asset* a);
  // Nothing (and no error) when the project has no such asset.
  Result<std::optional<Asset>> GetAsset(std::string_view projectID, std::string_view assetID);
  Result<std::vector<Asset>> ListAssets(std::string_view projectID);
  Status UpdateAsset(Asset* a);
  // Clears the storyboard and character fields that point at the asset,
  // then deletes the row. The file is not touched.
  Status DeleteAsset(std::string_view projectID, std::string_view assetID);
  // The storyboard's end frame and the next storyboard's first frame.
  Status SetTailFrameChain(std::string_view projectID, std::string_view storyboardID, std::string_view imagePath);
  // slot: "first_frame", "end_frame", "audio", "video" or "source".
  Status AttachAssetToStoryboard(std::string_view projectID, std::string_view assetID,
                                 std::string_view storyboardID, std::string_view slot);
  Status BindAssetToStoryboard(std::string_view projectID, std::string_view assetID, std::string_view storyboardID,
                               std::string_view slot) {
    return AttachAssetToStoryboard(projectID, assetID, storyboardID, slot);
  }

  DB& db() { return *db_; }

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace tavio::store
