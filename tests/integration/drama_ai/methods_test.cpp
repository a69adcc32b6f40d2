// The drama AI methods of the application object: characters from a frame
// crop, the character edit's argument order, the clip window of a segment
// and what its downloads become, the sign-in check before anything else, and
// the model step that runs named in the detail of its series or video.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "app/drama/drama_service.h"
#include "app/site/site_windows.h"
#include "drama/ai_service.h"
#include "drama/ai_steps.h"
#include "drama/service.h"
#include "scheduler/scheduler.h"
#include "fixture.h"
#include "store/drama_repo.h"
#include "workspace/import.h"
#include "workspace/writes.h"

namespace tavio::test {
namespace {

// A window side that starts at once and reports ready.
class InstantWindows : public app::SiteWindowBackend {
 public:
  // Counts real starts, which tells a window shown again from one opened twice.
  int started = 0;
  // The window exists and is ready before this returns, so opening it never depends on a real page
  // loading.
  void start(std::shared_ptr<app::DramaBrowser> b) override {
    ++started;
    b->setExists(true);
    b->setStatus(app::kBrowserDoubaoReady);
    b->offerReady({});
  }
  void layout() override {}
  void show() override {}
  void close() override {}
  void goHome() override {}
  void applyZoom() override {}
  void runFill() override {}
};

// Rows are set up through the repositories, while the behaviour under test goes through the
// application's named methods: ok yields the parsed answer of one that must succeed, refused the
// error text of one that must not.
class DramaAIMethods : public MethodsFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as it prepares the application that the media tools are
    // added to.
    MethodsFixture::SetUp();
    useMedia();
  }
  std::shared_ptr<store::DramaRepo> repo() { return store::NewDramaRepo(db); }
  // A series is a project of the drama kind plus a series row under the same ID; both are needed.
  std::string series() {
    std::string id = newProject("viral-drama");
    EXPECT_TRUE(repo()->CreateSeries(id, dir.string()));
    return id;
  }
  // Imports a real clip, so the episode refers to an asset that exists and carries its hash. The
  // ID and sequence are fixed, so a test can call this only once; a second episode needs its own
  // values.
  store::DramaEpisode episode(const std::string& seriesID) {
    workspace::AssetImporter im{work.get(), app.media.get()};
    auto asset = im.Import(Context::background(), seriesID, "source-video", makeClip("ep.mp4"));
    EXPECT_TRUE(asset) << (asset ? "" : asset.error().message());
    store::DramaEpisode e;
    e.ID = "episode_" + std::string(32, 'a');
    e.SeriesID = seriesID;
    e.AssetID = asset->ID;
    e.Sequence = 1;
    e.Title = "ep.mp4";
    e.DurationSeconds = 1;
    e.SHA256 = asset->SHA256;
    EXPECT_TRUE(repo()->AddEpisode(e));
    return e;
  }
  std::vector<std::string> portraitFiles(const std::string& seriesID) {
    std::vector<std::string> out;
    // Looks for the names of temporary crop files, which begin with this prefix.
    for (const auto& n : entries(projectDir(seriesID) / "assets"))
      if (n.rfind(".import-portrait-", 0) == 0) out.push_back(n);
    return out;
  }
};

