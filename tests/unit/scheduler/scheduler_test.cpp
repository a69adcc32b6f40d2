// The scheduler over a real task table: what each handler outcome records,
// cancellation of the task in hand, stop and restart, run order, and that no
// mix of Start, Stop and Cancel ever lets two tasks into the handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/format.h"
#include "scheduler/scheduler.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "test_env.h"
#include "test_limits.h"

using namespace tavio;
using namespace std::chrono_literals;
using scheduler::ErrTaskIncomplete;
using scheduler::ErrTaskWaiting;
using Outcome = ::tavio::Result<scheduler::Result>;
using Step = std::function<Outcome(const Context&, const store::Task&)>;

namespace {

// The lambda copies its arguments, because the handler stores the step and calls it long after
// this function has returned. An empty document is recorded as "{}".
Step ok(std::string doc = "", std::string provider = "local", bool simulation = false) {
  return [=](const Context&, const store::Task&) -> Outcome {
    scheduler::Result r;
    r.JSON = doc;
    r.Provider = provider;
    r.Simulation = simulation;
    return r;
  };
}
Step failWith(Error e) {
  return [=](const Context&, const store::Task&) -> Outcome { return fail(e); };
}
// An empty remote number makes the faulty answer that the outcome table expects to be treated as a
// failed run.
Step pending(std::string remote) {
  return [=](const Context&, const store::Task&) -> Outcome {
    scheduler::Result r;
    r.Pending = true;
    r.RemoteTaskNo = remote;
    r.Provider = "video-service";
    r.Simulation = true;
    return r;
  };
}
// Waits until the task's context is cancelled (at most 10 s), then answers `then`.
Step blockUntilCancelled(Step then = nullptr) {
  return [=](const Context& ctx, const store::Task& t) -> Outcome {
    // Returns early once the context is cancelled, so the answer below arrives after the
    // cancellation, as from a handler that noticed it late.
    ctx.sleepFor(10s);
    if (then) return then(ctx, t);
    return fail(ctx.errOr());
  };
}

// A handler that plays a script per task (its last step repeats), records
// every call and counts how many calls are inside it at once.
class ScriptedHandler : public scheduler::Handler {
 public:
  // Poll and Run share one path and differ only in the word recorded, which is how the tests see
  // which of them the scheduler chose.
  Outcome Poll(const Context& ctx, const store::Task& t) override { return call("Poll", ctx, t); }
  Outcome Run(const Context& ctx, const store::Task& t) override { return call("Run", ctx, t); }

  void script(const std::string& id, std::vector<Step> steps) {
    std::lock_guard lk(mu);
    scripts[id] = std::move(steps);
  }
  // "Run:<attempt>:<remote>:<message>" per call of the task, joined by "|".
  std::string callsOf(const std::string& id) {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& c : calls)
      if (c.first == id) out += (out.empty() ? "" : "|") + c.second;
    return out;
  }
  // Holds one entry per call, so a task that runs twice appears twice.
  std::vector<std::string> order() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  int entered() const { return entries.load(); }

  std::atomic<int> inside{0}, maxInside{0}, entries{0};
  std::atomic<int> delayMs{0};
  // Guards the maps and vectors below, which the scheduler's thread and the test both use. The
  // counters above are atomic and need no lock.
  std::mutex mu;
  std::map<std::string, std::vector<Step>> scripts;
  std::vector<std::pair<std::string, std::string>> calls;
  std::map<std::string, bool> returnedOk;
  // Tasks that were called again after a finished, successful answer; it has to stay empty.
  std::vector<std::string> runAfterOk;

