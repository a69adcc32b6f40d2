// The loopback HTTP server of the program's two roads and of the demo
// server, over cpp-httplib (include it only where a server is made).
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

#include "core/workers.h"

namespace tavio {

// A request's line and headers as they arrived, before a worker takes it.
struct RequestHead {
  std::string method;
  std::string target;  // path and query, as sent
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (the name compared without case), or "".
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The target up to its query.
  std::string_view path() const;
};
// Parses "METHOD target HTTP/1.x\r\nName: value\r\n...": false when malformed.
bool parseRequestHead(std::string_view text, RequestHead& head);

// A loopback HTTP server that keeps slow and unknown clients away from the
// workers. One thread reads every request's line and headers before any
// worker is taken, within a deadline; a request that shows what the server
// trusts (the key, a capability) goes to the many workers that calls and
// event streams need, every other one to a few workers of its own, so
// connections without the key never starve those with it. A body must keep
// arriving at a modest rate. A request answered before its body was read,
// one whose client asked to close, or one answered with "Connection: close"
// ends its connection: what the client still sends is read and dropped for
// a moment, never taken as a request.
class LoopbackServer : public httplib::Server {
 public:
  // How long a request's line and headers may take, counted from the moment
  // the connection is ready for it (opened, or done with the request before).
  static constexpr std::chrono::seconds kHeadDeadline{10};
  // After this grace a body must have arrived at kSlowestBody bytes a second.
  static constexpr std::chrono::seconds kBodyGrace{30};
  static constexpr std::int64_t kSlowestBody = 256 * 1024;
  // How long the client may stall a body or the answer at any one moment.
  static constexpr std::chrono::seconds kStall{5};
  // A closing connection drops what still arrives this long, then closes.
  static constexpr std::chrono::seconds kLinger{2};
  // The longest request line and headers together.
  static constexpr std::size_t kMaxHead = 64 * 1024;
  // Connections whose head is still arriving, at the most; past it, once what
  // arrived is read, one that was answered, else one that has sent nothing,
  // else the one that has waited longest is closed.
  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr int kTrustedWorkers = 64;
  static constexpr int kOtherWorkers = 8;
  // Requests without trust waiting for their workers, at the most.
  static constexpr int kOtherQueued = 32;

  using Trust = std::function<bool(const RequestHead&)>;
  explicit LoopbackServer(Trust trust);
  ~LoopbackServer() override;

  // After bind_to_port or bind_to_any_port: serves until shutdown().
  void serve();
  // Stops taking connections; serve() returns once the workers are done.
  void shutdown();

 private:
  struct Conn {
    int fd = -1;
    std::string buf;  // what arrived and is not yet handled
    std::chrono::steady_clock::time_point since;
    bool closing = false;  // answered: drops what arrives until the client closes
  };
  class Stream;
  // The head in c.buf is whole: hand it to a worker.
  void dispatch(Conn c, std::size_t headLength);
  void handle(Conn c, const RequestHead& head, std::size_t headLength);
  // From a worker: the connection goes back to waiting for its next request.
  void giveBack(Conn c);
  void wake();

  Trust trust_;
  Workers trusted_{kTrustedWorkers};
  Workers other_{kOtherWorkers};
  std::atomic<int> otherQueued_{0};
  std::atomic<bool> stopping_{false};
  std::mutex runMu_;
  bool serving_ = false;
  int wakeFd_ = -1;
  std::mutex backMu_;
  std::deque<Conn> back_;
};

}  // namespace tavio
