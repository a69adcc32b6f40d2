// The loopback HTTP server of the program's two roads and of the demo
// server, over cpp-httplib (include it only where a server is made).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// What a server makes of a request whose head has arrived.
struct Admission {
  Admission(bool trusted = false, std::string caller = {}) : trusted(trusted), caller(std::move(caller)) {}
  // It shows what the server trusts (the key, a capability, a session).
  bool trusted;
  // Who sends it: the requests of one caller hold only a fair share of the
  // workers of their kind. A trusted request read whole and of nobody in
  // particular (no caller) takes any free worker.
  std::string caller;
};

// A loopback HTTP server that keeps slow and unknown clients away from the
// workers. One thread reads every request's line and headers, and a small
// body whole, before any worker is taken, within a deadline; a request that
// shows what the server trusts goes to the many workers that calls and
// event streams need, every other one to a few workers of its own, so
// connections without the key never starve those with it. A larger body is
// read by a worker of its own kind, so that requests read whole never wait
// behind one, and one caller's requests take only a share of the workers of
// their kind.
// A body must keep arriving at a modest rate, and an answer (other than an
// event stream) must leave at one. A request answered before its body was
// read, one whose client asked to close, or one answered with
// "Connection: close" ends its connection: what the client still sends is
// read and dropped for a moment, never taken as a request. A request that
// finds its workers and their queue full is answered at once that the
// server is busy, never closed without an answer.
class LoopbackServer : public httplib::Server {
 public:
  // How long a request's line and headers may take, counted from the moment
  // the connection is ready for it (opened, or done with the request before).
  static constexpr std::chrono::seconds kHeadDeadline{10};
  // After this grace a body must have arrived, and an answer of known length
  // must have left, at kSlowest bytes a second.
  static constexpr std::chrono::seconds kBodyGrace{30};
  static constexpr std::int64_t kSlowest = 256 * 1024;
  // How long the client may stall a body or the answer at any one moment.
  static constexpr std::chrono::seconds kStall{5};
  // A closing connection drops what still arrives (the rest of a body its
  // answer refused) until the client closes, or stops sending this long, or
  // kBodyGrace after its answer; so the client reads the answer before the
  // socket closes.
  static constexpr std::chrono::seconds kLinger{2};
  // The longest request line and headers together.
  static constexpr std::size_t kMaxHead = 64 * 1024;
  // A body up to this size is read before a worker is taken.
  static constexpr std::size_t kEarlyBody = 64 * 1024;
  // Connections whose request line and headers are still arriving (with
  // those answered and closing), at the most; past it, once what arrived is
  // read, those answered are closed, then those that have been silent the
  // longest. A connection whose head has arrived is never closed for room:
  // the small bodies still arriving are held apart, at most this many in
  // all and kCallerQueued of one trusted caller; past it a new one is
  // answered that the server is busy. Those without trust take at most half
  // the places, and past it the ones silent the longest are answered busy
  // to make room, so that a body on its way is never refused because others
  // stopped arriving. Fewer when the process may not open that many
  // descriptors.
  static constexpr std::size_t kMaxWaiting = 2048;
  // Trusted requests read whole, and trusted ones whose body a worker reads.
  static constexpr int kTrustedWorkers = 64;
  static constexpr int kBodyWorkers = 64;
  // Of the trusted workers, and of the body workers, one caller holds at
  // most this many; at most kCallerQueued more of its requests wait for them.
  static constexpr int kCallerShare = 16;
  static constexpr int kCallerQueued = 64;
  // Requests without trust read whole, and those whose body a worker reads,
  // with the requests that may wait for them (of each kind, for those read
  // whole). Those read whole are short (a handler that is not bounds its own
  // cost), so many may wait: a few dozen connections sending back to back on
  // a busy machine still leave room for another one's request.
  static constexpr int kOtherWorkers = 8;
  static constexpr int kOtherQueued = 128;
  static constexpr int kOtherBodyWorkers = 4;
  static constexpr int kOtherBodyQueued = 8;

  using Trust = std::function<Admission(const RequestHead&)>;
  explicit LoopbackServer(Trust trust);
  ~LoopbackServer() override;

  // The body and its type of the answers the server gives itself: 503 (busy),
  // 408 (a body that stopped arriving) and 431 (a head too large).
  using Refusal = std::function<std::string(int status)>;
  void setRefusal(std::string contentType, Refusal body);

  // The kind of a request without trust read whole, from its head and its
  // small body (empty when it has none). Each kind waits for the few workers
  // of such requests in a queue of its own and they take turns, so that
  // however many connections send one kind, the others still find room.
  // Without it, all are of one kind. Called on the listener's thread: it
  // must be quick.
  using Kind = std::function<std::string(const RequestHead&, std::string_view body)>;
  void setKinds(Kind kind) { kind_ = std::move(kind); }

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
    // Once the head is whole: its length, what it says and what the server
    // makes of it, and the body still to be read here (0: none, or for a worker).
    std::size_t headLength = 0;
    std::shared_ptr<const RequestHead> head;
    Admission admission;
    std::size_t body = 0;
    std::chrono::steady_clock::time_point bodySince, lastArrival;
    // Ready for its next request.
    void ready(std::chrono::steady_clock::time_point now);
  };
  class Stream;
  // The request in c.buf is ready for a worker: true when one took it, else
  // the connection was answered that the server is busy.
  bool dispatch(Conn& c);
  void handle(Conn c);
  // Answers `status` at once and lets the connection close.
  void answerNow(Conn& c, int status);
  // From a worker: the connection goes back to waiting for its next request.
  void giveBack(Conn c);
  void wake();
  // Places of either kind, as the descriptors the process may open allow.
  static std::size_t places();

  Trust trust_;
  Kind kind_;
  std::string refusalType_ = "text/plain; charset=utf-8";
  Refusal refusal_;
  SharedWorkers trusted_{kTrustedWorkers, kCallerShare, kCallerQueued};
  SharedWorkers bodies_{kBodyWorkers, kCallerShare, kCallerQueued};
  SharedWorkers other_{kOtherWorkers, kOtherWorkers, kOtherQueued};
  SharedWorkers otherBodies_{kOtherBodyWorkers, kOtherBodyWorkers, kOtherBodyQueued};
  std::atomic<bool> stopping_{false};
  std::mutex runMu_;
  bool serving_ = false;
  int wakeFd_ = -1;
  std::mutex backMu_;
  std::deque<Conn> back_;
};

}  // namespace tavio
