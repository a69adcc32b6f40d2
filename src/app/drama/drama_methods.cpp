// The drama series methods of the page: the library, series creation and
// import, the series home, and the basic video operations. Published field
// rules of "drama-video" fix or default the video fields they name.
#include <filesystem>
#include <optional>
#include <set>

#include "apiclient/cloud.h"
#include "app/dialog_limits.h"
#include "app/drama/drama_service.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/running_steps.h"
#include "app/shell_services.h"
#include "core/files.h"
#include "core/utf8.h"
#include "drama/discover.h"
#include "drama/service.h"
#include "store/drama_repo.h"
#include "store/project_repo.h"
#include "store/record_change.h"
#include "store/revisions.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::app {

namespace fs = std::filesystem;

Result<std::shared_ptr<drama::Service>> dramaService(App& app) {
  std::lock_guard lock(app.dramaMu);
  auto work = app.work();
  if (!work || !app.db || !app.media) return fail(std::string(MsgDramaNotReady));
  if (!app.drama || app.drama->Work != work) {
    auto svc = drama::New(store::NewDramaRepo(app.db), work, app.media);
    // A series whose import runs (the register of writes tells, whichever
    // service started it) still imports.
    TRY_STATUS(svc->Repo->RecoverInterruptedImports(
        [](std::string_view id) { return workspace::writeRunning(id, drama::MsgImportRunningDelete); }));
    TRY_STATUS(svc->Repo->RecoverInterruptedASR());
    app.drama = std::move(svc);
  }
  return app.drama;
}

namespace {

// A drama series or video is deleted as a project too: not while a model step
// (or the page's 识别人物) runs on it.
const StepReaderRegistrar dramaSteps([](App& app, std::string_view id) -> std::string {
  std::shared_ptr<drama::Service> svc;
  {
    std::lock_guard lock(app.dramaMu);
    svc = app.drama;
  }
  return svc ? svc->runningAction(id) : std::string();
});

constexpr std::string_view kNoFolderChosen = "未选择文件夹";
constexpr std::string_view kNoVideoChosen = "未选择视频";
constexpr std::string_view kUploadedSource =
    "这个剧集的视频是从你的浏览器上传的，这台电脑上没有它的源文件夹。要加入新的剧集视频，请点「扫描新增」，再选择一次这个文件夹";

constexpr std::string_view kUploadedVideo =
    "这个剧集的视频是从你的浏览器上传的，这台电脑上没有它的源文件。要加入新的剧集视频，请点「扫描新增」，再选择另一个视频文件";

constexpr std::string_view kVideoScope = "drama-video";
constexpr std::string_view kVideoPattern = "*.mp4;*.mov;*.mkv;*.webm";
constexpr std::size_t kMaxPlotChars = 100000;
constexpr std::size_t kMaxCopyBytes = 1000000;

apiclient::Cloud& cloud(App& app) { return app.state<apiclient::Cloud>(); }

// The background context until the window has started.
const Context& shellContext(App& app) { return app.ctx; }

Result<Json> GetDramaLibrary(App& app) {
  TRY(auto svc, dramaService(app));
  TRY(auto series, svc->Repo->ListSeries());
  TRY(auto projects, svc->Work->Projects->ListProjectsByCategory(drama::CategoryDrama));
  Json s = json::array(), legacy = json::array();
  std::set<std::string> ids;
  for (const auto& x : series) {
    ids.insert(x.ID);
    s.push_back(store::toJson(x));
  }
  for (const auto& p : projects)
    if (!ids.contains(p.ID)) legacy.push_back(store::toJson(p));
  return Json{{"series", s}, {"legacy", legacy}};
}

// The base name of a chosen path, trailing separators ignored.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path).filename().string();
}

Result<Json> ChooseDramaSource(App& app, std::string kind) {
  TRY(auto svc, dramaService(app));
  if (kind != "folder" && kind != "file") return fail("来源类型无效");
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  std::string path;
  if (kind == "folder") {
    FileDialogOptions o;
    o.title = "选择剧集文件夹";
    limitDialogToAsset(o, "source-video");
    TRY(path, app.shell->openDirectoryDialog(o));
  } else {
    FileDialogOptions o;
    o.title = "选择剧集视频";
    o.filters = {{"视频文件", std::string(kVideoPattern)}};
    limitDialogToAsset(o, "source-video");
    TRY(path, app.shell->openFileDialog(o));
  }
  if (path.empty()) return Json(nullptr);
  TRY(auto videos, drama::DiscoverVideos(path));
  std::string title = baseName(path);
  if (kind == "file") title.resize(title.size() - drama::pathExtension(title).size());
  return Json{{"path", path}, {"title", title}, {"count", videos.size()}};
}

Result<store::DramaSeries> CreateDramaSeries(App& app, std::string title, std::string sourcePath) {
  TRY_STATUS(files::checkPath(sourcePath));
  TRY(auto svc, dramaService(app));
  return svc->CreateSeries(title, sourcePath);
}

