// The Douyin account window in the desktop program under Xvfb, against a
// loopback stand-in of the open platform's site: bounds before any window do
// nothing, "home" with no window opens it, a second and third open reuse it,
// "home" brings an open window back to the site's home page, the account
// page lays the window over its slot and re-sends bounds only when they
// changed, a dialog backdrop hides it, and shutdown closes it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.h"
#include "desktop_program.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The site: its home page moves on to another page once loaded, so that a
// later visit of the home page shows that the window was sent back there.
class Site {
 public:
  Site() {
    srv_.Get("/home", [this](const httplib::Request&, httplib::Response& res) {
      ++home_;
      res.set_content("<!doctype html><title>home</title><body style=\"background:#1e90ff\">"
                      "<script>setTimeout(() => location.replace('/away'), 50)</script></body>",
                      "text/html; charset=utf-8");
    });
    srv_.Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      ++away_;
      res.set_content("<!doctype html><title>away</title><body>away</body>", "text/html; charset=utf-8");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Site() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int home() const { return home_; }
  int away() const { return away_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::atomic<int> home_{0}, away_{0};
  std::thread thread_;
};

// The page script: every step's result goes into `r`, reported at the end.
// It waits (TestAwaitFile) for the files the test writes once it has checked
// the site's visits.
constexpr const char* kScenario = R"JS(
(async () => {
  const app = window.__tavio.app;
  const S = __SETTINGS__;
  const r = {};
  const sleep = (ms) => new Promise((f) => setTimeout(f, ms));
  const until = async (fn, ms = 30000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) { const v = await fn(); if (v) return v; await sleep(50); }
    return fn();
  };
  const err = async (p) => { try { await p; return 'ok'; } catch (e) { return e.message; } };
  try {
    await until(() => document.body.dataset.bridge === 'ready' && typeof window.renderAccountsPage === 'function');
    r.boundsFirst = await err(app.SetDouyinBrowserBounds({ x: 0, y: 0, width: 10, height: 10, visible: true }));
    r.before = await app.TestDouyinWindow();
    r.badBounds = await err(app.SetDouyinBrowserBounds({ x: 19000, y: 0, width: 1001, height: 10, visible: true }));
    r.homeFirst = await err(app.GoToDouyinHome());
    r.afterHome = await app.TestDouyinWindow();
    await app.TestReport('opened');
    await app.TestAwaitFile(S.dir + '/left-home', 30000);
    r.opens = await Promise.all([err(app.OpenDouyinBrowser()), err(app.OpenDouyinBrowser())]);
    r.afterOpens = await app.TestDouyinWindow();
    r.negativeRatio = await err(app.SetDouyinBrowserBounds({ x: 5, y: 6, width: 70, height: 80, visible: true, pixel_ratio: -2 }));
    r.placed = (await app.TestDouyinWindow()).bounds;
    await app.TestReport('reopened');
    await app.TestAwaitFile(S.dir + '/checked', 30000);
    r.homeAgain = await err(app.GoToDouyinHome());
    await app.TestReport('sent-home');
    await app.TestAwaitFile(S.dir + '/back-home', 30000);

    // The account page, shown as its navigation entry would show it, with
    // the bounds calls counted on their way to the bridge.
    const sent = [];
    const real = getGoApp();
    const placed = [];
    const counted = Object.assign({}, real, {
      SetDouyinBrowserBounds: async (b) => { sent.push(b); const v = await real.SetDouyinBrowserBounds(b); placed.push(b); return v; },
    });
    window.__tavio = Object.freeze({ ...window.__tavio, app: counted });
    // As the page loads, the view shows only a paused line: the test gives it
    // back a status line and a slot.
    const view = document.getElementById('page-accounts');
    const status = Object.assign(document.createElement('span'), { id: 'douyin-status' });
    const slotBox = Object.assign(document.createElement('div'), { id: 'douyin-browser-slot', style: 'height:600px;margin:24px' });
    view.append(status, slotBox);
    appState.currentView = 'accounts';
    document.getElementById('view-home').classList.add('hidden');
    document.querySelectorAll('.design-page').forEach((p) => p.classList.toggle('hidden', p.id !== 'page-accounts'));
    document.getElementById('page-accounts').appendChild(Object.assign(document.createElement('div'), { style: 'height:2000px' }));
    window.dispatchEvent(new Event('resize'));
    // Read the window only once no bounds call is on its way: a call the
    // page has sent may not have reached the window yet.
    const settled = () => placed.length === sent.length;
    await until(() => placed.length >= 1 && settled());
    const slot = document.getElementById('douyin-browser-slot').getBoundingClientRect();
    r.pageBounds = sent[sent.length - 1];
    r.slot = { left: slot.left, top: slot.top, right: slot.right, bottom: Math.min(innerHeight, slot.bottom) };
    r.windowBounds = (await app.TestDouyinWindow()).bounds;
    const count = sent.length;
    document.dispatchEvent(new Event('scroll'));
    window.dispatchEvent(new Event('resize'));
    await sleep(0);
    await window.renderAccountsPage();
    r.unchangedScrollSends = sent.length - count;
    document.getElementById('design-main').scrollTop = 40;
    await until(() => sent.length > count && settled());
    r.scrolledBounds = sent[sent.length - 1];
    r.status = document.getElementById('douyin-status').textContent;
    document.getElementById('modal-backdrop').classList.remove('hidden');
    await until(() => settled() && placed.length && placed[placed.length - 1].visible === false);
    r.behindDialog = (await app.TestDouyinWindow()).bounds.visible;
    document.getElementById('modal-backdrop').classList.add('hidden');
    await until(() => settled() && placed[placed.length - 1].visible === true);
    r.afterDialog = (await app.TestDouyinWindow()).bounds.visible;
  } catch (e) { r.error = e.message; }
  await app.TestReport('done ' + JSON.stringify(r));
})();
)JS";

