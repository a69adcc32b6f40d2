// Task graphs, the one active replacement task, the recovery guards, Resume
// and the recovery of runs cut off by a stop of the program.
#include <gtest/gtest.h>

#include "task_fixture.h"

using namespace tavio;
using namespace tavio::test;
using store::Task;
using store::TaskSpec;

namespace {

// Drives the repository's graph, replacement and recovery operations and checks the rows they
// leave behind. A typical test stores a graph built with taskSpec, moves its rows into the wanted
// states with force, calls an operation and compares the statuses or the refusal message. The
// project ID picks the rules in play, since the fixture ties each project to a category: long for
// composition batches, clone for shots, repl for replacements. Creation order matters throughout,
// because the recovery rules ask which batch or task is the newest.
TaskSpec taskSpec(const std::string& id, const std::string& project, const std::string& kind,
              std::vector<std::string> deps = {}) {
  Task t;
  t.ID = id;
  t.ProjectID = project;
  t.Kind = kind;
  t.IdempotencyKey = "key-" + id;
  t.Provider = "local";
  return TaskSpec{t, std::move(deps)};
}

}  // namespace

class TaskGraphTest : public TaskRepoTest {
 protected:
  // Keeps the order of the given IDs, so a whole graph can be compared with one list.
  std::vector<std::string> statuses(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(status(id));
    return out;
  }
  void expectRefused(const Status& st, const std::string& message) {
    // Stops before error() is read on a success. It leaves just this helper, so the calling test
    // carries on after a failure.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
  }
};

TEST_F(TaskGraphTest, InvalidGraphsAreRefusedBeforeAnythingIsWritten) {
  // This row exists but belongs to another project, so depending on it must fail with the same
  // message as the missing ghost.
  create(task("stored-other", "other"));
  TaskSpec noKey = taskSpec("a", "img", "cut_segment");
  noKey.Task->IdempotencyKey = "";
  TaskSpec noID = taskSpec("", "img", "cut_segment");
  struct Case {
    int line;
    std::vector<TaskSpec> graph;
    std::string error;
  };
  // In the second case a valid task comes before the invalid one, and it must not be stored
  // either. The case with b and a in different projects shows that dependencies inside the graph
  // are held to one project too.
  const std::vector<Case> cases = {
      {__LINE__, {}, "任务图不能为空"},
      {__LINE__, {taskSpec("ok", "img", "cut_segment"), noKey}, "任务图包含无效任务"},
      {__LINE__, {noID}, "任务图包含无效任务"},
      {__LINE__, {TaskSpec{std::nullopt, {}}}, "任务图包含无效任务"},
      {__LINE__, {taskSpec("a", "img", "x"), taskSpec("a", "img", "y")}, "任务图包含重复 ID"},
      {__LINE__, {taskSpec("a", "img", "x", {"a"})}, "任务不能依赖自身"},
      {__LINE__, {taskSpec("b", "other", "x"), taskSpec("a", "img", "x", {"b"})}, "任务依赖不能跨项目"},
      {__LINE__, {taskSpec("a", "img", "x", {"stored-other"})}, "依赖任务 stored-other 不存在或跨项目"},
      {__LINE__, {taskSpec("a", "img", "x", {"ghost"})}, "依赖任务 ghost 不存在或跨项目"},
      {__LINE__, {taskSpec("a", "img", "x", {"b"}), taskSpec("b", "img", "x", {"a"})}, "任务图存在循环依赖"},
      // Checks run in their order over the whole list: a duplicate beats a self-dependency.
      {__LINE__, {taskSpec("a", "img", "x", {"a"}), taskSpec("a", "img", "y")}, "任务图包含重复 ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    auto r = repo->CreateDAG(c.graph);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The one row is the task stored at the start, so a graph that left even its first task behind
    // would show up here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_dependencies"), 0);
  }
}

// Calls the check directly, with no database. In the second graph d reaches a through both b and
// c, and meeting a task twice that way is no cycle. An ID that is not in the list, such as stored,
// cannot close one. In the last graph a stands apart from the loop of b, c and d, so a search from
// the first task alone would miss it.
TEST(TaskCycle, FoundWhateverTheOrderOfTheRoots) {
  struct Case {
    int line;
    std::vector<TaskSpec> graph;
    bool cycle;
  };
  const std::vector<Case> cases = {
      {__LINE__, {taskSpec("a", "p", "x"), taskSpec("b", "p", "x", {"a"}), taskSpec("c", "p", "x", {"b"})}, false},
      {__LINE__,
       {taskSpec("a", "p", "x"), taskSpec("b", "p", "x", {"a"}), taskSpec("c", "p", "x", {"a"}), taskSpec("d", "p", "x", {"b", "c"})},
       false},
      {__LINE__, {taskSpec("a", "p", "x", {"c"}), taskSpec("b", "p", "x", {"a"}), taskSpec("c", "p", "x", {"b"})}, true},
      {__LINE__, {taskSpec("a", "p", "x", {"stored"}), taskSpec("b", "p", "x", {"a", "stored"})}, false},
      {__LINE__, {taskSpec("a", "p", "x"), taskSpec("b", "p", "x", {"c"}), taskSpec("c", "p", "x", {"d"}), taskSpec("d", "p", "x", {"b"})},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(store::hasTaskCycle(c.graph), c.cycle);
    // Reversing the list makes the search begin at another task; the answer must not depend on
    // that.
    std::vector<TaskSpec> reversed(c.graph.rbegin(), c.graph.rend());
    EXPECT_EQ(store::hasTaskCycle(reversed), c.cycle);
  }
}

TEST_F(TaskGraphTest, GraphIsStoredWithOneAttemptEachAndReadBackInListOrder) {
  TaskSpec n2 = taskSpec("n2", "img", "normalize_segment");
  // Set on this task alone, to tell a given value from the default: n1 ends up with 1 attempt,
  // while n2 keeps its 2.
  n2.Task->MaxAttempts = 2;
  n2.Task->Progress = 0.5;
  auto r = repo->CreateDAG({taskSpec("n1", "img", "normalize_segment"), n2,
                            taskSpec("c", "img", "compose_normalized", {"n1", "n2"})});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& t : *r) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "c"}));
  EXPECT_EQ((*r)[0].MaxAttempts, 1);
  EXPECT_EQ((*r)[1].MaxAttempts, 2);
  EXPECT_EQ((*r)[1].Progress, 0.5) << "every field of the record is stored";
  EXPECT_EQ((*r)[2].Status, "pending");
  EXPECT_EQ((*r)[2].PayloadJSON, "{}");
  // One row per edge: c waits for both n1 and n2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_dependencies WHERE task_id = 'c'"), 2);
}

