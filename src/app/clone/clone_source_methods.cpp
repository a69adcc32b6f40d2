// The source of a video-clone project: the link check, the project detail
// the clone page polls, the background fetch job (resolve, fetch window with
// the page script, download, import), the local import and the platforms'
// login window.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/clone/clone.h"
#include "app/clone/clone_fetch.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/site/site_windows.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "linkfetch/download.h"
#include "linkfetch/link.h"
#include "linkfetch/script.h"
#include "workspace/import.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::app {

namespace fs = std::filesystem;

// The platform is written only when it is set; the other keys are always present. cloneRevision
// dumps this object as text, so a change in any of these fields also changes the revision.
Json toJson(const CloneFetchState& s) {
  Json j = {{"running", s.running}, {"stage", s.stage}, {"message", s.message}};
  if (!s.platform.empty()) j["platform"] = s.platform;
  j["received"] = s.received;
  j["total"] = s.total;
  return j;
}

namespace {

// One fetch job; `state` is changed and read only under `mu`.
class cloneFetchJob {
 public:
  // Runs the change while mu_ is held, so fields changed together are seen together by snapshot().
  // The change must not call back into the same job, because mu_ is not recursive and the thread
  // would block itself.
  void set(const std::function<void(CloneFetchState&)>& change) {
    std::lock_guard lock(mu_);
    change(state_);
  }
  void stage(std::string stage, std::string message) {
    set([&](CloneFetchState& s) {
      s.stage = std::move(stage);
      s.message = std::move(message);
    });
  }
  CloneFetchState snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  void setCancel(std::function<void()> c) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(c);
  }
  // Copies the callback under the lock but calls it outside, so a handler that reaches back into
  // the job cannot deadlock on mu_. Does nothing while no callback is set.
  void cancel() {
    std::function<void()> c;
    {
      std::lock_guard lock(mu_);
      c = cancel_;
    }
    if (c) c();
  }
  std::shared_ptr<DramaBrowser> browser;  // written and read by the job's worker only

 private:
  mutable std::mutex mu_;
  CloneFetchState state_;
  std::function<void()> cancel_;
};

// The latest job of each project, the workers, and the untracked login
// windows (closed at shutdown only).
struct CloneFetchJobs {
  // Guards the three containers below. Where a job's own lock is needed as well, this one is taken
  // first, as in cloneLive; taking them in the reverse order elsewhere could deadlock.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<cloneFetchJob>> jobs;
  // A worker that has finished stays here, still joinable, until the next fetch of the project or
  // the shutdown takes it out and joins it.
  std::map<std::string, std::jthread> workers;
  std::vector<std::shared_ptr<DramaBrowser>> logins;
};

struct CloneClientSlot {
  std::mutex mu;
  std::optional<http::Client> client;
};

// The page script's answers, at most four waiting; more are dropped.
class AnswerQueue {
 public:
  void offer(const std::string& answer) {
    std::lock_guard lock(mu_);
    // With four answers waiting, a fifth is the one dropped; the older four keep their places.
    if (answers_.size() >= 4) return;
    answers_.push_back(answer);
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Returns nullopt when nothing arrives within `wait`, which gives runCloneFetch a regular chance
  // to look at the window and the context between answers.
  std::optional<std::string> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !answers_.empty(); });
    if (answers_.empty()) return std::nullopt;
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
};

// Finds the method by its registered name and passes args as its positional arguments; an unknown
// name becomes an error naming it.
Result<Json> callBound(App& app, std::string_view name, Json args) {
  const MethodFn* fn = app.methods().find(name);
  if (!fn) return fail(format("%s 不可用", name));
  return (*fn)(app, args);
}

Result<store::Asset> importSourceFile(App& app, std::string_view projectID, const fs::path& file) {
  TRY(auto work, requireWork(app));
  workspace::AssetImporter im{work.get(), app.media.get()};
  return im.Import(app.ctx, projectID, "source-video", file);
}