// A series whose folder or video the browser uploaded keeps no copy of it
// once its files were imported: scanning it again asks for the same video or
// folder again, and reads what the browser uploads now. Of a folder, the
// browser uploads only the files the series does not hold already (by name
// and size); when no video is left to send, there is nothing new to import.
Result<drama::SeriesDetail> ImportDramaEpisodes(App& app, std::string seriesID) {
  TRY(auto svc, dramaService(app));
  TRY(auto series, svc->Repo->GetSeries(seriesID));
  std::error_code ec;
  if (workspace::uploadedPath(series.SourcePath) && !fs::exists(series.SourcePath, ec)) {
    if (!app.shell) return fail(std::string(MsgNoFileDialog));
    const bool oneVideo = drama::isVideoExtension(series.SourcePath);
    FileDialogOptions o;
    limitDialogToAsset(o, "source-video");
    std::string again;
    if (oneVideo) {
      o.title = "再次选择剧集视频";
      o.filters = {{"视频文件", std::string(kVideoPattern)}};
      TRY(again, app.shell->openFileDialog(o));
      if (again.empty()) return fail(std::string(kNoVideoChosen));
    } else {
      o.title = "再次选择剧集文件夹";
      TRY(auto assets, svc->Work->Workspace->ListAssets(seriesID));
      for (const auto& a : assets)
        if (a.Kind == drama::RoleSourceVideo && !a.OriginalName.empty()) o.held.emplace_back(a.OriginalName, a.SizeBytes);
      TRY(again, app.shell->openDirectoryDialog(o));
      if (again.empty()) return fail(std::string(kNoFolderChosen));
      // Only files the series holds were chosen, or no video beside them.
      auto found = drama::DiscoverVideos(again);
      if (!found && !o.held.empty() && found.error().message() == drama::MsgNoVideosFound) {
        app.shell->chosenFilesImported(again);
        return svc->Series(seriesID);
      }
    }
    auto detail = svc->ImportEpisodes(shellContext(app), seriesID, again);
    app.shell->chosenFilesImported(again);
    return detail;
  }
  TRY(auto detail, svc->ImportEpisodes(shellContext(app), seriesID));
  if (app.shell) app.shell->chosenFilesImported(detail.Series.SourcePath);
  return detail;
}

Result<drama::SeriesDetail> GetDramaSeries(App& app, std::string seriesID) {
  TRY(auto svc, dramaService(app));
  return svc->Series(seriesID);
}

// The series home's rows all name the series; its steps and import progress
// are folded in from the service.
Result<std::string> seriesRevision(App& app, const Json& args) {
  TRY(auto svc, dramaService(app));
  if (!args.is_array() || args.empty() || !args[0].is_string()) return fail(std::string(store::MsgSeriesNotFound));
  return projectRevision(app, args, svc->SeriesLiveState(args[0].get<std::string>()) + "|");
}

// The plot as typed; or, sent beside the plot the page read, put onto the
// plot as stored at the write, refused where another tab stored another
// plot since that read.
Status SaveDramaPlot(App& app, std::string seriesID, store::TextChange plot) {
  TRY(auto svc, dramaService(app));
  if (utf8::count(plot.text) > kMaxPlotChars) return fail(std::string(drama::MsgPlotTooLong));
  if (!plot.from) return svc->Repo->SetPlot(seriesID, plot.text);
  return svc->Repo->ChangePlot(seriesID, [&](const std::string& stored) { return store::textOnto(stored, plot); });
}

Result<store::DramaSeries> RenameDramaSeries(App& app, std::string seriesID, std::string title) {
  TRY(auto svc, dramaService(app));
  return svc->RenameSeries(seriesID, title);
}

Status DeleteDramaCharacter(App& app, std::string seriesID, std::string characterID) {
  TRY(auto svc, dramaService(app));
  return svc->DeleteCharacter(seriesID, characterID);
}

Result<store::DramaVideo> CreateDramaVideo(App& app, std::string seriesID, std::string title, int seconds) {
  TRY(auto svc, dramaService(app));
  const auto& c = cloud(app);
  if (auto rules = c.cloudFields(kVideoScope)) {
    if (auto it = rules->find("duration_seconds"); it != rules->end()) {
      seconds = static_cast<int>(c.cloudInt(kVideoScope, "duration_seconds", seconds, false));
      if (!apiclient::cloudValueAllowed(Json(seconds), it->second)) return fail("目标时长超出当前可选范围");
    }
  }
  drama::VideoDefaults d;
  d.Template = c.cloudString(kVideoScope, "template_id", "original", true);
  d.Parallel = c.cloudBool(kVideoScope, "parallel", false, true);
  d.Idea = c.cloudString(kVideoScope, "idea", "", true);
  d.Synopsis = c.cloudString(kVideoScope, "synopsis", "", true);
  d.Script = c.cloudString(kVideoScope, "script", "", true);
  return svc->CreateVideoWithDefaults(seriesID, title, seconds, d);
}

Result<drama::VideoDetail> GetDramaVideo(App& app, std::string videoID) {
  TRY(auto svc, dramaService(app));
  return svc->Video(videoID);
}

