// Pieces of the shell that need no display: the single-instance lock and its
// "show" request, the asset handler over the embedded page, and the bridge
// script's configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/methods.h"
#include "shell/assets.h"
#include "shell/instance.h"
#include "test_env.h"
#include "test_limits.h"

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitFor(const std::atomic<int>& n, int want) {
  return test::waitUntil([&] { return n.load() >= want; }, 2s);
}

TEST(SingleInstance, SecondLaunchAsksTheFirstToShowItself) {
  for (fs::path dir : {test::tempDir("inst"), test::tempDir(std::string(120, 'x'))}) {
    SCOPED_TRACE(dir.string().size());
    std::atomic<int> shown{0};
    auto first = SingleInstance::acquire(dir, [&] { ++shown; });
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->first, SingleInstance::Outcome::First);
    for (int i = 1; i <= 2; ++i) {
      auto second = SingleInstance::acquire(dir, [] {});
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->first, SingleInstance::Outcome::Second);
      EXPECT_EQ(second->second, nullptr);
      EXPECT_TRUE(waitFor(shown, i));
    }
    auto mode = fs::status(dir / ("tavio-" + std::string(kInstanceID) + ".sock")).permissions();
    EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(SingleInstance, AStaleSocketOfAnEndedInstanceIsReplaced) {
  fs::path dir = test::tempDir("stale");
  {
    auto gone = SingleInstance::acquire(dir, nullptr);
    ASSERT_TRUE(gone);
  }
  // A crashed instance leaves its socket file behind.
  test::writeFile(dir / ("tavio-" + std::string(kInstanceID) + ".sock"), "");
  std::atomic<int> shown{0};
  auto first = SingleInstance::acquire(dir, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->first, SingleInstance::Outcome::First);
  auto second = SingleInstance::acquire(dir, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::Second);
  EXPECT_TRUE(waitFor(shown, 1));
}

TEST(SingleInstance, ALaunchWhileTheFirstIsEndingWaitsForItAndStarts) {
  fs::path dir = test::tempDir("ending");
  std::atomic<int> shown{0};
  auto first = SingleInstance::acquire(dir, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error().message();
  first->second->setEnding();
  // The ending instance goes away a little later; the launch meanwhile waits.
  std::thread ends([&] {
    std::this_thread::sleep_for(300ms);
    first->second.reset();
  });
  auto next = SingleInstance::acquire(dir, nullptr, 20s);
  ends.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->first, SingleInstance::Outcome::First);
  ASSERT_NE(next->second, nullptr);
  EXPECT_EQ(shown.load(), 0) << "an ending instance shows nothing";

  // One that never ends holds the launch only for the bounded wait.
  next->second->setEnding();
  auto late = SingleInstance::acquire(dir, nullptr, 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "TavioAI漫剧 正在退出，请稍后再打开");
}

app::AssetRequest get(std::string method, std::string path) {
  app::AssetRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(Assets, EmbeddedPageFilesByExactPathAndEverythingElseToTheMediaHandler) {
  app::App a;
  AssetHandler assets(a);
  struct Row {
    const char* method;
    const char* path;
    int status;
    const char* type;
  };
  const Row rows[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8"},
      {"HEAD", "/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/src/main.js", 200, "text/javascript; charset=utf-8"},
      {"POST", "/index.html", 405, ""},
      {"GET", "/src/../index.html", 404, "text/plain; charset=utf-8"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8"},
      {"POST", "/missing.js", 405, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto res = assets.handle(get(r.method, r.path));
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.header("Content-Type"), r.type);
    if (r.status == 200) {
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      EXPECT_GT(res.contentLength, 0);
      EXPECT_EQ(res.body.empty(), std::string(r.method) == "HEAD");
    }
  }
}

TEST(Assets, BridgeScriptListsExactlyTheBoundMethods) {
  std::string s = bridgeScript({"http", {"GetVersion", "ListProjects"}, ""});
  EXPECT_NE(s.find(R"({"transport":"http","methods":["GetVersion","ListProjects"],"mediaBase":""})"), std::string::npos);
  EXPECT_EQ(s.find("@TAVIO_BRIDGE_CONFIG@"), std::string::npos);
}

}  // namespace
}  // namespace tavio::shell
