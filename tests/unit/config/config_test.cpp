/*
 * Checks where the configuration file is found, how its values combine with defaults and
 * environment variables, and how a folder's size is added up. LoadConfig finds the path, reads the
 * file or writes the defaults if there is none, lets the environment override the record in memory
 * and makes the storage folders under the resulting root. Text that does not parse yields the
 * defaults, while errors in reading, saving or making folders are returned. The tests set
 * variables through the fixture, write a file and compare the whole record with DefaultConfig.
 */
#include <sys/stat.h>

#include "config/config.h"
#include "config_fixture.h"

namespace tavio::config {
namespace {

using Cfg = ConfigFolder;

TEST_F(Cfg, ConfigFilePathFollowsTheConfigDirVariable) {
  // XDG_CONFIG_HOME has to be set before the test runs, because a path cannot be built from a null
  // pointer.
  fs::path userDefault = fs::path(std::getenv("XDG_CONFIG_HOME")) / "TavioAIDrama" / "config.json";
  // The variable's value is normalised, so "//b/./c/../d/" becomes b/d. A value that comes down to
  // "." counts as not set, just like an empty one, and does not mean the working folder.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {configDir_.string() + "/a", configDir_ / "a/config.json"},
      {configDir_.string() + "//b/./c/../d/", configDir_ / "b/d/config.json"},
      {".", userDefault},
      {"./", userDefault},
      {"", userDefault},
      {std::nullopt, userDefault},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    env_.set("TAVIO_CLIENT_CONFIG_DIR", value);
    EXPECT_EQ(GetConfigFilePath(), want);
    // Asking for the path is enough to create its folder; nothing has been saved at this point.
    EXPECT_TRUE(fs::is_directory(want.parent_path())) << "the folder is made";
    EXPECT_EQ(ConfigDir(), want.parent_path());
  }
}

TEST_F(Cfg, WithoutAnyUserFolderTheBareNameIsUsedAndNothingMade) {
  // All three variables have to go, since any of them could supply a folder.
  env_.set("TAVIO_CLIENT_CONFIG_DIR", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt).set("HOME", std::nullopt);
  EXPECT_EQ(GetConfigFilePath(), fs::path("config.json"));
  // The parent of a bare file name is the empty path.
  EXPECT_EQ(ConfigDir(), fs::path());
  EXPECT_TRUE(fs::is_empty(workDir_));
  // A first start then works in the working folder.
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(test::readFile(workDir_ / "config.json"), kDefaultConfigText);
}

// "./user_data" is relative, so the folders appear under the working folder, which the fixture has
// made the current one.
TEST_F(Cfg, FirstStartWritesTheDefaultsAndMakesTheStorageFolders) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, DefaultConfig());
  EXPECT_EQ(cfg->StoragePath, "./user_data");
  EXPECT_EQ(cfg->ServerURL, "http://127.0.0.1:8080");
  EXPECT_EQ(test::readFile(configFile()), kDefaultConfigText);
  for (const char* sub : {"projects", "downloads", "exports", "temp"})
    EXPECT_TRUE(fs::is_directory(workDir_ / "user_data" / sub)) << sub;
  EXPECT_TRUE(leftovers(".config-").empty());
}

TEST_F(Cfg, EnvironmentOverridesChangeOnlyTheRecordInMemory) {
  // "root" does not exist yet, so the load has to create it along with its subfolders.
  fs::path storage = test::tempDir("storage") / "root";
  env_.set("TAVIO_CLIENT_STORAGE_PATH", storage.string()).set("TAVIO_CLIENT_SERVER_URL", "https://example.test");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->StoragePath, storage.string());
  EXPECT_EQ(cfg->ServerURL, "https://example.test");
  // The first start writes the defaults without the overrides, so a variable set for one run does
  // not become permanent.
  EXPECT_EQ(test::readFile(configFile()), kDefaultConfigText) << "the file keeps the defaults";
  EXPECT_TRUE(fs::is_directory(storage / "projects"));
  EXPECT_TRUE(fs::is_directory(storage / "temp"));
  EXPECT_FALSE(fs::exists(workDir_ / "user_data")) << "the default root is not made";

  // Empty values do not override.
  env_.set("TAVIO_CLIENT_STORAGE_PATH", "").set("TAVIO_CLIENT_SERVER_URL", "");
  cfg = LoadConfig();
  ASSERT_TRUE(cfg);
  // The file still holds the defaults from the first load, so any difference would come from the
  // empty variables.
  EXPECT_EQ(*cfg, DefaultConfig());

  // The overrides also apply over a file's own values.
  test::writeFile(configFile(), R"({"storage_path":"/from/file","server_url":"http://file"})");
  env_.set("TAVIO_CLIENT_SERVER_URL", "http://env");
  cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "http://env");
}

