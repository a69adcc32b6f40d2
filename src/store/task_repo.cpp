/*
 * Moves single tasks through their states with UPDATE statements that name the status they start
 * from, so a call that comes too late changes no row. Create stores a task; Claim or Start sets it
 * running under a lease and counts an attempt; Succeed, SetRemote, FailOrRetry, Defer, Fail or
 * Cancel then take it out of that state, and Retry makes a stopped one pending again. SetRemote
 * and Defer give the counted attempt back. Where a missing change matters, requireChanged gets the
 * refusal text. Whole tasks are read through selectTasks and scanTask, which must agree on the
 * column order.
 */
#include "store/task_repo.h"

#include <cmath>

#include "core/format.h"
#include "store/task_internal.h"

namespace tavio::store {
using namespace taskdetail;
using std::chrono::seconds;

namespace {

constexpr std::string_view MsgIdempotencyConflict = "本地任务幂等键已被不同请求使用";
constexpr std::string_view MsgCannotStart = "任务当前不可执行";
constexpr std::string_view MsgCannotSucceed = "任务当前不能完成";
constexpr std::string_view MsgCannotPoll = "任务当前不能进入远端轮询";
constexpr std::string_view MsgCannotFail = "任务当前不能标记失败";
constexpr std::string_view MsgCannotCancel = "任务当前不能取消";
constexpr std::string_view MsgCannotRetry = "任务当前不能重试";
constexpr std::string_view MsgProgressRange = "任务进度必须在 0 到 1 之间";
constexpr std::string_view MsgCannotProgress = "任务当前不能更新进度";

// Turns "no such row" into an empty optional and passes other errors on. It takes a Querier, so
// Claim can use it inside its transaction and Get on the database itself.
Result<std::optional<Task>> getOne(Querier& q, std::string_view where, const Params& params) {
  std::optional<Task> out;
  auto st = q.queryRow(selectTasks(where), params, [&](const Row& r) -> Status {
    out = scanTask(r);
    return {};
  });
  if (!st) {
    if (is(st.error(), ErrNoRows)) return std::optional<Task>{};
    return fail(st.error());
  }
  return out;
}

std::string orEmptyDoc(const std::string& s) { return s.empty() ? "{}" : s; }

}  // namespace

namespace taskdetail {

std::string selectTasks(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kTaskColumns;
  sql += " FROM tasks ";
  sql += rest;
  return sql;
}

// Rounds down, never up: 12:00:05.9 becomes 12:00:05. A due time or lease end is thus less than a
// second early and never late.
timefmt::TimePoint storeTime(timefmt::TimePoint t) { return std::chrono::floor<seconds>(t); }

}  // namespace taskdetail

std::shared_ptr<TaskSummaries> newTaskSummaries();

TaskRepo::TaskRepo(std::shared_ptr<DB> db) : db(std::move(db)), summaries_(newTaskSummaries()) {}

// Must list the same statuses as kActive, which the SQL guards use.
bool Task::active() const { return Status == TaskPending || Status == TaskRunning || Status == TaskRetryWait; }

// The indexes are positions in kTaskColumns; a column added or moved there must be changed here
// too.
Task scanTask(const Row& r) {
  Task t;
  t.ID = r.text(0);
  t.ProjectID = r.text(1);
  t.TaskNo = r.text(2);
  t.Kind = r.text(3);
  t.Status = r.text(4);
  t.PayloadJSON = r.text(5);
  t.ResultJSON = r.text(6);
  t.ErrorMessage = r.text(7);
  t.IdempotencyKey = r.text(8);
  t.Attempt = r.integer(9);
  t.MaxAttempts = r.integer(10);
  t.NextAttemptAt = r.time(11);
  t.LeaseUntil = r.time(12);
  t.RemoteTaskNo = r.text(13);
  t.Simulation = r.flag(14);
  t.Provider = r.text(15);
  t.Progress = r.real(16);
  t.CancelRequested = r.flag(17);
  // A NULL creation or update time becomes the clock's epoch, while the two times above stay
  // empty.
  t.CreatedAt = r.time(18).value_or(timefmt::TimePoint{});
  t.UpdatedAt = r.time(19).value_or(timefmt::TimePoint{});
  return t;
}

// The payload and the result go out as strings that hold JSON text, not as nested objects. The
// next attempt and the lease have no key at all when they are unset.
Json ToJson(const Task& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["project_id"] = t.ProjectID;
  j["task_no"] = t.TaskNo;
  j["kind"] = t.Kind;
  j["status"] = t.Status;
  j["payload_json"] = t.PayloadJSON;
  j["result_json"] = t.ResultJSON;
  j["error_message"] = t.ErrorMessage;
  j["idempotency_key"] = t.IdempotencyKey;
  j["attempt"] = t.Attempt;
  j["max_attempts"] = t.MaxAttempts;
  if (t.NextAttemptAt) j["next_attempt_at"] = timefmt::rfc3339(*t.NextAttemptAt);
  if (t.LeaseUntil) j["lease_until"] = timefmt::rfc3339(*t.LeaseUntil);
  j["remote_task_no"] = t.RemoteTaskNo;
  j["simulation"] = t.Simulation;
  j["provider"] = t.Provider;
  j["progress"] = t.Progress;
  j["cancel_requested"] = t.CancelRequested;
  j["created_at"] = timefmt::rfc3339(t.CreatedAt);
  j["updated_at"] = timefmt::rfc3339(t.UpdatedAt);
  return j;
}

// Doubles from 5 seconds and stops at 300: attempts 1, 2 and 3 give 5, 10 and 20, attempt 6 gives
// 160, and attempt 7 would give 320 but is cut to 300. Working in double keeps a large attempt
// number from overflowing before the cut.
std::chrono::seconds retryBackoff(int attempt) {
  double s = std::min(std::floor(5.0 * std::pow(2.0, attempt - 1)), 300.0);
  return seconds(static_cast<std::int64_t>(s));
}

void setTaskFaultHook(TaskFaultHook hook) { fault::setHook(hook); }

// Counts active tasks of every kind in the project, not only clone tasks.
Status checkCloneTaskQueue(Querier& tx, std::string_view projectID) {
  TRY(auto n, tx.queryInt(std::string("SELECT COUNT(*) FROM tasks WHERE project_id = ? AND status IN ") +
                              std::string(kActive),
                          {projectID}));
  if (n > 0) return fail("请等待当前视频复刻任务完成");
  return {};
}

Result<Task> TaskRepo::Create(Task t, const std::vector<std::string>& dependencies) {
  if (t.MaxAttempts <= 0) t.MaxAttempts = 3;
  if (t.Status.empty()) t.Status = TaskPending;
  // Filled in before the insert, so the payload comparison further down sees the same text that is
  // stored.
  t.PayloadJSON = orEmptyDoc(t.PayloadJSON);
  t.ResultJSON = orEmptyDoc(t.ResultJSON);

  auto st = withTx(*db, [&](Tx& tx) -> Status {
    // Checked in the transaction of the insert, so the answer still holds when the row is written.
    if (isCloneKind(t.Kind)) TRY_STATUS(checkCloneTaskQueue(tx, t.ProjectID));
    TRY_STATUS(tx.exec("INSERT INTO tasks (id, project_id, task_no, kind, status, payload_json, result_json, "
                       "error_message, idempotency_key, attempt, max_attempts, next_attempt_at, lease_until, "
                       "remote_task_no, simulation, provider) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       {t.ID, t.ProjectID, t.TaskNo, t.Kind, t.Status, t.PayloadJSON, t.ResultJSON, t.ErrorMessage,
                        t.IdempotencyKey, t.Attempt, t.MaxAttempts, t.NextAttemptAt, t.LeaseUntil, t.RemoteTaskNo,
                        t.Simulation, t.Provider}));
    for (const auto& dep : dependencies)
      TRY_STATUS(tx.exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)", {t.ID, dep}));
    return {};
  });
  // A failure of any sort leads to a lookup by idempotency key, so a repeated request gets the
  // task made the first time. This also covers a repeated clone request, which the queue check
  // refuses because its own first task is still active. With no stored task under the key, the
  // first error is returned.
  if (!st) {
    auto existing = GetByIdempotency(t.IdempotencyKey);
    if (!existing || !*existing) return fail(st.error());
    const Task& e = **existing;
    // Dependencies and the attempt limit are not compared; project, kind and payload decide.
    if (e.ProjectID == t.ProjectID && e.Kind == t.Kind && e.PayloadJSON == t.PayloadJSON) return e;
    return fail(std::string(MsgIdempotencyConflict));
  }
  TRY(auto stored, Get(t.ID));
  if (!stored) return fail(ErrNoRows);
  return *stored;
}

