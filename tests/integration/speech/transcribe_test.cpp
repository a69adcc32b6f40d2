// Local transcription with real ffmpeg on audio made at test time: chunking,
// the two command lines and cue offsets on the installed recogniser; the
// stream fallback, long error text, cancellation and the episode deadline on
// the stand-in recogniser, which can be made to show them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "aiclient/sherpa_transcriber.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/process.h"
#include "kill_child.h"
#include "platform/folders.h"
#include "speech_fixture.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::aiclient {
namespace {

namespace fs = std::filesystem;
using speechtest::SpeechRuntime;

// Reads two log formats. With a tab as `sep` a line is one call and `end` is not used. Otherwise a
// line is one argument and a line equal to `end` closes the call: "-v", "error", "---" on three
// lines give one call with two arguments.
std::vector<std::vector<std::string>> splitCalls(const std::string& log, char sep, const std::string& end) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> cur;
  std::istringstream in(log);
  std::string item;
  if (sep == '\t') {
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::istringstream l(line);
      while (std::getline(l, item, '\t')) args.push_back(item);
      calls.push_back(args);
    }
    return calls;
  }
  while (std::getline(in, item)) {
    if (item == end) {
      calls.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(item);
    }
  }
  // Arguments after the last end mark are not returned, so a call whose mark was not written does
  // not count.
  return calls;
}

template <speechtest::Recognizer Kind>
class TranscribeWith : public ::testing::Test {
 protected:
  SpeechRuntime rt{Kind};
  fs::path media = test::tempDir("media");

  // The ffmpeg calls other than the tool check, each as its argument list.
  std::vector<std::vector<std::string>> ffmpegCalls() {
    std::vector<std::vector<std::string>> out;
    for (auto& c : splitCalls(test::readFile(rt.ffmpegLog), '\n', "---"))
      if (!(c.size() == 1 && c[0] == "-version")) out.push_back(c);
    return out;
  }
  // A missing log means the recogniser was not started, which counts as no calls and not as an
  // error.
  std::vector<std::vector<std::string>> recognizerCalls() {
    fs::path log = rt.callLog();
    return fs::exists(log) ? splitCalls(test::readFile(log), '\t', "") : std::vector<std::vector<std::string>>{};
  }
  // Lists what is in "temp" under the model folder, where a transcription keeps its working folder
  // while it runs. A missing "temp" counts as empty.
  std::vector<std::string> workFolders() {
    std::vector<std::string> out;
    if (fs::exists(rt.modelDir / "temp"))
      for (const auto& e : fs::directory_iterator(rt.modelDir / "temp")) out.push_back(e.path().string());
    return out;
  }
};

using TranscribeTest = TranscribeWith<speechtest::Recognizer::Installed>;
using StandInTranscribeTest = TranscribeWith<speechtest::Recognizer::StandIn>;

