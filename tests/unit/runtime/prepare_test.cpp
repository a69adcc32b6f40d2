// The branches of prepareBundledRuntime that start no server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto.h"
#include "runtime/runtime.h"
#include "test_env.h"

using namespace tavio;
using namespace tavio::runtime;
namespace fs = std::filesystem;

namespace {

// A temporary installation (bin/tavio-ai-drama, optionally server/tavio-server)
// and user folders, with an environment table pointing at them.
struct Install {
  // Member initialisers run in declaration order, so root has to stand before the three paths
  // derived from it.
  fs::path root = test::tempDir("install");
  fs::path home = root / "home";
  fs::path config = root / "config";
  fs::path data = root / "data";
  MapEnvironment env;

  // Makes the bin folder but not the program file in it; programPath merely names that path. The
  // three variables decide where the configuration and data folders go, so nothing outside the
  // temporary folder is touched.
  explicit Install(bool withServer = true) {
    fs::create_directories(root / "bin");
    if (withServer) test::writeFile(root / "server" / "tavio-server", "#!/bin/sh\nexit 99\n");
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_DATA_HOME", data.string());
  }

  // The options hold a pointer to env and a lambda that captures this, so they must not outlive
  // the Install they came from.
  RuntimeOptions options(BuildSettings build = {}) {
    RuntimeOptions o;
    o.build = std::move(build);
    o.env = &env;
    o.programPath = [this]() -> Result<fs::path> { return root / "bin" / "tavio-ai-drama"; };
    o.serverPort = 1;  // nothing may ever be asked there
    return o;
  }
};

mode_t modeOf(const fs::path& p) {
  // Zeroed first, so that a failed stat reports mode 0 instead of reading unset memory.
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

// Leaving the installation alone means four things here: the call succeeds, no server process is
// reported, the environment is unchanged and no data folder appears.
TEST(PrepareRuntime, LeavesAnInstallationWithoutADemoServerAlone) {
  struct Row {
    const char* name;
    // Runs after the options are built, so a row can replace programPath as well as change files
    // or variables.
    std::function<void(Install&, RuntimeOptions&)> arrange;
  };
  const Row rows[] = {
      {"program file not found",
       [](Install&, RuntimeOptions& o) { o.programPath = []() -> Result<fs::path> { return fail("no"); }; }},
      {"no server program", [](Install& in, RuntimeOptions&) { fs::remove(in.root / "server" / "tavio-server"); }},
      {"server program is a folder",
       [](Install& in, RuntimeOptions&) {
         fs::remove(in.root / "server" / "tavio-server");
         // The path exists but is not a regular file, so a check for existence alone would not
         // pass this row.
         fs::create_directories(in.root / "server" / "tavio-server");
       }},
      {"client folders already given",
       [](Install& in, RuntimeOptions&) {
         in.env.set("TAVIO_CLIENT_CONFIG_DIR", "/somewhere/config");
         in.env.set("TAVIO_CLIENT_STORAGE_PATH", "/somewhere/storage");
       }},
  };
  for (const auto& row : rows) {
    Install in;
    auto opt = in.options();
    row.arrange(in, opt);
    // Taken after arrange, so the variables a row sets itself do not count as changes.
    const auto before = in.env.entries();
    auto r = prepareBundledRuntime(opt);
    ASSERT_TRUE(r) << row.name << ": " << r.error().message();
    EXPECT_FALSE(r->serverPid()) << row.name;
    EXPECT_EQ(in.env.entries(), before) << row.name;
    EXPECT_FALSE(fs::exists(in.data / "TavioAIDrama")) << row.name;
  }
}

// A built-in server address selects this branch. Only the storage path is set; the configuration
// folder and server address stay unset, and no server is started.
TEST(PrepareRuntime, CloudEditionPutsTheStorageRootUnderLocalData) {
  const BuildSettings cloud{.builtinServerURL = "https://cloud.example"};
  {
    Install in;
    // The earlier value is replaced here, whereas a demo installation that already has both client
    // folders keeps them.
    in.env.set("TAVIO_CLIENT_STORAGE_PATH", "/earlier/value");
    auto r = prepareBundledRuntime(in.options(cloud));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->serverPid());
    EXPECT_EQ(in.env.value("TAVIO_CLIENT_STORAGE_PATH"), (in.data / "TavioAIDrama" / "user_data").string());
    EXPECT_FALSE(in.env.get("TAVIO_CLIENT_CONFIG_DIR"));
    EXPECT_FALSE(in.env.get("TAVIO_CLIENT_SERVER_URL"));
  }
  {
    Install in;  // a relative XDG_DATA_HOME does not count
    in.env.set("XDG_DATA_HOME", "relative/data");
    ASSERT_TRUE(prepareBundledRuntime(in.options(cloud)));
    // With the relative path ignored, the data folder falls back to .local/share under HOME.
    EXPECT_EQ(in.env.value("TAVIO_CLIENT_STORAGE_PATH"),
              (in.home / ".local/share" / "TavioAIDrama" / "user_data").string());
  }
  {
    Install in;
    in.env.unset("XDG_DATA_HOME");
    // Both variables have to go: HOME alone would still give a data folder through the fallback.
    in.env.unset("HOME");
    auto r = prepareBundledRuntime(in.options(cloud));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "LOCALAPPDATA 未设置，无法初始化安装版数据目录");
  }
}

