// The HTTP layer against real servers on loopback: trust roots, ALPN, the
// connect and TLS-handshake limits, connection reuse and resends, proxies,
// ranges and cancellation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <thread>

#include "cloud_fixtures.h"
#include "core/clock.h"
#include "core/http.h"
#include "test_env.h"
#include "test_limits.h"

namespace tavio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cloudtest::ConnectProxy;
using cloudtest::ScopedEnv;
using cloudtest::TestServer;

// Every test shares one set of certificates: testCerts creates them with openssl on the first call
// and hands back the same object afterwards.
const cloudtest::Certs& certs() { return cloudtest::testCerts(); }

// The time scale is set through a free function, not per client, so TearDown puts it back to 1 for
// whatever tests follow in the same process. The static helpers build two kinds of client that
// differ in what they trust and in whether they look at the proxy variables.
class HttpTransport : public ::testing::Test {
 protected:
  void SetUp() override { clock::setTimeScale(20); }
  void TearDown() override { clock::setTimeScale(1); }

  // The options both client builders start from. A test that needs more, such as name pins, takes
  // this value, changes it and passes it on. The ALPN test leans on http11Only and the dual-stack
  // test on preferIPv4.
  static http::TransportOptions hardened() {
    http::TransportOptions o;
    o.tls12Floor = true;
    o.http11Only = true;
    o.connectTimeout = 8000ms;
    o.tlsHandshakeTimeout = 12000ms;
    o.preferIPv4 = true;
    return o;
  }
  // Trusts nothing but the PEM text of the test CA and leaves the proxy option unset, which is why
  // the last check of the proxy test expects a direct connection. The options come by value, so
  // setting the trust here does not touch the caller's copy.
  static http::Client privateClient(http::TransportOptions o = hardened()) {
    o.trust.onlyPem = certs().ca.pem();
    return http::Client(http::makeTransport(o), 20000ms);
  }
  // Takes its roots from a bundle file and its proxy from the environment. The environment is read
  // here, while the client is built, so a test must have its ScopedEnv in place before calling
  // this.
  static http::Client publicClient(http::TransportOptions o = hardened()) {
    o.trust.systemBundle = certs().ca.cert;
    o.proxy = http::environmentProxy();
    return http::Client(http::makeTransport(o), 20000ms);
  }
  static http::Request get(const std::string& url) {
    http::Request r;
    r.url = url;
    return r;
  }
};

// Both routes are registered before start() launches the accept thread. The caller has to hold the
// returned pointer for as long as it sends requests, because the destructor stops the server.
std::unique_ptr<TestServer> okServer(const cloudtest::ServerCert& cert) {
  auto s = TestServer::https(cert);
  s->svr().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  s->svr().Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  s->start();
  return s;
}