TEST_F(TranscribeTest, A250SecondVideoIsRecognisedInThreeChunks) {
  fs::path audio = media / "episode.wav";
  // A phrase in each chunk, the last one in the short third chunk.
  auto spans = speechtest::spokenTrack(audio, 250, {5, 125, 244});
  auto t = rt.transcriber();
  auto r = t->Transcribe(Context::background(), audio.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NEAR(r->DurationSeconds, 250, 0.01);
  // Stops here on a wrong count, since the loop below indexes the cues by the number of phrases.
  ASSERT_EQ(r->Cues.size(), spans.size()) << json::encode(toJson(*r));
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    // Times are measured from the start of the episode. The third phrase begins near 244 s, about
    // 4 s into a chunk cut at 240 s, so it matches only if the chunk's start was added to the
    // recogniser's time.
    EXPECT_NEAR(r->Cues[i].StartSeconds, spans[i].first, 0.3);
    EXPECT_NEAR(r->Cues[i].EndSeconds, spans[i].second, 0.3);
    EXPECT_EQ(r->Cues[i].Text, speechtest::kTestModelWord);
  }
  EXPECT_TRUE(json::encode(toJson(*r)).starts_with(R"({"cues":[{"start_seconds":)"));

  auto calls = ffmpegCalls();
  ASSERT_EQ(calls.size(), 3u);
  // 250 s are cut at every 120 s: two full chunks from 0 and 120, and the remaining 10 s from 240.
  const char* starts[] = {"0.000", "120.000", "240.000"};
  // The limit is the chunk's length plus the half second of silence added to it: 120 + 0.5 and 10
  // + 0.5.
  const char* limits[] = {"120.500", "120.500", "10.500"};
  // The sound is cut to the chunk's exact length before the silence is added. Without the trim the
  // extra half second would hold the beginning of the next chunk.
  const char* trims[] = {"atrim=duration=120.000,apad=pad_dur=0.5", "atrim=duration=120.000,apad=pad_dur=0.5",
                         "atrim=duration=10.000,apad=pad_dur=0.5"};
  auto rec = recognizerCalls();
  ASSERT_EQ(rec.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The output file is the last argument. It is copied from the logged call because the name of
    // the working folder is not known beforehand; the checks below fix its form.
    const std::string& wav = calls[i].back();
    EXPECT_TRUE(wav.ends_with("/audio.wav"));
    std::vector<std::string> ff = {"-v",  "error", "-y",     "-ss", starts[i],      "-i",        audio.string(),
                                   "-t",  limits[i], "-vn", "-ac", "1",           "-ar",       "16000",
                                   "-af", trims[i],  "-c:a", "pcm_s16le", wav};
    EXPECT_EQ(calls[i], ff);
    // The recogniser runs with the model folder as its working folder, so its paths are relative
    // to that, while ffmpeg gets the full path.
    std::string rel = fs::path(wav).lexically_relative(rt.modelDir).parent_path().string();
    EXPECT_TRUE(rel.starts_with("temp/speech-")) << rel;
    std::vector<std::string> args = {"--tokens=tokens.txt",
                                     "--sense-voice-model=model.int8.onnx",
                                     "--sense-voice-language=zh",
                                     "--sense-voice-use-itn=1",
                                     "--silero-vad-model=" + rel + "/vad.onnx",
                                     "--silero-vad-min-silence-duration=0.3",
                                     "--silero-vad-min-speech-duration=0.15",
                                     "--silero-vad-max-speech-duration=20",
                                     "--num-threads=" + std::to_string(sherpaThreads(platform::cpuCount())),
                                     "--provider=cpu",
                                     "--debug=0",
                                     rel + "/audio.wav"};
    EXPECT_EQ(rec[i], args);
  }
  EXPECT_TRUE(workFolders().empty()) << "the working folder outlived the call";
}

TEST_F(StandInTranscribeTest, ResultLinesOnStandardErrorAndFailures) {
  fs::path audio = media / "short.wav";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i sine=frequency=300:sample_rate=16000:duration=3 '" +
                        audio.string() + "'"),
            0);
  struct Row {
    const char* mode;
    const char* lines;
    std::string error;  // empty: success with one cue
  };
  const std::string tail = std::string(1491, 'e') + "-TAIL-END";
  const Row rows[] = {
      {"stderr", "0.40 -- 1.20: <|zh|>从错误输出读到\n", ""},
      {"ok", "Started\n0.40 -- 1.20: 台词\n", "语音识别返回的台词格式无效"},
      {"fail", "", std::string("本地语音识别失败：") + kSherpaUnexplained},
  };
  // What the recogniser wrote goes to the program's log, its tail kept.
  std::vector<std::string> logged;
  apiclient::setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    // Emptied for each row, so a message from one run is not counted for the next.
    logged.clear();
    rt.mode(r.mode, r.lines);
    auto got = rt.transcriber()->Transcribe(Context::background(), audio.string());
    // Comes before the outcome is looked at, because the working folder has to go after a failure
    // as well as after a success.
    EXPECT_TRUE(workFolders().empty());
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.error);
      // The caller gets a fixed explanation, and the recogniser's own text appears in the log
      // alone.
      if (std::string_view(r.mode) == "fail") {
        EXPECT_EQ(logged, std::vector<std::string>{"本地语音识别失败：" + tail});
      } else {
        EXPECT_TRUE(logged.empty()) << "a result the program cannot read is not the recogniser's failure";
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->Cues.size(), 1u);
    // The language mark "<|zh|>" in front of the text is not part of the cue.
    EXPECT_EQ(got->Cues[0].Text, "从错误输出读到");
  }
  // The sink holds a reference to the local `logged`, so it must not outlast this test.
  apiclient::setLogSink(nullptr);
}

