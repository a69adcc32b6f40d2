// The immediate project compose (a "compose" task inserted running and run
// at once on the caller's thread, recorded with the scheduler's rules) and the
// bound entry of the offline plan.
#include <filesystem>
#include <set>

#include "app/app.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/project/task_handler.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "store/project_repo.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kComposeNotReady = "本地合成服务未就绪";
// Counted from the insert in newTask, or from the start in executeTaskNow for a task that was not
// yet running.
constexpr std::chrono::seconds kComposeLease{120};

// The last element of a slash-separated name, as a path's base name: trailing
// slashes dropped; "" gives ".", only slashes give "/".
std::string baseName(std::string_view s) {
  // Handled first, as the steps below would give "" for it. For example, "a/b//" is cut to "a/b"
  // and gives "b", and "///" is cut to "/".
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "/") return "/";
  const std::size_t slash = s.find_last_of('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// The extension of a base name: from its last dot on, "" without one.
std::string extension(std::string_view name) {
  // A leading dot counts as well: ".mp4" is all extension, "a.tar.gz" gives ".gz" and "clip."
  // gives ".".
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// The export file name: the last element of the trimmed name, "final.mp4"
// when that is empty or ".", with ".mp4" appended unless it already ends so.
std::string exportName(std::string_view requested) {
  // "cuts/Clip.MP4" gives "Clip.MP4", since the comparison ignores case, while "clip.mov" becomes
  // "clip.mov.mp4". A name of ".." has the extension "." and becomes "...mp4", a plain file name
  // and no longer a step up to the parent folder.
  std::string name = baseName(utf8::trimSpace(requested));
  if (name.empty() || name == ".") name = "final.mp4";
  if (utf8::toLowerASCII(extension(name)) != ".mp4") name += ".mp4";
  // Only a name of slashes keeps one; joined into the folder it is dropped.
  while (name.starts_with('/')) name.erase(0, 1);
  return name;
}

// A new "compose"-style task row, inserted running (attempt 1, leased).
Result<store::Task> newTask(App& app, std::string_view projectID, std::string_view kind, std::string payload,
                            int maxAttempts) {
  auto work = app.work();
  if (!work) return fail(std::string(kComposeNotReady));
  store::Task t;
  t.ID = NewID("task");
  t.ProjectID = projectID;
  t.Kind = kind;
  // Inserted as running, the row makes executeTaskNow skip its Start call and go straight to the
  // handler.
  t.Status = store::TaskRunning;
  t.PayloadJSON = std::move(payload);
  // A new key for each call, so repeating the same request does not reuse the key of an earlier
  // task.
  t.IdempotencyKey = NewID("idem");
  t.Attempt = 1;
  t.MaxAttempts = maxAttempts;
  t.LeaseUntil = std::chrono::system_clock::now() + kComposeLease;
  return work->Tasks->Create(t, {});
}

// Takes the same steps as CreateOfflinePlan among the asset methods, under another bound name; a
// change to one belongs in the other too.
Result<Json> CreateGenerationPlan(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  workspace::SettingsFilter filter = [&app](std::string_view category, std::string_view settings) {
    return existingCloudSettings(app, category, settings);
  };
  TRY(store::Task last, work->CreateOfflinePlan(projectID, {filter}));
  return store::ToJson(last);
}

Result<std::string> ComposeProjectMethod(App& app, ComposeRequest request) { return ComposeProject(app, request); }

}  // namespace

Status fromJson(const Json& v, ComposeRequest& out) {
  if (!v.is_object()) return fail("合成请求必须是对象");
  json::Fields f(v, json::Mode::Lenient, true);
  TRY_STATUS(f.get("project_id", out.project_id));
  TRY_STATUS(f.get("storyboard_ids", out.storyboard_ids));
  TRY_STATUS(f.get("subtitle_path", out.subtitle_path));
  TRY_STATUS(f.get("output_name", out.output_name));
  TRY_STATUS(f.get("watermark", out.watermark));
  return {};
}

// Empty optional fields are left out, while the project and the watermark flag are written in any
// case. The keys must match those read in decodeComposePayload, so a new field has to be added to
// both.
std::string encodeComposePayload(const composeTaskPayload& p) {
  Json j = Json::object();
  j["project_id"] = p.project_id;
  if (!p.storyboard_ids.empty()) j["storyboard_ids"] = p.storyboard_ids;
  if (!p.subtitle_path.empty()) j["subtitle_path"] = p.subtitle_path;
  if (!p.output_name.empty()) j["output_name"] = p.output_name;
  j["watermark"] = p.watermark;
  return json::encode(j);
}

Result<composeTaskPayload> decodeComposePayload(std::string_view text) {
  composeTaskPayload p;
  TRY_STATUS(decodeStrict(text, [&](json::Fields& f) -> Status {
    TRY_STATUS(f.get("project_id", p.project_id));
    TRY_STATUS(f.get("storyboard_ids", p.storyboard_ids));
    TRY_STATUS(f.get("subtitle_path", p.subtitle_path));
    TRY_STATUS(f.get("output_name", p.output_name));
    return f.get("watermark", p.watermark);
  }));
  return p;
}

// Checks the selection, the videos and the subtitle name before media work begins, and changes the
// project only after the composition has succeeded. A failure on the way therefore leaves the
// stored project as it was.
Result<std::string> performCompose(App& app, const Context& ctx, std::string_view projectID,
                                   const std::vector<std::string>& storyboardIDs, std::string_view subtitlePath,
                                   std::string_view outputName, bool watermark,
                                   const std::function<void(double)>& progress) {
  auto work = app.work();
  auto media = app.media;
  if (!work || !media) return fail(std::string(kComposeNotReady));
  TRY(workspace::ProjectWorkspace ws, work->GetWorkspace(projectID));

  // An empty set stands for all storyboards of the project. Duplicates are refused here because
  // the count check below compares the number of matches with the size of this set.
  std::set<std::string, std::less<>> selected;
  for (const auto& id : storyboardIDs)
    if (!selected.insert(id).second) return fail("选中的分镜存在重复项");

  std::vector<std::string> inputs;
  std::size_t matched = 0;
  // The workspace's order decides the order of the clips, not the order of the ids in the request:
  // with storyboards A, B, C, a request for C and A composes A, then C.
  for (const auto& sb : ws.Storyboards) {
    if (!selected.empty() && !selected.contains(sb.ID)) continue;
    ++matched;
    if (utf8::trimSpace(sb.VideoPath).empty()) return fail(format("分镜 %d 缺少真实本地视频素材", sb.SequenceNum));
    TRY(fs::path abs, resolveInStorage(app, sb.VideoPath));
    // With an error code these calls do not throw; a path that cannot be examined is reported as a
    // missing video.
    std::error_code ec;
    if (!fs::exists(abs, ec) || fs::is_directory(abs, ec))
      return fail(format("分镜 %d 的本地视频不存在", sb.SequenceNum));
    inputs.push_back(abs.string());
  }
  if (inputs.empty()) return fail("请至少选择一个已有真实本地视频的分镜");
  // Catches a partly foreign selection: three ids with two matches fail here. If none match,
  // inputs is empty and the check above has already answered.
  if (!selected.empty() && matched < selected.size()) return fail("选中列表包含不属于该项目的分镜");

  TRY(fs::path projectDir, work->ProjectDir(projectID));
  const std::string name = exportName(outputName);

  std::string subtitles;
  if (!utf8::trimSpace(subtitlePath).empty()) {
    if (utf8::toLowerASCII(extension(baseName(subtitlePath))) != ".srt") return fail("字幕文件必须是 SRT 格式");
    TRY(fs::path abs, resolveInStorage(app, subtitlePath));
    subtitles = abs.string();
  }

  const fs::path output = projectDir / "exports" / name;
  media::ComposeOptions o;
  o.Inputs = std::move(inputs);
  o.SubtitlePath = subtitles;
  o.OutputPath = output.string();
  o.Title = ws.Project.Title;
  o.Watermark = watermark;
  o.Progress = progress;
  TRY_STATUS(media->Compose(ctx, o));

  TRY(std::string rel, relativeToStorage(app, output));
  // Onto the project as stored now: a rename made while it composed stays.
  TRY_STATUS(work->ChangeProject(ws.Project.ID, [&](store::Project& project) -> Status {
    project.OutputPath = rel;
    project.Status = store::ProjectStatusOutput;
    project.WorkflowStatus = store::WorkflowCompleted;
    return {};
  }));
  return rel;
}

::tavio::Result<scheduler::Result> executeTaskNow(App& app, store::Task task) {
  // Runs one task on the caller's thread and records how it ended: deferred, failed or retried,
  // waiting on a remote task, or succeeded.
  auto work = app.work();
  if (!work) return fail(std::string(kComposeNotReady));
  store::TaskRepo& repo = *work->Tasks;
  const auto now = [] { return std::chrono::system_clock::now(); };
  // A task not yet running is started first, and the row that Start returns replaces the caller's
  // copy.
  if (task.Status != store::TaskRunning) {
    TRY(task, repo.Start(task.ID, now(), kComposeLease));
  }

  aiTaskHandler handler(&app);
  // A remote number means the work was already handed over, so the task is polled; running it
  // again would begin it anew.
  auto outcome = task.RemoteTaskNo.empty() ? handler.Run(app.ctx, task) : handler.Poll(app.ctx, task);
  if (!outcome) {
    const Error& err = outcome.error();
    // Waiting is not a failure, so the task is deferred instead of going through FailOrRetry. The
    // caller gets the handler's error in both cases, even if recording it fails.
    if (is(err, scheduler::ErrTaskWaiting)) {
      (void)repo.Defer(task.ID, err.message());
    } else {
      (void)repo.FailOrRetry(task.ID, err.message(), now());
    }
    return fail(err);
  }
  const scheduler::Result& r = *outcome;
  if (r.Pending) {
    // A poll may leave out the number, in which case the task's own is kept. If neither has one,
    // the task could not be polled later and is recorded as failed.
    const std::string& remote = r.RemoteTaskNo.empty() ? task.RemoteTaskNo : r.RemoteTaskNo;
    if (remote.empty()) {
      constexpr std::string_view msg = "远端任务未返回 task_no";
      (void)repo.FailOrRetry(task.ID, msg, now());
      return fail(std::string(msg));
    }
    TRY_STATUS(repo.SetRemote(task.ID, remote, r.Provider, r.Simulation));
    return r;
  }
  const std::string doc = r.JSON.empty() ? "{}" : r.JSON;
  // Parsed before Succeed, so that a broken document is not stored as a result.
  if (!json::parse(doc)) {
    constexpr std::string_view msg = "任务结果不是有效 JSON";
    (void)repo.FailOrRetry(task.ID, msg, now());
    return fail(std::string(msg));
  }
  // If success cannot be recorded, the task goes through FailOrRetry so that it is not simply left
  // as running.
  if (auto st = repo.Succeed(task.ID, doc, r.RemoteTaskNo, r.Provider, r.Simulation, r.Record); !st) {
    (void)repo.FailOrRetry(task.ID, st.error().message(), now());
    return fail(st.error());
  }
  return r;
}

Result<std::string> ComposeProject(App& app, const ComposeRequest& request) {
  // Checked before the insert, so a missing service leaves no task row behind.
  if (!app.work() || !app.media) return fail(std::string(kComposeNotReady));
  composeTaskPayload payload{request.project_id, request.storyboard_ids, request.subtitle_path, request.output_name,
                             request.watermark};
  // One attempt is allowed, and newTask already counts the row as attempt 1.
  TRY(store::Task task, newTask(app, request.project_id, "compose", encodeComposePayload(payload), 1));
  TRY(scheduler::Result result, executeTaskNow(app, task));
  // executeTaskNow returns the handler's result as it came, so empty JSON has to be read as "{}"
  // here again.
  auto doc = json::parse(result.JSON.empty() ? "{}" : result.JSON);
  // The order matters: each test makes the next one valid, from parsed, to object, to key, to
  // string, to text that is not empty.
  if (!doc || !doc->is_object() || !doc->contains("output_path") || !(*doc)["output_path"].is_string() ||
      (*doc)["output_path"].get<std::string>().empty())
    return fail("合成任务未返回输出路径");
  return (*doc)["output_path"].get<std::string>();
}

}  // namespace tavio::app

namespace tavio::app {
TAVIO_BIND_AS("ComposeProject", ComposeProjectMethod);
TAVIO_BIND(CreateGenerationPlan);
}  // namespace tavio::app