Result<std::optional<Task>> TaskRepo::Get(std::string_view id) { return getOne(*db, "WHERE id = ?", {id}); }

Result<std::optional<Task>> TaskRepo::GetByIdempotency(std::string_view key) {
  return getOne(*db, "WHERE idempotency_key = ?", {key});
}

Result<std::vector<Task>> TaskRepo::ListProject(std::string_view projectID) {
  return db->queryAll<Task>(selectTasks("WHERE project_id = ? ORDER BY created_at DESC, rowid DESC"), {projectID},
                            [](const Row& r) -> Result<Task> { return scanTask(r); });
}

// Selects one task with kClaimQuery and marks it running in the same transaction. An empty result
// without an error means that there was nothing to claim, or that the row had left pending and
// retry_wait before the update.
Result<std::optional<Task>> TaskRepo::Claim(timefmt::TimePoint now, seconds lease) {
  now = storeTime(now);
  const timefmt::TimePoint leaseEnd = now + lease;
  std::optional<Task> claimed;
  auto st = withTx(*db, [&](Tx& tx) -> Status {
    TRY(auto found, getOne(tx, kClaimQuery, {now}));
    if (!found) return {};
    faultPoint("claim.selected");
    TRY(auto r, tx.exec("UPDATE tasks SET status = 'running', attempt = attempt + 1, lease_until = ?, "
                        "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status IN ('pending','retry_wait')",
                        {leaseEnd, found->ID}));
    if (r.changes != 1) return {};
    faultPoint("claim.updated");
    // The copy read before the update is brought into line by hand instead of being read again;
    // its UpdatedAt is still the old one.
    found->Status = TaskRunning;
    found->Attempt += 1;
    found->LeaseUntil = leaseEnd;
    claimed = std::move(found);
    return {};
  });
  if (!st) return fail(st.error());
  if (claimed) faultPoint("claim.committed");
  return claimed;
}

