// The loopback server both roads serve on, over raw sockets: a head that
// trickles and a body that trickles are cut off after their deadlines (the
// test shortens them through the clock's scale), requests without trust
// that hold every worker of their own do not hold up a trusted one, nor
// keep one of another kind from its turn, and past their queue are answered
// busy, floods of connections close no request
// that arrived, small bodies left waiting keep out no body on its way, and
// answers read too slowly are cut off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/loopback_server.h"
#include "test_limits.h"

namespace tavio {
namespace {

using namespace std::chrono_literals;

// The server, with the send buffer its connections take from the listener
// when one is given (the kernel's own otherwise).
class Listener : public LoopbackServer {
 public:
  using LoopbackServer::LoopbackServer;
  void limitSendBuffer(int bytes) { ::setsockopt(svr_sock_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
};

class Server {
 public:
  explicit Server(int sendBuffer = 0) {
    svr_ = std::make_unique<Listener>([](const RequestHead& h) { return h.header("X-Trust") == "1"; });
    // Requests without trust to each path are of a kind of their own.
    svr_->setKinds([](const RequestHead& h, std::string_view) { return std::string(h.path()); });
    svr_->Get("/wait", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.set_content("waited", "text/plain");
    });
    svr_->Get("/now", [](const httplib::Request&, httplib::Response& res) { res.set_content("now", "text/plain"); });
    // A download far larger than any socket buffer.
    svr_->Get("/large", [this](const httplib::Request&, httplib::Response& res) {
      ++downloads_;
      res.set_content_provider(std::size_t{1} << 30, "application/octet-stream",
                               [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string block(64 * 1024, 'x');
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    svr_->Post("/body", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // Refused before a byte of its body is read.
    svr_->Put("/refuse", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      res.status = 403;
      res.set_content("refused", "text/plain");
    });
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (sendBuffer > 0) svr_->limitSendBuffer(sendBuffer);
    thread_ = std::thread([this] { svr_->serve(); });
  }
  ~Server() {
    release();
    svr_->shutdown();
    thread_.join();
  }
  int port() const { return port_; }
  // Downloads of /large begun.
  int downloads() const { return downloads_; }
  // Waits (bounded) until `n` handlers of /wait are blocked.
  bool waitingFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<Listener> svr_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> downloads_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Everything the server sends until it closes, or what came within `wait`.
struct Reply {
  std::string text;
  bool closed = false;
};
Reply readAll(int fd, std::chrono::milliseconds wait) {
  Reply r;
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `s` a byte at a time until the server closes the connection (or `limit` passes).
bool trickleUntilClosed(int fd, std::string_view s, std::chrono::milliseconds every, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    if (i < s.size()) send(fd, s.substr(i, 1));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(every.count())) > 0) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  return false;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock::setTimeScale(10); }  // head 1 s, body grace 3 s, linger 0.2 s
  void TearDown() override { clock::setTimeScale(1); }
};

TEST_F(LoopbackServerTest, TricklingHeadsAndBodiesAreCutOffAfterTheirDeadlines) {
  Server s;
  const std::string head = "GET /now HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(trickleUntilClosed(fd, head, 100ms, 60s)) << "the head's deadline closes the connection";
  ::close(fd);

  // A body that keeps arriving, far slower than the slowest allowed.
  fd = connectTo(s.port());
  send(fd, "POST /body HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_TRUE(trickleUntilClosed(fd, std::string(1000, 'b'), 100ms, 60s)) << "the body's deadline closes it";
  ::close(fd);

  // A body that arrives at once is read whole.
  fd = connectTo(s.port());
  send(fd, "POST /body HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
               std::string(1000, 'b'));
  Reply r = readAll(fd, 30s);
  EXPECT_TRUE(r.closed);
  EXPECT_NE(r.text.find("\r\n\r\n1000"), std::string::npos) << r.text;
  ::close(fd);
}

TEST_F(LoopbackServerTest, RequestsWithoutTrustHoldingAllTheirWorkersDoNotHoldUpATrustedOneNorAnotherKind) {
  Server s;
  std::vector<int> held;
  for (int i = 0; i < LoopbackServer::kOtherWorkers + 4; ++i) {
    int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    send(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    held.push_back(fd);
  }
  ASSERT_TRUE(s.waitingFor(LoopbackServer::kOtherWorkers));
  // Past the workers and the queue, a request is answered that the server is
  // busy, not closed without a word.
  for (int i = LoopbackServer::kOtherWorkers + 4; i < LoopbackServer::kOtherWorkers + LoopbackServer::kOtherQueued; ++i) {
    int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    send(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    held.push_back(fd);
  }
  int busy = connectTo(s.port());
  send(busy, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply refused = readAll(busy, 30s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.text.rfind("HTTP/1.1 503", 0), 0u) << refused.text;
  ::close(busy);
  // One of another kind waits in a queue of its own, and takes its turn.
  int otherKind = connectTo(s.port());
  send(otherKind, "GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  int fd = connectTo(s.port());
  send(fd, "GET /now HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\nConnection: close\r\n\r\n");
  Reply r = readAll(fd, 30s);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.text.rfind("HTTP/1.1 200", 0), 0u) << r.text;
  ::close(fd);

  // The held ones are answered once their handlers go on, and the other kind's.
  s.release();
  Reply turn = readAll(otherKind, 30s);
  EXPECT_EQ(turn.text.rfind("HTTP/1.1 200", 0), 0u) << turn.text;
  ::close(otherKind);
  for (int h : held) {
    Reply w = readAll(h, 30s);
    EXPECT_NE(w.text.find("waited"), std::string::npos);
    ::close(h);
  }
}

// Connections opened in bursts, far past the server's waiting places (a
// burst lands in the listener's queue at once), kept open without sending
// more than `first`: the trusted calls made meanwhile are all answered,
// because what has arrived is read before a place is freed, and the
// connection that has waited longest goes first, so a fresh one is not
// pushed out before its request arrives. One row opens some 16,000
// connections a second that send nothing, with calls whose heads arrive at
// once; the other opens connections that each sent one byte of a request
// line, with calls that connect a moment before they send (as a browser's
// preconnect does). A third opens connections that each sent the head of a
// small body without trust and a few bytes of it, far more than the places
// such bodies may take (they stall after 0.5 s here), with calls without
// trust whose body follows their head 20 ms later: the bodies silent the
// longest give up their places to one on its way.
TEST_F(LoopbackServerTest, UnderAFloodOfConnectionsTheCallsMadeMeanwhileAllSucceed) {
  struct Row {
    const char* name;
    int burst;
    std::size_t held;
    std::chrono::milliseconds pace;
    std::string first;
    std::chrono::milliseconds delay;
    int calls;
    std::string call = "GET /now HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\nConnection: close\r\n\r\n";
    std::string body = {};  // sent 20 ms after the call's head
  };
  const Row rows[] = {
      {"connections that send nothing", 500, 1500, 30ms, "", 0ms, 600},
      {"connections that each sent one byte", 20, 600, 20ms, "G", 50ms, 40},
      {"small bodies without trust left waiting", 100, 1500, 20ms,
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"a\":", 0ms, 40,
       "POST /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'b')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(s.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::thread flood([&] {
      std::deque<int> held;
      while (!stop) {
        for (int i = 0; i < row.burst; ++i) {
          int fd;
          if (row.first.empty()) {
            // Completed by the kernel by itself.
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd >= 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
          } else {
            fd = connectTo(s.port());
            if (fd >= 0) send(fd, row.first);
          }
          if (fd < 0) break;
          ++opened;
          held.push_back(fd);
        }
        while (held.size() > row.held) {
          ::close(held.front());
          held.pop_front();
        }
        std::this_thread::sleep_for(row.pace);  // the flood's pace, not a wait for anything
      }
      for (int fd : held) ::close(fd);
    });
    EXPECT_TRUE(test::waitUntil([&] { return opened > 2 * static_cast<int>(LoopbackServer::kMaxWaiting); }));
    int failed = 0;
    std::string last;
    for (int i = 0; i < row.calls; ++i) {
      int fd = connectTo(s.port());
      if (fd < 0) {
        ++failed;
        continue;
      }
      std::this_thread::sleep_for(row.delay);  // the client's own pace
      send(fd, row.call);
      if (!row.body.empty()) {
        std::this_thread::sleep_for(20ms);  // the client's own pace
        send(fd, row.body);
      }
      Reply r = readAll(fd, 30s);
      if (r.text.rfind("HTTP/1.1 200", 0) != 0) {
        ++failed;
        last = r.text;
      }
      ::close(fd);
    }
    const int during = opened;
    stop = true;
    flood.join();
    EXPECT_EQ(failed, 0) << "of " << row.calls << " calls, while " << during
                         << " connections were opened; last answer: " << last;
  }
}

// Readers that take a large answer a little at a time, one on every trusted
// worker. With the kernel's send buffers (megabytes on loopback) a reader
// slower than the slowest rate leaves the server unable to write for longer
// than the stall limit (0.5 s here); with a small send buffer, a little
// taken often enough lets the server write at every moment, and only the
// slowest rate ends the answer, once it falls behind after its grace (3 s
// here). Either way each answer is cut off and its connection reset (so
// that what the socket still holds does not keep it going), and the workers
// they held serve a trusted call on a fresh connection.
TEST_F(LoopbackServerTest, AnswersReadSlowlyOnEveryWorkerAreCutOffAndTheWorkersServeAgain) {
  struct Row {
    const char* name;
    int sendBuffer;  // 0: the kernel's own
  };
  const Row rows[] = {{"the kernel's send buffers", 0}, {"a small send buffer", 64 * 1024}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Server s(row.sendBuffer);
    struct Reader {
      int fd;
      std::size_t got = 0;
      bool ended = false;
    };
    std::vector<Reader> readers;
    for (int i = 0; i < LoopbackServer::kTrustedWorkers; ++i) {
      // A modest receive window, so that little of the answer waits on the
      // readers' side.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int window = 128 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(s.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      send(fd, "GET /large HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\n\r\n");
      readers.push_back({fd});
    }
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::thread reading([&] {
      // A quarter of the slowest rate (scaled), a piece every 20 ms.
      constexpr auto every = 20ms;
      const std::size_t piece = static_cast<std::size_t>(LoopbackServer::kSlowest * 10 / 4 * every.count() / 1000);
      std::vector<char> buf(piece);
      while (!stop) {
        std::this_thread::sleep_for(every);  // the readers' pace
        std::lock_guard lock(mu);
        for (auto& r : readers) {
          for (std::size_t taken = 0; !r.ended && taken < piece;) {
            ssize_t n = ::recv(r.fd, buf.data(), piece - taken, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
              r.ended = true;
            } else {
              taken += static_cast<std::size_t>(n);
              r.got += static_cast<std::size_t>(n);
            }
          }
        }
      }
    });
    auto ended = [&] {
      std::lock_guard lock(mu);
      return static_cast<int>(std::count_if(readers.begin(), readers.end(), [](const Reader& r) { return r.ended; }));
    };
    EXPECT_TRUE(test::waitUntil([&] { return s.downloads() == LoopbackServer::kTrustedWorkers; }));
    int fd = connectTo(s.port());
    ASSERT_GE(fd, 0);
    send(fd, "GET /now HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\nConnection: close\r\n\r\n");
    Reply r = readAll(fd, test::limit(30s));
    ::close(fd);
    EXPECT_EQ(r.text.rfind("HTTP/1.1 200", 0), 0u) << "a trusted call still waits behind slow readers: " << r.text;
    EXPECT_TRUE(test::waitUntil([&] { return ended() == LoopbackServer::kTrustedWorkers; }))
        << ended() << " of " << LoopbackServer::kTrustedWorkers << " slow readers were cut off";
    stop = true;
    reading.join();
    for (const auto& rd : readers) {
      EXPECT_GT(rd.got, 0u);
      ::close(rd.fd);
    }
  }
}

TEST_F(LoopbackServerTest, AnUploadRefusedBeforeItsBodyIsReadStillReachesItsClient) {
  Server s;
  int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  // The client sends its whole body before it reads the answer, as HTTP
  // clients do; the body keeps arriving well past the linger (0.2 s here).
  const std::size_t total = 4 << 20, piece = 256 << 10;
  send(fd, "PUT /refuse HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  const std::string chunk(piece, 'u');
  bool sent = true;
  for (std::size_t done = 0; sent && done < total; done += piece) {
    std::this_thread::sleep_for(80ms);
    for (std::size_t off = 0; off < piece;) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) {
        sent = false;
        break;
      }
      ssize_t n = ::send(fd, chunk.data() + off, piece - off, MSG_NOSIGNAL);
      if (n <= 0) {
        sent = false;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  EXPECT_TRUE(sent) << "the server cut the body off while it was still arriving";
  Reply r = readAll(fd, 30s);
  ::close(fd);
  EXPECT_EQ(r.text.rfind("HTTP/1.1 403", 0), 0u) << r.text;
  EXPECT_TRUE(r.closed);
}

}  // namespace
}  // namespace tavio
