// Stopping a running plan: one call cancels every unfinished task of it
// (queued and running), and a cancel that races a task's success, at each
// moment of that success, ends the task and its storyboard in one state, so
// that the next plan is always accepted.
#include <cstring>
#include <set>

#include "engine_fixture.h"

using namespace tavio;
using namespace tavio::enginetest;
using namespace std::chrono_literals;

namespace {

// The moment a test chose: the n-th pass of a named point (a fault point of
// the task repository, or "ffmpeg.done" when an ffmpeg run has ended).
const char* g_point = nullptr;
int g_hit = 0;
std::atomic<int> g_hits{0};
std::function<void()> g_moment;

void reached(const char* point) {
  if (g_point && std::strcmp(point, g_point) == 0 && ++g_hits == g_hit && g_moment) g_moment();
}

// The real tools; the end of every ffmpeg run is a moment.
class MomentRunner : public media::Runner {
 public:
  media::RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    auto out = real.Run(ctx, program, args);
    if (fs::path(program).filename() == "ffmpeg") reached("ffmpeg.done");
    return out;
  }

 private:
  media::ExecRunner real;
};

class PlanCancel : public Engine {
 protected:
  void TearDown() override {
    store::setTaskFaultHook(nullptr);
    g_point = nullptr;
    g_moment = nullptr;
    Engine::TearDown();
  }

  // An img-to-video project whose storyboards each have a clip of `seconds`.
  std::string planProject(int storyboards, double seconds, int fps = 25) {
    auto p = newProject("img-to-video");
    auto ref = import(p.ID, "reference-image", png("ref.png"));
    for (int i = 0; i < storyboards; ++i) {
      auto a = import(p.ID, "storyboard-video", clip(p.ID + std::to_string(i) + ".mp4", seconds,
                                                     mediatest::Sound::Stereo, fps));
      bind(p.ID, a, addStoryboard(p.ID, 2, ""));
    }
    setSettings(p.ID, R"({"aspect_ratio":"9:16","subtitles_enabled":false,"image_asset_id":")" + ref.ID + "\"}");
    return p.ID;
  }

  // The three tasks of the plan (two normalisations and the composition)
  // whose last task is `last`, in the order they were made.
  std::vector<store::Task> planOf(const std::string& pid, const std::string& last) {
    auto all = tasksOf(pid);
    auto end = std::find_if(all.begin(), all.end(), [&](const store::Task& t) { return t.ID == last; });
    if (end == all.end() || end - all.begin() < 2) return {};
    return {end - 2, end + 1};
  }

  // Each normalisation succeeded exactly when its storyboard holds its
  // output, and the composition exactly when the project is finished.
  void expectOneState(const std::string& pid, const std::vector<store::Task>& plan) {
    auto sbs = storyboards(pid);
    for (const auto& t : plan) {
      SCOPED_TRACE(t.Kind + " " + t.Status);
      EXPECT_TRUE(finalStatus(t.Status));
      auto payload = json::parse(t.PayloadJSON);
      ASSERT_TRUE(payload);
      const bool ok = t.Status == "succeeded";
      if (t.Kind == "normalize_segment") {
        auto sb = std::find_if(sbs.begin(), sbs.end(),
                               [&](const store::Storyboard& s) { return s.ID == payload->value("storyboard_id", ""); });
        ASSERT_NE(sb, sbs.end());
        EXPECT_EQ(ok, sb->VideoPath == payload->value("output_path", "") && sb->Status == "normalized_completed")
            << sb->VideoPath << " " << sb->Status;
      } else {
        EXPECT_EQ(ok, project(pid).WorkflowStatus == "completed");
      }
    }
  }
};