// Starts one named task. It requires attempts to be left, but looks neither at next_attempt_at nor
// at dependencies, so a waiting task can start before its time.
Result<Task> TaskRepo::Start(std::string_view id, timefmt::TimePoint now, seconds lease) {
  TRY_STATUS(requireChanged(
      db->exec("UPDATE tasks SET status = 'running', attempt = attempt + 1, lease_until = ?, "
               "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status IN ('pending','retry_wait') "
               "AND attempt < max_attempts",
               {storeTime(now) + lease, id}),
      MsgCannotStart));
  TRY(auto t, Get(id));
  if (!t) return fail(std::string(MsgCannotStart));
  return *t;
}

// Ends a running task; a canceled one is no longer running and is refused. An empty remoteTaskNo
// keeps the stored number, which is why the value is bound twice. When record is given, it runs
// after the update in the same transaction, and its error makes the whole call fail.
Status TaskRepo::Succeed(std::string_view id, std::string_view resultJSON, std::string_view remoteTaskNo,
                         std::string_view provider, bool simulation, const std::function<Status(Querier&)>& record) {
  faultPoint("succeed.before");
  const auto succeed = [&](Querier& q) {
    return requireChanged(
        q.exec("UPDATE tasks SET status = 'succeeded', progress = 1, result_json = ?, "
               "remote_task_no = CASE WHEN ? = '' THEN remote_task_no ELSE ? END, provider = ?, simulation = ?, "
               "error_message = '', lease_until = NULL, next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
               "WHERE id = ? AND status = 'running'",
               {resultJSON, remoteTaskNo, remoteTaskNo, provider, simulation, id}),
        MsgCannotSucceed);
  };
  if (record) {
    TRY_STATUS(withTx(*db, [&](Tx& tx) -> Status {
      TRY_STATUS(succeed(tx));
      TRY_STATUS(record(tx));
      faultPoint("succeed.recorded");
      return {};
    }));
  } else {
    TRY_STATUS(succeed(*db));
  }
  faultPoint("succeed.after");
  return {};
}

