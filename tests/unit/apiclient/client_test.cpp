// The cloud client against HTTPS servers on loopback: address rules, the
// response envelope and its error codes, headers, endpoint addresses,
// failover over the routes and route selection.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "cloud_fixtures.h"
#include "core/clock.h"
#include "test_env.h"
#include "test_limits.h"

namespace tavio::apiclient {
namespace {

using namespace std::chrono_literals;
using cloudtest::ScriptedTlsServer;
using cloudtest::StallingListener;
using cloudtest::TestServer;
using cloudtest::testCerts;

// Runs each test at clock scale 20 and sets the scale back to 1 afterwards, so that tests without
// this fixture in the same program are not left with it.
class CloudClient : public ::testing::Test {
 protected:
  void SetUp() override { clock::setTimeScale(20); }
  void TearDown() override { clock::setTimeScale(1); }
};

// An error of another kind fails the test here and yields an empty APIError, so the caller's field
// checks can still run without meeting a null pointer.
const APIError& apiErr(const Error& e) {
  static const APIError none{};
  const APIError* a = asAPIError(e);
  EXPECT_NE(a, nullptr) << e.message();
  return a ? *a : none;
}

Client privateClient(const std::string& address) {
  auto c = Client::NewWithPrivateCA(address, testCerts().ca.pem());
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

std::string url(int port, const std::string& host = "127.0.0.1") { return "https://" + host + ":" + std::to_string(port); }

TEST(ServerAddress, Rules) {
  struct Case {
    const char* address;
    const char* code;  // empty: accepted
    const char* stored;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:9000/api/", "", "http://LocalHost:9000/api"},
      {"  https://cloud.example.com/ ", "", "https://cloud.example.com"},
      {"http://127.0.0.2:8080", "", "http://127.0.0.2:8080"},
      {"http://[::1]:8080/", "", "http://[::1]:8080"},
      {"http://192.168.1.5:8080", "SERVER_URL_INSECURE", ""},
      {"ftp://files.example.com", "SERVER_URL_INVALID", ""},
      {"", "SERVER_URL_INVALID", ""},
      {"localhost:9000", "SERVER_URL_INVALID", ""},
      {"https://cloud.example.com/?a=1", "SERVER_URL_INVALID", ""},
      {"https://cloud.example.com/#top", "SERVER_URL_INVALID", ""},
      {"https://user:pw@cloud.example.com/", "SERVER_URL_INVALID", ""},
      {"https://cloud.example.com:port/", "SERVER_URL_INVALID", ""},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.address);
    if (*c.code == '\0') {
      ASSERT_TRUE(r) << c.address << ": " << r.error().message();
      EXPECT_EQ(r->ActiveServerURL(), c.stored);
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(apiErr(r.error()).Code, c.code) << c.address;
    }
  }
  EXPECT_EQ(Client::New("ftp://x.example.com").error().message(),
            "SERVER_URL_INVALID: 服务端地址仅支持 HTTPS，或 localhost HTTP 开发地址");
  EXPECT_EQ(Client::New("http://192.168.1.5").error().message(),
            "SERVER_URL_INSECURE: 远程服务端必须使用 HTTPS；HTTP 仅允许 localhost 开发地址");
  // These two constructors refuse plain HTTP even on loopback, where Client::New accepts it.
  EXPECT_EQ(Client::NewPublicHTTPS("http://127.0.0.1:9000").error().message(), "SERVER_URL_INSECURE: 云端服务必须使用 HTTPS");
  EXPECT_EQ(Client::NewWithPrivateCA("http://127.0.0.1:9000", testCerts().ca.pem()).error().message(),
            "SERVER_URL_INSECURE: 云端服务必须使用 HTTPS");
  // The CA text is checked when the client is made, so this fails without any server being there.
  EXPECT_EQ(Client::NewWithPrivateCA("https://127.0.0.1:9000", "no certificate here").error().message(),
            "SERVER_CA_INVALID: 云端服务证书配置无效");
}

TEST(EndpointURL, JoinsPathsAndSortsTheQuery) {
  auto base = parseServerAddress("https://cloud.example.com/base/");
  ASSERT_TRUE(base);
  struct Case {
    const char* path;
    const char* want;
  };
  // Query parameters come out ordered by key, so "limit=50&a=1" becomes "a=1&limit=50", and their
  // values keep their encoding. The path is taken as unescaped text: the percent sign of "a%2Fb"
  // is itself escaped, giving "a%252Fb". A leading slash does not replace the base path, and a
  // question mark with nothing after it is dropped.
  const Case cases[] = {
      {"/api/v1/health", "https://cloud.example.com/base/api/v1/health"},
      {"api/v1/health", "https://cloud.example.com/base/api/v1/health"},
      {"api/v1/x?history=1&limit=100", "https://cloud.example.com/base/api/v1/x?history=1&limit=100"},
      {"api/v1/x?limit=50&a=1", "https://cloud.example.com/base/api/v1/x?a=1&limit=50"},
      {"api/v1/x?q=a+b&z=%2F", "https://cloud.example.com/base/api/v1/x?q=a+b&z=%2F"},
      {"api/v1/tasks/a%2Fb", "https://cloud.example.com/base/api/v1/tasks/a%252Fb"},
      {"api/v1/x?", "https://cloud.example.com/base/api/v1/x"},
  };
  for (const auto& c : cases) {
    auto u = endpointURLFor(*base, c.path);
    ASSERT_TRUE(u) << c.path;
    EXPECT_EQ(*u, c.want) << c.path;
  }
  // "%zz" is not a valid escape, and the query is refused instead of being passed on as it stands.
  auto bad = endpointURLFor(*base, "api?a=%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "REQUEST_URL_INVALID: 请求地址无效");
}

// The envelope and the code table, one answer per path.
TEST_F(CloudClient, EnvelopeAndErrorCodes) {
  auto srv = TestServer::https(testCerts().server);
  auto json = [](std::string body, int status = 200) {
    // Body and status are captured by value, because the handler answers long after this helper
    // has returned.
    return [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  auto& s = srv->svr();
  s.Get("/ok", json(R"({"data":{"a":1},"error":null})"));
  s.Get("/error-on-200", json(R"({"data":null,"error":{"code":"QUOTA","message":"  额度不足  "}})"));
  s.Get("/blank-message", json(R"({"error":{"code":"","message":"  "}})", 400));
  s.Get("/html-404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>nope</html>", "text/html");
  });
  s.Get("/plain-500", json(R"({"data":null})", 500));
  s.Get("/null-data", json(R"({"data":null})"));
  s.Get("/bad-data", json(R"({"data":[1,2]})"));
  s.Get("/trailing", json(R"({"data":{}} x)"));
  s.Get("/redirect-empty", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ok");
  });
  s.Get("/redirect-envelope", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ok");
    res.set_content(R"({"data":{"a":1}})", "application/json");
  });
  // A body of exactly 2 MiB, and one byte more.
  auto sized = [](size_t total) {
    // The total counts the whole body, not just the padding. The prefix takes 16 bytes and the
    // suffix 3, so for 2097152 bytes the padding is 2097133 characters.
    std::string prefix = R"({"data":{"pad":")", suffix = R"("}})";
    return prefix + std::string(total - prefix.size() - suffix.size(), 'x') + suffix;
  };
  s.Get("/exact-2mib", json(sized(2 * 1024 * 1024)));
  s.Get("/over-2mib", json(sized(2 * 1024 * 1024 + 1)));
  srv->start();
  Client c = privateClient(srv->base());