TEST_F(TranscribeTest, AVideoWithoutSoundRunsNoChildProcess) {
  fs::path video = media / "silent.mp4";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i testsrc=size=64x64:rate=5:duration=1 -pix_fmt yuv420p '" +
                        video.string() + "'"),
            0);
  auto r = rt.transcriber()->Transcribe(Context::background(), video.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Cues.empty());
  EXPECT_NEAR(r->DurationSeconds, 1, 0.01);
  // ffmpegCalls leaves out the version check, so this says that no audio was cut, not that ffmpeg
  // was never started.
  EXPECT_TRUE(ffmpegCalls().empty());
  EXPECT_TRUE(recognizerCalls().empty());
  EXPECT_EQ(json::encode(toJson(*r)), R"({"cues":[],"language":"zh","device":"cpu","compute_type":"int8","duration_seconds":1,"warning":""})");
}

TEST_F(TranscribeTest, ReadinessIsCheckedBeforeAnything) {
  auto t = rt.transcriber();
  // Each step breaks one thing and expects the message for it. The order of the steps follows the
  // order of the checks: executable, runtime files, models.
  t->Executable.clear();
  EXPECT_EQ(t->Check(Context::background()).error().message(), "语音运行库缺失，请重新安装TavioAI");
  t = rt.transcriber();
  // The file is there but empty, which is reported as an incomplete runtime and not as a missing
  // one.
  test::writeFile(rt.runtimeDir / kSherpaVadModel, "");
  EXPECT_EQ(t->Check(Context::background()).error().message(), "语音运行库不完整，请重新安装TavioAI");
  // Made usable again, or the runtime's message would hide the one about the models.
  test::writeFile(rt.runtimeDir / kSherpaVadModel, "vad");
  t->Models.reset();
  EXPECT_EQ(t->Check(Context::background()).error().message(), "请先下载语音模型");
  t = rt.transcriber();
  // The same length with other contents, so comparing sizes is not enough to notice it.
  test::writeFile(rt.modelDir / "tokens.txt", std::string(rt.tokens.size(), 'x'));
  // The video does not exist either. The message about the model shows that the model is verified
  // before the video is opened.
  auto r = t->Transcribe(Context::background(), "/no/such/video.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "语音模型校验失败：tokens.txt，请重新下载");
}

// Waits for the hanging stand-in to start and returns its pid. Before it
// starts come the model check, the probe, the tools check and the audio cut,
// which a busy machine may take long over: the bound is wide, and the wait
// ends as soon as the pid is there.
pid_t startedPid(const fs::path& modelDir) {
  // Stays 0 if the recogniser does not start in time, and the callers check for that.
  pid_t pid = 0;
  speechtest::waitUntil(
      [&] {
        // Opened anew at each attempt. A file that is missing or still empty makes the extraction
        // fail, and the wait goes on.
        std::ifstream f(modelDir / "standin-started");
        return static_cast<bool>(f >> pid);
      },
      std::chrono::seconds(90));
  return pid;
}

TEST_F(StandInTranscribeTest, CancellingKillsTheRecogniserAndRemovesTheWorkingFolder) {
  fs::path audio = media / "short.wav";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i anoisesrc=sample_rate=16000:duration=2 '" + audio.string() + "'"),
            0);
  rt.mode("hang", "");
  Context ctx = Context::background().child();
  pid_t pid = 0;
  // Transcribe blocks this thread until the recogniser ends, so the cancellation has to come from
  // another one, and not before the recogniser is known to hang.
  std::jthread canceller([&] {
    pid = startedPid(rt.modelDir);
    ctx.cancel();
  });
  auto r = rt.transcriber()->Transcribe(ctx, audio.string());
  // Joined before `pid` is read, because the other thread writes it.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  // Without a real pid the next check would look at no recogniser at all.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(proc::livingGroupMembers(pid).empty()) << "the recogniser survived the cancellation";
  EXPECT_TRUE(workFolders().empty());
}

