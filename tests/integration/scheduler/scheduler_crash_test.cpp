// Kill-and-reopen for the task engine: a child process runs the
// application's scheduler and task handler on real ffmpeg over a database
// file and a storage root, and is killed with SIGKILL at a named point of a
// task operation or while a tool is working. The next child starts the
// scheduler again (recovery first) until the plan has ended. Over all
// rounds no task may succeed twice or run again after its success, and no
// temporary or partial file may remain in the project.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/clock.h"
#include "engine_fixture.h"

using namespace tavio;
using namespace tavio::enginetest;
using namespace std::chrono_literals;
namespace mt = tavio::mediatest;

namespace {

// Where a child is killed: at the n-th pass of a task operation's point, or
// `delayMs` after its n-th ffmpeg run started; nothing when point is empty.
struct Kill {
  std::string point;  // a fault point of the task repository, or "ffmpeg"
  int hit = 1;
  int delayMs = 0;
};

// --- the child ---------------------------------------------------------------

Kill g_kill;
int g_hits = 0;
int g_reportFd = -1, g_journalFd = -1;
store::DB* g_db = nullptr;
std::string g_current;  // the task in hand (one at a time)

void writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}
void die(const std::string& where) {
  writeAll(g_reportFd, "KILLED " + where + "\n");
  ::kill(::getpid(), SIGKILL);
}

void onFaultPoint(const char* point) {
  const std::string_view p(point);
  if (p == "claim.committed" && g_db) {
    auto id = g_db->queryText("SELECT id FROM tasks WHERE status = 'running'", {});
    g_current = id ? *id : "?";
    writeAll(g_journalFd, "claim " + g_current + "\n");
  } else if (p == "succeed.after") {
    writeAll(g_journalFd, "succeeded " + g_current + "\n");
  }
  if (p == g_kill.point && ++g_hits == g_kill.hit) die(g_kill.point);
}

// The real tools; the chosen ffmpeg run is cut off by the kill of the
// client `delayMs` after it started, or at its end at the latest (its output
// then written but not yet moved into place).
class KillingRunner : public media::Runner {
 public:
  media::RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    const bool target = fs::path(program).filename() == "ffmpeg" && g_kill.point == "ffmpeg" && ++g_hits == g_kill.hit;
    if (target) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_kill.delayMs));
        die("ffmpeg");
      }).detach();
    }
    auto out = real_.Run(ctx, program, args);
    if (target) die("ffmpeg");
    return out;
  }

 private:
  media::ExecRunner real_;
};

struct ChildSetup {
  fs::path dbPath, root;
  std::string projectID, ffmpeg, ffprobe;
};

int childMain(const ChildSetup& s) {
  clock::setTimeScale(20);  // the scheduler ticks every 50 ms
  store::setTaskFaultHook(&onFaultPoint);
  app::App app;
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->StoragePath = s.root.string();
  app.cfg = cfg;
  auto opened = store::OpenDB(s.dbPath);
  if (!opened) return 3;
  app.db = *opened;
  g_db = app.db.get();
  app.setWork(workspace::New(std::make_shared<store::ProjectRepo>(app.db), std::make_shared<store::WorkspaceRepo>(app.db),
                             std::make_shared<store::TaskRepo>(app.db), s.root.string()));
  app.media = media::Manager::NewWithTools(std::make_shared<KillingRunner>(), s.ffmpeg, s.ffprobe);
  if (!app::startScheduler(app)) return 4;
  const auto end = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    auto active = app.db->queryInt(
        "SELECT COUNT(*) FROM tasks WHERE project_id = ? AND status IN ('pending', 'running', 'retry_wait')",
        {s.projectID});
    if (active && *active == 0) break;
    if (std::chrono::steady_clock::now() > end) return 5;
    std::this_thread::sleep_for(50ms);
  }
  app.scheduler->Stop();
  g_db = nullptr;
  (void)app.db->Close();
  writeAll(g_reportFd, "DONE\n");
  return 0;
}

// --- the parent --------------------------------------------------------------

