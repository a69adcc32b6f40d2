// Kill-and-reopen for a drama clip's composition: a child process queues the
// composition and runs the scheduler over the real ffmpeg, and is killed at
// a named point of the queueing, of the task, or of the media tool's output
// frame. Reopened, the files must hold the queue whole or not at all, no
// output half-written under its final name and the video unchanged; a
// second start must finish the task or report the interruption, leaving no
// temporary file behind.
#include <chrono>
#include <set>
#include <thread>

#include "app/project/task_handler.h"
#include "core/clock.h"
#include "drama_app_fixture.h"
#include "kill_child.h"
#include "scheduler/scheduler.h"

namespace tavio::test {
namespace {

using namespace std::chrono_literals;

// The queueing (the task rows, the project marked, the transaction ended),
// the claim, the two normalised parts and the final file (written under its
// temporary name, then moved into place), the project recorded and the task
// ended.
const std::vector<KillAt> kKills = {
    {"drama.queue.inserted", 1},  {"drama.queue.marked", 1},    {"drama.queue.committed", 1},
    {"claim.committed", 1},       {"media.output.produced", 1}, {"media.output.replaced", 2},
    {"media.output.produced", 3}, {"media.output.replaced", 3}, {"succeed.before", 1},
    {"succeed.after", 1},
};
constexpr std::string_view kInterrupted = "客户端重启，任务已恢复";

bool temporaryName(const std::string& n) {
  return n.starts_with(".tavio-") || n.starts_with(".compose-normalized-") || n.starts_with("tavio-concat-");
}

class DramaComposeCrash : public DramaAppTest {
 protected:
  void SetUp() override {
    DramaAppTest::SetUp();
    makeToneClip(dir / "videos" / "ep1.mp4", 1);
    const std::string sid = ok("CreateDramaSeries", args("剧", (dir / "videos").string()))["id"];
    ok("ImportDramaEpisodes", args(sid));
    Json video = ok("CreateDramaVideo", args(sid, "第一条", 30));
    vid = video["id"];
    revision = video["revision"];
    for (int n = 0; n < 2; ++n) {
      const fs::path clip = dir / "clips" / ("seg" + std::to_string(n) + ".mp4");
      makeToneClip(clip, 5 + n);
      dialogs->answer = clip.string();
      revision = ok("ChooseDramaSegment", args(vid, video["segments"][n]["id"], revision))["revision"];
    }
    output = "projects/" + vid + "/exports/final-" + std::to_string(revision) + ".mp4";
    ASSERT_TRUE(db->Close());
  }

  std::int64_t queryInt(const std::string& sql) {
    auto n = db->queryInt(sql, {vid});
    return n ? *n : -1;
  }
  std::int64_t active() {
    return queryInt("SELECT COUNT(*) FROM tasks WHERE project_id = ? AND status IN ('pending','running','retry_wait')");
  }

  // The status of the project's newest task; empty without one.
  std::string newestStatus() {
    auto s = db->queryText("SELECT COALESCE((SELECT status FROM tasks WHERE project_id = ? "
                           "ORDER BY created_at DESC, rowid DESC LIMIT 1), '')",
                           {vid});
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : "?";
  }

  // The child: a start over the files that composes when nothing runs (as the
  // page allows), then runs the scheduler until the project's tasks ended.
  int startAndCompose(bool compose) {
    clock::setTimeScale(20);  // the scheduler ticks every 50 ms
    if (!reopen()) return 3;
    if (compose && active() == 0 && !app.call("ComposeDramaVideo", json::encode(args(vid, revision))).ok) return 4;
    if (!app::startScheduler(app)) return 5;
    const auto end = std::chrono::steady_clock::now() + 180s;
    while (active() != 0) {
      if (std::chrono::steady_clock::now() > end) return 6;
      std::this_thread::sleep_for(50ms);
    }
    app.scheduler->Stop();
    return db->Close() ? 0 : 7;
  }

  // The project row's composition fields and the video document.
  std::string projectState() {
    Json p = project(vid);
    auto v = store::NewDramaRepo(db)->GetVideo(vid);
    return p.value("status", "") + "|" + p.value("workflow_status", "") + "|" + p.value("output_path", "") + "|" +
           (v ? json::encode(store::toJson(*v)) : v.error().message());
  }

