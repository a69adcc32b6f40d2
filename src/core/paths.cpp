#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/format.h"

namespace tavio::paths {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

static Status mkdirOne(const fs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) == 0) return {};
  int e = errno;
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errorf("mkdir %s: %s", p.string(), files::errnoText(ENOTDIR)));
  }
  return fail(errorf("mkdir %s: %s", p.string(), files::errnoText(e)));
}

Status mkdirAll(const fs::path& path, mode_t mode) {
  TRY_STATUS(files::checkPath(path.native()));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errorf("mkdir %s: %s", path.string(), files::errnoText(ENOTDIR)));
  }
  fs::path parent = path.parent_path();
  // "a/b/" has the parent "a/b": step over the empty last element.
  if (!path.empty() && path.native().back() == '/' && parent == path.native().substr(0, path.native().size() - 1))
    parent = parent.parent_path();
  if (!parent.empty() && parent != path && parent != parent.root_path()) TRY_STATUS(mkdirAll(parent, mode));
  return mkdirOne(path, mode);
}

}  // namespace tavio::paths
