// Plans run end to end by the scheduler and the real handler on ffmpeg:
// order, one task at a time, the produced video as probed, the project's
// finished state, subtitles, planning again, cancellation that kills the
// tool, stop and restart, and cloud tasks that wait for a session.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/project/cloud_runners.h"
#include "engine_fixture.h"

using namespace tavio;
using namespace tavio::enginetest;
using namespace std::chrono_literals;
namespace mt = tavio::mediatest;

namespace {

// Processes of this machine whose command line holds `needle`.
std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

double probedDuration(const fs::path& p) { return mt::durationOf(mt::probe(p)); }

// How many pixels of two grey frames differ clearly.
int differingPixels(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  int n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += std::abs(int(a[i]) - int(b[i])) > 40;
  return n;
}

class EngineRun : public Engine {
 protected:
  // An img-to-video project with a reference image and three clips bound to
  // three storyboards (2 s, 3 s and 1.25 s; the middle one without text).
  std::string imageToVideoProject() {
    auto p = newProject("img-to-video");
    auto ref = import(p.ID, "reference-image", png("ref.png"));
    const std::vector<std::pair<double, mt::Sound>> clips = {
        {0.8, mt::Sound::Stereo}, {1.0, mt::Sound::Mono}, {0.6, mt::Sound::Stereo}};
    const std::vector<std::pair<double, std::string>> boards = {{2, "第一句"}, {3, ""}, {1.25, "第三句"}};
    inputsSeconds = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
      fs::path f = clip("clip" + std::to_string(i) + ".mp4", clips[i].first, clips[i].second);
      inputsSeconds += probedDuration(f);
      auto a = import(p.ID, "storyboard-video", f);
      auto sb = addStoryboard(p.ID, boards[i].first, boards[i].second);
      bind(p.ID, a, sb);
    }
    refID = ref.ID;
    return p.ID;
  }
  void settings(const std::string& pid, bool subtitles) {
    setSettings(pid, format(R"({"aspect_ratio":"9:16","subtitles_enabled":%t,"image_asset_id":"%s"})", subtitles, refID));
  }

  void checkFinalVideo(const fs::path& file) {
    Json p = mt::probe(file);
    auto video = mt::streamsOf(p, "video");
    auto audio = mt::streamsOf(p, "audio");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].value("width", 0), 720);
    EXPECT_EQ(video[0].value("height", 0), 1280);
    EXPECT_EQ(video[0].value("codec_name", ""), "h264");
    EXPECT_EQ(video[0].value("pix_fmt", ""), "yuv420p");
    EXPECT_DOUBLE_EQ(mt::rate(video[0]), 25.0);
    EXPECT_EQ(audio[0].value("codec_name", ""), "aac");
    EXPECT_EQ(audio[0].value("sample_rate", ""), "48000");
    EXPECT_EQ(audio[0].value("channels", 0), 2);
    EXPECT_NEAR(mt::durationOf(p), inputsSeconds, 0.1);
    EXPECT_EQ(mt::tag(p, "title"), "测试项目（AI生成）");
    EXPECT_EQ(mt::tag(p, "comment"), "人工智能生成合成内容");
    EXPECT_EQ(mt::tag(p, "description"), "AIGC");
    EXPECT_EQ(mt::decodeErrors(file), "");
  }

  // Runs the plan's tasks to their end and checks that they ran one at a
  // time, the normalisations in storyboard order before the composition.
  void runPlan(const std::string& pid, size_t firstRun) {
    startScheduler();
    ASSERT_TRUE(waitAllFinal(pid));
    auto runs = recorder->runs();
    ASSERT_EQ(runs.size(), firstRun + 4);
    for (size_t i = 0; i < 3; ++i) {
      const auto& r = runs[firstRun + i];
      EXPECT_EQ(r.kind, "normalize_segment");
      EXPECT_NE(task(r.id).PayloadJSON.find(format("normalized-%03d.mp4", i + 1)), std::string::npos);
    }
    EXPECT_EQ(runs[firstRun + 3].kind, "compose_normalized");
    EXPECT_EQ(recorder->maxInside(), 1);
    for (const auto& t : tasksOf(pid)) EXPECT_EQ(t.Status, "succeeded") << t.Kind << " " << t.ErrorMessage;
  }

  std::string refID;
  double inputsSeconds = 0;
};