// The editor's rows name the video (its document, project, assets and tasks)
// or its series (the series row and its characters); its step is folded in
// from the service.
Result<std::string> videoRevision(App& app, const Json& args) {
  TRY(auto svc, dramaService(app));
  if (!args.is_array() || args.empty() || !args[0].is_string()) return fail(std::string(store::MsgProjectNotFound));
  const std::string id = args[0].get<std::string>();
  TRY(std::string series, app.db->queryText("SELECT series_id FROM drama_videos WHERE project_id = ?", {id}));
  TRY(std::string own, projectRevision(app, args, svc->VideoLiveState(id) + "|"));
  TRY(std::string ofSeries, store::recordRevision(*app.db, series));
  return own + "/" + ofSeries;
}

Result<store::DramaVideo> SaveDramaVideo(App& app, Json document) {
  TRY(auto svc, dramaService(app));
  store::DramaVideo v;
  TRY_STATUS(store::fromJson(document, v, json::Mode::Lenient));
  const auto& c = cloud(app);
  v.TemplateID = c.cloudString(kVideoScope, "template_id", v.TemplateID, false);
  v.GenerationMode = c.cloudString(kVideoScope, "generation_mode", v.GenerationMode, false);
  v.Parallel = c.cloudBool(kVideoScope, "parallel", v.Parallel, false);
  v.Idea = c.cloudString(kVideoScope, "idea", v.Idea, false);
  v.Synopsis = c.cloudString(kVideoScope, "synopsis", v.Synopsis, false);
  v.Script = c.cloudString(kVideoScope, "script", v.Script, false);
  return svc->SaveVideo(std::move(v));
}

Result<Json> ComposeDramaVideo(App& app, std::string videoID, std::int64_t revision) {
  TRY(auto svc, dramaService(app));
  TRY(auto task, svc->Compose(videoID, revision));
  return store::ToJson(task);
}

// A delete refused while a composition runs says what to do before deleting.
static Status asDeleteRefusal(Status st) {
  if (!st && st.error().message() == store::MsgVideoComposing) return fail("视频正在合成，请完成或取消任务后再删除");
  return st;
}

Status DeleteDramaSeries(App& app, std::string seriesID) {
  TRY(auto svc, dramaService(app));
  return asDeleteRefusal(svc->DeleteSeries(seriesID));
}

Status DeleteDramaVideo(App& app, std::string videoID) {
  TRY(auto svc, dramaService(app));
  return asDeleteRefusal(svc->DeleteVideo(videoID));
}

Status OpenDramaSourceFolder(App& app, std::string seriesID) {
  TRY(auto svc, dramaService(app));
  TRY(auto series, svc->Repo->GetSeries(seriesID));
  if (workspace::uploadedPath(series.SourcePath))
    return fail(std::string(drama::isVideoExtension(series.SourcePath) ? kUploadedVideo : kUploadedSource));
  TRY(std::string folder, svc->SourceFolder(seriesID));
  return openFolder(app, folder);
}

Result<std::optional<store::DramaVideo>> ChooseDramaSegment(App& app, std::string videoID, std::string segmentID,
                                                            std::int64_t revision) {
  TRY(auto svc, dramaService(app));
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "导入本段视频";
  o.filters = {{"视频文件", std::string(kVideoPattern)}};
  limitDialogToAsset(o, "storyboard-video");
  TRY(std::string path, app.shell->openFileDialog(o));
  if (path.empty()) return std::optional<store::DramaVideo>{};
  TRY(auto v, svc->ImportSegment(shellContext(app), videoID, segmentID, path, revision));
  return std::optional<store::DramaVideo>(std::move(v));
}

Status CopyDramaText(App& app, std::string text) {
  if (text.size() > kMaxCopyBytes) return fail("复制内容过长");
  if (!app.shell) return fail("无法访问系统剪贴板");
  return app.shell->clipboardSetText(text);
}

}  // namespace

TAVIO_BIND(GetDramaLibrary);
TAVIO_BIND(ChooseDramaSource);
TAVIO_BIND(CreateDramaSeries);
TAVIO_BIND(ImportDramaEpisodes);
TAVIO_BIND_POLLED_PATCHED(GetDramaSeries, seriesRevision);
TAVIO_BIND(SaveDramaPlot);
TAVIO_BIND(RenameDramaSeries);
TAVIO_BIND(DeleteDramaCharacter);
TAVIO_BIND(CreateDramaVideo);
TAVIO_BIND_POLLED_PATCHED(GetDramaVideo, videoRevision);
TAVIO_BIND(SaveDramaVideo);
TAVIO_BIND(ComposeDramaVideo);
TAVIO_BIND(DeleteDramaSeries);
TAVIO_BIND(DeleteDramaVideo);
TAVIO_BIND(OpenDramaSourceFolder);
TAVIO_BIND(ChooseDramaSegment);
TAVIO_BIND(CopyDramaText);

}  // namespace tavio::app
