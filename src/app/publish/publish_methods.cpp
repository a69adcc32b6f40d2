// Publishing by hand: importing videos as publish drafts, editing them,
// planning manual publish tasks over platforms and accounts, and the aids for
// the hand work (the creator site, the video's folder, the published address).
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "app/dialog_limits.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/shell_services.h"
#include "core/format.h"
#include "core/id.h"
#include "media/manager.h"
#include "publish/import.h"
#include "store/project_repo.h"
#include "store/publish_repo.h"
#include "update/release.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace fs = std::filesystem;

namespace tavio::app {

namespace {

using store::ManualPublishRequest;
using store::ManualPublishTask;
using store::PublishDraft;

// For methods that need the database, the media manager and the workspace service together. Those
// that need just the database answer with MsgDatabaseNotReady.
constexpr std::string_view kNotReady = "数据库或媒体工具未就绪";
using publish::kPublishFolder;
using publish::lastElement;
using publish::lowerExtension;
using publish::PublishImportResult;

struct ManualPublishTaskPage {
  std::vector<ManualPublishTask> items;
  // The id to pass as `before` for the next page; 0 means there is no further page.
  std::int64_t next_before = 0;
};
Json toJson(const ManualPublishTaskPage& p) {
  Json items = Json::array();
  for (const auto& t : p.items) items.push_back(store::toJson(t));
  return Json{{"items", std::move(items)}, {"next_before", p.next_before}};
}

// Dereferences app.media, so callers have to pass ready() first. An empty result means the video
// can't be used, and each caller words its own message for that.
std::optional<std::int64_t> probedDurationMs(App& app, const fs::path& path) {
  return publish::probedDurationMs(app.ctx, *app.media, path);
}

bool ready(App& app) { return app.db && app.media && app.work(); }

Result<PublishImportResult> importPublishVideos(App& app, const std::vector<std::string>& paths) {
  // The lock is taken before ready() looks at the App and is held until the import ends, so other
  // methods that take storageMu wait meanwhile. The root share lives just as long, and its message
  // tells why the storage location can't be changed now.
  std::lock_guard lock(app.storageMu);
  if (!ready(app)) return fail(std::string(kNotReady));
  TRY(workspace::RootShare share, workspace::shareRoot("正在导入待发布视频，完成后再更改位置"));
  auto repo = store::NewPublishRepo(app.db);
  return publish::importPublishVideos(app.ctx, repo, *app.work(), *app.media, paths);
}

Result<PublishImportResult> ChooseAndImportPublishVideos(App& app) {
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "选择待发布视频";
  o.filters = {{"MP4 或 MOV 视频", "*.mp4;*.mov"}};
  // The LL suffix is needed: 4 * 1024 * 1024 * 1024 is 4294967296, too large for a 32-bit int.
  limitDialog(o, 4LL * 1024 * 1024 * 1024, "视频文件超过 4 GB");
  // The dialog runs before importPublishVideos takes storageMu, so a user who is slow to choose
  // holds up no other method.
  TRY(auto paths, app.shell->openMultipleFilesDialog(o));
  // Choosing nothing is a success with an empty result, not an error.
  if (paths.empty()) return PublishImportResult{};
  return importPublishVideos(app, paths);
}

Result<PublishDraft> SavePublishDraft(App& app, PublishDraft d) {
  if (!ready(app)) return fail(std::string(kNotReady));
  auto repo = store::NewPublishRepo(app.db);
  if (d.id.empty()) d.id = NewID("draft");
  TRY(auto stored, repo.GetDraft(d.id));
  // The stored row decides between new and existing, not the id sent: an id that isn't stored yet
  // counts as new. AddProjectOutputToPublishDraft relies on this when it sends a fresh id.
  if (!stored) {
    if (lowerExtension(d.video_path) != ".mp4") return fail("发布草稿只允许 MP4");
    // Stored in its clean spelling, so that every later "is this file still
    // used" compares like with like and a delete sees where it really points.
    TRY(d.video_path, workspace::CleanMediaPath(d.video_path));
    TRY(auto abs, app.work()->ResolveMediaPath(d.video_path));
    auto ms = probedDurationMs(app, abs);
    if (!ms) return fail("发布草稿未通过 ffprobe 视频流校验");
    // For a new draft the length, the status and both marks are set here, whatever the caller
    // sent.
    d.duration_ms = *ms;
    d.status = "draft";
    d.checked = d.selected = false;
  } else if (d.status.empty()) {
    // An empty status on an existing draft means unchanged, so the stored one is kept.
    d.status = stored->status;
  }
  TRY_STATUS(repo.SaveDraft(d));
  // The answer is read back, so the page gets what the database holds and not what was sent.
  TRY(auto back, repo.GetDraft(d.id));
  if (!back) return fail(std::string(store::MsgDraftNotFound));
  return *back;
}

Result<PublishDraft> AddProjectOutputToPublishDraft(App& app, std::string projectID) {
  if (!ready(app)) return fail(std::string(kNotReady));
  auto p = app.work()->Projects->GetProject(projectID);
  if (!p || !*p || (*p)->OutputPath.empty()) return fail("项目尚无成片");
  TRY(auto abs, app.work()->ResolveMediaPath((*p)->OutputPath));
  auto ms = probedDurationMs(app, abs);
  // SavePublishDraft probes the file again, because the draft is new to it. Probing here first
  // gives a message that speaks of the project's output.
  if (!ms) return fail("项目成片未通过 ffprobe 校验");
  PublishDraft d;
  d.id = NewID("draft");
  d.title = (*p)->Title;
  // These ids mark the video as the project's own: DeletePublishDraft removes a file only when
  // both are empty.
  d.project_id = d.source_project_id = (*p)->ID;
  d.video_path = (*p)->OutputPath;
  d.file_name = lastElement(d.video_path);
  d.duration_ms = *ms;
  d.status = "draft";
  return SavePublishDraft(app, std::move(d));
}

Result<std::vector<PublishDraft>> ListPublishDrafts(App& app) {
  // Without a database the list is empty rather than an error, unlike the methods that write.
  if (!app.db) return std::vector<PublishDraft>{};
  return store::NewPublishRepo(app.db).ListDrafts();
}

Status DeletePublishDraft(App& app, std::string id) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  TRY(workspace::RootShare share, workspace::shareRoot("正在删除待发布视频，完成后再更改位置"));
  auto repo = store::NewPublishRepo(app.db);
  auto d = repo.GetDraft(id);
  if (!d || !*d) return fail(std::string(store::MsgDraftNotFound));
  // The row goes first, so that the check below no longer counts this draft as a user of the
  // video. The copy in d still supplies the path.
  TRY_STATUS(repo.DeleteDraft(id));
  const PublishDraft& gone = **d;
  // A copy made by the import goes with its last reference; a project's
  // own output never does.
  if (gone.project_id.empty() && gone.source_project_id.empty() && app.work()) {
    auto used = repo.PublishVideoReferenced(gone.video_path);
    // If the check itself fails, the file stays: a leftover copy does less harm than a video
    // missing from another draft.
    if (used && !*used) publish::removeImportedCopy(*app.work(), gone.id, gone.video_path);
  }
  return {};
}

Status EditPublishDrafts(App& app, std::vector<std::string> ids, store::PublishDraftEdit edit) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  return store::NewPublishRepo(app.db).EditDrafts(ids, edit);
}

