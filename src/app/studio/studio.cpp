/*
 * Gives the features one locked path for changing a studio document, and resolves project media
 * against the configured storage root. A change loads the document, runs the caller's function on
 * it and saves it under a single mutex. Installing an asset builds on that: the document is saved
 * with the new asset first, and only then, outside the lock, is the displaced asset deleted and
 * the project status updated. The functions that need the database or the workspace service check
 * for it at each call.
 */
#include "app/studio/studio.h"

#include <algorithm>

#include "app/app.h"
#include "app/project/project_methods.h"
#include "core/timefmt.h"
#include "media/manager.h"
#include "store/db.h"
#include "studioai/media_paths.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

// One mutex for the whole process, not one per project, so changes to two different projects also
// wait for each other.
std::mutex& studioDocumentLock() {
  static std::mutex mu;
  return mu;
}

Result<std::unique_ptr<store::StudioRepo>> studioRepo(App& app) {
  if (!app.db || app.db->closed() || !app.work()) return fail(std::string(MsgDatabaseNotReady));
  return store::NewStudioRepo(app.db);
}

// The lock is taken before the load, so two callers that each append a clip both keep theirs. The
// returned document is the copy that was saved, not one read back.
Result<store::StudioDocument> studioChange(App& app, std::string_view projectID, const StudioChangeFn& change) {
  TRY(auto repo, studioRepo(app));
  std::lock_guard lock(studioDocumentLock());
  TRY(store::StudioDocument doc, repo->Document(projectID));
  TRY_STATUS(change(doc));
  TRY_STATUS(repo->SaveDocument(projectID, doc));
  return doc;
}

Result<fs::path> resolveCloneMedia(App& app, std::string_view projectID, std::string_view relPath) {
  return studioai::resolveCloneMedia(configuredStorageRoot(app), projectID, relPath);
}

Result<fs::path> replacementMediaPath(App& app, std::string_view projectID, std::string_view relPath) {
  return studioai::replacementMediaPath(configuredStorageRoot(app), projectID, relPath);
}

Result<fs::path> studioPath(App& app, std::string_view projectID, std::string_view assetID) {
  TRY(auto work, requireWork(app));
  return studioai::studioPath(configuredStorageRoot(app), *work->Workspace, projectID, assetID);
}

// A failed lookup and a missing project give the same message, so a store error is not told apart
// here.
Result<StudioProject> studioProject(App& app, std::string_view projectID) {
  TRY(auto work, requireWork(app));
  auto p = work->Projects->GetProject(projectID);
  if (!p || !*p) return fail(std::string(store::MsgProjectNotFound));
  auto kind = studioai::KindFor((*p)->Category);
  if (!kind) return fail("项目类型不支持");
  return StudioProject{std::move(**p), std::move(*kind)};
}

// An asset that cannot be read or has no dimensions is passed over, so the picture can decide when
// the source cannot. For example 1920x1080 gives 1.78 and "16:9", 1080x1920 gives 0.56 and "9:16",
// and 1000x900 gives 1.11 and "1:1".
std::string studioRatio(App& app, std::string_view projectID, const store::StudioDocument& doc) {
  if (!doc.ratio.empty()) return doc.ratio;
  auto work = app.work();
  if (work) {
    for (const std::string& id : {doc.source_asset_id, doc.image_asset_id}) {
      if (id.empty()) continue;
      auto a = work->Workspace->GetAsset(projectID, id);
      if (!a || !*a || (*a)->Width <= 0 || (*a)->Height <= 0) continue;
      // Without the casts the division would be a whole-number one: 1920x1080 would give 1 and be
      // taken for a square.
      double r = static_cast<double>((*a)->Width) / static_cast<double>((*a)->Height);
      if (r > 1.2) return "16:9";
      if (r < 0.85) return "9:16";
      return "1:1";
    }
  }
  return "9:16";
}

Result<std::vector<store::Asset>> creationVideoReferences(App& app, std::string_view projectID) {
  TRY(auto work, requireWork(app));
  TRY(auto assets, work->Workspace->ListAssets(projectID));
  std::vector<store::Asset> refs;
  for (auto& a : assets) {
    if (a.Kind == "reference-image") refs.push_back(std::move(a));
  }
  // Names compare byte by byte, so "10.png" comes before "2.png"; equal names keep the order of
  // the asset list.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const store::Asset& a, const store::Asset& b) { return a.OriginalName < b.OriginalName; });
  return refs;
}

Status installStudioAsset(App& app, std::string_view projectID, std::string_view slot, std::string_view source,
                          const store::Asset& asset) {
  // Filled inside the change and read after it has succeeded. It stays empty for a clip, which is
  // added beside the others and displaces no asset.
  std::string previous;
  TRY_STATUS(studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
    if (slot == "image") {
      previous = d.image_asset_id;
      d.image_asset_id = asset.ID;
    } else if (slot == "source") {
      previous = d.source_asset_id;
      d.source_asset_id = asset.ID;
      // The range was marked on the previous video. With the ratio emptied, studioRatio derives it
      // from the new source.
      d.start_seconds.reset();
      d.end_seconds.reset();
      d.ratio.clear();
      d.composed.clear();
    } else if (slot == "clip") {
      // "asset_42" becomes "clip_42"; an id without the prefix is kept whole after "clip_".
      std::string_view rest = asset.ID;
      if (rest.starts_with("asset_")) rest.remove_prefix(6);
      store::StudioClip c{.id = "clip_" + std::string(rest),
                          .asset_id = asset.ID,
                          .prompt_id = "",
                          .source = std::string(source),
                          .created_at = store::studioTimeUTC(std::chrono::system_clock::now())};
      // Must come before the move, which leaves c.id unspecified.
      d.selected = c.id;
      d.clips.push_back(std::move(c));
    } else {
      return fail("素材类型无效");
    }
    return {};
  }));
  // The document is already saved here, so a missing service, a failed delete or a failed status
  // update does not turn the install into an error.
  auto work = app.work();
  if (!work) return {};
  // Installing the same asset again must not delete the file the document still names.
  if (!previous.empty() && previous != asset.ID) {
    (void)workspace::AssetImporter{work.get(), app.media.get()}.Delete(projectID, previous);
  }
  (void)work->Projects->UpdateProjectStatus(projectID, slot == "clip" ? "已有视频" : "准备素材");
  return {};
}

}  // namespace tavio::app
