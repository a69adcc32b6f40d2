/*
 * Checks which folders the platform getters derive from the environment, and that the CPU count
 * respects the process affinity. The folder test runs a table: each row sets one XDG variable and
 * HOME through a guard, calls its getter and compares the path or its absence. The CPU test needs
 * a restricted process, so it forks a child and reads the verdict from the exit status.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "env_guard.h"
#include "platform/folders.h"

namespace tavio::platform {
namespace {

using Getter = std::optional<fs::path> (*)();

struct FolderCase {
  const char* what;
  Getter get;
  const char* var;
  // No value unsets the variable, which differs from an empty string: that one leaves it set but
  // blank.
  std::optional<std::string> varValue;
  std::optional<std::string> home;
  // No value means the getter must return nothing.
  std::optional<std::string> want;
};

TEST(UserFolders, FollowTheXdgVariablesThenHome) {
  const FolderCase cases[] = {
      {"config from its variable", userConfigDir, "XDG_CONFIG_HOME", "/x/conf", "/h", "/x/conf"},
      {"config under home", userConfigDir, "XDG_CONFIG_HOME", std::nullopt, "/h", "/h/.config"},
      {"config: empty variable ignored", userConfigDir, "XDG_CONFIG_HOME", "", "/h", "/h/.config"},
      {"config: relative variable ignored", userConfigDir, "XDG_CONFIG_HOME", "rel/conf", "/h", "/h/.config"},
      {"config: neither", userConfigDir, "XDG_CONFIG_HOME", std::nullopt, std::nullopt, std::nullopt},
      {"config: relative home", userConfigDir, "XDG_CONFIG_HOME", std::nullopt, "h", std::nullopt},
      {"cache from its variable", userCacheDir, "XDG_CACHE_HOME", "/x/cache", "/h", "/x/cache"},
      {"cache under home", userCacheDir, "XDG_CACHE_HOME", std::nullopt, "/h", "/h/.cache"},
      {"data from its variable", userDataDir, "XDG_DATA_HOME", "/x/data", "/h", "/x/data"},
      {"data under home", userDataDir, "XDG_DATA_HOME", "", "/h", "/h/.local/share"},
      {"app config", appConfigDir, "XDG_CONFIG_HOME", "/x/conf", "/h", "/x/conf/TavioAIDrama"},
      {"app cache", appCacheDir, "XDG_CACHE_HOME", std::nullopt, "/h", "/h/.cache/TavioAIDrama"},
      {"app data", appDataDir, "XDG_DATA_HOME", std::nullopt, "/h", "/h/.local/share/TavioAIDrama"},
      {"app data: neither", appDataDir, "XDG_DATA_HOME", std::nullopt, std::nullopt, std::nullopt},
      {"runtime", userRuntimeDir, "XDG_RUNTIME_DIR", "/run/user/7", "/h", "/run/user/7"},
      {"runtime has no fallback", userRuntimeDir, "XDG_RUNTIME_DIR", std::nullopt, "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that its destructor restores both variables before the next row
    // begins.
    test::EnvGuard env;
    // HOME is set or unset for every row, so the home folder of whoever runs the tests cannot
    // affect a result.
    env.set(c.var, c.varValue).set("HOME", c.home);
    auto got = c.get();
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << got->string();
    }
  }
}

TEST(CpuCount, FollowsTheAffinityMask) {
  EXPECT_GE(cpuCount(), 1);
  // In a child restricted to one CPU the count is one, whatever the machine has.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU the child is running on was allowed a moment ago, whereas a fixed number such as 0
    // may lie outside the mask of a container.
    CPU_SET(sched_getcpu(), &one);
    // Status 2 separates a failed setup from a wrong count, which exits with 1.
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    // _exit ends the child at once; returning would let it carry on as a second copy of the test
    // program.
    _exit(cpuCount() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavio::platform