TEST_F(EngineRun, AnImageToVideoPlanRunsToItsEndAndPlansAgainWithSubtitles) {
  const std::string pid = imageToVideoProject();
  settings(pid, false);
  Json last = call("CreateGenerationPlan", Json::array({pid}));
  EXPECT_EQ(last.value("kind", ""), "compose_normalized");
  EXPECT_EQ(project(pid).Status, "离线任务进行中");
  runPlan(pid, 0);

  const fs::path final = root / "projects" / pid / "exports" / "final.mp4";
  checkFinalVideo(final);
  store::Project done = project(pid);
  EXPECT_EQ(done.Status, "已出片");
  EXPECT_EQ(done.WorkflowStatus, "completed");
  EXPECT_EQ(done.OutputPath, "projects/" + pid + "/exports/final.mp4");
  auto sbs = storyboards(pid);
  for (size_t i = 0; i < sbs.size(); ++i) {
    EXPECT_EQ(sbs[i].Status, "normalized_completed");
    EXPECT_EQ(sbs[i].VideoPath, format("projects/%s/segments/normalized-%03d.mp4", pid, i + 1));
  }
  const auto plainFrame = mt::framePixels(final, 0.5);
  EXPECT_FALSE(fs::exists(root / "projects" / pid / "subtitles" / "project.srt"));

  // Planned again, from the clips the normalisations replaced, with subtitles.
  settings(pid, true);
  call("CreateGenerationPlan", Json::array({pid}));
  runPlan(pid, 4);
  checkFinalVideo(final);
  EXPECT_EQ(test::readFile(root / "projects" / pid / "subtitles" / "project.srt"),
            "\xEF\xBB\xBF"
            "1\n00:00:00,000 --> 00:00:02,000\n第一句\n\n"
            "2\n00:00:05,000 --> 00:00:06,250\n第三句\n\n");
  EXPECT_GT(differingPixels(plainFrame, mt::framePixels(final, 0.5)), 100) << "no subtitle burned at 0.5 s";
  EXPECT_EQ(leftovers(pid), std::vector<std::string>{});
}

TEST_F(EngineRun, AVideoClonePlanRunsTwiceAndKeepsBothSetsOfSceneFrames) {
  auto p = newProject("video-clone");
  fs::path cuts = dir / "src" / "cuts.mp4";
  fs::create_directories(cuts.parent_path());
  mt::makeColourCuts(cuts, {{"black", 0.4}, {"white", 0.32}, {"gray", 0.28}}, 25);
  auto source = import(p.ID, "source-video", cuts);
  setSettings(p.ID, R"({"source_asset_id":")" + source.ID + R"(","scene_threshold":0.3})");

  // The frames of each run, by the folder they were written into.
  auto framesByFolder = [&] {
    std::map<std::string, std::vector<std::string>> out;
    auto listed = work->Workspace->ListAssets(p.ID);
    EXPECT_TRUE(listed);
    for (const auto& a : listed ? *listed : std::vector<store::Asset>{}) {
      if (a.Kind != "reference-image") continue;
      EXPECT_EQ(a.MetadataJSON, R"({"origin":"本地场景阈值候选（非AI）"})");
      EXPECT_TRUE(fs::is_regular_file(root / a.Path)) << a.Path;
      out[a.Path.substr(0, a.Path.rfind('/'))].push_back(a.ID);
    }
    return out;
  };
  startScheduler();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Json last = call("CreateOfflinePlan", Json::array({p.ID}));
    EXPECT_EQ(last.value("kind", ""), "scene_frames");
    ASSERT_TRUE(waitFor([&] { return finalStatus(task(last.value("id", "")).Status); }));
    store::Task done = task(last.value("id", ""));
    ASSERT_EQ(done.Status, "succeeded") << done.ErrorMessage;
    EXPECT_EQ(json::parse(done.ResultJSON)->at("asset_ids").size(), 2u);
    auto sets = framesByFolder();
    ASSERT_EQ(sets.size(), static_cast<size_t>(run));
    for (const auto& [folder, ids] : sets) {
      EXPECT_TRUE(folder.starts_with("projects/" + p.ID + "/assets/clone-candidates/")) << folder;
      EXPECT_EQ(ids.size(), 2u) << folder;
    }
  }
  EXPECT_EQ(leftovers(p.ID), std::vector<std::string>{});
}