// ---- manual publishing ----

Result<fs::path> resolveManualPublishVideo(App& app, const ManualPublishTask& t) {
  // One message for each failure, naming the file but not the cause.
  auto refuse = [&] { return fail(format("本地视频无法读取：%s", t.file_name)); };
  auto w = app.work();
  if (!w) return refuse();
  auto abs = w->ResolveMediaPath(t.video_path);
  if (!abs) return refuse();
  struct stat st{};
  // An empty file is refused like a missing one. stat follows links, so what counts is the file a
  // link leads to.
  if (::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return refuse();
  return *abs;
}

store::ManualVideoCheck videoCheck(App& app) {
  // The check runs inside the repository's call while the caller holds storageMu, so it takes no
  // lock itself. It keeps a reference to the App, which must outlive it.
  return [&app](const ManualPublishTask& t) -> Status {
    TRY_STATUS(resolveManualPublishVideo(app, t));
    return {};
  };
}

Result<std::vector<store::ManualPublishPlatform>> GetManualPublishPlatforms(App&) {
  return store::manualPublishPlatforms();
}

Result<store::ManualPublishPreview> PreviewManualPublish(App& app, ManualPublishRequest req) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  return store::NewPublishRepo(app.db).PreviewManualPublish(req, videoCheck(app));
}

