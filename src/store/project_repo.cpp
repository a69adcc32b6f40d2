/*
 * Stores projects as rows of the projects table and reads them back through scanProject.
 * UpdateProject and ChangeProject share writeProject and readProject, which take a Querier and so
 * work on the database itself or inside a transaction. Creation and modification times come from
 * the database clock, which is why CreateProject and ChangeProject read the row back after
 * writing. The narrower setters change a few columns in one statement; some report a row that did
 * not match as an error, others accept it silently.
 */
#include "store/project_repo.h"

#include "core/utf8.h"

namespace tavio::store {

namespace {
// Turns a missing time into the default TimePoint, for the fields of Project that cannot be empty.
timefmt::TimePoint orZero(const std::optional<timefmt::TimePoint>& t) { return t.value_or(timefmt::TimePoint{}); }
bool blank(std::string_view s) { return utf8::trimSpace(s).empty(); }
}  // namespace

// Reads by position, so the order of kProjectColumns must match the indexes 0 to 16 here; a column
// added in the middle shifts all that follow. LastOpenedAt stays optional, so a project never
// opened can be told from one with a time.
Result<Project> scanProject(const Row& r) {
  Project p;
  p.ID = r.text(0);
  p.Category = r.text(1);
  p.Title = r.text(2);
  p.Status = r.text(3);
  p.WorkflowStatus = r.text(4);
  p.LastOpenedAt = r.time(5);
  p.SettingsJSON = r.text(6);
  p.Duration = r.text(7);
  p.Prompt = r.text(8);
  p.CoverImage = r.text(9);
  p.OutputPath = r.text(10);
  p.Summary = r.text(11);
  p.Script = r.text(12);
  p.Style = r.text(13);
  p.AspectRatio = r.text(14);
  p.CreatedAt = orZero(r.time(15));
  p.UpdatedAt = orZero(r.time(16));
  return p;
}

Result<std::vector<Project>> ProjectRepo::list(std::string_view query, const Params& params) {
  return db_->queryAll<Project>(query, params, scanProject);
}

// Fills blank fields in the caller's record before the insert, so these defaults remain there even
// if the insert fails. Blank includes whitespace only: with Status "draft" and WorkflowStatus " ",
// both end up as "draft". The read-back replaces *p only if the query succeeded and also found the
// row.
Status ProjectRepo::CreateProject(Project* p) {
  if (p == nullptr) return fail(Error(std::string(MsgProjectNil)));
  if (blank(p->WorkflowStatus)) p->WorkflowStatus = p->Status;
  if (blank(p->SettingsJSON)) p->SettingsJSON = "{}";
  if (blank(p->AspectRatio)) p->AspectRatio = "9:16";
  TRY_STATUS(db_->exec(
      "INSERT INTO projects (id, category, title, status, workflow_status, last_opened_at, settings_json, duration, "
      "prompt, cover_image, output_path, summary, script, style, aspect_ratio, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {p->ID, p->Category, p->Title, p->Status, p->WorkflowStatus, p->LastOpenedAt, p->SettingsJSON, p->Duration,
       p->Prompt, p->CoverImage, p->OutputPath, p->Summary, p->Script, p->Style, p->AspectRatio}));
  // The stored row carries the database's times; a failed read-back keeps
  // the caller's record as it is.
  if (auto stored = GetProject(p->ID); stored && stored->has_value()) *p = std::move(**stored);
  return {};
}

// Leaves out projects listed in drama_videos. CURRENT_TIMESTAMP counts whole seconds, so rowid
// decides the order of projects created within the same second, newest first. The NOT IN test
// relies on project_id there holding no NULL, since one would make it match no project.
Result<std::vector<Project>> ProjectRepo::ListProjectsByCategory(std::string_view category) {
  return list(std::string("SELECT ") + std::string(kProjectColumns) +
                  " FROM projects WHERE category = ? AND id NOT IN (SELECT project_id FROM drama_videos) "
                  "ORDER BY created_at DESC, rowid DESC",
              {category});
}