// A fresh owner-only folder for one job's download, in the storage root's
// temporary folder.
Result<fs::path> makeFetchDir(App& app, std::string_view projectID) {
  fs::path parent = fs::absolute(fs::path(configuredStorageRoot(app)) / "temp");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(format("无法创建临时下载目录：%s", ec.message()));
  std::string pattern = (parent / ("clone-" + linkfetch::safeName(projectID) + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // that ends in them, and afterwards it holds the path of the folder made.
  if (!::mkdtemp(pattern.data())) return fail(format("无法创建临时下载目录：%s", std::strerror(errno)));
  return fs::path(pattern);
}

// Only a dot after the last separator counts: "clip.final.mp4" gives "clip.final", while
// "a.b/clip" is returned unchanged because its dot belongs to the folder. A name such as ".mp4"
// gives an empty string.
std::string withoutExtension(const std::string& name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return name;
  return name.substr(0, dot);
}

// The error is judged first, then the job's context. That way a step that failed with some other
// error because the job was stopped is still reported as canceled or timed out, and a step's own
// time limit reads as a timeout although the job's context is still live.
std::string fetchFailureText(const Error& err, const Context& jobCtx) {
  if (is(err, ErrCanceled)) return MsgCloneFetchCanceled;
  if (is(err, ErrDeadlineExceeded)) return MsgCloneFetchTimeout;
  if (auto e = jobCtx.err()) return is(*e, ErrDeadlineExceeded) ? MsgCloneFetchTimeout : MsgCloneFetchCanceled;
  return pageErrorText(err);
}

// Runs on the project's worker thread and moves the stage along as it goes. It does not touch
// `running` or the final stage: each early return hands its error to the worker in
// StartCloneFetch, which records it and closes the window.
Status runCloneFetch(App& app, const Context& ctx, const std::string& projectID, cloneFetchJob& job,
                     const linkfetch::Link& link) {
  const http::Client client = cloneHTTPClient(app);
  TRY(linkfetch::Link resolved, linkfetch::Resolve(ctx.withTimeout(kCloneResolveTimeout), client, link));
  const std::string label = linkfetch::Label(resolved.platform);
  job.stage("page", format("正在打开%s页面读取视频…", label));

  // Shared with the window's callback, which may still fire after this function has returned; the
  // captured pointer keeps the queue alive for it.
  auto queue = std::make_shared<AnswerQueue>();
  TRY(job.browser, openCloneBrowser(app, format("TavioAI · 从%s获取视频", label), resolved.page_url,
                                    linkfetch::Script(resolved), [queue](const std::string& r) { queue->offer(r); }));
  std::optional<linkfetch::Result> answer;
  {
    CancelGuard wake(ctx, [queue] { queue->wake(); });
    // Waiting answers are handled before the window and the context are checked, so an answer
    // queued just before the window closed still counts. A login answer only changes the stage and
    // the wait goes on; a fatal or unreadable one ends the job. An empty queue costs at most about
    // 100 ms per round, which bounds how late a closed window is noticed.
    while (!answer) {
      if (auto raw = queue->pop(std::chrono::milliseconds(100))) {
        TRY(linkfetch::Result r, linkfetch::ParseResult(resolved.platform, linkfetch::DecodeScriptResult(*raw)));
        if (r.fatal) return fail(r.message);
        if (r.login) job.stage("login", r.message);
        if (r.ok) answer = std::move(r);
        continue;
      }
      if (job.browser->ended()) return fail("获取窗口已关闭，未拿到视频");
      if (ctx.done()) return fail(ctx.errOr());
    }
  }
  job.browser->close();
  job.stage("downloading", "正在下载视频…");

  // The download, its folder and the import of the file hold a share of the
  // storage root: the folder is made under the root in use and stays there.
  TRY(workspace::RootShare share, workspace::shareRoot(format("正在从%s下载视频，完成后再更改位置", label)));
  TRY(fs::path dir, makeFetchDir(app, projectID));
  // Declared after the share and so destroyed before it: the folder is deleted while the storage
  // root is still held, on success and on each early return. Errors of the removal are ignored.
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removeDir{dir};
  // The first non-blank choice wins: a title of only spaces with the ID "7123" gives "7123", and
  // with neither the name is "source".
  std::string base = !utf8::trimSpace(answer->title).empty() ? answer->title
                     : !utf8::trimSpace(resolved.id).empty() ? resolved.id
                                                             : std::string("source");
  fs::path file = dir / (linkfetch::safeName(base) + ".mp4");
  TRY_STATUS(linkfetch::Download(ctx, client, resolved.platform, answer->urls, file,
                                 [&job](std::int64_t done, std::int64_t total) {
                                   // Both counts change in one call, so a poll cannot pair a new
                                   // received count with an old total.
                                   job.set([&](CloneFetchState& s) {
                                     s.received = done;
                                     s.total = total;
                                   });
                                 }));
  job.stage("importing", "正在导入项目…");
  // Has to finish before this function returns, because the file it reads lies in the folder that
  // removeDir deletes.
  TRY(store::Asset asset, importSourceFile(app, projectID, file));
  store::CloneSource src;
  src.Platform = resolved.platform;
  src.URL = resolved.url;
  src.PageURL = resolved.page_url;
  src.ID = resolved.id;
  src.Title = answer->title;
  src.Author = answer->author;
  src.Duration = answer->duration;
  // Comes last, so a fetch that fails or is canceled in an earlier step leaves the project's
  // former source in place.
  return setCloneSource(app, projectID, asset, std::move(src));
}

// ---- bound methods ----

Result<linkfetch::Link> CloneLinkInfo(App& app, std::string text) {
  // Creates no job and touches no project, so it can answer while a fetch is running.
  TRY(linkfetch::Link link, linkfetch::Detect(text));
  return linkfetch::Resolve(app.ctx.withTimeout(kCloneLinkInfoTimeout), cloneHTTPClient(app), link);
}

namespace {

// The state the program holds of the project's fetch and steps, read before
// what the project stores: a fetch or a step seen ended has stored its result.
struct CloneLive {
  // Keeps its default when the project has had no fetch since the program started, as jobs are
  // held in memory only.
  CloneFetchState fetch;
  Json steps = Json::array();
};

CloneLive cloneLive(App& app, const std::string& projectID) {
  CloneLive live;
  {
    auto& jobs = app.state<CloneFetchJobs>();
    std::lock_guard lock(jobs.mu);
    if (auto it = jobs.jobs.find(projectID); it != jobs.jobs.end()) live.fetch = it->second->snapshot();
  }
  for (const auto& step : cloneSteps(app, projectID)) live.steps.push_back(step);
  return live;
}

// Every task of the project's detail, as a list row; a composition's row
// names the timeline revision it was asked for.
constexpr std::int64_t kCloneTasks = 1'000'000;

workspace::Service::TaskRows cloneTaskRows(const std::shared_ptr<workspace::Service>& work) {
  return {[work](const store::Task& t, std::int64_t seq) -> Result<Json> {
            Json row = store::ToListJson(t, seq);
            if (t.Kind == "clone_compose") {
              std::string revision;
              // A payload without a Revision gives an empty string through COALESCE, and a payload
              // that is not valid JSON yields no row, leaving `revision` empty. Either way the
              // composition's row carries the key.
              TRY_STATUS(work->Tasks->database().query(
                  "SELECT COALESCE(json_extract(payload_json, '$.Revision'), '') FROM tasks "
                  "WHERE id = ? AND json_valid(payload_json)",
                  {t.ID}, [&](const store::Row& r) -> Status {
                    revision = r.text(0);
                    return {};
                  }));
              row["timeline_revision"] = std::move(revision);
            }
            return row;
          },
          false};
}

// The source video the project's settings name, if it is stored.
std::optional<Json> cloneSourceAsset(const workspace::Service& work, const std::string& projectID,
                                     std::string_view settingsJSON) {
  // Broken settings, a missing, empty or non-text ID, a failed lookup and a deleted asset all
  // count as no source rather than as an error, so the rest of the detail can still be shown.
  auto settings = json::parse(settingsJSON);
  if (!settings || !settings->is_object()) return std::nullopt;
  auto it = settings->find("source_asset_id");
  if (it == settings->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  auto asset = work.Workspace->GetAsset(projectID, it->get<std::string>());
  if (asset && *asset) return store::toJson(**asset);
  return std::nullopt;
}

}  // namespace

Result<Json> GetCloneProject(App& app, std::string projectID) {
  TRY_STATUS(cloneProject(app, projectID));
  TRY(auto work, requireWork(app));
  // Must stay ahead of the stored reads. In the other order, a fetch finishing between the two
  // would appear as done beside a detail that still lacks its video.
  CloneLive live = cloneLive(app, projectID);
  TRY(Json ws, work->PageWorkspace(projectID, kCloneTasks, cloneTaskRows(work)));
  TRY(auto repo, cloneRepo(app));
  TRY(store::CloneDocument doc, repo->Document(projectID));
  // Reads the settings out of ws before the next statement moves ws away.
  auto source = cloneSourceAsset(*work, projectID, ws["project"].value("settings_json", ""));
  Json detail = {{"workspace", std::move(ws)}, {"document", store::toJson(doc)}};
  if (source) detail["source"] = std::move(*source);
  detail["fetch"] = toJson(live.fetch);
  detail["steps"] = std::move(live.steps);
  return detail;
}

// The detail's changes since a revision: the workspace's changed rows (as
// the workspace tells them, its tasks as the detail lists them), the
// document and the source when their rows changed, and the fetch and the
// steps as they are now. A row of any other kind is read whole.
Result<std::optional<Json>> cloneChanges(App& app, const Json& args, std::string_view since) {
  using Answer = std::optional<Json>;
  const std::string projectID = args[0].get<std::string>();
  TRY_STATUS(cloneProject(app, projectID));
  TRY(auto work, requireWork(app));
  CloneLive live = cloneLive(app, projectID);
  TRY(auto rows, work->ChangedRowsSince(projectID, since));
  // An empty answer means the difference cannot be told row by row and the detail has to be read
  // whole; a changed table unknown to both the workspace and this detail gives the same answer.
  if (!rows) return Answer();
  for (const auto& [table, ids] : *rows)
    if (!workspace::Service::WorkspaceTable(table) && table != "clone_documents") return Answer();
  TRY(Json ws, work->WorkspaceChanges(projectID, *rows, cloneTaskRows(work)));
  // The mark belongs on the outer object here, so the workspace's own is taken off.
  ws.erase("changes");
  Json out = {{"changes", true}};
  if (rows->contains("clone_documents")) {
    TRY(auto repo, cloneRepo(app));
    TRY(store::CloneDocument doc, repo->Document(projectID));
    out["document"] = store::toJson(doc);
  }
  // The source depends on two tables: the settings in the project's row name it, and its data lies
  // in an asset row. A change in either can alter it.
  if (rows->contains("projects") || rows->contains("assets")) {
    TRY(auto project, work->Projects->GetProject(projectID));
    if (!project) return fail("项目不存在");
    auto source = cloneSourceAsset(*work, projectID, project->SettingsJSON);
    // Null says that the source is gone, since a missing key here means it did not change.
    // GetCloneProject, which gives the whole detail, leaves the key out instead.
    out["source"] = source ? std::move(*source) : Json();
  }
  out["workspace"] = std::move(ws);
  out["fetch"] = toJson(live.fetch);
  out["steps"] = std::move(live.steps);
  return Answer(std::move(out));
}

// The workspace, the document and the source are rows that name the
// project; the fetch and the steps live in the program and are taken whole.
Result<std::string> cloneRevision(App& app, const Json& args) {
  const std::string projectID = args[0].is_string() ? args[0].get<std::string>() : std::string();
  // Stands for a project without a job. A job's JSON replaces it, and each step then adds a line,
  // so progress in memory changes the revision even when no row was written.
  std::string live = "fetch:";
  {
    auto& jobs = app.state<CloneFetchJobs>();
    std::lock_guard lock(jobs.mu);
    if (auto it = jobs.jobs.find(projectID); it != jobs.jobs.end()) live = toJson(it->second->snapshot()).dump();
  }
  for (const auto& step : cloneSteps(app, projectID)) live += "\n" + Json(step).dump();
  return projectRevision(app, args, live);
}

Result<store::Asset> ImportCloneLocalVideo(App& app, std::string projectID) {
  TRY_STATUS(cloneProject(app, projectID));
  {
    // A running fetch ends by setting the source as well, so the two would compete for it. The
    // lock covers only this check and is released before the dialog opens, so polls are not
    // blocked while the user chooses.
    auto& jobs = app.state<CloneFetchJobs>();
    std::lock_guard lock(jobs.mu);
    if (auto it = jobs.jobs.find(projectID); it != jobs.jobs.end() && it->second->snapshot().running)
      return fail("正在获取链接中的视频，请稍候");
  }
  TRY(Json chosen, callBound(app, "ChooseAndImportAsset", Json::array({projectID, "source-video"})));
  TRY(store::Asset asset, store::assetFromJson(chosen));
  store::CloneSource src;
  src.Platform = "local";
  // For example "trip.mp4" gives the title "trip", which setCloneSource may use to name the
  // project. The duration is left for it to fill in from the asset.
  src.Title = withoutExtension(asset.OriginalName);
  TRY_STATUS(setCloneSource(app, projectID, asset, std::move(src)));
  return asset;
}

Status StartCloneFetch(App& app, std::string projectID, std::string text) {
  TRY_STATUS(cloneProject(app, projectID));
  TRY(linkfetch::Link link, linkfetch::Detect(text));
  auto& jobs = app.state<CloneFetchJobs>();
  // Declared outside the block so that the old worker is joined after jobs.mu is released; polls
  // and cancels need that lock meanwhile.
  std::jthread previous;
  {
    std::lock_guard lock(jobs.mu);
    // Check and replacement happen under one lock, so of two starts at the same moment only one
    // gets through.
    if (auto it = jobs.jobs.find(projectID); it != jobs.jobs.end() && it->second->snapshot().running)
      return fail("正在获取视频，请等待完成或取消");
    auto job = std::make_shared<cloneFetchJob>();
    // Marked as running before the worker exists, so a poll right after this call shows the job
    // and a second start is refused.
    job->set([&](CloneFetchState& s) {
      s = CloneFetchState{true, "resolving", "正在识别链接…", link.platform, 0, 0};
    });
    Context ctx = app.ctx.withTimeout(kCloneFetchTimeout);
    // The callback and the worker hold the same context, and the callback is set before the thread
    // starts, so the job can be canceled from its first moment.
    job->setCancel([ctx] { ctx.cancel(); });
    jobs.jobs[projectID] = job;
    if (auto w = jobs.workers.find(projectID); w != jobs.workers.end()) previous = std::move(w->second);
    jobs.workers[projectID] = std::jthread([&app, projectID, job, link, ctx] {
      Status st = runCloneFetch(app, ctx, projectID, *job, link);
      // Runs after runCloneFetch has returned, so whoever sees `running` false can rely on the
      // source being stored if the stage is "done". Flag, stage and message change together.
      job->set([&](CloneFetchState& s) {
        s.running = false;
        if (st) {
          s.stage = "done";
          s.message = "视频已获取";
        } else {
          s.stage = "failed";
          s.message = fetchFailureText(st.error(), ctx);
        }
      });
      // Covers the early returns that left the window open; the pointer is null if none was
      // opened. The job already counts as ended here, which is why a new start still joins this
      // thread.
      if (job->browser) job->browser->close();
      // Must follow the call to fetchFailureText, which reads this context: canceled earlier, it
      // would turn an ordinary failure into a cancellation message.
      ctx.cancel();
    });
  }
  // The previous job has ended; its worker is finishing or gone.
  if (previous.joinable()) previous.join();
  return {};
}

// Only asks the job to stop and returns at once; the worker notices and records the outcome later.
// A project without a job is not an error.
Status CancelCloneFetch(App& app, std::string projectID) {
  auto& jobs = app.state<CloneFetchJobs>();
  std::shared_ptr<cloneFetchJob> job;
  {
    std::lock_guard lock(jobs.mu);
    if (auto it = jobs.jobs.find(projectID); it != jobs.jobs.end()) job = it->second;
  }
  if (job) job->cancel();
  return {};
}

Status OpenClonePlatformLogin(App& app, std::string platform) {
  if (platform != linkfetch::kDouyin && platform != linkfetch::kXiaohongshu) return fail("暂只支持登录抖音和小红书");
  // The empty script and null action make this a plain window. It uses the same profile folder as
  // the fetch windows, so a sign-in kept there can serve a later fetch.
  TRY(auto w, openCloneBrowser(app, format("TavioAI · 登录%s", linkfetch::Label(platform)), linkfetch::Home(platform),
                               "", nullptr));
  auto& jobs = app.state<CloneFetchJobs>();
  std::lock_guard lock(jobs.mu);
  // Windows the user has closed are let go here, so the list does not grow with each login.
  std::erase_if(jobs.logins, [](const auto& b) { return b->ended(); });
  jobs.logins.push_back(std::move(w));
  return {};
}

}  // namespace

// ---- shared ----

http::Client cloneHTTPClient(App& app) {
  auto& slot = app.state<CloneClientSlot>();
  std::lock_guard lock(slot.mu);
  if (!slot.client) {
    http::TransportOptions o;
    o.proxy = http::environmentProxy();
    o.connectTimeout = std::chrono::seconds(30);
    o.tlsHandshakeTimeout = std::chrono::seconds(10);
    slot.client = http::Client(http::makeTransport(std::move(o)), kCloneClientTimeout);
  }
  // A copy, so a fetch in progress keeps its client when setCloneHTTPClient replaces the one in
  // the slot.
  return *slot.client;
}

void setCloneHTTPClient(App& app, http::Client client) {
  auto& slot = app.state<CloneClientSlot>();
  std::lock_guard lock(slot.mu);
  slot.client = std::move(client);
}

// The gate for methods that work on a clone project: a failed lookup, a missing project and one of
// another category all give the same message.
Result<store::Project> cloneProject(App& app, std::string_view projectID) {
  if (!app.projectRepo) return fail(std::string(MsgDatabaseNotReady));
  auto p = app.projectRepo->GetProject(projectID);
  if (!p || !*p || (*p)->Category != "video-clone") return fail(std::string(MsgCloneProjectMissing));
  return std::move(**p);
}

Result<fs::path> cloneBrowserProfile(App& app) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(configuredStorageRoot(app)) / "browser-profile", ec);
  if (ec) return fail(format("无法确定浏览器数据目录：%s", ec.message()));
  // An existing folder is no error, so this can run before each window; the permissions are set
  // again every time.
  fs::create_directories(dir, ec);
  if (ec) return fail(format("无法创建浏览器数据目录：%s", ec.message()));
  fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return fail(format("无法设置浏览器数据目录权限：%s", ec.message()));
  return dir;
}

