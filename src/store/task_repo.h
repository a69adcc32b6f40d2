// Persistent tasks: one row of `tasks` per unit of background work, with the
// tasks it waits for in `task_dependencies`. TaskRepo is the only code that
// changes the status of a task; every status change is one conditional
// statement whose condition names the statuses it starts from, so races
// between threads are settled by whichever statement runs first.
//
// Statuses: "pending", "running", "retry_wait" (the active ones),
// "succeeded" (final), "failed" and "canceled" (final until Retry/Resume).
//
// Times passed in (`now`) are the caller's clock; they are written and
// compared as "YYYY-MM-DD HH:MM:SS" UTC text with the fraction dropped.
// "Newest" always means the latest inserted row (the table's rowid), never
// created_at, which has whole seconds only.
//
// How the scheduler uses it:
//
//   store::TaskRepo repo(db);
//   repo.RecoverInterrupted(now);  repo.PropagateDependencyFailures();
//   every tick:
//     TRY(auto t, repo.Claim(now, std::chrono::seconds(120)));   // optional<Task>
//     ... run or poll it, then exactly one of
//     repo.Succeed(id, json, remoteNo, provider, sim) / repo.SetRemote(...)
//     repo.FailOrRetry(id, msg, now) / repo.Fail(id, msg) / repo.Defer(id, msg)
//     repo.Cancel(id)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/db.h"

namespace tavio::store {

inline constexpr std::string_view TaskPending = "pending";
inline constexpr std::string_view TaskRunning = "running";
inline constexpr std::string_view TaskRetryWait = "retry_wait";
inline constexpr std::string_view TaskSucceeded = "succeeded";
inline constexpr std::string_view TaskFailed = "failed";
inline constexpr std::string_view TaskCanceled = "canceled";

// The message a task gets when a task it waits for failed or was canceled.
inline constexpr std::string_view MsgDependencyFailed = "依赖任务失败或取消";

struct Task {
  std::string ID;
  std::string ProjectID;
  std::string TaskNo;
  std::string Kind;
  std::string Status;
  std::string PayloadJSON;
  std::string ResultJSON;
  std::string ErrorMessage;
  std::string IdempotencyKey;
  int Attempt = 0;
  int MaxAttempts = 0;
  std::optional<timefmt::TimePoint> NextAttemptAt;
  std::optional<timefmt::TimePoint> LeaseUntil;
  std::string RemoteTaskNo;
  bool Simulation = false;
  std::string Provider;
  double Progress = 0;
  bool CancelRequested = false;
  timefmt::TimePoint CreatedAt{};  // set by the store
  timefmt::TimePoint UpdatedAt{};  // set by the store

  bool active() const;
};

// The task as the page gets it: payload_json and result_json as strings,
// times in RFC 3339 UTC, next_attempt_at and lease_until left out when absent.
Json ToJson(const Task& t);

// The task as a list shows it: ToJson without payload_json and result_json,
// with "seq", its place among the project's tasks (a later-inserted task has
// a larger one), so that a page can merge changed rows into a window it holds.
Json ToListJson(const Task& t, std::int64_t seq);

// What a list of a project's tasks shows besides its rows.
struct TaskSummary {
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t, std::less<>> Counts;       // by status
  std::map<std::string, std::int64_t, std::less<>> ActiveKinds;  // active tasks by kind
  double ActiveProgress = 0;  // the progress (0..1 each) of the active tasks, summed
  // The newest task of each kind, and the succeeded one of each kind changed
  // last (as list rows, no documents).
  std::map<std::string, std::pair<Task, std::int64_t>, std::less<>> Latest, LatestSucceeded;
  // For a newest task that failed because a task it waits for did: the newest
  // task upstream that failed of itself, with its payload.
  std::map<std::string, Task, std::less<>> Causes;  // by the waiting task's id
};
// Keys "total", "counts", "active_kinds", "active_progress", "latest",
// "latest_succeeded" (kind to list row) and "causes" (task id to a task
// without its result_json).
Json toJson(const TaskSummary& s);

// One task of a graph and the tasks it waits for (in the graph or stored).
struct TaskSpec {
  std::optional<::tavio::store::Task> Task;  // empty: an invalid graph entry
  std::vector<std::string> Dependencies;
};

// The columns every read of a whole task selects, in scanTask's order.
inline constexpr std::string_view kTaskColumns =
    "id, project_id, task_no, kind, status, payload_json, result_json, error_message, idempotency_key, "
    "attempt, max_attempts, next_attempt_at, lease_until, remote_task_no, simulation, provider, progress, "
    "cancel_requested, created_at, updated_at";
// Fills a Task from a row of kTaskColumns.
Task scanTask(const Row& row);

// The back-off after a failed run with this attempt count:
// min(floor(5 × 2^(attempt − 1)), 300) seconds.
std::chrono::seconds retryBackoff(int attempt);

// Whether the dependencies inside the graph form a cycle.
bool hasTaskCycle(const std::vector<TaskSpec>& specs);

// The summaries TaskRepo keeps (task_window.cpp).
struct TaskSummaries;

class TaskRepo {
 public:
  explicit TaskRepo(std::shared_ptr<DB> db);

