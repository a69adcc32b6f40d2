// The single-task state machine: every operation from every status, the
// back-off timetable, attempts given back by polling and deferral, the claim
// order and the propagation of failures down a graph.
#include <gtest/gtest.h>

#include <functional>

#include "task_fixture.h"

using namespace tavio;
using namespace tavio::test;
using store::Task;

namespace {

// The row fields the transitions touch.
struct RowState {
  std::string status;
  int attempt = 0;
  int maxAttempts = 0;
  bool cancel = false;
  std::string error;
  double progress = 0;
  std::string result;
  std::string remote;
  std::string provider;
  bool simulation = false;
  std::string next;   // db time text or "NULL"; "CURRENT" for the store's own clock
  std::string lease;  // db time text or "NULL"
  bool operator==(const RowState&) const = default;
};

// GoogleTest finds this operator through the argument's namespace when an EXPECT_EQ on two rows
// fails; without it the failure message would be a raw byte dump instead of readable fields.
std::ostream& operator<<(std::ostream& os, const RowState& r) {
  return os << r.status << " attempt=" << r.attempt << "/" << r.maxAttempts << " cancel=" << r.cancel << " error="
            << r.error << " progress=" << r.progress << " result=" << r.result << " remote=" << r.remote
            << " provider=" << r.provider << " sim=" << r.simulation << " next=" << r.next << " lease=" << r.lease;
}

// The braces fill RowState by position, so this list must keep the order of its declaration.
// Several neighbours share a type, and swapping two strings would still compile. Both times become
// text here, which lets them be compared with the same text that expected() builds.
RowState stateOf(const Task& t) {
  return {t.Status,   t.Attempt,      t.MaxAttempts, t.CancelRequested, t.ErrorMessage,         t.Progress,
          t.ResultJSON, t.RemoteTaskNo, t.Provider,  t.Simulation,      dbText(t.NextAttemptAt), dbText(t.LeaseUntil)};
}

// An outcome has three shapes: an error with no write, success with a write, and success without a
// write. The last is why changed is kept apart from error: Claim with nothing to take, for
// example, succeeds yet must leave the row alone.
struct Outcome {
  std::string error;  // "" when none; "no row" for the store's no-row error
  bool changed = false;
  RowState row;
};

// The table test walks this list, so a status that is absent here is not exercised, and a new one
// also needs a place in the groups at the top of expected().
const std::vector<std::string> kStatuses = {"pending", "running", "retry_wait", "succeeded", "failed", "canceled"};

}  // namespace

