// Path text helpers with the lexical rules the program's files rely on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace tavio::paths {

namespace fs = std::filesystem;

// The shortest path naming the same file by purely lexical processing:
// repeated slashes collapsed, "." elements removed, "dir/.." pairs removed,
// ".." at the start of a rooted path dropped, no trailing slash. An empty
// path cleans to ".". ("a//b/./c/.." -> "a/b", "/../x" -> "/x", "" -> ".")
std::string clean(std::string_view path);

// Creates path and every missing parent with mode (before the umask).
// An existing folder is no error; an existing non-folder is
// ("mkdir <path>: Not a directory"). Errors read "mkdir <path>: <reason>".
Status mkdirAll(const fs::path& path, mode_t mode);

}  // namespace tavio::paths
