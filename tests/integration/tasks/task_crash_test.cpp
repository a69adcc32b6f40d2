// Kill-and-reopen: a child process claims and records tasks against a
// database file and is killed with SIGKILL at a named point inside a task
// operation. The parent reopens the file, checks what the kill left behind,
// runs the recovery and checks its outcome against the recovery rules. Over
// all rounds no task may be lost, none may succeed twice, and no graph may
// be half stored.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/timefmt.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "test_env.h"

using namespace tavio;
using namespace std::chrono_literals;
using store::Task;
using store::TaskSpec;

namespace {

// Every fault point of the task operations.
const std::vector<std::string> kPoints = {
    "claim.selected",       "claim.updated",        "claim.committed",   "fail_or_retry.read",
    "fail_or_retry.updated", "set_remote.before",   "set_remote.after",  "succeed.before",
    "succeed.after",        "defer.before",         "defer.after",       "create_dag.first_inserted",
    "create_dag.inserted",  "create_dag.committed", "recover.begin",     "recover.superseded",
    "recover.resumed",      "recover.rest",         "recover.committed",
};

// Project id to category. SetUp stores these rows, and the expected recovery looks categories up
// here with at(), which throws for an unknown id, so each task must belong to one of these
// projects.
const std::map<std::string, std::string> kProjects = {
    {"img", "img-to-video"}, {"long", "long-video"}, {"clone", "video-clone"}, {"cloud", "char-replace"}};

// --- the child -------------------------------------------------------------

const char* g_target = nullptr;
// Which occurrence of the point kills, counted from 1.
int g_targetHit = 0;
// Counted only in the child. The parent's copy stays 0, so each fork starts afresh.
int g_hits = 0;
// Write end of the pipe to the parent, which carries a single line: the kill or DONE.
int g_reportFd = -1;
// Opened by each child for appending, so the journal runs through all rounds.
int g_journalFd = -1;

// Goes straight to the kernel, without a buffered stream: text in a buffer of the process would
// die with SIGKILL, while written bytes stay. A write may take only part of the text, hence the
// loop.
void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void journal(const std::string& line) { writeAll(g_journalFd, line + "\n"); }

// Only the aimed point is counted, because the comparison comes first. With g_targetHit at 2 the
// first pass goes through and the second one kills.
void onFaultPoint(const char* point) {
  if (std::strcmp(point, g_target) != 0 || ++g_hits != g_targetHit) return;
  // Reported before the kill, since nothing runs after SIGKILL.
  writeAll(g_reportFd, std::string("KILLED ") + point + "\n");
  ::kill(::getpid(), SIGKILL);
}

// The steps of a scheduler and of the page, in an order the seed decides.
int childMain(const std::string& dbPath, unsigned seed, int round, timefmt::TimePoint clock) {
  // Set before the recovery below, which already passes the recover points.
  store::setTaskFaultHook(&onFaultPoint);
  auto opened = store::OpenDB(dbPath);
  if (!opened) return 3;
  store::TaskRepo repo(*opened);
  // Each round gets its own sequence, and the same one on every run: seed 13 in round 2 starts
  // from 13002.
  std::mt19937 rng(seed * 1000 + static_cast<unsigned>(round));

  (void)repo.RecoverInterrupted(clock);
  (void)repo.PropagateDependencyFailures();

  const std::vector<std::string> outcomes = {"succeed", "fail_or_retry", "set_remote", "defer",
                                             "succeed", "fail",          "cancel",     "progress"};
  for (int step = 0; step < 40; ++step) {
    // Time is simulated. A step is worth 30 seconds, so a lease of 120 seconds runs out after four
    // steps without any waiting.
    clock += 30s;
    if (step % 6 == 0) {
      // A new graph: two normalisations and their composition.
      const std::string project = (rng() % 4 == 0) ? "long" : "img";
      // Seed, round and step make the ids unique, which matters because all rounds add to one file
      // and the id is also the idempotency key.
      const std::string base = "g" + std::to_string(seed) + "_" + std::to_string(round) + "_" + std::to_string(step);
      std::vector<TaskSpec> graph;
      for (const char* n : {"_n1", "_n2"}) {
        Task t;
        t.ID = base + n;
        t.ProjectID = project;
        t.Kind = "normalize_segment";
        t.IdempotencyKey = t.ID;
        t.Provider = "local";
        t.MaxAttempts = 2;
        graph.push_back({t, {}});
      }
      Task c;
      c.ID = base + "_c";
      c.ProjectID = project;
      c.Kind = "compose_normalized";
      c.IdempotencyKey = c.ID;
      c.Provider = "local";
      // The composition goes last and depends on both normalisations; checkGraphsWhole relies on
      // the last id being the one with two dependencies.
      graph.push_back({c, {base + "_n1", base + "_n2"}});
      // Written before the call, so that after a kill inside CreateDAG the parent knows which ids
      // to look for. The dag-ok line follows only once the call has returned, so a graph with that
      // line must be stored in full.
      journal("dag-begin " + base + "_n1 " + base + "_n2 " + base + "_c");
      auto r = repo.CreateDAG(graph);
      journal(r ? "dag-ok " + base : "dag-refused " + base);
    }
    if (step % 4 == 0) (void)repo.PropagateDependencyFailures();
    auto claimed = repo.Claim(clock, 120s);
    // An error and an empty queue both just end the step.
    if (!claimed || !*claimed) continue;
    const Task& t = **claimed;
    // A kill between the commit of the claim and this line leaves the claim out of the journal, so
    // the journal never shows more claims than there were.
    journal("claim " + t.ID + " " + std::to_string(t.Attempt));
    // The draw shifts the choice by up to two places. Step 4 with seed 3 and a draw of 1 gives 8,
    // and 8 modulo 8 picks entry 0, succeed.
    const std::string outcome = outcomes[(static_cast<size_t>(step) + seed + rng() % 3) % outcomes.size()];
    if (outcome == "succeed" || outcome == "progress") {
      if (outcome == "progress") (void)repo.UpdateProgress(t.ID, 0.5);
      // Noted only after Succeed has returned true. A kill in between can leave a success without
      // its line, but no line without its success.
      if (repo.Succeed(t.ID, R"({"ok":true})", "", t.Provider, false)) journal("succeed " + t.ID);
    } else if (outcome == "fail_or_retry") {
      (void)repo.FailOrRetry(t.ID, "boom", clock);
    } else if (outcome == "set_remote") {
      (void)repo.SetRemote(t.ID, "R-" + t.ID, "video-service", false);
    } else if (outcome == "defer") {
      (void)repo.Defer(t.ID, "waiting for a session");
    } else if (outcome == "fail") {
      (void)repo.Fail(t.ID, "incomplete");
    } else if (outcome == "cancel") {
      (void)repo.Cancel(t.ID);
    }
  }
  (void)(*opened)->Close();
  writeAll(g_reportFd, "DONE\n");
  return 0;
}

// --- the parent ------------------------------------------------------------

struct Snap {
  Task task;
  // Gives the order of insertion, by which the newest composition of a project is found.
  std::int64_t rowid = 0;
};

std::map<std::string, Snap> snapshotAll(store::DB& db) {
  std::map<std::string, Snap> out;
  auto st = db.query("SELECT " + std::string(store::kTaskColumns) + ", rowid FROM tasks", {},
                     [&](const store::Row& r) -> Status {
                       // The rowid is selected after the task columns and read at index 20,
                       // counted from 0, so this number has to follow any change in the length of
                       // kTaskColumns.
                       Snap s{store::scanTask(r), r.int64(20)};
                       out[s.task.ID] = s;
                       return {};
                     });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

// Maps a task to each task it waits for, one entry per dependency row.
std::multimap<std::string, std::string> dependencies(store::DB& db) {
  std::multimap<std::string, std::string> out;
  (void)db.query("SELECT task_id, depends_on_task_id FROM task_dependencies", {}, [&](const store::Row& r) -> Status {
    out.emplace(r.text(0), r.text(1));
    return {};
  });
  return out;
}

// The tasks of superseded long-video batches, computed from the rows alone.
std::set<std::string> supersededMembers(const std::map<std::string, Snap>& rows,
                                        const std::multimap<std::string, std::string>& deps) {
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> composes;  // project → (rowid, id)
  for (const auto& [id, s] : rows) {
    if (s.task.Kind == "compose_normalized" && s.task.Provider == "local" &&
        kProjects.at(s.task.ProjectID) == "long-video")
      composes[s.task.ProjectID].push_back({s.rowid, id});
  }
  // Collects the root and everything it depends on, directly or through others. The seen set keeps
  // a shared dependency from being walked twice.
  auto members = [&](const std::string& root) {
    std::set<std::string> seen{root};
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
      std::string id = todo.back();
      todo.pop_back();
      auto [b, e] = deps.equal_range(id);
      for (auto it = b; it != e; ++it)
        if (seen.insert(it->second).second) todo.push_back(it->second);
    }
    return seen;
  };
  // A task that the newest batch also uses is not superseded, so membership in any batch and in
  // the newest one are gathered apart and then subtracted.
  std::set<std::string> inAny, inNewest;
  for (auto& [project, list] : composes) {
    // The pairs sort by rowid first, which puts the newest composition last. Of the two batches
    // from SetUp alone, lv_c2 is the newest, which leaves lv_n1 and lv_c1 as superseded.
    std::sort(list.begin(), list.end());
    for (size_t i = 0; i < list.size(); ++i) {
      for (const auto& m : members(list[i].second)) {
        inAny.insert(m);
        if (i + 1 == list.size()) inNewest.insert(m);
      }
    }
  }
  std::set<std::string> out;
  for (const auto& m : inAny)
    if (!inNewest.contains(m)) out.insert(m);
  return out;
}

// What the recovery must make of each row.
Task recovered(const Snap& s, const std::set<std::string>& superseded, timefmt::TimePoint now) {
  Task t = s.task;
  const std::string category = kProjects.at(t.ProjectID);
  // Comes before the other rules and applies to every active task, not only to running ones.
  // Otherwise a superseded local step would be resumed below.
  if (t.active() && superseded.contains(t.ID)) {
    t.Status = "canceled";
    t.ErrorMessage = "已有更新的合成批次，旧任务已停止";
    t.NextAttemptAt = t.LeaseUntil = std::nullopt;
    return t;
  }
  // A task that was not running keeps its row unchanged.
  if (t.Status != "running") return t;
  const bool lvStep = (t.Kind == "normalize_segment" || t.Kind == "extract_last_frame" ||
                       t.Kind == "compose_normalized") && category == "long-video";
  const bool cloneCompose = t.Kind == "clone_compose" && category == "video-clone";
  t.LeaseUntil = std::nullopt;
  // Local composition steps are simply done again, unless a cancel was requested.
  if (!t.CancelRequested && t.Provider == "local" && (lvStep || cloneCompose)) {
    t.Status = "retry_wait";
    // The interrupted attempt is given back. A step with one attempt in all goes from 1 to 0 and
    // can be claimed again; without this it would have none left.
    t.Attempt = std::max(t.Attempt - 1, 0);
    t.Progress = 0;
    t.NextAttemptAt = now;
    t.ErrorMessage = "客户端重启，正在恢复任务";
  } else if (t.CancelRequested) {
    t.Status = "canceled";
    t.ErrorMessage = "任务已取消";
    t.NextAttemptAt = std::nullopt;
  } else {
    // An error from an earlier attempt is kept, and only an empty one is filled in.
    if (t.ErrorMessage.empty()) t.ErrorMessage = "客户端重启，任务已恢复";
    // Here the interrupted attempt does count. With 4 attempts allowed, a task stopped in its 4th
    // fails, while one stopped in its 3rd may run again at once.
    if (t.Attempt >= t.MaxAttempts) {
      t.Status = "failed";
      t.NextAttemptAt = std::nullopt;
    } else {
      t.Status = "retry_wait";
      t.NextAttemptAt = now;
    }
  }
  return t;
}

// Also serves as the comparison: the harness takes two tasks as equal when these texts are equal,
// so a field that is not printed here is not checked.
std::string describe(const Task& t) {
  std::ostringstream os;
  os << t.ID << " " << t.Status << " attempt=" << t.Attempt << "/" << t.MaxAttempts << " cancel=" << t.CancelRequested
     << " progress=" << t.Progress << " error=" << t.ErrorMessage
     << " next=" << (t.NextAttemptAt ? timefmt::dbTime(*t.NextAttemptAt) : "NULL")
     << " lease=" << (t.LeaseUntil ? timefmt::dbTime(*t.LeaseUntil) : "NULL");
  return os.str();
}

// Holds what outlives a child: the database file, the journal and the simulated clock. A round is
// runChild followed by reopenAndRecover, and checkJournal reads the whole history at the end.
class TaskCrashHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::tempDir("crash");
    dbPath = (dir / "tavio_data.db").string();
    journalPath = (dir / "journal.txt").string();
    auto db = store::OpenDB(dbPath);
    ASSERT_TRUE(db) << db.error().message();
    for (const auto& [id, category] : kProjects)
      ASSERT_TRUE((*db)->exec("INSERT INTO projects (id, category, title, status, duration) VALUES (?, ?, ?, '', '')",
                              {id, category, id}));
    store::TaskRepo repo(*db);
    auto add = [&](const std::string& id, const std::string& project, const std::string& kind,
                   const std::string& provider, int maxAttempts, std::vector<std::string> deps = {}) {
      Task t;
      t.ID = t.IdempotencyKey = id;
      t.ProjectID = project;
      t.Kind = kind;
      t.Provider = provider;
      t.MaxAttempts = maxAttempts;
      auto r = repo.Create(t, deps);
      ASSERT_TRUE(r) << r.error().message();
      // Remembered so that each round can check that none of the first tasks is lost.
      initial.push_back(id);
    };
    add("probe1", "img", "media_probe", "local", 3);
    add("probe2", "img", "media_probe", "local", 3, {"probe1"});
    add("cut1", "img", "cut_segment", "local", 3, {"probe2"});
    for (int i = 1; i <= 3; ++i) add("video" + std::to_string(i), "cloud", "image_to_video", "video-service", 4);
    add("replace", "cloud", "video_replacement", "video-service", 4);
    // Two long-video batches: the first one is superseded.
    add("lv_n1", "long", "normalize_segment", "local", 1);
    add("lv_c1", "long", "compose_normalized", "local", 1, {"lv_n1"});
    add("lv_n2", "long", "normalize_segment", "local", 1);
    add("lv_c2", "long", "compose_normalized", "local", 1, {"lv_n2"});
    add("clone_compose", "clone", "clone_compose", "local", 1);
    // Closed before the first fork, because an SQLite connection must not be carried over into a
    // child process.
    ASSERT_TRUE((*db)->Close());
  }

  // Runs one child to its end or its kill; returns the report line.
  std::string runChild(unsigned seed, int round, const std::string& target, int hit) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const timefmt::TimePoint clock = simClock;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipeFds[0]);
      g_reportFd = pipeFds[1];
      g_journalFd = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      // Set after the fork, so only the child's copies change. The child also has its own copy of
      // the target string, which keeps the pointer valid.
      g_target = target.c_str();
      g_targetHit = hit;
      ::_exit(childMain(dbPath, seed, round, clock));
    }
    ::close(pipeFds[1]);
    // Bounded: a child that hangs is killed and the round fails.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int wstatus = 0;
    for (;;) {
      // WNOHANG returns 0 while the child still runs, which lets the loop watch the deadline.
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "child did not finish in time";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Read after the child has ended. The parent has closed its own write end, so read returns 0
    // once the line is taken, and one short line fits into the pipe without blocking the child.
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    // The report and the way the process ended must agree: a reported kill needs SIGKILL, and
    // anything else needs exit code 0. A child that cannot open the database returns 3 and fails
    // here.
    if (report.starts_with("KILLED ")) {
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << report;
    } else {
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "child status " << wstatus << " " << report;
    }
    if (!report.empty() && report.back() == '\n') report.pop_back();
    // The child's 40 steps cover 20 minutes, and the extra hour puts the recovery and the next
    // round well past its last lease.
    simClock += 40 * 30s + 1h;
    return report;
  }

  // After a round: what the kill left must be whole, and the recovery must
  // follow its rules exactly.
  void reopenAndRecover(const std::string& context) {
    SCOPED_TRACE(context);
    auto db = store::OpenDB(dbPath);
    ASSERT_TRUE(db) << db.error().message();
    auto rows = snapshotAll(**db);
    auto deps = dependencies(**db);
    for (const auto& id : initial) EXPECT_TRUE(rows.contains(id)) << "lost task " << id;
    for (const auto& [id, s] : rows) {
      EXPECT_GE(s.task.Attempt, 0) << describe(s.task);
      // A kill inside a claim must not push the count over the limit.
      EXPECT_LE(s.task.Attempt, s.task.MaxAttempts) << describe(s.task);
      if (s.task.Status == "succeeded") EXPECT_EQ(s.task.Progress, 1) << describe(s.task);
    }
    checkGraphsWhole(rows, deps);

    // Worked out from the rows before the recovery changes them.
    const auto superseded = supersededMembers(rows, deps);
    const timefmt::TimePoint now = std::chrono::floor<std::chrono::seconds>(simClock);
    store::TaskRepo repo(*db);
    auto n = repo.RecoverInterrupted(now);
    ASSERT_TRUE(n) << n.error().message();
    auto after = snapshotAll(**db);
    std::int64_t changed = 0;
    for (const auto& [id, s] : rows) {
      Task want = recovered(s, superseded, now);
      ASSERT_TRUE(after.contains(id));
      const Task& got = after[id].task;
      EXPECT_EQ(describe(got), describe(want)) << "before: " << describe(s.task);
      // Counts the rows that the rules alter. The number returned by RecoverInterrupted must be
      // the same, so it may not include rows it left alone.
      if (describe(want) != describe(s.task)) ++changed;
      // No worker is left after a restart, so a task still marked as running would wait for
      // nobody.
      EXPECT_NE(got.Status, "running");
    }
    EXPECT_EQ(*n, changed);
    ASSERT_TRUE((*db)->Close());
  }

  void checkGraphsWhole(const std::map<std::string, Snap>& rows, const std::multimap<std::string, std::string>& deps) {
    std::istringstream in(test::readFile(journalPath));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("dag-begin ")) continue;
      // Skips the 10 characters of "dag-begin ", blank included, which leaves the three ids.
      std::istringstream ids(line.substr(10));
      std::vector<std::string> graph;
      for (std::string id; ids >> id;) graph.push_back(id);
      size_t present = 0;
      for (const auto& id : graph) present += rows.contains(id);
      // None is right when the kill came before the commit or the graph was refused, all three
      // when it was committed. One or two would mean that part of a transaction was kept.
      EXPECT_TRUE(present == 0 || present == graph.size()) << "half-stored graph: " << line;
      if (present == graph.size()) EXPECT_EQ(deps.count(graph.back()), 2u) << "dependency rows of " << graph.back();
    }
  }

  // Over the whole journal: no task succeeds twice or is claimed after it
  // succeeded, and every committed graph and success is still there.
  void checkJournal() {
    auto db = store::OpenDB(dbPath);
    ASSERT_TRUE(db);
    auto rows = snapshotAll(**db);
    // Filled while reading. Only one child runs at a time and each appends, so the journal is in
    // order of time and a claim can be held against the successes before it.
    std::set<std::string> succeeded;
    std::istringstream in(test::readFile(journalPath));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string what, id;
      words >> what >> id;
      if (what == "claim") {
        EXPECT_FALSE(succeeded.contains(id)) << "claimed again after it succeeded: " << id;
        ++claims;
      } else if (what == "succeed") {
        EXPECT_TRUE(succeeded.insert(id).second) << "succeeded twice: " << id;
      } else if (what == "dag-ok") {
        // The line carries only the common start of the ids, so the three names are put together
        // again.
        for (const char* part : {"_n1", "_n2", "_c"}) EXPECT_TRUE(rows.contains(id + part)) << "lost " << id << part;
      }
    }
    for (const auto& id : succeeded) {
      ASSERT_TRUE(rows.contains(id)) << "lost " << id;
      // A success is final: no later round, recovery or failed dependency may have changed it.
      EXPECT_EQ(rows[id].task.Status, "succeeded") << id;
    }
    ASSERT_TRUE((*db)->Close());
  }

  test::fs::path dir;
  std::string dbPath, journalPath;
  std::vector<std::string> initial;
  // Starts a minute ahead of the system clock and is moved on only by runChild.
  timefmt::TimePoint simClock = std::chrono::system_clock::now() + 1min;
  int claims = 0;
};

}  // namespace