// Holds two halves keyed by the same operation name: expected() computes the outcome from the
// starting row alone, and run() calls the repository. The literals have to agree between them,
// such as "R2", "boom", "wait" and 0.5, because expected() writes down the values that run()
// passes in.
class TaskTransitionTable : public TaskRepoTest {
 protected:
  // What each operation must do, written from the transition table:
  // from which statuses it starts, under which further condition, to what.
  Outcome expected(const std::string& op, const RowState& in) {
    // Starts as a success that changes nothing in the row. The branches below then edit r, which
    // refers into o.row, so a field no branch mentions is thereby expected to keep its old value.
    Outcome o{"", true, in};
    RowState& r = o.row;
    const bool running = in.status == "running";
    const bool waiting = in.status == "pending" || in.status == "retry_wait";
    const bool active = waiting || running;
    // A succeeded task is in none of these groups, so the operations below either refuse it or
    // leave it unchanged; not even Retry or Resume brings it back.
    const bool finished = in.status == "failed" || in.status == "canceled";
    // Puts the starting row back, so a refusal expects the old values even if r had been edited
    // before the call.
    auto refuse = [&](std::string msg) {
      o.error = std::move(msg);
      o.changed = false;
      o.row = in;
      return o;
    };
    // Success without a write: no error is expected, yet the row has to match its earlier
    // snapshot.
    auto unchanged = [&] {
      o.changed = false;
      o.row = in;
      return o;
    };
    // Gives the task a fresh set of attempts: a failed row at 2/2 becomes pending at 0/2. Result,
    // remote number, provider and simulation flag are left alone, so traces of the earlier run
    // stay readable.
    auto bringBack = [&] {
      r.status = "pending";
      r.attempt = 0;
      r.progress = 0;
      r.cancel = false;
      r.error = "";
      r.next = r.lease = "NULL";
      return o;
    };
    if (op == "Claim" || op == "Start") {
      // Both operations share one precondition but report it differently: Claim found nothing to
      // do, which is no error, while Start was asked for a particular task and must say no. A row
      // at 2/2 is held back even when it is pending. The cancel flag plays no part.
      if (!waiting || in.attempt >= in.maxAttempts) return op == "Claim" ? unchanged() : refuse("任务当前不可执行");
      r.status = "running";
      // The attempt is counted when the run begins, not when it ends, so 1/3 becomes 2/3 here. The
      // old due time is not cleared; a row claimed from retry_wait keeps it while running.
      r.attempt += 1;
      r.lease = timefmt::dbTime(now + 120s);
      return o;
    }
    if (op == "Succeed") {
      // A cancel request on a running row does not stop it from succeeding, and the flag stays
      // set. The remote number is not edited below because run() passes an empty one, which keeps
      // the stored "R1".
      if (!running) return refuse("任务当前不能完成");
      r.status = "succeeded";
      r.progress = 1;
      r.result = R"({"out":1})";
      r.provider = "local";
      r.simulation = true;
      r.error = "";
      r.next = r.lease = "NULL";
      return o;
    }
    if (op == "SetRemote") {
      if (!running) return refuse("任务当前不能进入远端轮询");
      r.status = "retry_wait";
      r.remote = "R2";
      r.provider = "video-service";
      r.simulation = false;
      // Hands back the attempt the claim took, so waiting for a remote service is free: 1/3
      // becomes 0/3 and 2/2 becomes 1/2. The floor keeps a row that never counted an attempt from
      // going negative.
      r.attempt = std::max(in.attempt - 1, 0);
      // SetRemote gets no time argument, so the exact due time can't be predicted here. The marker
      // tells the test to check it against the system clock with a tolerance.
      r.next = "CURRENT";
      r.lease = "NULL";
      return o;
    }
    if (op == "FailOrRetry") {
      // This operation reports a task that isn't running through the store's no-row error rather
      // than a message of its own, and callers can tell it apart by that error value.
      if (!running) return refuse("no row");
      // With a cancel request pending, the call succeeds but writes nothing: the row stays running
      // and "boom" is not recorded.
      if (in.cancel) return unchanged();
      r.error = "boom";
      r.lease = "NULL";
      // The attempt of the run that just failed is already included. At 1/3 there is room for
      // another, due 5 seconds after now; at 2/2 there is none and the task fails for good.
      if (in.attempt < in.maxAttempts) {
        r.status = "retry_wait";
        r.next = timefmt::dbTime(now + store::retryBackoff(in.attempt));
      } else {
        r.status = "failed";
        r.next = "NULL";
      }
      return o;
    }
    if (op == "Defer") {
      // Unlike most operations here, deferring a task that isn't running is quietly accepted
      // without a write.
      if (!running) return unchanged();
      // The row goes back to pending with no due time, so it can be claimed again straight away,
      // and as with SetRemote the attempt is returned.
      r.status = "pending";
      r.attempt = std::max(in.attempt - 1, 0);
      r.error = "wait";
      r.next = r.lease = "NULL";
      return o;
    }
    if (op == "Fail") {
      // A requested cancel turns Fail into an error, whereas FailOrRetry above treats the same row
      // as a silent success. Callers can't swap one for the other.
      if (!running || in.cancel) return refuse("任务当前不能标记失败");
      r.status = "failed";
      r.error = "bad";
      r.next = r.lease = "NULL";
      return o;
    }
    if (op == "Cancel") {
      if (!active) return refuse("任务当前不能取消");
      r.status = "canceled";
      // The flag is set along with the status, so code that looks only at the cancel request also
      // sees a task that was canceled before it ever ran.
      r.cancel = true;
      r.next = r.lease = "NULL";
      return o;
    }
    // The two lead to the same row and differ in the refusal text. For an id that has no row they
    // differ further, as ReadsOfMissingTasks shows.
    if (op == "Retry") return finished ? bringBack() : refuse("任务当前不能重试");
    if (op == "Resume") return finished ? bringBack() : refuse("只能恢复失败或已取消任务");
    if (op == "UpdateProgress") {
      if (!running) return refuse("任务当前不能更新进度");
      r.progress = 0.5;
      return o;
    }
    // Catches a name added to the test's list without a branch here; otherwise the default outcome
    // would pass for a real expectation.
    ADD_FAILURE() << "unknown operation " << op;
    return o;
  }

