// The project's tasks a window at a time, and the summary a list shows
// beside its window.
#include <algorithm>
#include <tuple>

#include "store/task_internal.h"
#include "store/task_repo.h"

namespace tavio::store {
using namespace taskdetail;

namespace {

// kTaskColumns with the two documents read as empty texts.
constexpr std::string_view kListColumns =
    "id, project_id, task_no, kind, status, '', '', error_message, idempotency_key, "
    "attempt, max_attempts, next_attempt_at, lease_until, remote_task_no, simulation, provider, progress, "
    "cancel_requested, created_at, updated_at, rowid";

std::string selectColumns(bool documents, std::string_view rest) {
  std::string sql = "SELECT ";
  if (documents) {
    sql += kTaskColumns;
    sql += ", rowid";
  } else {
    sql += kListColumns;
  }
  sql += " FROM tasks ";
  sql += rest;
  return sql;
}

using Numbered = std::pair<Task, std::int64_t>;

Result<std::vector<Numbered>> readNumbered(Querier& q, bool documents, std::string_view rest, const Params& params) {
  std::vector<Numbered> out;
  TRY_STATUS(q.query(selectColumns(documents, rest), params, [&](const Row& r) -> Status {
    out.emplace_back(scanTask(r), r.int64(20));
    return {};
  }));
  return out;
}

}  // namespace

Json ToListJson(const Task& t, std::int64_t seq) {
  Json j = ToJson(t);
  j.erase("payload_json");
  j.erase("result_json");
  j["seq"] = seq;
  return j;
}

Json toJson(const TaskSummary& s) {
  Json j = Json::object();
  j["total"] = s.Total;
  j["counts"] = Json::object();
  for (const auto& [k, n] : s.Counts) j["counts"][k] = n;
  j["active_kinds"] = Json::object();
  for (const auto& [k, n] : s.ActiveKinds) j["active_kinds"][k] = n;
  j["active_progress"] = s.ActiveProgress;
  auto rows = [](const auto& picks) {
    Json m = Json::object();
    for (const auto& [kind, t] : picks) m[kind] = ToListJson(t.first, t.second);
    return m;
  };
  j["latest"] = rows(s.Latest);
  j["latest_succeeded"] = rows(s.LatestSucceeded);
  j["causes"] = Json::object();
  for (const auto& [id, t] : s.Causes) {
    Json c = ToJson(t);
    c.erase("result_json");
    j["causes"][id] = std::move(c);
  }
  return j;
}

Result<std::vector<Numbered>> TaskRepo::ListProjectWindow(std::string_view projectID, std::int64_t offset,
                                                          std::int64_t limit, bool documents) {
  return readNumbered(*db, documents, "WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                      {projectID, std::max<std::int64_t>(limit, 0), std::max<std::int64_t>(offset, 0)});
}

Result<std::vector<Numbered>> TaskRepo::ListProjectByID(std::string_view projectID,
                                                        const std::vector<std::string>& ids) {
  std::vector<Numbered> out;
  for (const auto& id : ids) {
    TRY(auto one, readNumbered(*db, false, "WHERE id = ? AND project_id = ?", {id, projectID}));
    for (auto& t : one) out.push_back(std::move(t));
  }
  return out;
}

Result<TaskSummary> TaskRepo::SummarizeProject(std::string_view projectID) {
  TaskSummary s;
  // One pass over the project's rows, the small columns only; the rows that
  // end up named are read afterwards.
  struct Pick {
    std::string created, updated, id;
    std::int64_t seq = 0;
  };
  std::map<std::string, Pick, std::less<>> newest, succeeded;
  TRY_STATUS(db->query("SELECT id, kind, status, progress, created_at, updated_at, rowid FROM tasks WHERE project_id = ?",
                       {projectID}, [&](const Row& r) -> Status {
                         std::string kind = r.text(1), status = r.text(2);
                         Pick p{r.text(4), r.text(5), r.text(0), r.int64(6)};
                         ++s.Total;
                         ++s.Counts[status];
                         if (status == TaskPending || status == TaskRunning || status == TaskRetryWait) {
                           ++s.ActiveKinds[kind];
                           s.ActiveProgress += std::clamp(r.real(3), 0.0, 1.0);
                         }
                         auto& n = newest[kind];
                         if (n.id.empty() || std::tie(p.created, p.seq) > std::tie(n.created, n.seq)) n = p;
                         if (status == TaskSucceeded) {
                           auto& d = succeeded[kind];
                           if (d.id.empty() || std::tie(p.updated, p.seq) > std::tie(d.updated, d.seq)) d = p;
                         }
                         return {};
                       }));
  auto fill = [&](const std::map<std::string, Pick, std::less<>>& picks, auto& into) -> Status {
    for (const auto& [kind, p] : picks) {
      TRY(auto rows, readNumbered(*db, false, "WHERE id = ?", {p.id}));
      if (!rows.empty()) into.emplace(kind, std::move(rows.front()));
    }
    return {};
  };
  TRY_STATUS(fill(newest, s.Latest));
  TRY_STATUS(fill(succeeded, s.LatestSucceeded));
  for (const auto& [kind, t] : s.Latest) {
    if (t.first.Status != TaskFailed || t.first.ErrorMessage != MsgDependencyFailed) continue;
    TRY(auto cause, readNumbered(*db, true,
                                 "WHERE id IN (WITH RECURSIVE up(id) AS (SELECT depends_on_task_id FROM "
                                 "task_dependencies WHERE task_id = ?1 UNION SELECT d.depends_on_task_id FROM "
                                 "task_dependencies d JOIN up ON d.task_id = up.id) SELECT id FROM up) "
                                 "AND status = 'failed' AND error_message NOT IN ('', ?2) "
                                 "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                 {t.first.ID, MsgDependencyFailed}));
    if (!cause.empty()) s.Causes.emplace(t.first.ID, std::move(cause.front().first));
  }
  return s;
}

}  // namespace tavio::store
