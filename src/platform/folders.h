// The user's folders as the desktop conventions of Linux name them.
// Each answers only an absolute path; a relative or empty variable is ignored,
// and nullopt means the system cannot tell the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavio::platform {

namespace fs = std::filesystem;

// The program's own folder inside the user folders below.
inline constexpr std::string_view kAppFolderName = "TavioAIDrama";

// $HOME.
std::optional<fs::path> homeDir();
// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
std::optional<fs::path> userConfigDir();
// The per-user cache folder: $XDG_CACHE_HOME, else $HOME/.cache.
std::optional<fs::path> userCacheDir();
// The per-user local application data: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<fs::path> userDataDir();
// $XDG_RUNTIME_DIR (no fallback).
std::optional<fs::path> userRuntimeDir();

// The folders above joined with kAppFolderName (nothing is created).
std::optional<fs::path> appConfigDir();
std::optional<fs::path> appCacheDir();
std::optional<fs::path> appDataDir();

// The number of CPUs this process may run on (its affinity mask), at least 1.
int cpuCount();

}  // namespace tavio::platform