// With an address in the environment the client still gets its private folders, but neither
// secrets nor logs are made, because no server will use them.
TEST(PrepareRuntime, AnotherServerAddressGetsTheFoldersButNoServer) {
  Install in;
  in.env.set("TAVIO_CLIENT_SERVER_URL", "  https://api.example/  ");
  auto r = prepareBundledRuntime(in.options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->serverPid());

  const fs::path data = in.data / "TavioAIDrama";
  EXPECT_EQ(in.env.value("TAVIO_CLIENT_CONFIG_DIR"), (in.config / "TavioAIDrama").string());
  EXPECT_EQ(in.env.value("TAVIO_CLIENT_STORAGE_PATH"), (data / "user_data").string());
  EXPECT_EQ(in.env.value("TAVIO_CLIENT_SERVER_URL"), "https://api.example/");
  // All four folders are open to the owner alone. The server folder is made too, even though no
  // server starts.
  for (const fs::path& dir : {in.config / "TavioAIDrama", data / "server", data / "user_data", data / "dev-uploads"})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  EXPECT_FALSE(fs::exists(data / "server" / "demo-secrets.json"));
  EXPECT_FALSE(fs::exists(data / "server" / "server.stdout.log"));

  // Only the client's variables were added.
  for (const auto& e : in.env.entries()) {
    // HOME and the XDG variables come from the Install itself, so they are skipped; a TAVIO_
    // variable meant for the server would fail the next check.
    if (!e.starts_with("TAVIO_")) continue;
    EXPECT_TRUE(e.starts_with("TAVIO_CLIENT_")) << e;
  }
}

// Each row breaks one step of the preparation. Messages are compared by prefix, since the rest can
// hold a path or the system's own error text.
TEST(PrepareRuntime, ReportsWhyTheDemoInstallationCannotBePrepared) {
  struct Row {
    const char* name;
    std::function<void(Install&, BuildSettings&)> arrange;
    std::string error;  // a prefix of the message
  };
  const Row rows[] = {
      {"customer model setting unreadable",
       [](Install&, BuildSettings& b) { b.customerModelConfig = "%%%"; }, "客户测试模型配置无效"},
      {"no local data folder",
       [](Install& in, BuildSettings&) {
         // The configuration folder is still given by XDG_CONFIG_HOME, so the missing data folder
         // is what stops the preparation.
         in.env.unset("XDG_DATA_HOME");
         in.env.unset("HOME");
       },
       "LOCALAPPDATA 未设置，无法初始化安装版数据目录"},
      {"no configuration folder",
       [](Install& in, BuildSettings&) {
         // The reverse case: XDG_DATA_HOME still gives a data folder, and without HOME there is no
         // fallback for the configuration.
         in.env.unset("XDG_CONFIG_HOME");
         in.env.unset("HOME");
       },
       "获取用户配置目录失败：neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"data folder blocked by a file",
       [](Install& in, BuildSettings&) { test::writeFile(in.data / "TavioAIDrama", "x"); },
       "创建安装版数据目录失败：mkdir "},
  };
  for (const auto& row : rows) {
    Install in;
    BuildSettings b;
    row.arrange(in, b);
    const auto before = in.env.entries();
    auto r = prepareBundledRuntime(in.options(b));
    ASSERT_FALSE(r) << row.name;
    EXPECT_TRUE(r.error().message().starts_with(row.error)) << row.name << ": " << r.error().message();
    // A failed preparation must not leave some of the client variables set, not even when it got
    // as far as creating folders.
    EXPECT_EQ(in.env.entries(), before) << row.name;
  }
}

// Both variables follow the same rule. An empty value counts as unset, a value already there wins
// over the build setting, and a folder that does not exist is not passed on.
TEST(PrepareRuntime, ModelFoldersAreGivenOnlyWhenUnsetAndPresent) {
  const auto folder = test::tempDir("models");
  struct Row {
    const char* name;
    std::string setting;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Row rows[] = {
      {"unset and present", folder.string(), std::nullopt, folder.string()},
      {"empty and present", folder.string(), "", folder.string()},
      {"already set", folder.string(), "/mine", "/mine"},
      {"missing folder", (folder / "missing").string(), std::nullopt, std::nullopt},
      {"no setting", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    for (const char* var : {"TAVIO_TRANSCRIBER_HOME", "TAVIO_MODEL_CONFIG_DIR"}) {
      MapEnvironment env;
      if (row.before) env.set(var, *row.before);
      BuildSettings b;
      (std::string_view(var) == "TAVIO_TRANSCRIBER_HOME" ? b.transcriberHome : b.modelConfigDir) = row.setting;
      configureBundledModelRuntime(b, env);
      // get() is compared as an optional, so a variable left unset is told apart from one set to
      // an empty string.
      EXPECT_EQ(env.get(var), row.after) << row.name << " " << var;
    }
  }
}

TEST(PrepareRuntime, AServerThatCannotBeStartedIsReported) {
  const fs::path serverData = fs::path("TavioAIDrama") / "server";
  struct Row {
    const char* name;
    std::function<void(Install&)> arrange;
    std::function<std::string(const Install&)> error;  // a prefix of the message
  };
  // The program is not executable in either row, yet the second one expects the log's message.
  // That fixes the order: the log files are opened before the server is started.
  const Row rows[] = {
      {"program not executable", [](Install&) {},
       [](const Install& in) {
         return "启动本地 Demo 服务失败：start " + (in.root / "server" / "tavio-server").string() + ": ";
       }},
      {"log cannot be opened",
       [&](Install& in) { fs::create_directories(in.data / serverData / "server.stderr.log"); },
       [&](const Install& in) { return "open " + (in.data / serverData / "server.stderr.log").string() + ": "; }},
  };
  for (const auto& row : rows) {
    Install in;  // its server program is a plain file without the executable bit
    row.arrange(in);
    auto r = prepareBundledRuntime(in.options());
    ASSERT_FALSE(r) << row.name;
    EXPECT_TRUE(r.error().message().starts_with(row.error(in))) << row.name << ": " << r.error().message();
  }
}