// The expected value is the complete record, so a row also fails if a field it does not mention
// has changed.
struct LoadCase {
  const char* what;
  const char* text;
  Config want;
};

// Takes a plain function pointer, which lambdas without captures convert to; one with a capture
// would not compile.
Config with(void (*edit)(Config&)) {
  Config c = DefaultConfig();
  edit(c);
  return c;
}

// A key in the file changes its own field, and the others keep their defaults. An empty string is
// a value and replaces the default, while null leaves it alone, both for a field and for the whole
// document. Key names match in any letter case, and the last of two equal keys wins.
TEST_F(Cfg, FileValuesReadOverTheDefaults) {
  const LoadCase cases[] = {
      {"only the server", R"({"server_url":"http://only"})", with([](Config& c) { c.ServerURL = "http://only"; })},
      {"empty text replaces", R"({"server_url":""})", with([](Config& c) { c.ServerURL = ""; })},
      {"keys in any letter case", R"({"Server_URL":"http://case","SPEECH":{"Region":"r1","BUCKET":"b1"}})",
       with([](Config& c) {
         c.ServerURL = "http://case";
         c.Speech.Region = "r1";
         c.Speech.Bucket = "b1";
       })},
      {"null keeps the default", R"({"server_url":null,"speech":null})", DefaultConfig()},
      {"unknown keys ignored", R"({"extra":{"deep":[1,2]},"server_url":"http://x"})",
       with([](Config& c) { c.ServerURL = "http://x"; })},
      {"a repeated key takes its last value", R"({"server_url":"http://1","server_url":"http://2"})",
       with([](Config& c) { c.ServerURL = "http://2"; })},
      {"all speech fields",
       R"({"speech":{"python_path":"p","model_path":"m","device":"d","region":"r","bucket":"b",)"
       R"("api_key_encrypted":"k1","access_key_encrypted":"k2","secret_key_encrypted":"k3"}})",
       with([](Config& c) {
         // Filled by position in the same order as the keys in the text, so two fields exchanged
         // in the reader would show up here.
         c.Speech = {"p", "m", "d", "r", "b", "k1", "k2", "k3"};
       })},
      {"the JSON null document", "null", DefaultConfig()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the file of the row before, so no value carries over.
    test::writeFile(configFile(), c.text);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, c.want);
    EXPECT_EQ(test::readFile(configFile()), c.text) << "loading never rewrites an existing file";
  }
}

// One bad value discards the whole file. The first two rows pair a valid server address with a bad
// storage path in both orders, and the address is dropped either way, so nothing read before the
// fault may survive. A second document after the first is refused as well.
TEST_F(Cfg, AFileThatDoesNotReadFallsBackToTheDefaultsAndStaysUntouched) {
  const char* cases[] = {
      R"({"storage_path":5,"server_url":"http://kept?"})",
      R"({"server_url":"http://kept?","storage_path":5})",
      R"({"server_url":true})",
      R"({"speech":"text"})",
      R"({"speech":{"region":1}})",
      R"({"speech":{"bucket":["b"]}})",
      R"(["storage_path"])",
      R"("just text")",
      R"({"server_url":"http://x"} {"more":1})",
      R"({"server_url":"http://x",)",
      "",
      "   \n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    test::writeFile(configFile(), text);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(*cfg, DefaultConfig());
    // An absent file is filled with the defaults, but one that cannot be parsed keeps its text.
    EXPECT_EQ(test::readFile(configFile()), text);
  }
  EXPECT_TRUE(leftovers(".config-").empty());
}

TEST_F(Cfg, LoadFailsOnAnUnreadableFileOrStorageFolder) {
  // A folder in the file's place exists but cannot be read as a file, which is neither absence nor
  // bad JSON.
  fs::create_directory(configFile());
  auto cfg = LoadConfig();
  EXPECT_FALSE(cfg) << "a read failure other than absence is returned";
  fs::remove(configFile());

  // An ordinary file cannot hold subfolders, so making the storage folders fails with the system's
  // own text after the path.
  test::writeFile(workDir_ / "blocker", "a file where the storage root should be");
  env_.set("TAVIO_CLIENT_STORAGE_PATH", (workDir_ / "blocker").string());
  cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("blocker: Not a directory"), std::string::npos) << cfg.error().message();

  // A failed first save fails the load too.
  env_.set("TAVIO_CLIENT_STORAGE_PATH", std::nullopt);
  // Without a file the load has to save the defaults again, and that is the save the hook breaks.
  fs::remove(configFile());
  // Fails at every point, so the save stops at the first one it reaches.
  setFaultHook([](std::string_view) -> Status { return fail("disk full"); });
  cfg = LoadConfig();
  // Cleared before the ASSERT, which would otherwise leave the test with the hook still set.
  setFaultHook(nullptr);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "disk full");
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(Cfg, EnsureStorageDirsStopsAtTheFirstFailure) {
  // Neither a nor b exists, so the parents have to be made too.
  fs::path root = test::tempDir("ensure") / "a/b";
  ASSERT_TRUE(EnsureStorageDirs(root));
  for (const char* sub : {"projects", "downloads", "exports", "temp"}) EXPECT_TRUE(fs::is_directory(root / sub));
  EXPECT_TRUE(EnsureStorageDirs(root)) << "existing folders are fine";

  fs::path other = test::tempDir("ensure2");
  // A file named downloads blocks the second of the four folders. projects has been made by then
  // and stays, while exports and temp are not attempted.
  test::writeFile(other / "downloads", "x");
  auto st = EnsureStorageDirs(other);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("downloads"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(other / "projects"));
  EXPECT_FALSE(fs::exists(other / "exports"));
  EXPECT_FALSE(fs::exists(other / "temp"));
}