TEST_F(TaskGraphTest, GraphIsAllOrNothingWhenAnInsertFails) {
  create(task("taken"));
  TaskSpec clash = taskSpec("n3", "img", "normalize_segment");
  // This is the key that the stored task got from its ID, so the insert breaks the unique
  // constraint although the ID n3 is new.
  clash.Task->IdempotencyKey = "key-taken";
  auto r = repo->CreateDAG({taskSpec("n1", "img", "normalize_segment"), taskSpec("n2", "img", "normalize_segment", {"n1"}),
                            clash, taskSpec("c", "img", "compose_normalized", {"n1", "n2", "n3"})});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("UNIQUE"), std::string::npos) << r.error().message();
  // The tasks n1 and n2 stand before the clash in the list, yet neither they nor the edge between
  // them may remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_dependencies"), 0);
}

TEST_F(TaskGraphTest, LongVideoCompositionWaitsForTheProjectsActiveTasks) {
  create(task("old", "long", "normalize_segment"));
  // A task waiting for its next try still counts as active. The img project gets the same setup,
  // so the category is what decides between the two.
  force("old", "status = 'retry_wait'");
  create(task("old-img", "img", "normalize_segment"));
  force("old-img", "status = 'retry_wait'");
  // The tag keeps IDs and keys apart, so the graphs of both projects can be stored side by side.
  auto graph = [](const std::string& project, const std::string& tag) {
    return std::vector<TaskSpec>{taskSpec("n-" + tag, project, "normalize_segment"),
                                 taskSpec("c-" + tag, project, "compose_normalized", {"n-" + tag})};
  };
  auto refused = repo->CreateDAG(graph("long", "l"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "项目已有未完成的合成任务");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE project_id = 'long'"), 1);
  EXPECT_TRUE(repo->CreateDAG(graph("img", "i"))) << "other categories are not held back";
  // A failed task is no longer active. The same graph can then be sent again under the same IDs,
  // because the refused call stored nothing.
  force("old", "status = 'failed'");
  EXPECT_TRUE(repo->CreateDAG(graph("long", "l"))) << "the graph's own tasks never count";
}

TEST_F(TaskGraphTest, OnlyOneReplacementTaskIsActivePerProject) {
  Task first = task("r1", "repl", "video_replacement", "video-service");
  first.PayloadJSON = R"({"category":"char-replace","source_id":"a","image_id":"b","target":"t","start":0,"end":5})";
  first.MaxAttempts = 4;
  auto a = repo->CreateReplacement(first);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Status, "pending");
  EXPECT_EQ(a->Kind, "video_replacement");
  EXPECT_EQ(a->MaxAttempts, 4);
  ASSERT_TRUE(repo->Start("r1", now, 120s));

  Task again = first;
  // A new ID and key with the same payload count as a repeat of the request: the caller gets the
  // running r1 back and no row is added.
  again.ID = again.IdempotencyKey = "r2";
  auto same = repo->CreateReplacement(again);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->ID, "r1");
  EXPECT_EQ(same->Status, "running");

  Task other = again;
  // Differs from the first payload in the target alone, u instead of t, which is enough to make it
  // another request.
  other.PayloadJSON = R"({"category":"char-replace","source_id":"a","image_id":"b","target":"u","start":0,"end":5})";
  auto busy = repo->CreateReplacement(other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "已有替换任务在处理，请等待结束后再提交");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);

  // The checkpoint has to be written before Fail, since it is accepted only while the task runs.
  ASSERT_TRUE(repo->CheckpointReplacement("r1", R"({"video_asset_no":"v1"})"));
  ASSERT_TRUE(repo->Fail("r1", "bad"));
  // With r1 failed, nothing is active in the project, so the request refused a moment ago now goes
  // through as r2.
  auto next = repo->CreateReplacement(other);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->ID, "r2");

  // An older replacement task cannot be resumed past a newer one, but Retry may.
  expectRefused(repo->Resume("r1"), "已有更新的替换任务");
  ASSERT_TRUE(repo->Retry("r1"));
  Task back = get("r1");
  EXPECT_EQ(back.Status, "pending");
  EXPECT_EQ(back.ResultJSON, R"({"video_asset_no":"v1"})") << "the upload checkpoint survives";
}