// Parks a running task for polling. The attempt is given back, so polls do not use up the limit: a
// claim raises 0 to 1, this call returns it to 0, and the next claim makes it 1 again.
Status TaskRepo::SetRemote(std::string_view id, std::string_view remoteTaskNo, std::string_view provider,
                           bool simulation) {
  faultPoint("set_remote.before");
  TRY_STATUS(requireChanged(
      db->exec("UPDATE tasks SET status = 'retry_wait', remote_task_no = ?, provider = ?, simulation = ?, "
               "attempt = MAX(attempt - 1, 0), next_attempt_at = CURRENT_TIMESTAMP, lease_until = NULL, "
               "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND status = 'running'",
               {remoteTaskNo, provider, simulation, id}),
      MsgCannotPoll));
  faultPoint("set_remote.after");
  return {};
}

Status TaskRepo::FailOrRetry(std::string_view id, std::string_view message, timefmt::TimePoint now) {
  now = storeTime(now);
  // The read and the conditional update share one transaction, so the
  // back-off always belongs to the attempt that is being recorded.
  return withTx(*db, [&](Tx& tx) -> Status {
    int attempt = 0, maxAttempts = 0;
    // A task that is not running yields no row, and that error is returned to the caller.
    TRY_STATUS(tx.queryRow("SELECT attempt, max_attempts FROM tasks WHERE id = ? AND status = 'running'", {id},
                           [&](const Row& r) -> Status {
                             attempt = r.integer(0);
                             maxAttempts = r.integer(1);
                             return {};
                           }));
    faultPoint("fail_or_retry.read");
    // The attempt was already counted when the task started. With a limit of 3, attempt 2 waits 10
    // seconds and attempt 3 fails for good. If cancel_requested is set, neither update matches and
    // the call still succeeds.
    if (attempt < maxAttempts) {
      TRY_STATUS(tx.exec("UPDATE tasks SET status = 'retry_wait', error_message = ?, lease_until = NULL, "
                         "next_attempt_at = ?, updated_at = CURRENT_TIMESTAMP "
                         "WHERE id = ? AND status = 'running' AND cancel_requested = 0",
                         {message, now + retryBackoff(attempt), id}));
    } else {
      TRY_STATUS(tx.exec("UPDATE tasks SET status = 'failed', error_message = ?, lease_until = NULL, "
                         "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                         "WHERE id = ? AND status = 'running' AND cancel_requested = 0",
                         {message, id}));
    }
    faultPoint("fail_or_retry.updated");
    return {};
  });
}

// Puts a running task back to pending without a waiting time and without using up an attempt. A
// task that is no longer running is left alone, and this is not an error.
Status TaskRepo::Defer(std::string_view id, std::string_view message) {
  faultPoint("defer.before");
  TRY_STATUS(db->exec("UPDATE tasks SET status = 'pending', attempt = MAX(attempt - 1, 0), error_message = ?, "
                      "lease_until = NULL, next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                      "WHERE id = ? AND status = 'running'",
                      {message, id}));
  faultPoint("defer.after");
  return {};
}

Status TaskRepo::Fail(std::string_view id, std::string_view message) {
  return requireChanged(db->exec("UPDATE tasks SET status = 'failed', error_message = ?, lease_until = NULL, "
                                 "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                                 "WHERE id = ? AND status = 'running' AND cancel_requested = 0",
                                 {message, id}),
                        MsgCannotFail);
}