Result<store::ManualPublishResult> CreateManualPublishTasks(App& app, ManualPublishRequest req, std::string token) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  // The videos are checked again, as a file may have gone since the preview.
  return store::NewPublishRepo(app.db).CreateManualPublish(req, token, videoCheck(app));
}

Result<ManualPublishTaskPage> ListManualPublishTasks(App& app, std::int64_t before) {
  std::lock_guard lock(app.storageMu);
  if (!app.db || before < 0) return fail("任务记录不可用");
  constexpr int kPage = 40;
  // One row more than a page is asked for, to learn whether more follow without a second query.
  // With 41 rows the last is dropped and next_before is the id of the 40th; with exactly 40 it
  // stays 0.
  TRY(auto tasks, store::NewPublishRepo(app.db).ListManualPublishTasks(before, kPage + 1));
  ManualPublishTaskPage page;
  if (tasks.size() > static_cast<size_t>(kPage)) {
    tasks.resize(kPage);
    page.next_before = tasks.back().id;
  }
  page.items = std::move(tasks);
  return page;
}

Status RecordManualPublishResult(App& app, std::int64_t id, std::string address) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  // What gets stored is the address as publishedAddress returns it, not the text typed; one it
  // refuses changes nothing.
  TRY(std::string url, publish::publishedAddress(address));
  return store::NewPublishRepo(app.db).RecordManualPublishResult(id, url);
}

Status OpenManualPublishPlatform(App& app, std::string platform) {
  // The caller names a platform and not an address, so only sites from the built-in list can be
  // opened.
  for (const auto& p : store::manualPublishPlatforms()) {
    if (p.id != platform) continue;
    TRY(auto u, update::parseExternalHTTPS(p.site));
    if (!app.shell) return fail("无法打开链接：桌面界面尚未就绪");
    return app.shell->openURL(u.str());
  }
  return fail("发布平台不受支持");
}

// The file manager on the video's folder.
Status LocateManualPublishVideo(App& app, std::int64_t id) {
  std::unique_lock lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  TRY(auto task, store::NewPublishRepo(app.db).GetManualPublishTask(id));
  TRY(auto abs, resolveManualPublishVideo(app, task));
  // Everything needed is in abs by now, so the lock is released before the file manager starts and
  // other methods needn't wait for it.
  lock.unlock();
  return openFolder(app, abs.parent_path());
}

// Publishing accounts of the platforms are switched off: these keep their
// places for the page.
Status SavePublishAccount(App&, Json) { return fail("真实抖音授权已暂停，不能创建本地伪账号"); }

Result<Json> ListPublishAccounts(App&) { return Json::array(); }

Result<Json> PreviewPublishAssignments(App& app, std::string mode) {
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  TRY(auto drafts, store::NewPublishRepo(app.db).ListDrafts());
  if (mode != "each" && mode != "split") return fail("发布分配模式无效");
  // Archived drafts don't count. One other draft that is checked or selected brings the message
  // that no account is available; with none marked, the plan is empty.
  for (const auto& d : drafts)
    if (d.status != "archived" && (d.checked || d.selected)) return fail("真实抖音授权已暂停，没有可用发布账号");
  return Json::array();
}

}  // namespace

TAVIO_BIND(ChooseAndImportPublishVideos);
TAVIO_BIND(AddProjectOutputToPublishDraft);
TAVIO_BIND(SavePublishDraft);
TAVIO_BIND(ListPublishDrafts);
TAVIO_BIND(DeletePublishDraft);
TAVIO_BIND(EditPublishDrafts);
TAVIO_BIND(GetManualPublishPlatforms);
TAVIO_BIND(PreviewManualPublish);
TAVIO_BIND(CreateManualPublishTasks);
TAVIO_BIND(ListManualPublishTasks);
TAVIO_BIND(RecordManualPublishResult);
TAVIO_BIND(OpenManualPublishPlatform);
TAVIO_BIND(LocateManualPublishVideo);
TAVIO_BIND(SavePublishAccount);
TAVIO_BIND(ListPublishAccounts);
TAVIO_BIND(PreviewPublishAssignments);

}  // namespace tavio::app
