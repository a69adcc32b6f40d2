// Series transcription runs with a scripted recogniser over real clips,
// ffprobe and the SQLite store; and on the installed recogniser with a small
// model of the SenseVoice interface, for what only the real one shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "../speech/speech_fixture.h"
#include "apiclient/cloud.h"
#include "drama/service.h"
#include "drama_ai_fixture.h"
#include "workspace/writes.h"

namespace tavio::test {
namespace {

using aiclient::LocalASRResult;

// Answers Transcribe calls in order. A blocking answer waits until the run is
// cancelled and then returns its result (or the cancellation).
class ScriptedRecognizer : public aiclient::LocalSpeechRecognizer {
 public:
  // One planned reply. A result wins over the other fields, even when block is set; without one, a
  // blocking reply gives the cancellation and any other gives error.
  struct Answer {
    std::optional<LocalASRResult> result;
    std::string error;
    bool block = false;
  };
  explicit ScriptedRecognizer(std::deque<Answer> answers) : answers_(std::move(answers)) {}

  // Takes the next reply under the lock but waits outside it, so that calls and waitBlocked can
  // still get the mutex while the run hangs here.
  Result<LocalASRResult> Transcribe(const Context& ctx, const std::string& path) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      // Recorded before the check for an empty script, so calls also counts recognitions nobody
      // planned.
      calls_.push_back(path);
      if (answers_.empty()) return fail("unexpected recognition of " + path);
      a = answers_.front();
      answers_.pop_front();
      blocked_ = a.block;
      cv_.notify_all();
    }
    // Two minutes is longer than the 60 seconds that the waiting helpers allow, so a cancellation
    // that never arrives shows up as a failed test and not as a slow pass.
    if (a.block) ctx.sleepFor(std::chrono::minutes(2));
    // Returned even if the run was cancelled meanwhile. This plays a recogniser that finishes just
    // too late, whose result the worker must drop by itself.
    if (a.result) return *a.result;
    if (a.block) return fail(ctx.errOr());
    return fail(a.error);
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  void waitBlocked() {
    std::unique_lock lock(mu_);
    // The flag is tested under the lock, so a block that began before this call is seen too. On a
    // timeout the ASSERT leaves just this helper and the calling test goes on.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return blocked_; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::vector<std::string> calls_;
  bool blocked_ = false;
};

// Sets cues and warning only; everything else in the result keeps its default.
LocalASRResult cues(std::vector<aiclient::ASRCue> c, std::string warning = "") {
  LocalASRResult r;
  r.Cues = std::move(c);
  r.Warning = std::move(warning);
  return r;
}

class Transcription : public DramaAIFixture {
 protected:
  // Polls until the background run has ended. Call it before reading episodes or events, because a
  // successful start says nothing about the outcome. On the deadline the ASSERT ends this helper,
  // not the test.
  void waitIdle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worker.ASRRunning()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the run did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string status(const std::string& id) {
    auto s = repo->GetSeries(id);
    // On a failed read the error text stands in for the status, so the failing comparison shows
    // the reason.
    return s ? s->AnalysisStatus : errText(s);
  }
  store::DramaASRTask row(const std::string& seriesID, const std::string& episodeID) {
    // An episode without a task gives an empty one, so tests can compare its state directly. An
    // unknown episode id throws from at.
    return episodesByID(seriesID).at(episodeID).ASR.value_or(store::DramaASRTask{});
  }
  // The events after the run's start event.
  std::vector<std::string> runEvents(const std::string& id) {
    auto all = events(id);
    std::vector<std::string> out;
    bool started = false;
    for (auto& e : all) {
      // Every start event empties the list, so with several runs on one series only the events of
      // the latest remain.
      if (e.find("开始本地台词识别") != std::string::npos) {
        started = true;
        out.clear();
        continue;
      }
      if (started) out.push_back(e);
    }
    return out;
  }