// Adds the sizes of files at any depth. A link counts with its own size and is not followed, so
// the 50,000 bytes outside do not count through either link.
TEST(DirSize, AddsEverythingButFoldersWithoutFollowingLinks) {
  fs::path root = test::tempDir("size");
  test::writeFile(root / "a.bin", std::string(1000, 'a'));
  test::writeFile(root / "sub/b.bin", std::string(234, 'b'));
  test::writeFile(root / "sub/deeper/c.bin", "");
  fs::path outside = test::tempDir("outside");
  test::writeFile(outside / "big.bin", std::string(50000, 'x'));
  fs::create_symlink(outside / "big.bin", root / "sub/link-to-file");
  fs::create_symlink(outside, root / "link-to-folder");
  // lstat describes the link itself, whose size is the length of the path it holds. The temporary
  // paths vary, so the size is asked for and not written down.
  const auto linkSize = [](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return static_cast<std::int64_t>(st.st_size);
  };
  auto got = GetDirSizeBytes(root);
  EXPECT_FALSE(got.err.has_value());
  // 1000 + 234 for the files, nothing for the empty one, and the two links.
  EXPECT_EQ(got.bytes, 1000 + 234 + linkSize(root / "sub/link-to-file") + linkSize(root / "link-to-folder"));

  // A missing folder has size 0 and is not an error.
  auto missing = GetDirSizeBytes(root / "no-such-folder");
  EXPECT_EQ(missing.bytes, 0);
  EXPECT_FALSE(missing.err.has_value());
  EXPECT_EQ(GetDirSizeBytes(root / "a.bin").bytes, 1000) << "a file counts by itself";
}

}  // namespace
}  // namespace tavio::config
