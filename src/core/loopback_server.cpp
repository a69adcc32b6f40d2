#include "core/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "core/clock.h"
#include "core/utf8.h"

namespace tavio {

namespace {

using Clock = std::chrono::steady_clock;

// New connections taken at a time before the waiting ones are read again.
constexpr int kAcceptBatch = 64;

// What the worker handling a request knows of it (for the routing hook).
struct Current {
  const RequestHead* head;
  std::size_t headLength;
  const std::function<std::size_t()>* consumed;  // bytes the request took so far
  bool* sendBounded;                              // the answer must leave at the slowest rate
  bool ends = false;                              // the connection ends after the answer
};
thread_local Current* current = nullptr;

std::string_view trim(std::string_view s) { return utf8::trimSpace(s); }

// The declared body length: 0 without one, -1 when it cannot be known
// (chunked, several lengths, not a number).
std::int64_t declaredBody(const RequestHead& h) {
  if (h.count("Transfer-Encoding") > 0 || h.count("Content-Length") > 1) return -1;
  if (h.count("Content-Length") == 0) return 0;
  std::string v(trim(h.header("Content-Length")));
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stoll(v);
}

// The client asked to close after this request ("close" among the Connection
// tokens, or HTTP/1.0 without keep-alive).
bool clientCloses(const RequestHead& h) {
  bool keepAlive = false;
  for (const auto& [k, v] : h.headers) {
    if (!utf8::equalFoldASCII(k, "Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = trim(rest.substr(0, comma));
      if (utf8::equalFoldASCII(token, "close")) return true;
      if (utf8::equalFoldASCII(token, "keep-alive")) keepAlive = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return h.version != "HTTP/1.1" && !keepAlive;
}

int pollOne(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? p.revents : n;
  }
}

std::chrono::milliseconds until(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
}

// When `bytes` that arrived or left since `from` are too few for the slowest rate.
Clock::time_point rateDeadline(Clock::time_point from, std::int64_t bytes) {
  auto rate = static_cast<double>(LoopbackServer::kSlowest) * clock::timeScale();
  return from + clock::scaled(LoopbackServer::kBodyGrace) +
         std::chrono::milliseconds(static_cast<std::int64_t>(1000.0 * static_cast<double>(bytes) / rate));
}

std::string_view reason(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void closeNow(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Closes at once, dropping what is still queued for the client (an answer
// given up on must not keep flowing to it from the socket's buffer).
void resetNow(int fd) {
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
}

void peer(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int r = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

}  // namespace

std::string RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::equalFoldASCII(k, name)) return v;
  return {};
}

std::size_t RequestHead::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& kv) { return utf8::equalFoldASCII(kv.first, name); }));
}

std::string_view RequestHead::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

bool parseRequestHead(std::string_view text, RequestHead& head) {
  auto lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) return false;
  std::string_view line = text.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.version = std::string(line.substr(sp2 + 1));
  if (head.method.empty() || head.target.empty() || head.version.rfind("HTTP/1.", 0) != 0) return false;
  std::string_view rest = text.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    head.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return true;
}

// One request's connection as the library reads and writes it: first what
// the head reader already took, then the socket, within the body's deadline
// and the stall limit; the answer within the stall limit, and once it is
// bounded, within the deadline of the slowest rate.
class LoopbackServer::Stream : public httplib::Stream {
 public:
  Stream(int fd, std::string buf) : fd_(fd), buf_(std::move(buf)), start_(Clock::now()) {}

  // Set before the answer is written when it has a known length.
  bool sendBounded = false;