TEST_F(DramaAIMethods, FrameCropBecomesACharacterAndTheCropFileGoes) {
  std::string s = series();
  auto e = episode(s);
  Json frames = ok("ExtractDramaFrames", args(s, e.ID));
  ASSERT_TRUE(frames.is_array() && !frames.empty()) << frames;
  std::string frame = frames[0]["id"];

  Json crop = {{"x", 0.25}, {"y", 0.25}, {"width", 0.5}, {"height", 0.5}};
  Json made = ok("AddDramaFrameCharacter", args(s, frame, "林夏", "女主", crop));
  EXPECT_EQ(made["character"]["name"], "林夏");
  EXPECT_EQ(made["preview_data_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_TRUE(portraitFiles(s).empty());

  // The two refusals below stop at different stages: this crop is too small to be cut, while the
  // empty name after it passes the crop and fails at the import, when a file has already been
  // written.
  Json tiny = {{"x", 0}, {"y", 0}, {"width", 0.001}, {"height", 0.5}};
  EXPECT_EQ(refused("AddDramaFrameCharacter", args(s, frame, "陆沉", "", tiny)), "裁剪区域过小");
  EXPECT_FALSE(refused("AddDramaFrameCharacter", args(s, frame, "", "", crop)).empty()) << "the import refuses";
  EXPECT_TRUE(portraitFiles(s).empty()) << "the crop is removed whether the import worked or not";

  // The edited record comes first, the previous name second.
  Json c = made["character"];
  c["name"] = "林小夏";
  ok("UpdateDramaCharacter", args(c, "林夏"));
  auto list = std::make_shared<store::WorkspaceRepo>(db)->ListCharacters(s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).Name, "林小夏");

  // Another tab re-describes the character meanwhile; this tab's save of the
  // name alone keeps that description.
  Json elsewhere = c;
  // The name is left as stored, so this save passes the check of the previous name and changes the
  // description alone.
  elsewhere["description"] = "别处写的描述";
  ok("UpdateDramaCharacter", args(elsewhere, "林小夏"));
  // The record has no description key at all. A missing key must leave the stored value alone;
  // reading it as an empty string would wipe the text saved just before.
  ok("UpdateDramaCharacter", args(Json{{"id", c["id"]}, {"project_id", c["project_id"]}, {"name", "夏夏"}}, "林小夏"));
  list = std::make_shared<store::WorkspaceRepo>(db)->ListCharacters(s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).Name, "夏夏");
  EXPECT_EQ(list->at(0).Description, "别处写的描述");
}

TEST_F(DramaAIMethods, ClipWindowOpensOncePerSegmentAndItsFirstDownloadBecomesTheClip) {
  auto windows = std::make_shared<InstantWindows>();
  // Must be set before the first open. The factory hands out the same object each time, so the
  // test can count starts on it.
  app::setSiteWindowFactory(app, [windows] { return windows; });
  std::string s = series();
  episode(s);
  Json video = ok("CreateDramaVideo", args(s, "短片", 30));
  // Index 1 is the second segment, which is why the window title below says 第 2 段.
  std::string v = video["id"], seg = video["segments"][1]["id"];

  EXPECT_EQ(refused("OpenDramaBrowser", args(v, "segment_missing")), "片段不存在");
  Json opened = ok("OpenDramaBrowser", args(v, seg));
  EXPECT_EQ(opened, (Json{{"open", true}, {"status", app::kBrowserDoubaoReady}}));
  Json again = ok("OpenDramaBrowser", args(v, seg));
  EXPECT_TRUE(again["open"].get<bool>());
  EXPECT_EQ(windows->started, 1) << "an open window is shown again, not started twice";

  std::shared_ptr<app::DramaBrowser> w;
  {
    // The map is shared with the application, so it is read under its lock; the copied pointer
    // keeps the window usable after the lock is released.
    std::lock_guard lock(app.browserMu);
    w = app.browsers.at(v + "/" + seg);
  }
  EXPECT_EQ(w->settings().title, "TavioAI · 短片 · 第 2 段 · 豆包");
  EXPECT_EQ(w->settings().downloadDir, projectDir(v) / "assets");
  EXPECT_EQ(w->settings().profile, root / "browser-profile");
  // The mask drops everything but the permission bits. What remains must be exactly 0700, so that
  // no other user of the machine can read the browser profile.
  EXPECT_EQ(fs::status(root / "browser-profile").permissions() & fs::perms::all, fs::perms::owner_all);

  fs::path first = projectDir(v) / "assets" / "download-1.mp4";
  fs::path second = projectDir(v) / "assets" / "download-2.mp4";
  // Both files are placed where the window would have saved them, and the download callback is
  // then called by hand.
  fs::copy_file(makeClip("a.mp4"), first);
  fs::copy_file(makeClip("b.mp4"), second);
  auto bound = w->settings().onDownload(first.string());
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_FALSE(fs::exists(first)) << "the project keeps its own copy";
  auto doc = repo()->GetVideo(v);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->Segments[1].VideoAssetID.empty());
  // The segment received its clip from the first file, so a second one must not silently replace
  // it.
  auto later = w->settings().onDownload(second.string());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "片段已更换，请确认后手动导入");
  EXPECT_TRUE(fs::exists(second)) << "a download that cannot be bound stays for a manual import";

  // Takes the video alone, since all segments of a video download into one folder.
  ok("OpenDramaSegmentFolder", args(v));
  EXPECT_EQ(shell->opened.back(), (projectDir(v) / "assets").string());
}

