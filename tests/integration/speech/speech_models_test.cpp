// The speech model files: a small file table of the test's own served from
// loopback, so that download, verification, progress and cancellation run
// for real.
#include <gtest/gtest.h>

#include "aiclient/sherpa_models.h"
#include "core/crypto.h"
#include "core/id.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::aiclient {
namespace {

using speechtest::answer;
using speechtest::RawAnswer;
using speechtest::RawRequest;
using speechtest::RawServer;
namespace fs = std::filesystem;

// Downloads run against a loopback server whose answers a test changes by assigning `serve`. `srv`
// is declared after the contents and the handler it uses, so it is destroyed before them. Assign
// `serve` only while no request is running, as nothing guards it.
class SpeechModelsTest : public ::testing::Test {
 protected:
  // Large enough that a body can be cut in the middle, for instance after 100,000 bytes.
  const std::string model = randomBytes(300'000);
  const std::string tokens = "<blk> 0\n你 1\n好 2\n";
  std::function<RawAnswer(const RawRequest&, int)> serve = [this](const RawRequest& r, int) {
    if (r.target == "/redirect/model") return answer(302, "", {"Location: /model"});
    return answer(200, r.target == "/model" ? model : tokens);
  };
  // Looks `serve` up at each request, so a new handler takes effect without a new server or port.
  RawServer srv{[this](const RawRequest& r, int i) { return serve(r, i); }};
  fs::path dir = test::tempDir("models") / "sensevoice";

  // Digests and sizes come from the very bytes the default handler serves, so a run succeeds
  // unless a test changes the answer. `modelPath` changes only where the model is fetched from.
  std::vector<sherpaModelFile> table(const std::string& modelPath = "/model") {
    return {{"model.int8.onnx", srv.url(modelPath), crypto::sha256Hex(model), static_cast<std::int64_t>(model.size())},
            {"tokens.txt", srv.url("/tokens"), crypto::sha256Hex(tokens), static_cast<std::int64_t>(tokens.size())}};
  }
  // 300,000 bytes of model and 20 of tokens, as each Chinese character takes three bytes in UTF-8:
  // 300,020.
  std::int64_t total() const { return static_cast<std::int64_t>(model.size() + tokens.size()); }

  // Start returns while the download still runs, so the end is found by polling Running. If the
  // wait gives up, that is recorded and the status returned is an unfinished one.
  SpeechModelDownload run(SherpaModels& m) {
    EXPECT_TRUE(m.Start(Context::background()));
    EXPECT_TRUE(speechtest::waitUntil([&] { return !m.Status().Running; }));
    return m.Status();
  }
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    // Iterating over a missing folder would throw, and a run need not have created it.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().string().ends_with(".part")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(SpeechModelsTest, FreshFolderDownloadsBothFilesAndReportsReady) {
  auto m = SherpaModels::NewSherpaModels(dir, table("/redirect/model"));
  auto s = m->Status();
  EXPECT_EQ(s.State, "missing");
  EXPECT_EQ(s.TotalBytes, total());
  EXPECT_FALSE(m->Available());
  // Both files are missing; the error names the first one in the table.
  EXPECT_EQ(m->Verify(Context::background()).error().message(), "语音模型文件缺失：model.int8.onnx，请下载模型");

  s = run(*m);
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Message, "语音模型已就绪，可离线识别");
  EXPECT_EQ(s.CompletedBytes, total());
  // The last file of the table stays named after the run has ended.
  EXPECT_EQ(s.File, "tokens.txt");
  EXPECT_EQ(test::readFile(dir / "model.int8.onnx"), model);
  // The run created the folder, open to its owner and nobody else.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(m->Verify(Context::background()));
  EXPECT_TRUE(partFiles().empty());

  // A second program run finds the files by their sizes alone.
  auto again = SherpaModels::NewSherpaModels(dir, table());
  s = again->Status();
  EXPECT_EQ(s.State, "ready");
  // A different sentence from the one after the download: this object has compared sizes but no
  // digests.
  EXPECT_EQ(s.Message, "模型已下载，识别前将校验文件");
  EXPECT_EQ(s.CompletedBytes, total());
}

TEST_F(SpeechModelsTest, OnlyTheBadFileIsFetchedAgain) {
  fs::create_directories(dir);
  test::writeFile(dir / "model.int8.onnx", model);
  std::string badTokens = tokens;
  // One byte replaced by another keeps the size, so Status is content and only Verify notices.
  badTokens[0] = 'X';
  test::writeFile(dir / "tokens.txt", badTokens);
  auto m = SherpaModels::NewSherpaModels(dir, table());
  EXPECT_EQ(m->Status().State, "ready") << "sizes alone look right";
  EXPECT_EQ(m->Verify(Context::background()).error().message(), "语音模型校验失败：tokens.txt，请重新下载");

  std::vector<SpeechModelDownload> seen;
  // Takes the status at the moment a request arrives, before any answer. The model has passed its
  // check by then and counts as 300,000 completed bytes, while the state is still "verifying".
  serve = [&](const RawRequest& r, int) {
    seen.push_back(m->Status());
    return answer(200, r.target == "/model" ? model : tokens);
  };
  auto s = run(*m);
  EXPECT_EQ(s.State, "ready");
  // One request in all: the model, proved by its digest, was not fetched again.
  ASSERT_EQ(srv.count(), 1);
  EXPECT_EQ(srv.seen()[0].target, "/tokens");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].State, "verifying");
  EXPECT_EQ(seen[0].Message, "正在检查已有模型");
  EXPECT_EQ(seen[0].CompletedBytes, static_cast<std::int64_t>(model.size()));
  EXPECT_EQ(test::readFile(dir / "tokens.txt"), tokens);
}