// Applies no drama_videos filter, so it can return projects that ListProjectsByCategory omits.
Result<std::vector<Project>> ProjectRepo::ListAllProjects() {
  return list(std::string("SELECT ") + std::string(kProjectColumns) + " FROM projects ORDER BY created_at DESC, rowid DESC",
              {});
}

namespace {
// The values must follow the order of the placeholders, with the id last. created_at is not
// written and p.UpdatedAt is ignored in favour of the database clock. SQLite counts a matched row
// as changed even when its values are the same, so saving an unchanged project is not mistaken for
// a missing one.
Status writeProject(Querier& q, const Project& p) {
  return requireChanged(
      q.exec("UPDATE projects SET category = ?, title = ?, status = ?, workflow_status = ?, last_opened_at = ?, "
             "settings_json = ?, duration = ?, prompt = ?, cover_image = ?, output_path = ?, summary = ?, "
             "script = ?, style = ?, aspect_ratio = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
             {p.Category, p.Title, p.Status, p.WorkflowStatus, p.LastOpenedAt, p.SettingsJSON, p.Duration,
              p.Prompt, p.CoverImage, p.OutputPath, p.Summary, p.Script, p.Style, p.AspectRatio, p.ID}),
      MsgProjectNotFound);
}

// No matching row is a success with an empty optional; an error means the query or the scan
// failed. Callers have to test both levels.
Result<std::optional<Project>> readProject(Querier& q, std::string_view id) {
  std::optional<Project> out;
  TRY_STATUS(q.query(std::string("SELECT ") + std::string(kProjectColumns) + " FROM projects WHERE id = ?", {id},
                     [&](const Row& r) -> Status {
                       TRY(auto p, scanProject(r));
                       out = std::move(p);
                       return {};
                     }));
  return out;
}
}  // namespace

// Overwrites all the editable columns from p, including any that another writer changed after p
// was read. ChangeProject avoids that by reading and writing within one transaction.
Status ProjectRepo::UpdateProject(const Project& p) { return writeProject(*db_, p); }

Result<std::optional<Project>> ProjectRepo::GetProject(std::string_view id) { return readProject(*db_, id); }

// Runs the overload below in a transaction of its own and carries its result out through back, as
// the callback can return only a status. An error from change stops the work before anything is
// written.
Result<Project> ProjectRepo::ChangeProject(std::string_view id, const std::function<Status(Project&)>& change) {
  std::optional<Project> back;
  TRY_STATUS(withTx(*db_, [&](Tx& tx) -> Status {
    TRY(back, ChangeProject(tx, id, change));
    return {};
  }));
  if (!back) return fail(Error(std::string(MsgProjectNotFound)));
  return std::move(*back);
}

Result<Project> ProjectRepo::ChangeProject(Querier& q, std::string_view id,
                                           const std::function<Status(Project&)>& change) {
  TRY(auto stored, readProject(q, id));
  if (!stored) return fail(Error(std::string(MsgProjectNotFound)));
  Project p = std::move(*stored);
  TRY_STATUS(change(p));
  // Puts the id back in case change altered it; otherwise the update would go to another project's
  // row.
  p.ID = std::string(id);
  TRY_STATUS(writeProject(q, p));
  // Read again because the update sets updated_at in the database, so p still holds the old time.
  TRY(auto back, readProject(q, id));
  if (!back) return fail(Error(std::string(MsgProjectNotFound)));
  return std::move(*back);
}

