// Hostile request bodies and clients: nesting and values past the JSON
// reader's bounds are refused in the envelope, an object of very many keys is
// read in time, a body past the size bound is refused while it arrives,
// chunked or with a declared length, and clients that trickle their heads or
// bodies hold up nobody and are cut off; the server answers the next request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "colliding_keys.h"
#include "core/format.h"
#include "core/json_limits.h"
#include "server_fixture.h"
#include "test_limits.h"

namespace tavio::test {
namespace {

void expectHealthy(const DemoServer& server) {
  ASSERT_TRUE(server.running());
  Answer health = server.get("/api/v1/health");
  EXPECT_TRUE(health.ok()) << health.status << " " << health.code;
}

TEST(DemoServerBodies, NestingPastTheBoundIsRefusedInTheEnvelope) {
  DemoServer server;
  server.start();
  const std::string token = server.login("13800000031");
  const int max = json::kMaxDepth;
  struct Row {
    const char* path;
    bool withToken;
    std::string body;
  };
  const std::string prompt = R"({"task":"script","prompt":"写一个故事","project_type":"GENERAL","extra":)";
  const Row rows[] = {
      {"/api/v1/ai/script/generate", true, prompt + nested(50000, "[", "]") + "}"},
      {"/api/v1/ai/script/generate", true, nested(100000, R"({"k":)", "}")},
      {"/api/v1/ai/image/generate", true, R"({"prompt":"猫","images":)" + nested(50000, "[", "]") + "}"},
      {"/api/v1/ai/risk/check", true, prompt + nested(max, "[", "]") + "}"},
      {"/api/v1/ai/video/submit", true, std::string(100000, '[')},
      {"/api/v1/auth/login", false, R"({"phone":)" + nested(50000, "[", "]") + "}"},
  };
  auto cl = server.client();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " " + r.body.substr(0, 60));
    httplib::Headers h;
    if (r.withToken) h.emplace("Authorization", "Bearer " + token);
    Answer a = decodeAnswer(cl.Post(r.path, h, r.body, "application/json"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code, "REQUEST_INVALID");
    EXPECT_EQ(a.message, "请求数据的嵌套层数超过 256 层");
    expectHealthy(server);
  }
  // At the bound the body is read and judged as any other.
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  Answer a = decodeAnswer(cl.Post("/api/v1/ai/script/generate", h, prompt + nested(max - 1, "[", "]") + "}",
                                  "application/json"));
  EXPECT_NE(a.message, "请求数据的嵌套层数超过 256 层");
  EXPECT_NE(a.status, 0);
  expectHealthy(server);
}

// A client that sends a large body in pieces while watching for an answer.
struct Sent {
  std::size_t bodyBytes = 0;  // bytes of the body written before the answer came
  std::string answer;         // what the server sent back
  bool closed = false;        // the server ended the connection after its answer
};

Sent sendWhileWatching(int port, const std::string& head, std::size_t total, bool chunked) {
  Sent out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string piece(64 * 1024, ' ');  // white space: a valid start of any JSON text
  const std::string chunk = format("%x\r\n", piece.size()) + piece + "\r\n";
  const std::string& unit = chunked ? chunk : piece;
  std::size_t inUnit = 0;
  bool sending = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Once the whole answer is in, the close is waited for a while only.
  auto answered = [&] {
    auto end = out.answer.find("\r\n\r\n");
    auto len = out.answer.find("Content-Length: ");
    if (end == std::string::npos || len == std::string::npos) return false;
    return out.answer.size() >= end + 4 + std::stoul(out.answer.substr(len + 16));
  };
  std::optional<std::chrono::steady_clock::time_point> answeredAt;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!answeredAt && answered()) answeredAt = std::chrono::steady_clock::now();
    if (answeredAt && std::chrono::steady_clock::now() - *answeredAt > std::chrono::seconds(10)) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      out.closed = true;  // end of stream or reset, after the answer
      break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, unit.data() + inUnit, unit.size() - inUnit, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        sending = false;  // the server is gone from the other end: read what it said
        continue;
      }
      inUnit += static_cast<size_t>(n);
      if (inUnit == unit.size()) {
        inUnit = 0;
        out.bodyBytes += piece.size();
        if (out.bodyBytes >= total) {
          if (chunked) ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
          sending = false;
        }
      }
    }
  }
  ::close(fd);
  return out;
}

