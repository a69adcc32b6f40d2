/*
 * Wraps POSIX folder creation and std::filesystem path cleaning, so that failures come back as
 * fsError() texts instead of exceptions or bare errno values.
 */
#include "media/detail.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/format.h"
#include "core/id.h"

namespace tavio::media::detail {

Error fsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return Error(format("%s %s: %s", op, path.string(), ec.message()));
}

// Recurses up to the nearest existing folder, then creates downwards: with /a present, /a/b/c
// makes /a/b first. An empty path counts as success.
Status mkdirAll(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  TRY_STATUS(files::checkPath(path.native()));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fsError("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
  }
  if (path.has_parent_path() && path.parent_path() != path) TRY_STATUS(mkdirAll(path.parent_path(), mode));
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return fail(fsError("mkdir", path, std::error_code(errno, std::generic_category())));
  return {};
}

Result<fs::path> makeWorkDir(const fs::path& parent, std::string_view prefix) {
  TRY_STATUS(files::checkPath(parent.native()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = parent / (std::string(prefix) + randomHex(6));
    // mkdir fails on an existing name, so a returned folder was made by this call.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return fail(fsError("mkdir", p, std::error_code(errno, std::generic_category())));
  }
  return fail(fsError("mkdir", parent, std::make_error_code(std::errc::file_exists)));
}

fs::path absoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) p = fs::path(path).lexically_normal();
  // "/a/b/" normalises to a path with an empty last part; its parent is "/a/b". The root keeps its
  // slash.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

}  // namespace tavio::media::detail
