// A project's assets as the page and the features handle them: importing
// local files (chosen in a dialog or given by path), reading, editing and
// deleting assets, binding them into storyboard slots, and starting the
// offline plan. Every content check lives in the asset importer, every
// binding rule in the asset repository.
#include "app/dialog_limits.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/running_steps.h"
#include "app/shell_services.h"
#include "media/manager.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "workspace/import.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

struct ImportProjectAssetsRequest {
  std::string project_id;
  std::string role;
  std::vector<std::string> paths;
};

// Fields are read in order and the first failure ends the conversion, so a request that does not
// convert never becomes an import.
Status fromJson(const Json& v, ImportProjectAssetsRequest& r) {
  if (!v.is_object()) return fail(argTypeError(0, "对象"));
  json::Fields f(v, json::Mode::Lenient, true);
  TRY_STATUS(f.get("project_id", r.project_id));
  TRY_STATUS(f.get("role", r.role));
  TRY_STATUS(f.get("paths", r.paths));
  return {};
}

// The dialog pattern of a role; empty for a role outside the nine.
std::string_view assetDialogPattern(std::string_view role) {
  // The pattern feeds the dialog's filter and decides nothing else. An unknown role is not refused
  // here: it gets an empty pattern, and the role itself goes on to the importer unchanged.
  if (role == "source-video" || role == "storyboard-video") return "*.mp4;*.mov;*.mkv;*.webm";
  if (role == "voice-sample" || role == "storyboard-audio") return "*.wav;*.mp3;*.m4a;*.aac";
  if (role == "reference-image" || role == "character-reference" || role == "product-reference" ||
      role == "storyboard-first-frame")
    return "*.png;*.jpg;*.jpeg;*.webp";
  if (role == "subtitle") return "*.srt";
  return {};
}

// The importer is given plain pointers to the service and the media manager, so a caller must hold
// its shared service pointer for as long as it uses the importer.
workspace::AssetImporter importerOf(App& app, const workspace::Service& work) { return {&work, app.media.get()}; }

// Both the dialog and the path imports end here. An empty list is passed on too, which is what a
// dialog closed without a choice leads to.
Result<std::vector<store::Asset>> importPaths(App& app, const std::string& projectID, const std::string& role,
                                              const std::vector<std::string>& paths) {
  // All paths are checked before the first import: with three paths and a bad third one, the call
  // fails and the first two are not imported either.
  for (const auto& p : paths) TRY_STATUS(workspace::CheckImportPath(p));
  TRY(auto work, requireWork(app));
  std::vector<fs::path> sources(paths.begin(), paths.end());
  return importerOf(app, *work).ImportProjectAssets(app.ctx, projectID, role, sources);
}

