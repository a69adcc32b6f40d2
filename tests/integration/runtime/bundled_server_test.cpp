// The launcher against a stand-in server program: start, reuse, early exit,
// time-out, a port held by another program, the environment split and stop.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/json.h"
#include "runtime/health.h"
#include "runtime_support.h"

using namespace tavio;
using namespace tavio::runtime;
using namespace tavio::runtime::testing;
using namespace std::chrono_literals;

namespace {

// What the stand-in wrote about itself.
struct Record {
  // Stays 0 when the record has no "pid=" line, and the tests read that as "no server was started
  // here".
  pid_t pid = 0;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::vector<std::string> requests;
};

// Goes through the record once and picks the field by each line's prefix. A line with an unknown
// prefix is skipped, a repeated "env:" name keeps its last value, and "get:" lines keep their
// order, so requests.back() is the latest request.
Record readRecord(const fs::path& file) {
  Record r;
  std::istringstream in(test::readFile(file));
  for (std::string line; std::getline(in, line);) {
    // All four prefixes are four characters long, hence the shared substr(4): "pid=123" leaves
    // "123".
    if (line.starts_with("pid=")) r.pid = std::stoi(line.substr(4));
    else if (line.starts_with("cwd=")) r.cwd = line.substr(4);
    else if (line.starts_with("env:")) {
      // Splits at the first '=', so a value may itself contain one. For "env:HOME=/x", eq is 8,
      // the name is the 4 characters from index 4, and the value starts at index 9.
      auto eq = line.find('=');
      r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (line.starts_with("get:")) r.requests.push_back(line.substr(4));
  }
  return r;
}

mode_t modeOf(const fs::path& p) {
  // Zeroed so that a failed stat() yields mode 0, which cannot pass for the expected 0600. The
  // check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits, for example 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// GoogleTest builds a new fixture object for each test, so every test works on its own DemoInstall
// and record file.
class BundledServerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock::setTimeScale(10); }
  // The scale is set through a free function and outlives the fixture, so it has to be put back
  // for tests that run later in the same process.
  void TearDown() override { clock::setTimeScale(1); }

  DemoInstall install{FAKE_SERVER_PROGRAM};
  // Built from install.root, so it must stay declared after install: members are initialised in
  // declaration order.
  fs::path recordFile = install.root / "record.txt";

  MapEnvironment clientEnv(const std::string& mode) const {
    MapEnvironment env = install.clientEnvironment();
    env.set("FAKE_SERVER_MODE", mode);
    env.set("FAKE_SERVER_RECORD", recordFile.string());
    return env;
  }
  Health probe(const std::string& key) const { return checkBundledServer({install.port, key, false, 500ms}); }
  // Text that does not parse gives a default Json instead of an error; callers tell the cases
  // apart with is_object().
  Json secretsFile() const {
    return json::parse(test::readFile(install.serverData / "demo-secrets.json")).value_or(Json());
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(install.port); }
};

// The launcher added only the client's own variables, and no secret value.
void expectClientHoldsNoServerVariables(const std::vector<std::string>& before, const Environment& env,
                                        const Json& secrets) {
  for (const auto& e : env.entries()) {
    // Whole entries are compared, name and value together. A variable that was there before but
    // got a new value therefore counts as added and must carry the client prefix too.
    if (std::find(before.begin(), before.end(), e) == before.end()) {
      EXPECT_TRUE(e.starts_with("TAVIO_CLIENT_")) << e;
    }
    // Without a secrets object only the search for secret values is skipped; the prefix check
    // above still runs.
    if (!secrets.is_object()) continue;
    for (const auto& [k, v] : secrets.items()) {
      // A substring search, so a secret embedded in a longer value is found as well.
      EXPECT_EQ(e.find(v.get<std::string>()), std::string::npos) << k << " leaked into " << e;
    }
  }
}

}  // namespace

