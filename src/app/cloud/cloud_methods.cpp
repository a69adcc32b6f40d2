// The cloud client at start-up and the bound methods of sign-in, the saved
// session, the published configuration and the capability check. The logic
// lives in apiclient::Cloud (app.state<apiclient::Cloud>()), which every
// feature uses for its client, its token and the shared AI generator.
#include <optional>

#include "aiclient/client.h"
#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "config/config.h"
#include "scheduler/scheduler.h"

namespace tavio::app {
namespace {

apiclient::Cloud& cloudOf(App& app) { return app.state<apiclient::Cloud>(); }

apiclient::CloudHooks hooksFor(App& app, const apiclient::RouteSettings& rs) {
  apiclient::CloudHooks h;
  h.cloudEdition = app.isCloudBuild();
  h.productionURL = rs.productionURL;
  h.legacyURL = rs.legacyURL;
  h.ctx = app.ctx;
  h.token = [&app] { return app.currentTokenText(); };
  h.setToken = [&app](std::string t) { app.setToken(std::move(t)); };
  h.serverURL = [&app]() -> std::optional<std::string> {
    std::shared_ptr<config::Config> cfg = app.currentCfg();
    if (!cfg) return std::nullopt;
    return cfg->ServerURL;
  };
  h.configDir = [] { return config::ConfigDir(); };
  h.sessions = apiclient::sessionFileStore();
  // Sign-in and sign-out start and stop the scheduler; a storage-root move
  // stops it for its whole copy, so these wait for the move to end.
  h.startScheduler = [&app] {
    std::lock_guard storage(app.storageMu);
    if (auto s = app.scheduler) s->Start(app.ctx);
  };
  h.stopScheduler = [&app] {
    std::lock_guard storage(app.storageMu);
    if (auto s = app.scheduler) s->Stop();
  };
  return h;
}

// Builds the cloud client of the edition; a construction error is kept as
// text and is not fatal.
Status startCloud(App& app) {
  auto& cloud = cloudOf(app);
  auto rs = apiclient::RouteSettings::fromBuild(app.build().builtinServerURL, app.build().builtinCA);
  if (auto cur = app.currentCfg(); app.isCloudBuild() && cur) {
    auto next = std::make_shared<config::Config>(*cur);
    next->ServerURL = rs.builtinServerURL;
    app.setCfg(std::move(next));
  }
  auto cur = app.currentCfg();
  std::string configured = cur ? cur->ServerURL : config::DefaultConfig().ServerURL;
  cloud.configure(hooksFor(app, rs));
  auto built = apiclient::buildClient(rs, configured);
  if (!built.client) {
    app.apiInitErr = built.initErr;
    cloud.attach(nullptr, built.initErr);
  } else {
    if (app.isCloudBuild()) apiclient::addCloudFallbacks(*built.client, rs);
    app.apiClient = built.client;
    app.aiClient = std::make_shared<aiclient::Client>(*built.client);
    cloud.attach(built.client, "");
    app.routeReady = cloud.startRouteSelection();
  }
  setCloudSettingsRule(app, [&cloud](std::string_view category, std::string_view settings, bool creating) {
    return cloud.projectCloudSettings(category, settings, creating);
  });
  return {};
}

Result<bool> IsCloudBuild(App& app) { return app.isCloudBuild(); }

Result<apiclient::SMSResult> SendLoginSMS(App& app, std::string phone) { return cloudOf(app).SendLoginSMS(phone); }

Result<apiclient::LoginResponse> Login(App& app, std::string phone, std::string code) {
  return cloudOf(app).Login(phone, code);
}

Result<apiclient::LoginResponse> LoginWithPassword(App& app, std::string phone, std::string password) {
  return cloudOf(app).LoginWithPassword(phone, password);
}

Result<apiclient::LoginResponse> RegisterAccount(App& app, std::string phone, std::string password) {
  return cloudOf(app).RegisterAccount(phone, password);
}

Status Logout(App& app) { return cloudOf(app).Logout(); }

Result<apiclient::Profile> GetUserProfile(App& app) { return cloudOf(app).GetUserProfile(); }

Result<std::optional<apiclient::Profile>> RestoreSession(App& app) { return cloudOf(app).RestoreSession(); }

Result<apiclient::DesktopCloudConfig> RefreshCloudConfig(App& app) { return cloudOf(app).RefreshCloudConfig(); }

Result<aiclient::DramaModelStatus> GetDramaModelStatus(App& app) { return aiclient::GetDramaModelStatus(cloudOf(app)); }

}  // namespace

TAVIO_STARTUP_STEP(Cloud, startCloud);

TAVIO_BIND(IsCloudBuild);
TAVIO_BIND(SendLoginSMS);
TAVIO_BIND(Login);
TAVIO_BIND(LoginWithPassword);
TAVIO_BIND(RegisterAccount);
TAVIO_BIND(Logout);
TAVIO_BIND(GetUserProfile);
TAVIO_BIND(RestoreSession);
TAVIO_BIND(RefreshCloudConfig);
TAVIO_BIND(GetDramaModelStatus);

}  // namespace tavio::app
