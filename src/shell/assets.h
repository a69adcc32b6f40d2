// The asset server's request handler, one for both roads: the embedded page
// files by exact path ("/" is index.html) and, for everything else, the local
// media addresses of the application.
#pragma once

#include <string>
#include <vector>

#include "app/serve.h"

namespace tavio::app {
class App;
struct CallOutcome;
}

namespace tavio::shell {

class AssetHandler {
 public:
  explicit AssetHandler(app::App& app) : app_(app) {}
  app::AssetResponse handle(const app::AssetRequest& req) const;
  // Only the local media addresses (the media port serves nothing else).
  app::AssetResponse handleMedia(const app::AssetRequest& req) const;

 private:
  app::App& app_;
};

// How the bridge reaches the application on this road.
struct BridgeConfig {
  std::string transport;  // "webkit" or "http"
  std::vector<std::string> methods;
  std::string mediaBase;  // desktop: "http://127.0.0.1:<port>/m/<capability>", else empty
};

// The bridge script with its configuration filled in.
std::string bridgeScript(const BridgeConfig& cfg);

// A bound call's answer as the bridge reads it: {"ok":true,"result":...} or {"ok":false,"error":"..."}.
std::string callReply(const app::CallOutcome& out);

// The page's Content-Security-Policy (also sent as a header on the browser road).
std::string pagePolicy();

}  // namespace tavio::shell
