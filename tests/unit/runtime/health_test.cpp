/*
 * Runs checkBundledServer against loopback servers that each test sets up and checks which Health
 * value comes back. AnswerServer hands the path and nonce of a request to a test function, which
 * builds a correct answer and may then spoil one part of it. The proof in that answer is an
 * HMAC-SHA256 of the nonce under kKey, and ask() gives the probe the same key, so both sides agree
 * unless a row makes them differ. The last test uses a bare socket instead, for a port that
 * refuses and one that stays silent.
 */
#include "runtime/health.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"

using namespace tavio;
using namespace tavio::runtime;
using namespace std::chrono_literals;

namespace {

const std::string kKey = std::string(64, 'a');

// A loopback server whose health and capabilities answers a test function makes.
class AnswerServer {
 public:
  // (path, nonce) -> status and body
  using Answer = std::function<std::pair<int, std::string>(const std::string& path, const std::string& nonce)>;

  explicit AnswerServer(Answer answer) : answer_(std::move(answer)) {
    // Requests are handled on the server's own threads, so lastTarget_ is written under mu_. The
    // lock is released before answer_ runs, so a slow answer function does not hold up
    // lastTarget().
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        lastTarget_ = req.target;
      }
      auto [status, body] = answer_(req.path, req.get_param_value("nonce"));
      res.status = status;
      res.set_content(body, "application/json");
    };
    svr_.Get("/api/v1/health", h);
    svr_.Get("/api/v1/ai/capabilities", h);
    // Binding happens on the constructing thread, so port() is valid once the constructor returns;
    // only the accept loop moves to the new thread.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, which join() waits for. Destroying a std::thread that
  // is still joinable would terminate the test program.
  ~AnswerServer() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string lastTarget() {
    std::lock_guard lk(mu_);
    return lastTarget_;
  }

 private:
  Answer answer_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string lastTarget_;
};

std::string envelope(Json data) {
  Json j = Json::object();
  j["code"] = "OK";
  j["data"] = std::move(data);
  return json::encode(j);
}

// The proof covers only the nonce, so a test can change any other field and the proof stays valid.
Json healthyData(const std::string& nonce) {
  Json d = Json::object();
  d["status"] = "ok";
  d["service"] = "tavio-ai-server";
  d["demo"] = true;
  d["proof"] = crypto::hmacSha256Hex(kKey, nonce);
  return d;
}

Health ask(int port, bool customerModel = false) {
  return checkBundledServer({port, kKey, customerModel, 500ms});
}

}  // namespace

// The rows separate two kinds of refusal. An answer that looks right but lacks a valid proof is an
// Impostor; one with a wrong status, service, demo flag, HTTP code or shape is Down, even when its
// proof is valid.
TEST(HealthCheck, OnlyAProvenHealthyAnswerIsOurServer) {
  using Edit = std::function<std::pair<int, std::string>(const std::string& nonce)>;
  struct Row {
    const char* name;
    Edit answer;
    Health want;
  };
  // Applies one edit to a correct answer before it is wrapped, so a row fails for that single
  // difference.
  auto with = [](std::function<void(Json&)> f) -> Edit {
    return [f](const std::string& nonce) {
      Json d = healthyData(nonce);
      f(d);
      return std::pair{200, envelope(d)};
    };
  };
  const Row rows[] = {
      {"proven", with([](Json&) {}), Health::Healthy},
      {"no proof", with([](Json& d) { d.erase("proof"); }), Health::Impostor},
      {"proof of another key",
       [](const std::string& nonce) {
         Json d = healthyData(nonce);
         // The nonce is the right one; only the key differs.
         d["proof"] = crypto::hmacSha256Hex(std::string(64, 'b'), nonce);
         return std::pair{200, envelope(d)};
       },
       Health::Impostor},
      {"proof in capital letters",
       with([](Json& d) {
         std::string p = d["proof"];
         // The value is the same hex number, so this row shows that the proof is compared as exact
         // lower-case text.
         for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["proof"] = p;
       }),
       Health::Impostor},
      {"proof of an old nonce", with([](Json& d) { d["proof"] = crypto::hmacSha256Hex(kKey, "0123"); }),
       Health::Impostor},
      {"not a demo server", with([](Json& d) { d["demo"] = false; }), Health::Down},
      {"demo as text", with([](Json& d) { d["demo"] = "true"; }), Health::Down},
      {"another service", with([](Json& d) { d["service"] = "other"; }), Health::Down},
      {"status not ok", with([](Json& d) { d["status"] = "starting"; }), Health::Down},
      {"status 503",
       [](const std::string& nonce) { return std::pair{503, envelope(healthyData(nonce))}; }, Health::Down},
      {"not JSON", [](const std::string&) { return std::pair{200, std::string("<html>")}; }, Health::Down},
      {"data not an object",
       [](const std::string&) { return std::pair{200, std::string(R"({"data":[1]})")}; }, Health::Down},
      {"oversized body",
       [](const std::string& nonce) {
         Json d = healthyData(nonce);
         // The padding is 70 * 1024 = 71680 characters. Every other field is correct, so only the
         // size can turn this answer into Down.
         d["pad"] = std::string(70 * 1024, 'x');
         return std::pair{200, envelope(d)};
       },
       Health::Down},
  };
  for (const auto& row : rows) {
    // Each row gets its own server, destroyed at the end of the iteration, so the captured
    // reference to row never dangles.
    AnswerServer srv([&](const std::string&, const std::string& nonce) { return row.answer(nonce); });
    EXPECT_EQ(ask(srv.port()), row.want) << row.name;
  }
}

