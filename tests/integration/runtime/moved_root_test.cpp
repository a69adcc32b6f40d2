// The storage root each edition gives the client, from what the saved
// configuration holds: the edition's folder on a first start, the root the
// user moved to once a move saved it, and the edition's folder again when the
// file cannot be read. The file is only read.
#include <gtest/gtest.h>

#include <optional>

#include "config/config.h"
#include "runtime_support.h"

using namespace tavio;
using namespace tavio::runtime;
using namespace tavio::runtime::testing;

namespace {

struct Row {
  const char* name;
  // What "config.json" holds (nullopt: there is none; "/": it is a folder),
  // given the moved root's path.
  std::function<std::optional<std::string>(const std::string& moved)> saved;
  bool movedRootGiven;
};

std::string savedByAMove(const std::string& moved) {
  config::Config c = config::DefaultConfig();
  c.StoragePath = moved;
  c.ServerURL = "http://127.0.0.1:18080";
  return config::EncodeConfig(c);
}

const Row kRows[] = {
    {"no saved configuration", [](const std::string&) { return std::nullopt; }, false},
    {"saved default", [](const std::string&) { return config::EncodeConfig(config::DefaultConfig()); }, false},
    {"saved empty root", [](const std::string&) { return R"({"storage_path": ""})"; }, false},
    {"saved default spelt otherwise", [](const std::string&) { return R"({"storage_path": "user_data/"})"; }, false},
    {"saved moved root", savedByAMove, true},
    {"saved moved root, key in capitals",
     [](const std::string& moved) { return R"({"STORAGE_PATH": ")" + moved + "\"}"; }, true},
    {"unreadable: not JSON", [](const std::string& moved) { return "{\"storage_path\": \"" + moved; }, false},
    {"unreadable: root of the wrong type", [](const std::string&) { return R"({"storage_path": 7})"; }, false},
    {"unreadable: a folder in its place", [](const std::string&) { return "/"; }, false},
};

// Writes the row's configuration into `dir`; answers what was written.
std::optional<std::string> arrange(const Row& row, const fs::path& dir, const std::string& moved) {
  auto text = row.saved(moved);
  if (!text) return std::nullopt;
  if (*text == "/") fs::create_directories(dir / "config.json");
  else test::writeFile(dir / "config.json", *text);
  return text;
}

// The file is as the row left it: nothing was created, rewritten or removed.
void expectUntouched(const Row& row, const fs::path& dir, const std::optional<std::string>& text) {
  const fs::path file = dir / "config.json";
  if (!text) EXPECT_FALSE(fs::exists(file)) << row.name;
  else if (*text == "/") EXPECT_TRUE(fs::is_directory(file)) << row.name;
  else EXPECT_EQ(test::readFile(file), *text) << row.name;
}

}  // namespace

TEST(MovedStorageRoot, TheDemoEditionGivesTheRootTheUserMovedTo) {
  for (const auto& row : kRows) {
    DemoInstall install{FAKE_SERVER_PROGRAM};
    const std::string moved = (install.root / "移动后的素材").string();
    const fs::path configDir = install.config / "TavioAIDrama";
    auto text = arrange(row, configDir, moved);

    MapEnvironment env = install.clientEnvironment();
    env.unset("TAVIO_CLIENT_CONFIG_DIR");
    env.unset("TAVIO_CLIENT_STORAGE_PATH");
    // Another server: the folders are given, and no server is started.
    env.set("TAVIO_CLIENT_SERVER_URL", "http://127.0.0.1:1");
    auto r = prepareBundledRuntime(install.options(env));
    ASSERT_TRUE(r) << row.name << ": " << r.error().message();
    EXPECT_FALSE(r->serverPid()) << row.name;

    const std::string edition = (install.data / "TavioAIDrama" / "user_data").string();
    EXPECT_EQ(env.value("TAVIO_CLIENT_CONFIG_DIR"), configDir.string()) << row.name;
    EXPECT_EQ(env.value("TAVIO_CLIENT_STORAGE_PATH"), row.movedRootGiven ? moved : edition) << row.name;
    EXPECT_TRUE(fs::is_directory(edition)) << row.name;
    EXPECT_FALSE(fs::exists(moved)) << row.name << ": the root is only named, never made here";
    expectUntouched(row, configDir, text);
  }
}

TEST(MovedStorageRoot, TheCloudEditionGivesTheRootTheUserMovedTo) {
  const BuildSettings cloud{.builtinServerURL = "https://cloud.example"};
  for (bool configDirGiven : {false, true}) {
    for (const auto& row : kRows) {
      DemoInstall install{FAKE_SERVER_PROGRAM};
      const std::string moved = (install.root / "moved root").string();
      // The client's configuration folder: the one a caller gives, else the
      // user's own.
      const fs::path configDir = configDirGiven ? install.root / "given-config" : install.config / "TavioAIDrama";
      auto text = arrange(row, configDir, moved);

      MapEnvironment env = install.clientEnvironment();
      env.set("TAVIO_CLIENT_STORAGE_PATH", "/earlier/value");
      if (configDirGiven) env.set("TAVIO_CLIENT_CONFIG_DIR", configDir.string() + "/");
      else env.unset("TAVIO_CLIENT_CONFIG_DIR");
      const std::string label = std::string(row.name) + (configDirGiven ? " (folder given)" : "");
      auto r = prepareBundledRuntime(install.options(env, cloud));
      ASSERT_TRUE(r) << label << ": " << r.error().message();

      const std::string edition = (install.data / "TavioAIDrama" / "user_data").string();
      EXPECT_EQ(env.value("TAVIO_CLIENT_STORAGE_PATH"), row.movedRootGiven ? moved : edition) << label;
      expectUntouched(row, configDir, text);
    }
  }
}
