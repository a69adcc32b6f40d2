// The studio's material for Doubao: a folder of the project holding the
// picture (and a replacement's cut source range) for the user to drag into the
// chat page, opened in the file manager; and the project's embedded Doubao
// window, whose downloads come back as clips.
#include <filesystem>

#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/site/site_windows.h"
#include "app/studio/studio.h"
#include "core/files.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// Copies from into a new file to (owner read and write), flushed before it
// takes its name; an existing target is kept and the copy refused with
// files::ErrExists.
Status copyStudioFile(const fs::path& from, const fs::path& to) {
  // The 0600 mode applies whatever the source file's mode is. With replace off, a caller must
  // either empty the folder first or accept files::ErrExists, and the two prepare functions below
  // each take one of these ways.
  return files::copyFileAtomic(from, to, {.mode = 0600, .replace = false});
}

// Only ASCII letters are lowered: ".JPG" becomes ".jpg". A name without an extension gives an
// empty string, so the material then has none either.
std::string lowerExtension(const fs::path& p) { return utf8::toLowerASCII(p.extension().string()); }

// These are the same words GenerateStudioPrompts uses as the picture's label for the model. Change
// both together, or the file the user drags no longer bears the name the model was given.
std::string pictureLabel(std::string_view category) {
  if (category == "char-replace") return "人物参考图";
  if (category == "prod-replace") return "产品参考图";
  return "要变成视频的图片";
}

// Builds the path only; the callers create the folder, once their first checks have passed.
Result<fs::path> materialsFolder(App& app, std::string_view projectID) {
  TRY(auto work, requireWork(app));
  TRY(fs::path dir, work->ProjectDir(projectID));
  return dir / "doubao-materials";
}

// Copies every reference under its place in the list, counted from one: the third, a ".png",
// becomes "03-参考图.png". The two digits keep the files in list order when the file manager sorts by
// name.
Result<fs::path> prepareCreationVideoMaterials(App& app, std::string_view projectID) {
  // Held from reading the references to the last copy, so a writer that takes the same lock cannot
  // change the list halfway through the numbering.
  std::lock_guard lock(studioDocumentLock());
  TRY(fs::path folder, materialsFolder(app, projectID));
  TRY(auto refs, creationVideoReferences(app, projectID));
  if (refs.empty()) return fail("此项目未添加参考图");
  TRY_STATUS(paths::mkdirAll(folder, 0755));
  for (std::size_t i = 0; i < refs.size(); ++i) {
    TRY(fs::path file, replacementMediaPath(app, projectID, refs[i].Path));
    fs::path target = folder / format("%02d-参考图%s", i + 1, file.extension().string());
    auto st = copyStudioFile(file, target);
    // A number already copied by an earlier call counts as done, which lets the user ask for the
    // materials again. Any other copy error ends the call.
    if (!st && !is(st.error(), files::ErrExists)) return fail(st.error());
  }
  return folder;
}

Result<fs::path> prepareStudioMaterials(App& app, std::string_view projectID) {
  TRY(StudioProject sp, studioProject(app, projectID));
  TRY(auto repo, studioRepo(app));
  TRY(store::StudioDocument doc, repo->Document(projectID));
  // Decided before the picture check, because this kind takes its pictures from
  // creationVideoReferences and not from image_asset_id.
  if (studioai::isCreationVideo(sp.project.Category, doc)) return prepareCreationVideoMaterials(app, projectID);
  if (doc.image_asset_id.empty()) return fail("请先选择参考图");

  TRY(fs::path picture, studioPath(app, projectID, doc.image_asset_id));
  TRY(fs::path folder, materialsFolder(app, projectID));
  TRY_STATUS(paths::mkdirAll(folder, 0755));
  // The folder is emptied first because copyStudioFile refuses an existing name, so a second call
  // would otherwise fail on its own earlier picture. Removal errors are ignored here; a file left
  // under the same name then shows up as a failed copy.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    fs::remove(e.path(), ignored);  // a non-empty sub-folder stays
  }
  TRY_STATUS(copyStudioFile(picture, folder / ("1-" + pictureLabel(sp.project.Category) + lowerExtension(picture))));

  if (!studioai::studioReplacement(sp.project.Category)) return folder;
  // Both ends are dereferenced for the cut below, so an unset one has to stop here. By now the
  // folder already holds the picture, but PrepareStudioMaterials does not open it after an error.
  if (doc.source_asset_id.empty() || !doc.start_seconds || !doc.end_seconds)
    return fail("请先选择原片并设置要替换的区间");
  if (!app.media || !app.media->require()) return fail("本地视频工具未就绪");
  TRY(fs::path source, studioPath(app, projectID, doc.source_asset_id));
  // The last argument is a length, not an end point: a range from 4 to 9.5 seconds is passed as 4
  // and 5.5.
  auto cut = app.media->CutAccurate(app.ctx, source.string(), (folder / "2-原片这一段.mp4").string(),
                                    *doc.start_seconds, *doc.end_seconds - *doc.start_seconds);
  if (!cut) return fail(errorf("截取原片失败：%w", cut.error()));
  return folder;
}