  // Calls the named operation with fixed arguments and reduces the differing return types to a
  // plain Status. Rows handed back by Claim and Start are kept in claimed for the caller to
  // inspect.
  Status run(const std::string& op, const std::string& id) {
    if (op == "Claim") {
      // Claim takes no id and picks a row itself, so this equals an operation on "t" only while
      // "t" is the sole row in the table.
      auto r = repo->Claim(now, 120s);
      if (!r) return fail(r.error());
      // Two layers: the outer result carries a store error, the inner optional is empty when
      // nothing was claimable. An empty claim leaves claimed as it was.
      if (*r) {
        claimed = **r;
      }
      return {};
    }
    if (op == "Start") {
      auto r = repo->Start(id, now, 120s);
      if (!r) return fail(r.error());
      claimed = *r;
      return {};
    }
    if (op == "Succeed") return repo->Succeed(id, R"({"out":1})", "", "local", true);
    if (op == "SetRemote") return repo->SetRemote(id, "R2", "video-service", false);
    if (op == "FailOrRetry") return repo->FailOrRetry(id, "boom", now);
    if (op == "Defer") return repo->Defer(id, "wait");
    if (op == "Fail") return repo->Fail(id, "bad");
    if (op == "Cancel") return repo->Cancel(id);
    if (op == "Retry") return repo->Retry(id);
    if (op == "Resume") return repo->Resume(id);
    if (op == "UpdateProgress") return repo->UpdateProgress(id, 0.5);
    return fail("unknown operation");
  }

  // The row returned by the latest Claim or Start. The test resets it before each run, or a row
  // from an earlier round could be taken for a new claim.
  std::optional<Task> claimed;
};

// Covers 11 operations, 6 statuses, and both values of cancel and exhausted, which makes 11 * 6 *
// 2 * 2 = 264 rounds. Each round forces a starting row, predicts the outcome, runs the operation
// and compares error, row, update time and returned claim.
TEST_F(TaskTransitionTable, EveryOperationFromEveryStatusGivesTheTableOutcome) {
  const std::vector<std::string> ops = {"Claim",  "Start",  "Succeed", "SetRemote", "FailOrRetry",   "Defer",
                                        "Fail",   "Cancel", "Retry",   "Resume",    "UpdateProgress"};
  for (const auto& op : ops) {
    for (const auto& st : kStatuses) {
      for (bool cancel : {false, true}) {
        for (bool exhausted : {false, true}) {
          SCOPED_TRACE(testing::Message() << op << " from " << st << (cancel ? " cancel-requested" : "")
                                          << (exhausted ? " attempts used up" : ""));
          Task t = task("t", "img", "cut_segment", "video-service");
          t.RemoteTaskNo = "R1";
          create(t);
          // The starting values differ from what the operations write: "earlier" against "boom",
          // 0.25 against 0.5, "R1" against "R2". A column that was wrongly kept or wrongly
          // overwritten therefore shows up. The attempts are 1/3, or 2/2 when used up.
          RowState in{st, exhausted ? 2 : 1, exhausted ? 2 : 3, cancel, "earlier", 0.25, R"({"k":1})", "R1",
                      "video-service", false, "NULL", "NULL"};
          // Due a minute ago, so the due time is no reason for Claim to pass the row over and only
          // the attempts decide.
          if (st == "retry_wait") in.next = timefmt::dbTime(now - 60s);
          if (st == "running") in.lease = timefmt::dbTime(now + 60s);
          // Writes the columns directly, since many of these combinations, such as a succeeded row
          // with a cancel request, are not meant to be reached through the repository. The old
          // updated_at is a marker that any real update has to replace.
          force("t",
                "status = ?, attempt = ?, max_attempts = ?, cancel_requested = ?, error_message = ?, progress = ?, "
                "result_json = ?, next_attempt_at = ?, lease_until = ?, updated_at = '2000-01-01 00:00:00'",
                {in.status, in.attempt, in.maxAttempts, in.cancel, in.error, in.progress, in.result,
                 in.next == "NULL" ? store::Param() : store::Param(in.next),
                 in.lease == "NULL" ? store::Param() : store::Param(in.lease)});
          const std::string before = snapshot("t");
          claimed.reset();

          Outcome want = expected(op, in);
          Status got = run(op, "t");
          if (want.error.empty()) {
            EXPECT_TRUE(got) << got.error().message();
          } else if (want.error == "no row") {
            // A fatal check is needed before reading the error, because a successful result has
            // none to read. It ends the whole test, so the remaining combinations are not tried.
            ASSERT_FALSE(got);
            EXPECT_TRUE(is(got.error(), store::ErrNoRows)) << got.error().message();
          } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), want.error);
          }
          Task after = get("t");
          RowState have = stateOf(after);
          // The stored time must lie within 5 seconds of the system clock. It is then replaced by
          // the marker, so the comparison of whole rows below can still be exact for the other
          // fields.
          if (want.row.next == "CURRENT") {
            auto at = after.NextAttemptAt;
            ASSERT_TRUE(at.has_value());
            EXPECT_LE(std::chrono::abs(*at - std::chrono::system_clock::now()), 5s) << "due at once";
            have.next = "CURRENT";
          }
          EXPECT_EQ(have, want.row);
          if (want.changed) {
            EXPECT_NE(timefmt::dbTime(after.UpdatedAt), "2000-01-01 00:00:00") << "updated_at is set";
          } else {
            EXPECT_EQ(snapshot("t"), before) << "a refused or empty operation writes nothing";
          }
          if (op == "Claim" || op == "Start") {
            EXPECT_EQ(claimed.has_value(), want.changed);
            if (claimed) EXPECT_EQ(stateOf(*claimed), want.row) << "the claim returns the row as stored";
          }
          // The next round creates "t" again, and a leftover row would also be open to Claim.
          ASSERT_TRUE(db->exec("DELETE FROM tasks"));
        }
      }
    }
  }
}

