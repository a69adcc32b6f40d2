/*
 * Creates and changes projects with their folders and records, and answers a project's workspace
 * to the page, either whole or as the rows changed since a given point. Whole reads go through
 * readRecords, which marks the project as opened and loads everything but the tasks; the callers
 * add the tasks as a full list or as a window. Changed rows are first grouped by table, then read
 * again one table at a time. The storage root is shared state behind a mutex, and methods fetch it
 * anew through StorageRoot.
 */
#include "workspace/service.h"

#include <algorithm>
#include <map>
#include <span>
#include <system_error>

#include "core/format.h"
#include "core/id.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "store/revisions.h"
#include "workspace/clone_revision.h"
#include "workspace/settings.h"
#include "workspace/storage.h"

namespace tavio::workspace {

namespace {

constexpr std::string_view kCategories[] = {"hot-drama",   "viral-drama",  "img-to-video", "long-video",
                                            "video-clone", "char-replace", "prod-replace"};

constexpr std::string_view kDurationLabels[] = {"15 秒", "30 秒", "45 秒", "60 秒", "90 秒", "120 秒",
                                                "180 秒", "300 秒", "1 分钟", "3 分钟", "5 分钟", "15s",
                                                "30s",   "60s",   "1m",    "3m",    "5m"};

bool oneOf(std::string_view v, std::span<const std::string_view> set) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// The title and duration rules shared by creation and update; trims the
// three checked fields in place.
Status checkProjectFields(store::Project& p, std::string_view categoryMessage) {
  // Trimming comes first, so the text that is stored is the very text that was checked. The
  // category message is a parameter because creation and update word it differently.
  utf8::trimInPlace(p.Category);
  utf8::trimInPlace(p.Title);
  utf8::trimInPlace(p.Duration);
  if (!validProjectCategory(p.Category)) return fail(std::string(categoryMessage));
  if (p.Title.empty() || utf8::count(p.Title) > 120) return fail("项目名称不能为空且不能超过 120 字");
  if (!validDurationLabel(p.Duration)) return fail("项目时长不受支持");
  return {};
}

// Tasks have a serialiser of their own. As a plain function this overload wins over the template
// for a Task, which lets arrayOf treat all record types alike.
Json recordJson(const store::Task& t) { return store::ToJson(t); }
template <class T>
Json recordJson(const T& r) {
  return store::toJson(r);
}

template <class T>
Json arrayOf(const std::vector<T>& items) {
  Json a = json::array();
  for (const auto& i : items) a.push_back(recordJson(i));
  return a;
}

}  // namespace

bool validProjectCategory(std::string_view category) { return oneOf(utf8::trimSpace(category), kCategories); }

bool validDurationLabel(std::string_view label) { return oneOf(utf8::trimSpace(label), kDurationLabels); }

Json toJson(const ProjectWorkspace& w) {
  Json out = json::object();
  // The revision keys are left out when empty, which they are for categories other than
  // video-clone after readRecords.
  if (!w.CloneRevision.empty()) out["clone_revision"] = w.CloneRevision;
  if (!w.CloneCutRevision.empty()) out["clone_cut_revision"] = w.CloneCutRevision;
  out["project"] = store::toJson(w.Project);
  out["characters"] = arrayOf(w.Characters);
  out["storyboards"] = arrayOf(w.Storyboards);
  out["assets"] = arrayOf(w.Assets);
  out["risk_findings"] = arrayOf(w.RiskFindings);
  out["tasks"] = arrayOf(w.Tasks);
  return out;
}

std::shared_ptr<Service> New(std::shared_ptr<store::ProjectRepo> projects,
                             std::shared_ptr<store::WorkspaceRepo> workspace, std::shared_ptr<store::TaskRepo> tasks,
                             std::string storageRoot) {
  auto s = std::make_shared<Service>();
  s->Projects = std::move(projects);
  s->Workspace = std::move(workspace);
  s->Tasks = std::move(tasks);
  // One root for every reader: an empty configured path is the default one,
  // as the storage accessors answer it.
  s->root_->path = StoragePath(storageRoot);
  return s;
}

std::string Service::StorageRoot() const {
  std::lock_guard lock(root_->mu);
  // Returns a copy made under the lock, so a later switch of the root does not change the string a
  // caller holds. A caller that needs one consistent root should fetch it once.
  return root_->path;
}

void Service::setStorageRoot(std::string root) const {
  std::lock_guard lock(root_->mu);
  root_->path = StoragePath(root);
}

Result<fs::path> Service::ProjectDir(std::string_view projectID) const {
  // Checked before the id becomes part of a path. For root "/data" and id "proj_1" the result is
  // "/data/projects/proj_1"; nothing is created here.
  if (!validProjectID(projectID)) return fail("无效项目 ID");
  TRY(fs::path root, absolutePath(StorageRoot()));
  fs::path dir = fs::path(paths::clean((root / "projects" / std::string(projectID)).string()));
  // The pattern already keeps the id inside; the check stays as a guard.
  auto rel = RelativeMediaPath(dir);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return fail("项目路径越界");
  return dir;
}

Result<fs::path> Service::ResolveMediaPath(std::string_view stored) const {
  return workspace::ResolveMediaPath(StorageRoot(), stored);
}

Result<std::string> Service::RelativeMediaPath(const fs::path& path) const {
  return workspace::RelativeMediaPath(StorageRoot(), path);
}

Result<store::Project> Service::CreateProject(store::Project p) const {
  // An id sent by the caller is dropped; a project gets a fresh one once its fields have passed.
  p.ID.clear();
  TRY_STATUS(checkProjectFields(p, "项目分类不受支持"));
  p.ID = NewID("proj");
  if (p.Status.empty()) p.Status = "准备素材";
  if (p.AspectRatio.empty()) p.AspectRatio = "9:16";
  // Has to follow the default for Status: with both empty, both become "准备素材".
  if (p.WorkflowStatus.empty()) p.WorkflowStatus = p.Status;
  if (utf8::trimSpace(p.SettingsJSON).empty()) p.SettingsJSON = "{}";
  // Validation needs the trimmed category and text that is not blank, hence its place after the
  // steps above. The text it returns is what gets stored.
  TRY(p.SettingsJSON, ValidateProjectSettings(p.Category, p.SettingsJSON, false));

  TRY(fs::path dir, ProjectDir(p.ID));
  // The folders are made before the record, so a stored project has its folders from the start.
  for (auto sub : kProjectSubfolders) {
    if (auto st = paths::mkdirAll(dir / std::string(sub), 0755); !st)
      return fail(errorf("创建项目目录失败: %w", st.error()));
  }
  if (auto st = Projects->CreateProject(&p); !st) {
    // The folder belongs to an id made moments ago, so it can go as a whole. An error of the
    // removal is ignored in favour of the store's error, which is the one the caller needs.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return fail(st.error());
  }
  return p;
}

Result<store::Project> Service::UpdateProject(store::Project p) const {
  return ChangeProject(p.ID, [&](store::Project& stored) -> Status {
    // Replaces the whole record, so fields the caller left empty become empty in the project as
    // well. ChangeProject then puts the creation time back.
    stored = p;
    return {};
  });
}

Result<store::Project> Service::ChangeProject(std::string_view projectID,
                                              const std::function<Status(store::Project&)>& change) const {
  return Projects->ChangeProject(projectID, [&](store::Project& p) -> Status {
    // Kept aside because change may overwrite the entire record, as UpdateProject does; it is put
    // back after the checks.
    const auto created = p.CreatedAt;
    // The checks run on the result of the change, within the same repository call, so no caller
    // can get a title, duration or settings past them.
    TRY_STATUS(change(p));
    TRY_STATUS(checkProjectFields(p, "项目分类必须是六类工作流之一"));
    TRY(p.SettingsJSON, ValidateProjectSettings(p.Category, p.SettingsJSON, false));
    p.CreatedAt = created;
    return {};
  });
}

Result<ProjectWorkspace> Service::GetWorkspace(std::string_view projectID) const {
  TRY(ProjectWorkspace w, readRecords(projectID));
  TRY(w.Tasks, Tasks->ListProject(projectID));
  return w;
}

Result<ProjectWorkspace> Service::readRecords(std::string_view projectID) const {
  // The first read keeps an unknown id from being marked as opened. The second, after the mark,
  // picks up the new opening time, and its own test covers a project deleted between the two.
  TRY(auto found, Projects->GetProject(projectID));
  if (!found) return fail("项目不存在");
  TRY_STATUS(Projects->TouchLastOpened(projectID));
  TRY(auto project, Projects->GetProject(projectID));
  if (!project) return fail("项目不存在");

  ProjectWorkspace w;
  w.Project = std::move(*project);
  TRY(w.Characters, Workspace->ListCharacters(projectID));
  TRY(w.Storyboards, Workspace->ListStoryboards(projectID));
  TRY(w.Assets, Workspace->ListAssets(projectID));
  TRY(w.RiskFindings, Workspace->ListRisks(projectID));
  // Both revisions are worked out from the complete storyboard list, never from a part of it.
  if (w.Project.Category == "video-clone") {
    w.CloneRevision = CloneTimelineRevision(w.Storyboards);
    w.CloneCutRevision = CloneCutRevision(w.Storyboards);
  }
  return w;
}

namespace {

Result<Json> taskRow(const Service::TaskRows& rows, const store::Task& t, std::int64_t seq) {
  // A caller may supply its own row format; without one the store's list form is used.
  if (rows.Row) return rows.Row(t, seq);
  return store::ToListJson(t, seq);
}

}  // namespace

Result<Json> Service::PageWorkspace(std::string_view projectID, std::int64_t taskWindow, const TaskRows& rows) const {
  TRY(ProjectWorkspace w, readRecords(projectID));
  TRY(auto window, Tasks->ListProjectWindow(projectID, 0, taskWindow, false));
  // readRecords leaves w.Tasks empty, so "tasks" starts as an empty array here and is filled with
  // the window's rows below.
  Json out = toJson(w);
  Json& list = out["tasks"];
  for (const auto& [t, seq] : window) {
    TRY(Json row, taskRow(rows, t, seq));
    list.push_back(std::move(row));
  }
  if (rows.Summary) {
    TRY(store::TaskSummary summary, Tasks->SummarizeProject(projectID));
    out["task_summary"] = store::toJson(summary);
  }
  return out;
}

Result<std::optional<Service::ChangedRows>> Service::ChangedRowsSince(std::string_view projectID,
                                                                     std::string_view since) const {
  using Answer = std::optional<ChangedRows>;
  // Past this many rows a whole read costs about what the changes would.
  constexpr std::size_t kChangedRows = 400;
  TRY(auto rows, store::recordChangesSince(Tasks->database(), projectID, since, kChangedRows));
  // No value means that the changes cannot be told row by row and the caller has to read
  // everything. An empty map is a different answer: nothing changed.
  if (!rows) return Answer();
  ChangedRows byTable;
  // Groups the keys by table: changes to task t1, storyboard s1 and task t2 become tasks: [t1, t2]
  // and storyboards: [s1].
  for (auto& r : *rows) byTable[r.Table].push_back(std::move(r.Key));
  return Answer(std::move(byTable));
}

// Lists the tables whose changes WorkspaceChanges can express. A table added here without handling
// there would have its changes dropped silently.
bool Service::WorkspaceTable(std::string_view table) {
  return table == "projects" || table == "characters" || table == "storyboards" || table == "assets" ||
         table == "tasks";
}

Result<std::optional<Json>> Service::PageWorkspaceChanges(std::string_view projectID, std::string_view since) const {
  using Answer = std::optional<Json>;
  TRY(auto rows, ChangedRowsSince(projectID, since));
  if (!rows) return Answer();
  // One change outside these tables is enough to ask for a whole read, since a partial answer
  // would hide it from the page.
  for (const auto& [table, ids] : *rows)
    if (!WorkspaceTable(table)) return Answer();
  TRY(Json out, WorkspaceChanges(projectID, *rows));
  return Answer(std::move(out));
}

Result<Json> Service::WorkspaceChanges(std::string_view projectID, const ChangedRows& byTable,
                                       const TaskRows& taskRows) const {
  TRY_STATUS(Projects->TouchLastOpened(projectID));
  TRY(auto project, Projects->GetProject(projectID));
  if (!project) return fail("项目不存在");

  Json out = {{"changes", true}};
  Json removed = Json::object();
  if (byTable.contains("projects")) out["project"] = store::toJson(*project);
  auto rowsOf = [&]<class T>(std::string_view table, std::string_view columns,
                             Result<T> (*scan)(const store::Row&)) -> Status {
    // A table without changes gets no key at all, so the page can tell "untouched" from "changed,
    // but no rows left", which is an empty array.
    auto it = byTable.find(table);
    if (it == byTable.end()) return {};
    Json changed = json::array(), gone = json::array();
    for (const auto& id : it->second) {
      std::optional<T> row;
      // Table and column names are joined into the SQL text and so must stay constants of the
      // program; the id and project are bound as parameters.
      TRY_STATUS(Tasks->database().query(
          "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE id = ? AND project_id = ?",
          {id, projectID}, [&](const store::Row& r) -> Status {
            TRY(row, scan(r));
            return {};
          }));
      // A row that was deleted and one that now belongs to another project both come back empty.
      // With s1 changed and s2 deleted, "storyboards" holds s1 and "removed" lists s2.
      if (row) changed.push_back(recordJson(*row));
      else gone.push_back(id);
    }
    out[std::string(table)] = std::move(changed);
    if (!gone.empty()) removed[std::string(table)] = std::move(gone);
    return {};
  };
  TRY_STATUS(rowsOf("characters", store::kCharacterColumns, &store::scanCharacter));
  TRY_STATUS(rowsOf("storyboards", store::kStoryboardColumns, &store::scanStoryboard));
  TRY_STATUS(rowsOf("assets", store::kAssetColumns, &store::scanAsset));
  // A clone's revisions are of its whole timeline: read again once a shot moved.
  if (project->Category == "video-clone" && byTable.contains("storyboards")) {
    TRY(auto shots, Workspace->ListStoryboards(projectID));
    out["clone_revision"] = CloneTimelineRevision(shots);
    out["clone_cut_revision"] = CloneCutRevision(shots);
  }
  if (auto it = byTable.find("tasks"); it != byTable.end()) {
    TRY(auto found, Tasks->ListProjectByID(projectID, it->second));
    Json changed = json::array(), gone = json::array();
    for (const auto& [t, seq] : found) {
      TRY(Json row, taskRow(taskRows, t, seq));
      changed.push_back(std::move(row));
    }
    // The lookup returns the tasks that still exist; ids it did not return are reported as
    // removed.
    for (const auto& id : it->second)
      if (std::ranges::none_of(found, [&](const auto& f) { return f.first.ID == id; })) gone.push_back(id);
    out["tasks"] = std::move(changed);
    if (!gone.empty()) removed["tasks"] = std::move(gone);
    // Sits inside the task branch, so the summary is sent when tasks changed and otherwise left
    // out.
    if (taskRows.Summary) {
      TRY(store::TaskSummary summary, Tasks->SummarizeProject(projectID));
      out["task_summary"] = store::toJson(summary);
    }
  }
  // Written even when empty, so a reader can rely on the key.
  out["removed"] = std::move(removed);
  return out;
}

Result<store::Character> Service::AddCharacter(store::Character c) const {
  // Used for its checks on the project id; the path itself is not needed.
  TRY_STATUS(ProjectDir(c.ProjectID));
  c.Name = utf8::trim(c.Name);
  if (c.Name.empty()) return fail("人物名称不能为空");
  c.ID = NewID("char");
  TRY_STATUS(Workspace->CreateCharacter(&c));
  return c;
}

Result<store::Storyboard> Service::AddStoryboard(store::Storyboard s) const {
  TRY_STATUS(ProjectDir(s.ProjectID));
  // Exactly 300 is accepted and 0 is not. Negating the whole range also refuses a NaN, which would
  // slip through a test for "<= 0 or > 300".
  if (!(s.DurationSeconds > 0 && s.DurationSeconds <= 300)) return fail("分镜时长必须大于 0 且不超过 300 秒");
  s.ID = NewID("shot");
  // A number of 0 or less asks for the next free place; a positive one is kept as given.
  if (s.SequenceNum <= 0) {
    TRY(s.SequenceNum, Workspace->NextStoryboardSequence(s.ProjectID));
  }
  if (s.Status.empty()) s.Status = "pending";
  TRY_STATUS(Workspace->CreateStoryboard(s));
  return s;
}

}  // namespace tavio::workspace