TEST(DemoServerBodies, ABodyPastTheSizeBoundIsRefusedWhileItArrives) {
  DemoServer server;
  server.start();
  const std::string token = server.login("13800000032");
  const std::size_t total = 96u << 20;  // what the client would send in all
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  struct Row {
    const char* name;
    std::string head;
    bool chunked;
    int status;
    const char* code;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string cl = format("Content-Length: %d\r\n\r\n", total);
  const Row rows[] = {
      {"chunked to a JSON route", "POST /api/v1/ai/script/generate HTTP/1.1\r\n" + host + auth + json + te, true, 413,
       "REQUEST_TOO_LARGE"},
      {"chunked without a token", "POST /api/v1/ai/image/generate HTTP/1.1\r\n" + host + json + te, true, 413,
       "REQUEST_TOO_LARGE"},
      {"declared length", "POST /api/v1/ai/script/generate HTTP/1.1\r\n" + host + auth + json + cl, false, 413,
       "REQUEST_TOO_LARGE"},
      {"chunked to no route", "POST /api/v1/nothing HTTP/1.1\r\n" + host + json + te, true, 404, "NOT_FOUND"},
      {"chunked upload to an unknown address", "PUT /dev-uploads/none HTTP/1.1\r\n" + host + te, true, 403,
       "SIGNATURE_INVALID"},
      {"chunked with a foreign Host", "POST /api/v1/ai/script/generate HTTP/1.1\r\nHost: attacker.example\r\n" + json + te,
       true, 421, "HOST_INVALID"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Sent s = sendWhileWatching(server.port(), r.head, total, r.chunked);
    EXPECT_EQ(s.answer.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status)) << s.answer.substr(0, 200);
    auto bodyAt = s.answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << s.answer.substr(0, 200);
    auto env = json::parse(std::string_view(s.answer).substr(bodyAt + 4));
    ASSERT_TRUE(env) << s.answer.substr(0, 400);
    EXPECT_EQ((*env)["error"].value("code", ""), r.code);
    EXPECT_NE(s.answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(s.closed) << "the connection ends after the refusal";
    // The answer came while most of the body was still to be sent.
    EXPECT_LT(s.bodyBytes, total / 2) << s.bodyBytes << " bytes sent before the answer";
    expectHealthy(server);
  }
}

// A body of very many keys is read in time linear in its size, so that an
// answer comes within a bounded wait (a reader that looks each key up among
// those before it takes minutes); a body packs at most one value in 16 of its
// bytes (any body 65,536), and one packed tighter is refused before a value is
// built, so that reading it takes a small multiple of its size; all without
// signing in.
TEST(DemoServerBodies, WideBodiesAreReadInTimeOrRefusedInTheEnvelope) {
  DemoServer server;
  server.start();
  std::string manyKeys = R"({"phone":"13800000033")";
  for (int i = 0; i < 300000; ++i) manyKeys += format(R"(,"member-%06d":1)", i);
  manyKeys += "}";
  ASSERT_LT(manyKeys.size(), 8u << 20);  // the bound of a body
  auto zeros = [](const char* phone, std::size_t count) {
    std::string b = format(R"({"phone":"%s","x":[0)", phone);
    for (std::size_t i = 1; i < count; ++i) b += ",0";
    return b + "]}";
  };
  const std::string fewValues = zeros("13800000034", 60000), packedValues = zeros("13800000035", 200000),
                    millionValues = zeros("13800000036", json::kMaxValues + 1);
  std::string tightKeys = R"({"phone":"13800000037")";
  for (int i = 0; i < 300000; ++i) tightKeys += format(R"(,"%d":1)", i);
  tightKeys += "}";
  struct Row {
    const char* name;
    const std::string& body;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"300,000 keys of 18 bytes", manyKeys, 200, ""},
      {"60,000 values of 2 bytes", fewValues, 200, ""},
      {"200,000 values of 2 bytes", packedValues, 400, "请求数据包含的值超过 65536 个"},
      {"a million values", millionValues, 400, format("请求数据包含的值超过 %d 个", millionValues.size() / 16)},
      {"300,000 keys of 10 bytes", tightKeys, 400, format("请求数据包含的值超过 %d 个", tightKeys.size() / 16)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    httplib::Client cl("127.0.0.1", server.port());
    cl.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit(std::chrono::seconds(30))));
    Answer a = decodeAnswer(cl.Post("/api/v1/auth/sms/send", r.body, "application/json"));
    EXPECT_EQ(a.status, r.status) << a.code << " " << a.message;
    EXPECT_EQ(a.message, r.message);
    expectHealthy(server);
  }
}