// From attempt 1 the wait is 5 * 2^(attempt - 1) seconds: attempt 6 gives 160, and attempt 7 would
// give 320 but is capped at 300. Attempt 0 lies outside the doubling and gives 2. Attempt 30 would
// come to 2684354560, beyond a 32-bit int, so the cap has to hold without overflow on the way.
TEST(TaskBackoff, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::vector<std::pair<int, int>> table = {{0, 2},  {1, 5},   {2, 10},  {3, 20},  {4, 40},
                                                  {5, 80}, {6, 160}, {7, 300}, {8, 300}, {30, 300}};
  for (auto [attempt, secs] : table) EXPECT_EQ(store::retryBackoff(attempt).count(), secs) << "attempt " << attempt;
}

TEST_F(TaskRepoTest, FailedRunsWaitFiveThenTenSecondsAndFailOnTheLastAttempt) {
  create(task("a"));
  // One entry per run: the status it must end in and the wait before the next. The last has no
  // wait because a third failure uses up the default of 3 attempts.
  const std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> runs = {
      {"retry_wait", 5s}, {"retry_wait", 10s}, {"failed", std::nullopt}};
  // Time is moved by hand and passed to each call, so the waits are checked without sleeping.
  timefmt::TimePoint clock = now;
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "run " << i + 1);
    auto c = repo->Claim(clock, 120s);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->Attempt, static_cast<int>(i + 1));
    ASSERT_TRUE(repo->FailOrRetry("a", "boom", clock));
    Task t = get("a");
    EXPECT_EQ(t.Status, runs[i].first);
    EXPECT_EQ(t.ErrorMessage, "boom");
    EXPECT_FALSE(t.LeaseUntil.has_value());
    if (runs[i].second) {
      EXPECT_EQ(dbText(t.NextAttemptAt), timefmt::dbTime(clock + *runs[i].second));
      // One second before the due time nothing may be handed out. Were this claim to succeed, it
      // would also take an attempt and upset the following run.
      auto early = repo->Claim(clock + *runs[i].second - 1s, 120s);
      ASSERT_TRUE(early);
      EXPECT_FALSE(*early) << "not claimable before it is due";
      // The clock lands exactly on the due time, so the next claim also proves that the boundary
      // itself counts as due.
      clock += *runs[i].second;
    } else {
      EXPECT_FALSE(t.NextAttemptAt.has_value());
    }
  }
  // A failed task stays out of reach however much time passes.
  auto none = repo->Claim(clock + 1h, 120s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Shows that the limit comes from the task's own MaxAttempts: the third failure, final under the
// default, here leads to a 20-second wait, and the fourth fails the task.
TEST_F(TaskRepoTest, CloudTaskWithFourAttemptsRetriesAfterFiveTenAndTwentySeconds) {
  Task t = task("v", "img", "image_to_video", "video-service");
  t.MaxAttempts = 4;
  create(t);
  timefmt::TimePoint clock = now;
  for (auto wait : {5s, 10s, 20s}) {
    ASSERT_TRUE(repo->Claim(clock, 120s).value());
    ASSERT_TRUE(repo->FailOrRetry("v", "boom", clock));
    EXPECT_EQ(dbText(get("v").NextAttemptAt), timefmt::dbTime(clock + wait));
    clock += wait;
  }
  ASSERT_TRUE(repo->Claim(clock, 120s).value());
  ASSERT_TRUE(repo->FailOrRetry("v", "boom", clock));
  EXPECT_EQ(status("v"), "failed");
}

TEST_F(TaskRepoTest, PollingAndDeferralNeverCostAnAttempt) {
  Task t = task("poll", "img", "image_to_video", "video-service");
  // With a single attempt allowed, one poll or deferral that was charged would bring the row to
  // 1/1 and the next claim would come back empty.
  t.MaxAttempts = 1;
  create(t);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(testing::Message() << "poll " << i);
    // Claim with a clock a little ahead of the store's, which made the task due.
    auto c = repo->Claim(std::chrono::system_clock::now() + 1s, 120s);
    ASSERT_TRUE(c && *c) << "a task made due by SetRemote is claimable at the next claim";
    // Each claim counts up to 1 and SetRemote takes it back to 0, so the number never climbs over
    // the five rounds.
    EXPECT_EQ((*c)->Attempt, 1);
    ASSERT_TRUE(repo->SetRemote("poll", "REMOTE-1", "video-service", i % 2 == 1));
    Task after = get("poll");
    EXPECT_EQ(after.Status, "retry_wait");
    EXPECT_EQ(after.Attempt, 0);
    EXPECT_EQ(after.RemoteTaskNo, "REMOTE-1");
  }
  // The first of these claims picks the task up from retry_wait, where the last poll left it; the
  // later ones take it from pending.
  for (int i = 0; i < 5; ++i) {
    auto c = repo->Claim(std::chrono::system_clock::now() + 1s, 120s);
    ASSERT_TRUE(c && *c);
    ASSERT_TRUE(repo->Defer("poll", "请先登录"));
    Task after = get("poll");
    EXPECT_EQ(after.Status, "pending");
    EXPECT_EQ(after.Attempt, 0);
    EXPECT_EQ(after.ErrorMessage, "请先登录");
  }
  // The one attempt is still there for the real run.
  ASSERT_TRUE(repo->Claim(std::chrono::system_clock::now() + 1s, 120s).value());
  ASSERT_TRUE(repo->Succeed("poll", "{}", "", "video-service", false));
  EXPECT_EQ(get("poll").RemoteTaskNo, "REMOTE-1") << "an empty remote number keeps the stored one";
}

