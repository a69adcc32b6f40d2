// The project's tasks a window at a time, and the summary a list shows
// beside its window.
#include <algorithm>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "store/task_internal.h"
#include "store/revisions.h"
#include "store/task_repo.h"

namespace tavio::store {
using namespace taskdetail;

namespace {

// kTaskColumns with the two documents read as empty texts.
constexpr std::string_view kListColumns =
    "id, project_id, task_no, kind, status, '', '', error_message, idempotency_key, "
    "attempt, max_attempts, next_attempt_at, lease_until, remote_task_no, simulation, provider, progress, "
    "cancel_requested, created_at, updated_at, rowid";

// Both column lists put the same twenty task columns first and rowid last, so one row reader
// serves either form. The text in rest is appended as it is, so values belong in bound parameters.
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

// Runs one select and pairs each task with its rowid, which serves as its seq. The rows keep the
// order that rest asks for, and no match gives an empty vector, not an error.
Result<std::vector<Numbered>> readNumbered(Querier& q, bool documents, std::string_view rest, const Params& params) {
  std::vector<Numbered> out;
  TRY_STATUS(q.query(selectColumns(documents, rest), params, [&](const Row& r) -> Status {
    // The task columns take indexes 0 to 19, so rowid is at 20. A column added to kTaskColumns
    // must also be added to kListColumns, and this index moved.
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

// Each group is set to an empty object before its loop, so a project without tasks still yields
// every key.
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
    // Causes are read with their documents, so payload_json stays here while the result is
    // dropped.
    Json c = ToJson(t);
    c.erase("result_json");
    j["causes"][id] = std::move(c);
  }
  return j;
}

Result<std::vector<Numbered>> TaskRepo::ListProjectWindow(std::string_view projectID, std::int64_t offset,
                                                          std::int64_t limit, bool documents) {
  // SQLite takes a negative LIMIT as no limit, so clamping to 0 makes a limit of -1 return no rows
  // instead of the whole project.
  return readNumbered(*db, documents, "WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
                      {projectID, std::max<std::int64_t>(limit, 0), std::max<std::int64_t>(offset, 0)});
}

Result<std::vector<Numbered>> TaskRepo::ListProjectByID(std::string_view projectID,
                                                        const std::vector<std::string>& ids) {
  std::vector<Numbered> out;
  // One query per id keeps the answer in the order of ids; an id given twice comes back twice.
  for (const auto& id : ids) {
    TRY(auto one, readNumbered(*db, false, "WHERE id = ? AND project_id = ?", {id, projectID}));
    for (auto& t : one) out.push_back(std::move(t));
  }
  return out;
}

// The small columns of every task of a project, as of a revision.
struct TaskSummaries {
  struct Row {
    std::string kind, status, created, updated;
    double progress = 0;
    std::int64_t seq = 0;
  };
  struct Project {
    // An empty revision marks rows that were never read and forces a whole read.
    std::string id, revision;
    std::unordered_map<std::string, Row> rows;
  };
  std::mutex mu;
  std::list<Project> recent;  // the one summarised last first
};

namespace {

// Projects whose rows are kept; one more is read whole.
constexpr std::size_t kKeptSummaries = 2;
// Past this many tasks written since, the project is read whole again.
constexpr std::size_t kSummaryChanges = 20000;

constexpr std::string_view kSummaryColumns = "id, kind, status, progress, created_at, updated_at, rowid";

TaskSummaries::Row summaryRow(const Row& r) {
  // The values follow the field order of Row, not the column order, so progress (column 3) comes
  // after both times. Clamping keeps one task's share of the sum within 0 to 1: a stored 1.2
  // counts as 1.
  return {r.text(1), r.text(2), r.text(4), r.text(5), std::clamp(r.real(3), 0.0, 1.0), r.int64(6)};
}

Status readSummaryRows(Querier& q, TaskSummaries::Project& p) {
  p.rows.clear();
  return q.query("SELECT " + std::string(kSummaryColumns) + " FROM tasks WHERE project_id = ?", {p.id},
                 [&](const Row& r) -> Status {
                   p.rows.insert_or_assign(r.text(0), summaryRow(r));
                   return {};
                 });
}

// The rows brought to the revision now: those written since re-read, those
// gone dropped; read whole when the changes cannot tell.
Status updateSummaryRows(Querier& q, TaskSummaries::Project& p, std::string now) {
  std::optional<std::vector<RowChange>> changed;
  if (!p.revision.empty()) {
    TRY(changed, recordChangesSince(q, p.id, p.revision, kSummaryChanges));
  }
  // No change list means either a first read or changes that cannot be told from the kept
  // revision. An empty list is different: nothing was written, and the kept rows stand.
  if (!changed) {
    TRY_STATUS(readSummaryRows(q, p));
  } else {
    for (const auto& c : *changed) {
      if (c.Table != "tasks") continue;
      bool found = false;
      TRY_STATUS(q.query("SELECT " + std::string(kSummaryColumns) + " FROM tasks WHERE id = ? AND project_id = ?",
                         {c.Key, p.id}, [&](const Row& r) -> Status {
                           p.rows.insert_or_assign(c.Key, summaryRow(r));
                           found = true;
                           return {};
                         }));
      // A changed task that no longer matches the id and project is gone from this project, so its
      // kept row must go too, or the counts would still include it.
      if (!found) p.rows.erase(c.Key);
    }
  }
  // Set only after every read succeeded, so the revision never claims changes that were not
  // applied.
  p.revision = std::move(now);
  return {};
}

}  // namespace

std::shared_ptr<TaskSummaries> newTaskSummaries() { return std::make_shared<TaskSummaries>(); }

Result<TaskSummary> TaskRepo::SummarizeProject(std::string_view projectID) {
  TaskSummary s;
  struct Pick {
    const std::string* id = nullptr;
    const TaskSummaries::Row* row = nullptr;
  };
  // The kinds' tasks to read as rows, by id (only the ids leave the lock).
  std::map<std::string, std::string, std::less<>> newestIDs, succeededIDs;
  {
    std::map<std::string, Pick, std::less<>> newest, succeeded;
    // Held through the database reads and the counting, because the picks point into the kept
    // rows, which another call could change or evict.
    std::lock_guard lock(summaries_->mu);
    auto& recent = summaries_->recent;
    auto it = std::ranges::find_if(recent, [&](const auto& p) { return p.id == projectID; });
    if (it == recent.end()) {
      recent.push_front(TaskSummaries::Project{std::string(projectID), {}, {}});
      if (recent.size() > kKeptSummaries) recent.pop_back();
    } else {
      // Moving a project to the front makes eviction drop the one summarised longest ago. With two
      // kept, summarising A, B, A, C leaves C and A.
      recent.splice(recent.begin(), recent, it);
    }
    TaskSummaries::Project& p = recent.front();
    // The revision before the rows: a write meanwhile is read again next time.
    TRY(std::string now, recordRevision(*db, projectID));
    if (auto st = updateSummaryRows(*db, p, std::move(now)); !st) {
      // A failed update may have left some rows changed and others not, so the entry is dropped
      // and the next call reads the project whole.
      recent.pop_front();
      return fail(st.error());
    }
    for (const auto& [id, r] : p.rows) {
      ++s.Total;
      ++s.Counts[r.status];
      if (r.status == TaskPending || r.status == TaskRunning || r.status == TaskRetryWait) {
        ++s.ActiveKinds[r.kind];
        s.ActiveProgress += r.progress;
      }
      auto& n = newest[r.kind];
      // Times are fixed-width text, so comparing them as strings orders them by time. Within the
      // same second the larger rowid wins: of two tasks created at 10:00:00 with seq 7 and 9, 9 is
      // picked. This matches the order of ListProjectWindow.
      if (!n.row || std::tie(r.created, r.seq) > std::tie(n.row->created, n.row->seq)) n = {&id, &r};
      if (r.status == TaskSucceeded) {
        auto& d = succeeded[r.kind];
        if (!d.row || std::tie(r.updated, r.seq) > std::tie(d.row->updated, d.row->seq)) d = {&id, &r};
      }
    }
    for (const auto& [kind, pick] : newest) newestIDs.emplace(kind, *pick.id);
    for (const auto& [kind, pick] : succeeded) succeededIDs.emplace(kind, *pick.id);
  }
  auto fill = [&](const std::map<std::string, std::string, std::less<>>& ids, auto& into) -> Status {
    for (const auto& [kind, id] : ids) {
      // Read after the lock is released, so a row may be newer than the counts, and a task deleted
      // in between is left out.
      TRY(auto rows, readNumbered(*db, false, "WHERE id = ?", {id}));
      if (!rows.empty()) into.emplace(kind, std::move(rows.front()));
    }
    return {};
  };
  TRY_STATUS(fill(newestIDs, s.Latest));
  TRY_STATUS(fill(succeededIDs, s.LatestSucceeded));
  for (const auto& [kind, t] : s.Latest) {
    if (t.first.Status != TaskFailed || t.first.ErrorMessage != MsgDependencyFailed) continue;
    // Walks up from the direct dependencies through all levels. UNION drops ids already found, so
    // shared ancestors are visited once and a cycle would still end. If C waits for B and B for A,
    // and A failed with its own message, B is passed over for carrying the dependency message and
    // A is the cause. When the chain starts at a canceled task, no cause is entered.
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
