// Sign-in, registration, the saved session and the password login's
// connection errors, against HTTPS servers on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "apiclient/auth.h"
#include "apiclient/cloud.h"
#include "cloud_fixtures.h"
#include "cloud_harness.h"
#include "core/clock.h"

namespace tavio::apiclient {
namespace {

using namespace std::chrono_literals;
using cloudtest::CloudHarness;
using cloudtest::dataEnvelope;
using cloudtest::errorEnvelope;
using cloudtest::FakeCloud;
using cloudtest::testCerts;

// The scale set here does not reach the delays of FakeCloud, which sleeps in real time.
class Session : public ::testing::Test {
 protected:
  void SetUp() override { clock::setTimeScale(20); }
  void TearDown() override { clock::setTimeScale(1); }
};

// The client trusts the test CA only, so a server with the foreign certificate fails its
// handshake. Passing another base address leaves that trust as it is.
std::shared_ptr<Client> clientFor(const std::string& base) {
  auto c = Client::NewWithPrivateCA(base, testCerts().ca.pem());
  EXPECT_TRUE(c) << c.error().message();
  return std::make_shared<Client>(*c);
}

// Builds the JSON by joining text without escaping, so the token and the phone must not contain
// quotes or backslashes.
std::string loginAnswer(const std::string& token, std::int64_t uid, const std::string& phone) {
  return dataEnvelope(R"({"token":")" + token + R"(","profile":{"user_id":)" + std::to_string(uid) + R"(,"phone":")" +
                      phone + R"("}})");
}

const std::string kPhone = "13800138000";

TEST(DeviceIdentity, FingerprintOfHostFolderPlatformAndArchitecture) {
  auto d = deviceIdentityFrom("  studio-pc ", "/home/u/.config");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "studio-pc");
  EXPECT_EQ(d->platform, "linux");
  EXPECT_TRUE(std::regex_match(d->fingerprint, std::regex("^[0-9a-f]{64}$")));
  auto blank = deviceIdentityFrom(" ", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, "Tavio Desktop");
  EXPECT_NE(blank->fingerprint, d->fingerprint);
  // Blank inputs are replaced before the hash is taken: " " becomes "Tavio Desktop" and the empty
  // folder "unknown-config-dir". Passing these two texts outright must therefore give the same
  // fingerprint.
  EXPECT_EQ(deviceIdentityFrom("Tavio Desktop", "unknown-config-dir")->fingerprint, blank->fingerprint);
}

TEST_F(Session, PasswordLoginSavesTheSessionAndStartsTheSessionWork) {
  FakeCloud fake;
  std::string token = cloudtest::tokenFor(7);
  fake.on("POST", "/api/v1/auth/login", FakeCloud::Answer{200, loginAnswer(token, 7, kPhone)});
  fake.on("POST", "/api/v1/auth/register", FakeCloud::Answer{200, loginAnswer(token, 7, kPhone)});
  CloudHarness h(true, clientFor(fake.base()));

  auto r = h.cloud.LoginWithPassword(kPhone, "a-long-password");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->notice, "登录成功");
  EXPECT_EQ(r->profile.user_id, 7);
  EXPECT_EQ(h.token(), token);
  // The session is stored under the harness's server address and not under the loopback address
  // that the client really dials.
  EXPECT_EQ(h.saved["https://cloud.test"], token);
  EXPECT_EQ(h.schedulerStarts, 1);
  EXPECT_EQ(h.mediaToolsStarts, 1);
  auto body = json::parse(fake.last("POST", "/api/v1/auth/login")->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["phone"], kPhone);
  EXPECT_EQ((*body)["password"], "a-long-password");
  EXPECT_EQ((*body)["platform"], "linux");
  EXPECT_TRUE(std::regex_match((*body)["device_fingerprint"].get<std::string>(), std::regex("^[0-9a-f]{64}$")));

  // A failing save must not undo the registration: the call still succeeds, and only the notice
  // tells the user that the session was not kept.
  h.failSave = true;
  auto reg = h.cloud.RegisterAccount(kPhone, "a-long-password");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->notice, "注册成功，本次登录未能保存在此电脑");
}

