// The demo server as a whole: settings, secrets, store and catalogue put
// together, one plain-HTTP listener on loopback and an optional TLS listener,
// both serving the same routes.
#pragma once

#include <memory>

#include "config.h"
#include "core/error.h"

namespace tavio::demo {

class DemoServer {
 public:
  // Makes the data folders, resolves the secrets, opens the store and loads
  // the catalogue. Nothing listens yet.
  static Result<std::unique_ptr<DemoServer>> create(const Config& cfg);
  ~DemoServer();

  // Binds the listeners (port 0 takes a free port), writes the port files,
  // starts the video worker and serves on background threads.
  Status start();
  // Stops the listeners and the worker; safe to call twice.
  void stop();

  int port() const;
  int tlsPort() const;

 private:
  struct Impl;
  explicit DemoServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavio::demo
