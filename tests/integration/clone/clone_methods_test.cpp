// Timeline detection and saves, keyframes and the source transcription,
// through the bound methods over real ffmpeg.
#include <gtest/gtest.h>

#include "../speech/speech_fixture.h"
#include "clone_fixture.h"
#include "cloneai/contact_sheets.h"
#include "workspace/clone_revision.h"

namespace tavio::test {
namespace {

class CloneMethodsTest : public CloneFixture {};

TEST_F(CloneMethodsTest, DetectionCutsTheSourceAtItsScenesAndRefusesAStaleRevision) {
  const std::string id = cloneProject();
  const std::string before = revision(id);
  // A project without shots has the hash of an empty JSON list as its revision, so even the first
  // detection has one to send.
  EXPECT_EQ(before, crypto::sha256Hex("[]"));
  ok("DetectCloneTimeline", args(id, before));
  // Each scene lasts one second, so the cuts fall at 1000 and 2000 ms.
  EXPECT_EQ(cuts(id), (std::vector<std::string>{"0-1000", "1000-2000", "2000-3000"}));
  // The detection above stored three shots and so changed the revision; the one read before it is
  // now old.
  EXPECT_EQ(refused("DetectCloneTimeline", args(id, before)), "时间轴已更新，请刷新后再检测");
  EXPECT_EQ(workspace(id)["storyboards"][0].value("status", ""), "pending");
}

TEST_F(CloneMethodsTest, SavesAreCheckedAgainstTheCurrentTimelineSourceAndBounds) {
  const std::string id = cloneProject();
  const std::string rev = revision(id);
  // An empty id asks for a new shot; the ids made here are read back below for the edits that keep
  // a shot.
  ok("SaveCloneTimeline", args(id, rev, source, Json::array({edit("", 0, 1500, "第一"), edit("", 1500, 3000)})));
  EXPECT_EQ(cuts(id), (std::vector<std::string>{"0-1500", "1500-3000"}));
  const Json shots = workspace(id)["storyboards"];
  const std::string a = shots[0].value("id", ""), b = shots[1].value("id", "");
  // Read after the save, so the cases that use it are current and fail only for the fault they are
  // named after.
  const std::string now = revision(id);
  struct Case {
    const char* name;
    std::string revision, source;
    Json edits;
    std::string want;
  };
  // Each row breaks one rule against the stored 0-1500 and 1500-3000: the gap starts 1 ms late at
  // 1501, the short one ends at 2999 instead of 3000, and the last uses the same shot twice.
  const Case cases[] = {
      {"old revision", rev, source, Json::array({edit("", 0, 3000)}), "原片或时间轴已更新，请刷新后重试"},
      {"another source", now, "asset-x", Json::array({edit("", 0, 3000)}), "原片或时间轴已更新，请刷新后重试"},
      {"gap", now, source, Json::array({edit(a, 0, 1500), edit(b, 1501, 3000)}),
       "镜头 2 的边界无效，镜头须连续且至少 0.1 秒"},
      {"short", now, source, Json::array({edit(a, 0, 2999)}), "最后一个镜头必须结束在原片末尾"},
      {"twice", now, source, Json::array({edit(a, 0, 1500), edit(a, 1500, 3000)}), "镜头重复或不属于当前原片"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused("SaveCloneTimeline", args(id, c.revision, c.source, c.edits)), c.want) << c.name;
  // Checked once after all the cases, since one stored edit among them would have changed the
  // revision.
  EXPECT_EQ(revision(id), now) << "a refused save stores nothing";

  // A clip stays with a shot whose bounds and prompt are unchanged.
  auto timeline = app::cloneTimeline(app);
  ASSERT_TRUE(timeline);
  // Only the path is recorded and no file is made, which is enough for the shot to count as
  // generated.
  ASSERT_TRUE((*timeline)->SetCloneShotFile(id, a, source, "projects/" + id + "/clone-shots/a.mp4"));
  ASSERT_TRUE((*timeline)->SetCloneShotFile(id, b, source, "projects/" + id + "/clone-shots/b.mp4"));
  // The first shot differs only by spaces around its prompt, which count as no change. The second
  // now ends at 2000 instead of 3000, so its clip no longer fits it.
  ok("SaveCloneTimeline", args(id, revision(id), source,
                               Json::array({edit(a, 0, 1500, " 第一 "), edit(b, 1500, 2000), edit("", 2000, 3000)})));
  const Json after = workspace(id)["storyboards"];
  EXPECT_EQ(after[0].value("status", ""), "generated");
  EXPECT_EQ(after[1].value("status", ""), "pending") << "a moved boundary drops the clip";
  EXPECT_EQ(after[1].value("video_path", ""), "");
}

TEST_F(CloneMethodsTest, EveryStepWaitsForTheProjectsActiveTaskAndOnlyCloneProjectsAreServed) {
  const std::string id = cloneProject();
  const std::string rev = revision(id);
  // The row goes straight into the table, so the task stays pending for the whole test.
  pendingTask(id);
  EXPECT_EQ(refused("DetectCloneTimeline", args(id, rev)), "请等待当前项目任务完成");
  EXPECT_EQ(refused("SaveCloneTimeline", args(id, rev, source, Json::array({edit("", 0, 3000)}))),
            "请等待当前项目任务完成");
  EXPECT_EQ(refused("ExtractCloneFrames", args(id)), "请等待当前项目任务完成");
  EXPECT_EQ(refused("TranscribeCloneSource", args(id)), "请等待当前项目任务完成");
  // This project has no task of its own, so the refusal can only be about its category.
  const std::string other = newProject("img-to-video");
  EXPECT_EQ(refused("ExtractCloneFrames", args(other)), "视频复刻项目不存在");
}

TEST_F(CloneMethodsTest, KeyframesAreTakenFromTheMiddleOfEveryShotOfTheCurrentSource) {
  const std::string id = cloneProject();
  EXPECT_EQ(refused("ExtractCloneFrames", args(id)), "请先切分镜头");
  ok("DetectCloneTimeline", args(id, revision(id)));
  Json doc = ok("ExtractCloneFrames", args(id));
  const Json ws = workspace(id);
  // The frames are tied to the cut they were taken from, which is how a later cut shows them to be
  // out of date.
  EXPECT_EQ(doc.value("frames_revision", ""), ws.value("clone_cut_revision", ""));
  // ffmpeg's "green" is 0, 128, 0 rather than full green. The tolerance of 40 below leaves room
  // for what H.264 and JPEG change in a colour.
  const int colours[3][3] = {{255, 0, 0}, {0, 0, 255}, {0, 128, 0}};
  for (int i = 0; i < 3; ++i) {
    const std::string shot = ws["storyboards"][i].value("id", "");
    auto frame = cloneai::loadImage(projectDir(id) / "clone-frames" / (shot + ".jpg"));
    ASSERT_TRUE(frame) << frame.error().message();
    // Each shot is one plain colour, so the centre pixel tells which scene the frame came from.
    const auto* p = frame->at(frame->width / 2, frame->height / 2);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], colours[i][k], 40) << "shot " << i << " channel " << k;
  }
  EXPECT_EQ(fs::status(projectDir(id) / "clone-frames").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  // Shots of an earlier source do not count once another source is chosen.
  const std::string second =
      ok("ImportAssetPath", args(id, "source-video", makeScenes("second.mp4", false).string())).value("id", "");
  // The three shots stay tied to the first source, so the project now counts as having no cut.
  useSource(id, second);
  EXPECT_EQ(refused("ExtractCloneFrames", args(id)), "请先切分镜头");
  EXPECT_EQ(document(id).FramesRevision, ws.value("clone_cut_revision", "")) << "a refusal leaves the record";
}

// Transcription with the test runtime in place of the program's own recogniser. The model files
// are absent until modelPresent() is called, so a test can see both states.
class CloneTranscriptionTest : public CloneFixture {
 protected:
  speechtest::SpeechRuntime rt;
  fs::path modelDir = tempDir("models") / "sensevoice";
  void SetUp() override {
    CloneFixture::SetUp();
    ::setenv("TAVIO_SHERPA_EXECUTABLE", rt.executable().c_str(), 1);
    ::setenv("TAVIO_SPEECH_MODEL_DIR", modelDir.string().c_str(), 1);
    app::setCloneRecognizer(app, [this](app::App&) { return rt.transcriber(); });
    // Two phrases, each heard by the test model as its one word.
    speech = tempDir("speech") / "source.wav";
    // Made before any project, because makeScenes() takes this file as the sound once speech is
    // set. The second phrase at 3 s is what the check for a start above 2.5 relies on.
    speechtest::spokenTrack(speech, 6, {0.3, 3});
  }
  void TearDown() override {
    ::unsetenv("TAVIO_SHERPA_EXECUTABLE");
    ::unsetenv("TAVIO_SPEECH_MODEL_DIR");
    CloneFixture::TearDown();
  }
  // The model files of the program's own table, present at their sizes.
  void modelPresent() {
    fs::create_directories(modelDir);
    for (const auto& f : aiclient::defaultSherpaModelFiles()) {
      writeFile(modelDir / f.Name, "");
      // Growing an empty file gives it the listed size without any real model data.
      fs::resize_file(modelDir / f.Name, static_cast<std::uintmax_t>(f.Size));
    }
  }
};

// Takes one project through four outcomes in turn: no model, a full transcript, a runtime failure
// and a source without sound.
TEST_F(CloneTranscriptionTest, TheTranscriptIsRecordedAsDoneNoAudioOrFailed) {
  const std::string id = cloneProject(/*sound=*/true);
  EXPECT_EQ(refused("TranscribeCloneSource", args(id)), "语音模型尚未就绪，请先下载本地语音模型");
  modelPresent();

  Json done = ok("TranscribeCloneSource", args(id));
  EXPECT_EQ(done.value("transcript_state", ""), "done");
  EXPECT_EQ(done.value("transcript_asset", ""), source);
  ASSERT_EQ(done["transcript"].size(), 2u) << json::encode(done["transcript"]);
  EXPECT_EQ(done["transcript"][1].value("text", ""), speechtest::kTestModelWord);
  EXPECT_GT(done["transcript"][1].value("start_seconds", 0.0), 2.5);

  // A model of junk bytes that passes its check: the runtime refuses it.
  rt.junkModel();
  // The refusal is also kept in the project's record, word for word, so the reason can still be
  // read later.
  const std::string why = refused("TranscribeCloneSource", args(id));
  EXPECT_EQ(why, "本地语音识别失败：语音模型文件无法读取，请重新下载语音模型");
  auto failed = document(id);
  EXPECT_EQ(failed.TranscriptState, "failed");
  EXPECT_EQ(failed.TranscriptError, why);
  EXPECT_EQ(failed.Transcript.size(), 2u) << "the previous lines stay";

  const std::string silent =
      ok("ImportAssetPath", args(id, "source-video", makeScenes("silent.mp4", false).string())).value("id", "");
  useSource(id, silent);
  // The junk model is still in place, yet this succeeds: a silent source is settled without it.
  // The lines and the error of the earlier runs are gone from the answer.
  Json quiet = ok("TranscribeCloneSource", args(id));
  EXPECT_EQ(quiet.value("transcript_state", ""), "no_audio");
  EXPECT_EQ(quiet["transcript"], Json::array());
  EXPECT_FALSE(quiet.contains("transcript_error"));
}

}  // namespace
}  // namespace tavio::test
