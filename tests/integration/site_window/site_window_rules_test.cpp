// The rules of the site windows and their controls that need no display:
// bounds and zoom limits, placement rounding, the download name rule and the
// whole-file commit, the state of a window across threads, and the close at
// shutdown with windows that end late or never.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/site/site_windows.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "shell/site_downloads.h"
#include "shell/site_window.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::DramaBrowserBounds;

TEST(SiteWindowRules, BoundsLimits) {
  struct Row {
    DramaBrowserBounds b;
    bool ok;
  } rows[] = {
      {{19000, 0, 1000, 10, true, 0}, true},
      {{19000, 0, 1001, 10, true, 0}, false},
      {{0, 19999, 10, 1, true, 32}, true},
      {{0, 0, 10, 10, true, 32.5}, false},
      {{0, 0, 10, 10, true, NAN}, false},
      {{-1, 0, 10, 10, true, 0}, false},
      {{0, 0, 0, -1, false, 0}, false},
      {{0, 0, 0, 0, false, 0}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(json::encode(app::toJson(r.b)));
    EXPECT_EQ(app::checkBrowserBounds(r.b).has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(app::checkBrowserBounds(r.b).error().message(), "浏览器区域无效");
    }
  }
}

TEST(SiteWindowRules, ZoomStepsAndLimits) {
  struct Row {
    double in;
    double out;  // < 0: refused
  } rows[] = {{0.5, 0.5}, {1.5, 1.5}, {0.74, 0.75}, {1.026, 1.05}, {1.024, 1.0}, {0.49, -1}, {1.51, -1}, {NAN, -1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto z = app::normalizeBrowserZoom(r.in);
    if (r.out < 0) {
      ASSERT_FALSE(z);
      EXPECT_EQ(z.error().message(), "缩放比例须在 50% 至 150% 之间");
    } else {
      ASSERT_TRUE(z);
      EXPECT_DOUBLE_EQ(*z, r.out);
    }
  }
}

TEST(SiteWindowRules, PlacementRoundsEdgesHalvesAwayFromZero) {
  auto r = shell::placementRect({101, 11, 200, 33, true, 0}, 1.5);
  EXPECT_EQ(r.left, 152);  // 151.5
  EXPECT_EQ(r.width, 300);  // right edge 451.5 → 452
  EXPECT_EQ(r.top, 17);     // 16.5
  EXPECT_EQ(r.height, 49);  // bottom 66
  auto one = shell::placementRect({7, 9, 300, 200, true, 0}, 1);
  EXPECT_EQ(one.left, 7);
  EXPECT_EQ(one.width, 300);
}

TEST(SiteWindowRules, DownloadNameRule) {
  struct Row {
    const char* name;
    const char* ext;  // nullptr: refused
  } rows[] = {
      {"My Clip.MP4", ".mp4"},        {"a.mov", ".mov"},         {"x.WebM", ".webm"},
      {"dir\\clip.mkv", ".mkv"},      {"clip.mp4.crdownload", nullptr}, {"noext", nullptr},
      {"folder.mp4/file", nullptr},   {"folder.mp4\\file", nullptr},    {"notes.txt", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ext = shell::videoExtension(r.name);
    if (!r.ext) {
      EXPECT_FALSE(ext.has_value());
    } else {
      ASSERT_TRUE(ext.has_value());
      EXPECT_EQ(*ext, r.ext);
    }
  }
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SiteWindowRules, CapturedFileAppearsOnlyWhole) {
  fs::path dir = test::tempDir("dl");
  auto t = shell::reserveDownload(dir, ".mp4");
  ASSERT_TRUE(t) << t.error().message();
  // While it downloads only a hidden temporary exists.
  test::writeFile(t->temp, "partial");
  for (const auto& n : names(dir)) EXPECT_EQ(n[0], '.') << n;
  ASSERT_TRUE(shell::commitDownload(*t));
  auto after = names(dir);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("doubao-") && after[0].ends_with(".mp4")) << after[0];
  EXPECT_EQ(test::readFile(dir / after[0]), "partial");

  // A failed one leaves nothing behind.
  auto failed = shell::reserveDownload(dir, ".mov");
  ASSERT_TRUE(failed);
  test::writeFile(failed->temp, "x");
  shell::discardDownload(*failed);
  EXPECT_EQ(names(dir), after);

  // Its final name taken meanwhile: committed under another name, nothing replaced.
  auto clash = shell::reserveDownload(dir, ".mp4");
  ASSERT_TRUE(clash);
  test::writeFile(clash->final, "other");
  test::writeFile(clash->temp, "mine");
  fs::path taken = clash->final;
  ASSERT_TRUE(shell::commitDownload(*clash));
  EXPECT_NE(clash->final, taken);
  EXPECT_EQ(test::readFile(taken), "other");
  EXPECT_EQ(test::readFile(clash->final), "mine");
  EXPECT_EQ(names(dir).size(), 3u);
}

// A window whose GTK side is played by the test: it ends when told to.
class FakeWindow : public app::SiteWindowBackend {
 public:
  explicit FakeWindow(bool endsOnClose, bool ready = true) : endsOnClose_(endsOnClose), ready_(ready) {}
  void start(std::shared_ptr<app::DramaBrowser> b) override {
    browser_ = b;
    if (!ready_) return;
    b->setExists(true);
    b->offerReady({});
  }
  void layout() override { ++layouts; }
  void show() override {}
  void close() override {
    ++closes;
    if (endsOnClose_)
      std::thread([b = browser_.lock()] {
        std::this_thread::sleep_for(20ms);
        if (b) b->markEnded();
      }).detach();
  }
  void goHome() override {}
  void applyZoom() override {}
  void runFill() override { ++fills; }  // the script waits in the window, as it does for the GTK thread
  std::atomic<int> layouts{0}, closes{0};
  std::atomic<int> fills{0};

 private:
  bool endsOnClose_, ready_;
  std::weak_ptr<app::DramaBrowser> browser_;
};

app::CallOutcome call(app::App& a, const char* method, const Json& args) { return a.call(method, json::encode(args)); }

std::shared_ptr<FakeWindow> addWindow(app::App& a, const std::string& key, bool endsOnClose, bool ready = true) {
  auto fake = std::make_shared<FakeWindow>(endsOnClose, ready);
  app::SiteWindowSettings s;
  s.status = app::kBrowserStarting;
  auto w = std::make_shared<app::DramaBrowser>(s, fake);
  w->start();
  std::lock_guard lock(a.browserMu);
  a.browsers[key] = w;
  return fake;
}

TEST(SiteWindowControls, StateFillAndClose) {
  clock::setTimeScale(10);  // the 5 s close wait becomes 0.5 s
  app::App a;
  auto none = call(a, "GetDramaBrowserState", Json{"v1", "s1"});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.result, R"({"open":false,"status":"尚未打开内置豆包窗口"})");
  EXPECT_EQ(call(a, "GetDramaBrowserZoom", Json::array()).result, "0.75");
  EXPECT_EQ(call(a, "SetDramaBrowserZoom", Json{0.74}).result, "0.75");

  auto fine = addWindow(a, "v1/s1", true);
  auto stuck = addWindow(a, "v1/s2", false);
  auto starting = addWindow(a, "v1/s3", false, /*ready=*/false);

  // Placing one window hides the others; a refused placement changes nothing.
  auto placed = call(a, "SetDramaBrowserBounds", Json{"v1", "s1", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"visible", true}}});
  ASSERT_TRUE(placed.ok) << placed.error;
  EXPECT_EQ(a.browsers["v1/s1"]->bounds().width, 3);
  EXPECT_FALSE(a.browsers["v1/s2"]->bounds().visible);
  auto bad = call(a, "SetDramaBrowserBounds", Json{"v1", "s2", {{"x", 19001}, {"width", 1000}, {"visible", true}}});
  EXPECT_EQ(bad.error, "浏览器区域无效");
  EXPECT_EQ(a.browsers["v1/s1"]->bounds().width, 3);

  // The prompt limit counts characters, not bytes.
  std::string longest;
  for (int i = 0; i < 4000; ++i) longest += "字";
  EXPECT_TRUE(call(a, "FillDoubaoPrompt", Json{"v1", "s1", "  " + longest + "\n"}).ok);
  ASSERT_EQ(fine->fills, 1);
  EXPECT_NE(a.browsers["v1/s1"]->takeFillScript().find(json::encode(Json(longest))), std::string::npos);
  EXPECT_EQ(call(a, "FillDoubaoPrompt", Json{"v1", "s1", longest + "字"}).error, "提示词为空或过长");
  EXPECT_EQ(call(a, "FillDoubaoPrompt", Json{"v1", "s1", " \t"}).error, "提示词为空或过长");
  EXPECT_EQ(call(a, "FillDoubaoPrompt", Json{"v1", "nope", "hi"}).error, "请先打开豆包");
  EXPECT_EQ(call(a, "FillDoubaoPrompt", Json{"v1", "s3", "hi"}).error, "豆包窗口还在启动，请稍后再试");

  // Close at shutdown: the window that ends is awaited with its import; the
  // one that never ends holds the rest back no longer than its own wait.
  a.browsers["v1/s1"]->setStatus("下载完成，正在保存片段");
  a.browsers["v1/s1"]->beginImport();
  std::thread importer([w = a.browsers["v1/s1"]] {
    std::this_thread::sleep_for(300ms);
    w->endImport();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto closed = call(a, "CloseDramaBrowsers", Json::array());
  auto took = std::chrono::steady_clock::now() - t0;
  importer.join();
  ASSERT_TRUE(closed.ok);
  EXPECT_EQ(a.browsers["v1/s1"]->importsRunning(), 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);  // 0.5 s for the stuck one, nothing for the one never started
  EXPECT_EQ(fine->closes, 1);
  EXPECT_EQ(stuck->closes, 1);
  EXPECT_EQ(starting->closes, 0);  // it does not exist yet: nothing to post
  EXPECT_EQ(call(a, "GetDramaBrowserState", Json{"v1", "s1"}).result,
            R"({"open":false,"status":"下载完成，正在保存片段"})");
  EXPECT_EQ(call(a, "FillDoubaoPrompt", Json{"v1", "s1", "hi"}).error, "豆包窗口已关闭，请重新打开");
  EXPECT_EQ(a.browsers.size(), 3u);  // the registry keeps its entries
  clock::setTimeScale(1);
}

TEST(SiteWindowControls, OpenerWithoutMainWindowAndOnTimeout) {
  clock::setTimeScale(100);  // 20 s → 0.2 s
  app::App a;
  app::SiteWindowSettings s;
  auto none = app::openDoubaoBrowser(a, "p/t", s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未找到软件主窗口，请重新打开生成页");

  std::shared_ptr<FakeWindow> slow;
  app::setSiteWindowFactory(a, [&] { return slow = std::make_shared<FakeWindow>(true, false); });
  auto late = app::openDoubaoBrowser(a, "p/t", s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "浏览器启动超时，请关闭窗口后重试");
  EXPECT_EQ(a.browsers.count("p/t"), 1u);  // registered before it started
  clock::setTimeScale(1);
}

TEST(DouyinWindowOpener, OneWindowItsSettingsAndTheRefusals) {
  clock::setTimeScale(100);  // 20 s → 0.2 s
  app::App a;
  // Without a desktop window: the account page's own text; bounds do nothing.
  EXPECT_EQ(call(a, "OpenDouyinBrowser", Json::array()).error, "未找到主窗口，请重新打开账号页面");
  EXPECT_EQ(call(a, "GoToDouyinHome", Json::array()).error, "未找到主窗口，请重新打开账号页面");
  EXPECT_TRUE(call(a, "SetDouyinBrowserBounds", Json{{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"visible", true}}}).ok);
  EXPECT_EQ(call(a, "SetDouyinBrowserBounds", Json{{{"x", 19999}, {"width", 2}, {"visible", true}}}).error, "浏览器区域无效");

  int made = 0;
  std::shared_ptr<FakeWindow> fake;
  app::setSiteWindowFactory(a, [&] {
    ++made;
    return fake = std::make_shared<FakeWindow>(true);
  });
  EXPECT_TRUE(call(a, "OpenDouyinBrowser", Json::array()).ok);
  EXPECT_TRUE(call(a, "OpenDouyinBrowser", Json::array()).ok);
  EXPECT_TRUE(call(a, "GoToDouyinHome", Json::array()).ok);
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(a.accountBrowser);
  EXPECT_TRUE(a.browsers.empty());  // not one of the Doubao windows
  const auto& s = a.accountBrowser->settings();
  EXPECT_EQ(s.title, "抖音开放平台");
  EXPECT_EQ(s.profile, config::ConfigDir() / "douyin-webview");
  EXPECT_EQ(s.zoom, 0.75);
  EXPECT_TRUE(s.siteBrowser);
  EXPECT_TRUE(s.child);
  EXPECT_EQ(s.startURL, app::douyinDeveloperHomeURL());
  EXPECT_EQ(s.homeURL, app::douyinDeveloperHomeURL());

  // A negative pixel ratio is no reason to refuse (the Doubao windows' rule is not applied).
  auto placed = call(a, "SetDouyinBrowserBounds", Json{{{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}, {"visible", true}, {"pixel_ratio", -1}}});
  EXPECT_TRUE(placed.ok) << placed.error;
  EXPECT_EQ(a.accountBrowser->bounds().width, 7);
  EXPECT_EQ(fake->layouts, 1);

  // An ended window is built anew.
  a.accountBrowser->close();
  ASSERT_TRUE(a.accountBrowser->waitEnded(5s));
  EXPECT_TRUE(call(a, "OpenDouyinBrowser", Json::array()).ok);
  EXPECT_EQ(made, 2);

  // A window that never answers: closed, and the page is told to try again.
  app::App b;
  app::setSiteWindowFactory(b, [&] { return std::make_shared<FakeWindow>(true, /*ready=*/false); });
  EXPECT_EQ(call(b, "OpenDouyinBrowser", Json::array()).error, "浏览器启动超时，请重试");

  // The cloud edition asks for a sign-in first.
  app::App cloud(app::BuildSettings{"1.0.0", "https://cloud.invalid", ""});
  app::setSiteWindowFactory(cloud, [&] { return std::make_shared<FakeWindow>(true); });
  EXPECT_NE(call(cloud, "OpenDouyinBrowser", Json::array()).error.find("请先登录"), std::string::npos);
  EXPECT_FALSE(cloud.accountBrowser);
  clock::setTimeScale(1);
}

}  // namespace
}  // namespace tavio