TEST_F(PlanCancel, OneCallCancelsTheQueuedAndRunningTasksOfThePlanAndANewPlanIsAcceptedAtOnce) {
  const std::string pid = planProject(2, 40, 10);
  const std::string other = planProject(1, 0.4);
  call("CreateOfflinePlan", Json::array({pid}));
  call("CreateOfflinePlan", Json::array({other}));
  gate->arm(pid + "/segments/");
  startScheduler();
  ASSERT_TRUE(gate->waitHeld(60s)) << "the first normalisation never started";
  ASSERT_EQ(tasksOf(pid).front().Status, "running");

  Json answer = call("CancelPlanTasks", Json::array({pid}));
  EXPECT_EQ(answer.value("canceled", -1), 3);
  for (const auto& t : tasksOf(pid)) {
    EXPECT_EQ(t.Status, "canceled") << t.Kind;
    EXPECT_TRUE(t.CancelRequested) << t.Kind;
  }
  // Accepted before the stopped run has even ended.
  Json again = call("CreateOfflinePlan", Json::array({pid}));
  EXPECT_EQ(again.value("kind", ""), "compose_normalized");
  // The run in hand was stopped through its context, well before its clip's end.
  ASSERT_TRUE(waitFor([&] { return !recorder->runs().empty(); }, 60s));
  EXPECT_FALSE(recorder->runs().front().ok);
  EXPECT_EQ(callError("CancelPlanTasks", Json::array({"no_such_project"})), "项目不存在");

  // The other project's plan was not touched; both plans now run to their end.
  ASSERT_TRUE(waitFor([&] {
    auto ts = tasksOf(other);
    return std::all_of(ts.begin(), ts.end(), [](const store::Task& t) { return finalStatus(t.Status); });
  }));
  for (const auto& t : tasksOf(other)) EXPECT_EQ(t.Status, "succeeded") << t.Kind << " " << t.ErrorMessage;
  Json none = call("CancelPlanTasks", Json::array({other}));
  EXPECT_EQ(none.value("canceled", -1), 0);
  // The new plan stops the same way.
  EXPECT_EQ(call("CancelPlanTasks", Json::array({pid})).value("canceled", -1), 3);
  auto plan = planOf(pid, again.value("id", ""));
  ASSERT_EQ(plan.size(), 3u);
  expectOneState(pid, planOf(pid, again.value("id", "")));
}

TEST_F(PlanCancel, ACancelRacingATasksSuccessLeavesTaskAndStoryboardInOneStateAtEveryMoment) {
  auto [ffmpeg, ffprobe] = app->media->toolPaths();
  app->media = media::Manager::NewWithTools(std::make_shared<MomentRunner>(), ffmpeg, ffprobe);
  const std::string pid = planProject(2, 0.4);
  store::setTaskFaultHook(reached);
  startScheduler();

  struct Moment {
    const char* point;
    bool insideTransaction;  // the cancel then waits for the success to commit
  };
  const Moment moments[] = {{"ffmpeg.done", false},
                            {"succeed.before", false},
                            {"succeed.recorded", true},
                            {"succeed.after", false}};
  Json last = call("CreateOfflinePlan", Json::array({pid}));
  std::set<std::string> outcomes;
  for (const Moment& m : moments) {
    for (int hit = 1; hit <= 3; ++hit) {  // the two normalisations, then the composition
      SCOPED_TRACE(std::string(m.point) + " #" + std::to_string(hit));
      std::mutex mu;
      std::thread canceller;
      std::atomic<int> canceled{-1};
      g_hits = 0;
      g_hit = hit;
      g_moment = [&] {
        std::lock_guard lk(mu);
        canceller = std::thread([&] {
          auto out = app->call("CancelPlanTasks", json::encode(Json::array({pid})));
          auto doc = json::parse(out.ok ? out.result : "null");
          canceled = doc && doc->is_object() ? doc->value("canceled", 0) : 0;
        });
        if (!m.insideTransaction) canceller.join();
      };
      g_point = m.point;
      const std::string lastID = last.value("id", "");
      ASSERT_TRUE(waitFor([&] { return finalStatus(task(lastID).Status); }));
      g_point = nullptr;
      {
        std::lock_guard lk(mu);
        if (canceller.joinable()) canceller.join();
      }
      auto plan = planOf(pid, lastID);
      ASSERT_EQ(plan.size(), 3u);
      ASSERT_TRUE(waitFor([&] {
        plan = planOf(pid, lastID);
        return std::all_of(plan.begin(), plan.end(), [](const store::Task& t) { return finalStatus(t.Status); });
      }));
      int canceledRows = 0;
      for (const auto& t : plan) {
        canceledRows += t.Status == "canceled";
        EXPECT_NE(t.Status, "failed") << t.Kind << " " << t.ErrorMessage;
        if (t.Status == "canceled") outcomes.insert(t.Kind);
      }
      EXPECT_EQ(canceledRows, std::max(0, canceled.load()));
      expectOneState(pid, plan);
      // Planned again at once, from the clips the storyboards hold.
      auto again = app->call("CreateOfflinePlan", json::encode(Json::array({pid})));
      ASSERT_TRUE(again.ok) << again.error;
      last = *json::parse(again.result);
    }
  }
  // The cancels landed on normalisations and on compositions alike.
  EXPECT_TRUE(outcomes.count("normalize_segment"));
  EXPECT_TRUE(outcomes.count("compose_normalized"));
  // The last plan runs to its end.
  ASSERT_TRUE(waitFor([&] { return finalStatus(task(last.value("id", "")).Status); }));
  auto plan = planOf(pid, last.value("id", ""));
  for (const auto& t : plan) EXPECT_EQ(t.Status, "succeeded") << t.Kind << " " << t.ErrorMessage;
  expectOneState(pid, plan);
}

}  // namespace
