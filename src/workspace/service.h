// The workspace service: the one place that knows how projects, their
// folders and their media files are named. It checks project ids and turns
// them into folders, creates and updates project records with their category
// rules, adds characters and storyboards, assembles a project's whole
// workspace document, resolves stored media paths, imports assets
// (workspace/import.h) and plans a project's local media work
// (CreateOfflinePlan below).
//
// A Service is a plain value of three repositories and the storage root in
// use, which every copy shares: start-up builds one, and a storage-root
// migration moves its root in place while it holds the root alone
// (workspace/writes.h), so that no holder of the service goes on with the
// old root:
//
//   auto work = workspace::New(projects, repo, tasks, cfg.StoragePath);
//   TRY(auto p, work->CreateProject(store::Project{.Category = "img-to-video", .Title = "样片", .Duration = "60s"}));
//   TRY(auto abs, work->ResolveMediaPath(asset.Path));   // never outside the root
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "workspace/paths.h"

namespace tavio::workspace {

// The sub-folders of every project folder, in the order they are made.
inline constexpr std::string_view kProjectSubfolders[] = {"assets", "temp", "segments", "subtitles", "exports"};

// One of the seven categories (the text trimmed first).
bool validProjectCategory(std::string_view category);
// One of the accepted duration labels (the text trimmed first).
bool validDurationLabel(std::string_view label);

// A project's whole workspace, as the page and the features get it.
struct ProjectWorkspace {
  std::string CloneRevision;     // video-clone projects only
  std::string CloneCutRevision;  // video-clone projects only
  store::Project Project;
  std::vector<store::Character> Characters;
  std::vector<store::Storyboard> Storyboards;
  std::vector<store::Asset> Assets;
  std::vector<store::RiskFinding> RiskFindings;
  std::vector<store::Task> Tasks;
};
// Keys "clone_revision", "clone_cut_revision" (both left out when empty),
// "project", "characters", "storyboards", "assets", "risk_findings", "tasks".
Json toJson(const ProjectWorkspace& w);

// A settings filter of the offline plan: (category, settings text) to the
// settings text to plan with (the published field rules of the category).
using SettingsFilter = std::function<Result<std::string>(std::string_view category, std::string_view settings)>;

// How a page's workspace shows its tasks: each as `Row` makes it (by
// default store::ToListJson), and the "task_summary" beside them or not.
struct PageTaskRows {
  std::function<Result<Json>(const store::Task&, std::int64_t seq)> Row;
  bool Summary = true;
};

class Service {
 public:
  std::shared_ptr<store::ProjectRepo> Projects;
  std::shared_ptr<store::WorkspaceRepo> Workspace;
  std::shared_ptr<store::TaskRepo> Tasks;
  // The storage root in use exactly as configured; a relative root is taken
  // against the working folder each time it is used.
  std::string StorageRoot() const;
  // Moves every holder of the service onto `root`; only the storage move
  // calls it, while it holds the root alone.
  void setStorageRoot(std::string root) const;

  // root/projects/<id> (absolute) for an id of ^[a-zA-Z0-9_-]+$, else
  // "无效项目 ID". The folder is neither tested nor made.
  Result<fs::path> ProjectDir(std::string_view projectID) const;

