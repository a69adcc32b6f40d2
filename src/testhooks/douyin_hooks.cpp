// Test hooks of the Douyin account window (test variant only): its site
// address taken from TAVIO_TEST_DOUYIN_HOME_URL so that it opens a loopback
// stand-in, its state as the application holds it, and after shutdown whether
// it had ended ("TAVIO-TEST douyin-after-close <json>").
//
// Bound method: TestDouyinWindow() → {present, open, id, bounds, status}, id
// naming the window object (equal ids: the same window).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/site/site_windows.h"

namespace tavio::testhooks {
namespace {

Json douyinState(app::App& app) {
  std::lock_guard lock(app.browserMu);
  const auto& w = app.accountBrowser;
  if (!w) return Json{{"present", false}, {"open", false}};
  return Json{{"present", true},
              {"open", !w->ended()},
              {"id", std::to_string(reinterpret_cast<std::uintptr_t>(w.get()))},
              {"bounds", app::toJson(w->bounds())},
              {"status", w->snapshot()}};
}

Result<Json> TestDouyinWindow(app::App& app) { return douyinState(app); }

TAVIO_STARTUP_STEP(Config, [](app::App&) -> Status {
  if (const char* u = std::getenv("TAVIO_TEST_DOUYIN_HOME_URL"); u && *u) app::setDouyinDeveloperHomeURL(u);
  return {};
});

}  // namespace

TAVIO_BIND(TestDouyinWindow);

// The stage after the Douyin window's own.
TAVIO_SHUTDOWN_STEP(PauseRecognition, [](app::App& app) {
  std::printf("TAVIO-TEST douyin-after-close %s\n", json::encode(douyinState(app)).c_str());
  std::fflush(stdout);
});

}  // namespace tavio::testhooks