// Settings are saved first, then the document, then possibly the title. A failure in the first two
// is returned and stops the rest, while a failed rename is ignored because the source is already
// stored.
Status setCloneSource(App& app, std::string_view projectID, const store::Asset& asset, store::CloneSource source) {
  TRY(store::Project project, cloneProject(app, projectID));
  Json settings = Json::object();
  // Starts from the stored settings so that their other keys survive; text that is not a JSON
  // object is replaced by one holding only the source ID.
  if (auto parsed = json::parse(project.SettingsJSON); parsed && parsed->is_object()) settings = *parsed;
  settings["source_asset_id"] = asset.ID;
  TRY(Json saved, callBound(app, "SaveProjectSettings", Json::array({std::string(projectID), json::encode(settings)})));
  TRY(store::Project updated, store::projectFromJson(saved));

  source.AssetID = asset.ID;
  if (!(source.Duration > 0)) source.Duration = asset.DurationSeconds;
  source.FetchedAt = std::chrono::system_clock::now();
  // The transcript and the frames were made from the former video, so they are cleared in the same
  // change that stores the new source; otherwise they would appear to belong to it.
  TRY_STATUS(saveCloneDoc(app, projectID, [&](store::CloneDocument& d) -> Status {
    d.Source = source;
    d.TranscriptAsset.clear();
    d.TranscriptState.clear();
    d.TranscriptError.clear();
    d.Transcript.clear();
    d.FramesRevision.clear();
    return {};
  }));

  std::string title = utf8::trim(source.Title);
  // A project titled "视频复刻 3" takes the name of its video, while one the user called "My film"
  // keeps its own. A blank source title changes nothing.
  if ((updated.Title.empty() || updated.Title.starts_with("视频复刻")) && !title.empty()) {
    // The title alone, and only while the user has not named the project meanwhile.
    if (auto work = requireWork(app))
      (void)(*work)->ChangeProject(projectID, [&](store::Project& p) -> Status {
        if (p.Title.empty() || p.Title.starts_with("视频复刻")) p.Title = std::string(utf8::prefix(title, 40));
        return {};
      });
  }
  return {};
}

