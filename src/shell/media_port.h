// The loopback media port of the desktop road: the web view plays video only
// over HTTP, so the local media addresses are also served on 127.0.0.1 under
// a per-launch capability ("/m/<64 hex digits>/media/...").
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace tavio {
class LoopbackServer;
}  // namespace tavio

namespace tavio::shell {

class AssetHandler;

class MediaPort {
 public:
  static Result<std::unique_ptr<MediaPort>> start(const AssetHandler& assets);
  ~MediaPort();
  MediaPort(const MediaPort&) = delete;
  MediaPort& operator=(const MediaPort&) = delete;

  // "http://127.0.0.1:<port>/m/<capability>"
  std::string base() const;
  int port() const { return port_; }
  void stop();

 private:
  MediaPort() = default;
  std::unique_ptr<LoopbackServer> svr_;
  std::thread thread_;
  std::string capability_;
  int port_ = 0;
};

}  // namespace tavio::shell