TEST_F(BundledServerTest, StartsTheServerWithItsOwnEnvironmentAndStopsIt) {
  MapEnvironment env = clientEnv("healthy");
  // Planted in the client's environment so that the check on rec.env further down can show it was
  // not handed on.
  env.set("TAVIO_AI_PROVIDER", "stale-choice");
  // Must be taken before prepareBundledRuntime, which writes its own variables into env.
  const auto before = env.entries();
  auto cleanup = prepareBundledRuntime(install.options(env));
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  ASSERT_TRUE(cleanup->serverPid());

  const fs::path dataDir = install.data / "TavioAIDrama";
  EXPECT_EQ(env.value("TAVIO_CLIENT_CONFIG_DIR"), (install.config / "TavioAIDrama").string());
  EXPECT_EQ(env.value("TAVIO_CLIENT_STORAGE_PATH"), (dataDir / "user_data").string());
  EXPECT_EQ(env.value("TAVIO_CLIENT_SERVER_URL"), address());

  const Json secrets = secretsFile();
  ASSERT_TRUE(secrets.is_object());
  EXPECT_EQ(modeOf(install.serverData / "demo-secrets.json"), 0600u);
  expectClientHoldsNoServerVariables(before, env, secrets);

  const Record rec = readRecord(recordFile);
  EXPECT_EQ(rec.pid, *cleanup->serverPid());
  // canonical() resolves symbolic links, so the comparison holds even if the install root is
  // reached through one.
  EXPECT_EQ(fs::path(rec.cwd), fs::canonical(install.root / "server"));
  const std::map<std::string, std::string> want{
      {"TAVIO_ENV", "demo"},
      {"TAVIO_ADDR", "127.0.0.1:" + std::to_string(install.port)},
      {"TAVIO_PUBLIC_BASE_URL", address()},
      {"TAVIO_DB_PATH", (install.serverData / "tavio-demo.db").string()},
      {"TAVIO_ADMIN_HTML", (install.root / "server" / "web-admin" / "index.html").string()},
      {"TAVIO_DEV_UPLOAD_DIR", (dataDir / "dev-uploads").string()},
      {"TAVIO_CLIENT_CONFIG_DIR", env.value("TAVIO_CLIENT_CONFIG_DIR")},
      {"TAVIO_CLIENT_STORAGE_PATH", env.value("TAVIO_CLIENT_STORAGE_PATH")},
      {"TAVIO_CLIENT_SERVER_URL", address()},
      {"TAVIO_JWT_SECRET", secrets["TAVIO_JWT_SECRET"]},
      {"TAVIO_DEV_SMS_CODE", secrets["TAVIO_DEV_SMS_CODE"]},
      {"TAVIO_HEALTH_KEY", secrets["TAVIO_HEALTH_KEY"]},
      {"HOME", install.home.string()},
  };
  // A missing name is shown as "<unset>" instead of making at() throw, so one run lists every
  // mismatch. Variables outside the table are not reported here.
  for (const auto& [k, v] : want) EXPECT_EQ(rec.env.count(k) ? rec.env.at(k) : "<unset>", v) << k;
  EXPECT_FALSE(rec.env.count("TAVIO_AI_PROVIDER")) << "a provider choice of the client's own leaked through";
  ASSERT_FALSE(rec.requests.empty());
  EXPECT_EQ(rec.requests.back(), "/api/v1/health");

  for (const char* log : {"server.stdout.log", "server.stderr.log"})
    EXPECT_EQ(modeOf(install.serverData / log), 0600u) << log;
  EXPECT_NE(test::readFile(install.serverData / "server.stdout.log").find("fake server listening"), std::string::npos);

  // Copied out first, because the group is checked after the cleanup has run.
  const pid_t pid = *cleanup->serverPid();
  (*cleanup)();
  EXPECT_TRUE(groupGone(pid));
  EXPECT_EQ(probe(secrets["TAVIO_HEALTH_KEY"]), Health::Down);
}

