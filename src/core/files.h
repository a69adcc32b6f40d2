// File helpers: atomic replacement (temporary file in the target's folder,
// optional flush, rename over the target, flush of the folder), bounded
// reads, and the NUL-byte refusal for paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace tavio::files {

namespace fs = std::filesystem;

inline const ErrorId ErrPathNul{"path contains a NUL byte"};
inline const ErrorId ErrTooLarge{"file too large"};

struct AtomicOptions {
  mode_t mode = 0600;
  bool fsync = true;                // flush the file before the rename
  std::string tempPattern = ".tmp-*";  // "*" becomes random characters
};

// Writes bytes to path atomically: readers see the old or the new file, never
// a part. The temporary file is removed on every failure.
Status writeAtomic(const fs::path& path, std::string_view bytes, const AtomicOptions& opt = {});

// Creates a unique temporary file in dir from pattern ("*" replaced); returns
// its path and an open descriptor (O_RDWR|O_CLOEXEC, mode applied).
Result<std::pair<fs::path, int>> createTemp(const fs::path& dir, std::string_view pattern, mode_t mode = 0600);

struct CopyOptions {
  std::uint64_t limit = UINT64_MAX;      // bytes; a longer source is refused with ErrTooLarge
  mode_t mode = 0644;
  std::string tempPattern = ".copy-*";  // "*" becomes random characters
  // Names the copy's fault points (core/fault.h) when set: "<prefix>.created",
  // ".written" (after each block), ".synced" and ".renamed".
  std::string faultPrefix;
};

// Copies source to target through a temporary file beside the target, flushed
// to the disk before it takes the target's name. On every failure the target
// is untouched and no temporary file remains.
Status copyFileAtomic(const fs::path& source, const fs::path& target, const CopyOptions& opt = {});

// rename(2) plus a flush of the target's folder.
Status renameReplace(const fs::path& from, const fs::path& to);
Status fsyncFile(int fd);
Status fsyncDir(const fs::path& dir);

// Reads a whole file; ErrTooLarge past maxBytes.
Result<std::string> readFile(const fs::path& path, std::uint64_t maxBytes = UINT64_MAX);

bool hasNul(std::string_view path);
Status checkPath(std::string_view path);

// errno text in the system's words.
std::string errnoText(int err);

// A path written as text for messages.
inline std::string str(const fs::path& p) { return p.string(); }

}  // namespace tavio::files
