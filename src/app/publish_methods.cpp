// Publishing by hand: importing videos as publish drafts, editing them,
// planning manual publish tasks over platforms and accounts, and the aids for
// the hand work (the creator site, the video's folder, the published address).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "app/dialog_limits.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project_methods.h"
#include "app/shell_services.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "store/project_repo.h"
#include "store/publish_repo.h"
#include "update/release.h"
#include "workspace/service.h"

namespace fs = std::filesystem;

namespace tavio::app {

namespace {

using store::ManualPublishRequest;
using store::ManualPublishTask;
using store::PublishDraft;

constexpr std::string_view kNotReady = "数据库或媒体工具未就绪";
constexpr std::uint64_t kPublishFileLimit = 4ull << 30;  // 4 GiB
constexpr std::string_view kPublishFolder = "exports/publish/";

struct PublishImportFailure {
  std::string file_name;
  std::string reason;
};
struct PublishImportResult {
  std::vector<PublishDraft> imported;
  std::vector<PublishImportFailure> failures;
};
Json toJson(const PublishImportResult& r) {
  Json imported = Json::array(), failures = Json::array();
  for (const auto& d : r.imported) imported.push_back(store::toJson(d));
  for (const auto& f : r.failures) failures.push_back({{"file_name", f.file_name}, {"reason", f.reason}});
  return Json{{"imported", std::move(imported)}, {"failures", std::move(failures)}};
}

struct ManualPublishTaskPage {
  std::vector<ManualPublishTask> items;
  std::int64_t next_before = 0;
};
Json toJson(const ManualPublishTaskPage& p) {
  Json items = Json::array();
  for (const auto& t : p.items) items.push_back(store::toJson(t));
  return Json{{"items", std::move(items)}, {"next_before", p.next_before}};
}

// Runs its action when the scope ends.
struct AtExit {
  std::function<void()> run;
  ~AtExit() { run(); }
};

std::string lastElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lowerExtension(std::string_view name) {
  std::string last = lastElement(name);
  auto dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : utf8::toLowerASCII(last.substr(dot));
}

// A probed video that has a picture and a length, or nothing.
std::optional<std::int64_t> probedDurationMs(App& app, const fs::path& path) {
  auto s = app.media->ProbeSummary(app.ctx, path.string());
  if (!s || !s->HasVideo || !(s->DurationSeconds > 0)) return std::nullopt;
  return static_cast<std::int64_t>(s->DurationSeconds * 1000);
}

bool ready(App& app) { return app.db && app.media && app.work(); }

// Copies at most `limit` bytes of source into target through a temporary
// file beside it, flushed to the disk before it takes the target's name.
Status copyOne(const fs::path& source, const fs::path& target, std::uint64_t limit) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(Error(std::error_code(errno, std::generic_category()).message()));
  AtExit closeIn{[&] { ::close(in); }};
  TRY(auto tmp, files::createTemp(target.parent_path(), ".copy-*", 0644));
  fs::path tmpPath = tmp.first;
  int out = tmp.second;
  bool renamed = false;
  AtExit cleanup{[&] {
    if (out >= 0) ::close(out);
    std::error_code ec;
    if (!renamed) fs::remove(tmpPath, ec);
  }};
  std::uint64_t copied = 0;
  std::vector<char> buf(1 << 20);
  while (copied <= limit) {
    ssize_t n = ::read(in, buf.data(), std::min<std::uint64_t>(buf.size(), limit + 1 - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(std::error_code(errno, std::generic_category()).message()));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error(std::error_code(errno, std::generic_category()).message()));
      off += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  TRY_STATUS(files::fsyncFile(out));
  int fd = out;
  out = -1;
  if (::close(fd) != 0) return fail(Error(std::error_code(errno, std::generic_category()).message()));
  if (copied > limit) return fail("文件超过大小上限");
  TRY_STATUS(files::renameReplace(tmpPath, target));
  renamed = true;
  return {};
}

Result<PublishDraft> importPublishVideo(App& app, const std::string& path, int episode) {
  std::string ext = lowerExtension(path);
  if (ext != ".mp4" && ext != ".mov") return fail("请选择 MP4 或 MOV 视频");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("视频文件无法读取");
  if (static_cast<std::uint64_t>(st.st_size) > kPublishFileLimit) return fail("视频文件超过 4 GB");
  std::string id = NewID("draft");
  std::string rel = std::string(kPublishFolder) + id + ext;
  TRY(auto target, app.work()->ResolveMediaPath(rel));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("无法创建本地视频存储目录");
  if (!copyOne(path, target, kPublishFileLimit)) return fail("无法复制视频，请检查存储空间和权限");
  bool keep = false;
  AtExit removeCopy{[&] {
    std::error_code e;
    if (!keep) fs::remove(target, e);
  }};
  auto ms = probedDurationMs(app, target);
  if (!ms) return fail("无法读取视频流，请检查文件是否损坏");
  PublishDraft d;
  d.id = id;
  std::string name = lastElement(path);
  std::string stem = utf8::trim(std::string_view(name).substr(0, name.size() - ext.size()));
  d.title = stem.empty() ? name : stem;
  d.file_name = name;
  d.video_path = rel;
  d.episode = episode;
  d.status = "draft";
  d.duration_ms = *ms;
  TRY_STATUS(store::NewPublishRepo(app.db).SaveDraft(d));
  keep = true;
  return d;
}

Result<PublishImportResult> importPublishVideos(App& app, const std::vector<std::string>& paths) {
  std::lock_guard lock(app.storageMu);
  if (!ready(app)) return fail(std::string(kNotReady));
  if (paths.size() > static_cast<size_t>(store::kPublishBatchLimit)) return fail("每次最多导入 240 个视频");
  auto repo = store::NewPublishRepo(app.db);
  TRY(int episode, repo.NextPublishEpisode());
  PublishImportResult out;
  for (const auto& p : paths) {
    auto d = importPublishVideo(app, p, episode >= 10000 ? 0 : episode);
    if (!d) {
      out.failures.push_back({lastElement(p), d.error().message()});
      continue;
    }
    out.imported.push_back(std::move(*d));
    if (episode < 10000) ++episode;
  }
  return out;
}

Result<PublishImportResult> ChooseAndImportPublishVideos(App& app) {
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "选择待发布视频";
  o.filters = {{"MP4 或 MOV 视频", "*.mp4;*.mov"}};
  limitDialog(o, 4LL * 1024 * 1024 * 1024, "视频文件超过 4 GB");
  TRY(auto paths, app.shell->openMultipleFilesDialog(o));
  if (paths.empty()) return PublishImportResult{};
  return importPublishVideos(app, paths);
}

Result<PublishDraft> SavePublishDraft(App& app, PublishDraft d) {
  if (!ready(app)) return fail(std::string(kNotReady));
  auto repo = store::NewPublishRepo(app.db);
  if (d.id.empty()) d.id = NewID("draft");
  TRY(auto stored, repo.GetDraft(d.id));
  if (!stored) {
    if (lowerExtension(d.video_path) != ".mp4") return fail("发布草稿只允许 MP4");
    TRY(auto abs, app.work()->ResolveMediaPath(d.video_path));
    auto ms = probedDurationMs(app, abs);
    if (!ms) return fail("发布草稿未通过 ffprobe 视频流校验");
    d.duration_ms = *ms;
    d.status = "draft";
    d.checked = d.selected = false;
  } else if (d.status.empty()) {
    d.status = stored->status;
  }
  TRY_STATUS(repo.SaveDraft(d));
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
  if (!ms) return fail("项目成片未通过 ffprobe 校验");
  PublishDraft d;
  d.id = NewID("draft");
  d.title = (*p)->Title;
  d.project_id = d.source_project_id = (*p)->ID;
  d.video_path = (*p)->OutputPath;
  d.file_name = lastElement(d.video_path);
  d.duration_ms = *ms;
  d.status = "draft";
  return SavePublishDraft(app, std::move(d));
}

Result<std::vector<PublishDraft>> ListPublishDrafts(App& app) {
  if (!app.db) return std::vector<PublishDraft>{};
  return store::NewPublishRepo(app.db).ListDrafts();
}

Status DeletePublishDraft(App& app, std::string id) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  auto repo = store::NewPublishRepo(app.db);
  auto d = repo.GetDraft(id);
  if (!d || !*d) return fail(std::string(store::MsgDraftNotFound));
  TRY_STATUS(repo.DeleteDraft(id));
  const PublishDraft& gone = **d;
  // A copy made by the import goes with its last reference; a project's
  // own output never does.
  if (gone.project_id.empty() && gone.source_project_id.empty() && gone.video_path.starts_with(kPublishFolder)) {
    auto used = repo.PublishVideoReferenced(gone.video_path);
    auto w = app.work();
    if (used && !*used && w) {
      if (auto abs = w->ResolveMediaPath(gone.video_path)) {
        std::error_code ec;
        fs::remove(*abs, ec);
      }
    }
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
  auto refuse = [&] { return fail(format("本地视频无法读取：%s", t.file_name)); };
  auto w = app.work();
  if (!w) return refuse();
  auto abs = w->ResolveMediaPath(t.video_path);
  if (!abs) return refuse();
  struct stat st{};
  if (::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return refuse();
  return *abs;
}

store::ManualVideoCheck videoCheck(App& app) {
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
  return store::NewPublishRepo(app.db).CreateManualPublish(req, token, videoCheck(app));
}

Result<ManualPublishTaskPage> ListManualPublishTasks(App& app, std::int64_t before) {
  std::lock_guard lock(app.storageMu);
  if (!app.db || before < 0) return fail("任务记录不可用");
  constexpr int kPage = 40;
  TRY(auto tasks, store::NewPublishRepo(app.db).ListManualPublishTasks(before, kPage + 1));
  ManualPublishTaskPage page;
  if (tasks.size() > static_cast<size_t>(kPage)) {
    tasks.resize(kPage);
    page.next_before = tasks.back().id;
  }
  page.items = std::move(tasks);
  return page;
}

bool hasControlOrBackslash(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = utf8::decode(s, i);
    if (cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

Status RecordManualPublishResult(App& app, std::int64_t id, std::string address) {
  std::lock_guard lock(app.storageMu);
  if (!app.db) return fail(std::string(MsgDatabaseNotReady));
  std::string url = utf8::trim(address);
  if (!url.empty()) {
    auto u = update::parseExternalHTTPS(url);
    if (!u || url.size() > 2048 || hasControlOrBackslash(url)) return fail("作品链接须为有效的 HTTPS 地址");
    url = u->str();
  }
  return store::NewPublishRepo(app.db).RecordManualPublishResult(id, url);
}

Status OpenManualPublishPlatform(App& app, std::string platform) {
  for (const auto& p : store::manualPublishPlatforms()) {
    if (p.id != platform) continue;
    TRY(auto u, update::parseExternalHTTPS(p.site));
    if (!app.shell) return fail(Error("no shell to open links"));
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
