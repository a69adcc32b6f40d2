// Both editions against the demo server program, through the application
// object's bound methods: the cloud edition signs in by password over TLS
// with a test authority, keeps its session across starts and loses it only
// to a 401; the other edition signs in by SMS code. Both read the published
// configuration and the capabilities and run one text task through the
// shared generator.
#include <gtest/gtest.h>

#include <filesystem>

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "cloud_fixtures.h"
#include "config/config.h"
#include "config/session.h"
#include "core/crypto.h"
#include "server_fixture.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;

struct Call {
  bool ok;
  Json result;
  std::string error;
};

Call call(app::App& a, std::string_view method, const Json& args = Json::array()) {
  auto out = a.call(method, json::encode(args));
  Call c{out.ok, Json(), out.error};
  if (out.ok) c.result = *json::parse(out.result);
  return c;
}

// One start of the program: the application object over the per-test
// configuration folder, started and shut down like the shell does.
class Start {
 public:
  explicit Start(app::BuildSettings build) : app_(std::move(build)) { app_.startup(Context::background()); }
  ~Start() { app_.shutdown(); }
  app::App& operator*() { return app_; }
  app::App* operator->() { return &app_; }

 private:
  app::App app_;
};

// A creation prompt the demo service's model answers.
const char* kCreationPrompt = "你是中文创作提示词编辑。\n创作资料：\n{\"创作想法\":\"一只在窗台上晒太阳的橘猫\"}";

void readConfigCapabilitiesAndGenerate(app::App& a) {
  Call cfg = call(a, "RefreshCloudConfig");
  ASSERT_TRUE(cfg.ok) << cfg.error;
  EXPECT_EQ(cfg.result["schema"], 1);
  EXPECT_TRUE(cfg.result["config"].is_object());
  Call caps = call(a, "GetDramaModelStatus");
  ASSERT_TRUE(caps.ok) << caps.error;
  EXPECT_TRUE(caps.result["signed_in"].get<bool>()) << json::encode(caps.result);
  EXPECT_TRUE(caps.result["text"].get<bool>()) << json::encode(caps.result);

  auto generate = aiclient::aiGenerator(a.state<apiclient::Cloud>(), false, "GENERAL");
  ASSERT_TRUE(generate) << generate.error().message();
  auto result = (*generate)(a.ctx, "creation_prompt", kCreationPrompt, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->is_object()) << json::encode(*result);
  EXPECT_NE((*result)["prompt"].get<std::string>().find("橘猫"), std::string::npos) << json::encode(*result);
}

