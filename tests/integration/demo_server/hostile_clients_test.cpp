// The calls people make while hostile clients press on the server: slow
// bodies from callers not signed in, slow bodies of one signed-in caller,
// floods of connections (at a pace, and as fast as one thread goes), slow
// downloads by anyone and by several signed-in users, password logins back
// to back. While
// each runs, signing in, the health check, another user's profile and
// another user's call with a body are each answered within a bound, and none
// is closed unanswered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/format.h"
#include "server_fixture.h"
#include "test_limits.h"

namespace tavio::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request over a connection of its own: opened, then sent `delay` later
// (as a browser that connects ahead of its request does), and read until the
// server closes it or `bound` passes.
struct Reply {
  int status = 0;  // 0: closed or cut off without an answer
  Json body;
  std::string text;
};
Reply exchange(int port, const std::string& request, std::chrono::milliseconds delay, std::chrono::milliseconds bound) {
  Reply r;
  const auto end = Clock::now() + bound;
  int fd = connectTo(port);
  if (fd < 0) return r;
  std::this_thread::sleep_for(delay);  // the client's own pace, not a wait for the server
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto at = r.text.find("\r\n\r\n");
  if (r.text.rfind("HTTP/1.1 ", 0) != 0 || at == std::string::npos) return r;
  auto parsed = json::parse(std::string_view(r.text).substr(at + 4));
  if (!parsed) return r;  // cut off inside the answer
  r.status = std::atoi(r.text.c_str() + 9);
  r.body = std::move(*parsed);
  return r;
}

std::string request(int port, const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = {}) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!token.empty()) out += "Authorization: Bearer " + token + "\r\n";
  if (method == "POST")
    out += "Content-Type: application/json\r\n" + format("Content-Length: %d\r\n", body.size());
  return out + "\r\n" + body;
}