  struct Record {
    std::int64_t a = 0;
  };
  struct Case {
    const char* path;
    // Whether the call passes a sink for data. The same body can be right without one and wrong
    // with one, as the two "/null-data" rows show.
    bool wantData;
    const char* text;  // empty: success
    int status;
  };
  // The text is the full error message, with the code in front when there is one. An error in the
  // envelope counts even on status 200, and its message is trimmed. With an empty code and a blank
  // message only the default text is left. A 302 with a valid envelope still fails as an HTTP
  // error, while one with an empty body already fails as an invalid response.
  const Case cases[] = {
      {"/ok", true, "", 200},
      {"/error-on-200", true, "QUOTA: 额度不足", 200},
      {"/blank-message", false, "服务端请求失败", 400},
      {"/html-404", true, "RESPONSE_INVALID: 服务端返回了无效响应", 404},
      {"/plain-500", false, "HTTP_ERROR: 服务端请求失败（HTTP 500）", 500},
      {"/null-data", true, "RESPONSE_INVALID: 服务端响应缺少 data", 200},
      {"/null-data", false, "", 200},
      {"/bad-data", true, "RESPONSE_INVALID: 服务端 data 格式无效", 200},
      {"/trailing", false, "RESPONSE_INVALID: 服务端返回了无效响应", 200},
      {"/redirect-empty", false, "RESPONSE_INVALID: 服务端返回了无效响应", 302},
      {"/redirect-envelope", true, "HTTP_ERROR: 服务端请求失败（HTTP 302）", 302},
      {"/exact-2mib", false, "", 200},
      {"/over-2mib", false, "RESPONSE_TOO_LARGE: 服务端响应超过大小限制", 200},
  };
  for (const auto& cs : cases) {
    Json data;
    DataSink sink;
    if (cs.wantData) {
      sink = [&data](const Json& d) -> Status {
        // This refusal does not reach the caller in its own words: for the array sent by
        // "/bad-data" the client reports RESPONSE_INVALID.
        if (!d.is_object()) return fail(Error("not an object"));
        data = d;
        return {};
      };
    }
    auto st = c.DoJSON(Context::background(), "GET", cs.path, "", nullptr, sink);
    if (*cs.text == '\0') {
      EXPECT_TRUE(st) << cs.path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << cs.path;
      EXPECT_EQ(st.error().message(), cs.text) << cs.path;
      EXPECT_EQ(apiErr(st.error()).HTTPStatus, cs.status) << cs.path;
    }
  }
  // The redirect was never followed.
  EXPECT_EQ(srv->count("GET /ok"), 1);
}

TEST_F(CloudClient, OnlyTheDevelopmentClientFollowsRedirects) {
  auto plain = TestServer::plain();
  plain->svr().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/ok"); });
  // Leads back to the same server and port under the name localhost. The token check below shows
  // that a different host name is enough to count as another host.
  plain->svr().Get("/elsewhere", [&plain](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(plain->port()) + "/api/ok");
  });
  // Puts the Authorization header it received into the answer, so the test can see what was sent
  // after the redirect. A missing header gives an empty string.
  plain->svr().Get("/api/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"data":{"auth":")" + req.get_header_value("Authorization") + R"("}})", "application/json");
  });
  plain->start();
  auto dev = Client::New(plain->base());
  ASSERT_TRUE(dev);
  Json data;
  ASSERT_TRUE(dev->DoJSON(Context::background(), "GET", "moved", "tok", nullptr, into(data)));
  EXPECT_EQ(data["auth"], "Bearer tok") << "same host: the token follows";
  ASSERT_TRUE(dev->DoJSON(Context::background(), "GET", "elsewhere", "tok", nullptr, into(data)));
  EXPECT_EQ(data["auth"], "") << "another host never gets the token";
  // With redirects turned off for one request, the 302 itself is the answer, and its empty body is
  // not a valid envelope.
  RequestOptions noRedirect;
  noRedirect.noRedirect = true;
  auto st = dev->request(Context::background(), "GET", "moved", "", nullptr, {}, {}, noRedirect);
  EXPECT_EQ(st.error().message(), "RESPONSE_INVALID: 服务端返回了无效响应");
  // The downloads client returns the redirect as the answer.
  http::Request req;
  // This client is given a full URL, whereas DoJSON joins its path to the server address.
  req.url = plain->base() + "/moved";
  auto resp = dev->DesktopDownloadsClient().send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("Location"), "/api/ok");
}

