// A resolver that fails once: the first look-up of a name gets SERVFAIL from
// the DNS server, later ones its address. Such a failure is marked temporary
// and a lone route is tried again; a name the server says does not exist is
// marked permanent and not asked again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apiclient/api_error.h"
#include "apiclient/client.h"
#include "cloud_fixtures.h"
#include "core/http.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;

// A DNS server on 127.0.0.1:53 with one rule per name: "flaky" names fail
// their first A query with SERVFAIL and answer 127.0.0.1 afterwards; every
// other name does not exist.
class FlakyDns {
 public:
  FlakyDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~FlakyDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // A queries seen for a name.
  int queries(const std::string& name) {
    std::lock_guard lk(mu_);
    return seen_[name];
  }

 private:
  void serve() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      // The question: labels up to a zero byte, then type and class.
      size_t i = 12;
      std::string name;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        size_t l = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), std::min(l, static_cast<size_t>(n) - i - 1));
        i += l + 1;
      }
      if (i + 5 > static_cast<size_t>(n)) continue;
      const size_t questionEnd = i + 5;
      const int type = q[i + 1] << 8 | q[i + 2];
      int rcode = 3;  // NXDOMAIN
      bool answer = false;
      if (name.starts_with("flaky")) {
        rcode = 0;
        if (type == 1) {
          std::lock_guard lk(mu_);
          answer = seen_[name]++ > 0;
          if (!answer) rcode = 2;  // SERVFAIL, once
        }
      } else if (type == 1) {
        std::lock_guard lk(mu_);
        seen_[name]++;
      }
      std::string r(reinterpret_cast<char*>(q), questionEnd);
      r[2] = static_cast<char>(0x80 | (q[2] & 0x01));  // an answer; recursion desired as asked
      r[3] = static_cast<char>(0x80 | rcode);           // recursion available
      r[4] = 0, r[5] = 1;                                // one question
      r[6] = 0, r[7] = answer ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (answer) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01", 16);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> seen_;
  std::thread thread_;
};

class DnsRetry : public ::testing::Test {
 protected:
  // Only in namespaces of its own (not those of the process that started it)
  // may the test take port 53 and replace the resolver's configuration.
  static bool ownNamespaces() {
    const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/";
    for (const char* ns : {"mnt", "net"}) {
      std::error_code a, b;
      auto mine = fs::read_symlink(std::string("/proc/self/ns/") + ns, a);
      auto init = fs::read_symlink(parent + ns, b);
      if (a || b || mine == init) return false;
    }
    return true;
  }
  static void SetUpTestSuite() {
    if (!ownNamespaces()) return;
    // The loopback interface of the fresh network namespace starts down.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    ASSERT_TRUE(up) << "cannot bring up the loopback interface: run under unshare --mount --net";
    fs::path conf = test::tempDir("dns") / "resolv.conf";
    test::writeFile(conf, "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n");
    ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << "cannot replace /etc/resolv.conf: " << std::strerror(errno) << " (run under unshare --mount --net)";
  }
  void SetUp() override {
    ASSERT_TRUE(ownNamespaces()) << "run under unshare --mount --net: the test replaces /etc/resolv.conf";
    ASSERT_TRUE(server->bound()) << "port 53 is taken";
  }

  std::unique_ptr<FlakyDns> server = ownNamespaces() ? std::make_unique<FlakyDns>() : nullptr;
};

TEST_F(DnsRetry, AFailedLookUpIsMarkedByWhatTheResolverSaysOfIt) {
  http::Client c(http::makeTransport({}), std::chrono::seconds(20), http::RedirectPolicy{0});
  struct Case {
    std::string host;
    bool temporary;
  };
  for (const Case& k : {Case{"flaky-once.tavio.test", true}, Case{"missing.tavio.test", false}}) {
    http::Request req;
    req.url = "http://" + k.host + ":9/";
    auto r = c.send(Context::background(), req);
    ASSERT_FALSE(r) << k.host;
    const http::TransportError* d = http::transportError(r.error());
    ASSERT_NE(d, nullptr) << r.error().message();
    EXPECT_EQ(d->kind, http::FailKind::DNS) << k.host;
    EXPECT_EQ(d->dnsTemporary, k.temporary) << k.host;
  }
}

TEST_F(DnsRetry, ALoneRouteIsTriedAgainOnlyAfterATemporaryFailure) {
  const std::string flakyHost = "flaky-login.tavio.test", missingHost = "missing-login.tavio.test",
                    onceHost = "missing-once.tavio.test";
  cloudtest::FakeCloud cloud(cloudtest::issueServerCert(cloudtest::testCerts().ca, test::tempDir("cert"), "dns",
                                                        {flakyHost, missingHost, onceHost}));
  cloud.on("POST", "/api/v1/auth/login", cloudtest::FakeCloud::Answer{200, cloudtest::dataEnvelope("{}")});
  const std::string port = cloud.base().substr(cloud.base().rfind(':'));
  Json body = Json::object();
  apiclient::RequestOptions lone;
  lone.loneRoute = true;

  auto flaky = apiclient::Client::NewWithPrivateCA("https://" + flakyHost + port, cloudtest::testCerts().ca.pem());
  ASSERT_TRUE(flaky) << flaky.error().message();
  auto st = flaky->request(Context::background(), "POST", "api/v1/auth/login", "", &body, {}, {}, lone);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(cloud.count("POST", "/api/v1/auth/login"), 1);
  EXPECT_GE(server->queries(flakyHost), 2);

  auto missing = apiclient::Client::NewWithPrivateCA("https://" + missingHost + port, cloudtest::testCerts().ca.pem());
  ASSERT_TRUE(missing) << missing.error().message();
  auto refused = missing->request(Context::background(), "POST", "api/v1/auth/login", "", &body, {}, {}, lone);
  ASSERT_FALSE(refused);
  const apiclient::APIError* e = apiclient::asAPIError(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().message();
  EXPECT_EQ(e->Code, "SERVER_UNAVAILABLE");
  EXPECT_EQ(cloud.count("POST", "/api/v1/auth/login"), 1);
  // No second try of the route: it asked the resolver as often as one try does.
  auto once = apiclient::Client::NewWithPrivateCA("https://" + onceHost + port, cloudtest::testCerts().ca.pem());
  ASSERT_TRUE(once);
  EXPECT_FALSE(once->request(Context::background(), "POST", "api/v1/auth/login", "", &body, {}, {}, {}));
  EXPECT_GT(server->queries(onceHost), 0);
  EXPECT_EQ(server->queries(missingHost), server->queries(onceHost));
}

}  // namespace
}  // namespace tavio