// A transcription killed with its audio cut leaves its working folder (the
// cut audio and the detector's model); the next start removes it, and leaves
// the folder of a transcription that is running then.
TEST_F(StandInTranscribeTest, AKilledTranscriptionLeavesNoWorkingFolderAfterTheNextStart) {
  fs::path audio = media / "short.wav";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i anoisesrc=sample_rate=16000:duration=2 '" + audio.string() + "'"),
            0);
  auto transcriber = rt.transcriber();
  // The transcription runs in a child that is killed at the first "speech.audio.cut", so none of
  // its own clean-up happens. The report confirms that it died at that point and did not finish.
  const std::string report = test::runKilledChild({"speech.audio.cut", 1}, [&] {
    return transcriber->Transcribe(Context::background(), audio.string()) ? 0 : 1;
  });
  ASSERT_EQ(report, "KILLED speech.audio.cut");
  const auto killed = workFolders();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(killed[0]) / "audio.wav"));
  EXPECT_TRUE(fs::exists(fs::path(killed[0]) / "vad.onnx"));

  // Set after the killed run, for the second one: its recogniser hangs, which keeps its working
  // folder in use during the start below.
  rt.mode("hang", "");
  Context ctx = Context::background().child();
  std::jthread running([&] { (void)transcriber->Transcribe(ctx, audio.string()); });
  // Declared after `running` and therefore destroyed before it. When an assertion leaves the test
  // early, the cancellation comes first and the thread's join can end; the other way round the
  // join would wait for a recogniser that hangs.
  struct CancelOnExit {
    Context& c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{ctx};
  ASSERT_GT(startedPid(rt.modelDir), 0);
  // One folder of the killed run and one of the running transcription.
  ASSERT_EQ(workFolders().size(), 2u);
  ::setenv("TAVIO_SPEECH_MODEL_DIR", rt.modelDir.c_str(), 1);
  {
    // The start finds the test's model folder through the environment variable, which is set just
    // before and removed after so that later tests do not see it.
    app::App next;
    next.startup(Context::background());
    next.shutdown();
  }
  ::unsetenv("TAVIO_SPEECH_MODEL_DIR");
  const auto left = workFolders();
  ASSERT_EQ(left.size(), 1u) << "the killed run's folder is left, or the running one's is gone";
  // One folder being left is not enough: it has to be that of the running transcription.
  EXPECT_NE(left[0], killed[0]);
  ctx.cancel();
  // The folder goes as the transcription ends, so its thread is joined before the last look.
  running.join();
  EXPECT_TRUE(workFolders().empty());
}

