/*
 * Checks that saving a configuration replaces config.json as a whole, so that a failed or killed
 * save leaves either the old content or the new. Each test works in the fixture's own folders. The
 * save passes named points at which a hook can return an error or kill the process; for kills a
 * forked child does the saving, and the parent waits for its death before reading the file. A hook
 * set in the test process has to be cleared before other saves run.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "config/config.h"
#include "config_fixture.h"
#include "core/json.h"

namespace tavio::config {
namespace {

using Save = ConfigFolder;

// The tag goes into both values, so the file's content shows which save wrote it.
Config sample(const std::string& tag) {
  Config c = DefaultConfig();
  c.StoragePath = "/storage/" + tag;
  c.ServerURL = "http://server-" + tag;
  return c;
}

// Fixes the text byte for byte, with no newline at the end. Chinese characters, & and < are
// written as they are, and only the quotes are escaped.
TEST_F(Save, WritesTheRecordIndentedInKeyOrder) {
  Config c;
  c.StoragePath = "/data/漫剧 \"root\"";
  c.ServerURL = "https://a.example/x?y=1&z=<2>";
  // Filled by position: the second and seventh values are empty, and their keys are missing from
  // the expected text.
  c.Speech = {"/usr/bin/python3", "", "cuda", "cn", "bkt", "ENC1", "", "ENC3"};
  ASSERT_TRUE(SaveConfig(c));
  EXPECT_EQ(test::readFile(configFile()),
            "{\n"
            "  \"storage_path\": \"/data/漫剧 \\\"root\\\"\",\n"
            "  \"server_url\": \"https://a.example/x?y=1&z=<2>\",\n"
            "  \"speech\": {\n"
            "    \"python_path\": \"/usr/bin/python3\",\n"
            "    \"device\": \"cuda\",\n"
            "    \"region\": \"cn\",\n"
            "    \"bucket\": \"bkt\",\n"
            "    \"api_key_encrypted\": \"ENC1\",\n"
            "    \"secret_key_encrypted\": \"ENC3\"\n"
            "  }\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(".config-").empty());
  auto back = LoadConfig();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

// Loading fills in the default server address, and saving writes only known keys. Region and
// bucket appear even when empty, while an empty device is left out.
TEST_F(Save, SpeechSettingsSurviveAndUnknownKeysAreDropped) {
  test::writeFile(configFile(), R"({"speech":{"python_path":"py"},"unknown":1,"storage_path":"/s"})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(SaveConfig(*cfg));
  EXPECT_EQ(test::readFile(configFile()),
            "{\n"
            "  \"storage_path\": \"/s\",\n"
            "  \"server_url\": \"http://127.0.0.1:8080\",\n"
            "  \"speech\": {\n"
            "    \"python_path\": \"py\",\n"
            "    \"region\": \"\",\n"
            "    \"bucket\": \"\"\n"
            "  }\n"
            "}");
}

TEST_F(Save, MakesAMissingConfigFolder) {
  fs::path dir = configDir_ / "later/made";
  env_.set("TAVIO_CLIENT_CONFIG_DIR", dir.string());
  fs::remove_all(configDir_ / "later");
  // GetConfigFilePath makes the folder; a save after it was removed again still works.
  ASSERT_TRUE(SaveConfig(sample("a")));
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

// The first four points come before the new file takes the target's place; at the last one it has
// already done so. The tests below depend on this split.
const char* const kSteps[] = {"config.save.created", "config.save.written", "config.save.synced",
                              "config.save.closed", "config.save.renamed"};

TEST_F(Save, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(SaveConfig(sample("old")));
  const std::string old = test::readFile(configFile());
  for (const char* step : kSteps) {
    if (std::string_view(step) == "config.save.renamed") continue;  // the new file is in place by then
    SCOPED_TRACE(step);
    std::string failing = step;
    // Fails at the chosen point and lets the others pass. The message must come back from
    // SaveConfig unchanged.
    setFaultHook([failing](std::string_view point) -> Status {
      if (point == failing) return fail("injected failure");
      return {};
    });
    auto st = SaveConfig(sample("new"));
    // Cleared before the assertions, since a failing ASSERT leaves the test at once and would keep
    // the hook set for later ones.
    setFaultHook(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "injected failure");
    EXPECT_EQ(test::readFile(configFile()), old);
    EXPECT_TRUE(leftovers(".config-").empty());
  }
}

// The configuration the file holds now, read strictly.
std::optional<std::string> storedStorage(const fs::path& file) {
  // A missing file and a damaged one give different results, and neither equals a path that was
  // saved.
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto doc = json::parse(test::readFile(file));
  if (!doc || !doc->is_object() || !doc->contains("storage_path")) return "(unreadable)";
  return (*doc)["storage_path"].get<std::string>();
}

// Requires death by SIGKILL. A child that exits normally did not reach its fault point, and the
// test would then prove nothing.
void waitKilled(pid_t pid) {
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST_F(Save, KilledAtAnyStepTheFileIsTheOldOrTheNew) {
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    // Restores the old content each time, because the round killed after the rename leaves the new
    // one.
    ASSERT_TRUE(SaveConfig(sample("old")));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string at = step;
      setFaultHook([at](std::string_view point) -> Status {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child, as in a
        // real crash.
        if (point == at) ::raise(SIGKILL);
        return {};
      });
      (void)SaveConfig(sample("new"));
      // Reached only if the fault point was not hit. _exit ends the child without running the exit
      // handlers copied from the test program.
      _exit(0);
    }
    waitKilled(pid);
    bool renamed = std::string_view(step) == "config.save.renamed";
    EXPECT_EQ(storedStorage(configFile()), renamed ? "/storage/new" : "/storage/old");
    // What a crash leaves behind is at most one temporary file, never the target.
    for (auto& n : leftovers(".config-")) fs::remove(configDir_ / n);
    // The next start reads the surviving file.
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->StoragePath, renamed ? "/storage/new" : "/storage/old");
  }
}

// The kills fall at moments the named points do not cover. The seed fixes the pauses, but where
// the child is when a pause ends depends on the scheduler.
TEST_F(Save, KilledAtRandomMomentsTheFileIsAlwaysWhole) {
  ASSERT_TRUE(SaveConfig(sample("0")));
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Runs until killed, writing tags 1 and 0 in turn, so the file is being replaced all the
      // time.
      for (int i = 1;; ++i) (void)SaveConfig(sample(std::to_string(i % 2)));
    }
    // 200 to 8000 microseconds, times 1000 for nanoseconds; the longest is 8 ms.
    struct timespec pause{0, static_cast<long>(std::uniform_int_distribution<int>(200, 8000)(rng)) * 1000};
    nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    waitKilled(pid);
    auto got = storedStorage(configFile());
    // Either tag is right, since the kill may fall before or after a rename. A missing or
    // unreadable file is a failure.
    ASSERT_TRUE(got == "/storage/0" || got == "/storage/1") << "round " << round << ": " << got.value_or("(missing)");
  }
}

}  // namespace
}  // namespace tavio::config