TEST_F(HttpTransport, PrivateTrustAcceptsItsOwnCAAndOffersOnlyHttp11) {
  auto srv = okServer(certs().server);
  auto resp = privateClient().send(Context::background(), get(srv->base() + "/ok"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "fine");
  // The server stores the list exactly as the client sent it, so a client that also offered h2
  // would show a second entry and fail here.
  EXPECT_EQ(srv->offeredALPN(), (std::vector<std::string>{"http/1.1"}));
}

TEST_F(HttpTransport, PrivateTrustRefusesAServerOfAnotherCA) {
  // This server's certificate is signed by otherCA, which privateClient does not have among its
  // roots.
  auto srv = okServer(certs().foreign);
  bool connected = false;
  auto req = get(srv->base() + "/ok");
  req.onConnected = [&] { connected = true; };
  auto resp = privateClient().send(Context::background(), req);
  ASSERT_FALSE(resp);
  auto* d = http::transportError(resp.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, http::FailKind::Certificate);
  // The TCP connection did come up, since the server had to present its certificate. Connected
  // therefore means that the TLS handshake was finished too, and neither the flag nor the callback
  // may report it after a refused certificate.
  EXPECT_FALSE(d->connected);
  EXPECT_FALSE(connected);
}

// Runs in a private mount namespace where the system CA folder trusts the
// foreign CA (see the parent test below).
TEST_F(HttpTransport, InNamespaceSystemFolderTrustsForeignCA) {
  // The variable carries the port and also acts as the switch: an ordinary run of the whole suite
  // lacks it and skips, while the parent test sets it for its child process.
  const char* port = std::getenv("TAVIO_TEST_FOREIGN_PORT");
  if (!port) GTEST_SKIP() << "runs only inside the namespace started by PrivateTrustIgnoresTheSystemCAFolder";
  std::string url = std::string("https://127.0.0.1:") + port + "/ok";
  // libcurl's own defaults consult the folder: the foreign server is trusted there...
  http::TransportOptions plain;
  // A generous bound: the answer is about trust, and a busy machine is slow.
  auto viaFolder = http::Client(http::makeTransport(plain), 30000ms).send(Context::background(), get(url));
  // This is the control. If the default client did not trust the foreign server, the folder would
  // not be in use, and the refusal of the pinned client below would prove nothing.
  ASSERT_TRUE(viaFolder) << "the mounted CA folder is not in use: " << viaFolder.error().message();
  // ...but never by a client that trusts only its own certificates.
  auto pinned = privateClient().send(Context::background(), get(url));
  ASSERT_FALSE(pinned);
  ASSERT_NE(http::transportError(pinned.error()), nullptr);
  EXPECT_EQ(http::transportError(pinned.error())->kind, http::FailKind::Certificate);
}

TEST_F(HttpTransport, PrivateTrustIgnoresTheSystemCAFolder) {
  auto srv = okServer(certs().foreign);
  // A copy of the system CA folder that also trusts the foreign CA, mounted
  // over the real one in a mount namespace of a child run of this program.
  fs::path folder = test::tempDir("ssl-certs");
  // The closing "true" makes the command return 0 even when some files cannot be copied, so the
  // assert does not depend on a complete or readable system folder.
  ASSERT_EQ(test::shell("cp -a /etc/ssl/certs/. '" + folder.string() + "/' 2>/dev/null; true"), 0);
  // OpenSSL finds a CA in such a folder by file name, which is the hash of the subject plus a
  // number. The certificate must therefore be stored under its own hash, for example 1a2b3c4d.0,
  // and not under its original name.
  std::string hashCmd = "openssl x509 -hash -noout -in '" + certs().otherCA.cert.string() + "'";
  FILE* p = ::popen(hashCmd.c_str(), "r");
  char hash[64] = {0};
  ASSERT_TRUE(p && std::fgets(hash, sizeof hash, p));
  ::pclose(p);
  std::string h(hash);
  // fgets keeps the line end. For "1a2b3c4d\n" the last other character is at index 7, so
  // everything from index 8 is erased.
  h.erase(h.find_last_not_of("\n") + 1);
  // Overwriting avoids an exception in case the copied folder already holds a file of that name.
  fs::copy_file(certs().otherCA.cert, folder / (h + ".0"), fs::copy_options::overwrite_existing);

  // The link is resolved here, in the test process. Inside the shell command /proc/self/exe would
  // name the program that opens it, not this test binary.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The command ends up between double quotes in the sh -c call below, so its paths are wrapped in
  // single quotes only. The log goes to the temporary folder, where the parent can read it after
  // the child's namespace is gone.
  std::string inner = "mount --bind '" + folder.string() + "' /etc/ssl/certs && TAVIO_TEST_FOREIGN_PORT=" +
                      std::to_string(srv->port()) + " exec '" + self +
                      "' --gtest_filter=HttpTransport.InNamespaceSystemFolderTrustsForeignCA >" +
                      (folder / "child.log").string() + " 2>&1";
  // Root may create a mount namespace directly. Other users need -U and -r as well, which make a
  // user namespace and map the caller to root in it, so that mount is permitted. Private
  // propagation keeps the bind mount from reaching the host.
  std::string unshare = ::geteuid() == 0 ? "unshare -m --propagation private" : "unshare -Urm --propagation private";
  // Containers and chroots often refuse mount namespaces; without one the
  // folder cannot be swapped, and nothing here can be shown.
  if (test::shell(unshare + " sh -c \"mount --bind '" + folder.string() + "' /etc/ssl/certs\" >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this machine cannot make a mount namespace (needs root or unprivileged user namespaces)";
  int rc = test::shell(unshare + " sh -c \"" + inner + "\"");
  std::string log = test::readFile(folder / "child.log");
  // The verdict comes from the log and not from the exit code, because a child that merely skipped
  // its test would also exit with 0. Only a run that really passed prints this line with a count
  // of 1.
  ASSERT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos)
      << "child run (needs mount namespaces: root, or unprivileged user namespaces) rc=" << rc << "\n"
      << log;
}

TEST_F(HttpTransport, BacklogFullListenerHitsTheConnectLimit) {
  // With true the listener fills its own accept queue and accepts nobody, so the client's TCP
  // connect stays unanswered and the failure falls into the Connect phase.
  cloudtest::StallingListener full(true);
  auto t0 = std::chrono::steady_clock::now();
  auto resp = privateClient().send(Context::background(), get("https://127.0.0.1:" + std::to_string(full.port()) + "/"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(resp);
  auto* d = http::transportError(resp.error());
  ASSERT_NE(d, nullptr) << resp.error().message();
  EXPECT_EQ(d->kind, http::FailKind::Timeout) << resp.error().message();
  EXPECT_EQ(d->phase, http::Phase::Connect) << resp.error().message();
  EXPECT_FALSE(d->connected);
  EXPECT_LT(took, 5s);  // far below the total limit: the connect limit struck
}

TEST_F(HttpTransport, SilentListenerHitsTheHandshakeLimit) {
  // With false the listener accepts connections but never reads or writes. TCP succeeds and the
  // client's first TLS message gets no reply, so the phase is TLS while connected is still false.
  cloudtest::StallingListener silent(false);
  auto resp = privateClient().send(Context::background(), get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  ASSERT_FALSE(resp);
  auto* d = http::transportError(resp.error());
  ASSERT_NE(d, nullptr) << resp.error().message();
  EXPECT_EQ(d->kind, http::FailKind::Timeout) << resp.error().message();
  EXPECT_EQ(d->phase, http::Phase::TLS) << resp.error().message();
  EXPECT_FALSE(d->connected);
}

// A keep-alive answer, then the connection is dropped at the next request.
std::string keepAliveOK() { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"; }

// The server may already have acted on a POST when the connection dies, so the client has to
// report the failure instead of repeating the request.
TEST_F(HttpTransport, PostOnADroppedPooledConnectionIsNotSentAgain) {
  // Connections and requests are counted from 0, and an empty answer drops the connection. Here
  // the first request on the first connection is answered and the second one is dropped; any later
  // connection would be answered normally.
  cloudtest::ScriptedTlsServer srv(certs().server, [](int conn, int req, const std::string&) {
    return conn == 0 && req == 1 ? std::string() : keepAliveOK();
  });
  auto client = privateClient();
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
  http::Request post;
  post.method = "POST";
  post.url = url;
  post.body = "{}";
  ASSERT_TRUE(client.send(Context::background(), post));
  bool connected = false;
  // Set only for the second send, to show that the callback also fires when a pooled connection is
  // reused and no new handshake takes place.
  post.onConnected = [&] { connected = true; };
  auto second = client.send(Context::background(), post);
  ASSERT_FALSE(second);
  EXPECT_TRUE(connected);
  auto* d = http::transportError(second.error());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->connected);
  // libcurl reconnects by itself after a reused connection dies, but the
  // request does not go out a second time.
  EXPECT_EQ(srv.requestsSeen(), 2);
}

TEST_F(HttpTransport, APostAfterTheServerEndedTheIdleConnectionGoesOutOnAFreshOne) {
  // The server ends each connection after one answer, as one whose keep-alive
  // time ran out while the client was busy elsewhere.
  cloudtest::ScriptedTlsServer srv(
      certs().server, [](int, int, const std::string&) { return keepAliveOK(); }, [](int, int) { return true; });
  auto client = privateClient();
  http::Request post;
  post.method = "POST";
  post.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
  post.body = "{}";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto r = client.send(Context::background(), post);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    // The server raises the counter after it has shut the socket down. Waiting for it ensures that
    // the next POST starts with a connection that has already ended, and not with one that dies
    // while the request is under way.
    ASSERT_TRUE(test::waitUntil([&] { return srv.idleClosed() == i; }, 10s));
  }
  // Three answers, three connections and three requests: each POST used a new connection and none
  // was sent twice.
  EXPECT_EQ(srv.connections(), 3);
  EXPECT_EQ(srv.requestsSeen(), 3);
}

// The same script as in the POST test with the opposite outcome: repeating a GET does no harm, so
// the client opens a second connection and the caller sees only the success.
TEST_F(HttpTransport, GetOnADroppedPooledConnectionIsRetriedOnAFreshOne) {
  cloudtest::ScriptedTlsServer srv(certs().server, [](int conn, int req, const std::string&) {
    return conn == 0 && req == 1 ? std::string() : keepAliveOK();
  });
  auto client = privateClient();
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
  ASSERT_TRUE(client.send(Context::background(), get(url)));
  auto second = client.send(Context::background(), get(url));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(srv.connections(), 2);
}

TEST_F(HttpTransport, CancellationEndsAWaitingRequest) {
  // The server answers only once the request has returned, so nothing but the
  // cancel can end it, however slow the machine.
  std::promise<void> returned;
  // The handler is stored as a std::function, which must be copyable. A plain future is not, a
  // shared one is.
  std::shared_future<void> done = returned.get_future().share();
  std::atomic<bool> arrived{false};
  auto srv = TestServer::https(certs().server);
  srv->svr().Get("/slow", [&arrived, done](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    // The bound keeps the handler from waiting forever should the promise never be fulfilled.
    done.wait_for(std::chrono::seconds(60));
    res.set_content("late", "text/plain");
  });
  srv->start();
  Context ctx = Context::background().child();
  // Cancelling only after the request has arrived makes sure that a waiting request is hit and not
  // one that has yet to be sent.
  std::thread canceller([&] {
    test::waitUntil([&] { return arrived.load(); });
    ctx.cancel();
  });
  auto resp = privateClient().send(ctx, get(srv->base() + "/slow"));
  // Released before the asserts: one of them may return early, and the server's destructor would
  // then wait for a handler that nobody has let go. The join comes first for a similar reason, as
  // destroying a joinable thread ends the program.
  returned.set_value();
  canceller.join();
  ASSERT_TRUE(arrived) << "the request never reached the server";
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), ErrCanceled));
  EXPECT_EQ(http::transportError(resp.error())->kind, http::FailKind::Canceled);
}

TEST_F(HttpTransport, RangeAndBodyLimit) {
  auto srv = TestServer::https(certs().server);
  std::string seenRange;
  srv->svr().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    seenRange = req.get_header_value("Range");
    // The handler supplies the whole file; httplib itself cuts out the requested range and turns
    // the answer into a 206.
    res.set_content("0123456789", "application/octet-stream");
  });
  srv->start();
  auto req = get(srv->base() + "/file");
  // The client puts "bytes=" in front of the range. From offset 5 the file holds "56789", so the
  // server announces 5 bytes; with maxBody 4 the client keeps "5678" and sets bodyOverLimit, and
  // the send still counts as a success.
  req.range = "5-";
  req.maxBody = 4;
  auto resp = privateClient().send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(seenRange, "bytes=5-");
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->header("content-range"), "bytes 5-9/10");
  EXPECT_EQ(resp->contentLength, 5);
  EXPECT_TRUE(resp->bodyOverLimit);
  EXPECT_EQ(resp->body, "5678");
}