Result<std::vector<store::Asset>> ChooseAndImportProjectAssets(App& app, std::string projectID, std::string role,
                                                               bool multiple) {
  // Asked before the dialog opens, so that nobody chooses files for an import that cannot start.
  // The service itself is not kept; importPaths fetches it again once the dialog has closed.
  TRY_STATUS(requireWork(app));
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "选择 " + role + " 资产";
  o.filters = {{"支持的本地资产", std::string(assetDialogPattern(role))}};
  limitDialogToAsset(o, role);
  std::vector<std::string> paths;
  if (multiple) {
    TRY(paths, app.shell->openMultipleFilesDialog(o));
  } else {
    TRY(std::string path, app.shell->openFileDialog(o));
    // An empty path means that nothing was chosen. It must not enter the list, or it would be
    // handled as a file to import instead of giving onlyAsset its empty result.
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return importPaths(app, projectID, role, paths);
}

// The one asset of a single import.
Result<store::Asset> onlyAsset(Result<std::vector<store::Asset>> assets) {
  // The error is passed on first, since the list may be read only on success. An empty list then
  // becomes an error of its own, because a single import has to answer with an asset.
  if (!assets) return fail(assets.error());
  if (assets->empty()) return fail("未选择资产");
  return std::move(assets->front());
}

Result<store::Asset> ChooseAndImportAsset(App& app, std::string projectID, std::string role) {
  return onlyAsset(ChooseAndImportProjectAssets(app, std::move(projectID), std::move(role), false));
}

Result<std::vector<store::Asset>> ImportProjectAssets(App& app, ImportProjectAssetsRequest req) {
  return importPaths(app, req.project_id, req.role, req.paths);
}

Result<store::Asset> ImportAssetPath(App& app, std::string projectID, std::string role, std::string path) {
  std::vector<std::string> paths;
  paths.push_back(std::move(path));
  return onlyAsset(importPaths(app, projectID, role, paths));
}

Result<std::optional<store::Asset>> GetAsset(App& app, std::string projectID, std::string assetID) {
  TRY(auto work, requireWork(app));
  return work->Workspace->GetAsset(projectID, assetID);
}

// The stored asset is the base and takes just three fields from the page's record, so paths or
// other details sent along do not reach the store.
Result<store::Asset> UpdateAsset(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Asset edit, store::assetFromJson(record));
  // Used twice: for the base of the edit, and after the write to answer with what is stored then.
  // A failed lookup and a missing asset give the same message.
  auto read = [&]() -> Result<store::Asset> {
    auto found = work->Workspace->GetAsset(edit.ProjectID, edit.ID);
    if (!found || !*found) return fail(std::string(store::MsgAssetNotFound));
    return std::move(**found);
  };
  TRY(store::Asset stored, read());
  // An empty kind counts as not sent. For an asset stored as "subtitle", a record with "subtitle"
  // or no kind passes, while "voice-sample" is refused.
  if (!edit.Kind.empty() && edit.Kind != stored.Kind) return fail("资产角色不可修改，请重新导入");
  // These three are taken over even when empty, so an empty id clears the stored link.
  stored.CharacterID = edit.CharacterID;
  stored.StoryboardID = edit.StoryboardID;
  stored.SortOrder = edit.SortOrder;
  TRY_STATUS(work->Workspace->UpdateAsset(&stored));
  return read();
}

// Not while a step, a composition or an import works on the project: the
// asset may be what it reads, or the record it writes (an episode).
Status DeleteAsset(App& app, std::string projectID, std::string assetID) {
  TRY(auto work, requireWork(app));
  // Both checks must pass before the importer is asked to delete; a refusal leaves the asset
  // untouched.
  TRY_STATUS(noStepRunningOn(app, projectID));
  TRY_STATUS(workspace::noWriteOn(projectID));
  return importerOf(app, *work).Delete(projectID, assetID);
}

Status AttachAssetToStoryboard(App& app, std::string projectID, std::string assetID, std::string storyboardID,
                               std::string slot) {
  TRY(auto work, requireWork(app));
  return work->Workspace->AttachAssetToStoryboard(projectID, assetID, storyboardID, slot);
}

Result<Json> CreateOfflinePlan(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  // Hands stored settings to the rule for existing projects, which returns them unchanged when no
  // rule is installed. It refers to app, so app must outlive it.
  workspace::SettingsFilter filter = [&app](std::string_view category, std::string_view settings) {
    return existingCloudSettings(app, category, settings);
  };
  TRY(store::Task last, work->CreateOfflinePlan(projectID, {filter}));
  return store::ToJson(last);
}

}  // namespace

TAVIO_BIND(ChooseAndImportProjectAssets);
TAVIO_BIND(ChooseAndImportAsset);
TAVIO_BIND(ImportProjectAssets);
TAVIO_BIND(ImportAssetPath);
TAVIO_BIND(GetAsset);
TAVIO_BIND(UpdateAsset);
TAVIO_BIND(DeleteAsset);
TAVIO_BIND(AttachAssetToStoryboard);
// A second name for the same function, so both calls follow the same binding rules.
TAVIO_BIND_AS("BindAssetToStoryboard", AttachAssetToStoryboard);
TAVIO_BIND(CreateOfflinePlan);

}  // namespace tavio::app