Result<std::string> PrepareStudioMaterials(App& app, std::string projectID) {
  TRY(fs::path folder, prepareStudioMaterials(app, projectID));
  TRY_STATUS(openFolder(app, folder));
  return folder.string();
}

// A finished Doubao download of the project: imported as a clip and selected;
// the downloaded file is removed only when that worked.
Status importStudioDownload(App& app, const std::string& projectID, const std::string& path) {
  TRY(auto work, requireWork(app));
  TRY(store::Asset asset,
      (workspace::AssetImporter{work.get(), app.media.get()}.Import(app.ctx, projectID, "storyboard-video", path)));
  TRY_STATUS(installStudioAsset(app, projectID, "clip", "doubao", asset));
  std::error_code ec;
  // The clip is stored by now, so a download that cannot be deleted is no reason to report
  // failure.
  fs::remove(path, ec);
  return {};
}

Result<DramaBrowserState> OpenStudioDoubao(App& app, std::string projectID) {
  TRY(StudioProject sp, studioProject(app, projectID));
  TRY(auto work, requireWork(app));
  TRY(fs::path projectDir, work->ProjectDir(projectID));
  TRY(fs::path root, workspace::absolutePath(configuredStorageRoot(app)));
  fs::path downloads = projectDir / "temp" / "doubao";
  // The profile lies under the storage root, so one browser profile serves the windows of all
  // projects, while downloads stay inside each project's own folder.
  fs::path profile = root / "browser-profile";
  TRY_STATUS(paths::mkdirAll(downloads, 0700));
  TRY_STATUS(paths::mkdirAll(profile, 0700));

  SiteWindowSettings s;
  s.child = true;
  s.title = format("TavioAI · %s · 豆包", sp.project.Title);
  s.profile = profile;
  s.zoom = doubaoBrowserZoom(app);
  s.status = kBrowserStarting;
  s.startURL = doubaoChatURL();
  s.downloadDir = downloads;
  // Works out the project's folder again at each call and recreates it if it is gone. The captured
  // copy of work keeps the service alive for as long as the window holds this function.
  s.downloadFolder = [work, projectID]() -> Result<fs::path> {
    TRY(fs::path dir, work->ProjectDir(projectID));
    TRY_STATUS(paths::mkdirAll(dir / "temp" / "doubao", 0700));
    return dir / "temp" / "doubao";
  };
  // app is captured by reference and must outlive the window; projectID is copied because the
  // parameter ends with this call.
  s.onDownload = [&app, projectID](const std::string& path) { return importStudioDownload(app, projectID, path); };
  {
    // Hides the windows already registered before this one is opened. Entries can be null, and the
    // block gives the lock back before openDoubaoBrowser runs.
    std::lock_guard lock(app.browserMu);
    for (auto& [key, w] : app.browsers)
      if (w) w->placeHidden();
  }
  // The suffix keeps this window's key different from the bare project ID.
  TRY(std::string status, openDoubaoBrowser(app, projectID + "/studio", std::move(s)));
  return DramaBrowserState{true, std::move(status)};
}

}  // namespace

TAVIO_BIND(PrepareStudioMaterials);
TAVIO_BIND(OpenStudioDoubao);

}  // namespace tavio::app