TEST_F(HttpTransport, IPv4IsDialledBeforeIPv6) {
  // Both servers have to use one port number, since the URL names only one. The IPv6 server gets
  // any free port and the IPv4 server then asks for the same.
  auto v6 = TestServer::plain("::1");
  v6->svr().Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("v6", "text/plain"); });
  v6->start();
  auto v4 = TestServer::plain("127.0.0.1");
  v4->svr().Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("v4", "text/plain"); });
  ASSERT_GT(v4->svr().bind_to_port("127.0.0.1", v6->port()), false) << "port taken on IPv4";
  // The IPv4 server bypasses TestServer::start(), so its accept loop runs on this local thread,
  // which the test has to stop and join itself.
  std::thread t([&] { v4->svr().listen_after_bind(); });
  std::string pin = "dual.test:" + std::to_string(v6->port()) + ":::1,127.0.0.1";
  http::TransportOptions o = hardened();
  o.resolve = {pin};
  {
    http::Client c(http::makeTransport(o), 5000ms);
    auto resp = c.send(Context::background(), get("http://dual.test:" + std::to_string(v6->port()) + "/who"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "v4");
  }  // its idle connection closes with it
  v4->svr().stop();
  t.join();
  // With nothing on IPv4 the second pass reaches IPv6.
  http::Client c2(http::makeTransport(o), 5000ms);
  auto viaV6 = c2.send(Context::background(), get("http://dual.test:" + std::to_string(v6->port()) + "/who"));
  ASSERT_TRUE(viaV6) << viaV6.error().message();
  EXPECT_EQ(viaV6->body, "v6");
}