Result<std::shared_ptr<DramaBrowser>> openCloneBrowser(App& app, const std::string& title, const std::string& address,
                                                       const std::string& script,
                                                       std::function<void(const std::string&)> action) {
  TRY(fs::path profile, cloneBrowserProfile(app));
  SiteWindowSettings s;
  s.child = false;
  s.title = title;
  s.profile = profile;
  s.zoom = 0;
  s.status = kBrowserStarting;
  s.startURL = address;
  s.siteBrowser = true;
  s.script = script;
  s.onScript = std::move(action);
  TRY(auto w, makeSiteWindow(app, std::move(s)));
  // The window is handed out only after it has started; otherwise the caller gets the error and
  // has no window to close.
  TRY_STATUS(startSiteWindow(w, kSiteStartTimeout));
  return w;
}

TAVIO_BIND(CloneLinkInfo);
// cloneRevision tells a poll whether anything changed, cloneChanges gives the difference, and
// GetCloneProject serves the whole detail when no difference can be told.
TAVIO_BIND_POLLED_CHANGES(GetCloneProject, cloneRevision, cloneChanges);
TAVIO_BIND(ImportCloneLocalVideo);
TAVIO_BIND(StartCloneFetch);
TAVIO_BIND(CancelCloneFetch);
TAVIO_BIND(OpenClonePlatformLogin);

void closeCloneFetches(App& app) {
  auto& jobs = app.state<CloneFetchJobs>();
  std::map<std::string, std::jthread> workers;
  std::vector<std::shared_ptr<DramaBrowser>> logins;
  {
    std::lock_guard lock(jobs.mu);
    // All jobs are canceled before any is joined, so they wind down side by side. The containers
    // are swapped out so that the joins below run without jobs.mu.
    for (auto& [id, job] : jobs.jobs) job->cancel();
    workers.swap(jobs.workers);
    logins.swap(jobs.logins);
  }
  for (auto& w : logins) w->close();
  for (auto& [id, t] : workers)
    if (t.joinable()) t.join();
  // A separate pass after all windows were told to close, so their closing times overlap; each
  // wait is bounded and its result is ignored.
  for (auto& w : logins) (void)w->waitEnded(clock::scaled(kBrowserCloseWait));
}

TAVIO_SHUTDOWN_STEP(CloseBrowsers, closeCloneFetches);

}  // namespace tavio::app