TEST_F(Session, AnAnswerForAnotherAccountNeverSignsIn) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake.base()));
  // Each pair breaks one condition: a phone that differs from the one entered by its "+86", an
  // empty token, an empty phone. The SMS login below accepts the "+86" form, so the strict
  // comparison belongs to the password login.
  const std::pair<std::string, std::string> bad[] = {
      {"tok", "+86" + kPhone}, {"", kPhone}, {"tok", ""},
  };
  for (const auto& [token, phone] : bad) {
    fake.on("POST", "/api/v1/auth/login", FakeCloud::Answer{200, loginAnswer(token, 7, phone)});
    auto r = h.cloud.LoginWithPassword(kPhone, "a-long-password");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "RESPONSE_INVALID: 认证响应缺少有效账号或令牌");
  }
  // Token and phone are right this time, so the refusal can only come from the user id 0.
  fake.on("POST", "/api/v1/auth/login", FakeCloud::Answer{200, loginAnswer("tok", 0, kPhone)});
  EXPECT_FALSE(h.cloud.LoginWithPassword(kPhone, "a-long-password"));
  // Checked once for all four answers, since the harness is shared and a single accepted one would
  // leave its traces here.
  EXPECT_EQ(h.token(), "");
  EXPECT_TRUE(h.saved.empty());
  EXPECT_EQ(h.schedulerStarts, 0);
}

TEST_F(Session, PasswordLoginConnectionErrors) {
  Json body = Json::object();
  // Calls AuthenticateAccount directly, without the harness, so that the error of the connection
  // can be compared as it is.
  auto login = [](std::shared_ptr<Client> c) {
    auto d = deviceIdentityFrom("host", "/cfg");
    return AuthenticateAccount(*c, Context::background(), kPhone, "a-long-password", *d, false);
  };
  // Every route with a certificate of another authority.
  auto foreignA = cloudtest::TestServer::https(testCerts().foreign);
  foreignA->start();
  auto foreignB = cloudtest::TestServer::https(testCerts().foreign);
  foreignB->start();
  // Both routes trust the test CA while both servers show a certificate of the other one. With no
  // route left to succeed, the caller gets the certificate error.
  auto both = clientFor(foreignA->base());
  ASSERT_TRUE(both->AddFallback(foreignB->base(), testCerts().ca.pem()));
  EXPECT_EQ(login(both).error().message(), "LOGIN_CERTIFICATE_INVALID: 无法验证登录服务的安全证书");

  // The server accepted the connection and then kept silent: no second try anywhere.
  FakeCloud slow;
  // The delay has to outlast the time limit of the login, otherwise the valid answer would arrive
  // and the login would succeed.
  slow.on("POST", "/api/v1/auth/login", FakeCloud::Answer{200, loginAnswer("t", 1, kPhone), "application/json", 1200ms});
  auto r = login(clientFor(slow.base()));
  EXPECT_EQ(r.error().message(), "SERVER_UNAVAILABLE: 无法连接服务端，请确认服务已启动并检查网络");
  // FakeCloud records a request before it sleeps, so a second try would be counted even if nobody
  // waited for its answer.
  EXPECT_EQ(slow.count("POST", "/api/v1/auth/login"), 1);

  // A lone route that stalls the handshake is tried twice, then reported as a time-out.
  cloudtest::StallingListener silent(false);
  r = login(clientFor("https://127.0.0.1:" + std::to_string(silent.port())));
  EXPECT_EQ(r.error().message(), "LOGIN_CONNECTION_TIMEOUT: 连接登录服务超时，请重试");
  // The listener counts accepted TCP connections, so two tries at the handshake show up as 2.
  EXPECT_EQ(silent.accepted(), 2);

  // Refused.
  r = login(clientFor("https://127.0.0.1:" + std::to_string(cloudtest::closedPort())));
  EXPECT_EQ(r.error().message(), "LOGIN_CONNECTION_FAILED: 暂时无法连接登录服务，请重试");
}