// The task is created as running without a claim, so no attempt was counted. Subtracting without a
// floor would store -1.
TEST_F(TaskRepoTest, SetRemoteAtAttemptZeroStaysAtZero) {
  Task t = task("z", "img", "image_to_video", "video-service");
  t.Status = "running";
  create(t);
  ASSERT_TRUE(repo->SetRemote("z", "N", "video-service", false));
  EXPECT_EQ(get("z").Attempt, 0);
}

TEST_F(TaskRepoTest, SucceedReplacesTheRemoteNumberOnlyWhenGivenOne) {
  create(task("s"));
  ASSERT_TRUE(repo->Start("s", now, 120s));
  ASSERT_TRUE(repo->SetRemote("s", "OLD", "video-service", false));
  // SetRemote moved the task to retry_wait, and Succeed accepts running tasks only, so a second
  // start is needed before the new number can be stored.
  ASSERT_TRUE(repo->Start("s", now, 120s));
  ASSERT_TRUE(repo->Succeed("s", R"({"output_path":"x"})", "NEW", "video-service", true));
  Task t = get("s");
  EXPECT_EQ(t.RemoteTaskNo, "NEW");
  EXPECT_TRUE(t.Simulation);
  EXPECT_EQ(t.ResultJSON, R"({"output_path":"x"})");
}

