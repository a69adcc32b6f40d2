// The speech and media-tools methods through the method table, as the page
// calls them: readiness of the recogniser and model, the model download, the
// drama transcription refusals and the tools download panel's state.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.h"
#include "app/methods.h"
#include "app/speech/speech_methods.h"
#include "core/process.h"
#include "media/download.h"
#include "speech_fixture.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::app {
namespace {

namespace fs = std::filesystem;
using speechtest::answer;
using speechtest::RawAnswer;
using speechtest::RawRequest;
using speechtest::RawServer;

// Sets an environment variable for one scope. The destructor unsets it and does not bring back an
// earlier value, so after a nested use of the same name the variable is gone and has to be set
// again. The name is kept as a bare pointer, which must outlive the object; string literals do.
class ScopedVar {
 public:
  ScopedVar(const char* k, const std::string& v) : k_(k) { ::setenv(k, v.c_str(), 1); }
  ~ScopedVar() { ::unsetenv(k_); }

 private:
  const char* k_;
};

// Calls a method that has to succeed. `args` is the text of a JSON array with one element per
// parameter. A refusal is a non-fatal failure and gives a default Json, so the test goes on to its
// other checks.
Json ok(App& app, const char* method, const std::string& args = "[]") {
  auto out = app.call(method, args);
  EXPECT_TRUE(out.ok) << method << ": " << out.error;
  return out.ok ? *json::parse(out.result) : Json();
}
// The counterpart of ok() for a call that has to fail: gives the error sentence, which the tests
// compare word for word.
std::string refused(App& app, const char* method, const std::string& args = "[]") {
  auto out = app.call(method, args);
  EXPECT_FALSE(out.ok) << method;
  return out.error;
}

// A drama service that records what the speech methods asked of it.
struct FakeDrama : DramaTranscription {
  // Kept in call order. A start that is refused before it reaches the service leaves no entry,
  // which is how the download test proves its refusals.
  std::vector<std::string> calls;
  std::shared_ptr<aiclient::LocalSpeechRecognizer> recognizer;
  bool ASRRunning() override { return false; }
  // S1 is the one series that exists; another id such as S9 gets this refusal.
  Status Series(const std::string& id) override {
    if (id != "S1") return fail("剧集不存在");
    return {};
  }
  Status StartLocalASR(const Context&, const std::string& id,
                       std::shared_ptr<aiclient::LocalSpeechRecognizer> r) override {
    calls.push_back("start " + id);
    recognizer = std::move(r);
    return {};
  }
  Status PauseASR(const std::string& id) override {
    calls.push_back("pause " + id);
    return {};
  }
};

class SpeechMethodsTest : public ::testing::Test {
 protected:
  // The order of the members matters: `exe` needs the path from `rt`, `dir` needs `modelDir`, and
  // `app` comes last so that both variables are set before it is built and still set while it is
  // destroyed.
  speechtest::SpeechRuntime rt;
  ScopedVar exe{"TAVIO_SHERPA_EXECUTABLE", rt.executable()};
  // Not the folder of `rt`, which holds complete model files. This one starts without files, so a
  // test that needs some creates the folder first.
  fs::path modelDir = test::tempDir("models") / "sensevoice";
  ScopedVar dir{"TAVIO_SPEECH_MODEL_DIR", modelDir.string()};
  App app;

  // The model files of the real table, present with their exact sizes (no digests are read).
  void placeFullSizeFiles() {
    fs::create_directories(modelDir);
    for (const auto& f : aiclient::defaultSherpaModelFiles()) {
      test::writeFile(modelDir / f.Name, "");
      // Growing an empty file fills it with zero bytes, so the size is right while the contents
      // are not the model's.
      fs::resize_file(modelDir / f.Name, static_cast<std::uintmax_t>(f.Size));
    }
  }
};

TEST_F(SpeechMethodsTest, SettingsFollowTheRuntimeAndTheModelFiles) {
  Json s = ok(app, "GetSpeechSettings");
  EXPECT_EQ(s["model_path"], modelDir.string());
  EXPECT_EQ(s["device"], "cpu");
  EXPECT_EQ(s["engine"], "sherpa-onnx / SenseVoice INT8");
  EXPECT_EQ(s["runtime_available"], true);
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["message"], "首次识别需要下载约 229 MiB 语音模型，下载后可离线使用");
  EXPECT_EQ(s["download"]["state"], "missing");
  // 239,549,735 bytes are about 228.45 MiB, which the message above gives as 229.
  EXPECT_EQ(s["download"]["total_bytes"], 239'549'735);