// Blocks until the run is cancelled.
struct WaitingRecognizer : aiclient::LocalSpeechRecognizer {
  // Set on the thread of the recognition and read by the test, hence atomic.
  std::atomic<bool> entered{false};
  Result<aiclient::LocalASRResult> Transcribe(const Context& ctx, const std::string&) override {
    entered = true;
    // Two minutes is longer than the one minute eventually waits, so the run cannot end by itself
    // while the test is still waiting for something.
    ctx.sleepFor(std::chrono::minutes(2));
    return fail(ctx.errOr());
  }
};

// Holds the task it runs until released, noting whether it was interrupted.
struct HoldingHandler : scheduler::Handler {
  // The handler sets the first two and the test sets the third, from different threads.
  std::atomic<bool> entered{false}, interrupted{false}, release{false};
  Result<scheduler::Result> Poll(const Context&, const store::Task&) override { return scheduler::Result{}; }
  Result<scheduler::Result> Run(const Context& ctx, const store::Task&) override {
    entered = true;
    while (!release) {
      // sleepFor returns true when the full time has passed and false when the context was
      // cancelled, so the lines after it run only on an interruption.
      if (ctx.sleepFor(std::chrono::milliseconds(10))) continue;
      interrupted = true;
      return fail(ctx.errOr());
    }
    return scheduler::Result{};
  }
};