TEST(DemoCloud, CloudEditionSignsInOverTLSAndKeepsItsSession) {
  fs::path dir = test::tempDir("cloud-edition");
  auto ca = cloudtest::makeCA(dir, "demo-ca");
  auto cert = cloudtest::issueServerCert(ca, dir, "demo-server", {"127.0.0.1", "localhost"});
  std::map<std::string, std::string> tls = {{"TAVIO_TLS_ADDR", "127.0.0.1:0"},
                                            {"TAVIO_TLS_CERT_FILE", cert.cert.string()},
                                            {"TAVIO_TLS_KEY_FILE", cert.key.string()},
                                            {"TAVIO_TLS_PORT_FILE", (dir / "tls-port").string()}};
  fs::create_directories(dir / "server");
  auto server = std::make_unique<test::DemoServer>(dir / "server", tls);
  server->start();
  ASSERT_GT(server->tlsPort(), 0);
  const int tlsPort = server->tlsPort();
  const app::BuildSettings build{"1.0.0", "https://127.0.0.1:" + std::to_string(tlsPort), crypto::base64Encode(ca.pem())};
  const std::string phone = "13912345678", password = "correct-horse-battery";
  const fs::path saved = config::sessionPath();

  {
    Start s(build);
    ASSERT_TRUE(s->apiClient) << s->apiInitErr;
    EXPECT_EQ(call(*s, "IsCloudBuild").result, true);
    Call reg = call(*s, "RegisterAccount", Json::array({phone, password}));
    ASSERT_TRUE(reg.ok) << reg.error;
    EXPECT_EQ(reg.result["notice"], "注册成功");
    EXPECT_EQ(reg.result["profile"]["phone"], phone);
    EXPECT_TRUE(fs::exists(saved));
    Call login = call(*s, "LoginWithPassword", Json::array({phone, password}));
    ASSERT_TRUE(login.ok) << login.error;
    EXPECT_EQ(login.result["notice"], "登录成功");
    readConfigCapabilitiesAndGenerate(*s);
    // The published configuration is cached for this server and user.
    auto cache = s->state<apiclient::Cloud>().cloudCacheFile(s->currentTokenText());
    EXPECT_TRUE(!cache.empty() && fs::exists(cache));
  }
  EXPECT_TRUE(fs::exists(saved)) << "shutdown keeps the saved session";

  {
    Start s(build);
    Call restored = call(*s, "RestoreSession");
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(restored.result["phone"], phone);
    EXPECT_FALSE(s->currentTokenText().empty());
    EXPECT_TRUE(call(*s, "GetUserProfile").ok);
  }

  // A server failure keeps the saved session for the next start.
  server->stop();
  {
    auto failing = cloudtest::TestServer::https(cert);
    failing->svr().Get("/api/v1/user/profile", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(cloudtest::errorEnvelope("INTERNAL_ERROR", "服务端内部错误，请稍后重试"), "application/json");
    });
    failing->start(tlsPort);
    Start s(build);
    Call restored = call(*s, "RestoreSession");
    EXPECT_FALSE(restored.ok);
    EXPECT_EQ(restored.error, "INTERNAL_ERROR: 服务端内部错误，请稍后重试");
    EXPECT_TRUE(s->currentTokenText().empty());
  }
  EXPECT_TRUE(fs::exists(saved));

  // A server that no longer knows the token (another signing secret) answers 401: the session goes.
  tls["TAVIO_TLS_ADDR"] = "127.0.0.1:" + std::to_string(tlsPort);
  fs::create_directories(dir / "server-2");
  server = std::make_unique<test::DemoServer>(dir / "server-2", tls);
  server->start();
  {
    Start s(build);
    Call restored = call(*s, "RestoreSession");
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_TRUE(restored.result.is_null());
    EXPECT_TRUE(s->currentTokenText().empty());
  }
  EXPECT_FALSE(fs::exists(saved));
}

TEST(DemoCloud, OtherEditionSignsInBySmsCode) {
  test::DemoServer server;
  server.start();
  cloudtest::ScopedEnv env({{"TAVIO_CLIENT_SERVER_URL", server.base()}});
  Start s(app::BuildSettings{"1.0.0", "", ""});
  ASSERT_TRUE(s->apiClient) << s->apiInitErr;
  EXPECT_EQ(call(*s, "IsCloudBuild").result, false);
  const std::string phone = "13712345678";
  Call sms = call(*s, "SendLoginSMS", Json::array({phone}));
  ASSERT_TRUE(sms.ok) << sms.error;
  std::string code = sms.result.value("dev_code", "");
  ASSERT_EQ(code.size(), 6u) << json::encode(sms.result);
  Call wrong = call(*s, "Login", Json::array({phone, code == "000000" ? "111111" : "000000"}));
  EXPECT_FALSE(wrong.ok);
  Call in = call(*s, "Login", Json::array({phone, code}));
  ASSERT_TRUE(in.ok) << in.error;
  EXPECT_EQ(in.result["notice"], "登录成功");
  EXPECT_FALSE(fs::exists(config::sessionPath())) << "an SMS sign-in is not saved";
  readConfigCapabilitiesAndGenerate(*s);
  Call restored = call(*s, "RestoreSession");
  ASSERT_TRUE(restored.ok);
  EXPECT_TRUE(restored.result.is_null());
  ASSERT_TRUE(call(*s, "Logout").ok);
  EXPECT_TRUE(s->currentTokenText().empty());
}

}  // namespace
}  // namespace tavio
