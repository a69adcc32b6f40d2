// The calls people make while hostile clients press on the server: slow
// bodies from callers not signed in, slow bodies of one signed-in caller,
// floods of connections (at a pace, and as fast as one thread goes), floods
// of small bodies left waiting, slow downloads by anyone and by several
// signed-in users, password logins and registrations back to back (from
// the program's own address, and each from an address of its own), wrong
// passwords for unknown phones, wrong codes for a victim's phone sent by
// another, a phone's code asked for every second by another client. While
// each runs, signing in (once with its body a moment after its head), the
// health check, another user's profile and another user's call with a body
// are each answered within a bound, and none is closed unanswered; after
// the attacks on sign-in, their victim signs in. And an owner who asks for
// a code signs in with it every time while others send wrong codes and wrong
// passwords for the owner's phone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.h"
#include "server_fixture.h"
#include "test_limits.h"

namespace tavio::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connection to the loopback port from `from` (any address of 127/8), or -1.
int connectFrom(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request over a connection of its own: opened, then sent `delay` later
// (as a browser that connects ahead of its request does), its body
// `bodyAfter` after its head when that is not zero, and read until the
// server closes it or `bound` passes.
struct Reply {
  int status = 0;  // 0: closed or cut off without an answer
  Json body;
  std::string text;
};
Reply exchange(int port, const std::string& request, std::chrono::milliseconds delay, std::chrono::milliseconds bound,
               std::chrono::milliseconds bodyAfter = {}) {
  Reply r;
  const auto end = Clock::now() + bound;
  int fd = connectTo(port);
  if (fd < 0) return r;
  std::this_thread::sleep_for(delay);  // the client's own pace, not a wait for the server
  std::size_t head = bodyAfter.count() > 0 ? request.find("\r\n\r\n") + 4 : request.size();
  (void)::send(fd, request.data(), head, MSG_NOSIGNAL);
  if (head < request.size()) {
    std::this_thread::sleep_for(bodyAfter);  // the client's own pace
    (void)::send(fd, request.data() + head, request.size() - head, MSG_NOSIGNAL);
  }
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

std::string smsSendRequest(int port, const std::string& phone) {
  return request(port, "POST", "/api/v1/auth/sms/send", "", json::encode(Json{{"phone", phone}}));
}

// A sign-in with `body`'s phone and code or password, from a device.
std::string signInRequest(int port, Json body) {
  body["device_fingerprint"] = std::string(64, 'a');
  body["device_name"] = "test-host";
  body["platform"] = "linux";
  return request(port, "POST", "/api/v1/auth/login", "", json::encode(body));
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

// Connections that each send a POST to `path`, read its answer and send the
// next at once (a new connection when the server closed one), for as long as
// they last: from 127.0.0.1, or when `varied` each from an address of 127/8
// of its own, a new one each time it connects.
class BackToBack {
 public:
  BackToBack(int port, int count, std::string path, std::function<std::string(int)> body, bool varied = false) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([=, this] { run(port, i, path, body, varied); });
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
  void run(int port, int i, const std::string& path, const std::function<std::string(int)>& body, bool varied) {
    int fd = -1;
    for (int connects = 0; !stop_;) {
      if (fd < 0) {
        ++connects;
        fd = connectFrom(port, varied ? format("127.%d.%d.%d", 2 + i % 200, connects % 250, 1 + i / 200)
                                      : std::string("127.0.0.1"));
        if (fd < 0) continue;
      }
      std::string b = body(sent_++);
      std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n" + format("Content-Length: %d\r\n\r\n", b.size()) + b;
      bool keep = false;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) && answer(fd, keep))
        ++answered_;
      if (!keep) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  // Reads one whole answer; `keep` when the connection stays open after it.
  bool answer(int fd, bool& keep) {
    std::string text;
    std::size_t end = std::string::npos, length = 0;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      text.append(buf, static_cast<std::size_t>(n));
      if (end == std::string::npos && (end = text.find("\r\n\r\n")) != std::string::npos) {
        std::string head = text.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length:");
        length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
        keep = head.find("connection: close") == std::string::npos;
      }
      if (end != std::string::npos && text.size() >= end + 4 + length) return true;
    }
    return false;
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

// One client that sends the request `next(n)` makes, each over a connection
// of its own, one every `every` from its start (at once when it fell behind),
// and keeps their answers, for as long as it lasts.
class Paced {
 public:
  Paced(int port, std::chrono::milliseconds every, std::function<std::string(int)> next,
        std::chrono::milliseconds bound)
      : thread_([=, this] { run(port, every, next, bound); }) {}
  ~Paced() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  // Waits (bounded) until `count` answers of 200 came.
  bool answered(int count) {
    return waitUntil([&] { return answeredSoFar() >= count; });
  }
  int answeredSoFar() {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(replies_.begin(), replies_.end(), [](const Reply& r) { return r.status == 200; }));
  }
  std::vector<Reply> replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }

 private:
  void run(int port, std::chrono::milliseconds every, const std::function<std::string(int)>& next,
           std::chrono::milliseconds bound) {
    auto at = Clock::now();
    std::unique_lock lock(mu_);
    for (int n = 0; !stop_; ++n) {
      lock.unlock();
      Reply r = exchange(port, next(n), 0ms, bound);
      lock.lock();
      replies_.push_back(std::move(r));
      at += every;
      stopped_.wait_until(lock, at, [&] { return stop_; });  // the client's pace, not a wait for the server
    }
  }
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::vector<Reply> replies_;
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
  const auto bound = limit(10s);
  // One real call over a connection of its own, its answer expected to have
  // `status`.
  using Call = std::function<Reply(const char* what, const std::string& request, int status)>;
  // Each attack runs from the moment it is made until it is destroyed; a
  // row's own calls are made after the calls of every row.
  struct Row {
    const char* name;
    std::function<std::shared_ptr<void>()> attack;
    std::function<void(const Call&)> then = nullptr;
  };
  auto smsSend = [&](const std::string& phone) { return smsSendRequest(port, phone); };
  auto signIn = [&](Json body) { return signInRequest(port, std::move(body)); };
  // A phone whose owner signs in with its password, and one whose owner
  // signs in with an SMS code.
  const Json owner = {{"phone", "13800000053"}, {"password", "主人的密码12"}};
  const std::string victim = "13800000054";
  // A phone whose code another client keeps asking for.
  const std::string askedFor = "13800000055";
  std::shared_ptr<Paced> asker;
  ASSERT_TRUE(server.post("/api/v1/auth/register", owner).ok());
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
  // Connections sending calls that each cost a password hash, back to back,
  // each from an address of its own.
  auto hashing = [&](std::string path, std::string prefix) {
    return [&, path, prefix]() -> std::shared_ptr<void> {
      auto b = std::make_shared<BackToBack>(port, 160, path, [prefix](int n) {
        return json::encode(Json{{"phone", format("%s%08d", prefix, n)}, {"password", "0123456789"}});
      }, true);
      EXPECT_TRUE(b->answered(400));
      return b;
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
         auto b = std::make_shared<BackToBack>(port, 48, "/api/v1/auth/login", [](int n) {
           return json::encode(Json{{"phone", format("137%08d", n)}, {"password", "0123456789"}});
         });
         EXPECT_TRUE(b->answered(200));
         return b;
       }},
      {"wrong passwords for unknown phones from the program's own address, then the right password of another phone",
       [&]() -> std::shared_ptr<void> {
         // Each is refused as wrong (once the hashes of the row before are done).
         for (int i = 0; i < 20; ++i) {
           const std::string wrong = signIn({{"phone", format("134000000%02d", i)}, {"password", "0123456789"}});
           Reply r;
           EXPECT_TRUE(waitUntil([&] { return (r = exchange(port, wrong, 0ms, bound)).status != 503; }));
           EXPECT_EQ(r.status, 401) << r.text.substr(0, 300);
         }
         return nullptr;
       },
       [&](const Call& call) { call("the owner's password", signIn(owner), 200); }},
      {"wrong codes for a victim's phone from another client, then the victim's code", [&]() -> std::shared_ptr<void> {
         EXPECT_EQ(exchange(port, smsSend(victim), 0ms, bound).status, 200);
         for (int i = 0; i < 5; ++i)
           EXPECT_EQ(exchange(port, signIn({{"phone", victim}, {"code", "abcdef"}}), 0ms, bound).status, 401);
         return nullptr;
       },
       [&](const Call& call) {
         Reply sent = call("the victim's code", smsSend(victim), 200);
         Json data = sent.body.is_object() ? sent.body.value("data", Json()) : Json();
         std::string code = data.is_object() ? data.value("dev_code", "") : "";
         call("the victim signing in", signIn({{"phone", victim}, {"code", code}}), 200);
       }},
      {"another client asking a phone's code every second, while the phone's owner asks for it and signs in",
       [&]() -> std::shared_ptr<void> {
         asker = std::make_shared<Paced>(port, 1s, [ask = smsSend(askedFor)](int) { return ask; }, bound);
         EXPECT_TRUE(asker->answered(1));
         return asker;
       },
       [&](const Call& call) {
         // The owner asks once, and again after the other client asked once more.
         for (int ask = 0; ask < 2; ++ask) {
           const int before = asker->answeredSoFar();
           Reply sent = call("the owner's code", smsSend(askedFor), 200);
           Json data = sent.body.is_object() ? sent.body.value("data", Json()) : Json();
           std::string code = data.is_object() ? data.value("dev_code", "") : "";
           EXPECT_FALSE(code.empty());
           if (ask == 1) call("the owner signing in", signIn({{"phone", askedFor}, {"code", code}}), 200);
           else EXPECT_TRUE(asker->answered(before + 2));
         }
         asker.reset();  // the row's attack ends with the row
       }},
      {"160 connections sending registrations back to back, each from an address of its own",
       hashing("/api/v1/auth/register", "136")},
      {"160 connections sending password logins back to back, each from an address of its own",
       hashing("/api/v1/auth/login", "135")},
      {"a flood of waiting small bodies without signing in, as fast as one thread opens them",
       flood(slowBody("/api/v1/auth/sms/send", "", 1000) + "{\"phone\":", true)},
  };
  int phone = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto attack = row.attack();
    // Each real call opens its connection a moment before it sends; after
    // one that failed, the row's others are not waited for.
    bool failed = false;
    // The second round's sign-in sends its body a moment after its head.
    auto bodyAfter = 0ms;
    Call call = [&](const char* what, const std::string& req, int status) {
      if (failed) return Reply{};
      auto started = Clock::now();
      Reply r = exchange(port, req, 50ms, bound, bodyAfter);
      failed = r.status != status;
      EXPECT_EQ(r.status, status) << what << " after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                               << " ms: " << r.text.substr(0, 300);
      return r;
    };
    for (int round = 0; round < 2 && !failed; ++round) {
      const std::string number = format("139000000%02d", ++phone);
      Reply sent = call("sending the code", smsSend(number), 200);
      Json data = sent.body.is_object() ? sent.body.value("data", Json()) : Json();
      std::string code = data.is_object() ? data.value("dev_code", "") : "";
      bodyAfter = round == 1 ? 20ms : 0ms;
      call(round == 1 ? "signing in, the body 20 ms after the head" : "signing in",
           signIn({{"phone", number}, {"code", code}}), 200);
      bodyAfter = 0ms;
      call("the health check", request(port, "GET", "/api/v1/health", ""), 200);
      call("another user's profile", request(port, "GET", "/api/v1/user/profile", other), 200);
      // Read whole and judged: the demo model knows no such prompt.
      call("another user's call", request(port, "POST", "/api/v1/ai/risk/check", other,
                                          R"({"task":"risk","prompt":"一个小故事","project_type":"GENERAL"})"),
           422);
    }
    if (row.then) row.then(call);
  }
  Answer health = server.get("/api/v1/health");
  EXPECT_TRUE(health.ok()) << health.status << " " << health.code;
}