TEST_F(CloudClient, RequestHeaders) {
  auto srv = TestServer::https(testCerts().server);
  // The handler fills both on a server thread. They are read only after DoJSON has returned, when
  // the handler has already stored them.
  httplib::Headers seen;
  std::string body;
  srv->svr().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.headers;
    body = req.body;
    res.set_content(R"({"data":{}})", "application/json");
  });
  srv->start();
  Client c = privateClient(srv->base());
  Json payload = {{"phone", "13800000000"}};
  // Each header tests one rule. The caller's "authorization" must lose to the token and "Accept"
  // to the client's own value, "idempotency-key" must pass through, and a value with a line break
  // must drop its header entirely, since it would otherwise start a new header line.
  Headers hs = {{"authorization", "Bearer stolen"}, {"idempotency-key", "k1"}, {"Accept", "text/html"},
                {"X-Bad", "a\r\nInjected: 1"}};
  ASSERT_TRUE(c.DoJSON(Context::background(), "POST", "echo", "tok", &payload, {}, hs));
  auto value = [&](const char* k) {
    auto it = seen.find(k);
    return it == seen.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value("Authorization"), "Bearer tok");
  // httplib's header map ignores case and can hold a name more than once, so a caller's copy sent
  // beside the client's own would make this 2.
  EXPECT_EQ(seen.count("Authorization"), 1u);
  EXPECT_EQ(value("Idempotency-Key"), "k1");
  EXPECT_EQ(value("Accept"), "application/json");
  EXPECT_EQ(value("Content-Type"), "application/json");
  EXPECT_EQ(value("X-Bad"), "<none>");
  EXPECT_EQ(value("Injected"), "<none>");
  EXPECT_EQ(body, R"({"phone":"13800000000"})");
  // Without a token there is no Authorization at all.
  ASSERT_TRUE(c.DoJSON(Context::background(), "POST", "echo", "", &payload, {}, {{"Authorization", "Bearer x"}}));
  EXPECT_EQ(value("Authorization"), "<none>");
}

