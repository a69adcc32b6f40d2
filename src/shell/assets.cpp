/*
 * Answers page requests from the embedded files first and passes other paths to the media handler.
 * The free functions beside it prepare what the bridge exchanges with the program: its configured
 * script, the JSON reply to a call and the page policy. Nothing here keeps state between requests.
 */
#include "shell/assets.h"

#include "app/app.h"
#include "app/media_handler.h"
#include "core/json.h"
#include "shell/embedded.h"

namespace tavio::shell {

const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (path == f.path) return &f;
  return nullptr;
}

app::AssetResponse AssetHandler::handle(const app::AssetRequest& req) const {
  std::string_view path = req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
  if (const EmbeddedFile* f = findEmbedded(frontendFiles(), path)) {
    // Checked after the lookup, so the limit to GET and HEAD covers embedded paths; any other path
    // goes on with its method unexamined here.
    if (req.method != "GET" && req.method != "HEAD") return app::emptyResponse(405);
    app::AssetResponse base;
    base.setHeader("X-Content-Type-Options", "nosniff");
    base.setHeader("Cache-Control", "no-cache");
    return app::serveBytes(req, path, std::nullopt, std::string(f->bytes()), std::move(base));
  }
  return app::mediaHandler(app_, req);
}

app::AssetResponse AssetHandler::handleMedia(const app::AssetRequest& req) const {
  return app::mediaHandler(app_, req);
}

std::string bridgeScript(const BridgeConfig& cfg) {
  const EmbeddedFile* f = findEmbedded(shellScripts(), "/bridge.js");
  std::string script = f ? std::string(f->bytes()) : std::string();
  Json c = Json::object();
  c["transport"] = cfg.transport;
  c["methods"] = cfg.methods;
  c["mediaBase"] = cfg.mediaBase;
  const std::string marker = "/*@TAVIO_BRIDGE_CONFIG@*/ null";
  auto at = script.find(marker);
  // The trailing null belongs to the marker and is replaced with it; a script without the marker
  // is returned unchanged.
  if (at != std::string::npos) script.replace(at, marker.size(), json::encode(c));
  return script;
}

std::string callReply(const app::CallOutcome& out) {
  Json r = Json::object();
  r["ok"] = out.ok;
  if (out.ok) {
    auto parsed = json::parse(out.result);
    // A result that does not parse becomes null while ok stays true.
    r["result"] = parsed ? *parsed : Json();
  } else {
    r["error"] = out.error;
  }
  return json::encode(r);
}

std::string pagePolicy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "media-src 'self' blob: http://127.0.0.1:*; connect-src 'self'; font-src 'self' data:; frame-src 'none'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace tavio::shell