// An unknown project id is not an error here, and workflow_status keeps its value.
Status ProjectRepo::UpdateProjectStatus(std::string_view projectID, std::string_view status) {
  TRY_STATUS(db_->exec("UPDATE projects SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                       {status, projectID}));
  return {};
}

// If task 1 and then task 2 of a kind were added to a project, a late result from task 1 is
// refused because task 2 has the higher rowid. With no task of that kind the subquery yields NULL,
// which equals nothing, so the write is refused too. All causes, a wrong category included, give
// the same MsgOutputRefused. taskID is bound twice, once for each task condition.
Status ProjectRepo::SetWorkflowVideoOutput(std::string_view projectID, std::string_view taskID,
                                           std::string_view category, std::string_view kind,
                                           std::string_view outputPath) {
  // Check and write in one statement: the newest task of the kind (by
  // insertion order) must be this one, still running and not asked to cancel.
  return requireChanged(
      db_->exec("UPDATE projects SET output_path = ?, status = '已出片', workflow_status = 'completed', "
                "updated_at = CURRENT_TIMESTAMP "
                "WHERE id = ? AND category = ? "
                "AND (SELECT t.id FROM tasks t WHERE t.project_id = projects.id AND t.kind = ? "
                "     ORDER BY t.rowid DESC LIMIT 1) = ? "
                "AND EXISTS (SELECT 1 FROM tasks t WHERE t.id = ? AND t.status = 'running' "
                "            AND t.cancel_requested = 0)",
                {outputPath, projectID, category, kind, taskID, taskID}),
      MsgOutputRefused);
}

Status ProjectRepo::SetImageVideoOutput(std::string_view projectID, std::string_view taskID,
                                        std::string_view outputPath) {
  return SetWorkflowVideoOutput(projectID, taskID, "img-to-video", "image_to_video", outputPath);
}

// Needs no task, unlike SetWorkflowVideoOutput. A project that exists under another category is
// reported as not found.
Status ProjectRepo::SetProjectOutput(std::string_view projectID, std::string_view category,
                                     std::string_view outputPath) {
  return requireChanged(
      db_->exec("UPDATE projects SET output_path = ?, status = '已出片', workflow_status = 'completed', "
                "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND category = ?",
                {outputPath, projectID, category}),
      MsgProjectNotFound);
}

Status ProjectRepo::UpdateProjectSettings(std::string_view projectID, std::string_view settingsJSON) {
  return requireChanged(
      db_->exec("UPDATE projects SET settings_json = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                {settingsJSON, projectID}),
      MsgProjectNotFound);
}

// Both sides are datetime() text of the same form, so comparing them as strings follows time
// order. A project never opened gives '', which sorts before any date, and is stamped at once.
// With a stamp of 12:00:00, a call at 12:00:30 compares against 11:59:30 and writes nothing; the
// first to write comes at 12:01:01. updated_at is left alone, so opening a project does not count
// as editing it.
Status ProjectRepo::TouchLastOpened(std::string_view projectID) {
  // Stamped once a minute at most: a page that polls its project writes
  // nothing in between (an update that matches no row commits nothing).
  TRY_STATUS(db_->exec("UPDATE projects SET last_opened_at = CURRENT_TIMESTAMP WHERE id = ? AND "
                       "COALESCE(datetime(last_opened_at), '') < datetime('now', '-60 seconds')",
                       {projectID}));
  return {};
}

// Deleting an id that has no row succeeds as well.
Status ProjectRepo::DeleteProject(std::string_view projectID) {
  TRY_STATUS(db_->exec("DELETE FROM projects WHERE id = ?", {projectID}));
  return {};
}

// The three counts cover different sets: DramaCount leaves out drama_videos, TotalProjects leaves
// out drama_series, and OutputCount leaves out neither, so it is not a share of the total. The
// first query that fails ends the call with its error.
Result<ProjectStats> ProjectRepo::GetProjectStats() {
  ProjectStats s;
  TRY(s.DramaCount, db_->queryInt("SELECT COUNT(*) FROM projects WHERE category = 'viral-drama' "
                                  "AND id NOT IN (SELECT project_id FROM drama_videos)"));
  TRY(s.TotalProjects,
      db_->queryInt("SELECT COUNT(*) FROM projects WHERE id NOT IN (SELECT project_id FROM drama_series)"));
  TRY(s.OutputCount, db_->queryInt("SELECT COUNT(*) FROM projects WHERE status IN ('已出片', 'completed')"));
  return s;
}

}  // namespace tavio::store