// Children of this process that are not the ones it started: the tools a
// killed client left running, reparented here.
std::vector<pid_t> strayChildren() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (*endp != '\0' || pid <= 0) continue;
    // Read with read(2): a process that ends while it is read fails the
    // read with ESRCH, which a stream would throw.
    std::string stat;
    if (int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
      ::close(fd);
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

class SchedulerCrash : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // Tools orphaned by a killed child become our children, so each round
    // can end them: a killed client's ffmpeg must not write on into the next run.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    journalPath = dir / "journal.txt";
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    Engine::TearDown();
  }

  // Plans the project, then hands the files to the children.
  void planAndRelease(const std::string& pid) {
    call("CreateGenerationPlan", Json::array({pid}));
    setup.dbPath = dir / "tavio_data.db";
    setup.root = root;
    setup.projectID = pid;
    auto [ffmpeg, ffprobe] = app->media->toolPaths();
    setup.ffmpeg = ffmpeg;
    setup.ffprobe = ffprobe;
    ASSERT_TRUE(db->Close());
    db.reset();
    app.reset();
  }

  std::string runChild(const Kill& k) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      g_reportFd = fds[1];
      g_journalFd = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      g_kill = k;
      ::_exit(childMain(setup));
    }
    ::close(fds[1]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "child did not finish in time";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::string report;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (report.starts_with("KILLED")) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << report;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << " " << report;
    }
    for (pid_t stray : strayChildren()) {
      ::kill(stray, SIGKILL);
      ::waitpid(stray, nullptr, 0);
    }
    if (!report.empty() && report.back() == '\n') report.pop_back();
    return report;
  }

  // Runs children with the given kills (then without) until one reports the plan's end.
  void runRounds(const std::vector<Kill>& kills) {
    for (size_t round = 0; round < kills.size() + 3; ++round) {
      const Kill k = round < kills.size() ? kills[round] : Kill{};
      std::string report = runChild(k);
      SCOPED_TRACE("round " + std::to_string(round) + " " + report);
      if (report.starts_with("KILLED")) ++killed;
      if (report == "DONE") return;
      ASSERT_FALSE(HasFailure());
    }
    FAIL() << "the plan did not end";
  }

  // Reopens the files: the journal and the rows must show no double success.
  std::map<std::string, store::Task> finalRows() {
    auto opened = store::OpenDB(setup.dbPath);
    EXPECT_TRUE(opened);
    std::map<std::string, store::Task> rows;
    store::TaskRepo repo(*opened);
    auto listed = repo.ListProject(setup.projectID);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& t : *listed) rows[t.ID] = t;
    std::istringstream in(test::readFile(journalPath));
    std::set<std::string> succeeded;
    for (std::string what, id; in >> what >> id;) {
      if (what == "claim") {
        EXPECT_FALSE(succeeded.contains(id)) << "claimed after it succeeded: " << id;
      } else if (what == "succeeded") {
        EXPECT_TRUE(succeeded.insert(id).second) << "succeeded twice: " << id;
      }
    }
    for (const auto& [id, t] : rows) EXPECT_EQ(t.Status == "succeeded", succeeded.contains(id)) << id << " " << t.Status;
    (void)(*opened)->Close();
    return rows;
  }

  ChildSetup setup;
  fs::path journalPath;
  int killed = 0;
};

TEST_F(SchedulerCrash, ALongVideoPlanKilledMidGraphFinishesAfterTheRestarts) {
  auto p = newProject("long-video");
  setSettings(p.ID, R"({"extract_tail_frames":true,"subtitles_enabled":true})");
  double inputs = 0;
  for (int i = 0; i < 3; ++i) {
    fs::path f = clip("c" + std::to_string(i) + ".mp4", 0.4 + 0.08 * i);
    inputs += mt::durationOf(mt::probe(f));
    bind(p.ID, import(p.ID, "storyboard-video", f), addStoryboard(p.ID, 2, "第" + std::to_string(i + 1) + "句"));
  }
  planAndRelease(p.ID);
  // The plan: three normalisations, two tail frames, one composition (itself
  // four tool runs). Kills inside tools, around claims and records, and
  // inside the recovery itself.
  runRounds({{"ffmpeg", 1, 150},
             {"succeed.after", 1},
             {"claim.committed", 2},
             {"recover.resumed", 1},
             {"succeed.before", 2},
             {"ffmpeg", 3, 250},
             {"ffmpeg", 2, 400}});
  EXPECT_GE(killed, 5);

  auto rows = finalRows();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& [id, t] : rows) {
    EXPECT_EQ(t.Status, "succeeded") << t.Kind << " " << t.ErrorMessage;
    EXPECT_LE(t.Attempt, 1) << t.Kind;
  }
  const fs::path final = root / "projects" / p.ID / "exports" / "long-final.mp4";
  EXPECT_NEAR(mt::durationOf(mt::probe(final)), inputs, 0.1);
  EXPECT_EQ(mt::decodeErrors(final), "");
  EXPECT_TRUE(fs::exists(root / "projects" / p.ID / "subtitles" / "project.srt"));
  EXPECT_EQ(leftovers(p.ID), std::vector<std::string>{});
}

TEST_F(SchedulerCrash, AnImageToVideoPlanKilledMidTaskEndsWithTheRecoveryAndDependencyMessages) {
  auto p = newProject("img-to-video");
  auto ref = import(p.ID, "reference-image", png("ref.png"));
  setSettings(p.ID, R"({"subtitles_enabled":false,"image_asset_id":")" + ref.ID + "\"}");
  for (int i = 0; i < 2; ++i)
    bind(p.ID, import(p.ID, "storyboard-video", clip("c" + std::to_string(i) + ".mp4", 0.4)), addStoryboard(p.ID, 2, ""));
  planAndRelease(p.ID);
  // Killed as ffmpeg ends normalising the second clip: its output written
  // under its temporary name, not yet moved into place.
  runRounds({{"ffmpeg", 2, 60000}});
  EXPECT_EQ(killed, 1);

  auto rows = finalRows();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, std::vector<store::Task>> byKind;
  for (const auto& [id, t] : rows) byKind[t.Kind].push_back(t);
  ASSERT_EQ(byKind["normalize_segment"].size(), 2u);
  std::multiset<std::string> outcomes;
  for (const auto& t : byKind["normalize_segment"]) outcomes.insert(t.Status + " " + t.ErrorMessage);
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"succeeded ", "failed 客户端重启，任务已恢复"}));
  ASSERT_EQ(byKind["compose_normalized"].size(), 1u);
  EXPECT_EQ(byKind["compose_normalized"][0].Status, "failed");
  EXPECT_EQ(byKind["compose_normalized"][0].ErrorMessage, "依赖任务失败或取消");
  EXPECT_FALSE(fs::exists(root / "projects" / p.ID / "exports" / "final.mp4"));
  EXPECT_EQ(leftovers(p.ID), std::vector<std::string>{});
}

}  // namespace