  // Stores a new task and its dependency rows in one transaction. Defaults:
  // MaxAttempts ≤ 0 → 3, empty Status → "pending", empty documents → "{}".
  // A clone task is refused while its project has an active task. When the
  // insert fails and the idempotency key belongs to a task of the same
  // project, kind and payload bytes, that stored task is returned.
  Result<Task> Create(Task t, const std::vector<std::string>& dependencies = {});
  Result<std::optional<Task>> Get(std::string_view id);
  Result<std::optional<Task>> GetByIdempotency(std::string_view key);
  // Newest first (created_at descending, then the later-inserted row first).
  Result<std::vector<Task>> ListProject(std::string_view projectID);
  // A window of that order: `limit` tasks from `offset`, each with its seq;
  // `documents` false reads them without payload_json and result_json.
  Result<std::vector<std::pair<Task, std::int64_t>>> ListProjectWindow(std::string_view projectID,
                                                                        std::int64_t offset, std::int64_t limit,
                                                                        bool documents);
  // The project's tasks of these ids, each with its seq, without documents;
  // ids of no task of the project are left out.
  Result<std::vector<std::pair<Task, std::int64_t>>> ListProjectByID(std::string_view projectID,
                                                                      const std::vector<std::string>& ids);
  // Kept in memory for the projects summarised last and brought up to date
  // by the rows written since (store/revisions.h), so that a project of many
  // tasks is not read whole at every poll.
  Result<TaskSummary> SummarizeProject(std::string_view projectID);

  // The oldest claimable task (pending, or retry_wait and due; attempts
  // left; every dependency succeeded) becomes running with attempt + 1 and a
  // lease of now + lease. No task and no error when nothing is claimable.
  Result<std::optional<Task>> Claim(timefmt::TimePoint now, std::chrono::seconds lease);
  // The same change for one named task, ignoring the queue, the due time
  // and the dependencies. Refused with "任务当前不可执行".
  Result<Task> Start(std::string_view id, timefmt::TimePoint now, std::chrono::seconds lease);

  // running → succeeded, progress 1. An empty remoteTaskNo keeps the stored one.
  // `record`, when given, writes what the success brings to the task's
  // records in the same transaction: both land or neither (a task cancelled
  // meanwhile is refused and its records stay as they were; a refusal of the
  // record leaves the task running).
  Status Succeed(std::string_view id, std::string_view resultJSON, std::string_view remoteTaskNo,
                 std::string_view provider, bool simulation,
                 const std::function<Status(Querier&)>& record = {});
  // running → retry_wait due at once, the attempt given back (polling costs none).
  Status SetRemote(std::string_view id, std::string_view remoteTaskNo, std::string_view provider,
                   bool simulation);
  // running → retry_wait after the back-off while attempts remain, else
  // failed; nothing when cancellation was requested. ErrNoRows when the task
  // is not running.
  Status FailOrRetry(std::string_view id, std::string_view message, timefmt::TimePoint now);
  // running → pending, the attempt given back; never refuses.
  Status Defer(std::string_view id, std::string_view message);
  // running (not cancel-requested) → failed.
  Status Fail(std::string_view id, std::string_view message);
  // active → canceled with the cancel flag set.
  Status Cancel(std::string_view id);
  // Every active task of the project whose kind is one of `kinds`, canceled
  // in one transaction (the cancel flag set); answers their ids.
  Result<std::vector<std::string>> CancelProjectKinds(std::string_view projectID,
                                                      const std::vector<std::string_view>& kinds);
  // failed/canceled → pending (the task alone), after the recovery guards.
  Status Retry(std::string_view id);
  Status UpdateProgress(std::string_view id, double fraction);
  // Fails every waiting task that has a failed or canceled dependency: one
  // level of the graph per call. Returns the number of tasks failed.
  Result<std::int64_t> PropagateDependencyFailures();
  // Cancel flag set or status canceled. ErrNoRows for a missing task.
  Result<bool> IsCancellationRequested(std::string_view id);

  // Stores a whole graph or nothing. Validation first (no writes), then one
  // transaction; MaxAttempts ≤ 0 → 1. The tasks read back in list order.
  Result<std::vector<Task>> CreateDAG(const std::vector<TaskSpec>& specs);
  // Inserts a pending "video_replacement" task unless the project has an
  // active one; an active one with the same payload bytes is returned instead.
  Result<Task> CreateReplacement(const Task& t);
  // The running replacement task's result_json becomes the checkpoint.
  Status CheckpointReplacement(std::string_view id, std::string_view checkpointJSON);
  // failed/canceled → pending, with the dependents that failed because of it.
  Status Resume(std::string_view id);
  // Brings back every task left running by a stop of the program. Returns
  // the number of rows changed. Afterwards no task is running.
  Result<std::int64_t> RecoverInterrupted(timefmt::TimePoint now);

  DB& database() { return *db; }

 private:
  std::shared_ptr<DB> db;
  std::shared_ptr<TaskSummaries> summaries_;
};

// The guards shared by Create, Retry and Resume (run inside their transaction).
Status checkCloneTaskQueue(Querier& tx, std::string_view projectID);
Status checkCloneTaskRecovery(Querier& tx, std::string_view taskID);
// Whether the task is a local long-video media task (the guard applies).
Result<bool> validateLongVideoRecovery(Querier& tx, std::string_view taskID);

// Named points inside the task operations at which a test may stop the
// process (kill-and-reopen tests): the hook of core/fault.h, which also
// receives the points of the other writes. Only tests set it; unset, a point
// costs one relaxed load.
using TaskFaultHook = void (*)(const char* point);
void setTaskFaultHook(TaskFaultHook hook);

}  // namespace tavio::store