// Connections opened one after another, each sending `first` (the start of
// a request) and then nothing, many more than the server's places: at a
// steady pace, or as fast as one thread opens them.
class Flood {
 public:
  Flood(int port, std::string first, bool fast) : thread_([=, this] { run(port, first, fast); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  bool started() {
    return waitUntil([&] { return opened_ > 2 * 600; });
  }

 private:
  void run(int port, const std::string& first, bool fast) {
    std::deque<int> held;
    while (!stop_) {
      for (int i = 0; i < 20; ++i) {
        int fd = connectTo(port);
        if (fd < 0) break;
        (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        held.push_back(fd);
        ++opened_;
      }
      while (held.size() > 600) {
        ::close(held.front());
        held.pop_front();
      }
      if (!fast) std::this_thread::sleep_for(20ms);  // the flood's pace, not a wait for anything
    }
    for (int fd : held) ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// Connections that each send a request, read its answer and send the next
// at once (a new connection when the server closed one), for as long as
// they last.
class BackToBack {
 public:
  BackToBack(int port, int count, std::function<std::string(int)> request) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([=, this] { run(port, request); });
  }
  ~BackToBack() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Waits (bounded) until `count` answers came.
  bool answered(int count) {
    return waitUntil([&] { return answered_ >= count; });
  }

 private:
  void run(int port, const std::function<std::string(int)>& request) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);
    cli.set_read_timeout(30, 0);
    while (!stop_) {
      auto res = cli.Post("/api/v1/auth/login", request(sent_++), "application/json");
      if (res) ++answered_;
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, answered_{0};
  std::vector<std::thread> threads_;
};

// Connections that each ask for one large file and then read it a little at
// a time: 64 KiB every 100 ms, so the answer never stalls long and leaves
// above the slowest rate, yet each takes minutes and holds its worker.
class SlowReaders {
 public:
  SlowReaders(int port, int count, const std::string& request) : thread_([=, this] { run(port, count, request); }) {}
  ~SlowReaders() {
    stop_ = true;
    thread_.join();
  }
  // Waits (bounded) until `count` of them are being answered.
  bool reading(int count) {
    return waitUntil([&] { return answered_ >= count; });
  }
  int answered() const { return answered_; }

 private:
  void run(int port, int count, const std::string& request) {
    std::vector<int> fds;
    std::vector<bool> seen(count, false);
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(port);
      if (fd >= 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    std::vector<char> buf(64 * 1024);
    while (!stop_) {
      for (int i = 0; i < count; ++i)
        if (fds[i] >= 0 && ::recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT) > 0 && !seen[i]) {
          seen[i] = true;
          ++answered_;
        }
      std::this_thread::sleep_for(100ms);  // the readers' pace, not a wait for anything
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST(DemoServerUnderHostileClients, RealCallsAreAnsweredWithinTheirBoundWhileEachAttackRuns) {
  DemoServer server;
  const fs::path downloads = server.env()["TAVIO_DOWNLOADS_DIR"];
  fs::create_directories(downloads);
  std::ofstream(downloads / "big.bin").close();
  fs::resize_file(downloads / "big.bin", 256u << 20);  // sparse: zeros read fast
  server.start();
  const int port = server.port();
  const std::string attacker = server.login("13800000051");
  const std::string other = server.login("13800000052");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto slowBody = [&](const std::string& path, const std::string& token, std::size_t length) {
    std::string head = "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                       format("Content-Length: %d\r\n", length);
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    return head + "\r\n";
  };
  // Each attack runs from the moment it is made until it is destroyed.
  struct Row {
    const char* name;
    std::function<std::shared_ptr<void>()> attack;
  };
  std::vector<std::string> users;
  for (int i = 0; i < 5; ++i) users.push_back(server.login(format("138000001%02d", i)));
  auto flood = [&](std::string first, bool fast) {
    return [&, first, fast]() -> std::shared_ptr<void> {
      auto f = std::make_shared<Flood>(port, first, fast);
      EXPECT_TRUE(f->started());
      return f;
    };
  };
  // `count` slow readers of `path` for each token ("": without signing in).
  auto readers = [&](int count, std::string path, std::vector<std::string> tokens) {
    return [&, count, path, tokens]() -> std::shared_ptr<void> {
      auto all = std::make_shared<std::vector<std::unique_ptr<SlowReaders>>>();
      for (const auto& token : tokens) {
        std::string req = "GET " + path + " HTTP/1.1\r\n" + host;
        if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
        all->push_back(std::make_unique<SlowReaders>(port, count, req + "\r\n"));
      }
      // Each is being answered, and together they hold a whole share for
      // one caller, three for several (the rest may wait for room).
      for (auto& r : *all) EXPECT_TRUE(r->reading(1));
      EXPECT_TRUE(waitUntil([&] {
        int n = 0;
        for (auto& r : *all) n += r->answered();
        return n >= std::min<int>(16 * static_cast<int>(tokens.size()), 48);
      }));
      return all;
    };
  };
  auto tricklers = [&](int count, std::size_t length, std::string head) {
    return [&, count, length, head]() -> std::shared_ptr<void> {
      auto t = std::make_shared<Tricklers>(port, std::vector<std::string>(count, std::string(length, ' ')), head, 1s);
      EXPECT_TRUE(t->started());
      return t;
    };
  };
  const Row rows[] = {
      {"60 bodies of 100,000 bytes sent a byte a second without signing in",
       tricklers(60, 100000, slowBody("/api/v1/auth/sms/send", "", 100000))},
      {"60 bodies of 1,000 bytes sent a byte a second without signing in",
       tricklers(60, 1000, slowBody("/api/v1/auth/sms/send", "", 1000))},
      {"80 bodies of 100,000 bytes sent a byte a second by one signed-in user",
       tricklers(80, 100000, slowBody("/api/v1/ai/script/generate", attacker, 100000))},
      {"a flood of connections that each sent one byte", flood("G", false)},
      {"a flood of connections that each sent one byte, as fast as one thread opens them", flood("G", true)},
      {"a flood of waiting small bodies of one signed-in user, as fast as one thread opens them",
       flood(slowBody("/api/v1/ai/script/generate", attacker, 1000) + "{\"prompt\":", true)},
      {"80 downloads of a large file read slowly without signing in", readers(80, "/api/v1/downloads/big.bin", {""})},
      {"80 downloads of the file's address spelled with escapes read slowly without signing in",
       readers(80, "/api/v1/%64ownloads/big.bin", {""})},
      {"five signed-in users each reading 16 downloads of a large file slowly",
       readers(16, "/api/v1/downloads/big.bin", users)},
      {"48 connections sending password logins for unknown phones back to back", [&]() -> std::shared_ptr<void> {
         auto b = std::make_shared<BackToBack>(port, 48, [](int n) {
           return json::encode(Json{{"phone", format("137%08d", n)}, {"password", "0123456789"}});
         });
         EXPECT_TRUE(b->answered(200));
         return b;
       }},
  };
  const auto bound = limit(10s);
  int phone = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto attack = row.attack();
    // Each real call opens its connection a moment before it sends; after
    // one that failed, the row's others are not waited for.
    bool failed = false;
    auto call = [&](const char* what, const std::string& req, int status = 200) {
      if (failed) return Reply{};
      auto started = Clock::now();
      Reply r = exchange(port, req, 50ms, bound);
      failed = r.status != status;
      EXPECT_EQ(r.status, status) << what << " after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                               << " ms: " << r.text.substr(0, 300);
      return r;
    };
    for (int round = 0; round < 2 && !failed; ++round) {
      const std::string number = format("139000000%02d", ++phone);
      Reply sent = call("sending the code", request(port, "POST", "/api/v1/auth/sms/send", "",
                                                    json::encode(Json{{"phone", number}})));
      Json data = sent.body.is_object() ? sent.body.value("data", Json()) : Json();
      std::string code = data.is_object() ? data.value("dev_code", "") : "";
      Reply in = call("signing in", request(port, "POST", "/api/v1/auth/login", "",
                                            json::encode(Json{{"phone", number},
                                                              {"code", code},
                                                              {"device_fingerprint", std::string(64, 'a')},
                                                              {"device_name", "test-host"},
                                                              {"platform", "linux"}})));
      call("the health check", request(port, "GET", "/api/v1/health", ""));
      call("another user's profile", request(port, "GET", "/api/v1/user/profile", other));
      // Read whole and judged: the demo model knows no such prompt.
      call("another user's call", request(port, "POST", "/api/v1/ai/risk/check", other,
                                          R"({"task":"risk","prompt":"一个小故事","project_type":"GENERAL"})"),
           422);
    }
  }
  Answer health = server.get("/api/v1/health");
  EXPECT_TRUE(health.ok()) << health.status << " " << health.code;
}

}  // namespace
}  // namespace tavio::test
