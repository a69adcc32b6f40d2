// Projects: the only reader and writer of `projects` rows (a few text and
// state updates of the drama and risk code aside). Each operation is one
// statement, so each is atomic on the shared connection.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"
#include "store/db.h"

namespace tavio::store {

// A project has its finished video when it carries these two words.
inline constexpr std::string_view ProjectStatusOutput = "已出片";
inline constexpr std::string_view WorkflowCompleted = "completed";

inline constexpr std::string_view MsgProjectNil = "项目不能为空";
inline constexpr std::string_view MsgProjectNotFound = "项目不存在";
inline constexpr std::string_view MsgOutputRefused = "生成任务已取消、项目已删除或已有更新的生成任务";

struct Project {
  std::string ID;
  std::string Category;
  std::string Title;
  std::string Status;          // display word (Chinese)
  std::string WorkflowStatus;  // code, for example "completed"
  std::optional<timefmt::TimePoint> LastOpenedAt;
  std::string SettingsJSON;
  std::string Duration;
  std::string Prompt;
  std::string CoverImage;
  std::string OutputPath;
  std::string Summary;
  std::string Script;
  std::string Style;
  std::string AspectRatio;
  timefmt::TimePoint CreatedAt{};
  timefmt::TimePoint UpdatedAt{};
};

struct ProjectStats {
  std::int64_t DramaCount = 0;
  std::int64_t TotalProjects = 0;
  std::int64_t OutputCount = 0;
};

// The page's JSON: keys equal the column names, times RFC 3339 UTC,
// "last_opened_at" left out when there is none.
nlohmann::ordered_json toJson(const Project& p);
nlohmann::ordered_json toJson(const ProjectStats& s);
// Reads a project sent by the page: unknown keys ignored, keys matched
// without regard to letter case, absent keys left empty; each free text
// bounded as the records of workspace_repo.h are.
Result<Project> projectFromJson(const nlohmann::ordered_json& v);
// The same, read onto `onto`: the keys the page left out keep its values.
Result<Project> projectFromJson(const nlohmann::ordered_json& v, Project onto);

// The project columns in record order, for every query that reads whole projects.
inline constexpr std::string_view kProjectColumns =
    "id, category, title, status, workflow_status, last_opened_at, settings_json, duration, prompt, "
    "cover_image, output_path, summary, script, style, aspect_ratio, created_at, updated_at";
Result<Project> scanProject(const Row& r);

class ProjectRepo {
 public:
  explicit ProjectRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Fills blank workflow status, settings and aspect ratio in `p`, inserts
  // it, and copies the stored row (with the database's times) back into `p`.
  Status CreateProject(Project* p);
  // Nothing (and no error) when no project has the id.
  Result<std::optional<Project>> GetProject(std::string_view id);
  // Projects of the category that are not drama clips, newest first.
  Result<std::vector<Project>> ListProjectsByCategory(std::string_view category);
  Result<std::vector<Project>> ListAllProjects();
  // Writes every column but id and the times; updated_at becomes now.
  Status UpdateProject(const Project& p);
  // Reads the project, lets `change` alter it and writes it back, in one
  // transaction: every field `change` leaves alone keeps what is stored at
  // that moment, whoever wrote it. A refusal of `change` writes nothing.
  // Answers the row as stored after the write.
  Result<Project> ChangeProject(std::string_view id, const std::function<Status(Project&)>& change);
  // The same inside a caller's transaction.
  static Result<Project> ChangeProject(Querier& q, std::string_view id, const std::function<Status(Project&)>& change);
  // A missing project is no error.
  Status UpdateProjectStatus(std::string_view projectID, std::string_view status);
  // Records the finished video only while taskID is the newest task of its
  // kind in the project, running and not asked to cancel; one statement.
  Status SetWorkflowVideoOutput(std::string_view projectID, std::string_view taskID, std::string_view category,
                                std::string_view kind, std::string_view outputPath);
  Status SetImageVideoOutput(std::string_view projectID, std::string_view taskID, std::string_view outputPath);
  Status SetProjectOutput(std::string_view projectID, std::string_view category, std::string_view outputPath);
  Status UpdateProjectSettings(std::string_view projectID, std::string_view settingsJSON);
  // Sets last_opened_at only (updated_at unchanged), unless it was set less
  // than a minute ago; a missing project is no error.
  Status TouchLastOpened(std::string_view projectID);
  // The foreign keys remove what hangs on the project; a drama series that
  // still has clips is refused by the database. A missing project is no error.
  Status DeleteProject(std::string_view projectID);
  Result<ProjectStats> GetProjectStats();

  DB& db() { return *db_; }

 private:
  Result<std::vector<Project>> list(std::string_view query, const Params& params);
  std::shared_ptr<DB> db_;
};

inline std::unique_ptr<ProjectRepo> NewProjectRepo(std::shared_ptr<DB> db) {
  return std::make_unique<ProjectRepo>(std::move(db));
}

}  // namespace tavio::store