TEST_F(BundledServerTest, ReusesARunningServerThatProvesItIsOurs) {
  MapEnvironment firstEnv = clientEnv("healthy");
  auto first = prepareBundledRuntime(install.options(firstEnv));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->serverPid());
  const std::string secretsBytes = test::readFile(install.serverData / "demo-secrets.json");

  // A later start of the client finds it healthy: nothing is started, and its
  // own cleanup leaves the server running.
  fs::remove(recordFile);
  MapEnvironment secondEnv = clientEnv("healthy");
  // The check's own half second is not what is tested here: a loaded machine
  // may answer later.
  RuntimeOptions secondOptions = install.options(secondEnv);
  secondOptions.healthTimeout = std::chrono::seconds(10);
  auto second = prepareBundledRuntime(secondOptions);
  ASSERT_TRUE(second) << second.error().message();
  // No pid means this call started nothing and so has nothing of its own to stop.
  EXPECT_FALSE(second->serverPid());
  EXPECT_EQ(secondEnv.value("TAVIO_CLIENT_SERVER_URL"), address());
  (*second)();
  const Record after = readRecord(recordFile);  // the running server logs the check
  EXPECT_EQ(after.pid, 0) << "a second server was started";
  // Exactly one request: the second start's check. The record is read before probe() below, whose
  // own request would otherwise be able to join the list.
  EXPECT_EQ(after.requests, std::vector<std::string>{"/api/v1/health"});
  // The running server still holds the first key, so rewriting the secrets on reuse would break
  // the proof for later starts.
  EXPECT_EQ(test::readFile(install.serverData / "demo-secrets.json"), secretsBytes);
  const std::string key = secretsFile()["TAVIO_HEALTH_KEY"];
  EXPECT_EQ(probe(key), Health::Healthy);

  const pid_t pid = *first->serverPid();
  (*first)();
  EXPECT_TRUE(groupGone(pid));
}

TEST_F(BundledServerTest, AFailedStartIsReportedAndLeavesNoServerBehind) {
  const std::string logs = "；日志位于 " + install.serverData.string();
  const std::string portTaken = "本地 Demo 服务端口已被其他程序占用：" + address();
  struct Row {
    const char* mode;
    std::string error;
  };
  const Row rows[] = {
      {"exit", "本地 Demo 服务提前退出：exit status 3" + logs},
      {"silent", "本地 Demo 服务启动超时" + logs},
      {"noproof", portTaken},
      {"wrongproof", portTaken},
  };
  for (const auto& row : rows) {
    // Removes the previous row's record, so that the pid read below belongs to this mode. The rows
    // share one install and one port, so each server must be gone before the next row.
    fs::remove(recordFile);
    MapEnvironment env = clientEnv(row.mode);
    const auto before = env.entries();
    auto r = prepareBundledRuntime(install.options(env));
    ASSERT_FALSE(r) << row.mode;
    EXPECT_EQ(r.error().message(), row.error) << row.mode;
    const Record rec = readRecord(recordFile);
    ASSERT_GT(rec.pid, 0) << row.mode;
    EXPECT_TRUE(groupGone(rec.pid)) << row.mode;
    expectClientHoldsNoServerVariables(before, env, secretsFile());
  }
  EXPECT_NE(test::readFile(install.serverData / "server.stderr.log").find("fake server failing on purpose"),
            std::string::npos);
}

