// The asset model over cpp-httplib (included only by the loopback servers).
#pragma once

#include <httplib.h>

#include "app/serve.h"

namespace tavio::shell {

app::AssetRequest toAssetRequest(const httplib::Request& req, std::string path);
// Writes an asset answer; a file region is streamed from the file.
void writeAssetResponse(const app::AssetResponse& a, httplib::Response& res);
// httplib answers byte ranges itself; the asset handler already did.
void disableLibraryRanges(const httplib::Request& req);
// Every method of every path goes to one handler (which refuses what it must).
void routeAllMethods(httplib::Server& svr, const httplib::Server::Handler& handler);
// The server's own worker threads (many: calls may wait minutes and event
// streams stay open), and no delay for small answers.
void useManyThreads(httplib::Server& svr);

}  // namespace tavio::shell