TEST_F(Session, SmsLoginSetsOnlyTheToken) {
  FakeCloud fake;
  fake.on("POST", "/api/v1/auth/sms/send",
          FakeCloud::Answer{200, dataEnvelope(R"({"dev_code":"123456","notice":"开发模拟验证码","expires_in":300,"resend_after":60})")});
  // This overwrites nothing yet; a later on() for the same method and path replaces the answer,
  // which is how the steps below change the server's behaviour.
  fake.on("POST", "/api/v1/auth/login", FakeCloud::Answer{200, loginAnswer("sms-token", 3, "+86" + kPhone)});
  CloudHarness h(false, clientFor(fake.base()));
  auto sms = h.cloud.SendLoginSMS(kPhone);
  ASSERT_TRUE(sms) << sms.error().message();
  // Compared as text, so the names, the order of the fields and the form of the numbers must all
  // match what the server sent.
  EXPECT_EQ(json::encode(toJson(*sms)), R"({"dev_code":"123456","notice":"开发模拟验证码","expires_in":300,"resend_after":60})");
  auto r = h.cloud.Login(kPhone, "123456");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->notice, "登录成功");
  EXPECT_EQ(h.token(), "sms-token");
  EXPECT_TRUE(h.saved.empty());
  EXPECT_EQ(h.schedulerStarts, 0);
  EXPECT_EQ(json::parse(fake.last("POST", "/api/v1/auth/login")->body)->value("code", ""), "123456");

  fake.on("POST", "/api/v1/auth/login", FakeCloud::Answer{200, dataEnvelope(R"({"profile":{"user_id":3}})")});
  EXPECT_EQ(h.cloud.Login(kPhone, "123456").error().message(), "RESPONSE_INVALID: 登录响应缺少令牌");
  fake.on("POST", "/api/v1/auth/sms/send", FakeCloud::Answer{429, errorEnvelope("SMS_RATE_LIMITED", "发送过于频繁")});
  EXPECT_EQ(h.cloud.SendLoginSMS(kPhone).error().message(), "SMS_RATE_LIMITED: 发送过于频繁");
}

// The steps build on each other: the saved session planted after the first one must survive a
// server error and an unusable profile, then sign in, and go only when the server answers 401.
TEST_F(Session, RestoreKeepsOrDeletesTheSavedSession) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake.base()));
  // Nothing saved: none, no error, no request.
  auto none = h.cloud.RestoreSession();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(fake.count("GET", "/api/v1/user/profile"), 0);

  h.saved["https://cloud.test"] = "saved-token";
  // A fault of the server says nothing about the token, so the saved session stays for a later try
  // while the live token remains empty.
  fake.on("GET", "/api/v1/user/profile", FakeCloud::Answer{500, errorEnvelope("INTERNAL", "服务端故障")});
  EXPECT_EQ(h.cloud.RestoreSession().error().message(), "INTERNAL: 服务端故障");
  EXPECT_EQ(h.saved.size(), 1u);
  EXPECT_EQ(h.token(), "");

  // Status 200 with user id 0 and no phone does not prove who is signed in. That is an error, but
  // no reason to delete the session.
  fake.on("GET", "/api/v1/user/profile", FakeCloud::Answer{200, dataEnvelope(R"({"user_id":0,"phone":""})")});
  EXPECT_EQ(h.cloud.RestoreSession().error().message(), "保存的登录会话无法验证");
  EXPECT_EQ(h.saved.size(), 1u);

  fake.on("GET", "/api/v1/user/profile", FakeCloud::Answer{200, dataEnvelope(R"({"user_id":9,"phone":"13800138000"})")});
  auto ok = h.cloud.RestoreSession();
  ASSERT_TRUE(ok && ok->has_value());
  EXPECT_EQ((*ok)->user_id, 9);
  EXPECT_EQ(h.token(), "saved-token");
  // No live token was set before this call, so the header must have been filled from the saved
  // one.
  EXPECT_EQ(fake.last("GET", "/api/v1/user/profile")->header("Authorization"), "Bearer saved-token");
  EXPECT_EQ(h.schedulerStarts, 1);
  EXPECT_EQ(h.mediaToolsStarts, 1);

  // Empties the live token only; the saved one is still there and is the one that the 401 must
  // remove. The caller then gets "no session" and not an error.
  h.setToken("");
  fake.on("GET", "/api/v1/user/profile", FakeCloud::Answer{401, errorEnvelope("TOKEN_INVALID", "登录已失效，请重新登录")});
  auto expired = h.cloud.RestoreSession();
  ASSERT_TRUE(expired) << expired.error().message();
  EXPECT_FALSE(expired->has_value());
  EXPECT_TRUE(h.saved.empty());
  EXPECT_EQ(h.token(), "");
}