  // The same App sees the new files on its next call, so the state is read from the folder again
  // and not kept from the first answer.
  placeFullSizeFiles();
  s = ok(app, "GetSpeechSettings");
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["message"], "本地语音模型已下载；识别前自动校验，之后无需联网");
  EXPECT_EQ(s["download"]["state"], "ready");
  EXPECT_EQ(s["download"]["message"], "模型已下载，识别前将校验文件");

  {
    // The model files are still in place, so `configured` turns false here because of the runtime
    // alone.
    ScopedVar none("TAVIO_SHERPA_EXECUTABLE", (rt.base / "nowhere").string());
    s = ok(app, "GetSpeechSettings");
    EXPECT_EQ(s["runtime_available"], false);
    EXPECT_EQ(s["configured"], false);
    EXPECT_EQ(s["message"], "语音运行库缺失或不完整，请重新安装TavioAI");
    EXPECT_EQ(refused(app, "DownloadSpeechModel"), "语音运行库缺失，请重新安装TavioAI");
  }
  {
    // The recogniser runs on the system's Node.js: without it the runtime is missing.
    ScopedVar installed("TAVIO_SHERPA_EXECUTABLE", rt.executable());
    // Copied before PATH changes, since setenv may invalidate the pointer getenv gave. ScopedVar
    // would not do here: it would leave the process with no PATH at all.
    const std::string path = std::getenv("PATH");
    fs::path empty = rt.base / "no-node";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    // Both answers are taken while PATH names the empty folder and compared after it is restored,
    // so a failed check cannot leave the later tests without their tools.
    s = ok(app, "GetSpeechSettings");
    std::string download = refused(app, "DownloadSpeechModel");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(s["runtime_available"], false);
    EXPECT_EQ(s["configured"], false);
    EXPECT_EQ(s["message"], "语音运行库缺失：本机没有 Node.js，请安装 Node.js 18 或更新版本");
    EXPECT_EQ(download, s["message"]);
  }
}

TEST_F(SpeechMethodsTest, SaveOnlyChecksTheManagedFolder) {
  // The test's own model files, proved by their digests.
  app.speechModels = aiclient::SherpaModels::NewSherpaModels(rt.modelDir, rt.table());
  EXPECT_TRUE(ok(app, "SaveSpeechSettings", R"([{"model_path":""}])").is_null());
  // The managed folder is accepted with a slash at its end, so the comparison is not one of plain
  // text.
  EXPECT_TRUE(ok(app, "SaveSpeechSettings", R"([{"model_path":")" + rt.modelDir.string() + R"(/"}])").is_null());
  EXPECT_EQ(refused(app, "SaveSpeechSettings", R"([{"model_path":"/somewhere/else"}])"),
            "语音模型由程序自动管理，无需填写目录");
  // The length stays the same, so a check of sizes would pass and only the digest shows the
  // change.
  test::writeFile(rt.modelDir / "tokens.txt", std::string(rt.tokens.size(), '?'));
  // Without a model_path there is no folder to refuse, so the error comes from the check of the
  // files.
  EXPECT_EQ(refused(app, "SaveSpeechSettings", R"([{}])"), "语音模型校验失败：tokens.txt，请重新下载");
}