  // A composed clip: both segments, in the composition's frame.
  void expectWhole(const fs::path& file) {
    auto probe = app.media->ProbeSummary(app.ctx, file.string());
    ASSERT_TRUE(probe) << file << ": " << probe.error().message();
    EXPECT_TRUE(probe->HasVideo) << file;
    EXPECT_EQ(probe->Width, 720) << file;
    EXPECT_EQ(probe->Height, 1280) << file;
    EXPECT_NEAR(probe->DurationSeconds, 2.0, 0.3) << file;
  }

  // Every file left under a final name in the project's folders is whole;
  // temporary names only while `temporariesAllowed`.
  void checkFiles(bool temporariesAllowed) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(projectDir(vid), ec)) {
      const std::string name = e.path().filename().string();
      if (temporaryName(name)) {
        EXPECT_TRUE(temporariesAllowed) << "left behind: " << e.path();
      } else if (name.starts_with("final-")) {
        expectWhole(e.path());
      }
    }
  }

  std::string vid, output;
  std::int64_t revision = 0;
};

TEST_F(DramaComposeCrash, AKilledCompositionIsWholeOrAbsentAndEndsOnTheNextStart) {
  std::set<std::string> reached;
  for (const auto& kill : kKills) {
    const std::string context = kill.point + " #" + std::to_string(kill.hit);
    SCOPED_TRACE(context);
    ASSERT_TRUE(reopen());
    const std::int64_t queuedBefore = queryInt("SELECT COUNT(*) FROM tasks WHERE project_id = ?");
    const std::string before = projectState();
    ASSERT_TRUE(db->Close());

    const std::string report = runKilledChild(kill, [&] { return startAndCompose(true); });
    ASSERT_EQ(report, "KILLED " + kill.point);
    reached.insert(context);

    // What the kill left: the queue whole or absent, the video unchanged,
    // nothing half-written under a final name.
    ASSERT_TRUE(reopen());
    const std::int64_t queued = queryInt("SELECT COUNT(*) FROM tasks WHERE project_id = ?");
    if (kill.point == "drama.queue.inserted" || kill.point == "drama.queue.marked") {
      EXPECT_EQ(queued, queuedBefore) << "a task row of an unfinished queueing";
      EXPECT_EQ(projectState(), before);
    } else {
      EXPECT_EQ(queued, queuedBefore + 1);
    }
    auto v = store::NewDramaRepo(db)->GetVideo(vid);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Revision, revision);
    checkFiles(true);
    const std::string recorded = project(vid).value("output_path", "");
    if (!recorded.empty()) expectWhole(root / recorded);
    ASSERT_TRUE(db->Close());

    // The next start finishes what was queued or reports the interruption.
    ASSERT_EQ(runKilledChild({}, [&] { return startAndCompose(false); }), "DONE");
    ASSERT_TRUE(reopen());
    EXPECT_EQ(active(), 0);
    auto all = tasks->ListProject(vid);
    ASSERT_TRUE(all);
    for (const auto& t : *all) {
      if (t.Status == "succeeded") continue;
      EXPECT_EQ(t.Status, "failed") << t.ID;
      EXPECT_EQ(t.ErrorMessage, kInterrupted) << t.ID;
    }
    if (newestStatus() == "succeeded") {
      Json p = project(vid);
      EXPECT_EQ(p["output_path"], output);
      EXPECT_EQ(p["status"], "已出片");
    }
    checkFiles(false);
    ASSERT_TRUE(db->Close());
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(reached.size(), kKills.size());

  // Composed once more without a kill, the clip is recorded and whole.
  ASSERT_EQ(runKilledChild({}, [&] { return startAndCompose(true); }), "DONE");
  ASSERT_TRUE(reopen());
  EXPECT_EQ(newestStatus(), "succeeded");
  EXPECT_EQ(project(vid)["output_path"], output);
  expectWhole(root / output);
  checkFiles(false);
}

}  // namespace
}  // namespace tavio::test