// Waits up to a minute for cond, ending as soon as it holds.
template <class F>
bool eventually(F cond) {
  // 6000 rounds of 10 ms make the minute. The condition is evaluated again for the result, so it
  // must be repeatable and free of side effects.
  for (int i = 0; i < 6000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

TEST_F(DramaAIMethods, StorageCannotMoveWhileASeriesIsTranscribed) {
  std::string s = series();
  auto e = episode(s);
  // The copy keeps the series, title and length; the ID, asset, sequence and hash are replaced
  // below because the new episode must not share them with the first.
  store::DramaEpisode withSound = e;  // the clip has no sound: give the run one that has
  auto svc = app::dramaService(app);
  ASSERT_TRUE(svc) << svc.error().message();
  fs::path clip = dir / "src" / "sound.mp4";
  // One second of a 160 by 120 test picture with a sine tone, so the file has an audio track for
  // the recognition to take.
  ASSERT_EQ(shell_("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=sample_rate=8000 "
                   "-t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" + clip.string() + "'"),
            0);
  workspace::AssetImporter im{work.get(), app.media.get()};
  auto asset = im.Import(Context::background(), s, "source-video", clip);
  ASSERT_TRUE(asset) << asset.error().message();
  withSound.ID = "episode_" + std::string(32, 'b');
  withSound.AssetID = asset->ID;
  withSound.Sequence = 2;
  withSound.SHA256 = asset->SHA256;
  ASSERT_TRUE(repo()->AddEpisode(withSound));

  auto rec = std::make_shared<WaitingRecognizer>();
  ASSERT_TRUE(drama::StartLocalASR(drama::asrSlot(*svc), drama::asrDeps(**svc), app.ctx, s, rec));
  // The start returns while the recognition goes on elsewhere. Waiting until the recognizer has
  // been entered makes sure that the migration is asked for in the middle of a run.
  ASSERT_TRUE(eventually([&] { return rec->entered.load(); }));

  // The refusal comes before the scheduler is touched: the task it runs goes on.
  auto hold = std::make_shared<HoldingHandler>();
  // Replaces the application's scheduler with one that runs the holding handler, before it is
  // started and before the migration could stop it.
  app.scheduler = scheduler::New(tasks, hold);
  store::Task t;
  t.ID = "task_held";
  t.ProjectID = s;
  t.Kind = "compose_normalized";
  t.IdempotencyKey = t.ID;
  ASSERT_TRUE(tasks->Create(t));
  app.scheduler->Start(app.ctx);
  // Without this wait the refusal might come before the task had begun, and an untouched task
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return hold->entered.load(); }));
  EXPECT_EQ(refused("MigrateStoragePath", args((dir / "elsewhere").string())), "请先暂停台词识别，再迁移素材目录");
  EXPECT_FALSE(hold->interrupted);
  // Lets the handler return normally, so the task can finish on its first attempt.
  hold->release = true;
  // A failed or empty lookup gives a blank task, whose status matches nothing, so the wait simply
  // polls again.
  auto held = [&] {
    auto got = tasks->Get("task_held");
    return got && *got ? **got : store::Task{};
  };
  EXPECT_TRUE(eventually([&] { return held().Status == "succeeded"; })) << held().Status;
  // An interruption that came after the check of the flag above would still show here as a second
  // attempt.
  EXPECT_EQ(held().Attempt, 1) << "the refusal cost the task no attempt";
  app.scheduler->Stop();

  ASSERT_TRUE(drama::PauseASR(drama::asrSlot(*svc), s));
  // Checked with no wait in between: PauseASR must not return before the recognition has ended.
  EXPECT_FALSE(drama::ASRRunning(drama::asrSlot(*svc)));
}

TEST_F(DramaAIMethods, EveryReadNamesTheModelStepThatRunsOnItsSeriesOrVideoUntilItEnds) {
  std::string s = series();
  // Serves as the neighbour that must stay unnamed while a step runs on the first series.
  std::string other = series();
  auto e = episode(s);
  store::DramaASRTask row;
  row.EpisodeID = e.ID;
  row.State = std::string(store::ASRCompleted);
  ASSERT_TRUE(repo()->SaveASRTask(row));
  // The transcript, the plot and the frames are the input of the three steps. A step that refused
  // before calling the model would leave `seen` empty and fail the comparison.
  ASSERT_TRUE(repo()->CompleteASR(row, {store::DramaCue{0, 1, "你好"}}, 1));
  ASSERT_TRUE(repo()->SetPlot(s, "林夏回到小城"));
  ok("ExtractDramaFrames", args(s, e.ID));
  auto svc = app::dramaService(app);
  ASSERT_TRUE(svc) << svc.error().message();
  auto video = (*svc)->CreateVideo(s, "第一条", 30);
  ASSERT_TRUE(video) << video.error().message();
  auto otherVideo = (*svc)->CreateVideo(s, "第二条", 30);
  ASSERT_TRUE(otherVideo);
  const Context ctx = Context::background();
  // The default "?" tells an answer without the field from an empty step, which means that nothing
  // runs.
  auto stepOf = [&](const char* method, const std::string& id) { return ok(method, args(id)).value("step", std::string("?")); };

  using Step = std::function<void(const aiclient::Generate&)>;
  const drama::StepDeps deps = drama::stepDeps(*svc);
  // Each row gives the step's name, the read that shows it, the record it runs on, a record beside
  // it, and the call that starts it.
  for (const auto& [name, read, own, beside, run] : std::vector<std::tuple<std::string, const char*, std::string, std::string, Step>>{
           {"analyze", "GetDramaSeries", s, other, [&](const auto& g) { (void)drama::Analyze(deps, ctx, s, g); }},
           {"portraits", "GetDramaSeries", s, other, [&](const auto& g) { (void)drama::SuggestCharacters(deps, ctx, s, e.ID, g); }},
           {"outline", "GetDramaVideo", video->ID, otherVideo->ID,
            [&](const auto& g) { (void)drama::GenerateVideo(deps, ctx, video->ID, video->Revision, "outline", "", "", g); }}}) {
    std::vector<std::string> seen;
    // The reads are made from inside the model call, the one moment when the step is sure to be
    // running. They have to answer without waiting for the step, or the test would hang.
    run([&](const Context&, const std::string&, const std::string&, const auto&) -> Result<Json> {
      seen = {stepOf(read, own), stepOf(read, beside)};
      // Failing the call ends the step without a result to store, so the next row starts from the
      // same data.
      return fail("模型暂不可用");
    });
    EXPECT_EQ(seen, (std::vector<std::string>{name, ""})) << name << ": named on its own record only";
    EXPECT_EQ(stepOf(read, own), "") << name << ": no step once it ended";
  }
}

