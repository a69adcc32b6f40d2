// Clips of the shots of a clone rewrite given by the user: generated in an
// embedded Doubao window opened for the shot (a finished download there
// becomes the shot's clip), chosen in a dialog or dropped on the page; and a
// shot set back to its source footage.
#include <filesystem>

#include "app/app.h"
#include "app/clone/clone.h"
#include "app/clone/clone_fetch.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/site/site_windows.h"
#include "core/format.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// Holds copies, so a caller can go on using the shot after the workspace it was read from is gone,
// and can name the source that was current at the lookup.
struct CloneShotRef {
  store::Storyboard shot;
  std::string sourceAssetID;
  std::string projectTitle;
};

// The shot of the project's current source, while no task of the project is active.
Result<CloneShotRef> cloneShot(App& app, std::string_view projectID, std::string_view shotID) {
  TRY(CloneWorkspace cw, cloneWorkspace(app, projectID));
  const std::string& source = cw.settings.source_asset_id;
  for (const auto& sb : cw.work.Storyboards) {
    // With no source set nothing matches, even a row whose SourceAssetID is also empty; shots of
    // an earlier source are passed over too.
    if (sb.ID == shotID && !source.empty() && sb.SourceAssetID == source)
      return CloneShotRef{sb, source, cw.work.Project.Title};
  }
  return fail("镜头不存在，请刷新后重试");
}

Status setShotFile(App& app, std::string_view projectID, const CloneShotRef& ref, const store::Asset& asset) {
  TRY(auto timeline, cloneTimeline(app));
  return timeline->SetCloneShotFile(projectID, ref.shot.ID, ref.sourceAssetID, asset.Path);
}

// Looks the shot up before the import, so a shot that is gone fails before a file is added to the
// project. Used by both the drop and the Doubao download.
Status installCloneShotFile(App& app, std::string_view projectID, std::string_view shotID, const fs::path& file) {
  TRY(CloneShotRef ref, cloneShot(app, projectID, shotID));
  TRY(auto work, requireWork(app));
  workspace::AssetImporter im{work.get(), app.media.get()};
  TRY(store::Asset asset, im.Import(app.ctx, projectID, "storyboard-video", file));
  return setShotFile(app, projectID, ref, asset);
}

Result<fs::path> doubaoDownloadDir(App& app, std::string_view projectID) {
  TRY(auto work, requireWork(app));
  TRY(fs::path dir, work->ProjectDir(projectID));
  dir /= fs::path("temp") / "doubao";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Both calls report through the same ec, so the one check below covers a failure of either.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return fail(format("无法创建豆包下载目录：%s", ec.message()));
  return dir;
}

Result<bool> ChooseCloneShotVideo(App& app, std::string projectID, std::string shotID) {
  // Taken before the dialog opens, so a missing shot is refused without first asking the user for
  // a file.
  TRY(CloneShotRef ref, cloneShot(app, projectID, shotID));
  const MethodFn* choose = app.methods().find("ChooseAndImportAsset");
  if (!choose) return fail(std::string(MsgNoFileDialog));
  TRY(Json chosen, (*choose)(app, Json::array({projectID, "storyboard-video"})));
  TRY(store::Asset asset, store::assetFromJson(chosen));
  TRY_STATUS(setShotFile(app, projectID, ref, asset));
  return true;
}

Status ImportDroppedCloneShot(App& app, std::string projectID, std::string shotID, std::string path) {
  TRY_STATUS(workspace::CheckImportPath(path));
  return installCloneShotFile(app, projectID, shotID, path);
}

Status ResetCloneShot(App& app, std::string projectID, std::string shotID) {
  // Run only for its check: the shot found is discarded, but a missing one stops the reset before
  // the timeline is touched.
  TRY_STATUS(cloneShot(app, projectID, shotID));
  TRY(auto timeline, cloneTimeline(app));
  return timeline->ClearCloneShotVideo(projectID, shotID);
}

Result<DramaBrowserState> OpenCloneDoubao(App& app, std::string projectID, std::string shotID) {
  TRY(CloneShotRef ref, cloneShot(app, projectID, shotID));
  {
    // The block ends the lock here, so browserMu is not held during the folder work and the
    // opening of the window below.
    std::lock_guard lock(app.browserMu);
    for (auto& [k, w] : app.browsers)
      if (w) w->placeHidden();
  }
  TRY(fs::path downloads, doubaoDownloadDir(app, projectID));
  TRY(fs::path profile, cloneBrowserProfile(app));
  SiteWindowSettings s;
  s.child = true;
  s.title = format("TavioAI · %s · 镜头 %d · 豆包", ref.projectTitle, ref.shot.SequenceNum);
  s.profile = profile;
  s.downloadDir = downloads;
  s.downloadFolder = [&app, projectID] { return doubaoDownloadDir(app, projectID); };
  s.status = kBrowserStarting;
  s.zoom = doubaoBrowserZoom(app);
  s.startURL = doubaoChatURL();
  // Can run long after this method has returned, so the IDs are captured by value and the shot is
  // looked up again for each download. The file is removed only once it is installed; after a
  // failed install it stays in the folder.
  s.onDownload = [&app, projectID, shotID](const std::string& path) -> Status {
    TRY_STATUS(installCloneShotFile(app, projectID, shotID, path));
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  };
  // The key joins both IDs, for example "p1/s2", so each shot has its own entry.
  TRY(std::string status, openDoubaoBrowser(app, projectID + "/" + shotID, std::move(s)));
  return DramaBrowserState{true, std::move(status)};
}

}  // namespace

TAVIO_BIND(OpenCloneDoubao);
TAVIO_BIND(ChooseCloneShotVideo);
TAVIO_BIND(ImportDroppedCloneShot);
TAVIO_BIND(ResetCloneShot);

}  // namespace tavio::app