TEST_F(EngineRun, CancellingTheRunningNormalisationKillsFfmpegAndFailsItsDependents) {
  auto p = newProject("img-to-video");
  refID = import(p.ID, "reference-image", png("ref.png")).ID;
  // Long enough at the output size that ffmpeg is still working when cancelled.
  auto a = import(p.ID, "storyboard-video", clip("long.mp4", 40, mt::Sound::Stereo, 10));
  auto sb = addStoryboard(p.ID, 2, "");
  bind(p.ID, a, sb);
  settings(p.ID, false);
  call("CreateGenerationPlan", Json::array({p.ID}));
  const std::string normalizeID = tasksOf(p.ID).front().ID;

  startScheduler();
  const std::string marker = p.ID + "/segments/.tavio-";
  std::vector<pid_t> tools;
  ASSERT_TRUE(waitFor([&] { return !(tools = processesWith(marker)).empty(); }, 60s)) << "ffmpeg never started";
  std::this_thread::sleep_for(200ms);
  call("CancelTask", Json::array({normalizeID}));
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return recorder->runs().size() == 1; }, 60s));
  // Far sooner than the 40 s clip would take to finish, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
  for (pid_t t : tools) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(t))) << "ffmpeg " << t << " still there";
  EXPECT_TRUE(processesWith(marker).empty());

  ASSERT_TRUE(waitAllFinal(p.ID));
  auto ts = tasksOf(p.ID);
  EXPECT_EQ(ts[0].Status, "canceled");
  EXPECT_TRUE(ts[0].CancelRequested);
  EXPECT_EQ(ts[1].Status, "failed");
  EXPECT_EQ(ts[1].ErrorMessage, "依赖任务失败或取消");
  EXPECT_EQ(recorder->runs().size(), 1u);
  EXPECT_EQ(storyboards(p.ID)[0].VideoPath, a.Path);
  EXPECT_TRUE(fs::is_empty(root / "projects" / p.ID / "segments"));
}

struct StopCase {
  const char* category;
  std::string normalizeStatus, normalizeMessage, composeStatus, composeMessage;
  size_t runs;
};

