#include "shell/media_port.h"

#include "core/crypto.h"
#include "core/id.h"
#include "shell/assets.h"
#include "shell/http_adapter.h"

namespace tavio::shell {

Result<std::unique_ptr<MediaPort>> MediaPort::start(const AssetHandler& assets) {
  std::unique_ptr<MediaPort> mp(new MediaPort());
  mp->capability_ = randomHex(32);
  // The lambdas keep this plain pointer; it stays valid when the unique_ptr is moved out. The
  // asset handler is held by reference and must outlive the port.
  MediaPort* self = mp.get();
  // Requests under the capability are served by the many workers.
  mp->svr_ = std::make_unique<LoopbackServer>([self](const RequestHead& h) {
    const std::string prefix = "/m/" + self->capability_ + "/";
    std::string_view path = h.path();
    return h.header("Host") == "127.0.0.1:" + std::to_string(self->port_) && path.size() > prefix.size() &&
           crypto::constantTimeEqual(path.substr(0, prefix.size()), prefix);
  });
  auto& svr = *mp->svr_;
  auto handler = [self, &assets](const httplib::Request& req, httplib::Response& res) {
    disableLibraryRanges(req);
    const std::string prefix = "/m/" + self->capability_ + "/";
    std::string host = req.get_header_value("Host");
    bool hostOK = host == "127.0.0.1:" + std::to_string(self->port_);
    bool capOK = req.path.size() > prefix.size() &&
                 crypto::constantTimeEqual(std::string_view(req.path).substr(0, prefix.size()), prefix);
    if (!hostOK || !capOK) {
      writeAssetResponse(app::textResponse(404, "404 page not found"), res);
      return;
    }
    // Cuts the prefix but keeps its last slash: "/m/", 64 digits and "/" make 68 characters, so
    // the path from index 67 is "/media/...".
    auto areq = toAssetRequest(req, req.path.substr(prefix.size() - 1));
    writeAssetResponse(assets.handleMedia(areq), res);
  };
  routeAllMethods(svr, handler);
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("无法启动本地媒体服务");
  // Set before the serving thread starts, since both Host checks read it.
  mp->port_ = port;
  mp->thread_ = std::thread([self] { self->svr_->serve(); });
  return mp;
}

std::string MediaPort::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/m/" + capability_; }

void MediaPort::stop() {
  // Shutdown makes serve() return, so the join can end; a second call finds no thread to join.
  if (svr_) svr_->shutdown();
  if (thread_.joinable()) thread_.join();
}

MediaPort::~MediaPort() { stop(); }

}  // namespace tavio::shell