  bool is_readable() const override {
    return pos_ < buf_.size() || pollOne(fd_, POLLIN, clock::scaled(kStall)) > 0;
  }
  bool is_writable() const override {
    std::chrono::milliseconds wait = clock::scaled(kStall);
    if (sendBounded && sending_) {
      auto left = until(rateDeadline(sendStart_, sent_));
      if (left.count() <= 0) return false;
      wait = std::min(wait, left);
    }
    int r = pollOne(fd_, POLLOUT, wait);
    return r > 0 && !(r & (POLLERR | POLLHUP | POLLNVAL));
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ < buf_.size()) {
      std::size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    // Past what the head reader took: a body, which must keep arriving.
    auto deadline = rateDeadline(start_, socketRead_);
    for (;;) {
      auto left = until(deadline);
      if (left.count() <= 0) return -1;
      int r = pollOne(fd_, POLLIN, std::min(left, std::chrono::milliseconds(clock::scaled(kStall))));
      if (r <= 0) return -1;
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n > 0) socketRead_ += n;
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!sending_) {
      sending_ = true;
      sendStart_ = Clock::now();
    }
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent_ += n;
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!is_writable()) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { peer(fd_, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { peer(fd_, true, ip, port); }
  socket_t socket() const override { return fd_; }

  // Bytes the request took (its head and as much of its body as was read).
  std::size_t consumed() const { return std::min(pos_, buf_.size()) + static_cast<std::size_t>(socketRead_); }
  // What arrived past them: the start of the next request.
  std::string leftover() const { return pos_ < buf_.size() ? buf_.substr(pos_) : std::string(); }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::int64_t socketRead_ = 0;
  Clock::time_point start_;
  bool sending_ = false;
  Clock::time_point sendStart_;
  std::int64_t sent_ = 0;
};

void LoopbackServer::Conn::ready(Clock::time_point now) {
  since = now;
  headLength = 0;
  head.reset();
  admission = {};
  body = 0;
}

LoopbackServer::LoopbackServer(Trust trust) : trust_(std::move(trust)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  set_keep_alive_timeout(kHeadDeadline.count());
  set_keep_alive_max_count(1000);
  // Just before the answer is written: a request whose body was not read
  // whole, or that was answered with "Connection: close", ends its connection.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    Current* c = current;
    if (!c) return;
    std::int64_t body = declaredBody(*c->head);
    bool unread = body < 0 || (*c->consumed)() < c->headLength + static_cast<std::size_t>(body);
    if (unread || clientCloses(*c->head) || utf8::equalFoldASCII(res.get_header_value("Connection"), "close")) c->ends = true;
    // An event stream may send little for as long as it lasts; any other
    // answer must keep leaving.
    *c->sendBounded = !res.is_chunked_content_provider_;
    if (c->ends) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  });
}

LoopbackServer::~LoopbackServer() {
  shutdown();
  trusted_.stop();
  bodies_.stop();
  other_.stop();
  otherBodies_.stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::size_t LoopbackServer::places() {
  static const std::size_t n = [] {
    // Both kinds of places, the workers' connections and what the rest of
    // the process holds: the limit is raised as far as the system lets it.
    const rlim_t want = 2 * kMaxWaiting + 1024;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::size_t{256};
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
      rlimit raised = r;
      raised.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(r.rlim_max, want);
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= want) return kMaxWaiting;
    const auto free = r.rlim_cur > 512 ? static_cast<std::size_t>(r.rlim_cur - 512) : std::size_t{128};
    return std::clamp<std::size_t>(free / 2, 64, kMaxWaiting);
  }();
  return n;
}

void LoopbackServer::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void LoopbackServer::shutdown() {
  {
    std::lock_guard lock(runMu_);
    if (stopping_.exchange(true)) return;
    // Event streams and other long answers end when the listener is gone
    // (the library's own test); serve() closes the socket.
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (!serving_ && fd != INVALID_SOCKET) ::close(fd);
  }
  wake();
}

void LoopbackServer::giveBack(Conn c) {
  {
    std::lock_guard lock(backMu_);
    if (!stopping_) {
      back_.push_back(std::move(c));
      c.fd = -1;
    }
  }
  if (c.fd >= 0) closeNow(c.fd);
  else wake();
}

void LoopbackServer::setRefusal(std::string contentType, Refusal body) {
  refusalType_ = std::move(contentType);
  refusal_ = std::move(body);
}

void LoopbackServer::answerNow(Conn& c, int status) {
  std::string body = refusal_ ? refusal_(status) : std::string(reason(status)) + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
                     "\r\nContent-Type: " + refusalType_ + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + (status == 503 ? "Retry-After: 1\r\n" : "") + "\r\n" + body;
  // A fresh connection's send buffer takes a short answer whole.
  [[maybe_unused]] auto n = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd, SHUT_WR);
  c.ready(Clock::now());
  c.closing = true;
  c.buf.clear();
}

bool LoopbackServer::dispatch(Conn& c) {
  const bool whole = !c.head || declaredBody(*c.head) == 0 || c.body > 0;
  const bool trusted = c.head && c.admission.trusted;
  std::string caller = c.admission.caller;
  if (!trusted && whole) {
    const std::string_view body = c.head && c.body > 0 ? std::string_view(c.buf).substr(c.headLength, c.body) : "";
    caller = kind_ && c.head ? kind_(*c.head, body) : std::string();
  }
  auto held = std::make_shared<Conn>(std::move(c));
  auto run = [this, held] { handle(std::move(*held)); };
  bool taken;
  if (trusted && whole) taken = caller.empty() ? trusted_.submitUnshared(run) : trusted_.submit(caller, run);
  else if (trusted) taken = bodies_.submit(caller, run);
  else if (whole) taken = other_.submit(caller, run);
  else taken = otherBodies_.submit("", run);
  if (taken) return true;
  c = std::move(*held);
  return false;
}

