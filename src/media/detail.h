// Helpers shared by the media operations' own files (not for other modules).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::media::detail {

namespace fs = std::filesystem;

// Creates path and its missing parents with the given permissions.
Status mkdirAll(const fs::path& path, mode_t mode = 0755);
// A new unique folder prefix + random part inside parent (which must exist).
Result<fs::path> makeWorkDir(const fs::path& parent, std::string_view prefix);
// The absolute form of a path, without "." and ".." parts and trailing slash.
fs::path absoluteClean(const std::string& path);

// Removes a file or a whole folder when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : p_(std::move(p)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    if (!p_.empty()) fs::remove_all(p_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path p_;
};

// An error from the file system in its own words: "<op> <path>: <reason>".
Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec);

}  // namespace tavio::media::detail
