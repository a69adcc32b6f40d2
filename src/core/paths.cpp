/*
 * Handles path text by its characters alone and touches the disk only to make folders. A stored
 * media path is checked as raw text, then cleaned, and the cleaned text is judged again, since
 * dots can hide where a path leads. mkdirAll calls itself for the parent before mkdirOne makes the
 * last element, so folders appear from the outermost missing one inward.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::paths {

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A path that names a place outside any root: rooted, or a drive letter with
// a colon and a separator (a path that came from another system).
bool absoluteForm(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && asciiLetter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

// Works on cleaned relative text, where clean leaves any remaining ".." at the front: "a/../../b"
// arrives as "../b" and is caught, while a name such as "..a" passes.
bool escapes(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace

Result<std::string> cleanMediaPath(std::string_view stored) {
  if (files::hasNul(stored)) return fail("媒体路径不能包含 NUL 字符");
  if (utf8::trimSpace(stored).empty() || absoluteForm(stored)) return fail("媒体路径必须是非空相对路径");
  if (stored.find('\\') != std::string_view::npos) return fail("媒体路径不能包含反斜杠");
  std::string cleaned = clean(stored);
  if (cleaned == "." || escapes(cleaned)) return fail("媒体路径越界");
  return cleaned;
}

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
      // parts serves as a stack: a ".." takes back the name before it but not another "..", so
      // "../../a/.." gives "../..". In a rooted path with an empty stack it is dropped.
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
  // Saved before stat can overwrite errno. A folder that another process made since mkdirAll
  // looked counts as success.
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
