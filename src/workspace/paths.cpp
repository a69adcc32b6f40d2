/*
 * Turns stored media paths into absolute ones and back, refusing those that leave the storage
 * root. ResolveMediaPath compares canonical paths, so that symbolic links count as well, while
 * RelativeMediaPath compares the cleaned text alone. The remaining functions are string tests that
 * never touch the disk: one for project ids, and two that recognise files staged from the browser.
 */
#include "workspace/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/files.h"
#include "core/format.h"
#include "core/paths.h"

namespace tavio::workspace {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// rel of path against root for two cleaned absolute paths, or nullopt when
// path is not inside root.
std::optional<std::string> inside(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  // The root "/" is its own separator: for "/a" the test below would look for a slash at index 1
  // and find 'a'.
  if (root == "/") return path.substr(1);
  // The slash test keeps sibling folders apart: with root "/data/ws", "/data/ws2/a" shares the
  // prefix but goes on with '2' and is outside, while "/data/ws/a/b" gives "a/b".
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return std::nullopt;
}

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error(format("%s %s: %s", op, p.string(), ec.message()));
}

}  // namespace

Result<fs::path> absolutePath(const fs::path& p) {
  if (p.is_absolute()) return fs::path(paths::clean(p.string()));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(fsError("getwd", ".", ec));
  return fs::path(paths::clean((cwd / p).string()));
}

Result<std::string> CleanMediaPath(std::string_view stored) { return paths::cleanMediaPath(stored); }

Result<fs::path> ResolveMediaPath(const fs::path& storageRoot, std::string_view stored) {
  TRY(std::string cleaned, CleanMediaPath(stored));
  TRY(fs::path absRoot, absolutePath(storageRoot));
  fs::path candidate = absRoot / cleaned;

  std::error_code ec;
  fs::path realRoot = fs::canonical(absRoot, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return fail(fsError("resolve", absRoot, ec));
    realRoot = absRoot;
  }

  // The deepest existing ancestor, looked at without following a final link.
  fs::path ancestor = candidate;
  // lstat counts a dangling link as existing, so the walk stops there and the canonical call below
  // fails, rather than a writer creating a file through the link. ENOENT alone moves the walk up a
  // folder; other errors end it.
  for (;;) {
    struct stat st;
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(format("lstat %s: %s", ancestor.string(), files::errnoText(errno)));
    fs::path parent = ancestor.parent_path();
    if (parent == ancestor) return fail("无法验证媒体路径");
    ancestor = parent;
  }

  fs::path realAncestor = fs::canonical(ancestor, ec);
  if (ec) return fail(fsError("resolve", ancestor, ec));
  if (!inside(realRoot.string(), realAncestor.string())) return fail("媒体路径经符号链接越界");

  if (ancestor == candidate) return realAncestor;
  return candidate;
}

Result<std::string> RelativeMediaPath(const fs::path& storageRoot, const fs::path& path) {
  TRY(fs::path absRoot, absolutePath(storageRoot));
  TRY(fs::path absPath, absolutePath(path));
  auto rel = inside(absRoot.string(), absPath.string());
  if (!rel) return fail("媒体路径越过 storage root");
  return *rel;
}

namespace {

// What the user chose of a path staged from the browser, after its batch; none for any other path.
std::optional<std::string_view> chosenPart(std::string_view path) {
  constexpr std::string_view kStaging = "/temp/browser-road/";
  constexpr std::size_t kBatch = 32;  // the batch's hexadecimal name
  auto at = path.rfind(kStaging);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + kStaging.size());
  // The length is tested before rest[kBatch] is read. A batch folder with nothing after its slash
  // (33 characters) is no upload.
  if (rest.size() <= kBatch + 1 || rest[kBatch] != '/') return std::nullopt;
  for (char c : rest.substr(0, kBatch)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return rest.substr(kBatch + 1);
}

}  // namespace

std::string shownPath(std::string_view path) {
  auto chosen = chosenPart(path);
  return std::string(chosen ? *chosen : path);
}

bool uploadedPath(std::string_view path) { return chosenPart(path).has_value(); }

bool validProjectID(std::string_view id) {
  if (id.empty() || id.size() > kMaxProjectID) return false;
  for (char c : id) {
    // Neither a dot nor a slash is accepted, so a valid id is exactly one path element and cannot
    // climb out of its folder.
    if (!(isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace tavio::workspace