TEST_F(TaskRepoTest, ClaimTakesTheOldestClaimableTaskAndNothingElse) {
  // Same created_at second: insertion order decides.
  create(task("first", "img", "image_to_video", "video-service"));
  create(task("second", "img", "cut_segment"));
  // Older by created_at although inserted later.
  create(task("oldest", "other", "normalize_segment"));
  force("oldest", "created_at = ?", {timefmt::dbTime(now - 1h)});
  // Not claimable: due in the future, dependency unfinished, attempts used up.
  create(task("future"));
  force("future", "status = 'retry_wait', next_attempt_at = ?, created_at = ?",
        {timefmt::dbTime(now + 10s), timefmt::dbTime(now - 2h)});
  create(task("blocked"), {"first"});
  force("blocked", "created_at = ?", {timefmt::dbTime(now - 2h)});
  create(task("spent"));
  force("spent", "attempt = 3, max_attempts = 3, created_at = ?", {timefmt::dbTime(now - 2h)});
  // Claimable at once: retry_wait without a due time, whatever its flags say.
  create(task("undated"));
  force("undated", "status = 'retry_wait', next_attempt_at = NULL, cancel_requested = 1, created_at = ?",
        {timefmt::dbTime(now - 30min)});

  // Expected sequence: "oldest" (an hour old), "undated" (30 minutes), then "first". Its success
  // frees "blocked", which was created two hours ago and therefore overtakes "second". "future"
  // and "spent" are just as old and would lead the list if their due time or attempts were
  // ignored.
  std::vector<std::string> order;
  for (;;) {
    auto c = repo->Claim(now, 120s);
    ASSERT_TRUE(c) << c.error().message();
    if (!*c) break;
    order.push_back((*c)->ID);
    EXPECT_EQ(dbText((*c)->LeaseUntil), timefmt::dbTime(now + 120s));
    // Finishing each task inside the loop is what unblocks its dependents; it also keeps the row
    // from being claimable again.
    ASSERT_TRUE(repo->Succeed((*c)->ID, "{}", "", "local", false));
  }
  // "blocked" becomes claimable once "first" succeeded.
  EXPECT_EQ(order, (std::vector<std::string>{"oldest", "undated", "first", "blocked", "second"}));
  EXPECT_EQ(status("future"), "retry_wait");
  EXPECT_EQ(status("spent"), "pending");
  // Using up the attempts does not change the status by itself: the row still reads pending, yet
  // naming it directly is refused too.
  auto start = repo->Start("spent", now, 120s);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "任务当前不可执行");
}

TEST_F(TaskRepoTest, ClaimWithNothingClaimableWritesNothing) {
  create(task("done"));
  // The old updated_at would give away a claim that touched the row without otherwise changing it.
  force("done", "status = 'succeeded', updated_at = '2000-01-01 00:00:00'");
  const std::string before = snapshot("done");
  auto c = repo->Claim(now, 120s);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  EXPECT_EQ(snapshot("done"), before);
}

// The chain is root, b, c, d, each depending on the one before. A call judges dependencies as they
// stood when it began, so c fails in the second call, after b failed in the first, and d in the
// third. Reaching the end of a chain takes repeated calls until one returns 0.
TEST_F(TaskRepoTest, FailureTravelsOneLevelDownTheGraphPerPropagation) {
  create(task("root"));
  create(task("b"), {"root"});
  create(task("c"), {"b"});
  create(task("d"), {"c"});
  // A task waiting for a retry an hour away must fail like a pending one, without its due time
  // being reached. The checks at the end see that the due time is cleared as well.
  force("c", "status = 'retry_wait', next_attempt_at = ?", {timefmt::dbTime(now + 1h)});
  ASSERT_TRUE(repo->Start("root", now, 120s));
  ASSERT_TRUE(repo->Fail("root", "bad"));
  const std::vector<std::vector<std::string>> levels = {{"failed", "retry_wait", "pending"},
                                                        {"failed", "failed", "pending"},
                                                        {"failed", "failed", "failed"}};
  for (size_t call = 0; call < levels.size(); ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call + 1);
    auto n = repo->PropagateDependencyFailures();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ((std::vector<std::string>{status("b"), status("c"), status("d")}), levels[call]);
  }
  // Tasks that have already failed are not counted again, so 0 is a usable sign that nothing is
  // left to pass on.
  EXPECT_EQ(repo->PropagateDependencyFailures().value(), 0);
  Task c = get("c");
  EXPECT_EQ(c.ErrorMessage, "依赖任务失败或取消");
  EXPECT_FALSE(c.NextAttemptAt.has_value());
  EXPECT_EQ(status("root"), "failed");
}

