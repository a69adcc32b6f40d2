// The Douyin account page's window: the open platform's developer site in a
// site window laid over the page, with its own profile beside the
// configuration file so that a login there survives restarts. It is kept as
// `accountBrowser`, apart from the Doubao windows of `browsers`.
#include <mutex>

#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/site/site_windows.h"
#include "config/config.h"
#include "core/clock.h"

namespace tavio::app {

namespace {

constexpr const char* kDouyinModule = "accounts";
constexpr const char* kDouyinTitle = "抖音开放平台";
constexpr const char* kDouyinProfile = "douyin-webview";
constexpr double kDouyinZoom = 0.75;
constexpr const char* kModuleOff = "此模块已由运维停用";
constexpr const char* kDouyinNoMainWindow = "未找到主窗口，请重新打开账号页面";

Status OpenDouyinBrowser(App& app) {
  auto& cloud = app.state<apiclient::Cloud>();
  if (!cloud.cloudModuleEnabled(kDouyinModule)) return fail(kModuleOff);
  if (app.isCloudBuild()) TRY_STATUS(cloud.currentToken());

  std::lock_guard lock(app.browserMu);
  if (app.accountBrowser && !app.accountBrowser->ended()) return {};

  SiteWindowSettings s;
  s.child = true;
  s.title = kDouyinTitle;
  s.profile = config::ConfigDir() / kDouyinProfile;
  s.zoom = kDouyinZoom;
  s.status = kBrowserStarting;
  s.startURL = douyinDeveloperHomeURL();
  s.homeURL = douyinDeveloperHomeURL();
  s.siteBrowser = true;
  s.noWindowText = kDouyinNoMainWindow;
  TRY(auto w, makeSiteWindow(app, std::move(s)));
  app.accountBrowser = w;
  return startSiteWindow(w, kSiteStartTimeout);
}

// Unlike the Doubao windows' bounds, the pixel ratio is not looked at: the
// page sends none and the window follows the main window's.
Status SetDouyinBrowserBounds(App& app, DramaBrowserBounds bounds) {
  TRY_STATUS(checkBrowserArea(bounds));
  std::lock_guard lock(app.browserMu);
  if (app.accountBrowser) app.accountBrowser->place(bounds);
  return {};
}

Status GoToDouyinHome(App& app) {
  TRY_STATUS(OpenDouyinBrowser(app));
  std::lock_guard lock(app.browserMu);
  if (app.accountBrowser) app.accountBrowser->goToSiteHome();
  return {};
}

// At shutdown: the lock is let go before the wait.
void closeDouyinBrowser(App& app) {
  std::shared_ptr<DramaBrowser> w;
  {
    std::lock_guard lock(app.browserMu);
    w = app.accountBrowser;
    if (w) w->close();
  }
  if (w) w->waitEnded(clock::scaled(kBrowserCloseWait));
}

}  // namespace

TAVIO_BIND(OpenDouyinBrowser);
TAVIO_BIND(SetDouyinBrowserBounds);
TAVIO_BIND(GoToDouyinHome);

TAVIO_SHUTDOWN_STEP(CloseDouyin, [](App& app) { closeDouyinBrowser(app); });

}  // namespace tavio::app