 private:
  Outcome call(const char* kind, const Context& ctx, const store::Task& t) {
    int now = ++inside;
    // Raises maxInside to now without losing a higher value from another thread. A failed exchange
    // reloads m, so the loop ends once the value is stored or another thread has stored one at
    // least as high.
    for (int m = maxInside.load(); now > m && !maxInside.compare_exchange_weak(m, now);) {
    }
    // Copied out under the lock and called after it is released, so a test can read callsOf()
    // while the step blocks.
    Step step;
    {
      std::lock_guard lk(mu);
      if (returnedOk[t.ID]) runAfterOk.push_back(t.ID);
      int n = 0;
      // Counts earlier calls only, as the present one is added afterwards. With two steps, calls
      // one, two and three take steps 0, 1 and 1.
      for (const auto& c : calls) n += c.first == t.ID;
      calls.emplace_back(t.ID, format("%s:%d:%s:%s", kind, t.Attempt, t.RemoteTaskNo, t.ErrorMessage));
      auto it = scripts.find(t.ID);
      if (it != scripts.end() && !it->second.empty())
        step = it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
    }
    // Raised after the call is recorded, so a test that has seen entered() grow also finds the
    // call in callsOf().
    ++entries;
    // Work that does not look at its context for a while: a stop waits for it.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    Outcome out = step ? step(ctx, t) : ok()(ctx, t);
    {
      std::lock_guard lk(mu);
      // A pending answer is no end: the same task is expected back through Poll.
      if (out && !out->Pending) returnedOk[t.ID] = true;
    }
    --inside;
    return out;
  }
};

// Moves on ten minutes at every reading, so every back-off has passed by the next claim.
struct JumpingClock {
  // Shared, so that copies of the clock go on counting together. The third reading, for example,
  // is the real time plus 30 minutes.
  std::shared_ptr<std::atomic<std::int64_t>> n = std::make_shared<std::atomic<std::int64_t>>(0);
  timefmt::TimePoint operator()() const { return std::chrono::system_clock::now() + (++*n) * 10min; }
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Uses a real database file per test and inserts the project that the tasks from add() belong
  // to.
  void SetUp() override {
    auto opened = store::OpenDB(test::tempDir("sched") / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(db->exec("INSERT INTO projects (id, category, title, status, duration) VALUES ('p', 'img-to-video', 'p', '', '')"));
    repo = std::make_shared<store::TaskRepo>(db);
    handler = std::make_shared<ScriptedHandler>();
  }
  // The scheduler stops before the database closes, so its loop cannot use a closed one. The null
  // checks cover a SetUp that failed halfway.
  void TearDown() override {
    if (sched) sched->Stop();
    sched.reset();
    if (db) (void)db->Close();
  }

  // Kept in the fixture too, so TearDown can stop it when a test ends early on a failed assertion.
  std::shared_ptr<scheduler::Scheduler> makeScheduler() {
    scheduler::Options o;
    o.interval = 10ms;
    o.now = JumpingClock{};
    sched = scheduler::New(repo, handler, o);
    return sched;
  }

  // The id doubles as the idempotency key, so tasks with different ids are never taken for the
  // same one. Callers add a dependency before the task that waits for it.
  void add(const std::string& id, int maxAttempts, std::vector<std::string> deps = {}) {
    store::Task t;
    t.ID = t.IdempotencyKey = id;
    t.ProjectID = "p";
    t.Kind = "media_probe";
    t.Provider = "local";
    t.MaxAttempts = maxAttempts;
    auto r = repo->Create(t, deps);
    ASSERT_TRUE(r) << r.error().message();
  }
  store::Task row(const std::string& id) {
    auto t = repo->Get(id);
    EXPECT_TRUE(t && *t) << id;
    // On a failed read the expectation above reports it and an empty task is returned, so the
    // caller does not dereference nothing.
    return t && *t ? **t : store::Task{};
  }
  static bool finalStatus(const std::string& s) { return s == "succeeded" || s == "failed" || s == "canceled"; }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    return test::waitUntil(pred, limit);
  }
  bool waitFinal(const std::string& id) {
    return waitFor([&] { return finalStatus(row(id).Status); });
  }

  Context ctx = Context::background();
  std::shared_ptr<store::DB> db;
  std::shared_ptr<store::TaskRepo> repo;
  std::shared_ptr<ScriptedHandler> handler;
  std::shared_ptr<scheduler::Scheduler> sched;
};

// One row of the outcome table: the script to play, the calls it should lead to, and what the task
// row holds at the end.
struct OutcomeCase {
  const char* name;
  int maxAttempts;
  std::vector<Step> steps;
  std::string calls;
  std::string status;
  int attempt;
  std::string message;
  std::string result;
  std::string remote;
  std::string provider;
  std::string dependent;  // the status of a task waiting for it
};

