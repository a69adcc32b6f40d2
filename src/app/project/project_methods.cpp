// Projects, their characters, storyboards and tasks, and the local media
// tools, as the page calls them. Most methods check that the store is open
// and hand over to the workspace service or a repository; deleting a project
// with its folder, adding a character from an image and previewing a local
// image carry rules of their own.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "app/dialog_limits.h"
#include "app/methods.h"
#include "store/revisions.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/running_steps.h"
#include "app/shell_services.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/id.h"
#include "core/paths.h"
#include "core/sniff.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "offline/payload.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "workspace/asset_rules.h"
#include "workspace/import.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/set_aside.h"
#include "workspace/storage.h"
#include "workspace/writes.h"

#if __has_include("scheduler/scheduler.h")
#include "scheduler/scheduler.h"
#define TAVIO_APP_HAS_SCHEDULER 1
#endif

namespace tavio::app {

namespace fs = std::filesystem;

// ---- shared helpers ----

namespace {

struct CloudRuleSlot {
  std::mutex mu;
  CloudSettingsRule rule;
};

Result<std::string> applyCloudRule(App& app, std::string_view category, std::string_view settings, bool creating) {
  CloudSettingsRule rule;
  {
    auto& slot = app.state<CloudRuleSlot>();
    std::lock_guard lock(slot.mu);
    rule = slot.rule;
  }
  if (!rule) return std::string(settings);
  return rule(utf8::trimSpace(category), settings, creating);
}

}  // namespace

void setCloudSettingsRule(App& app, CloudSettingsRule rule) {
  auto& slot = app.state<CloudRuleSlot>();
  std::lock_guard lock(slot.mu);
  slot.rule = std::move(rule);
}

Result<std::string> projectCloudSettings(App& app, std::string_view category, std::string_view settings) {
  return applyCloudRule(app, category, settings, true);
}

Result<std::string> existingCloudSettings(App& app, std::string_view category, std::string_view settings) {
  return applyCloudRule(app, category, settings, false);
}

std::string configuredStorageRoot(App& app) {
  std::shared_ptr<config::Config> cfg = app.currentCfg();
  return workspace::StoragePath(cfg ? cfg->StoragePath : std::string());
}

Result<std::shared_ptr<workspace::Service>> requireWork(App& app) {
  auto work = app.work();
  if (!work) return fail(std::string(MsgDatabaseNotReady));
  return work;
}

Result<std::string> projectRevision(App& app, const Json& args, std::string_view live) {
  if (!app.db || !args.is_array() || args.empty() || !args[0].is_string()) return fail("项目不存在");
  TRY(std::string rows, store::recordRevision(*app.db, args[0].get<std::string>()));
  if (live.empty()) return rows;
  return rows + "." + std::to_string(std::hash<std::string_view>{}(live));
}

// ---- character images ----

namespace {

constexpr std::string_view kImageTooLarge = "人物图片不能超过 12 MiB";

// The sniffed type of the content without its parameters.
std::string sniffedType(std::string_view bytes) {
  std::string t = sniffContentType(bytes.substr(0, 512));
  if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return t;
}

std::string dataURL(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + crypto::base64Encode(bytes);
}

// The expected type of a character image by its lower-cased extension.
std::string characterImageType(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return {};
}

// An image file must be a regular file of at most 12 MiB. Only regular files
// are read, so a pipe or device never blocks the call.
Status checkImageFile(const fs::path& path, std::string_view unreadable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(unreadable));
  if (st.st_size > kCharacterImageLimit) return fail(std::string(kImageTooLarge));
  return {};
}

// Reads a checked image; a file that grew past the limit meanwhile is refused.
Result<std::string> readImageFile(const fs::path& path) {
  auto bytes = files::readFile(path, kCharacterImageLimit);
  if (!bytes && is(bytes.error(), files::ErrTooLarge)) return fail(std::string(kImageTooLarge));
  return bytes;
}

}  // namespace

Json toJson(const CharacterImageResult& r) {
  Json j = json::object();
  j["character"] = store::toJson(r.character);
  j["asset"] = store::toJson(r.asset);
  j["preview_data_url"] = r.preview_data_url;
  return j;
}

