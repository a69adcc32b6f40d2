// The speech recogniser the build installs, on the real sherpa-onnx runtime and
// the real Silero VAD: a tiny model of the SenseVoice interface made at test
// time, speech made with espeak-ng, real ffmpeg. The program on its own (its
// result lines, its refusals) and local transcription over it (chunks on the
// video's time line, a model the runtime refuses, a cancel during a chunk).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "aiclient/sherpa_transcriber.h"
#include "core/process.h"
#include "speech_fixture.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::aiclient {
namespace {

namespace fs = std::filesystem;
using speechtest::installedRecognizer;
using speechtest::kTestModelWord;

class RecognizerRuntime : public ::testing::Test {
 protected:
  speechtest::SpeechRuntime rt;
  fs::path base = rt.base;
  fs::path modelDir = rt.modelDir;

  bool noWorkingFolder() const { return !fs::exists(modelDir / "temp") || fs::is_empty(modelDir / "temp"); }

  // Runs the program in the model folder with the recognition's arguments,
  // the WAV (and the VAD model) given relative to it.
  proc::RunResult run(const std::string& wav, std::vector<std::string> args = {}) {
    fs::copy_file(installedRecognizer().parent_path() / kSherpaVadModel, modelDir / "vad.onnx",
                  fs::copy_options::overwrite_existing);
    if (args.empty()) args = sherpaArguments("vad.onnx", wav, 1);
    proc::Options o;
    o.program = installedRecognizer().string();
    o.args = std::move(args);
    o.cwd = modelDir.string();
    return proc::run(Context::background(), o);
  }

  std::vector<std::pair<double, double>> track(const fs::path& out, double seconds, std::vector<double> starts) {
    return speechtest::spokenTrack(out, seconds, starts);
  }
  // `seconds` of phrase 0 spoken again every 7 s, as 16 kHz mono WAV.
  void repeated(const fs::path& out, double seconds) {
    fs::path piece = base / "piece.wav";
    track(piece, 7, {1});
    EXPECT_EQ(test::shell("ffmpeg -v error -y -stream_loop -1 -i '" + piece.string() + "' -t " +
                          std::to_string(seconds) + " -c:a pcm_s16le '" + out.string() + "'"),
              0);
  }
};

struct Line {
  double start, end;
  std::string text;
};
std::vector<Line> resultLines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  std::string l;
  const std::regex form(R"(^([0-9]+\.[0-9]{3}) -- ([0-9]+\.[0-9]{3}): (.*)$)");
  while (std::getline(in, l)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, form)) << "not a result line: " << l;
    if (!m.empty()) lines.push_back({std::stod(m[1]), std::stod(m[2]), m[3]});
  }
  return lines;
}

TEST_F(RecognizerRuntime, TwoPhrasesTwoSecondsApartGiveTwoLinesInOrder) {
  fs::path wav = modelDir / "two.wav";
  // The second phrase starts 2 s after the first one ends.
  double second = track(wav, 5, {1})[0].second + 2;
  auto spans = track(wav, second + 5, {1, second});
  auto r = run("two.wav");
  ASSERT_TRUE(r.exit.success()) << r.err;
  auto lines = resultLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(lines[i].start, spans[i].first, 0.3);
    EXPECT_NEAR(lines[i].end, spans[i].second, 0.3);
    EXPECT_EQ(lines[i].text, std::string("<|zh|><|NEUTRAL|><|Speech|>") + kTestModelWord);
  }
}