TEST_F(SchedulerTest, EachHandlerOutcomeIsRecordedByTheOutcomeTable) {
  const std::string dep = "依赖任务失败或取消";
  // The stored message is the whole wrapped text: the text of ErrTaskWaiting, a colon and the
  // detail from the handler.
  const std::string waitMsg = "任务需要登录后才能继续: 未登录";
  // The attempt numbers in the calls carry the rule. With one attempt allowed, the waiting task
  // still runs twice as "Run:1", and the remote job goes from "Run:1" to "Poll:1", so neither
  // costs an attempt. A plain failure does: with three allowed it gives Run:1, Run:2 and Run:3,
  // each later run seeing the previous message.
  const std::vector<OutcomeCase> cases = {
      {"a plain failure is retried until the attempts run out", 3, {failWith(Error("坏了"))},
       "Run:1::|Run:2::坏了|Run:3::坏了", "failed", 3, "坏了", "{}", "", "", "failed"},
      {"an incomplete job fails at once although attempts remain", 3,
       {failWith(errorf("%w: 无结果", Error(ErrTaskIncomplete)))}, "Run:1::", "failed", 1, "生成未完成: 无结果", "{}",
       "", "", "failed"},
      {"a waiting task goes back to pending with its attempt", 1,
       {failWith(errorf("%w: 未登录", Error(ErrTaskWaiting))), ok(R"({"a":1})")}, "Run:1::|Run:1::" + waitMsg,
       "succeeded", 1, "", R"({"a":1})", "", "local", "succeeded"},
      {"a started remote job is polled next without costing an attempt", 1, {pending("R1"), ok()},
       "Run:1::|Poll:1:R1:", "succeeded", 1, "", "{}", "R1", "local", "succeeded"},
      {"a pending answer without any number is a failed run", 2, {pending(""), ok()},
       "Run:1::|Run:2::远端任务未返回 task_no", "succeeded", 2, "", "{}", "", "local", "succeeded"},
      {"a result document that is not JSON is a failed run", 2, {ok("nope{"), ok(R"({"b":2})", "video-service", true)},
       "Run:1::|Run:2::任务结果不是有效 JSON", "succeeded", 2, "", R"({"b":2})", "", "video-service", "succeeded"},
      {"an error that wraps a context cancellation cancels the running row", 3,
       {failWith(errorf("媒体命令失败: %w", Error(ErrCanceled)))}, "Run:1::", "canceled", 1, "", "{}", "", "",
       "failed"},
  };
  makeScheduler();
  // One scheduler serves all the cases and is started and stopped for each. Tasks and script are
  // in place before Start, and the tasks of earlier cases are already final, so only the new pair
  // can run.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(i), after = "after" + std::to_string(i);
    add(id, c.maxAttempts);
    // Has no script and so succeeds if it is run; it can end as failed only because of the task it
    // waits for.
    add(after, 1, {id});
    handler->script(id, c.steps);
    sched->Start(ctx);
    ASSERT_TRUE(waitFinal(id) && waitFinal(after)) << row(id).Status << " " << row(after).Status;
    sched->Stop();
    store::Task t = row(id);
    EXPECT_EQ(handler->callsOf(id), c.calls);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Attempt, c.attempt);
    EXPECT_EQ(t.ErrorMessage, c.message);
    EXPECT_EQ(t.ResultJSON, c.result);
    EXPECT_EQ(t.RemoteTaskNo, c.remote);
    if (c.status == "succeeded") {
      EXPECT_EQ(t.Provider, c.provider);
    }
    // Holds although nobody called Cancel: the handler's cancellation error alone marks the row as
    // requested.
    EXPECT_EQ(t.CancelRequested, c.status == "canceled");
    EXPECT_EQ(row(after).Status, c.dependent);
    if (c.dependent == "failed") {
      EXPECT_EQ(row(after).ErrorMessage, dep);
    }
  }
  EXPECT_EQ(handler->maxInside.load(), 1);
}

