/*
 * Opens, lists, writes, copies and removes files, turning system errors into Error values. Reads
 * check the type on the open descriptor, and walks beneath a root go folder by folder without
 * following links. Writers fill a temporary file in the target's folder and rename it into place,
 * so readers meet the old content or the new, not a part. A mark file can record the size and hash
 * of a copy about to be renamed, and settlePlacing uses it later to decide about the target.
 * Functions that return a descriptor leave closing it to the caller.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/crypto.h"
#include "core/fault.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "core/remove_tree.h"
#include "core/scope.h"
#include "core/utf8.h"

namespace tavio::files {

std::string errnoText(int err) { return std::strerror(err); }

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The system calls take C strings, which end at the first NUL, so a path holding one would
// silently name a different, shorter path.
Status checkPath(std::string_view path) {
  if (path.size() > kMaxPathBytes) return fail(Error(format("文件名或路径太长（%s）", shownPath(path)), ErrPathTooLong));
  if (hasNul(path)) return fail(Error("路径包含空字符", ErrPathNul));
  return {};
}

namespace {

// A NUL (which no path on disk holds, so only a crafted one) is shown as the
// replacement character: a message never carries one.
std::string withoutNul(std::string s) {
  for (auto at = s.find('\0'); at != std::string::npos; at = s.find('\0', at)) s.replace(at, 1, "\uFFFD");
  return s;
}

}  // namespace

// Up to 160 characters are shown whole. A longer path becomes its first 80 characters, an ellipsis
// and its last 79, which is again 160.
std::string shownPath(std::string_view path) {
  constexpr std::size_t kHead = 80, kTail = 79;
  // Counted on a bounded head and tail only: a path of any length costs the same.
  const std::string_view head = utf8::prefix(path, kHead + kTail + 1);
  if (head.size() == path.size()) return withoutNul(utf8::sanitize(path));
  // A UTF-8 character takes at most 4 bytes, so 316 bytes are enough for 79 characters. The loop
  // below then drops surplus characters from the front.
  const std::string_view tail = utf8::tailBytes(path, 4 * kTail);
  std::string_view end = tail;
  for (std::size_t n = utf8::count(end); n > kTail; --n) {
    std::size_t i = 0;
    (void)utf8::decode(end, i);
    end.remove_prefix(i);
  }
  return withoutNul(utf8::sanitize(utf8::prefix(path, kHead)) + "…" + utf8::sanitize(end));
}

Result<int> openRegularAt(int dirFd, const fs::path& name, Links links, struct stat* out) {
  TRY_STATUS(checkPath(name.native()));
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The flag is cleared again
  // further down, once the descriptor is known to be a regular file.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd = ::openat(dirFd, name.c_str(), flags);
  if (fd < 0) {
    int e = errno;
    // With O_NOFOLLOW, a link as the last element makes openat fail with ELOOP. When links are
    // followed, ELOOP goes to the general error below.
    if (e == ELOOP && links == Links::Refuse)
      return fail(Error(format("%s: 是符号链接，不予读取", name.string()), ErrIsLink));
    Error err(format("open %s: %s", name.string(), errnoText(e)));
    if (e == ENOENT) err.withId(ErrNotFound);
    return fail(err);
  }
  // Closes the descriptor on the failing returns below; release() hands it to the caller on
  // success.
  ScopeGuard closeFd{[&] { ::close(fd); }};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errorf("fstat %s: %s", name.string(), errnoText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(Error(format("%s: 不是普通文件", name.string()), ErrNotRegular));
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return fail(errorf("fcntl %s: %s", name.string(), errnoText(errno)));
  closeFd.release();
  if (out) *out = st;
  return fd;
}

Result<int> openRegular(const fs::path& path, Links links, struct stat* st) {
  return openRegularAt(AT_FDCWD, path, links, st);
}

// Opens one element at a time relative to the folder before it, refusing links, so rel cannot lead
// out of root. Links in root itself are followed. Empty elements and "." are skipped: "a//b/./c"
// opens a, b, c, and an empty rel gives root.
Result<int> openFolderBeneath(const fs::path& root, std::string_view rel) {
  TRY_STATUS(checkPath(root.native()));
  TRY_STATUS(checkPath(rel));
  int cur = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) {
    Error err(format("open %s: %s", root.string(), errnoText(errno)));
    if (errno == ENOENT) err.withId(ErrNotFound);
    return fail(err);
  }
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string elem(rel.substr(at, slash - at));
    // Steps past the slash. For "a/b" the position goes 0, 2, 4, and 4 is beyond the size of 3,
    // which ends the loop.
    at = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      ::close(cur);
      return fail(errorf("%s: 路径不能包含 ..", std::string(rel)));
    }
    int next = ::openat(cur, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved now because fstatat and close may overwrite errno.
    int e = errno;
    struct stat st{};
    // A refused link can fail with the same code as a plain file, so a second look at the name
    // tells them apart. It affects just the error reported, not whether the folder is entered.
    bool link = next < 0 && ::fstatat(cur, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(cur);
    if (next < 0) {
      if (link) return fail(Error(format("%s: 是符号链接，不予进入", elem), ErrIsLink));
      if (e == ENOTDIR) return fail(Error(format("%s: 不是文件夹", elem), ErrNotRegular));
      Error err(format("open %s: %s", elem, errnoText(e)));
      if (e == ENOENT) err.withId(ErrNotFound);
      return fail(err);
    }
    cur = next;
  }
  return cur;
}

Result<int> openRegularBeneath(const fs::path& root, std::string_view rel, struct stat* st) {
  TRY_STATUS(checkPath(rel));
  auto slash = rel.rfind('/');
  // "a/b/c.txt" splits into folder "a/b" and leaf "c.txt". Without a slash the folder is empty,
  // which opens root; a trailing slash leaves an empty leaf and is refused.
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (leaf.empty() || leaf == "." || leaf == "..") return fail(errorf("%s: 不是文件路径", std::string(rel)));
  TRY(int dir, openFolderBeneath(root, folder));
  ScopeGuard closeDir{[&] { ::close(dir); }};
  return openRegularAt(dir, leaf, Links::Refuse, st);
}

Result<std::vector<FolderEntry>> listFolder(int dirFd) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is used and dirFd stays
  // open. The duplicate shares its read position with dirFd, hence the rewind before reading;
  // without it a second listing could come back empty.
  int own = ::dup(dirFd);
  if (own < 0) return fail(errorf("dup: %s", errnoText(errno)));
  DIR* d = ::fdopendir(own);
  if (!d) {
    int e = errno;
    ::close(own);
    return fail(errorf("opendir: %s", errnoText(e)));
  }
  ScopeGuard closeDir{[&] { ::closedir(d); }};
  ::rewinddir(d);
  std::vector<FolderEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{name, {}};
    if (::fstatat(dirFd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back(std::move(entry));
  }
  return out;
}

Status removeRegularAt(int dirFd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Error err(format("stat %s: %s", name, errnoText(errno)));
    if (errno == ENOENT) err.withId(ErrNotFound);
    return fail(err);
  }
  // The status is that of the name itself, so a symbolic link counts as not regular and is left
  // alone.
  if (!S_ISREG(st.st_mode)) return fail(Error(format("%s: 不是普通文件", name), ErrNotRegular));
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) return fail(errorf("unlink %s: %s", name, errnoText(errno)));
  return {};
}

// Returns true when the name is gone, including when it was not there to begin with. Failures
// further down are ignored, because a folder that still has entries makes the last unlinkat fail
// and so gives false. One descriptor stays open per level of depth.
bool removeTreeAt(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A file or a symbolic link does not open as a folder here, so the name itself is unlinked and a
  // link's target is not touched.
  if (fd < 0) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  if (auto entries = listFolder(fd))
    for (const auto& e : *entries) (void)removeTreeAt(fd, e.name);
  ::close(fd);
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes regular files that changed before the given time and that the callback claims as
// leftovers. An error from the callback ends the sweep; a file that cannot be removed is merely
// not counted.
Result<int> sweepLeftovers(int dirFd, std::chrono::system_clock::time_point before,
                           const std::function<Result<bool>(const std::string& name)>& leftover) {
  TRY(auto entries, listFolder(dirFd));
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  int removed = 0;
  for (const auto& e : entries) {
    if (!S_ISREG(e.st.st_mode)) continue;
    const std::int64_t changed = std::int64_t(e.st.st_mtim.tv_sec) * 1000000000 + e.st.st_mtim.tv_nsec;
    // A file changed exactly at the limit stays. Both sides are nanoseconds since the epoch: 2 s
    // and 5 ns compare as 2000000005.
    if (changed >= limit) continue;
    TRY(bool gone, leftover(e.name));
    if (gone && removeRegularAt(dirFd, e.name)) ++removed;
  }
  // One sync after the loop covers the removals together, and its failure does not change the
  // count returned.
  if (removed > 0) (void)::fsync(dirFd);
  return removed;
}

namespace {
constexpr std::string_view kPlacingMark = ".placing-";
}


namespace {

std::string placingRecord(const FileRecord& r) {
  Json doc{{"size", r.size}, {"sha256", r.sha256}};
  if (!r.owner.empty()) doc["owner"] = r.owner;
  return json::encode(doc) + "\n";
}

bool lowerHex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The record a mark holds; nothing for a mark without one (as an earlier
// version made them) or with one that does not read as a whole record.
std::optional<FileRecord> readPlacingRecord(int dirFd, const std::string& markName) {
  auto fd = openRegularAt(dirFd, markName, Links::Refuse);
  if (!fd) return std::nullopt;
  ScopeGuard closeFd{[&] { ::close(*fd); }};
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Stops a large file under a mark's name from being read whole; at most one buffer is taken
    // beyond the cap.
    if (text.size() > 4096) return std::nullopt;
  }
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  json::Fields f(*v, json::Mode::Strict, false);
  std::int64_t size = -1;
  FileRecord r;
  if (!f.get("size", size) || !f.get("sha256", r.sha256) || !f.get("owner", r.owner) || !f.finish())
    return std::nullopt;
  // The size is read signed so that a negative one is refused before the cast. The hash must have
  // the form finalHex gives, since matches compares the two as text.
  if (size < 0 || r.sha256.size() != 64 || !lowerHex(r.sha256)) return std::nullopt;
  r.size = static_cast<std::uint64_t>(size);
  return r;
}

// Unread is kept apart from Differs so that a failed read is not taken for other content;
// settlePlacing then returns false and leaves the target alone.
enum class Match { Same, Differs, Unread };

// Whether the regular file name in the open folder holds what r records.
Match matches(int dirFd, const std::string& name, const FileRecord& r) {
  struct stat st{};
  auto fd = openRegularAt(dirFd, name, Links::Refuse, &st);
  if (!fd) return Match::Unread;
  ScopeGuard closeFd{[&] { ::close(*fd); }};
  // Comparing sizes first avoids hashing a file that cannot match.
  if (static_cast<std::uint64_t>(st.st_size) != r.size) return Match::Differs;
  crypto::Sha256 hash;
  std::string buf(1 << 20, '\0');
  std::uint64_t read = 0;
  for (;;) {
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Match::Unread;
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    read += static_cast<std::uint64_t>(n);
  }
  // The bytes read are counted as well, because the file may have grown or shrunk since its size
  // was taken.
  return read == r.size && hash.finalHex() == r.sha256 ? Match::Same : Match::Differs;
}

}  // namespace

// Creates the mark for a copy that is about to get its final name. Once this returns, the mark's
// content and its folder entry have both been synced, so call it before the rename. An existing
// mark is an error because of O_EXCL, and a failure after creation removes the new mark.
Result<fs::path> markPlacing(const fs::path& dir, std::string_view name, const FileRecord& finished) {
  TRY_STATUS(checkPath(dir.native()));
  TRY_STATUS(checkPath(name));
  fs::path mark = dir / (std::string(kPlacingMark) + std::string(name));
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errorf("open %s: %s", mark.string(), errnoText(errno)));
  auto st = writeAll(fd, placingRecord(finished));
  if (st) st = fsyncFile(fd);
  // The close happens in either case, but its error is reported just when nothing failed earlier.
  if (::close(fd) != 0 && st) st = fail(errorf("close %s: %s", mark.string(), errnoText(errno)));
  if (st) st = fsyncDir(dir);
  if (!st) {
    ::unlink(mark.c_str());
    return fail(st.error());
  }
  return mark;
}

// Undoes the naming in markPlacing: ".placing-a.bin" gives "a.bin". The bare prefix names no
// target and gives nothing.
std::optional<std::string> placingTarget(std::string_view markName) {
  if (!markName.starts_with(kPlacingMark) || markName.size() == kPlacingMark.size()) return std::nullopt;
  return std::string(markName.substr(kPlacingMark.size()));
}

// A target already recorded is kept without looking at the disk. The mark's record is read just
// for a folder open to several databases; otherwise the target is judged without one, as is a copy
// whose owner is self.
bool settlePlacing(int dirFd, const std::string& target, bool recorded, FolderOf folder, std::string_view self) {
  if (recorded) return true;
  auto record = folder == FolderOf::AnyDatabase ? readPlacingRecord(dirFd, std::string(kPlacingMark) + target)
                                                : std::nullopt;
  // A copy this database made is its own to judge, as in its own folder;
  // one another database made stays with its mark, for that one to settle.
  if (record && !record->owner.empty()) {
    if (record->owner != self) return false;
    record.reset();
  }
  if (record) {
    struct stat st{};
    // A missing target leaves nothing to settle and gives true; another stat error leaves the
    // matter open with false.
    if (::fstatat(dirFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode)) return true;
    switch (matches(dirFd, target, *record)) {
      case Match::Same: return true;
      case Match::Unread: return false;
      case Match::Differs: break;
    }
  }
  // A link or a folder under the final name is not what the rename put
  // there: it stays, and so does nothing of the mark's.
  auto st = removeRegularAt(dirFd, target);
  // A missing target, or one that is not a regular file, also counts as settled.
  return st || is(st.error(), ErrNotFound) || is(st.error(), ErrNotRegular);
}

Status fsyncFile(int fd) {
  if (::fsync(fd) != 0) return fail(errorf("fsync: %s", errnoText(errno)));
  return {};
}

// Syncing the folder makes a new or renamed entry last through a power cut. An empty path means
// the current folder, which is what parent_path() yields for a bare file name.
Status fsyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open %s: %s", dir.string(), errnoText(errno)));
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // EINVAL is accepted because some file systems do not support syncing a folder.
  if (r != 0 && e != EINVAL) return fail(errorf("fsync %s: %s", dir.string(), errnoText(e)));
  return {};
}

// The random text replaces the first "*" of the pattern, or is appended when there is none. O_EXCL
// refuses a name already in use, and that case alone leads to another attempt, up to 100. The
// caller gets the open descriptor as well as the path.
Result<std::pair<fs::path, int>> createTemp(const fs::path& dir, std::string_view pattern, mode_t mode) {
  TRY_STATUS(checkPath(dir.native()));
  std::string pat(pattern);
  auto star = pat.find('*');
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pat;
    std::string rnd = randomHex(5);
    if (star == std::string::npos) name += rnd;
    else name.replace(star, 1, rnd);
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // The umask may have cut the mode given to open, so it is set again on the descriptor.
    if (fd >= 0) {
      ::fchmod(fd, mode);
      return std::make_pair(p, fd);
    }
    if (errno != EEXIST) return fail(errorf("open %s: %s", p.string(), errnoText(errno)));
  }
  return fail(errorf("cannot create a temporary file in %s", dir.string()));
}

// An existing target is replaced in one step. An error can also come from the folder sync, when
// the rename has already taken place.
Status renameReplace(const fs::path& from, const fs::path& to) {
  TRY_STATUS(checkPath(from.native()));
  TRY_STATUS(checkPath(to.native()));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(errorf("rename %s %s: %s", from.string(), to.string(), errnoText(errno)));
  return fsyncDir(to.parent_path());
}

// write may take fewer bytes than offered: if 4 of 10 go out, the next call starts at offset 4
// with 6 left. An interrupted call is repeated.
Status writeAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write: %s", errnoText(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status writeAtomic(const fs::path& path, std::string_view bytes, const AtomicOptions& opt) {
  TRY_STATUS(checkPath(path.native()));
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits beside the target because rename cannot cross file systems.
  TRY(auto tmp, createTemp(dir, opt.tempPattern, opt.mode));
  auto [tmpPath, fd] = tmp;
  // For failures while fd is open. Later ones just unlink, since a second close could hit a
  // descriptor number already reused.
  auto cleanup = [&](Error e) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return fail(std::move(e));
  };
  if (auto st = writeAll(fd, bytes); !st) return cleanup(st.error());
  // Data is synced before the rename, or a crash could leave the final name on content that had
  // not reached the disk.
  if (opt.fsync) {
    if (auto st = fsyncFile(fd); !st) return cleanup(st.error());
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return fail(errorf("close %s: %s", tmpPath.string(), errnoText(e)));
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return fail(errorf("rename %s %s: %s", tmpPath.string(), path.string(), errnoText(e)));
  }
  // The new content is already in place if this fails.
  if (opt.fsync) TRY_STATUS(fsyncDir(dir));
  return {};
}

Status copyFileAtomic(const fs::path& source, const fs::path& target, const CopyOptions& opt) {
  TRY_STATUS(checkPath(source.native()));
  TRY_STATUS(checkPath(target.native()));
  TRY(int in, openRegular(source, opt.sourceLinks));
  ScopeGuard closeIn{[&] { ::close(in); }};
  TRY(auto tmp, createTemp(target.parent_path(), opt.tempPattern, opt.mode));
  auto [tmpPath, out] = tmp;
  // Removes the temporary file on the early returns. After a rename whose folder sync failed, that
  // name no longer exists and unlink does nothing.
  ScopeGuard abandon{[&] {
    if (out >= 0) ::close(out);
    ::unlink(tmpPath.c_str());
  }};
  auto point = [&](const char* step) {
    if (!opt.faultPrefix.empty()) fault::reach((opt.faultPrefix + step).c_str());
  };
  point(".created");
  std::uint64_t copied = 0;
  std::optional<crypto::Sha256> hash;
  // The hash is computed just for the record passed to beforeRename.
  if (opt.beforeRename) hash.emplace();
  std::string buf(1 << 20, '\0');
  for (;;) {
    std::uint64_t want = buf.size();
    // Asks for at most one byte over the limit, enough to notice a source that is too large: with
    // limit 10 and 8 copied it wants 3, and getting them makes 11. The loop keeps copied within
    // the limit, so want is at least 1 and a read of 0 means end of file. UINT64_MAX stands for no
    // limit, as adding 1 would wrap.
    if (opt.limit != UINT64_MAX) want = std::min<std::uint64_t>(want, opt.limit + 1 - copied);
    ssize_t n = ::read(in, buf.data(), static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errorf("read %s: %s", source.string(), errnoText(errno)));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errorf("write %s: %s", tmpPath.string(), errnoText(errno)));
      off += w;
    }
    if (hash) hash->update(buf.data(), static_cast<std::size_t>(n));
    copied += static_cast<std::uint64_t>(n);
    if (copied > opt.limit)
      return fail(Error(format("%s: file larger than %d bytes", source.string(), opt.limit), ErrTooLarge));
    point(".written");
  }
  TRY_STATUS(fsyncFile(out));
  point(".synced");
  // Set to -1 before closing so the guard does not close the descriptor again.
  int fd = std::exchange(out, -1);
  if (::close(fd) != 0) return fail(errorf("close %s: %s", tmpPath.string(), errnoText(errno)));
  // Runs when the data is synced but the final name is not yet given; an error here leaves the
  // target untouched.
  if (opt.beforeRename) TRY_STATUS(opt.beforeRename(FileRecord{copied, hash->finalHex()}));
  if (opt.replace) {
    TRY_STATUS(renameReplace(tmpPath, target));
  } else {
    // The kernel checks for an existing target as part of the rename, so a file that appears at
    // the last moment is not overwritten.
    if (::renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      Error err(format("rename %s %s: %s", tmpPath.string(), target.string(), errnoText(e)));
      if (e == EEXIST) err.withId(ErrExists);
      return fail(err);
    }
    TRY_STATUS(fsyncDir(target.parent_path()));
  }
  abandon.release();
  point(".renamed");
  return {};
}

Result<std::string> readFile(const fs::path& path, std::uint64_t maxBytes) {
  TRY(int fd, openRegular(path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errorf("read %s: %s", path.string(), errnoText(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counted while reading, since a file can grow after it is opened. Exactly maxBytes is
    // accepted, and memory use exceeds it by at most one buffer of content.
    if (out.size() > maxBytes) {
      ::close(fd);
      return fail(Error(format("%s: file larger than %d bytes", path.string(), maxBytes), ErrTooLarge));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tavio::files
