// What the project, workflow and asset methods share with other features:
// the published field rules of project settings (plugged in by the cloud
// module), the character import from an image file (also used by the drama
// service for cropped frames) and the replacement-asset check (also used by
// the replacement tasks).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "store/workspace_repo.h"
#include "workspace/settings.h"

namespace tavio::workspace {
class Service;
}

namespace tavio::app {

class App;

// ---- published field rules of project settings ----

// (category, settings text, creating) to the settings text to keep: with
// creating true the rules of a new project (fixed values and defaults
// applied), else the editing form for an existing project.
using CloudSettingsRule =
    std::function<Result<std::string>(std::string_view category, std::string_view settings, bool creating)>;

// Plugs the rules in (the cloud module does this at start-up). Until a rule
// is set, settings pass through unchanged.
void setCloudSettingsRule(App& app, CloudSettingsRule rule);
// The rules of a new project.
Result<std::string> projectCloudSettings(App& app, std::string_view category, std::string_view settings);
// The editing form, for a project that exists.
Result<std::string> existingCloudSettings(App& app, std::string_view category, std::string_view settings);

// ---- characters from an image file ----

// A character image: at most 12 MiB (exactly that much allowed).
inline constexpr std::int64_t kCharacterImageLimit = 12 * 1024 * 1024;

struct CharacterImageResult {
  store::Character character;
  store::Asset asset;
  std::string preview_data_url;  // "data:<type>;base64,<bytes>"
};
// Keys "character", "asset", "preview_data_url".
Json toJson(const CharacterImageResult& r);

// Creates a character of the project with the image at `file` as its avatar
// (copied to assets/<character id><ext>) and records the image as a
// "character" asset. On a failure after the character was made, neither the
// character nor the copied file remains.
Result<CharacterImageResult> importCharacterImage(App& app, std::string_view projectID, std::string_view name,
                                                  std::string_view description, const std::filesystem::path& file);

// ---- replacement projects ----

// The source, the reference and the range a replacement document names.
struct ReplacementMedia {
  std::string sourceAssetID;
  std::string referenceAssetID;
  std::string referenceKind;  // "character-reference" or "product-reference"
  workspace::ReplacementRange range;
};
// Empty values for any document that is not a replacement document.
ReplacementMedia replacementMedia(const workspace::ProjectSettings& s);

// Both set, start >= 0, and a span of 4 to 30 seconds (1e-9 tolerance on each side).
bool validReplacementInterval(std::optional<double> start, std::optional<double> end);

// An asset that passed the check below, with its resolved absolute path.
struct CheckedAsset {
  store::Asset asset;
  std::filesystem::path path;
};
// The asset must be the project's, of exactly `kind`, with a MIME type that
// begins with `mimePrefix`, stored under the project's folder, and a regular
// file that really lies there (links followed). `label` names it in the
// refusals ("原片", "对应类型的参考图").
Result<CheckedAsset> checkProjectAsset(App& app, std::string_view projectID, std::string_view assetID,
                                       std::string_view kind, std::string_view mimePrefix, std::string_view label);

// The source video ("source-video", video/*) and the reference image (of
// referenceKind, image/*) of a replacement project; an empty id skips its
// check. A range end, when set, must not lie past the source's duration (the
// stored one, else probed).
Status validateReplacementAssets(App& app, std::string_view projectID, std::string_view sourceAssetID,
                                 std::string_view referenceAssetID, std::string_view referenceKind,
                                 const workspace::ReplacementRange& range);

// ---- shared by the method files ----

inline constexpr std::string_view MsgDatabaseNotReady = "数据库未就绪";
// A file dialog asked for while no shell is there to show it.
inline constexpr std::string_view MsgNoFileDialog = "无法打开文件选择对话框";

// The configured storage root ("./user_data" while none is configured).
std::string configuredStorageRoot(App& app);
// The workspace service, or "数据库未就绪" while there is none.
Result<std::shared_ptr<workspace::Service>> requireWork(App& app);
// The revision of a polled read of one project (its id the first argument):
// the rows that name the project, and `live`, what the read takes from the
// program's own state (a running step, a job's snapshot), taken whole.
Result<std::string> projectRevision(App& app, const Json& args, std::string_view live = {});

}  // namespace tavio::app