// Starts with working folders left under the model folder's "temp": only
// real folders the program made go, reached without a link on the way. A
// "temp" that is a link to a folder of the user's is left alone, nothing in
// that folder is removed, and the log names it.
TEST(SpeechStartUpSweep, RemovesOnlyLeftoverFoldersItMadeAndFollowsNoLink) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // A folder made before the start and changed last an hour ago.
  auto aged = [&](const fs::path& folder, const std::string& file) {
    test::writeFile(folder / file, "data");
    // Comes after the file is written, since creating a file in a folder renews the folder's
    // modification time.
    fs::last_write_time(folder, old);
  };
  struct Row {
    const char* name;
    std::function<void(const fs::path& temp, const fs::path& user)> make;
    // Paths that must be absent and present after the start. Links are looked at themselves,
    // without being followed.
    std::vector<std::string> gone, kept;  // below the row's folder
    bool logged = false;
  };
  const Row rows[] = {
      {"a killed run's folder and one killed before its owner file, in a real temp",
       [&](const fs::path& temp, const fs::path&) {
         // The two leftovers are known by different signs: this one has an owner file and is new,
         // while "speech-early" has none and is an hour old.
         test::writeFile(temp / "speech-killed" / "owner", "");
         test::writeFile(temp / "speech-killed" / "audio.wav", "RIFF");
         aged(temp / "speech-early", "audio.wav");
       },
       {"models/temp/speech-killed", "models/temp/speech-early"},
       {"models/temp"}},
      {"temp linked to a folder of the user's holding folders named speech-",
       [&](const fs::path& temp, const fs::path& user) {
         // These folders look just like leftovers, by name, owner file or age. What protects them
         // is that they are reached through a link.
         test::writeFile(user / "speech-notes" / "owner", "");
         test::writeFile(user / "speech-notes" / "笔记.txt", "我的笔记");
         aged(user / "speech-draft", "草稿.txt");
         test::writeFile(user / "keep.txt", "mine");
         // Makes "models" alone, because "temp" itself has to be the link.
         fs::create_directories(temp.parent_path());
         fs::create_directory_symlink(user, temp);
       },
       {},
       {"models/temp", "user/speech-notes/owner", "user/speech-notes/笔记.txt", "user/speech-draft/草稿.txt",
        "user/keep.txt"},
       true},
      {"a working folder that is a link, and a leftover folder holding a link to the user's folder",
       [&](const fs::path& temp, const fs::path& user) {
         test::writeFile(user / "speech-x" / "owner", "");
         test::writeFile(user / "speech-x" / "file.txt", "mine");
         fs::create_directories(temp);
         // Here "temp" is real and the entry in it is the link: neither the link nor the folder it
         // leads to may be touched.
         fs::create_directory_symlink(user / "speech-x", temp / "speech-link");
         test::writeFile(temp / "speech-killed" / "owner", "");
         // The leftover folder goes together with this link, but the deletion must not go through
         // it into the user's folder.
         fs::create_directory_symlink(user, temp / "speech-killed" / "into");
       },
       {"models/temp/speech-killed"},
       {"models/temp/speech-link", "user/speech-x/owner", "user/speech-x/file.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path base = test::tempDir("sweep");
    const fs::path temp = base / "models" / "temp";
    fs::create_directories(base / "user");
    row.make(temp, base / "user");
    std::vector<std::string> logged;
    apiclient::setLogSink([&](std::string_view l) { logged.emplace_back(l); });
    ::setenv("TAVIO_SPEECH_MODEL_DIR", (base / "models").c_str(), 1);
    {
      app::App next;
      next.startup(Context::background());
      next.shutdown();
    }
    ::unsetenv("TAVIO_SPEECH_MODEL_DIR");
    apiclient::setLogSink(nullptr);
    // symlink_status looks at the link itself. A plain exists() would follow it and report a link
    // with a missing target as gone.
    for (const auto& rel : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(base / rel))) << rel << " is left";
    for (const auto& rel : row.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(base / rel))) << rel << " is gone";
    const bool named = std::ranges::any_of(logged, [&](const std::string& l) {
      return l.find("链接") != std::string::npos && l.find(temp.string()) != std::string::npos;
    });
    // Compared in both directions: a row that expects no such line fails if one is written.
    EXPECT_EQ(named, row.logged);
  }
}

TEST_F(StandInTranscribeTest, TheEpisodeDeadlineEndsAHangingRecogniser) {
  fs::path audio = media / "short.wav";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i anoisesrc=sample_rate=16000:duration=2 '" + audio.string() + "'"),
            0);
  rt.mode("hang", "");
  // The deadline strikes once the recogniser hangs, however long a busy
  // machine took to get there: the episode's context ends as its deadline
  // ends it, with the deadline's error.
  Context ctx = Context::background().child();
  pid_t pid = 0;
  std::jthread deadline([&] {
    pid = startedPid(rt.modelDir);
    // The context is ended by hand with the deadline's error, so the result must carry that error
    // and not the one of a plain cancel.
    ctx.cancel(Error(ErrDeadlineExceeded));
  });
  auto r = rt.transcriber()->Transcribe(ctx, audio.string());
  deadline.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(proc::livingGroupMembers(pid).empty()) << "the recogniser outlived the deadline";
  EXPECT_TRUE(workFolders().empty());
}