TEST_F(RecognizerRuntime, TheProgramRefusesWhatItCannotRecognise) {
  track(modelDir / "speech.wav", 3, {0.5});
  ASSERT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i sine=f=300:d=1 -ac 2 -ar 44100 '" +
                        (modelDir / "stereo.wav").string() + "'"),
            0);
  test::writeFile(modelDir / "junk.onnx", std::string(4096, 'j'));
  auto args = [](std::string model, std::string wav) {
    auto a = sherpaArguments("vad.onnx", wav, 1);
    a[1] = "--sense-voice-model=" + model;
    return a;
  };
  auto extra = args("model.int8.onnx", "speech.wav");
  extra.push_back("--sense-voice-use-itn=0");
  auto unknown = args("model.int8.onnx", "speech.wav");
  unknown[10] = "--verbose=1";
  const std::string usage = "语音识别程序收到的参数无效，请重新安装TavioAI";
  const std::string model = "语音模型文件无法读取，请重新下载语音模型";
  const std::string sound = "无法读取视频的音轨，请检查视频文件是否完好";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string sentence;  // the first line on the standard error, for the user
    std::string cause;     // what the lines after it name, for the program's log
  };
  const Row rows[] = {
      {"a thirteenth argument", extra, usage, "--sense-voice-use-itn given twice"},
      {"an unknown option", unknown, usage, "unknown option --verbose"},
      {"a missing sound file", args("model.int8.onnx", "gone.wav"), sound, "cannot read the sound file \"gone.wav\": no such file"},
      {"a missing model", args("nothing.onnx", "speech.wav"), model, "cannot read the recognition model \"nothing.onnx\""},
      {"a WAV of another format", args("model.int8.onnx", "stereo.wav"), sound, "is not a 16 kHz mono 16-bit PCM WAV file: 2 channels"},
      {"a model of junk bytes", args("junk.onnx", "speech.wav"), model, "the speech runtime refused the recognition model \"junk.onnx\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = run("", row.args);
    EXPECT_FALSE(r.exit.success());
    EXPECT_EQ(r.out, "") << "nothing but result lines on the standard output";
    const auto nl = r.err.find('\n');
    EXPECT_EQ(r.err.substr(0, nl), row.sentence) << r.err;
    EXPECT_NE(r.err.find(row.cause, nl), std::string::npos) << r.err;
  }
}