TEST_F(TaskCrashHarness, KillsAtEveryPointLoseNothingAndRecoveryFollowsItsRules) {
  // Each seed runs three rounds on the same file; each round kills its child
  // at the next point of the list (at the seed's choice of its occurrence).
  const std::vector<unsigned> seeds = {3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610};
  std::set<std::string> reached;
  size_t next = 0;
  for (unsigned seed : seeds) {
    for (int round = 0; round < 3; ++round) {
      // The counter runs on across the seeds. 12 seeds with 3 rounds make 36 kills for 19 points,
      // so the first 17 points are aimed at twice and the last two once.
      const std::string& target = kPoints[next++ % kPoints.size()];
      // The child runs its recovery only once, at its start, so those points are aimed at their
      // first occurrence. The others alternate: seed 3 in round 0 takes the second, seed 8 in
      // round 0 the first.
      const int hit = target.starts_with("recover.") ? 1 : 1 + static_cast<int>((seed + round) % 2);
      const std::string context = "seed " + std::to_string(seed) + " round " + std::to_string(round) + " at " +
                                  target + " #" + std::to_string(hit);
      std::string report = runChild(seed, round, target, hit);
      // A child may finish without coming to its point; that round only has to end cleanly. The
      // last check then asks that each point was reached in some round.
      if (report == "KILLED " + target) reached.insert(target);
      else EXPECT_EQ(report, "DONE") << context;
      reopenAndRecover(context);
      // A failed ASSERT leaves only the function it stands in, so the loop has to stop by itself.
      if (HasFatalFailure()) return;
    }
  }
  checkJournal();
  EXPECT_GT(claims, 100) << "the workload did real work";
  for (const auto& p : kPoints) EXPECT_TRUE(reached.contains(p)) << "no seed killed the child at " << p;
}
