/*
 * Finds the user's folders from environment variables and counts the CPUs usable by the process.
 * The folder lookups only build paths and touch no disk; an absent base passes through as nullopt,
 * so no application folder is made from it.
 */
#include "platform/folders.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavio::platform {

static std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

// A relative value counts as unset and so leads to the fallback under HOME.
static std::optional<fs::path> xdgOrHome(const char* var, const char* underHome) {
  if (auto p = absoluteEnv(var)) return p;
  if (auto h = homeDir()) return *h / underHome;
  return std::nullopt;
}

static std::optional<fs::path> joinApp(std::optional<fs::path> p) {
  if (!p) return std::nullopt;
  return *p / kAppFolderName;
}

std::optional<fs::path> homeDir() { return absoluteEnv("HOME"); }
std::optional<fs::path> userConfigDir() { return xdgOrHome("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> userCacheDir() { return xdgOrHome("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> userDataDir() { return xdgOrHome("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> userRuntimeDir() { return absoluteEnv("XDG_RUNTIME_DIR"); }

std::optional<fs::path> appConfigDir() { return joinApp(userConfigDir()); }
std::optional<fs::path> appCacheDir() { return joinApp(userCacheDir()); }
std::optional<fs::path> appDataDir() { return joinApp(userDataDir()); }

int cpuCount() {
  // The mask may be larger than the default cpu_set_t on big machines.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    CPU_FREE(set);
    // EINVAL means the mask was smaller than the kernel's, so the size is doubled and tried again;
    // another error would not be cured by a larger mask.
    if (errno != EINVAL) break;
  }
  // This fallback counts the CPUs online in the system, without regard to the affinity mask.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace tavio::platform