Result<CharacterImageResult> importCharacterImage(App& app, std::string_view projectID, std::string_view name,
                                                  std::string_view description, const fs::path& file) {
  TRY_STATUS(store::checkCharacterTexts(name, description));
  TRY(auto work, requireWork(app));
  TRY_STATUS(files::checkPath(file.string()));
  TRY_STATUS(checkImageFile(file, "所选图片不可读取"));
  std::string ext = workspace::assetExtension(file.string());
  std::string expected = characterImageType(ext);
  if (expected.empty()) return fail("仅支持 png/jpg/jpeg/webp 图片");
  if (std::string known = workspace::mimeTypeByExtension(ext); !known.empty() && !known.starts_with("image/"))
    return fail("文件类型不是图片");
  TRY(std::string bytes, readImageFile(file));
  if (sniffedType(bytes) != expected) return fail("图片内容与扩展名不匹配");
  std::string digest = crypto::sha256Hex(bytes);

  store::Character c;
  c.ProjectID = std::string(projectID);
  c.Name = std::string(name);
  c.Description = std::string(description);
  TRY(auto made, workspace::addCharacterWithImage(*work, std::move(c), {bytes, ext, expected, digest}));
  return CharacterImageResult{std::move(made.first), std::move(made.second), dataURL(expected, bytes)};
}

namespace {

// ---- projects ----

Result<store::Project> CreateProject(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Project p, store::projectFromJson(record));
  TRY(p.SettingsJSON, projectCloudSettings(app, p.Category, p.SettingsJSON));
  return work->CreateProject(std::move(p));
}

// Only the fields the page sends change, put onto the project as stored at
// the moment of the write; a page that sends the whole record still may.
Result<store::Project> UpdateProject(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Project given, store::projectFromJson(record));
  return work->ChangeProject(given.ID, [&](store::Project& p) -> Status {
    TRY(store::Project changed, store::projectFromJson(record, p));
    p = std::move(changed);
    return {};
  });
}

Result<std::vector<store::Project>> ListProjects(App& app, std::string category) {
  auto repo = app.projectRepo;
  if (!repo) return std::vector<store::Project>{};
  return repo->ListProjectsByCategory(category);
}

// The project is not deleted under a task that has not ended (a composition,
// a video being made), whichever page queued it.
const StepReaderRegistrar projectTasks([](App& app, std::string_view id) -> std::string {
  auto work = requireWork(app);
  if (!work) return {};
  auto tasks = (*work)->Tasks->ListProject(id);
  if (!tasks) return {};
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"compose", "正在合成成片"}, {"compose_normalized", "正在合成成片"}, {"clone_compose", "正在合成成片"},
      {"image_to_video", "正在生成视频"}, {"clone_shot_video", "正在生成镜头"}, {"video_replacement", "正在生成替换视频"}};
  std::string out;  // a composition is named before the rest
  for (const auto& t : *tasks) {
    if (!t.active()) continue;
    auto it = kinds.find(t.Kind);
    std::string step = it != kinds.end() ? it->second : "正在处理项目任务";
    if (out.empty() || step == "正在合成成片") out = step;
  }
  return out;
});

// A series keeps its videos: deleting it as a plain project is refused,
// naming them (the series page deletes the series with its videos).
Status noVideosOfSeries(App& app, std::string_view projectID) {
  if (!app.db) return {};
  TRY(std::int64_t videos, app.db->queryInt("SELECT COUNT(*) FROM drama_videos WHERE series_id = ?", {projectID}));
  if (videos == 0) return {};
  TRY(std::string title, app.db->queryText("SELECT title FROM projects WHERE id = ?", {projectID}));
  return fail(errorf("剧集《%s》下还有 %d 个视频，请先删除这些视频，或在剧集页删除整部剧集", title, videos));
}

Status DeleteProject(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  TRY_STATUS(noStepRunningOn(app, projectID));
  // Not under an import, an extraction or a recognition writing into it;
  // none starts until the delete has ended.
  TRY(auto deleting, workspace::holdDelete({projectID}));
  TRY_STATUS(noVideosOfSeries(app, projectID));
  TRY_STATUS(work->ProjectDir(projectID));
  return workspace::deleteProjectsWithFolders(*work, {projectID},
                                              [&] { return work->Projects->DeleteProject(projectID); });
}

Result<store::ProjectStats> GetProjectStats(App& app) {
  auto repo = app.projectRepo;
  if (!repo) return store::ProjectStats{};
  return repo->GetProjectStats();
}

// The tasks a page's list shows at first, and the most one window holds.
constexpr std::int64_t kTaskWindow = 100;
constexpr std::int64_t kTaskWindowLimit = 500;

Result<Json> GetProjectWorkspace(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  return work->PageWorkspace(projectID, kTaskWindow);
}

// Everything of the workspace is rows that name the project.
Result<std::string> workspaceRevision(App& app, const Json& args) { return projectRevision(app, args); }

Result<std::optional<Json>> workspaceChanges(App& app, const Json& args, std::string_view since) {
  TRY(auto work, requireWork(app));
  return work->PageWorkspaceChanges(args[0].get<std::string>(), since);
}