  // The worker's fields, as a service holds them.
  struct Worker {
    // The slot holds the addresses of the fields next to it, so a Worker has to stay where it was
    // built; the mutex member already rules out copying. The free functions need their drama::
    // prefix here, since the bare names would find these methods instead.
    std::mutex mu;
    std::function<void()> cancel;
    std::shared_future<void> done;
    std::string series;
    drama::ASRSlot slot{&mu, &cancel, &done, &series, nullptr};
    drama::ASRDeps deps;
    bool ASRRunning() { return drama::ASRRunning(slot); }
    Status StartLocalASR(const drama::ASRDeps& d, const Context& c, const std::string& id,
                         std::shared_ptr<aiclient::LocalSpeechRecognizer> r) {
      return drama::StartLocalASR(slot, d, c, id, std::move(r));
    }
    Status PauseASR(const std::string& id) { return drama::PauseASR(slot, id); }
    // An empty id stops whichever series is running. As a member of the derived fixture this
    // object is destroyed before the base class, so a run left open by a failed test ends while
    // the base's members still exist.
    ~Worker() { (void)PauseASR(""); }
  } worker;
};

TEST_F(Transcription, EpisodesEndCompletedSilentFailedOrRefusedAndTheRunGoesOn) {
  std::string s = newSeries();
  auto e1 = episode(s, 1, 1.0);
  auto e2 = episode(s, 2, 1.0, /*audio=*/false);
  auto e3 = episode(s, 3, 1.0);
  auto e4 = episode(s, 4, 1.0);
  // Three replies for four episodes: the silent second one must not use any, so they go to
  // episodes 1, 3 and 4. The last cue ends at 9.0 in a clip of one second.
  auto rec = std::make_shared<ScriptedRecognizer>(std::deque<ScriptedRecognizer::Answer>{
      {cues({{0.1, 0.5, "你好"}, {0.5, 0.9, "再见"}})},
      {std::nullopt, "提取识别音频失败：坏文件"},
      {cues({{0.2, 9.0, "太长"}})},
  });
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, s, rec));
  waitIdle();

  EXPECT_EQ(rec->calls(), 3u) << "no recognition for the episode without sound";
  // One snapshot for the checks below, taken after the run has ended.
  auto eps = episodesByID(s);
  EXPECT_EQ(eps[e1.ID].ASR->State, "completed");
  ASSERT_EQ(eps[e1.ID].Transcript.size(), 2u);
  EXPECT_EQ(eps[e1.ID].Transcript[1].Text, "再见");
  EXPECT_EQ(eps[e2.ID].ASR->State, "no_audio");
  EXPECT_TRUE(eps[e2.ID].Transcript.empty());
  EXPECT_EQ(eps[e3.ID].ASR->State, "failed");
  EXPECT_EQ(eps[e3.ID].ASR->LastError, "提取识别音频失败：坏文件");
  EXPECT_EQ(eps[e4.ID].ASR->State, "failed");
  EXPECT_EQ(eps[e4.ID].ASR->LastError, "台词时间戳超出视频范围");
  EXPECT_TRUE(eps[e4.ID].Transcript.empty());
  // Two failed episodes mark the whole series as failed, although the other two reached a final
  // state.
  EXPECT_EQ(status(s), "asr_failed");
  // The full list fixes the order as well as the wording. The log puts the episode number before
  // an error, while LastError above holds the bare sentence.
  EXPECT_EQ(runEvents(s), (std::vector<std::string>{
                              "info 第 1 集：开始本地识别",
                              "info 第 1 集：运行设备 cpu，识别到 2 句台词",
                              "info 第 1 集：台词识别完成",
                              "info 第 2 集：开始本地识别",
                              "info 第 2 集：未发现音轨，已跳过",
                              "info 第 3 集：开始本地识别",
                              "error 第 3 集：提取识别音频失败：坏文件",
                              "info 第 4 集：开始本地识别",
                              "error 第 4 集：台词时间戳超出视频范围",
                              "info 部分台词识别失败，可重试；已完成集数保留",
                          }));

  // A new run redoes only the failed episodes.
  auto again = std::make_shared<ScriptedRecognizer>(
      std::deque<ScriptedRecognizer::Answer>{{cues({{0, 1, "三"}})}, {cues({{0, 1, "四"}})}});
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, s, again));
  waitIdle();
  // Episodes 3 and 4 only: both completed and no_audio count as final and are not tried again.
  EXPECT_EQ(again->calls(), 2u);
  EXPECT_EQ(status(s), "asr_completed");
  EXPECT_EQ(runEvents(s).back(), "info 本地台词处理完成，可继续分析剧情并提取人物候选画面");
}

TEST_F(Transcription, NothingHeardStillCompletesWithItsEventsInOrder) {
  std::string s = newSeries();
  episode(s, 1, 1.0);
  auto rec = std::make_shared<ScriptedRecognizer>(
      std::deque<ScriptedRecognizer::Answer>{{cues({}, "音频电平过低")}});
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, s, rec));
  waitIdle();
  // A warning comes before the lines about the result. Hearing nothing is not a failure: the count
  // is 0, and the episode and the series still complete.
  EXPECT_EQ(runEvents(s), (std::vector<std::string>{
                              "info 第 1 集：开始本地识别",
                              "warning 音频电平过低",
                              "info 第 1 集：音轨中未识别到语音",
                              "info 第 1 集：运行设备 cpu，识别到 0 句台词",
                              "info 第 1 集：台词识别完成",
                              "info 本地台词处理完成，可继续分析剧情并提取人物候选画面",
                          }));
}

