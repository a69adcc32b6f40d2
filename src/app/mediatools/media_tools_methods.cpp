// The media-tools download at start-up and its bound methods: the page's
// progress panel reads the state, pauses and retries. In the cloud edition
// the download waits for a session; the sign-in starts it.
#include <mutex>
#include <shared_mutex>

#include "apiclient/client.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "config/config.h"
#include "media/download.h"
#include "platform/folders.h"

namespace tavio::app {

namespace {

// The download starts only outside the cloud edition or once a session token
// exists; the token's read lock is held while deciding and starting.
void startMediaToolsDownload(App& app) {
  std::shared_ptr<media::ToolsDownload> d = app.mediaDownload;
  if (!d) return;
  std::shared_lock lk(app.tokenMu);
  if (!app.isCloudBuild() || !app.token.empty()) d->Start(app.ctx);
}

Status buildMediaDownload(App& app) {
  if (!app.media) return {};
  auto cache = platform::appCacheDir();
  std::filesystem::path root = (cache ? *cache : config::ConfigDir()) / "media-tools";
  auto cfg = app.currentCfg();
  std::string server = app.isCloudBuild() ? app.build().builtinServerURL : (cfg ? cfg->ServerURL : "");
  std::optional<http::Client> client;
  if (app.apiClient) client = app.apiClient->DesktopDownloadsClient();
  app.mediaDownload = media::ToolsDownload::NewToolsDownload(root, server, client, app.media);
  app.state<apiclient::Cloud>().setMediaToolsStarter([&app] { startMediaToolsDownload(app); });
  startMediaToolsDownload(app);
  return {};
}

Result<media::ToolsDownloadStatus> GetMediaToolsDownload(App& app) {
  std::shared_ptr<media::ToolsDownload> d = app.mediaDownload;
  if (!d) return media::ToolsDownloadStatus{};
  if (app.isCloudBuild() && app.currentTokenText().empty()) return media::ToolsDownloadStatus{"waiting_activation"};
  return d->Status();
}

Status RetryMediaToolsDownload(App& app) {
  startMediaToolsDownload(app);
  return {};
}

Status PauseMediaToolsDownload(App& app) {
  if (auto d = app.mediaDownload) d->Cancel();
  return {};
}

}  // namespace

TAVIO_STARTUP_STEP(MediaTools, buildMediaDownload);
TAVIO_BIND(GetMediaToolsDownload);
TAVIO_BIND(RetryMediaToolsDownload);
TAVIO_BIND(PauseMediaToolsDownload);

}  // namespace tavio::app