// Takes effect at once, also on a running task. Its worker can learn of it through
// IsCancellationRequested, and a later Succeed is refused because the status has changed.
Status TaskRepo::Cancel(std::string_view id) {
  return requireChanged(db->exec(std::string("UPDATE tasks SET status = 'canceled', cancel_requested = 1, "
                                             "lease_until = NULL, next_attempt_at = NULL, updated_at = "
                                             "CURRENT_TIMESTAMP WHERE id = ? AND status IN ") +
                                     std::string(kActive),
                                 {id}),
                        MsgCannotCancel);
}

Result<std::vector<std::string>> TaskRepo::CancelProjectKinds(std::string_view projectID,
                                                              const std::vector<std::string_view>& kinds) {
  std::vector<std::string> ids;
  if (kinds.empty()) return ids;
  std::string inKinds = "(";
  Params params = {projectID};
  for (std::string_view k : kinds) {
    // Only the project id is bound before the first kind, so size 1 means no comma yet; two kinds
    // give "(?,?)".
    inKinds += params.size() == 1 ? "?" : ",?";
    params.emplace_back(k);
  }
  inKinds += ")";
  TRY_STATUS(withTx(*db, [&](Tx& tx) -> Status {
    ids.clear();
    // RETURNING yields the tasks canceled by this very statement, so those that had ended earlier
    // are not in the list.
    return tx.query(std::string("UPDATE tasks SET status = 'canceled', cancel_requested = 1, lease_until = NULL, "
                                "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                                "WHERE project_id = ? AND status IN ") +
                        std::string(kActive) + " AND kind IN " + inKinds + " RETURNING id",
                    params, [&](const Row& r) -> Status {
                      ids.push_back(r.text(0));
                      return {};
                    });
  }));
  return ids;
}

// Brings back this one task and none of its dependents, unlike Resume. The guards come first and
// let an unknown id pass; the update then changes no row and gives the refusal.
Status TaskRepo::Retry(std::string_view id) {
  return withTx(*db, [&](Tx& tx) -> Status {
    TRY_STATUS(checkCloneTaskRecovery(tx, id));
    TRY_STATUS(validateLongVideoRecovery(tx, id));
    return requireChanged(tx.exec("UPDATE tasks SET status = 'pending', attempt = 0, progress = 0, "
                                  "cancel_requested = 0, error_message = '', lease_until = NULL, "
                                  "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                                  "WHERE id = ? AND status IN ('failed','canceled')",
                                  {id}),
                          MsgCannotRetry);
  });
}

Status TaskRepo::UpdateProgress(std::string_view id, double fraction) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(fraction >= 0 && fraction <= 1)) return fail(std::string(MsgProgressRange));
  return requireChanged(db->exec("UPDATE tasks SET progress = ?, updated_at = CURRENT_TIMESTAMP "
                                 "WHERE id = ? AND status = 'running'",
                                 {fraction, id}),
                        MsgCannotProgress);
}

Result<std::int64_t> TaskRepo::PropagateDependencyFailures() {
  // The set is computed (once, as the table stands) before any row is
  // written, so a task whose dependency fails in this very statement fails
  // on the next call: one level of the graph per call.
  TRY(auto r, db->exec("UPDATE tasks SET status = 'failed', error_message = ?, lease_until = NULL, "
                       "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                       "WHERE id IN (SELECT t.id FROM tasks t JOIN task_dependencies d ON d.task_id = t.id "
                       "JOIN tasks dt ON dt.id = d.depends_on_task_id WHERE t.status IN ('pending','retry_wait') "
                       "AND dt.status IN ('failed','canceled'))",
                       {MsgDependencyFailed}));
  // With B waiting on failed A and C on B, the first call returns 1 for B, the second 1 for C, and
  // the third 0, when nothing is left to pass on.
  return r.changes;
}

Result<bool> TaskRepo::IsCancellationRequested(std::string_view id) {
  bool requested = false;
  TRY_STATUS(db->queryRow("SELECT cancel_requested, status FROM tasks WHERE id = ?", {id},
                          [&](const Row& r) -> Status {
                            // Either sign is enough: the flag, or a canceled status that was set
                            // without it, as for a superseded batch.
                            requested = r.flag(0) || r.text(1) == TaskCanceled;
                            return {};
                          }));
  return requested;
}

}  // namespace tavio::store