// The page's path is made absolute and opened in the file manager, not awaited.
Status OpenFolder(App& app, std::string path) {
  TRY_STATUS(files::checkPath(path));
  return openFolder(app, path);
}

Status OpenProjectFolder(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  TRY(fs::path dir, work->ProjectDir(projectID));
  return openFolder(app, dir);
}

// ---- characters and storyboards ----

Result<store::Character> CreateCharacter(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Character c, store::characterFromJson(record));
  return work->AddCharacter(std::move(c));
}

// As UpdateProject: the fields sent, onto the character as stored then;
// answers the character as now stored.
Result<store::Character> UpdateCharacter(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Character given, store::characterFromJson(record));
  return work->Workspace->ChangeCharacter(given.ProjectID, given.ID, [&](store::Character& c) -> Status {
    TRY(store::Character changed, store::characterFromJson(record, c));
    c = std::move(changed);
    return {};
  });
}

Status DeleteCharacter(App& app, std::string projectID, std::string characterID) {
  TRY(auto work, requireWork(app));
  return work->Workspace->DeleteCharacter(projectID, characterID);
}

Result<store::Storyboard> CreateStoryboard(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Storyboard s, store::storyboardFromJson(record));
  return work->AddStoryboard(std::move(s));
}

// As UpdateProject: the fields sent, onto the storyboard as stored then
// (refused when it is no longer stored); answers the storyboard as now
// stored, so that a page saving a field reads nothing else.
Result<store::Storyboard> UpdateStoryboard(App& app, Json record) {
  TRY(auto work, requireWork(app));
  TRY(store::Storyboard given, store::storyboardFromJson(record));
  return work->Workspace->ChangeStoryboard(given.ProjectID, given.ID, [&](store::Storyboard& s) -> Status {
    TRY(store::Storyboard changed, store::storyboardFromJson(record, s));
    s = std::move(changed);
    return {};
  });
}

Status DeleteStoryboard(App& app, std::string projectID, std::string storyboardID) {
  TRY(auto work, requireWork(app));
  return work->Workspace->DeleteStoryboard(projectID, storyboardID);
}

Status ReorderStoryboards(App& app, std::string projectID, std::vector<std::string> ids) {
  TRY(auto work, requireWork(app));
  return work->Workspace->ReorderStoryboards(projectID, ids);
}

Status ApplyLocalCharacterRename(App& app, std::string projectID, std::string characterID, std::string newName) {
  TRY(auto work, requireWork(app));
  return work->Workspace->ApplyLocalRename(projectID, characterID, newName);
}

Result<CharacterImageResult> ChooseAndAddCharacter(App& app, std::string projectID, std::string name,
                                                   std::string description) {
  TRY_STATUS(store::checkCharacterTexts(name, description));
  TRY_STATUS(requireWork(app));
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "选择人物图片";
  o.filters = {{"人物图片", "*.png;*.jpg;*.jpeg;*.webp"}};
  limitDialog(o, 12 * workspace::kMiB, "人物图片不能超过 12 MiB");
  TRY(std::string path, app.shell->openFileDialog(o));
  if (path.empty()) return fail("未选择图片");
  return importCharacterImage(app, projectID, name, description, path);
}

// ---- risk review ----

Result<std::vector<store::RiskFinding>> RunRiskCheck(App& app, std::string projectID) {
  return fail("阶段4离线模式已暂停远端风险检查，不发送 API");
}

Status ApplyRiskSuggestions(App& app, std::string projectID, std::vector<std::string> findingIDs) {
  TRY(auto work, requireWork(app));
  return work->Workspace->ApplyRiskSuggestions(projectID, findingIDs);
}

// ---- tasks and tools ----

// A window of the project's tasks, newest first, with the count of all of
// them by status: {"tasks", "total", "counts", "offset", "limit"}. Without a
// window the first one.
Result<Json> ListProjectTasks(App& app, std::string projectID, std::int64_t offset, std::int64_t limit) {
  if (offset < 0) return fail("任务列表的起始位置不能为负数");
  if (limit <= 0) limit = kTaskWindow;
  limit = std::min(limit, kTaskWindowLimit);
  Json out = {{"tasks", json::array()}, {"total", 0}, {"counts", json::object()}, {"offset", offset}, {"limit", limit}};
  auto work = app.work();
  if (!work) return out;
  TRY(auto window, work->Tasks->ListProjectWindow(projectID, offset, limit, true));
  TRY(store::TaskSummary summary, work->Tasks->SummarizeProject(projectID));
  for (const auto& [t, seq] : window) {
    Json j = store::ToJson(t);
    j["seq"] = seq;
    out["tasks"].push_back(std::move(j));
  }
  out["total"] = summary.Total;
  for (const auto& [status, n] : summary.Counts) out["counts"][status] = n;
  return out;
}