void LoopbackServer::handle(Conn c) {
  Stream strm(c.fd, std::move(c.buf));
  std::function<std::size_t()> consumed = [&strm] { return strm.consumed(); };
  static const RequestHead unparsed;
  const RequestHead& head = c.head ? *c.head : unparsed;
  Current cur{&head, c.headLength, &consumed, &strm.sendBounded};
  current = &cur;
  bool closedByClient = false;
  bool written = process_request(strm, clientCloses(head), closedByClient, nullptr);
  current = nullptr;
  if (!written) return resetNow(c.fd);
  c.ready(Clock::now());
  c.buf = strm.leftover();
  if (cur.ends || closedByClient) {
    // The answer is out: let the client see its end before the socket closes.
    ::shutdown(c.fd, SHUT_WR);
    c.closing = true;
    c.buf.clear();
  }
  giveBack(std::move(c));
}

void LoopbackServer::serve() {
  int listenFd;
  {
    std::lock_guard lock(runMu_);
    listenFd = svr_sock_;
    if (stopping_ || listenFd == INVALID_SOCKET) return;
    serving_ = true;
  }
  ::listen(listenFd, 512);
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  // Out of descriptors: no accepting for a moment.
  auto acceptAgain = Clock::time_point::min();
  std::vector<Conn> conns;
  const std::size_t places = LoopbackServer::places();
  // The connections without a whole head (or answered and closing), and the
  // small bodies still arriving by whose they are, as last counted; each
  // pass of the loop counts them again.
  std::size_t heads = 0, bodies = 0;
  std::map<std::string, int> bodiesOf;
  auto bodyOwner = [](const Conn& c) {
    if (!c.admission.trusted) return std::string("-");
    return c.admission.caller.empty() ? std::string() : "+" + c.admission.caller;
  };
  auto count = [&] {
    heads = bodies = 0;
    bodiesOf.clear();
    for (const auto& c : conns) {
      if (!c.head || c.closing) ++heads;
      else if (c.body > 0) ++bodies, ++bodiesOf[bodyOwner(c)];
    }
  };
  // The small bodies without trust still arriving take at most half the
  // places, so that those of signed callers always find room. Past it the
  // ones silent the longest are answered that the server is busy, a few at a
  // time, and the new one takes a place: bodies that stopped arriving, from
  // however many connections, never keep out one on its way.
  const std::size_t otherBodies = std::max<std::size_t>(1, places / 2);
  auto pushOutOtherBodies = [&, this] {
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const Conn& c = conns[i];
      if (c.fd >= 0 && c.head && !c.closing && c.body > 0 && !c.admission.trusted) waiting.push_back(i);
    }
    if (waiting.empty()) return;
    auto silentSince = [&](std::size_t i) { return std::max(conns[i].bodySince, conns[i].lastArrival); };
    const std::size_t out = std::min(waiting.size(), 1 + otherBodies / 16);
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(out - 1), waiting.end(),
                     [&](std::size_t a, std::size_t b) { return silentSince(a) < silentSince(b); });
    for (std::size_t k = 0; k < out; ++k) answerNow(conns[waiting[k]], 503);
    bodies -= out;
    bodiesOf["-"] -= static_cast<int>(out);
    heads += out;
  };
  // Looks for a whole request in a connection's buffer: its head, and a
  // small body too; true when a worker took it.
  auto headArrived = [&, this](Conn& c) {
    if (c.closing) {
      c.buf.clear();
      return false;
    }
    if (!c.head) {
      // Empty lines before a request are allowed.
      std::size_t skip = 0;
      while (c.buf.compare(skip, 2, "\r\n") == 0) skip += 2;
      if (skip) c.buf.erase(0, skip);
      auto end = c.buf.find("\r\n\r\n");
      if (end == std::string::npos || end + 4 > kMaxHead) {
        if (c.buf.size() > kMaxHead) answerNow(c, 431);
        return false;
      }
      c.headLength = end + 4;
      auto head = std::make_shared<RequestHead>();
      if (parseRequestHead(std::string_view(c.buf).substr(0, c.headLength), *head)) {
        c.admission = trust_(*head);
        std::int64_t body = declaredBody(*head);
        c.head = std::move(head);
        if (body > 0 && static_cast<std::size_t>(body) <= kEarlyBody &&
            c.buf.size() < c.headLength + static_cast<std::size_t>(body)) {
          // A small body still to come holds a place of its own kind.
          const std::string owner = bodyOwner(c);
          if (owner == "-" && static_cast<std::size_t>(bodiesOf[owner]) >= otherBodies) pushOutOtherBodies();
          const bool callerFull = !owner.empty() && owner != "-" && bodiesOf[owner] >= kCallerQueued;
          if (bodies >= places || callerFull) {
            answerNow(c, 503);
            return false;
          }
          ++bodies;
          ++bodiesOf[owner];
        }
        if (body > 0 && static_cast<std::size_t>(body) <= kEarlyBody) {
          c.body = static_cast<std::size_t>(body);
          c.bodySince = c.lastArrival = Clock::now();
        }
      }
    }
    if (c.body > 0 && c.buf.size() < c.headLength + c.body) return false;
    if (!dispatch(c)) {
      answerNow(c, 503);
      return false;
    }
    c.fd = -1;
    return true;
  };
  auto deadlineOf = [](const Conn& c) {
    if (c.closing)
      return std::min(std::max(c.since, c.lastArrival) + clock::scaled(kLinger), c.since + clock::scaled(kBodyGrace));
    if (c.body > 0)
      return std::min(c.lastArrival + clock::scaled(kStall),
                      rateDeadline(c.bodySince, static_cast<std::int64_t>(c.buf.size() - c.headLength)));
    return c.since + clock::scaled(kHeadDeadline);
  };
  // Reads what arrived on c: true when its request was handed on or it
  // closed (c.fd is then -1).
  auto readArrived = [&headArrived](Conn& c) {
    char buf[16 * 1024];
    // The head, or the head and the small body it announced.
    const std::size_t wanted = c.body > 0 ? c.headLength + c.body : kMaxHead + 1;
    for (;;) {
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got > 0) {
        c.lastArrival = Clock::now();
        if (!c.closing) c.buf.append(buf, static_cast<std::size_t>(got));
        if (c.buf.size() >= wanted) break;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0 && errno == EINTR) continue;
      closeNow(c.fd);  // the client closed (or failed)
      c.fd = -1;
      return true;
    }
    return headArrived(c);
  };
  // Every place for a head is taken and one more connection came: first
  // what has arrived is read, so that a request that is here is served, not
  // dropped; if that frees too few places, a few are closed at once (so that
  // a flood of connections costs one pass over them per few, not per one):
  // those already answered, then those silent the longest, whatever arrived
  // on them last (a connection that keeps sending keeps its place, and a
  // fresh one goes last). A connection whose head has arrived is never one
  // of them.
  auto makeRoom = [&] {
    std::vector<pollfd> ready;
    ready.reserve(conns.size());
    for (const auto& c : conns) ready.push_back({c.fd, POLLIN, 0});
    int n;
    do n = ::poll(ready.data(), ready.size(), 0);
    while (n < 0 && errno == EINTR);
    for (std::size_t i = 0; n > 0 && i < conns.size(); ++i)
      if (ready[i].revents) readArrived(conns[i]);
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    count();
    if (heads < places) return;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < conns.size(); ++i)
      if (!conns[i].head || conns[i].closing) candidates.push_back(i);
    auto key = [&](std::size_t i) {
      const Conn& c = conns[i];
      return std::tuple(!c.closing, std::max(c.since, c.lastArrival), c.buf.size());
    };
    if (candidates.empty()) return;
    const std::size_t evict = std::min(candidates.size(), heads - places + 1 + places / 16);
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(evict - 1), candidates.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (std::size_t k = 0; k < evict; ++k) {
      Conn& c = conns[candidates[k]];
      closeNow(c.fd);
      c.fd = -1;
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    heads -= evict;
  };
  while (!stopping_) {
    {
      std::deque<Conn> back;
      {
        std::lock_guard lock(backMu_);
        back.swap(back_);
      }
      for (auto& c : back) {
        if (!headArrived(c)) conns.push_back(std::move(c));
      }
    }
    std::vector<pollfd> fds;
    bool accepting = Clock::now() >= acceptAgain;
    fds.push_back({listenFd, static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    auto next = accepting ? Clock::time_point::max() : acceptAgain;
    for (const auto& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, deadlineOf(c));
    }
    int wait = -1;
    if (next != Clock::time_point::max()) wait = static_cast<int>(std::max<std::int64_t>(0, until(next).count() + 1));
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[1].revents) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
    }
    auto now = Clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (fds[i + 2].revents && readArrived(c)) continue;
      if (c.fd >= 0 && deadlineOf(c) <= now) {
        // A small body that stopped arriving is answered; a head is not.
        if (c.body > 0 && !c.closing) {
          answerNow(c, 408);
          continue;
        }
        closeNow(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    count();
    if (fds[0].revents & POLLIN) {
      // A few at a time, so that what the waiting ones send is read between.
      for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
          acceptAgain = Clock::now() + std::chrono::milliseconds(100);
        if (fd < 0) break;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (heads >= places) makeRoom();
        Conn c;
        c.fd = fd;
        c.since = Clock::now();
        conns.push_back(std::move(c));
        ++heads;
      }
    }
  }
  for (auto& c : conns) closeNow(c.fd);
  ::close(listenFd);
  // The workers end their requests; what they give back is closed.
  trusted_.stop();
  bodies_.stop();
  other_.stop();
  otherBodies_.stop();
  std::lock_guard lock(backMu_);
  for (auto& c : back_) closeNow(c.fd);
  back_.clear();
}

}  // namespace tavio