// A cancel or a deadline that strikes while the media tools answer their
// version check ends the work with that cancel's or deadline's error: the
// tools are not taken for missing ones.
TEST_F(TranscribeTest, ACancelOrDeadlineDuringTheToolCheckIsThatErrorNotMissingTools) {
  fs::path audio = media / "short.wav";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i anoisesrc=sample_rate=16000:duration=2 '" + audio.string() + "'"),
            0);
  const fs::path checking = rt.base / "checking";
  const fs::path slow = rt.base / "bin" / "ffmpeg-slow-check";
  // For "-version" the script creates the marker file and sleeps for a minute; with other
  // arguments it hands over to the real ffmpeg. exec puts the sleep in the shell's own process, so
  // ending that process ends the sleep too.
  speechtest::writeExecutable(slow, "#!/bin/sh\nif [ \"$1\" = -version ]; then : > '" + checking.string() +
                                        "'; exec sleep 60; fi\nexec '" + proc::lookPath("ffmpeg") + "' \"$@\"\n");
  auto t = rt.transcriber();
  // ffprobe is the real one, so the wait happens in ffmpeg's check alone.
  t->Media = media::Manager::NewWithTools(nullptr, slow.string(), proc::lookPath("ffprobe"));
  for (const ErrorId* id : {&ErrCanceled, &ErrDeadlineExceeded}) {
    SCOPED_TRACE(id == &ErrCanceled ? "cancel" : "deadline");
    // The marker of the first round would make the second strike before its own check has begun.
    fs::remove(checking);
    Context ctx = Context::background().child();
    std::jthread strike([&] {
      speechtest::waitUntil([&] { return fs::exists(checking); }, std::chrono::seconds(60));
      ctx.cancel(Error(*id));
    });
    auto r = t->Transcribe(ctx, audio.string());
    strike.join();
    // Shows that the strike came during the check. Had the marker not appeared, the wait would
    // have run out and the context ended at some other point.
    ASSERT_TRUE(fs::exists(checking)) << "the tools were never checked";
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), *id)) << r.error().message();
    // The error must not say that the tools are unavailable, even as added text around the right
    // error.
    EXPECT_EQ(r.error().message().find("不可用"), std::string::npos) << r.error().message();
    EXPECT_TRUE(workFolders().empty());
  }
}

TEST_F(StandInTranscribeTest, AnEpisodeDeadlineThatStrikesEarlyEndsTheWorkWithTheDeadlineError) {
  fs::path audio = media / "short.wav";
  ASSERT_EQ(test::shell("ffmpeg -v error -f lavfi -i anoisesrc=sample_rate=16000:duration=2 '" + audio.string() + "'"),
            0);
  rt.mode("hang", "");
  // Twelve hours shortened to a moment: the deadline ends the episode while
  // its tools are still being checked or its audio prepared.
  for (double ms : {1.0, 30.0, 150.0}) {
    SCOPED_TRACE(ms);
    // A timeout is divided by the scale, so dividing the limit by `ms` makes it last about `ms`
    // milliseconds. The three values let the deadline strike at different stages of the
    // preparation.
    clock::setTimeScale(static_cast<double>(kDramaEpisodeTranscriptionLimit.count()) / ms);
    Context ctx = Context::background().withTimeout(kDramaEpisodeTranscriptionLimit);
    // Put back as soon as the context has its deadline, so the timeouts inside the transcription
    // run at their normal length.
    clock::setTimeScale(1);
    auto r = rt.transcriber()->Transcribe(ctx, audio.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
    pid_t pid = 0;
    // The deadline may strike before the recogniser starts. The file is then missing, `pid` stays
    // 0 and there is no process group to look for.
    std::ifstream(rt.modelDir / "standin-started") >> pid;
    if (pid > 0) {
      EXPECT_TRUE(proc::livingGroupMembers(pid).empty()) << "the recogniser outlived the deadline";
    }
    EXPECT_TRUE(workFolders().empty());
  }
}

}  // namespace
}  // namespace tavio::aiclient
