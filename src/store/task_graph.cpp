// Operations over more than one task: graphs, the one active replacement
// task, the recovery guards, Resume and the recovery after a restart.
#include <map>
#include <set>

#include "core/format.h"
#include "core/json.h"
#include "store/task_internal.h"
#include "store/task_repo.h"

namespace tavio::store {
using namespace taskdetail;

namespace {

constexpr std::string_view MsgGraphEmpty = "任务图不能为空";
constexpr std::string_view MsgGraphInvalidTask = "任务图包含无效任务";
constexpr std::string_view MsgGraphDuplicateID = "任务图包含重复 ID";
constexpr std::string_view MsgGraphSelfDependency = "任务不能依赖自身";
constexpr std::string_view MsgGraphCrossProject = "任务依赖不能跨项目";
constexpr std::string_view MsgGraphMissingDependency = "依赖任务 %s 不存在或跨项目";
constexpr std::string_view MsgGraphCycle = "任务图存在循环依赖";
constexpr std::string_view MsgComposeActive = "项目已有未完成的合成任务";
constexpr std::string_view MsgReplacementBusy = "已有替换任务在处理，请等待结束后再提交";
constexpr std::string_view MsgReplacementStopped = "替换任务已停止";
constexpr std::string_view MsgNewerCloneTask = "已有更新的镜头或合成任务";
constexpr std::string_view MsgNewerBatch = "已有更新的合成批次，请在最新批次恢复任务";
constexpr std::string_view MsgPrerequisites = "请先恢复未完成的前置任务";
constexpr std::string_view MsgResumeStatus = "只能恢复失败或已取消任务";
constexpr std::string_view MsgNewerReplacement = "已有更新的替换任务";
constexpr std::string_view MsgSupersededBatch = "已有更新的合成批次，旧任务已停止";
constexpr std::string_view MsgRestartResuming = "客户端重启，正在恢复任务";
constexpr std::string_view MsgRestartRecovered = "客户端重启，任务已恢复";
constexpr std::string_view MsgCanceled = "任务已取消";

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// The shot of a clone task: the text under "ShotID" at the top of its
// payload; empty when the key is missing or the payload does not read.
std::string cloneShot(std::string_view payload) {
  auto v = json::parse(payload);
  if (!v || !v->is_object()) return {};
  auto it = v->find("ShotID");
  // A ShotID that is not a string counts as missing. Tasks without a readable one all share the
  // empty shot, so checkCloneTaskRecovery compares them with each other.
  if (it == v->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The fields a task gets when it is brought back to pending.
constexpr std::string_view kBringBack =
    "status = 'pending', attempt = 0, progress = 0, cancel_requested = 0, error_message = '', "
    "lease_until = NULL, next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP";

// The tasks of the project's long-video compose batches: (member, rank of the
// batch's compose task, newest = 1). Prefix of a statement.
constexpr std::string_view kBatchMembers =
    "WITH RECURSIVE composes(id, rn) AS ("
    "  SELECT t.id, ROW_NUMBER() OVER (PARTITION BY t.project_id ORDER BY t.rowid DESC)"
    "  FROM tasks t JOIN projects p ON p.id = t.project_id"
    "  WHERE t.kind = 'compose_normalized' AND t.provider = 'local' AND p.category = 'long-video'),"
    " members(root, id) AS ("
    "  SELECT id, id FROM composes"
    "  UNION SELECT m.root, d.depends_on_task_id FROM task_dependencies d JOIN members m ON d.task_id = m.id),"
    " ranked(id, rn) AS (SELECT m.id, c.rn FROM members m JOIN composes c ON c.id = m.root) ";

}  // namespace

// A task is InProgress while it is on the current path and Done once its dependencies are
// exhausted; meeting an InProgress task again closes a cycle. With A depending on B and B on A, A
// is pushed, then B, and B finds A still InProgress, so the answer is true.
bool hasTaskCycle(const std::vector<TaskSpec>& specs) {
  std::map<std::string, std::vector<std::string>> deps;
  for (const auto& s : specs)
    if (s.Task) deps[s.Task->ID] = s.Dependencies;
  enum Mark { None, InProgress, Done };
  std::map<std::string, Mark> mark;
  // Iterative depth-first search: (id, next dependency index).
  for (const auto& [root, _] : deps) {
    if (mark[root] != None) continue;
    std::vector<std::pair<std::string, size_t>> stack{{root, 0}};
    mark[root] = InProgress;
    while (!stack.empty()) {
      // These are references into the top of the stack. The pop and the emplace_back below
      // invalidate them, so neither may be used after those calls in the same round.
      auto& [id, next] = stack.back();
      const auto& list = deps[id];
      if (next == list.size()) {
        mark[id] = Done;
        stack.pop_back();
        continue;
      }
      // The index moves on before the dependency is pushed, so this task continues with its next
      // dependency when it is on top again.
      const std::string dep = list[next++];
      // A dependency outside the list is a stored task; its own dependencies are not loaded, so it
      // ends the path here.
      if (!deps.contains(dep)) continue;
      Mark m = mark[dep];
      if (m == InProgress) return true;
      if (m == None) {
        mark[dep] = InProgress;
        stack.emplace_back(dep, 0);
      }
    }
  }
  return false;
}

Status taskdetail::insertTaskGraph(Tx& tx, const std::vector<TaskSpec>& specs, const char* firstInserted) {
  bool first = true;
  for (const auto& s : specs) {
    Task t = *s.Task;
    if (t.Status.empty()) t.Status = TaskPending;
    if (t.PayloadJSON.empty()) t.PayloadJSON = "{}";
    if (t.ResultJSON.empty()) t.ResultJSON = "{}";
    // A graph task without a limit gets one attempt, whereas TaskRepo::Create gives three.
    if (t.MaxAttempts <= 0) t.MaxAttempts = 1;
    TRY_STATUS(tx.exec("INSERT INTO tasks (id, project_id, task_no, kind, status, payload_json, result_json, "
                       "error_message, idempotency_key, attempt, max_attempts, next_attempt_at, lease_until, "
                       "remote_task_no, simulation, provider, progress, cancel_requested) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       {t.ID, t.ProjectID, t.TaskNo, t.Kind, t.Status, t.PayloadJSON, t.ResultJSON, t.ErrorMessage,
                        t.IdempotencyKey, t.Attempt, t.MaxAttempts, t.NextAttemptAt, t.LeaseUntil, t.RemoteTaskNo,
                        t.Simulation, t.Provider, t.Progress, t.CancelRequested}));
    for (const auto& dep : s.Dependencies)
      TRY_STATUS(tx.exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)", {t.ID, dep}));
    if (first && firstInserted) faultPoint(firstInserted);
    first = false;
  }
  return {};
}

// Checks the whole list before it writes, then inserts it in one transaction and reads the tasks
// back in list order. Unlike Create, it does not look up a repeated idempotency key: a failed
// insert comes back as an error.
Result<std::vector<Task>> TaskRepo::CreateDAG(const std::vector<TaskSpec>& specs) {
  if (specs.empty()) return fail(std::string(MsgGraphEmpty));
  std::map<std::string, std::string> projectOf;  // id → project, for the specs of the list
  for (const auto& s : specs) {
    if (!s.Task || s.Task->ID.empty() || s.Task->IdempotencyKey.empty()) return fail(std::string(MsgGraphInvalidTask));
    if (projectOf.contains(s.Task->ID)) return fail(std::string(MsgGraphDuplicateID));
    projectOf[s.Task->ID] = s.Task->ProjectID;
  }
  // A second pass is needed because a task may depend on one that stands later in the list;
  // projectOf now holds all the ids.
  for (const auto& s : specs) {
    for (const auto& dep : s.Dependencies) {
      if (dep == s.Task->ID) return fail(std::string(MsgGraphSelfDependency));
      if (auto it = projectOf.find(dep); it != projectOf.end()) {
        if (it->second != s.Task->ProjectID) return fail(std::string(MsgGraphCrossProject));
        continue;
      }
      TRY(auto stored, Get(dep));
      if (!stored || stored->ProjectID != s.Task->ProjectID) return fail(format(MsgGraphMissingDependency, dep));
    }
  }
  if (hasTaskCycle(specs)) return fail(std::string(MsgGraphCycle));

  auto st = withTx(*db, [&](Tx& tx) -> Status {
    for (const auto& s : specs) {
      const Task& t = *s.Task;
      if (t.Kind != KindComposeNormalized || t.Provider != ProviderLocal) continue;
      // The count is above 0 when the project is a long-video one and has an active task of any
      // kind, not just a compose task. The check runs before the insert, so the new tasks do not
      // block themselves.
      TRY(auto busy, tx.queryInt(sql({"SELECT COUNT(*) FROM projects p WHERE p.id = ? AND p.category = "
                                      "'long-video' AND EXISTS (SELECT 1 FROM tasks WHERE project_id = p.id AND "
                                      "status IN ",
                                      kActive, ")"}),
                                 {t.ProjectID}));
      if (busy > 0) return fail(std::string(MsgComposeActive));
    }
    TRY_STATUS(insertTaskGraph(tx, specs, "create_dag.first_inserted"));
    faultPoint("create_dag.inserted");
    return {};
  });
  if (!st) return fail(st.error());
  faultPoint("create_dag.committed");
  std::vector<Task> out;
  for (const auto& s : specs) {
    TRY(auto t, Get(s.Task->ID));
    if (!t) return fail(ErrNoRows);
    out.push_back(std::move(*t));
  }
  return out;
}

// If no replacement task of the project is active, the new one is inserted and returned. If one
// is, a request with the same payload gets that task back and a different payload is refused, so
// the returned task may have another ID than the one passed in.
Result<Task> TaskRepo::CreateReplacement(const Task& t) {
  bool inserted = false;
  std::optional<Task> active;
  auto st = withTx(*db, [&](Tx& tx) -> Status {
    // The test for an active replacement task and the insert are one statement.
    TRY(auto r, tx.exec(sql({"INSERT INTO tasks (id, project_id, kind, status, payload_json, idempotency_key, "
                             "max_attempts, provider) SELECT ?, ?, 'video_replacement', 'pending', ?, ?, ?, ? "
                             "WHERE NOT EXISTS (SELECT 1 FROM tasks WHERE project_id = ? AND kind = "
                             "'video_replacement' AND status IN ",
                             kActive, ")"}),
                        {t.ID, t.ProjectID, t.PayloadJSON, t.IdempotencyKey, t.MaxAttempts, t.Provider,
                         t.ProjectID}));
    if (r.changes == 1) {
      inserted = true;
      return {};
    }
    TRY_STATUS(tx.queryRow(selectTasks(sql({"WHERE project_id = ? AND kind = 'video_replacement' AND status IN ",
                                            kActive, " ORDER BY rowid DESC LIMIT 1"})),
                           {t.ProjectID}, [&](const Row& row) -> Status {
                             active = scanTask(row);
                             return {};
                           }));
    // The payloads are compared as text, so the same JSON with its keys in another order counts as
    // a different request.
    if (active->PayloadJSON != t.PayloadJSON) return fail(std::string(MsgReplacementBusy));
    return {};
  });
  if (!st) return fail(st.error());
  if (!inserted) return *active;
  TRY(auto stored, Get(t.ID));
  if (!stored) return fail(ErrNoRows);
  return *stored;
}

// Overwrites result_json while the task runs. Resume and the recovery after a restart leave that
// column alone, so the checkpoint is still there when the task runs again; Succeed replaces it
// with the final result.
Status TaskRepo::CheckpointReplacement(std::string_view id, std::string_view checkpointJSON) {
  return requireChanged(db->exec("UPDATE tasks SET result_json = ?, updated_at = CURRENT_TIMESTAMP "
                                 "WHERE id = ? AND kind = 'video_replacement' AND status = 'running' "
                                 "AND cancel_requested = 0",
                                 {checkpointJSON, id}),
                        MsgReplacementStopped);
}

// Decides whether a clone task may come back: no task of its project may be active, itself
// included, and it must be the newest of its kind for its shot. Other kinds pass unchecked.
Status checkCloneTaskRecovery(Querier& tx, std::string_view taskID) {
  std::string project, kind, payload;
  auto st = tx.queryRow("SELECT project_id, kind, payload_json FROM tasks WHERE id = ?", {taskID},
                        [&](const Row& r) -> Status {
                          project = r.text(0);
                          kind = r.text(1);
                          payload = r.text(2);
                          return {};
                        });
  // An unknown id passes, because the callers report it themselves: Resume when it reads the row,
  // Retry when its update changes nothing.
  if (!st) return is(st.error(), ErrNoRows) ? Status{} : st;
  if (!isCloneKind(kind)) return {};
  TRY_STATUS(checkCloneTaskQueue(tx, project));
  const std::string shot = cloneShot(payload);
  std::optional<std::string> newest;
  // Rows come newest first and the first match is kept; the shot sits inside the payload and is
  // compared here, not in SQL. If t1 and then t5 were made for one shot, newest is t5 and bringing
  // back t1 is refused.
  TRY_STATUS(tx.query("SELECT id, payload_json FROM tasks WHERE project_id = ? AND kind = ? ORDER BY rowid DESC",
                      {project, kind}, [&](const Row& r) -> Status {
                        if (!newest && cloneShot(r.text(1)) == shot) newest = r.text(0);
                        return {};
                      }));
  if (newest != taskID) return fail(std::string(MsgNewerCloneTask));
  return {};
}

// Returns true for a local long-video step that may come back, false when the rules do not apply
// to the task, and an error when it is refused. Resume uses the bool to choose which dependents to
// bring back; Retry needs only the refusal.
Result<bool> validateLongVideoRecovery(Querier& tx, std::string_view taskID) {
  std::string project, kind, provider, category;
  auto st = tx.queryRow(
      "SELECT t.project_id, t.kind, t.provider, p.category FROM tasks t JOIN projects p ON p.id = t.project_id "
      "WHERE t.id = ?",
      {taskID}, [&](const Row& r) -> Status {
        project = r.text(0);
        kind = r.text(1);
        provider = r.text(2);
        category = r.text(3);
        return {};
      });
  if (!st) {
    if (is(st.error(), ErrNoRows)) return false;
    return fail(st.error());
  }
  const bool mediaStep =
      kind == KindNormalizeSegment || kind == KindExtractLastFrame || kind == KindComposeNormalized;
  if (provider != ProviderLocal || !mediaStep || category != CategoryLongVideo) return false;

  // The newest batch is the project's last local compose task and all it depends on, directly or
  // through others. UNION drops repeats, so shared prerequisites do not multiply and the recursion
  // ends. Without a compose task there is no newest batch, and nothing counts as outside it.
  TRY(auto outside,
      tx.queryInt("WITH RECURSIVE newest(id) AS (SELECT id FROM tasks WHERE project_id = ? AND kind = "
                  "'compose_normalized' AND provider = 'local' ORDER BY rowid DESC LIMIT 1), "
                  "batch(id) AS (SELECT id FROM newest UNION SELECT d.depends_on_task_id FROM task_dependencies d "
                  "JOIN batch b ON d.task_id = b.id) "
                  "SELECT EXISTS (SELECT 1 FROM newest) AND NOT EXISTS (SELECT 1 FROM batch WHERE id = ?)",
                  {project, taskID}));
  if (outside) return fail(std::string(MsgNewerBatch));
  TRY(auto unfinished, tx.queryInt("SELECT EXISTS (SELECT 1 FROM task_dependencies d JOIN tasks dt ON dt.id = "
                                   "d.depends_on_task_id WHERE d.task_id = ? AND dt.status <> 'succeeded')",
                                   {taskID}));
  if (unfinished) return fail(std::string(MsgPrerequisites));
  return true;
}

// Brings back the task together with dependents that stopped, in one transaction, with attempts
// starting again from zero. The guards run before the update, so a refusal changes nothing.
Status TaskRepo::Resume(std::string_view id) {
  return withTx(*db, [&](Tx& tx) -> Status {
    std::string status, kind, project;
    TRY_STATUS(tx.queryRow("SELECT status, kind, project_id FROM tasks WHERE id = ?", {id},
                           [&](const Row& r) -> Status {
                             status = r.text(0);
                             kind = r.text(1);
                             project = r.text(2);
                             return {};
                           }));
    if (status != TaskFailed && status != TaskCanceled) return fail(std::string(MsgResumeStatus));
    TRY_STATUS(checkCloneTaskRecovery(tx, id));
    if (kind == KindVideoReplacement) {
      // rowid stands for the order of creation. A newer replacement task blocks the old one
      // whatever its status, even when it failed too.
      TRY(auto newer, tx.queryInt("SELECT EXISTS (SELECT 1 FROM tasks WHERE project_id = ? AND kind = ? AND "
                                  "rowid > (SELECT rowid FROM tasks WHERE id = ?))",
                                  {project, kind, id}));
      if (newer) return fail(std::string(MsgNewerReplacement));
    }
    TRY(auto longVideo, validateLongVideoRecovery(tx, id));
    // Say A failed, B behind it failed with MsgDependencyFailed, and C behind it was canceled: A
    // and B come back, C stays. The match is on the stored text, so the message must be the one
    // PropagateDependencyFailures writes.
    if (longVideo) {
      // Only the dependents that failed because of this task come back; the
      // search goes on only through such tasks.
      TRY_STATUS(tx.exec(sql({"WITH RECURSIVE back(id) AS (SELECT ? UNION SELECT d.task_id FROM "
                              "task_dependencies d JOIN back b ON d.depends_on_task_id = b.id JOIN tasks t ON "
                              "t.id = d.task_id WHERE t.status = 'failed' AND t.cancel_requested = 0 AND "
                              "t.error_message = ?) UPDATE tasks SET ",
                              kBringBack, " WHERE id IN (SELECT id FROM back)"}),
                         {id, MsgDependencyFailed}));
      return {};
    }
    // Here the walk goes through dependents of any status, and the status test applies only to the
    // update. A failed task behind a succeeded one is therefore reached, and canceled dependents
    // come back as well.
    TRY_STATUS(tx.exec(sql({"WITH RECURSIVE back(id) AS (SELECT ? UNION SELECT d.task_id FROM task_dependencies d "
                            "JOIN back b ON d.depends_on_task_id = b.id) UPDATE tasks SET ",
                            kBringBack, " WHERE id IN (SELECT id FROM back) AND status IN ('failed','canceled')"}),
                       {id}));
    return {};
  });
}

// Settles what a stopped process left behind, in three steps. The narrow rules must come before
// the last one, which takes whatever is still running. Leases are not consulted: a running task is
// taken to be interrupted, so no worker may be active during the call.
Result<std::int64_t> TaskRepo::RecoverInterrupted(timefmt::TimePoint now) {
  now = storeTime(now);
  std::int64_t changed = 0;
  auto st = withTx(*db, [&](Tx& tx) -> Status {
    // The next step also stops pending and waiting tasks. A task that the newest compose depends
    // on is spared by the rn = 1 test, even if an older batch shares it.
    faultPoint("recover.begin");
    // 1. Active tasks of superseded long-video batches stop.
    TRY(auto r1, tx.exec(sql({kBatchMembers, "UPDATE tasks SET status = 'canceled', lease_until = NULL, "
                                             "next_attempt_at = NULL, error_message = ?, updated_at = "
                                             "CURRENT_TIMESTAMP WHERE status IN ",
                              kActive,
                              " AND id IN (SELECT id FROM ranked) AND id NOT IN (SELECT id FROM ranked WHERE rn = 1)"}),
                         {MsgSupersededBatch}));
    // The next step takes back the count of the interrupted run: attempt 3 of 3 becomes 2 and runs
    // again, where step 3 would mark it failed. Tasks with cancel_requested set are left for step
    // 3.
    faultPoint("recover.superseded");
    // 2. Interrupted local long-video steps and clone compositions continue
    //    without losing their attempt.
    TRY(auto r2,
        tx.exec("UPDATE tasks SET status = 'retry_wait', attempt = MAX(attempt - 1, 0), progress = 0, "
                "next_attempt_at = ?, lease_until = NULL, error_message = ?, updated_at = CURRENT_TIMESTAMP "
                "WHERE status = 'running' AND cancel_requested = 0 AND provider = 'local' AND ("
                "(kind IN ('normalize_segment','extract_last_frame','compose_normalized') AND project_id IN "
                "(SELECT id FROM projects WHERE category = 'long-video')) OR "
                "(kind = 'clone_compose' AND project_id IN (SELECT id FROM projects WHERE category = 'video-clone')))",
                {now, MsgRestartResuming}));
    // In the last step, attempt 1 of 3 becomes due again at now, attempt 3 of 3 fails, and a task
    // with cancel_requested set is canceled whatever its attempts. An error text already stored is
    // kept unless the task is canceled.
    faultPoint("recover.resumed");
    // 3. Every other interrupted run counts as an attempt.
    TRY(auto r3, tx.exec("UPDATE tasks SET "
                         "status = CASE WHEN cancel_requested <> 0 THEN 'canceled' "
                         "  WHEN attempt >= max_attempts THEN 'failed' ELSE 'retry_wait' END, "
                         "error_message = CASE WHEN cancel_requested <> 0 THEN ? "
                         "  WHEN error_message = '' THEN ? ELSE error_message END, "
                         "next_attempt_at = CASE WHEN cancel_requested = 0 AND attempt < max_attempts THEN ? "
                         "  ELSE NULL END, "
                         "lease_until = NULL, updated_at = CURRENT_TIMESTAMP WHERE status = 'running'",
                         {MsgCanceled, MsgRestartRecovered, now}));
    faultPoint("recover.rest");
    // Rows changed by one step are no longer running, and steps 2 and 3 take only running rows, so
    // no task is counted twice.
    changed = r1.changes + r2.changes + r3.changes;
    return {};
  });
  if (!st) return fail(st.error());
  faultPoint("recover.committed");
  return changed;
}

}  // namespace tavio::store