// Cancellation of a dependency counts like its failure. The count of 1 shows that only the waiting
// task was written; a run in progress is left to reach its own end.
TEST_F(TaskRepoTest, CanceledDependencyFailsWaitersButNotFinishedOrRunningTasks) {
  create(task("dep"));
  create(task("waiting"), {"dep"});
  create(task("running"), {"dep"});
  create(task("finished"), {"dep"});
  force("running", "status = 'running'");
  force("finished", "status = 'succeeded'");
  ASSERT_TRUE(repo->Cancel("dep"));
  EXPECT_EQ(repo->PropagateDependencyFailures().value(), 1);
  EXPECT_EQ(status("waiting"), "failed");
  EXPECT_EQ(status("running"), "running");
  EXPECT_EQ(status("finished"), "succeeded");
}

// Cancel takes effect at once, even on a running task. Whoever is executing it can learn of this
// from the cancel flag, and any result, progress or failure reported afterwards is turned away, so
// the canceled status stands.
TEST_F(TaskRepoTest, CancelDuringARunRefusesTheRunsLaterOutcome) {
  create(task("c"));
  ASSERT_TRUE(repo->Claim(now, 120s).value());
  ASSERT_TRUE(repo->Cancel("c"));
  EXPECT_TRUE(repo->IsCancellationRequested("c").value());
  EXPECT_EQ(repo->Succeed("c", "{}", "", "local", false).error().message(), "任务当前不能完成");
  EXPECT_EQ(repo->UpdateProgress("c", 0.5).error().message(), "任务当前不能更新进度");
  EXPECT_TRUE(is(repo->FailOrRetry("c", "x", now).error(), store::ErrNoRows));
  Task t = get("c");
  EXPECT_EQ(t.Status, "canceled");
  EXPECT_TRUE(t.CancelRequested);
}

TEST_F(TaskRepoTest, CreateIsIdempotentForTheSameRequestOnly) {
  Task t = task("orig", "img", "cut_segment");
  t.PayloadJSON = R"({"a":1})";
  Task stored = create(t);
  ASSERT_TRUE(repo->Start("orig", now, 120s));

  Task again = t;
  // The copy keeps the idempotency key of the first request and changes only the id, which shows
  // that the id is not part of what makes two requests the same.
  again.ID = "another-id";
  auto same = repo->Create(again);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->ID, "orig");
  EXPECT_EQ(same->Status, "running") << "the stored task is returned as stored";

  // Each variation changes one field under the unchanged key and must be refused. The payload is
  // compared as text, so a mere extra space makes it a different request.
  for (auto change : std::vector<std::function<void(Task&)>>{
           [](Task& x) { x.PayloadJSON = R"({"a": 1})"; },  // other bytes, same value
           [](Task& x) { x.Kind = "media_probe"; },
           [](Task& x) { x.ProjectID = "other"; }}) {
    Task other = again;
    change(other);
    auto refused = repo->Create(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "本地任务幂等键已被不同请求使用");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(TaskRepoTest, CreateFillsDefaultsAndStoresEverythingElseAsGiven) {
  Task plain = create(task("plain"));
  EXPECT_EQ(plain.Status, "pending");
  EXPECT_EQ(plain.PayloadJSON, "{}");
  EXPECT_EQ(plain.ResultJSON, "{}");
  EXPECT_EQ(plain.MaxAttempts, 3);
  EXPECT_EQ(plain.Progress, 0);
  EXPECT_FALSE(plain.CancelRequested);

  // The immediate compose inserts a task that already runs.
  Task running = task("run", "img", "compose", "");
  running.Status = "running";
  running.Attempt = 1;
  running.LeaseUntil = now + 120s;
  running.TaskNo = "no-7";
  Task r = create(running);
  EXPECT_EQ(r.Status, "running");
  EXPECT_EQ(r.Attempt, 1);
  EXPECT_EQ(dbText(r.LeaseUntil), timefmt::dbTime(now + 120s));
  EXPECT_EQ(r.TaskNo, "no-7");
}

TEST_F(TaskRepoTest, FailedCreateLeavesNeitherTaskNorDependencyRows) {
  create(task("dep"));
  // The first dependency exists and the second doesn't, so work done before the bad one is found
  // has to be undone. Counting both tables shows that no half-made task remains.
  auto r = repo->Create(task("t"), {"dep", "missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = 't'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_dependencies"), 0);
  // A dependency named twice is refused as a whole rather than merged into one.
  auto repeated = repo->Create(task("t2"), {"dep", "dep"});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(TaskRepoTest, CloneTaskWaitsWhileItsProjectHasAnyActiveTask) {
  create(task("busy", "clone", "media_probe"));
  // Waiting for a retry counts as active, so it is enough to hold back the clone task of this
  // project.
  force("busy", "status = 'retry_wait'");
  Task compose = task("cc", "clone", "clone_compose");
  auto refused = repo->Create(compose);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请等待当前视频复刻任务完成");
  // The same request under the key of a stored, equal task returns that task.
  compose.IdempotencyKey = "key-busy";
  compose.Kind = "media_probe";
  auto same = repo->Create(compose);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ID, "busy");
  // Other kinds are not held back, nor clone tasks of other projects.
  EXPECT_TRUE(repo->Create(task("probe2", "clone", "media_probe")));
  EXPECT_TRUE(repo->Create(task("cc-other", "img", "clone_compose")));
}

TEST_F(TaskRepoTest, ProgressMustBeAFractionOfARunningTask) {
  create(task("p"));
  // NaN needs its own case because comparisons with it are false: a check for "below 0 or above 1"
  // would let it through. The task is still pending here, so the range is evidently checked before
  // the status.
  for (double bad : {1.5, -0.1, std::nan("")}) {
    auto r = repo->UpdateProgress("p", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "任务进度必须在 0 到 1 之间");
  }
  EXPECT_EQ(repo->UpdateProgress("p", 0.5).error().message(), "任务当前不能更新进度");
  // A missing task gives the same message as one that isn't running, so a caller can't tell the
  // two apart.
  EXPECT_EQ(repo->UpdateProgress("missing", 0.5).error().message(), "任务当前不能更新进度");
  ASSERT_TRUE(repo->Start("p", now, 120s));
  ASSERT_TRUE(repo->UpdateProgress("p", 1));
  EXPECT_EQ(get("p").Progress, 1);
}

// A lookup treats absence as a normal answer, success with an empty value, while the cancel query
// has no value to give and returns the no-row error. Cancel and Retry fold absence into their
// usual refusal; Resume reports it as no row.
TEST_F(TaskRepoTest, ReadsOfMissingTasks) {
  auto g = repo->Get("nope");
  ASSERT_TRUE(g);
  EXPECT_FALSE(*g);
  auto k = repo->GetByIdempotency("nope");
  ASSERT_TRUE(k);
  EXPECT_FALSE(*k);
  auto c = repo->IsCancellationRequested("nope");
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), store::ErrNoRows));
  EXPECT_EQ(repo->Cancel("nope").error().message(), "任务当前不能取消");
  EXPECT_EQ(repo->Retry("nope").error().message(), "任务当前不能重试");
  EXPECT_TRUE(is(repo->Resume("nope").error(), store::ErrNoRows));
}