TEST(HealthCheck, SendsAFreshNonceToTheRightAddress) {
  AnswerServer srv([](const std::string& path, const std::string& nonce) {
    Json d = healthyData(nonce);
    // A capabilities answer carries no status or service, so the Healthy result further down shows
    // that the probe does not ask for them there.
    if (path == "/api/v1/ai/capabilities") {
      d.erase("status");
      d.erase("service");
      d["text"] = true;
      d["vision"] = true;
    }
    return std::pair{200, envelope(d)};
  });
  // The nonce must be exactly 32 lower-case hex digits, and nothing may follow it.
  const std::regex health(R"(/api/v1/health\?nonce=[0-9a-f]{32})");
  ASSERT_EQ(ask(srv.port()), Health::Healthy);
  const std::string first = srv.lastTarget();
  EXPECT_TRUE(std::regex_match(first, health)) << first;
  ASSERT_EQ(ask(srv.port()), Health::Healthy);
  // The path is the same for both calls, so a different target means a different nonce.
  EXPECT_NE(srv.lastTarget(), first);

  ASSERT_EQ(ask(srv.port(), true), Health::Healthy);
  EXPECT_TRUE(std::regex_match(srv.lastTarget(), std::regex(R"(/api/v1/ai/capabilities\?nonce=[0-9a-f]{32})")));
}

TEST(HealthCheck, CapabilitiesNeedTextAndVision) {
  for (bool vision : {true, false}) {
    AnswerServer srv([&](const std::string&, const std::string& nonce) {
      Json d = Json::object();
      d["demo"] = true;
      d["text"] = true;
      d["vision"] = vision;
      d["proof"] = crypto::hmacSha256Hex(kKey, nonce);
      return std::pair{200, envelope(d)};
    });
    EXPECT_EQ(ask(srv.port(), true), vision ? Health::Healthy : Health::Down);
    // The same answer is not a health answer.
    EXPECT_EQ(ask(srv.port(), false), Health::Down);
  }
}

TEST(HealthCheck, NothingListeningOrNoAnswerIsDown) {
  // A port that nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port. Until listen() is called a connection to it is
  // refused, and keeping the socket bound stops another program from taking the port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_EQ(ask(port), Health::Down);

  // Listening, accepting through the backlog, never answering: the limit ends it.
  ASSERT_EQ(::listen(fd, 4), 0);
  // The kernel completes the connection although accept() is never called, so connecting succeeds
  // and only the 100 ms limit can end the wait for an answer.
  EXPECT_EQ(checkBundledServer({port, kKey, false, 100ms}), Health::Down);
  ::close(fd);
}
