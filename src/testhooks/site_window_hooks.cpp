// Test hooks of the site windows (test variant only): open a window on any
// address with the opener's choices given as JSON, read the last result of its
// page script and the imports it handed over, wait for a file the test
// writes, and report at shutdown whether every window had ended.
//
// Bound methods: TestOpenSiteWindow(key, options) → status text,
// TestSiteWindowScript(key) → last script result, TestSiteWindowImports() →
// paths imported, TestAwaitFile(path, ms) → whether it appeared.
// options: url, profile, download_dir, script, site (bool), zoom (else the
// shared zoom), download_cap, import_error (text: the import fails with it).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/site/site_windows.h"

namespace tavio::testhooks {
namespace {

struct Records {
  std::mutex mu;
  std::map<std::string, std::string> scripts;
  std::vector<std::string> imports;
};
Records gRec;

Result<std::string> TestOpenSiteWindow(app::App& app, std::string key, Json o) {
  app::SiteWindowSettings s;
  s.title = "site window " + key;
  s.profile = o.value("profile", std::string());
  s.startURL = o.value("url", std::string());
  s.status = app::kBrowserStarting;
  s.siteBrowser = o.value("site", false);
  s.zoom = o.contains("zoom") ? o["zoom"].get<double>() : app::doubaoBrowserZoom(app);
  s.downloadDir = o.value("download_dir", std::string());
  if (o.contains("download_folder")) {
    std::string folder = o.value("download_folder", std::string());
    s.downloadFolder = [folder]() -> Result<std::filesystem::path> { return std::filesystem::path(folder); };
  }
  s.downloadCap = o.value("download_cap", app::kDownloadCap);
  std::string importError = o.value("import_error", std::string());
  s.onDownload = [importError](const std::string& path) -> Status {
    if (!importError.empty()) return fail(importError);
    std::lock_guard lock(gRec.mu);
    gRec.imports.push_back(path);
    return {};
  };
  s.script = o.value("script", std::string());
  s.onScript = [key](const std::string& r) {
    std::lock_guard lock(gRec.mu);
    gRec.scripts[key] = r;
  };
  return app::openDoubaoBrowser(app, key, std::move(s));
}

Result<std::string> TestSiteWindowScript(app::App&, std::string key) {
  std::lock_guard lock(gRec.mu);
  return gRec.scripts[key];
}

Result<std::vector<std::string>> TestSiteWindowImports(app::App&) {
  std::lock_guard lock(gRec.mu);
  return gRec.imports;
}

Result<bool> TestAwaitFile(app::App&, std::string path, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

TAVIO_BIND(TestOpenSiteWindow);
TAVIO_BIND(TestSiteWindowScript);
TAVIO_BIND(TestSiteWindowImports);
TAVIO_BIND(TestAwaitFile);

// Right after the site windows were closed: which of them are still open.
TAVIO_SHUTDOWN_STEP(CloseDouyin, [](app::App& app) {
  Json open = Json::object();
  {
    std::lock_guard lock(app.browserMu);
    for (auto& [k, w] : app.browsers) open[k] = w && !w->ended();
  }
  std::printf("TAVIO-TEST after-close %s\n", json::encode(open).c_str());
  std::fflush(stdout);
});

}  // namespace tavio::testhooks