TEST_F(DramaAIMethods, ALoopOfThePageHoldsItsSeriesFromStartToEndAndNothingOfItIsDeletedMeanwhile) {
  std::string s = series();
  std::string other = series();
  auto e = episode(s);
  Json frames = ok("ExtractDramaFrames", args(s, e.ID));
  ASSERT_TRUE(frames.is_array() && !frames.empty()) << frames;
  Json crop = {{"x", 0.25}, {"y", 0.25}, {"width", 0.5}, {"height", 0.5}};
  std::string character = ok("AddDramaFrameCharacter", args(s, frames[0]["id"], "林夏", "女主", crop))["character"]["id"];
  std::string video = ok("CreateDramaVideo", args(s, "第一条", 30))["id"];
  auto svc = app::dramaService(app);
  ASSERT_TRUE(svc) << svc.error().message();
  // The holds' own clock, moved on by the test.
  auto now = std::make_shared<drama::RunningStep::Clock::time_point>(drama::RunningStep::Clock::now());
  (*svc)->aiStep.now = [now] { return *now; };
  // Time moves only through this, so a lapse is reached without waiting. The service's clock
  // function shares ownership of the value and so keeps it alive.
  auto later = [&](int seconds) { *now += std::chrono::seconds(seconds); };
  auto stepOf = [&](const std::string& id) { return ok("GetDramaSeries", args(id)).value("step", std::string("?")); };
  const std::string busy = "正在识别人物，完成后才能删除";
  // Collects the errors of all four ways to delete something of the series. DeleteProject is among
  // them because a series is a project too and could otherwise be removed through the general
  // method.
  auto deletes = [&] {
    return std::vector<std::string>{app.call("DeleteDramaCharacter", json::encode(args(s, character))).error,
                                    app.call("DeleteDramaVideo", json::encode(args(video))).error,
                                    app.call("DeleteDramaSeries", json::encode(args(s))).error,
                                    app.call("DeleteProject", json::encode(args(s))).error};
  };

  // The name belongs to a real model step, but not to one that a page may hold between calls.
  EXPECT_EQ(refused("BeginDramaSeriesStep", args(s, "analyze")), "步骤无效");
  std::string token = ok("BeginDramaSeriesStep", args(s, "portraits")).get<std::string>();
  EXPECT_EQ(stepOf(s), "portraits") << "named between the model's calls";
  EXPECT_EQ(stepOf(other), "");
  EXPECT_EQ(refused("BeginDramaSeriesStep", args(s, "portraits")), "已有模型任务正在处理");
  // No model call is running at this point; the hold alone must be enough to refuse the deletes.
  EXPECT_EQ(deletes(), std::vector<std::string>(4, busy));
  // Another model step is kept off the series; the loop's own calls are not.
  const drama::StepDeps deps = drama::stepDeps(*svc);
  int asked = 0;
  // Counts how often the model is asked and tries the deletes again from within the call, where
  // both the hold and the call itself are in effect.
  const aiclient::Generate answer = [&](const Context&, const std::string&, const std::string&, const auto&) -> Result<Json> {
    ++asked;
    EXPECT_EQ(deletes(), std::vector<std::string>(4, busy)) << "refused during the model's call";
    return fail("模型暂不可用");
  };
  auto analysed = drama::Analyze(deps, Context::background(), s, answer);
  ASSERT_FALSE(analysed);
  EXPECT_EQ(analysed.error().message(), "已有模型任务正在处理");
  // The refusal came before the model was asked, so no call was spent on it.
  EXPECT_EQ(asked, 0);
  (void)drama::SuggestCharacters(deps, Context::background(), s, e.ID, answer);
  // The portraits step matches the name of the hold, so it passes where Analyze was refused.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stepOf(s), "portraits") << "the loop goes on after its model call";

  // Renewed, it lasts; not renewed (the page is gone), it lapses.
  later(30);
  // Renewing at 30 s restarts the count: at 60 s only 30 have passed and the hold stands, at 80 s
  // it is 50 and the hold is gone. Without the renewal it would already have lapsed at 60 s.
  ok("RenewDramaSeriesStep", args(token));
  later(30);
  EXPECT_EQ(stepOf(s), "portraits");
  later(20);
  EXPECT_EQ(stepOf(s), "") << "a hold not renewed lapses";
  // The lapsed hold no longer blocks a new one, which gets a token of its own.
  std::string next = ok("BeginDramaSeriesStep", args(s, "portraits")).get<std::string>();
  EXPECT_EQ(refused("RenewDramaSeriesStep", args(token)), "已有模型任务正在处理") << "the series is another loop's now";
  // Ending with an outdated token is answered as a success but has no effect, so a page that comes
  // back late cannot end the loop of another.
  ok("EndDramaSeriesStep", args(token));
  EXPECT_EQ(stepOf(s), "portraits") << "ending a lapsed hold leaves the other";
  ok("EndDramaSeriesStep", args(next));
  EXPECT_EQ(stepOf(s), "") << "ended";
  // A step on one of its videos is named by the series too, by video, for its delete controls.
  auto onVideo = drama::takeStepLease((*svc)->aiStep, video, "storyboard");
  ASSERT_TRUE(onVideo);
  // Maps the video's ID to the name of the step that runs on it.
  EXPECT_EQ(ok("GetDramaSeries", args(s))["video_steps"], (Json{{video, "storyboard"}}));
  EXPECT_EQ(stepOf(s), "") << "the series' own step is another";
  drama::endStepLease((*svc)->aiStep, *onVideo);
  EXPECT_EQ(ok("GetDramaSeries", args(s))["video_steps"], Json::object());
  // The same deletes go through once the hold has ended. The series goes last, since the character
  // and the video belong to it.
  ok("DeleteDramaCharacter", args(s, character));
  ok("DeleteDramaVideo", args(video));
  ok("DeleteDramaSeries", args(s));
  EXPECT_EQ(refused("BeginDramaSeriesStep", args(s, "portraits")), "剧集不存在");
}