TEST_F(SchedulerTest, CancellingTheTaskInHandKeepsItCanceledWhateverTheHandlerAnswers) {
  // The null step makes blockUntilCancelled return the context's own error.
  const std::vector<std::pair<const char*, Step>> answers = {
      {"success", ok(R"({"late":true})")},
      {"a cancellation error", nullptr},
      {"a plain error", failWith(Error("后来失败"))},
  };
  makeScheduler();
  sched->Start(ctx);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].first);
    const std::string id = "c" + std::to_string(i), after = "d" + std::to_string(i);
    // The scheduler is already running, so the script has to be in place before the task is added,
    // or the task could run with the default answer.
    handler->script(id, {blockUntilCancelled(answers[i].second)});
    // Read before the task is added, so any growth means that this task has entered the handler.
    const int before = handler->entered();
    add(id, 3);
    add(after, 1, {id});
    ASSERT_TRUE(waitFor([&] { return handler->entered() > before; }));
    // What CancelTask does: the row first, then the context.
    ASSERT_TRUE(repo->Cancel(id));
    sched->Cancel(id);
    ASSERT_TRUE(waitFor([&] { return row(after).Status == "failed"; }));
    store::Task t = row(id);
    EXPECT_EQ(t.Status, "canceled");
    EXPECT_TRUE(t.CancelRequested);
    EXPECT_EQ(t.ResultJSON, "{}");
    // Two attempts were left, but a cancelled task is not run again.
    EXPECT_EQ(handler->callsOf(id), "Run:1::");
    EXPECT_EQ(row(after).ErrorMessage, "依赖任务失败或取消");
  }
}

// The fault hook is a plain function pointer and cannot capture, so the repository reaches it
// through this global.
store::TaskRepo* g_cancelRepo = nullptr;
void cancelOnClaim(const char* point) {
  // Cancels the row between the committed claim and the handler call; other points pass through.
  if (g_cancelRepo && std::string_view(point) == "claim.committed") (void)g_cancelRepo->Cancel("x");
}

TEST_F(SchedulerTest, ATaskCanceledRightAfterItsClaimNeverReachesTheHandler) {
  add("x", 3);
  add("y", 1, {"x"});
  g_cancelRepo = repo.get();
  // Set before Start and cleared after Stop, so the scheduler's thread never sees the hook or the
  // global change under it.
  store::setTaskFaultHook(&cancelOnClaim);
  makeScheduler()->Start(ctx);
  bool failed = waitFor([&] { return row("y").Status == "failed"; });
  sched->Stop();
  store::setTaskFaultHook(nullptr);
  g_cancelRepo = nullptr;
  // Asserted after the clean-up: a failure returns from the test at once and would otherwise leave
  // the hook installed for later tests.
  ASSERT_TRUE(failed);
  EXPECT_EQ(row("x").Status, "canceled");
  EXPECT_EQ(handler->callsOf("x"), "");
  // Covers "y" as well, which fails through its dependency without ever being run.
  EXPECT_EQ(handler->entered(), 0);
}

TEST_F(SchedulerTest, StopLeavesTheTaskInHandRunningAndTheNextStartRecoversIt) {
  // Stopping a stopped scheduler returns at once, so does a second Stop.
  makeScheduler()->Stop();
  sched->Stop();
  // Two attempts, because the interrupted run uses up the first and the recovered one needs the
  // second.
  add("s", 2);
  handler->script("s", {blockUntilCancelled(), ok()});
  sched->Start(ctx);
  sched->Start(ctx);  // the second start is no second loop
  ASSERT_TRUE(waitFor([&] { return handler->entered() == 1; }));
  // Cancels the context, which frees the blocked step. Unlike a cancelled task, the row must stay
  // running with its lease, so that the next Start can tell it was interrupted.
  sched->Stop();
  sched->Stop();
  store::Task t = row("s");
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.Attempt, 1);
  EXPECT_TRUE(t.LeaseUntil.has_value());

  sched->Start(ctx);
  ASSERT_TRUE(waitFinal("s"));
  EXPECT_EQ(row("s").Status, "succeeded");
  // The interrupted run counts; the recovery's notice is what the next run sees.
  EXPECT_EQ(handler->callsOf("s"), "Run:1::|Run:2::客户端重启，任务已恢复");
  EXPECT_EQ(handler->maxInside.load(), 1);
}