TEST_F(Session, ProfileLogoutAndTheSessionKey) {
  FakeCloud fake;
  // With a legacy address given, the session key is that address and not the cloud one, so Logout
  // further down has to delete the entry stored there.
  CloudHarness h(true, clientFor(fake.base()), "", "https://cloud.test", "https://legacy.test");
  EXPECT_EQ(*h.cloud.sessionKey(), "https://legacy.test");
  EXPECT_EQ(h.cloud.GetUserProfile().error().message(), "AUTH_REQUIRED: 请先登录");
  // Without a token the call fails before anything is sent.
  EXPECT_EQ(fake.seen().size(), 0u);

  h.setToken("tok");
  // A 401 on the profile also clears the live token, so the program does not go on using it.
  fake.on("GET", "/api/v1/user/profile", FakeCloud::Answer{401, errorEnvelope("TOKEN_INVALID", "登录已失效，请重新登录")});
  EXPECT_FALSE(h.cloud.GetUserProfile());
  EXPECT_EQ(h.token(), "");

  h.setToken("tok");
  h.saved["https://legacy.test"] = "tok";
  ASSERT_TRUE(h.cloud.Logout());
  EXPECT_EQ(h.token(), "");
  EXPECT_TRUE(h.saved.empty());
  EXPECT_EQ(h.schedulerStops, 1);
}

TEST_F(Session, ClientErrorsOfTheApplication) {
  // Three states without a client: a known start-up error is quoted behind a prefix, a missing
  // client without one has its own message, and restoring a session in the last harness simply
  // finds none.
  CloudHarness broken(true, nullptr, "SERVER_URL_INSECURE: 云端服务必须使用 HTTPS");
  EXPECT_EQ(broken.cloud.LoginWithPassword(kPhone, "x").error().message(),
            "API 客户端不可用：SERVER_URL_INSECURE: 云端服务必须使用 HTTPS");
  CloudHarness absent(false, nullptr);
  EXPECT_EQ(absent.cloud.SendLoginSMS(kPhone).error().message(), "API 客户端尚未初始化");
  CloudHarness other(false, nullptr);
  auto r = other.cloud.RestoreSession();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST_F(Session, BuildsTheClientOfEachEdition) {
  RouteSettings cloud;
  cloud.builtinServerURL = "https://cloud.example.com";
  // The built-in address wins over the one passed as second argument.
  auto built = buildClient(cloud, "http://127.0.0.1:18080");
  ASSERT_TRUE(built.client) << built.initErr;
  EXPECT_EQ(built.client->ActiveServerURL(), "https://cloud.example.com");
  cloud.builtinCA = "%%%";
  EXPECT_FALSE(buildClient(cloud, "").client);
  cloud.builtinServerURL = "http://127.0.0.1:8080";
  // The CA is emptied so that the plain http address is the only thing left to refuse. The same
  // kind of address is accepted below, where no built-in one is set.
  cloud.builtinCA.clear();
  EXPECT_EQ(buildClient(cloud, "").initErr, "SERVER_URL_INSECURE: 云端服务必须使用 HTTPS");
  RouteSettings other;
  EXPECT_EQ(buildClient(other, "http://127.0.0.1:18080").client->ActiveServerURL(), "http://127.0.0.1:18080");

  // The fallbacks: a bad direct CA only drops that route; the legacy route sits beside production.
  std::vector<std::string> logged;
  // The sink holds a reference to the local list, so it must be removed before the list goes out
  // of scope.
  setLogSink([&](std::string_view l) { logged.emplace_back(l); });
  RouteSettings rs;
  rs.builtinServerURL = rs.productionURL = "https://cloud.example.com";
  rs.directURL = "https://203.0.113.5:8443";
  rs.directCA = "not base64!";
  rs.legacyURL = "https://legacy.example.com";
  auto c = buildClient(rs, "");
  addCloudFallbacks(*c.client, rs);
  setLogSink(nullptr);
  // Two routes remain, the built-in address and the legacy one at index 1. The direct route is
  // gone because its CA is not valid base64, and the log line is its only trace.
  EXPECT_EQ(c.client->RouteCount(), 2);
  EXPECT_EQ(c.client->routes()[1].text, "https://legacy.example.com");
  EXPECT_EQ(logged, (std::vector<std::string>{"direct cloud address ignored: invalid bundled CA"}));
}

}  // namespace
}  // namespace tavio::apiclient
