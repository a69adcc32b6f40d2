// The speech recogniser the build installs, on the real sherpa-onnx runtime and
// the real Silero VAD: a tiny model of the SenseVoice interface made at test
// time, speech made with espeak-ng, real ffmpeg. The program on its own (its
// result lines, its refusals) and local transcription over it (chunks on the
// video's time line, a model the runtime refuses, a cancel during a chunk).
#include <gtest/gtest.h>
#include <unistd.h>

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
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string cause;  // what the one line on the standard error names
  };
  const Row rows[] = {
      {"a thirteenth argument", extra, "--sense-voice-use-itn given twice"},
      {"an unknown option", unknown, "unknown option --verbose"},
      {"a missing sound file", args("model.int8.onnx", "gone.wav"), "cannot read the sound file \"gone.wav\": no such file"},
      {"a missing model", args("nothing.onnx", "speech.wav"), "cannot read the recognition model \"nothing.onnx\""},
      {"a WAV of another format", args("model.int8.onnx", "stereo.wav"), "is not a 16 kHz mono 16-bit PCM WAV file: 2 channels"},
      {"a model of junk bytes", args("junk.onnx", "speech.wav"), "the speech runtime refused the recognition model \"junk.onnx\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = run("", row.args);
    EXPECT_FALSE(r.exit.success());
    EXPECT_EQ(r.out, "") << "nothing but result lines on the standard output";
    EXPECT_NE(r.err.find(row.cause), std::string::npos) << r.err;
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
  const std::string prefix = "本地语音识别失败：the speech runtime refused the recognition model \"model.int8.onnx\": ";
  EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  EXPECT_GT(r.error().message().size(), prefix.size()) << "the runtime's own cause follows";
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