TEST_F(SpeechMethodsTest, DownloadStatesAndTheTranscriptionRefusals) {
  // Atomic because the server's handler reads it while the test changes it, and declared before
  // `srv` so that it outlives the server.
  std::atomic<bool> stall{true};
  RawServer srv([&](const RawRequest& r, int) {
    if (!stall) return answer(500, "");
    RawAnswer a = answer(200, std::string(rt.model.size(), 'm'));
    a.cutAfter = 5;
    a.stall = true;
    return a;
  });
  auto table = rt.table();
  // Only the model is served. tokens.txt needs no address that answers, because the copy written
  // below matches its digest and is not fetched.
  table[0].URL = srv.url("/model");
  // Files of the right sizes but wrong contents: a run would fetch the model.
  fs::create_directories(modelDir);
  test::writeFile(modelDir / "model.int8.onnx", std::string(rt.model.size(), 'x'));
  test::writeFile(modelDir / "tokens.txt", rt.tokens);
  app.speechModels = aiclient::SherpaModels::NewSherpaModels(modelDir, table);
  auto drama = std::make_shared<FakeDrama>();

  EXPECT_EQ(refused(app, "StartDramaTranscription", R"(["S1"])"), "本地创作服务尚未就绪");
  EXPECT_EQ(refused(app, "PauseDramaTranscription", R"(["S1"])"), "本地创作服务尚未就绪");
  // The test and the app share this one service, so the test can read what was recorded.
  setDramaTranscription(app, [drama](App&) -> Result<std::shared_ptr<DramaTranscription>> { return drama; });
  EXPECT_EQ(refused(app, "StartDramaTranscription", R"(["S9"])"), "剧集不存在");

  EXPECT_TRUE(ok(app, "DownloadSpeechModel").is_null());
  // Five bytes counted means that the run hangs in the middle of the body, so the refusals below
  // meet a download that cannot finish by itself.
  ASSERT_TRUE(speechtest::waitUntil([&] { return app.speechModels->Status().CompletedBytes == 5; }));
  Json s = ok(app, "GetSpeechSettings");
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["download"]["running"], true);
  EXPECT_EQ(s["message"], "正在下载语音模型");
  EXPECT_EQ(refused(app, "DownloadSpeechModel"), "模型正在下载，请等待完成或取消");
  EXPECT_EQ(refused(app, "StartDramaTranscription", R"(["S1"])"), "语音模型正在下载，请等待下载完成");
  EXPECT_EQ(refused(app, "RestartFailedDramaTranscription", R"(["S1"])"), "语音模型正在下载，请等待下载完成");

  EXPECT_TRUE(ok(app, "CancelSpeechModelDownload").is_null());
  ASSERT_TRUE(speechtest::waitUntil([&] { return !app.speechModels->Status().Running; }));
  s = ok(app, "GetSpeechSettings");
  EXPECT_EQ(s["download"]["state"], "cancelled");
  // The unfinished download has not replaced the old model file of 'x' bytes, and its size is
  // enough for `configured`.
  EXPECT_EQ(s["configured"], true) << "a cancelled run with both files of their sizes";
  EXPECT_TRUE(ok(app, "StartDramaTranscription", R"(["S1"])").is_null());
  // Exactly one entry: none of the starts refused above got as far as the service.
  ASSERT_EQ(drama->calls, std::vector<std::string>{"start S1"});
  auto* rec = dynamic_cast<aiclient::SherpaTranscriber*>(drama->recognizer.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Executable, rt.executable());
  // The recogniser must share the app's own models object, so that both see the same download and
  // the same files.
  EXPECT_EQ(rec->Models, app.speechModels);

  // From here the server answers 500. The files on disk are the same as after the cancel, yet a
  // failed run makes `configured` false where a cancelled one left it true.
  stall = false;
  EXPECT_TRUE(ok(app, "DownloadSpeechModel").is_null());
  ASSERT_TRUE(speechtest::waitUntil([&] { return !app.speechModels->Status().Running; }));
  s = ok(app, "GetSpeechSettings");
  EXPECT_EQ(s["download"]["state"], "failed");
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["message"], "下载 model.int8.onnx 失败（HTTP 500），请稍后重试");
  EXPECT_EQ(refused(app, "StartDramaTranscription", R"(["S1"])"), "语音模型尚未就绪，请打开语音识别配置下载模型");

  // A pause goes through although the model is not ready; only starting depends on it.
  EXPECT_TRUE(ok(app, "PauseDramaTranscription", R"(["S1"])").is_null());
  EXPECT_EQ(drama->calls.back(), "pause S1");
}

TEST(MediaToolsMethods, PanelStateByEdition) {
  // Without startup() this App has no tools download, and the panel gets empty texts and zeros
  // instead of an error.
  App plain;
  Json s = ok(plain, "GetMediaToolsDownload");
  EXPECT_EQ(json::encode(s), R"({"state":"","message":"","completed_bytes":0,"total_bytes":0})");

  App cloud(BuildSettings{"0.0.1", "https://cloud.test", ""});
  auto tools = media::Manager::NewWithTools(nullptr, proc::lookPath("ffmpeg"), proc::lookPath("ffprobe"));
  cloud.mediaDownload = media::ToolsDownload::NewToolsDownload(test::tempDir("cache"), "", std::nullopt, tools);
  EXPECT_EQ(ok(cloud, "GetMediaToolsDownload")["state"], "waiting_activation");
  EXPECT_TRUE(ok(cloud, "RetryMediaToolsDownload").is_null());
  // The panel says waiting_activation while the download itself is idle: the method puts the
  // missing session first, and a retry without a token succeeds but starts nothing.
  EXPECT_EQ(cloud.mediaDownload->Status().State, "idle") << "no download before a session exists";
  cloud.setToken("token");
  EXPECT_TRUE(ok(cloud, "RetryMediaToolsDownload").is_null());
  EXPECT_TRUE(speechtest::waitUntil([&] { return ok(cloud, "GetMediaToolsDownload")["state"] == "ready"; }));
  EXPECT_TRUE(ok(cloud, "PauseMediaToolsDownload").is_null());
}

TEST(MediaToolsMethods, StartUpBuildsTheDownloadInTheUserCacheAndStartsIt) {
  App app;
  app.startup(Context::background());
  // Fatal, because the next line dereferences the pointer.
  ASSERT_TRUE(app.mediaDownload);
  EXPECT_EQ(app.mediaDownload->root(), test::home() / "home" / ".cache" / "TavioAIDrama" / "media-tools");
  EXPECT_TRUE(speechtest::waitUntil([&] { return ok(app, "GetMediaToolsDownload")["state"] == "ready"; }));
  app.shutdown();
}

TEST(SpeechShutdown, ClosingPausesRecognitionWithoutBuildingTheDramaService) {
  App app;
  app.startup(Context::background());
  ASSERT_TRUE(app.db);
  app.shutdown();
  // app.drama is read under its own mutex, even after the shutdown.
  std::lock_guard lk(app.dramaMu);
  EXPECT_FALSE(app.drama) << "the shutdown must not build the drama service to pause it";
}

}  // namespace
}  // namespace tavio::app
