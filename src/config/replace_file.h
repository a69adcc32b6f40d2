// Internal to the config module: the temporary-file-and-rename write shared
// by the configuration and session saves, with their fault points.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace tavio::config::detail {

struct ReplaceOptions {
  std::string_view tempPattern;  // "*" becomes random characters
  bool flush = false;            // fsync the file before the rename and the folder after it
  std::string_view faultPrefix;  // "<prefix>.created", ".written", ".synced", ".closed", ".renamed"
};

// Writes bytes to a new temporary file (0600) in target's folder and renames
// it over target. On every failure the temporary file is removed and target
// is left as it was.
Status replaceFile(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& opt);

// Calls the fault hook, when one is set, at a named point.
Status faultPoint(std::string_view prefix, std::string_view step);

}  // namespace tavio::config::detail