TEST_F(SpeechModelsTest, FailedRunsLeaveNoTemporaryFileAndKeepTheOldOne) {
  struct Row {
    const char* what;
    std::function<RawAnswer(const RawRequest&, int)> serve;
    std::string message;
  };
  // Each row breaks one check. The first sends 300,001 bytes where the table says 300,000, and the
  // short body sends 299,999.
  const std::vector<Row> rows = {
      {"one byte too many", [this](auto&, int) { return answer(200, model + "!"); },
       "下载文件大小异常：model.int8.onnx"},
      {"wrong digest", [this](auto&, int) {
         std::string bad = model;
         // Flips a single bit, so the size is right and the digest alone fails.
         bad[10] ^= 1;
         return answer(200, bad);
       },
       "语音模型校验失败：model.int8.onnx，请重新下载"},
      {"short body", [this](auto&, int) { return answer(200, model.substr(1), {}, false); },
       "语音模型文件大小异常：model.int8.onnx，请重新下载"},
      {"body broken off", [this](auto&, int) {
         RawAnswer a = answer(200, model);
         a.cutAfter = 1000;
         return a;
       },
       "下载 model.int8.onnx 中断，请重试"},
      {"server error", [](auto&, int) { return answer(500, "busy"); }, "下载 model.int8.onnx 失败（HTTP 500），请稍后重试"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Nine bytes, so the file cannot pass for the model and the run has to fetch it.
    test::writeFile(dir / "model.int8.onnx", "old model");
    serve = r.serve;
    auto m = SherpaModels::NewSherpaModels(dir, table());
    auto s = run(*m);
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Message, r.message);
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(partFiles().empty());
    // The old file survives each failure, so a download must pass its checks before it takes the
    // place of the file.
    EXPECT_EQ(test::readFile(dir / "model.int8.onnx"), "old model");
  }
}

TEST_F(SpeechModelsTest, CancelEndsTheRunAndASecondStartIsRefused) {
  serve = [this](const RawRequest&, int) {
    RawAnswer a = answer(200, model);
    // The server sends a third of the model and then holds the connection, so the run can end only
    // by being cancelled.
    a.cutAfter = 100'000;
    a.stall = true;
    return a;
  };
  auto m = SherpaModels::NewSherpaModels(dir, table());
  ASSERT_TRUE(m->Start(Context::background()));
  EXPECT_EQ(m->Start(Context::background()).error().message(), "模型正在下载，请等待完成或取消");
  ASSERT_TRUE(speechtest::waitUntil([&] { return m->Status().CompletedBytes == 100'000; }));
  auto s = m->Status();
  EXPECT_EQ(s.State, "downloading");
  EXPECT_EQ(s.Message, "正在下载语音模型");
  EXPECT_EQ(s.File, "model.int8.onnx");
  // The bytes received so far are in a .part file and not under the model's own name.
  EXPECT_EQ(partFiles().size(), 1u);
  m->Cancel();
  ASSERT_TRUE(speechtest::waitUntil([&] { return !m->Status().Running; }));
  s = m->Status();
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.Message, "下载已取消，可重新下载");
  EXPECT_TRUE(partFiles().empty());
  EXPECT_FALSE(fs::exists(dir / "model.int8.onnx"));

  // The application's context ending cancels a run the same way.
  Context app = Context::background().child();
  // The same object can be started again after a cancel.
  ASSERT_TRUE(m->Start(app));
  ASSERT_TRUE(speechtest::waitUntil([&] { return m->Status().CompletedBytes == 100'000; }));
  app.cancel();
  ASSERT_TRUE(speechtest::waitUntil([&] { return !m->Status().Running; }));
  EXPECT_EQ(m->Status().State, "cancelled");
}

TEST_F(SpeechModelsTest, VerifyWaitsForARunningDownload) {
  std::atomic<bool> release{false};
  serve = [&](const RawRequest& r, int) {
    // Holds the answer back, so the download stays in progress until the test sets `release`.
    speechtest::waitUntil([&] { return release.load(); });
    return answer(200, r.target == "/model" ? model : tokens);
  };
  auto m = SherpaModels::NewSherpaModels(dir, table());
  ASSERT_TRUE(m->Start(Context::background()));
  // A request at the server proves that the run is under way before Verify is called.
  ASSERT_TRUE(speechtest::waitUntil([&] { return srv.count() == 1; }));
  std::atomic<bool> verified{false};
  std::jthread verifier([&] {
    EXPECT_TRUE(m->Verify(Context::background()));
    verified = true;
  });
  // Gives a verification that does not wait the time to finish and be noticed. A slow machine can
  // hide such a fault but cannot make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(verified) << "a verification overlapped the download";
  release = true;
  EXPECT_TRUE(speechtest::waitUntil([&] { return verified.load(); }));
}

}  // namespace
}  // namespace tavio::aiclient