TEST(HttpProxyRule, Table) {
  struct Case {
    const char* https;
    const char* http;
    const char* noProxy;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"http://proxy:3128", "", "", "https://mirror.example.test/a", "http://proxy:3128"},
      {"proxy:3128", "", "", "https://mirror.example.test/a", "http://proxy:3128"},
      {"", "http://proxy:3128", "", "https://mirror.example.test/a", ""},
      {"", "http://proxy:3128", "", "http://mirror.example.test/a", "http://proxy:3128"},
      {"http://proxy:3128", "", "", "https://127.0.0.1:8443/", ""},
      {"http://proxy:3128", "", "", "https://127.9.9.9/", ""},
      {"http://proxy:3128", "", "", "https://[::1]:8443/", ""},
      {"http://proxy:3128", "", "", "https://LocalHost/", ""},
      {"http://proxy:3128", "", "*", "https://mirror.example.test/", ""},
      {"http://proxy:3128", "", "example.test", "https://mirror.example.test/", ""},
      {"http://proxy:3128", "", "example.test", "https://example.test/", ""},
      {"http://proxy:3128", "", ".example.test", "https://example.test/", "http://proxy:3128"},
      {"http://proxy:3128", "", ".example.test", "https://mirror.example.test/", ""},
      {"http://proxy:3128", "", "*.example.test", "https://mirror.example.test/", ""},
      {"http://proxy:3128", "", "ample.test", "https://mirror.example.test/", "http://proxy:3128"},
      {"http://proxy:3128", "", " other.test , MIRROR.example.test ", "https://mirror.example.test/", ""},
      {"http://proxy:3128", "", "mirror.example.test:443", "https://mirror.example.test/", ""},
      {"http://proxy:3128", "", "mirror.example.test:8443", "https://mirror.example.test/", "http://proxy:3128"},
      {"http://proxy:3128", "", "10.0.0.0/8", "https://10.1.2.3/", ""},
      {"http://proxy:3128", "", "10.0.0.0/8", "https://11.1.2.3/", "http://proxy:3128"},
      {"http://proxy:3128", "", "192.168.1.5", "https://192.168.1.5:9000/", ""},
      {"http://proxy:3128", "", "192.168.1.5:80", "https://192.168.1.5:9000/", "http://proxy:3128"},
      {"http://proxy:3128", "", "fd00::/8", "https://[fd00::1]/", ""},
  };
  for (const auto& c : cases) {
    // ProxyEnv takes the http value first, whereas a row lists https first, so the two are swapped
    // here.
    http::ProxyEnv env{c.http, c.https, c.noProxy};
    auto target = http::parseUrl(c.target);
    ASSERT_TRUE(target);
    EXPECT_EQ(http::proxyFor(env, *target), c.want) << c.target << " with NO_PROXY=" << c.noProxy;
  }
}