// A client that knows the owner's phone sends it wrong codes twice a second
// for 90 s, never asking for one, and another sends it a wrong password
// eight times a minute, which soon keeps its password sign-in paused;
// meanwhile the owner asks for a code six times and types it 4-5 s later.
TEST(DemoServerUnderHostileClients, WrongCodesAndWrongPasswordsForAPhoneNeverKeepItsOwnerFromSigningInByCode) {
  DemoServer server;
  server.start();
  const int port = server.port();
  const auto bound = limit(10s);
  const std::string phone = "13800000061";
  ASSERT_TRUE(server.post("/api/v1/auth/register", {{"phone", phone}, {"password", "主人的密码12"}}).ok());
  const std::string right = server.secret("TAVIO_DEV_SMS_CODE");
  ASSERT_EQ(right.size(), 6u);
  // Near misses of the right code and codes of other forms, none of them it.
  auto digitAt = [&](std::size_t i) {
    std::string c = right;
    c[i] = static_cast<char>('0' + (c[i] - '0' + 1) % 10);
    return c;
  };
  std::string wide;
  for (char d : right) wide += "\xEF\xBC" + std::string(1, static_cast<char>('\x90' + (d - '0')));
  const std::vector<std::string> wrong = {digitAt(5), digitAt(0), right.substr(0, 5), right + "0",
                                          right.substr(0, 3) + " " + right.substr(3), wide, "abcdef"};
  auto guesser = std::make_unique<Paced>(port, 500ms, [&](int n) {
    return signInRequest(port, {{"phone", phone}, {"code", wrong[static_cast<std::size_t>(n) % wrong.size()]}});
  }, bound);
  auto sender = std::make_unique<Paced>(port, 7500ms, [&](int) {
    return signInRequest(port, {{"phone", phone}, {"password", "别人猜的密码12"}});
  }, bound);
  const auto start = Clock::now();
  int signedIn = 0;
  for (int ask = 0; ask < 6; ++ask) {
    SCOPED_TRACE(format("ask %d", ask + 1));
    std::this_thread::sleep_until(start + 5s + ask * 15s);  // the owner's pace, not a wait for the server
    Reply sent = exchange(port, smsSendRequest(port, phone), 0ms, bound);
    EXPECT_EQ(sent.status, 200) << sent.text.substr(0, 300);
    Json data = sent.body.is_object() ? sent.body.value("data", Json()) : Json();
    const std::string code = data.is_object() ? data.value("dev_code", "") : "";
    EXPECT_EQ(code, right);
    std::this_thread::sleep_for(4s + ask * 200ms);  // the owner's typing
    Reply in = exchange(port, signInRequest(port, {{"phone", phone}, {"code", code}}), 0ms, bound);
    EXPECT_EQ(in.status, 200) << in.text.substr(0, 300);
    if (in.status == 200) ++signedIn;
  }
  std::this_thread::sleep_until(start + 90s);  // the attacks' length
  const std::vector<Reply> guesses = guesser->replies(), passwords = sender->replies();
  guesser.reset();
  sender.reset();
  EXPECT_EQ(signedIn, 6);
  // Every guess was answered as wrong, and they kept coming all along.
  EXPECT_GE(guesses.size(), 90u);
  for (const Reply& r : guesses) {
    const Json error = r.body.is_object() ? r.body.value("error", Json()) : Json();
    const std::string code = error.is_object() ? error.value("code", "") : "";
    if (r.status != 401 || code != "SMS_CODE_INVALID") {
      ADD_FAILURE() << "a wrong code answered " << r.status << ": " << r.text.substr(0, 300);
      break;
    }
  }
  // Every wrong password was refused, the later ones while the phone's
  // password sign-in paused.
  int paused = 0;
  for (const Reply& r : passwords) {
    paused += r.status == 429;
    EXPECT_TRUE(r.status == 401 || r.status == 429) << r.text.substr(0, 300);
  }
  EXPECT_GT(paused, 0);
}

}  // namespace
}  // namespace tavio::test