TEST(DouyinWindow, OpensOnceGoesHomeFollowsTheSlotAndClosesAtShutdown) {
  Site site;
  fs::path dir = test::tempDir("douyin");
  Json settings = {{"dir", dir.string()}};
  std::string script = kScenario;
  script.replace(script.find("__SETTINGS__"), 12, json::encode(settings));
  test::DesktopProgram p(dir, script, {"TAVIO_TEST_DOUYIN_HOME_URL=" + site.base() + "/home"});
  ASSERT_EQ(p.startError(), "");

  // "Home" with no window opened it on the home page, which then moved on.
  ASSERT_TRUE(p.line("opened", 90s)) << p.errors();
  EXPECT_TRUE(test::eventually([&] { return site.away() >= 1; }, 90s));
  const int visits = site.home();
  EXPECT_GE(visits, 1);
  test::writeFile(dir / "left-home", "");
  // Two more opens: the same window, no new visit.
  ASSERT_TRUE(p.line("reopened", 60s)) << p.errors();
  EXPECT_EQ(site.home(), visits);
  test::writeFile(dir / "checked", "");
  // "Home" on the open window goes back to the home page.
  ASSERT_TRUE(p.line("sent-home", 60s)) << p.errors();
  EXPECT_TRUE(test::eventually([&] { return site.home() > visits; }, 90s));
  test::writeFile(dir / "back-home", "");

  auto done = p.line("done", 90s);
  ASSERT_TRUE(done) << p.errors();
  auto parsed = json::parse(*done);
  ASSERT_TRUE(parsed) << *done;
  Json r = *parsed;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["boundsFirst"], "ok");
  EXPECT_EQ(r["before"]["present"], false);
  EXPECT_EQ(r["badBounds"], "浏览器区域无效");
  EXPECT_EQ(r["homeFirst"], "ok");
  EXPECT_EQ(r["afterHome"]["open"], true);
  EXPECT_EQ(r["opens"], Json({"ok", "ok"}));
  EXPECT_EQ(r["afterOpens"]["id"], r["afterHome"]["id"]);
  EXPECT_EQ(r["negativeRatio"], "ok");
  EXPECT_EQ(r["placed"], Json({{"x", 5}, {"y", 6}, {"width", 70}, {"height", 80}, {"visible", true}, {"pixel_ratio", -2}}));
  EXPECT_EQ(r["homeAgain"], "ok");
  EXPECT_TRUE(fs::is_directory(dir / "cfg" / "douyin-webview"));

  // The page's bounds: the slot rounded inwards, no pixel ratio; the window has them.
  const Json& b = r["pageBounds"];
  const Json& slot = r["slot"];
  EXPECT_EQ(b["visible"], true) << r.dump();
  EXPECT_FALSE(b.contains("pixel_ratio"));
  EXPECT_EQ(b["x"].get<double>(), std::ceil(slot["left"].get<double>()));
  EXPECT_EQ(b["y"].get<double>(), std::ceil(slot["top"].get<double>()));
  EXPECT_EQ(b["x"].get<double>() + b["width"].get<double>(), std::floor(slot["right"].get<double>()));
  EXPECT_EQ(b["y"].get<double>() + b["height"].get<double>(), std::floor(slot["bottom"].get<double>()));
  EXPECT_EQ(r["windowBounds"], b);
  EXPECT_EQ(r["unchangedScrollSends"], 0);
  EXPECT_EQ(r["scrolledBounds"]["y"].get<int>(), std::max(0, b["y"].get<int>() - 40)) << r.dump();
  EXPECT_EQ(r["status"], "");
  EXPECT_EQ(r["behindDialog"], false);
  EXPECT_EQ(r["afterDialog"], true);

  // Shutdown closes the window and waits for it.
  p.signal(SIGTERM);
  auto closed = p.line("douyin-after-close", 30s);
  ASSERT_TRUE(closed) << p.errors();
  auto after = json::parse(*closed);
  ASSERT_TRUE(after) << *closed;
  EXPECT_EQ((*after)["present"], true);
  EXPECT_EQ((*after)["open"], false);
  const proc::RunResult* end = p.waitFor(30s);
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->exit.success()) << end->exit.code << " " << end->exit.signal << "\n" << p.errors();
}

}  // namespace
}  // namespace tavio