TEST_F(EngineRun, StoppingMidTaskAndStartingAgainFollowsTheRecoveryRules) {
  const std::vector<StopCase> cases = {
      // A long-video step comes back without losing its only attempt and the plan finishes.
      {"long-video", "succeeded", "", "succeeded", "", 3},
      // Any other step has spent its attempt: it fails, and so does what waits for it.
      {"img-to-video", "failed", "客户端重启，任务已恢复", "failed", "依赖任务失败或取消", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    auto p = newProject(c.category);
    if (std::string(c.category) == "long-video") {
      setSettings(p.ID, R"({"extract_tail_frames":false,"subtitles_enabled":false})");
    } else {
      refID = import(p.ID, "reference-image", png("ref.png")).ID;
      settings(p.ID, false);
    }
    auto sb = addStoryboard(p.ID, 1, "");
    bind(p.ID, import(p.ID, "storyboard-video", clip("c.mp4", 0.6)), sb);
    call("CreateGenerationPlan", Json::array({p.ID}));
    auto ts = tasksOf(p.ID);
    ASSERT_EQ(ts.size(), 2u);

    const size_t before = recorder ? recorder->runs().size() : 0;
    gate->arm(p.ID + "/segments/");
    startScheduler();
    ASSERT_TRUE(gate->waitHeld(30s));
    app->scheduler->Stop();
    EXPECT_EQ(task(ts[0].ID).Status, "running");
    EXPECT_EQ(task(ts[0].ID).Attempt, 1);

    startScheduler();
    ASSERT_TRUE(waitAllFinal(p.ID));
    app->scheduler->Stop();
    store::Task n = task(ts[0].ID), k = task(ts[1].ID);
    EXPECT_EQ(n.Status, c.normalizeStatus);
    EXPECT_EQ(n.ErrorMessage, c.normalizeMessage);
    EXPECT_EQ(n.Attempt, 1);
    EXPECT_EQ(k.Status, c.composeStatus);
    EXPECT_EQ(k.ErrorMessage, c.composeMessage);
    auto runs = recorder->runs();
    ASSERT_EQ(runs.size() - before, c.runs);
    if (c.runs == 3) {
      // The interrupted step ran again with its attempt given back.
      EXPECT_EQ(runs[before + 1].id, ts[0].ID);
      EXPECT_EQ(runs[before + 1].attempt, 1);
      EXPECT_EQ(runs[before + 1].message, "客户端重启，正在恢复任务");
      EXPECT_TRUE(fs::exists(root / "projects" / p.ID / "exports" / "long-final.mp4"));
    }
    EXPECT_EQ(leftovers(p.ID), std::vector<std::string>{});
  }
}

TEST_F(EngineRun, ACloudTaskWithoutASessionWaitsAndHoldsBackTheTasksAfterIt) {
  auto p = newProject("img-to-video");
  auto a = import(p.ID, "storyboard-video", clip("c.mp4", 0.5));
  store::Task cloud;
  cloud.ID = cloud.IdempotencyKey = "imgvideo_1";
  cloud.ProjectID = p.ID;
  cloud.Kind = "image_to_video";
  cloud.Provider = "video-service";
  cloud.MaxAttempts = 4;
  ASSERT_TRUE(work->Tasks->Create(cloud));
  store::Task probe;
  probe.ID = probe.IdempotencyKey = "probe_1";
  probe.ProjectID = p.ID;
  probe.Kind = "media_probe";
  probe.Provider = "local";
  probe.MaxAttempts = 1;
  probe.PayloadJSON = json::encode(Json{{"project_id", p.ID}, {"input_path", a.Path}});
  ASSERT_TRUE(work->Tasks->Create(probe));
  // A cloud body that waits for a session and otherwise gives up at once.
  app::setCloudRunners(*app, {.imageVideo = [](app::App& a, const Context&, const store::Task&)
                                  -> Result<scheduler::Result> {
                                if (a.currentTokenText().empty())
                                  return fail(errorf("%w：请先登录再恢复视频生成", Error(scheduler::ErrTaskWaiting)));
                                return fail(errorf("%w：视频服务已结束该任务，请重新生成",
                                                   Error(scheduler::ErrTaskIncomplete)));
                              }});

  startScheduler();
  // The row as one read shows it between two runs, once it has waited three
  // times: the engine goes on claiming it until the stop, and a run cut off by
  // the stop leaves its row running for the next start.
  store::Task waiting;
  ASSERT_TRUE(waitFor([&] {
    if (recorder->started() < 3) return false;
    waiting = task(cloud.ID);
    return waiting.Status == "pending";
  }, 60s));
  app->scheduler->Stop();
  EXPECT_EQ(waiting.Attempt, 0);
  EXPECT_EQ(waiting.ErrorMessage, "任务需要登录后才能继续：请先登录再恢复视频生成");
  EXPECT_EQ(task(probe.ID).Status, "pending") << "a later task ran before the waiting one";
  for (const auto& r : recorder->runs()) EXPECT_EQ(r.id, cloud.ID);

  // Signed in, the cloud body runs; one that gives up ends the task at once.
  app->setToken("token");
  startScheduler();
  ASSERT_TRUE(waitAllFinal(p.ID));
  EXPECT_EQ(task(cloud.ID).Status, "failed");
  EXPECT_EQ(task(cloud.ID).ErrorMessage, "生成未完成：视频服务已结束该任务，请重新生成");
  store::Task probed = task(probe.ID);
  EXPECT_EQ(probed.Status, "succeeded");
  auto doc = json::parse(probed.ResultJSON);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_seconds", "width", "height", "fps", "video_codec", "audio_codec",
                                            "has_video", "has_audio"}));
  EXPECT_EQ((*doc)["width"], 64);
}

}  // namespace