// Three routes whose servers each close the connection without answering
// and record the order in which they were asked.
struct ClosingRoutes {
  // Guards order, which the handlers of three servers append to.
  std::mutex mu;
  std::vector<int> order;
  // Declared last so that it is destroyed first: the handlers use mu and order through the
  // captured pointer, and both must outlive the servers.
  std::vector<std::unique_ptr<ScriptedTlsServer>> servers;
  ClosingRoutes() {
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_unique<ScriptedTlsServer>(testCerts().server, [this, i](int, int, const std::string&) {
        std::lock_guard lk(mu);
        order.push_back(i);
        // An empty reply makes the scripted server close the connection without answering.
        return std::string();
      }));
    }
  }
  // Routes are added in the order of the servers, so a route's index equals the number its server
  // records in order.
  Client client() {
    Client c = privateClient(url(servers[0]->port()));
    for (int i = 1; i < 3; ++i) EXPECT_TRUE(c.AddFallback(url(servers[i]->port()), testCerts().ca.pem()));
    return c;
  }
};

TEST_F(CloudClient, TriesStartAtTheActiveRouteAndWrapRound) {
  ClosingRoutes routes;
  Client c = routes.client();
  ASSERT_EQ(c.RouteCount(), 3);
  // Starting at route 2, the tries wrap round to 0 and then 1. A GET may be repeated, so each
  // closed connection leads to the next route, and with no answer from any of them the error
  // carries HTTP status 0.
  c.setActive(2);
  auto st = c.DoJSON(Context::background(), "GET", "api/v1/x", "", nullptr, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(apiErr(st.error()).Code, "SERVER_UNAVAILABLE");
  EXPECT_EQ(apiErr(st.error()).HTTPStatus, 0);
  EXPECT_EQ(routes.order, (std::vector<int>{2, 0, 1}));
  // The same address again adds nothing.
  EXPECT_TRUE(c.AddFallback(url(routes.servers[1]->port()), testCerts().ca.pem()));
  EXPECT_EQ(c.RouteCount(), 3);
}

TEST_F(CloudClient, PostThatReachedAServerIsNeverSentElsewhere) {
  ClosingRoutes routes;
  Client c = routes.client();
  Json body = Json::object();
  auto st = c.DoJSON(Context::background(), "POST", "api/v1/x", "", &body, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(apiErr(st.error()).Code, "SERVER_UNAVAILABLE");
  // Server 0 took the request before it closed, so the client cannot know whether the POST had an
  // effect. Sending it to route 1 or 2 could carry it out twice.
  EXPECT_EQ(routes.order, (std::vector<int>{0}));
}

TEST_F(CloudClient, PostOverAPooledConnectionCountsAsConnected) {
  // Route 0 answers once on a kept-alive connection, then drops it at the next request.
  ScriptedTlsServer first(testCerts().server, [](int conn, int req, const std::string&) {
    // Connections and requests are numbered from 0. The Content-Length of 11 is the exact size of
    // the body, so the client knows where the answer ends and can keep the connection for the next
    // request.
    if (conn == 0 && req == 0)
      return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"data\":{}}");
    return std::string();
  });
  auto second = TestServer::https(testCerts().server);
  second->svr().Post("/api/v1/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{}})", "application/json");
  });
  second->start();
  Client c = privateClient(url(first.port()));
  ASSERT_TRUE(c.AddFallback(second->base(), testCerts().ca.pem()));
  Json body = Json::object();
  ASSERT_TRUE(c.DoJSON(Context::background(), "POST", "api/v1/x", "", &body, {}));
  // This request goes out on the connection kept from the first call, so no new connect takes
  // place during it. It must still count as connected, or the POST would move on to the second
  // route.
  auto st = c.DoJSON(Context::background(), "POST", "api/v1/x", "", &body, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(apiErr(st.error()).Code, "SERVER_UNAVAILABLE");
  EXPECT_EQ(second->count("POST /api/v1/x"), 0);
  // One request for each call: the dropped POST was not repeated on the first route either.
  EXPECT_EQ(first.requestsSeen(), 2);
}