TEST_F(Transcription, PauseStopsTheOpenEpisodeKeepsFinishedOnesAndResumes) {
  std::string s = newSeries();
  auto e1 = episode(s, 1, 1.0);
  auto e2 = episode(s, 2, 1.0);
  auto e3 = episode(s, 3, 1.0);
  // The second episode's recognition succeeds only after the pause: its
  // result must not be stored.
  auto rec = std::make_shared<ScriptedRecognizer>(std::deque<ScriptedRecognizer::Answer>{
      {cues({{0, 0.5, "一"}})}, {cues({{0, 0.5, "迟到的结果"}}), "", /*block=*/true}});
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, s, rec));
  // Without this wait the pause could arrive while the first episode is still open, and the states
  // checked below would differ.
  rec->waitBlocked();
  EXPECT_EQ(row(s, e2.ID).State, "recognizing");

  std::string other = newSeries();
  episode(other, 1, 1.0);
  // There is one slot for all series, so a second start is refused even for a different project.
  auto busy = worker.StartLocalASR(asrDeps(), ctx, other, rec);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), drama::kASRAlreadyRunning);
  auto wrong = worker.PauseASR(other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), drama::kASRNotThisSeries);
  EXPECT_TRUE(worker.ASRRunning()) << "refusals leave the run alone";
  // Its project is not deleted under it, by any road.
  auto gone = workspace::holdDelete({s});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), drama::MsgASRRunningDelete);

  // The pause cancels the run and waits for its worker, which is why the checks can follow without
  // waitIdle.
  ASSERT_TRUE(worker.PauseASR(s));
  EXPECT_FALSE(worker.ASRRunning()) << "the pause returns once the worker has ended";
  // The run's hold on the project, which made holdDelete fail above, must be gone as well, or the
  // project could never be deleted.
  EXPECT_TRUE(workspace::noWriteOn(s));
  auto eps = episodesByID(s);
  EXPECT_EQ(eps[e1.ID].ASR->State, "completed");
  // The recogniser did return a result for this episode, but after the cancellation: the state
  // becomes paused and no text is stored.
  EXPECT_EQ(eps[e2.ID].ASR->State, "paused");
  EXPECT_EQ(eps[e2.ID].ASR->LastError, drama::kASRPausedEpisode);
  EXPECT_TRUE(eps[e2.ID].Transcript.empty());
  // The third episode was never opened, so it stays queued instead of becoming paused.
  EXPECT_EQ(eps[e3.ID].ASR->State, "queued");
  EXPECT_EQ(status(s), "asr_paused");
  EXPECT_EQ(runEvents(s).back(), "info 识别已暂停；继续时重新处理未完成集数");

  auto rest = std::make_shared<ScriptedRecognizer>(
      std::deque<ScriptedRecognizer::Answer>{{cues({{0, 0.5, "二"}})}, {cues({{0, 0.5, "三"}})}});
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, s, rest));
  waitIdle();
  // Resuming takes the paused and the queued episode, two calls in all.
  EXPECT_EQ(rest->calls(), 2u) << "the finished episode is not redone";
  EXPECT_EQ(episodesByID(s)[e2.ID].Transcript.at(0).Text, "二");
  EXPECT_EQ(status(s), "asr_completed");
}

TEST_F(Transcription, CancellingTheApplicationPausesTheRun) {
  std::string s = newSeries();
  auto e1 = episode(s, 1, 1.0);
  auto rec = std::make_shared<ScriptedRecognizer>(
      std::deque<ScriptedRecognizer::Answer>{{std::nullopt, "", /*block=*/true}});
  // A child context of its own, so that cancelling it leaves the fixture's ctx usable.
  Context app = Context::background().child();
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), app, s, rec));
  rec->waitBlocked();
  app.cancel();
  // The run has been cancelled through its context already; the call is still needed to wait for
  // the worker's end before the states are read.
  ASSERT_TRUE(worker.PauseASR(""));
  EXPECT_FALSE(worker.ASRRunning());
  EXPECT_EQ(row(s, e1.ID).State, "paused");
  EXPECT_EQ(status(s), "asr_paused");
}

