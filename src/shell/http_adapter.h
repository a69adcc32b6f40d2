// The asset model over cpp-httplib (included only by the loopback servers);
// the loopback server both roads serve on is core/loopback_server.h.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/serve.h"
#include "core/loopback_server.h"

namespace tavio::shell {

app::AssetRequest toAssetRequest(const httplib::Request& req, std::string path);
// Writes an asset answer; a file region is streamed from the file.
void writeAssetResponse(const app::AssetResponse& a, httplib::Response& res);
// httplib answers byte ranges itself; the asset handler already did.
void disableLibraryRanges(const httplib::Request& req);
// Every method of every path goes to one handler (which refuses what it must).
void routeAllMethods(httplib::Server& svr, const httplib::Server::Handler& handler);

}  // namespace tavio::shell