TEST_F(HttpTransport, ProxyFromTheEnvironmentThroughAConnectTunnel) {
  auto srv = okServer(certs().server);
  // The proxy leads every tunnel to this one server, whatever name the client asked for, and
  // records the name.
  ConnectProxy proxy(srv->port());
  const std::string port = std::to_string(srv->port());
  http::TransportOptions o = hardened();
  // The names are not loopback: a direct connection finds them through these pins.
  o.resolve = {"mirror.example.test:" + port + ":127.0.0.1", "api.example.test:" + port + ":127.0.0.1"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string host;
    bool tunnelled;
  };
  // HTTP_PROXY alone does not apply to an https URL, and the two loopback hosts at the end go
  // direct although HTTPS_PROXY is set.
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", proxy.url()}}, "mirror.example.test", true},
      {{{"https_proxy", proxy.url()}}, "mirror.example.test", true},
      {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.test"}}, "mirror.example.test", false},
      {{{"HTTPS_PROXY", proxy.url()}, {"no_proxy", ".example.test"}}, "api.example.test", false},
      {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "mirror.example.test"}}, "api.example.test", true},
      {{{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, "mirror.example.test", false},
      {{{"HTTP_PROXY", proxy.url()}}, "mirror.example.test", false},
      {{{"HTTPS_PROXY", proxy.url()}}, "127.0.0.1", false},
      {{{"HTTPS_PROXY", proxy.url()}}, "localhost", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    // The proxy's list keeps growing over the cases, so each one is judged by the difference. A
    // fresh client per case also means that no pooled tunnel can hide a missing CONNECT.
    size_t before = proxy.tunnels().size();
    auto resp = publicClient(o).send(Context::background(), get("https://" + c.host + ":" + port + "/ok"));
    ASSERT_TRUE(resp) << c.host << ": " << resp.error().message();
    EXPECT_EQ(resp->body, "fine");
    auto tunnels = proxy.tunnels();
    EXPECT_EQ(tunnels.size() - before, c.tunnelled ? 1u : 0u) << c.host << " " << c.env.front().first;
    // EXPECT_EQ does not stop the test, so the size is checked again before back() is called on a
    // list that may be empty.
    if (c.tunnelled && tunnels.size() > before) {
      EXPECT_EQ(tunnels.back(), c.host + ":" + port);
    }
  }
  // A client that trusts only its own authority never uses a proxy.
  ScopedEnv env({{"HTTPS_PROXY", proxy.url()}});
  size_t before = proxy.tunnels().size();
  auto pinned = privateClient(o).send(Context::background(), get("https://mirror.example.test:" + port + "/ok"));
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(proxy.tunnels().size(), before);
}

}  // namespace
}  // namespace tavio
