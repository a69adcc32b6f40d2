// Media paths: stored paths are relative to the storage root and separated
// by slashes; on disk they become absolute paths that never leave the root,
// symbolic links included.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::workspace {

namespace fs = std::filesystem;

// The root made absolute against the working folder and cleaned lexically.
Result<fs::path> absolutePath(const fs::path& p);

// The stored media path in its one spelling: slash-separated, relative, no
// "." or ".." elements, no repeated slashes. Refused in the same words as by
// ResolveMediaPath when it holds a NUL or a backslash, is blank or rooted, or
// leaves the root.
Result<std::string> CleanMediaPath(std::string_view stored);

// The stored media path as an absolute path inside the storage root, after
// following links. A file that does not exist yet is answered joined and
// unresolved, so that a writer can create it.
Result<fs::path> ResolveMediaPath(const fs::path& storageRoot, std::string_view stored);

// An absolute path lexically inside the root as a stored media path; the root
// itself gives ".".
Result<std::string> RelativeMediaPath(const fs::path& storageRoot, const fs::path& path);

// The longest project id taken: the ids the program makes ("proj_" and 32
// hexadecimal digits) are far shorter, so a longer one names no project and
// is refused before any path or query is made of it.
inline constexpr std::size_t kMaxProjectID = 128;
// True when id matches ^[a-zA-Z0-9_-]+$ and is at most kMaxProjectID long.
bool validProjectID(std::string_view id);

// A path as the user knows it, for messages: a file that came from the
// browser (staged under the storage root's "temp/browser-road/<batch>/") is
// named by what the user chose ("剧集/第1集.mp4"); any other path as it is.
std::string shownPath(std::string_view path);
// Whether the path is one staged from the browser: uploaded by the user's
// browser, and removed once its files were imported.
bool uploadedPath(std::string_view path);

}  // namespace tavio::workspace