TEST_F(Transcription, StartRefusals) {
  std::string empty = newSeries();
  std::string done = newSeries();
  auto e = episode(done, 1, 1.0);
  transcribed(e, {{0, 0.5, "已完成"}});
  auto none = std::make_shared<ScriptedRecognizer>(std::deque<ScriptedRecognizer::Answer>{});
  struct Row {
    std::string series;
    std::shared_ptr<aiclient::LocalSpeechRecognizer> rec;
    std::string error;
  };
  // Each row spoils one thing: a good series without a recogniser, then a good recogniser with an
  // unknown series and with one that has no episodes.
  const Row rows[] = {
      {done, nullptr, drama::kASRNoRecognizer},
      {"project_missing", none, "剧集不存在"},
      {empty, none, drama::kASRNoEpisodes},
  };
  for (const auto& r : rows) {
    auto st = worker.StartLocalASR(asrDeps(), ctx, r.series, r.rec);
    ASSERT_FALSE(st) << r.error;
    EXPECT_EQ(st.error().message(), r.error);
    // A refused start must not leave the slot marked as running, or the next start would be turned
    // away.
    EXPECT_FALSE(worker.ASRRunning());
  }
  EXPECT_TRUE(worker.PauseASR("")) << "nothing to pause is no error";
  EXPECT_TRUE(worker.PauseASR(done));

  // Every episode final: the run has nothing to do and completes.
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, done, none));
  waitIdle();
  // An unplanned call would be counted even though it fails, so 0 proves the recogniser was not
  // asked.
  EXPECT_EQ(none->calls(), 0u);
  EXPECT_EQ(status(done), "asr_completed");
  EXPECT_EQ(episodesByID(done)[e.ID].Transcript.at(0).Text, "已完成");
}

// On the installed recogniser: a model the runtime refuses fails the episode
// with a sentence that says what to do, the runtime's own words going to the
// program's log only, and stores nothing; a pause while a chunk is
// recognised leaves no recogniser process and no working folder.
TEST_F(Transcription, OnTheInstalledRecogniserARefusedModelStoresNothingAndAPauseEndsTheRecogniser) {
  speechtest::SpeechRuntime refused;
  refused.junkModel();
  std::string s = newSeries();
  auto e1 = episode(s, 1, 2.0);
  std::vector<std::string> logged;
  // The sink writes into a local vector by reference and takes no lock. It is removed only once
  // the run is idle, and has to be removed before the vector goes out of scope.
  apiclient::setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, s, refused.transcriber()));
  waitIdle();
  apiclient::setLogSink(nullptr);
  auto failed = row(s, e1.ID);
  EXPECT_EQ(failed.State, "failed");
  const std::string said = "本地语音识别失败：语音模型文件无法读取，请重新下载语音模型";
  EXPECT_EQ(failed.LastError, said);
  std::string runLog;
  for (const auto& e : runEvents(s)) runLog += e + "\n";
  EXPECT_NE(runLog.find("第 1 集：" + said), std::string::npos) << runLog;
  // The page's events must hold the translated sentence alone; the runtime's own wording is looked
  // for in the program log just below.
  EXPECT_EQ(runLog.find("runtime"), std::string::npos) << runLog;
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find("the speech runtime refused the recognition model \"model.int8.onnx\"") != std::string::npos;
  })) << "the runtime's words are in the program's log";
  EXPECT_TRUE(episodesByID(s)[e1.ID].Transcript.empty());
  EXPECT_TRUE(fs::is_empty(refused.modelDir / "temp")) << "a working folder was left";

  speechtest::SpeechRuntime rt;
  std::string p = newSeries();
  // Five chunks: the pause comes while one of them is recognised.
  auto e2 = episode(p, 1, 600.0);
  ASSERT_TRUE(worker.StartLocalASR(asrDeps(), ctx, p, rt.transcriber()));
  std::vector<pid_t> seen;
  // The predicate fills seen as a side effect, so the pids found by the successful poll remain
  // available after the wait.
  ASSERT_TRUE(speechtest::waitUntil([&] { return !(seen = speechtest::recognisersIn(rt.modelDir)).empty(); },
                                    std::chrono::seconds(120)))
      << "no recogniser was seen running";
  // Groups are looked up before the pause, since a process that has ended can no longer be asked
  // for its group.
  std::vector<pid_t> groups;
  for (pid_t pid : seen) groups.push_back(::getpgid(pid));
  ASSERT_TRUE(worker.PauseASR(p));
  EXPECT_EQ(row(p, e2.ID).State, "paused");
  EXPECT_TRUE(speechtest::recognisersIn(rt.modelDir).empty()) << "a recogniser outlived the pause";
  // Looks at the whole process group, so a child that outlived the recogniser is found too.
  // getpgid gives -1 for a process already gone, and the test for group > 0 keeps that from
  // passing as an empty group.
  for (pid_t group : groups) EXPECT_TRUE(group > 0 && proc::livingGroupMembers(group).empty()) << group;
  EXPECT_TRUE(fs::is_empty(rt.modelDir / "temp")) << "a working folder was left";
}

}  // namespace
}  // namespace tavio::test