TEST_F(BundledServerTest, APortHeldByAnotherProgramIsNeitherUsedNorStopped) {
  for (bool withWrongProof : {false, true}) {
    httplib::Server other;
    other.Get("/api/v1/health", [&](const httplib::Request& req, httplib::Response& res) {
      // The wrong proof is well formed and covers the nonce actually sent; only the key, "guess",
      // differs. The leading comma lets the fragment be appended after "demo":true inside the data
      // object.
      std::string proof =
          withWrongProof ? R"(,"proof":")" + crypto::hmacSha256Hex("guess", req.get_param_value("nonce")) + "\"" : "";
      res.set_content(R"({"data":{"status":"ok","service":"tavio-ai-server","demo":true)" + proof + "}}",
                      "application/json");
    });
    // Binding happens on this thread, so the port is already held when the launcher runs; only the
    // accept loop moves to t.
    ASSERT_TRUE(other.bind_to_port("127.0.0.1", install.port));
    std::thread t([&] { other.listen_after_bind(); });

    fs::remove(recordFile);
    MapEnvironment env = clientEnv("healthy");
    auto r = prepareBundledRuntime(install.options(env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "本地 Demo 服务端口已被其他程序占用：" + address());
    EXPECT_FALSE(fs::exists(recordFile)) << "a server was started";
    httplib::Client c("127.0.0.1", install.port);
    auto still = c.Get("/api/v1/health");
    EXPECT_TRUE(still && still->status == 200) << "the other program was disturbed";

    // stop() makes listen_after_bind() return; joining first would wait forever. The port must
    // also be free again for the second round.
    other.stop();
    t.join();
  }
}

TEST_F(BundledServerTest, StoppingEndsAServerThatIgnoresTheRequestToQuit) {
  MapEnvironment env = clientEnv("ignoreterm");
  auto cleanup = prepareBundledRuntime(install.options(env));
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  const pid_t pid = *cleanup->serverPid();
  (*cleanup)();
  // The stop itself waited for the end: nothing of the group is left.
  EXPECT_TRUE(proc::livingGroupMembers(pid).empty());
}

TEST_F(BundledServerTest, ACustomerModelIsPassedOnlyToTheServerAndCheckedByCapabilities) {
  // One encoded setting feeds several server variables: below, its api_key turns up as
  // TAVIO_TEXT_API_KEY and its wire_api as TAVIO_VISION_WIRE_API.
  const std::string setting = crypto::base64Encode(
      R"({"endpoint":"https://model.example/v1","model":"m-1","api_key":"sk-secret","wire_api":"chat","reasoning_effort":""})");
  MapEnvironment env = clientEnv("healthy");
  // Competes with the customer model on purpose: the server must see this name empty while the
  // client keeps its value.
  env.set("TAVIO_MODEL_CONFIG_DIR", "/client/models");
  auto cleanup = prepareBundledRuntime(install.options(env, {.customerModelConfig = setting}));
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  const Record rec = readRecord(recordFile);
  EXPECT_EQ(rec.env.at("TAVIO_AI_PROVIDER"), "configured-model");
  EXPECT_EQ(rec.env.at("TAVIO_MODEL_CONFIG_DIR"), "");  // the customer entries come last and win
  EXPECT_EQ(rec.env.at("TAVIO_TEXT_API_KEY"), "sk-secret");
  EXPECT_EQ(rec.env.at("TAVIO_VISION_WIRE_API"), "chat");
  ASSERT_FALSE(rec.requests.empty());
  // With a customer model the last request goes to the capabilities path, where a plain start ends
  // on /api/v1/health.
  EXPECT_EQ(rec.requests.back(), "/api/v1/ai/capabilities");
  for (const auto& e : env.entries()) EXPECT_EQ(e.find("sk-secret"), std::string::npos) << e;
  EXPECT_EQ(env.value("TAVIO_MODEL_CONFIG_DIR"), "/client/models");
}

TEST_F(BundledServerTest, AModelFolderOfTheClientSelectsTheConfiguredModelProvider) {
  MapEnvironment env = clientEnv("healthy");
  env.set("TAVIO_MODEL_CONFIG_DIR", "/client/models");
  auto cleanup = prepareBundledRuntime(install.options(env));
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  const Record rec = readRecord(recordFile);
  EXPECT_EQ(rec.env.at("TAVIO_AI_PROVIDER"), "configured-model");
  // With no customer setting to override it, the folder reaches the server unchanged.
  EXPECT_EQ(rec.env.at("TAVIO_MODEL_CONFIG_DIR"), "/client/models");
  // The provider is chosen for the server's environment alone; the client's own stays without it.
  EXPECT_FALSE(env.get("TAVIO_AI_PROVIDER"));
}