TEST_F(SchedulerTest, TheFirstTickComesOneIntervalAfterTheStart) {
  // Ready before Start, so the time until the handler is entered comes from the scheduler's first
  // interval.
  add("f", 1);
  scheduler::Options o;
  o.interval = 300ms;
  // Uses the default clock, as no back-off has to be skipped here.
  sched = scheduler::New(repo, handler, o);
  const auto started = std::chrono::steady_clock::now();
  sched->Start(ctx);
  ASSERT_TRUE(waitFor([&] { return handler->entered() == 1; }));
  // The bound lies 10 ms under the interval to allow for small differences in timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
}

// a runs, then c, which fails its only attempt. b waits for c and e for b, so both fail without
// being run, while d still gets its turn. The handler therefore sees a, c, d.
TEST_F(SchedulerTest, TasksRunInCreationOrderOnceTheirDependenciesSucceeded) {
  add("a", 1);
  add("c", 1);
  add("b", 1, {"c"});  // created before d, but waits for c
  add("d", 1);
  handler->script("c", {failWith(Error("c 失败"))});
  add("e", 1, {"b"});
  makeScheduler()->Start(ctx);
  // Waits for both ends, since the failing chain and d can finish in either order.
  ASSERT_TRUE(waitFor([&] { return row("e").Status == "failed" && finalStatus(row("d").Status); }));
  EXPECT_EQ(handler->order(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(row("b").ErrorMessage, "依赖任务失败或取消");
  EXPECT_EQ(row("e").ErrorMessage, "依赖任务失败或取消");
}

TEST_F(SchedulerTest, ConcurrentStartStopAndCancelNeverLetTwoTasksIntoTheHandler) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "k" + std::to_string(i);
    add(id, 3);
    ids.push_back(id);
    // Eight tasks over four scripts, so each kind occurs twice: plain success, one failure, one
    // wait and one remote job.
    switch (i % 4) {
      case 0: handler->script(id, {ok()}); break;
      case 1: handler->script(id, {failWith(Error("一次")), ok()}); break;
      case 2: handler->script(id, {failWith(errorf("%w", Error(ErrTaskWaiting))), ok()}); break;
      default: handler->script(id, {pending("R" + id), ok()}); break;
    }
  }
  // The handler stays inside for 15 ms without looking at its context, so a Stop followed by a
  // Start has time to bring in a second task if the scheduler did not wait.
  handler->delayMs = 15;
  makeScheduler();
  std::atomic<bool> stop{false};
  std::vector<std::thread> actors;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    actors.emplace_back([&, seed] {
      // Fixed seeds repeat each thread's choices, though the way the threads interleave still
      // varies between runs.
      std::mt19937 rng(seed);
      while (!stop) {
        switch (rng() % 4) {
          case 0: sched->Start(ctx); break;
          case 1: sched->Stop(); break;
          // Cancels only the context, not the row, and often for a task that is not running at
          // all.
          case 2: sched->Cancel(ids[rng() % ids.size()]); break;
          default: sched->Start(ctx); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& a : actors) a.join();
  // The actors may have left the scheduler stopped, so it is started once more to bring the
  // remaining tasks to an end. Any final status will do.
  sched->Start(ctx);
  for (const auto& id : ids) EXPECT_TRUE(waitFinal(id)) << id << " " << row(id).Status;
  sched->Stop();
  EXPECT_EQ(handler->maxInside.load(), 1);
  // The waiting and remote scripts need a second call to finish, so eight calls would mean that
  // some tasks never got through theirs.
  EXPECT_GT(handler->entered(), 8);
  std::lock_guard lk(handler->mu);
  // The streamed text is evaluated only when the check fails, so element 0 is not read from an
  // empty vector.
  EXPECT_TRUE(handler->runAfterOk.empty()) << "a task ran again after its run succeeded: " << handler->runAfterOk[0];
}

}  // namespace
