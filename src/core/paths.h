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

// A stored media path (relative to the storage root, slash-separated) in its
// one spelling: cleaned lexically. Refused when it holds a NUL ("媒体路径不能
// 包含 NUL 字符") or a backslash ("媒体路径不能包含反斜杠": stored paths only
// ever hold slashes, so one comes from outside), is blank or rooted ("媒体路径
// 必须是非空相对路径"; a drive letter with a colon and a separator counts as
// rooted), or leaves the root ("媒体路径越界"). Only the text is looked at.
Result<std::string> cleanMediaPath(std::string_view stored);

// Creates path and every missing parent with mode (before the umask).
// An existing folder is no error; an existing non-folder is
// ("mkdir <path>: Not a directory"). Errors read "mkdir <path>: <reason>".
Status mkdirAll(const fs::path& path, mode_t mode);

}  // namespace tavio::paths