// A caller that names the project alone reads the first window.
MethodFn listProjectTasks() {
  return [read = bindMethod(&ListProjectTasks)](App& app, Json args) -> Result<Json> {
    while (args.is_array() && !args.empty() && args.size() < 3) args.push_back(nullptr);
    return read(app, std::move(args));
  };
}

Status RetryTask(App& app, std::string taskID) {
  TRY(auto work, requireWork(app));
  return work->Tasks->Retry(taskID);
}

// Stops the task's run in hand, if the scheduler has one.
void cancelRunningTask(App& app, const std::string& taskID) {
#ifdef TAVIO_APP_HAS_SCHEDULER
  if (auto s = app.scheduler) s->Cancel(taskID);
#endif
}

Status CancelTask(App& app, std::string taskID) {
  TRY(auto work, requireWork(app));
  TRY_STATUS(work->Tasks->Cancel(taskID));
  cancelRunningTask(app, taskID);
  return {};
}

// The kinds of the tasks an offline plan is made of.
constexpr std::string_view kPlanKinds[] = {offline::KindMediaProbe,      offline::KindExtractAudio,
                                           offline::KindExtractLastFrame, offline::KindSceneFrames,
                                           offline::KindCutSegment,       offline::KindNormalizeSegment,
                                           offline::KindComposeNormalized};

// Stops the project's plan in one step: every unfinished task of it
// canceled in one transaction, the running one's work stopped as CancelTask
// stops it; a new plan is accepted at once. Answers how many were canceled.
Result<Json> CancelPlanTasks(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  TRY(auto project, work->Projects->GetProject(projectID));
  if (!project) return fail(std::string(store::MsgProjectNotFound));
  TRY(auto ids, work->Tasks->CancelProjectKinds(projectID, {std::begin(kPlanKinds), std::end(kPlanKinds)}));
  for (const auto& id : ids) cancelRunningTask(app, id);
  Json out = Json::object();
  out["canceled"] = ids.size();
  return out;
}

Status ResumeTask(App& app, std::string taskID) {
  TRY(auto work, requireWork(app));
  return work->Tasks->Resume(taskID);
}

Result<Json> CheckMediaTools(App& app) {
  auto m = app.media;
  if (!m) {
    media::ToolStatus none;
    none.Message = "媒体工具未初始化";
    return none.toJson();
  }
  // The status answers rather than fails: its message is told as an error would be.
  media::ToolStatus status = m->Check(app.ctx);
  if (!status.Available) status.Message = pageStoredText(status.Message);
  return status.toJson();
}

Result<std::string> GetLocalImagePreview(App& app, std::string path) {
  TRY_STATUS(files::checkPath(path));
  TRY(auto work, requireWork(app));
  TRY(fs::path abs, work->ResolveMediaPath(utf8::trimSpace(path)));
  TRY_STATUS(checkImageFile(abs, "人物图片不可读取"));
  TRY(std::string bytes, readImageFile(abs));
  std::string type = sniffedType(bytes);
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") return fail("文件内容不是支持的图片");
  return dataURL(type, bytes);
}

}  // namespace

TAVIO_BIND(OpenFolder);
TAVIO_BIND(OpenProjectFolder);
TAVIO_BIND(CreateProject);
TAVIO_BIND(UpdateProject);
TAVIO_BIND(ListProjects);
TAVIO_BIND(DeleteProject);
TAVIO_BIND(GetProjectStats);
TAVIO_BIND_POLLED_CHANGES(GetProjectWorkspace, workspaceRevision, workspaceChanges);
TAVIO_BIND(CreateCharacter);
TAVIO_BIND(UpdateCharacter);
TAVIO_BIND(DeleteCharacter);
TAVIO_BIND(CreateStoryboard);
TAVIO_BIND(UpdateStoryboard);
TAVIO_BIND(DeleteStoryboard);
TAVIO_BIND(ReorderStoryboards);
TAVIO_BIND(ApplyLocalCharacterRename);
TAVIO_BIND(ChooseAndAddCharacter);
TAVIO_BIND(RunRiskCheck);
TAVIO_BIND(ApplyRiskSuggestions);
static const MethodRegistrar listProjectTasksMethod("ListProjectTasks", listProjectTasks());
TAVIO_BIND(RetryTask);
TAVIO_BIND(CancelTask);
TAVIO_BIND(CancelPlanTasks);
TAVIO_BIND(ResumeTask);
TAVIO_BIND(CheckMediaTools);
TAVIO_BIND(GetLocalImagePreview);

}  // namespace tavio::app