  // Checks and normalises the record (category, title, duration, canonical
  // settings), makes the project's folders and inserts the row; on failure
  // no row exists.
  Result<store::Project> CreateProject(store::Project p) const;
  // The same checks; keeps created_at; the row read back after the write.
  Result<store::Project> UpdateProject(store::Project p) const;
  // The stored project as `change` leaves it, checked as above and written in
  // one transaction with the read: the fields it does not touch keep what is
  // stored at that moment.
  Result<store::Project> ChangeProject(std::string_view projectID,
                                       const std::function<Status(store::Project&)>& change) const;
  // Marks the project opened now and returns its whole workspace.
  Result<ProjectWorkspace> GetWorkspace(std::string_view projectID) const;
  // The workspace as a page reads it: toJson's keys, with only the newest
  // `taskWindow` tasks (as list rows, store::ToListJson) and "task_summary"
  // (store::TaskSummary) in place of every task. Marks the project opened.
  using TaskRows = PageTaskRows;
  Result<Json> PageWorkspace(std::string_view projectID, std::int64_t taskWindow, const TaskRows& rows = {}) const;
  // What changed of it since the revision `since` (store::recordRevision):
  // {"changes": true, "project" when it changed, the changed "characters",
  // "storyboards", "assets" and "tasks" (list rows), "removed" (the same keys
  // to the ids gone), "task_summary" when a task changed, and of a
  // video-clone project "clone_revision" and "clone_cut_revision" when a
  // storyboard changed}. Nothing when the changes cannot tell it
  // (store::recordChangesSince, more than a few hundred rows, a row of
  // another kind): then it is read whole.
  Result<std::optional<Json>> PageWorkspaceChanges(std::string_view projectID, std::string_view since) const;
  // The rows of the project written since `since`, by table, each row once;
  // nothing when the stamps cannot tell them (as above).
  using ChangedRows = std::map<std::string, std::vector<std::string>, std::less<>>;
  Result<std::optional<ChangedRows>> ChangedRowsSince(std::string_view projectID, std::string_view since) const;
  // The tables of the workspace's own rows, whose changes WorkspaceChanges tells.
  static bool WorkspaceTable(std::string_view table);
  // The change answer of PageWorkspaceChanges for rows of the workspace's own
  // tables (the rows of other tables are left to the caller).
  Result<Json> WorkspaceChanges(std::string_view projectID, const ChangedRows& rows, const TaskRows& tasks = {}) const;
  Result<store::Character> AddCharacter(store::Character c) const;
  Result<store::Storyboard> AddStoryboard(store::Storyboard s) const;

  Result<fs::path> ResolveMediaPath(std::string_view stored) const;
  Result<std::string> RelativeMediaPath(const fs::path& path) const;

  // Turns the project into its graph of local media tasks, stores it in one
  // step and marks the project "离线任务进行中". Only the first filter given
  // is applied. Returns the last task of the graph.
  Result<store::Task> CreateOfflinePlan(std::string_view projectID,
                                        const std::vector<SettingsFilter>& filters = {}) const;

 private:
  friend std::shared_ptr<Service> New(std::shared_ptr<store::ProjectRepo>, std::shared_ptr<store::WorkspaceRepo>,
                                      std::shared_ptr<store::TaskRepo>, std::string);
  // The workspace without its tasks; marks the project opened.
  Result<ProjectWorkspace> readRecords(std::string_view projectID) const;

  struct Root {
    std::mutex mu;
    std::string path;
  };
  std::shared_ptr<Root> root_ = std::make_shared<Root>();
};

std::shared_ptr<Service> New(std::shared_ptr<store::ProjectRepo> projects,
                             std::shared_ptr<store::WorkspaceRepo> workspace, std::shared_ptr<store::TaskRepo> tasks,
                             std::string storageRoot);

// projects/<p>/segments/normalized-<sb>.mp4: the normalised clip of a
// long-video storyboard.
std::string LongVideoNormalizedPath(std::string_view projectID, std::string_view storyboardID);

// projects/<p>/assets/clone-candidates/<run>: the scene frames of one
// video-clone plan.
std::string CloneCandidatesPath(std::string_view projectID, std::string_view run);

// The source asset a storyboard's clip was bound to before a normalisation
// replaced it by its output: the input of the one succeeded normalisation of
// this storyboard whose output is the storyboard's video_path. Nothing when
// the storyboard is not "normalized_completed", no such task exists, its
// input is no "storyboard-video" asset, or the tasks disagree.
std::optional<store::Asset> recoverLongVideoSource(const store::Storyboard& sb, const std::vector<store::Task>& tasks,
                                                   const std::vector<store::Asset>& assets);

}  // namespace tavio::workspace