TEST_F(TaskRepoTest, ProjectListIsNewestFirstWithInsertionOrderInsideASecond) {
  create(task("a"));
  create(task("b"));
  create(task("old"));
  force("old", "created_at = ?", {timefmt::dbTime(now - 1h)});
  create(task("elsewhere", "other"));
  auto list = repo->ListProject("img");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.ID);
  // "b" comes before "a" because it was inserted later, whether or not both fall in the same
  // second. The task of the other project is filtered out.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "old"}));
}

TEST_F(TaskRepoTest, TaskJsonCarriesDocumentsAsTextAndLeavesOutAbsentTimes) {
  Task t = task("j", "img", "cut_segment");
  t.PayloadJSON = R"({"x":1})";
  create(t);
  Json pending = store::ToJson(get("j"));
  // The document is carried as a string and not as a nested object, so its bytes reach the reader
  // unchanged.
  EXPECT_EQ(pending["payload_json"], R"({"x":1})");
  EXPECT_FALSE(pending.contains("next_attempt_at"));
  EXPECT_FALSE(pending.contains("lease_until"));
  EXPECT_EQ(pending["simulation"], false);
  ASSERT_TRUE(repo->Start("j", now, 120s));
  Json running = store::ToJson(get("j"));
  EXPECT_EQ(running["lease_until"], timefmt::rfc3339(now + 120s));
  EXPECT_TRUE(running["created_at"].get<std::string>().ends_with("Z"));
  std::vector<std::string> keys;
  for (auto it = running.begin(); it != running.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names. It isn't alphabetical, so the Json
  // type has to keep insertion order. lease_until appears because the task now runs, while
  // next_attempt_at is still left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "task_no", "kind", "status", "payload_json",
                                            "result_json", "error_message", "idempotency_key", "attempt",
                                            "max_attempts", "lease_until", "remote_task_no", "simulation", "provider",
                                            "progress", "cancel_requested", "created_at", "updated_at"}));
}