TEST_F(CloudClient, FailoverAfterTransportErrorsOnly) {
  auto good = TestServer::https(testCerts().server);
  good->svr().Post("/api/v1/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"ok":true}})", "application/json");
  });
  good->svr().Get("/api/v1/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"ok":true}})", "application/json");
  });
  good->start();
  auto failing = TestServer::https(testCerts().server);
  failing->svr().Get("/api/v1/x", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":{"code":"BUSY","message":"忙"}})", "application/json");
  });
  failing->start();
  // Shows a certificate the test CA does not vouch for, so the handshake fails before a request
  // can be sent.
  auto foreign = TestServer::https(testCerts().foreign);
  foreign->start();
  Json body = Json::object();

  // A TLS failure obtained no connection: the POST goes on.
  Client tlsFirst = privateClient(foreign->base());
  ASSERT_TRUE(tlsFirst.AddFallback(good->base(), testCerts().ca.pem()));
  EXPECT_TRUE(tlsFirst.DoJSON(Context::background(), "POST", "api/v1/x", "", &body, {}));
  EXPECT_EQ(tlsFirst.ActiveServerURL(), good->base());

  // A refused GET goes on, and the answering route becomes active for every copy.
  Client refusedFirst = privateClient(url(cloudtest::closedPort()));
  ASSERT_TRUE(refusedFirst.AddFallback(good->base(), testCerts().ca.pem()));
  // The request is made through the copy and the active route is then read from the original,
  // which shows that the two share it.
  Client copy = refusedFirst.WithTimeout(5000ms);
  EXPECT_TRUE(copy.DoJSON(Context::background(), "GET", "api/v1/x", "", nullptr, {}));
  EXPECT_EQ(refusedFirst.ActiveServerURL(), good->base());

  // An HTTP answer, a 5xx included, ends the dispatch.
  Client answeredFirst = privateClient(failing->base());
  ASSERT_TRUE(answeredFirst.AddFallback(good->base(), testCerts().ca.pem()));
  auto st = answeredFirst.DoJSON(Context::background(), "GET", "api/v1/x", "", nullptr, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "BUSY: 忙");
  EXPECT_EQ(apiErr(st.error()).HTTPStatus, 503);
  // The one GET counted here came from the refused route's failover above, so the 503 caused no
  // further request.
  EXPECT_EQ(good->count("GET /api/v1/x"), 1);
}

TEST_F(CloudClient, LoneRouteIsTriedTwiceOnlyAfterARetryableConnectError) {
  // Takes the TCP connection but never answers the TLS handshake, so the attempt times out before
  // any request is sent. That is why even a POST may be tried again.
  StallingListener silent(false);
  Client c = privateClient(url(silent.port()));
  Json body = Json::object();
  RequestOptions lone;
  lone.loneRoute = true;
  auto st = c.request(Context::background(), "POST", "api/v1/auth/login", "", &body, {}, {}, lone);
  EXPECT_EQ(apiErr(st.error()).Code, "SERVER_UNAVAILABLE");
  EXPECT_EQ(silent.accepted(), 2);

  StallingListener once(false);
  Client plain = privateClient(url(once.port()));
  EXPECT_FALSE(plain.request(Context::background(), "POST", "x", "", &body, {}, {}, {}));
  // The same failure without loneRoute gets a single attempt.
  EXPECT_EQ(once.accepted(), 1);

  // A certificate that is not accepted would fail the same way again, so there is one connection
  // even though loneRoute is set.
  ScriptedTlsServer foreign(testCerts().foreign, [](int, int, const std::string&) { return std::string(); });
  Client cert = privateClient(url(foreign.port()));
  EXPECT_FALSE(cert.request(Context::background(), "POST", "x", "", &body, {}, {}, lone));
  EXPECT_EQ(foreign.connections(), 1);
}