// A body whose keys were chosen to share one value of the standard library's
// string hash costs the server about what one of ordinary keys does, without
// signing in.
TEST(DemoServerBodies, KeysChosenToCollideAreReadInAboutTheTimeOfOrdinaryKeys) {
  DemoServer server;
  server.start();
  const auto keys = chosenKeys(20000);
  const std::string colliding = objectOf(keys.colliding), ordinary = objectOf(keys.ordinary);
  int phone = 0;
  std::string said;
  EXPECT_TRUE(aboutTheTimeOfOrdinaryKeys(
      [&](bool chosen) {
        // Each body to a phone of its own: a phone's second code waits a minute.
        const std::string body =
            format(R"({"phone":"138000001%02d",)", ++phone) + (chosen ? colliding : ordinary).substr(1);
        httplib::Client cl("127.0.0.1", server.port());
        cl.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit(std::chrono::seconds(120))));
        const double start = server.cpuSeconds();
        Answer a = decodeAnswer(cl.Post("/api/v1/auth/sms/send", body, "application/json"));
        const double took = server.cpuSeconds() - start;
        EXPECT_EQ(a.status, 200) << a.code << " " << a.message;
        return took;
      },
      said))
      << said;
  expectHealthy(server);
}

// Seventy connections that trickle their heads and seventy that trickle
// their bodies (the limits are shortened: a head within 1 s, no stall over
// 0.5 s, a body at its rate after 3 s) take no worker that the health check
// or a signed-in user needs, and the server closes every one of them.
TEST(DemoServerSlowClients, TricklingHeadsAndBodiesHoldUpNobodyAndAreClosed) {
  DemoServer server({}, {{"TAVIO_DEMO_TIME_SCALE", "10"}});
  server.start();
  const std::string token = server.login("13800000035");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string body = R"({"phone":"13800000036"})";
  const std::string head = "POST /api/v1/auth/sms/send HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
                           format("Content-Length: %d\r\n\r\n", body.size());
  Tricklers slowHeads(server.port(), std::vector<std::string>(70, head + body));
  ASSERT_TRUE(slowHeads.started());
  // The head at once, then the body a byte at a time.
  Tricklers slowBodies(server.port(), std::vector<std::string>(70, body), head);
  ASSERT_TRUE(slowBodies.started());

  httplib::Client cl("127.0.0.1", server.port());
  cl.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit(std::chrono::seconds(10))));
  Answer health = decodeAnswer(cl.Get("/api/v1/health"));
  EXPECT_TRUE(health.ok()) << health.status << " " << health.code << ": the health check waited for the slow ones";
  Answer profile = decodeAnswer(cl.Get("/api/v1/user/profile", {{"Authorization", "Bearer " + token}}));
  EXPECT_TRUE(profile.ok()) << profile.status << " " << profile.code;

  EXPECT_TRUE(slowHeads.allClosed()) << slowHeads.closed() << " of 70 trickling heads closed";
  EXPECT_TRUE(slowBodies.allClosed()) << slowBodies.closed() << " of 70 trickling bodies closed";
  expectHealthy(server);
  EXPECT_FALSE(server.login("13800000037").empty());
}

}  // namespace
}  // namespace tavio::test