// The launcher tells the program's own ending from a signal and from an
// exit of native code (the runtime's own exit, which skips the program's
// ending), whatever the exit status; without Node.js it says what to install.
TEST_F(RecognizerRuntime, TheLauncherTellsAnExitOfTheProgramsOwnFromASignalOrANativeExit) {
  track(modelDir / "speech.wav", 3, {0.5});
  const fs::path preload = base / "end.cjs";
  // process.reallyExit ends the process in native code, as the runtime does.
  test::writeFile(preload,
                  "const how = process.env.TEST_END;\n"
                  "if (how === 'kill') process.kill(process.pid, 'SIGKILL');\n"
                  "else if (how.startsWith('native:')) setImmediate(() => process.reallyExit(Number(how.slice(7))));\n"
                  "else setImmediate(() => process.exit(Number(how)));\n");
  fs::path noNode = base / "no-node";
  fs::create_directories(noNode);
  struct Row {
    const char* what;
    std::vector<std::string> env;
    int code, signal;      // the launcher's exit
    std::string sentence;  // its first line on the standard error ("": none)
    std::string detail;    // found in the lines after it
  };
  const std::string node = "NODE_OPTIONS=--require=" + preload.string();
  const Row rows[] = {
      {"an exit of its own past 128", {node, "TEST_END=130"}, 130, 0, "", ""},
      {"an exit of its own of 1", {node, "TEST_END=1"}, 1, 0, "", ""},
      {"killed", {node, "TEST_END=kill"}, 137, 0, "语音运行库意外退出，请重试", "ended with signal 9"},
      {"a native exit of 255", {node, "TEST_END=native:255"}, 255, 0, "语音运行库意外退出，请重试",
       "the speech runtime ended the process with exit status 255"},
      {"a native exit of 0, never a finished recognition", {node, "TEST_END=native:0"}, 1, 0,
       "语音运行库意外退出，请重试", "the speech runtime ended the process with exit status 0"},
      {"no Node.js", {"PATH=" + noNode.string()}, 1, 0,
       "语音运行库无法启动：本机没有 Node.js，请安装 Node.js 18 或更新版本", "Node.js (node) is not on the PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::copy_file(installedRecognizer().parent_path() / kSherpaVadModel, modelDir / "vad.onnx",
                  fs::copy_options::overwrite_existing);
    proc::Options o;
    o.program = installedRecognizer().string();
    o.args = sherpaArguments("vad.onnx", "speech.wav", 1);
    o.cwd = modelDir.string();
    std::vector<std::string> env = row.env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      std::string key = v.substr(0, v.find('=') + 1);
      if (std::none_of(row.env.begin(), row.env.end(), [&](const std::string& r) { return r.starts_with(key); }))
        env.push_back(v);
    }
    o.env = env;
    auto r = proc::run(Context::background(), o);
    EXPECT_EQ(r.exit.code, row.code) << r.err;
    EXPECT_EQ(r.exit.signal, row.signal) << r.err;
    const auto nl = r.err.find('\n');
    if (row.sentence.empty()) {
      EXPECT_EQ(r.err.find("信号"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("signal"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("意外退出"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.substr(0, nl), row.sentence) << r.err;
      EXPECT_NE(r.err.find(row.detail, nl), std::string::npos) << r.err;
      if (row.detail.find("signal") == std::string::npos) {
        EXPECT_EQ(r.err.find("signal"), std::string::npos) << r.err;
      }
    }
  }
}

TEST_F(RecognizerRuntime, ASecondChunksCueLandsOnTheVideosTimeLine) {
  fs::path video = base / "episode.mp4";
  auto spans = track(video, 150, {10, 125});
  auto r = rt.transcriber()->Transcribe(Context::background(), video.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NEAR(r->DurationSeconds, 150, 0.1);
  ASSERT_EQ(r->Cues.size(), 2u) << json::encode(toJson(*r));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r->Cues[i].StartSeconds, spans[i].first, 0.3);
    EXPECT_NEAR(r->Cues[i].EndSeconds, spans[i].second, 0.3);
    EXPECT_EQ(r->Cues[i].Text, kTestModelWord);
  }
  EXPECT_GT(r->Cues[1].StartSeconds, 120);
  EXPECT_TRUE(noWorkingFolder());
}

TEST_F(RecognizerRuntime, AModelTheRuntimeRefusesFailsTheRecognitionWithItsCause) {
  fs::path audio = base / "speech.wav";
  track(audio, 3, {0.5});
  rt.junkModel();
  auto r = rt.transcriber()->Transcribe(Context::background(), audio.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "本地语音识别失败：语音模型文件无法读取，请重新下载语音模型");
  EXPECT_TRUE(noWorkingFolder());
}

TEST_F(RecognizerRuntime, CancellingDuringAChunkLeavesNoRecogniser) {
  fs::path audio = base / "long.wav";
  // Five chunks of speech: the cancel strikes while one of them is recognised.
  repeated(audio, 600);
  Context ctx = Context::background().child();
  std::vector<pid_t> seen, groups;
  std::jthread canceller([&] {
    speechtest::waitUntil([&] { return !(seen = speechtest::recognisersIn(modelDir)).empty(); }, std::chrono::seconds(120));
    for (pid_t pid : seen) groups.push_back(::getpgid(pid));
    ctx.cancel();
  });
  auto r = rt.transcriber()->Transcribe(ctx, audio.string());
  canceller.join();
  ASSERT_FALSE(seen.empty()) << "no recogniser was seen running";
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_TRUE(speechtest::recognisersIn(modelDir).empty()) << "a recogniser outlived the cancel";
  for (pid_t group : groups) EXPECT_TRUE(group > 0 && proc::livingGroupMembers(group).empty()) << group;
  EXPECT_TRUE(noWorkingFolder());
}

}  // namespace
}  // namespace tavio::aiclient