// Goes through the ways to be refused in turn: not started yet, canceled after the start, and
// running but of another kind. All three give the same message.
TEST_F(TaskGraphTest, CheckpointOnlyWhileTheReplacementRuns) {
  Task r = task("r", "repl", "video_replacement", "video-service");
  r.MaxAttempts = 4;
  ASSERT_TRUE(repo->CreateReplacement(r));
  expectRefused(repo->CheckpointReplacement("r", "{}"), "替换任务已停止");
  ASSERT_TRUE(repo->Start("r", now, 120s));
  ASSERT_TRUE(repo->Cancel("r"));
  expectRefused(repo->CheckpointReplacement("r", "{}"), "替换任务已停止");
  create(task("probe", "repl", "media_probe"));
  // Started first, so that the kind is the one thing left to refuse.
  ASSERT_TRUE(repo->Start("probe", now, 120s));
  expectRefused(repo->CheckpointReplacement("probe", "{}"), "替换任务已停止");
}

// Long-video project: batch 1 (N1, N2 → C1), then a newer batch 2 (N3 → C2).
class LongVideoBatches : public TaskGraphTest {
 protected:
  void SetUp() override {
    // Has to run first, as it opens the database and adds the projects that the graphs refer to.
    TaskGraphTest::SetUp();
    ASSERT_TRUE(repo->CreateDAG({taskSpec("N1", "long", "normalize_segment"), taskSpec("N2", "long", "normalize_segment"),
                                 taskSpec("C1", "long", "compose_normalized", {"N1", "N2"})}));
    // Batch 1 must be finished before the next graph is stored, because a composition in a
    // long-video project is refused while older tasks are active.
    force("N1", "status = 'failed', error_message = 'ffmpeg failed'");
    force("N2", "status = 'succeeded'");
    // This message marks C1 as failed through its dependency and not by itself; Resume goes by
    // that difference in long-video projects.
    force("C1", "status = 'failed', error_message = ?", {std::string(store::MsgDependencyFailed)});
    ASSERT_TRUE(repo->CreateDAG({taskSpec("N3", "long", "normalize_segment"),
                                 taskSpec("C2", "long", "compose_normalized", {"N3"})}));
    // The attempt is set to 1 so that a later reset to 0 can be seen.
    force("N3", "status = 'failed', error_message = 'ffmpeg failed', attempt = 1");
    force("C2", "status = 'failed', error_message = ?", {std::string(store::MsgDependencyFailed)});
  }
};