// A poll of a series or of a video names the revision it last got: while
// nothing it shows changed, rows or the service's own state (the steps that
// run, the import's progress), it answers only that; every change is answered.
TEST_F(DramaAIMethods, APollOfAnUnchangedSeriesOrVideoAnswersItsRevisionAndEveryChangeIsAnswered) {
  std::string s = series();
  std::string other = series();
  auto e = episode(s);
  auto svc = app::dramaService(app);
  ASSERT_TRUE(svc) << svc.error().message();
  std::string video = ok("CreateDramaVideo", args(s, "第一条", 30))["id"];
  auto now = std::make_shared<drama::RunningStep::Clock::time_point>(drama::RunningStep::Clock::now());
  (*svc)->aiStep.now = [now] { return *now; };
  // The first reads name no revision and are answered in full; their revisions are where the polls
  // start.
  std::map<std::string, std::string> rev = {{"GetDramaSeries", ok("GetDramaSeries", args(s))["revision"]},
                                            {"GetDramaVideo", ok("GetDramaVideo", args(video))["revision"]}};
  const std::map<std::string, std::string> id = {{"GetDramaSeries", s}, {"GetDramaVideo", video}};
  // Whether the poll of `read` answered in full, its revision kept for the next.
  auto full = [&](const std::string& read) {
    // Sends the last known revision along with the ID, as a polling page does.
    auto out = app.call(read, json::encode(args(id.at(read), rev.at(read))));
    EXPECT_TRUE(out.ok) << read << ": " << out.error;
    // The whole text is compared, so an unchanged answer that carried anything more would count as
    // a full one. The known revision stays as it is.
    if (out.result == R"({"unchanged":true,"revision":")" + rev.at(read) + R"("})") return false;
    Json body = json::parse(out.result).value_or(Json());
    // In full, or by a patch of the answer the poll named.
    EXPECT_TRUE(body.contains(read == "GetDramaSeries" ? "episodes" : "video") || body.contains("patch"))
        << read << ": " << out.result;
    // A changed answer must bring a new revision; with the old one the next poll would miss the
    // change or repeat it.
    EXPECT_NE(body.value("revision", std::string()), rev.at(read)) << read;
    rev[read] = body.value("revision", std::string());
    return true;
  };
  // Two reads with nothing in between: reading must not itself count as a change.
  EXPECT_FALSE(full("GetDramaSeries"));
  EXPECT_FALSE(full("GetDramaVideo"));

  // An import runs as the register of writes holds it, and has come as far as the service counts.
  workspace::Hold importing;
  // The hold is taken with the first progress, kept through the next and released when none is
  // given. The map of imports is shared with the service, so it is changed under its lock.
  auto import = [&](std::optional<drama::ImportProgress> p) {
    if (p && !importing.held()) importing = workspace::holdWrite(s, drama::MsgImportRunningDelete, "导入中").value();
    if (!p) importing.release();
    std::lock_guard g((*svc)->importMu);
    if (p) (*svc)->imports[s] = *p;
    else (*svc)->imports.erase(s);
  };
  // The rows below share this token and the recognition row: one step starts with it and a later
  // one ends with it, so their order matters.
  std::string lease;
  store::DramaASRTask asr;
  asr.EpisodeID = e.ID;
  // Each change, whether the series home and the video editor show it.
  const std::vector<std::tuple<std::string, std::function<void()>, bool, bool>> changes = {
      {"the import starts", [&] { import(drama::ImportProgress{0, 2}); }, true, false},
      {"an episode imported", [&] { import(drama::ImportProgress{1, 2}); }, true, false},
      {"the import ends", [&] { import(std::nullopt); }, true, false},
      {"a step starts on the video", [&] { lease = *drama::takeStepLease((*svc)->aiStep, video, "storyboard"); }, true, true},
      {"the step ends", [&] { drama::endStepLease((*svc)->aiStep, lease); }, true, true},
      {"a step starts on the series", [&] { lease = *drama::takeStepLease((*svc)->aiStep, s, "portraits"); }, true, false},
      {"its hold lapses", [&] { *now += (*svc)->aiStep.leaseFor + std::chrono::seconds(1); }, true, false},
      {"a model call runs on the video",
       [&] {
         // Writes the running step directly, as a model call would name it, with no lease taken;
         // this is a second source of the step that both reads must notice.
         std::lock_guard named((*svc)->aiStep.mu);
         (*svc)->aiStep.record = video;
         (*svc)->aiStep.name = "outline";
       },
       true, true},
      {"the model call ends",
       [&] {
         // Record and name are cleared under one lock, so that no reader sees one without the
         // other.
         std::lock_guard named((*svc)->aiStep.mu);
         (*svc)->aiStep.record.clear();
         (*svc)->aiStep.name.clear();
       },
       true, true},
      {"recognition queued", [&] { asr.State = std::string(store::ASRQueued); ASSERT_TRUE(repo()->SaveASRTask(asr)); }, true, true},
      {"recognition runs", [&] { asr.State = std::string(store::ASRRecognizing); ASSERT_TRUE(repo()->SaveASRTask(asr)); }, true, true},
      {"recognition done", [&] { ASSERT_TRUE(repo()->CompleteASR(asr, {store::DramaCue{0, 1, "你好"}}, 1)); }, true, true},
      {"the plot saved", [&] { ok("SaveDramaPlot", args(s, "林夏回到小城")); }, true, true},
      {"the series renamed", [&] { ok("RenameDramaSeries", args(s, "新名字")); }, true, true},
      {"a character added", [&] { ok("CreateCharacter", args(Json{{"project_id", s}, {"name", "林夏"}})); }, true, true},
      {"the video saved",
       [&] {
         // Reads the video afresh, because its revision has moved with earlier rows, and changes a
         // single field.
         Json v = ok("GetDramaVideo", args(video))["video"];
         v["synopsis"] = "雨夜";
         ok("SaveDramaVideo", args(v));
       },
       true, true},
      {"a task of the video queued",
       [&] {
         // The task's project is the video, not the series, so the editor shows it and the series
         // home does not.
         ASSERT_TRUE(db->exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key) "
                              "VALUES ('task_poll', ?, 'compose_normalized', 'running', 'idem_poll')",
                              {video}));
       },
       false, true},
      {"its progress moves", [&] { ASSERT_TRUE(tasks->UpdateProgress("task_poll", 0.5)); }, false, true},
      {"another series changes", [&] { ok("SaveDramaPlot", args(other, "别的剧")); }, false, false},
  };
  // Both reads are polled after each change, then once more. The second round shows that the
  // revision settles; one that changed on each read would pass the first and fail here. A lapsing
  // hold writes no row at all, so the revision has to follow the clock as well.
  for (const auto& [what, change, home, editor] : changes) {
    change();
    EXPECT_EQ(full("GetDramaSeries"), home) << what;
    EXPECT_EQ(full("GetDramaVideo"), editor) << what;
    EXPECT_FALSE(full("GetDramaSeries")) << what << ": then unchanged";
    EXPECT_FALSE(full("GetDramaVideo")) << what << ": then unchanged";
  }
  // Names no revision and so gets the full answer, which shows that the progress reported is the
  // value stored.
  EXPECT_DOUBLE_EQ(ok("GetDramaVideo", args(video))["tasks"][0]["progress"].get<double>(), 0.5);
}

TEST_F(DramaAIMethods, ModelMethodsAskForASignedInUserFirst) {
  // With neither a user nor a service there are two reasons to refuse, and the message tells which
  // was checked first.
  app::App bare;  // no workspace: the service is not ready either
  for (const auto& [method, a] : {std::pair{"AnalyzeDramaSeries", args("s")},
                                  std::pair{"SuggestDramaCharacters", args("s", "e")},
                                  std::pair{"GenerateDramaVideo", args("v", 1, "outline", "", "")}}) {
    // The IDs name nothing that exists, so a lookup made before the sign-in check would give a
    // different error.
    auto out = bare.call(method, json::encode(a));
    ASSERT_FALSE(out.ok) << method;
    EXPECT_NE(out.error, "本地创作服务尚未就绪") << method;
    EXPECT_NE(out.error.find("请先登录"), std::string::npos) << method << ": " << out.error;
  }
  // This method does not ask for a sign-in first: the same bare application answers that the
  // service is not ready.
  auto out = bare.call("ApplyDramaRisks", json::encode(args("v", 1, Json::array())));
  EXPECT_EQ(out.error, "本地创作服务尚未就绪");
}

}  // namespace
}  // namespace tavio::test