TEST_F(CloudClient, ConnectionErrorMapperSeesTheConnectionFlag) {
  StallingListener silent(false);
  Client c = privateClient(url(silent.port()));
  RequestOptions o;
  // Starts as true, so the final check passes only if the mapper was called and was given false.
  bool sawConnected = true;
  o.connectionErrorMapper = [&](const Error& e, bool connected) -> std::optional<Error> {
    sawConnected = connected;
    // The silent listener leads to a timeout, and the error returned here replaces the client's
    // own in the result.
    if (isTimeoutError(e)) return apiError("MAPPED", "超时");
    return std::nullopt;
  };
  auto st = c.request(Context::background(), "GET", "x", "", nullptr, {}, {}, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "MAPPED: 超时");
  EXPECT_FALSE(sawConnected);
}

TEST_F(CloudClient, RouteSelectionPicksTheFastestHealthyRoute) {
  // The slow route answers only once the test lets it: after the choice
  // between it and a fast one was made, however busy the machine.
  std::atomic<bool> slowMayAnswer{true};
  auto health = [&slowMayAnswer](const char* service, bool slow) {
    auto s = TestServer::https(testCerts().server);
    std::string body = std::string(R"({"data":{"status":"ok","service":")") + service + "\"}}";
    s->svr().Get("/api/v1/health", [body, slow, &slowMayAnswer](const httplib::Request&, httplib::Response& res) {
      // The wait has an upper bound, so a test that stops early does not leave the server thread
      // waiting for good.
      if (slow) test::waitUntil([&] { return slowMayAnswer.load(); }, 10s);
      res.set_content(body, "application/json");
    });
    s->start();
    return s;
  };
  // Reports status "ok" under another service name. It must not be chosen, although it is the
  // first route and answers at once.
  auto impostor = health("other-server", false);
  auto slowHealthy = health("tavio-ai-server", true);
  auto fastHealthy = health("tavio-ai-server", false);
  int refused = cloudtest::closedPort();

  Client onlySlow = privateClient(impostor->base());
  ASSERT_TRUE(onlySlow.AddFallback(slowHealthy->base(), testCerts().ca.pem()));
  ASSERT_TRUE(onlySlow.AddFallback(url(refused), testCerts().ca.pem()));
  // The slow server may answer at this stage and is the only route that qualifies: the impostor
  // has the wrong name and nothing listens on the last port.
  auto chosen = onlySlow.SelectRoute(Context::background());
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, slowHealthy->base());
  // The healthy server was added after the impostor, which makes it route 1. The argument is the
  // number of routes.
  EXPECT_EQ(onlySlow.activeIndex(3), 1);

  Client both = privateClient(slowHealthy->base());
  ASSERT_TRUE(both.AddFallback(fastHealthy->base(), testCerts().ca.pem()));
  // Holds back route 0 while the choice is made, so the fast server has to win on its answer and
  // not on its place in the list.
  slowMayAnswer = false;
  EXPECT_EQ(*both.SelectRoute(Context::background()), fastHealthy->base());
  // Lets the held handler finish now instead of at the end of its own wait.
  slowMayAnswer = true;

  Client none = privateClient(impostor->base());
  ASSERT_TRUE(none.AddFallback(url(refused), testCerts().ca.pem()));
  auto failed = none.SelectRoute(Context::background());
  ASSERT_FALSE(failed);
  // A selection that fails leaves the active route where it was.
  EXPECT_EQ(none.activeIndex(2), 0);

  Client single = privateClient(url(refused));
  // A client with a single route gets that route back even though nothing listens there, so its
  // health does not decide the result.
  EXPECT_EQ(*single.SelectRoute(Context::background()), url(refused));
}

}  // namespace
}  // namespace tavio::apiclient