TEST_F(LongVideoBatches, OnlyTheNewestBatchCanBeBroughtBack) {
  // Resume and Retry are held to the same guards here. C2 belongs to the newest batch and passes
  // the first guard, but is stopped because N3 before it has not succeeded.
  for (auto op : {&store::TaskRepo::Resume, &store::TaskRepo::Retry}) {
    expectRefused(((*repo).*op)("N1"), "已有更新的合成批次，请在最新批次恢复任务");
    expectRefused(((*repo).*op)("C1"), "已有更新的合成批次，请在最新批次恢复任务");
    expectRefused(((*repo).*op)("C2"), "请先恢复未完成的前置任务");
  }
  EXPECT_EQ(statuses({"N1", "C1", "N3", "C2"}), (std::vector<std::string>{"failed", "failed", "failed", "failed"}));
}

// C2 comes back because it depends on N3 and carries the dependency message. C1 carries the same
// message but hangs on other tasks, so it stays failed.
TEST_F(LongVideoBatches, ResumeBringsBackOnlyTheTasksThatFailedBecauseOfIt) {
  ASSERT_TRUE(repo->Resume("N3"));
  EXPECT_EQ(statuses({"N3", "C2"}), (std::vector<std::string>{"pending", "pending"}));
  Task n3 = get("N3");
  EXPECT_EQ(n3.Attempt, 0);
  EXPECT_EQ(n3.ErrorMessage, "");
  EXPECT_EQ(statuses({"N1", "C1"}), (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(LongVideoBatches, ResumeLeavesACanceledOrOwnFailureDependentAlone) {
  // A task that the user canceled must not start again just because the one before it does.
  force("C2", "status = 'canceled', cancel_requested = 1");
  ASSERT_TRUE(repo->Resume("N3"));
  EXPECT_EQ(statuses({"N3", "C2"}), (std::vector<std::string>{"pending", "canceled"}));
  // The first Resume left N3 pending, and Resume accepts only failed or canceled tasks, so it is
  // failed again for the second round.
  force("N3", "status = 'failed'");
  // Clears the cancel flag, which leaves the error message as the one thing that keeps C2 from
  // coming back.
  force("C2", "status = 'failed', cancel_requested = 0, error_message = 'own reason'");
  ASSERT_TRUE(repo->Resume("N3"));
  EXPECT_EQ(statuses({"N3", "C2"}), (std::vector<std::string>{"pending", "failed"}));
}

// The effect runs down the chain: d depends on c and not on n, yet it returns with them. Its own
// failure reason does not hold it back, unlike in a long-video project. The succeeded task keeps
// its result and is not run again.
TEST_F(TaskGraphTest, ResumeOutsideLongVideoBringsBackEveryFailedOrCanceledDependent) {
  ASSERT_TRUE(repo->CreateDAG({taskSpec("n", "img", "normalize_segment"), taskSpec("c", "img", "compose_normalized", {"n"}),
                               taskSpec("d", "img", "media_probe", {"c"}), taskSpec("ok", "img", "media_probe", {"n"})}));
  force("n", "status = 'failed', attempt = 1, error_message = 'x', result_json = '{\"k\":1}'");
  force("c", "status = 'canceled', cancel_requested = 1");
  force("d", "status = 'failed', error_message = 'own reason'");
  force("ok", "status = 'succeeded'");
  ASSERT_TRUE(repo->Resume("n"));
  EXPECT_EQ(statuses({"n", "c", "d", "ok"}), (std::vector<std::string>{"pending", "pending", "pending", "succeeded"}));
  Task c = get("c");
  EXPECT_FALSE(c.CancelRequested);
  // Work already recorded for the task is kept when it comes back.
  EXPECT_EQ(get("n").ResultJSON, R"({"k":1})");
  // After the first call n is pending, so a second one has nothing to recover.
  expectRefused(repo->Resume("n"), "只能恢复失败或已取消任务");
}

TEST_F(TaskGraphTest, CloneRecoveryFollowsTheNewestTaskOfEachShot) {
  // Writes the shot into the payload, which is where these tasks carry it; two tasks with the same
  // ShotID compete for being the newest of that shot.
  auto shotTask = [&](const std::string& id, const std::string& shot, const std::string& st) {
    Task t = task(id, "clone", "clone_shot_video", "video-service");
    t.PayloadJSON = R"({"ShotID":")" + shot + R"(","Prompt":"p"})";
    t.Status = st;
    create(t);
  };
  // Each older task is stored before its newer rival, and s2 after both S1 tasks, so s2 is newer
  // than s1-new but of another shot.
  shotTask("s1-old", "S1", "pending");
  force("s1-old", "status = 'failed'");
  shotTask("s1-new", "S1", "pending");
  force("s1-new", "status = 'failed'");
  shotTask("s2", "S2", "pending");
  force("s2", "status = 'canceled'");
  create(task("compose-old", "clone", "clone_compose"));
  force("compose-old", "status = 'failed'");
  create(task("compose-new", "clone", "clone_compose"));
  force("compose-new", "status = 'failed'");

  for (auto op : {&store::TaskRepo::Resume, &store::TaskRepo::Retry}) {
    expectRefused(((*repo).*op)("s1-old"), "已有更新的镜头或合成任务");
    expectRefused(((*repo).*op)("compose-old"), "已有更新的镜头或合成任务");
  }
  // A newer task of another shot does not hide the newest of this shot.
  ASSERT_TRUE(repo->Resume("s1-new"));
  // While anything of the project is active, nothing else comes back.
  expectRefused(repo->Resume("s2"), "请等待当前视频复刻任务完成");
  // Compositions are held back like shots: s1-new is pending again, and one active task blocks the
  // whole project.
  expectRefused(repo->Retry("compose-new"), "请等待当前视频复刻任务完成");
  // Canceling the pending task leaves nothing active, so the composition refused just before is
  // now accepted.
  ASSERT_TRUE(repo->Cancel("s1-new"));
  ASSERT_TRUE(repo->Retry("compose-new"));
}

TEST_F(TaskGraphTest, RecoveryAfterAStopFollowsTheRecoveryRules) {
  // Long-video project: superseded batch 1 (N1 → C1), newest batch 2 (N2 → C2).
  ASSERT_TRUE(repo->CreateDAG({taskSpec("N1", "long", "normalize_segment"),
                               taskSpec("C1", "long", "compose_normalized", {"N1"})}));
  // Both tasks of batch 1 must be finished while batch 2 is stored, or that graph would be
  // refused. N1 is set to running only afterwards.
  force("N1", "status = 'succeeded'");
  force("C1", "status = 'failed'");
  ASSERT_TRUE(repo->CreateDAG({taskSpec("N2", "long", "normalize_segment"),
                               taskSpec("C2", "long", "compose_normalized", {"N2"})}));
  force("N1", "status = 'running', attempt = 1");  // an old batch's task still running
  // The single allowed attempt is used up, yet N2 must get a new run. Its lease lasts until 60
  // seconds from now and recovery happens at 5, so recovery does not wait for leases to run out.
  force("N2", "status = 'running', attempt = 1, max_attempts = 1, progress = 0.4, lease_until = ?",
        {timefmt::dbTime(now + 60s)});
  // Cloud video tasks cut off mid-run.
  for (auto [id, attempt, msg] : std::vector<std::tuple<const char*, int, const char*>>{
           {"v2", 2, ""}, {"v2msg", 2, "earlier"}, {"v4", 4, ""}}) {
    create(task(id, "img", "image_to_video", "video-service"));
    // The pairs are chosen around the limit of 4: two attempts leave room for another try, four do
    // not.
    force(id, "status = 'running', attempt = ?, max_attempts = 4, error_message = ?", {attempt, msg});
  }
  create(task("asked", "img", "cut_segment"));
  // A cancel request that was still open at the stop wins over a retry, so this task must end as
  // canceled.
  force("asked", "status = 'running', attempt = 1, cancel_requested = 1");
  create(task("cc", "clone", "clone_compose"));
  force("cc", "status = 'running', attempt = 1");
  create(task("idle", "img", "cut_segment"));

  // Later than now, so that the expected due time can only come from the argument.
  const timefmt::TimePoint at = now + 5s;
  auto n = repo->RecoverInterrupted(at);
  ASSERT_TRUE(n) << n.error().message();
  // The rows left running are N1, N2, v2, v2msg, v4, asked and cc. The others are not counted.
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE status = 'running'"), 0);

  struct Want {
    const char* id;
    const char* status;
    int attempt;
    const char* error;
    std::string next;
  };
  const std::string due = timefmt::dbTime(at);
  // Compositions and their segments start over, so N2 and cc go from attempt 1 back to 0. The
  // cloud video tasks keep their count, so v4 with 4 of 4 fails while v2 waits for another try. An
  // error already recorded, as in v2msg, is not replaced by the restart message. Tasks to be
  // retried are due at once, at the time of the recovery.
  const std::vector<Want> wants = {
      {"N1", "canceled", 1, "已有更新的合成批次，旧任务已停止", "NULL"},
      {"C1", "failed", 0, "", "NULL"},
      {"N2", "retry_wait", 0, "客户端重启，正在恢复任务", due},
      {"C2", "pending", 0, "", "NULL"},
      {"v2", "retry_wait", 2, "客户端重启，任务已恢复", due},
      {"v2msg", "retry_wait", 2, "earlier", due},
      {"v4", "failed", 4, "客户端重启，任务已恢复", "NULL"},
      {"asked", "canceled", 1, "任务已取消", "NULL"},
      {"cc", "retry_wait", 0, "客户端重启，正在恢复任务", due},
      {"idle", "pending", 0, "", "NULL"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    Task t = get(w.id);
    EXPECT_EQ(t.Status, w.status);
    EXPECT_EQ(t.Attempt, w.attempt);
    EXPECT_EQ(t.ErrorMessage, w.error);
    EXPECT_EQ(dbText(t.NextAttemptAt), w.next);
    // No task may keep a lease, including N2, whose lease had not run out.
    EXPECT_FALSE(t.LeaseUntil.has_value());
  }
  // Was 0.4 before the stop; the new run counts from the beginning.
  EXPECT_EQ(get("N2").Progress, 0);
  EXPECT_TRUE(get("asked").CancelRequested);

  // A second recovery finds nothing to do.
  const std::string before = snapshot("N2") + snapshot("v2") + snapshot("idle");
  // An hour later the waiting tasks are past their due time, but recovery deals with interrupted
  // runs and leaves them as they are.
  EXPECT_EQ(repo->RecoverInterrupted(at + 1h).value(), 0);
  EXPECT_EQ(snapshot("N2") + snapshot("v2") + snapshot("idle"), before);
}

// The shared task hangs under both C1 and the newer C2, and the link to the newest composition is
// enough to keep it. A task that no composition depends on, like loose, belongs to no batch and is
// left alone as well.
TEST_F(TaskGraphTest, ATaskSharedWithTheNewestBatchIsNotSuperseded) {
  ASSERT_TRUE(repo->CreateDAG({taskSpec("shared", "long", "extract_last_frame"),
                               taskSpec("C1", "long", "compose_normalized", {"shared"})}));
  force("C1", "status = 'failed'");
  // Stored beside the graph check (as the drama composition stores its own).
  create(*taskSpec("C2", "long", "compose_normalized").Task, {"shared"});
  create(task("loose", "long", "media_probe"));
  EXPECT_EQ(repo->RecoverInterrupted(now).value(), 0);
  EXPECT_EQ(statuses({"shared", "C2", "loose"}), (std::vector<std::string>{"pending", "pending", "pending"}));
}
