#include "workspace/migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <optional>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "core/crypto.h"
#include "core/fault.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "core/remove_tree.h"
#include "core/scope.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "workspace/paths.h"
#include "workspace/storage.h"

namespace tavio::workspace {

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

Error sysError(std::string_view op, const fs::path& p, int err) {
  return Error(format("%s %s: %s", op, p.string(), files::errnoText(err)));
}

// C0 and C1 control characters and DEL, as UTF-8 bytes.
bool holdsControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// The new root takes no folder of the program's own: told of the folder the
// user chose, not of the program's staging folder inside it.
Error unwritable(const fs::path& root, int err) {
  switch (err) {
    case EACCES:
    case EPERM: return Error(format("没有在所选文件夹 %s 中写入的权限，请换一个位置", files::shownPath(root.native())));
    case EROFS: return Error(format("所选文件夹 %s 是只读的，请换一个位置", files::shownPath(root.native())));
    case ENOSPC:
    case EDQUOT: return Error(format("所选文件夹 %s 所在的磁盘空间不足", files::shownPath(root.native())));
    default: return Error(format("所选文件夹 %s 不能存放文件，请换一个位置", files::shownPath(root.native())));
  }
}

std::string relText(const fs::path& rel) { return rel.empty() ? std::string(".") : rel.string(); }

// A descriptor closed once, with the close's own error kept.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { (void)close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// read(2) with EINTR retried; the count, or -1 with errno set.
ssize_t readSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The SHA-256 and length of a whole file; nothing when it cannot be read.
std::optional<std::pair<std::string, std::uint64_t>> digestOf(const fs::path& p, std::vector<char>& buf) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  crypto::Sha256 h;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t r = readSome(fd.get(), buf.data(), buf.size());
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(r));
    total += static_cast<std::uint64_t>(r);
  }
  return std::pair{h.finalHex(), total};
}

class TreeCopy {
 public:
  Status entry(const fs::path& src, const fs::path& dst, const fs::path& rel) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return fail(sysError("lstat", src, errno));
    if (S_ISLNK(st.st_mode)) return fail(format("拒绝迁移符号链接: %s", relText(rel)));
    if (S_ISDIR(st.st_mode)) return folder(src, dst, rel, st.st_mode & 0777);
    if (S_ISREG(st.st_mode)) return file(src, dst, rel, st);
    return fail(format("拒绝迁移特殊文件: %s", relText(rel)));
  }

 private:
  Status folder(const fs::path& src, const fs::path& dst, const fs::path& rel, mode_t perm) {
    TRY_STATUS(paths::mkdirAll(dst, perm));
    std::vector<std::string> names;
    {
      DIR* d = ::opendir(src.c_str());
      if (!d) return fail(sysError("open", src, errno));
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
      }
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(sysError("readdir", src, err));
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) TRY_STATUS(entry(src / n, dst / n, rel / n));
    // The new names are on the disk before the configuration points at them.
    return files::fsyncDir(dst);
  }

  Status file(const fs::path& src, const fs::path& dst, const fs::path& rel, const struct stat& st) {
    Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return fail(sysError("open", src, errno));
    struct stat now;
    if (::fstat(in.get(), &now) != 0) return fail(sysError("stat", src, errno));
    if (!S_ISREG(now.st_mode)) return fail(format("拒绝迁移特殊文件: %s", relText(rel)));
    TRY_STATUS(paths::mkdirAll(dst.parent_path(), 0755));
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return fail(sysError("open", dst, errno));

    crypto::Sha256 h;
    std::uint64_t copied = 0;
    std::optional<Error> err;
    for (;;) {
      ssize_t r = readSome(in.get(), buf_.data(), buf_.size());
      if (r < 0) {
        err = sysError("read", src, errno);
        break;
      }
      if (r == 0) break;
      if (int w = writeAll(out.get(), buf_.data(), static_cast<std::size_t>(r)); w != 0) {
        err = sysError("write", dst, w);
        break;
      }
      h.update(buf_.data(), static_cast<std::size_t>(r));
      copied += static_cast<std::uint64_t>(r);
    }
    if (int e = in.close(); e != 0 && !err) err = sysError("close", src, e);
    if (::fsync(out.get()) != 0 && !err) err = sysError("fsync", dst, errno);
    if (int e = out.close(); e != 0 && !err) err = sysError("close", dst, e);
    if (err) return fail(*err);

    if (copied != static_cast<std::uint64_t>(st.st_size)) return fail(format("文件大小校验失败: %s", relText(rel)));
    auto back = digestOf(dst, buf_);
    if (!back || back->second != copied || !utf8::equalFoldASCII(back->first, h.finalHex()))
      return fail(format("文件 SHA-256 校验失败: %s", relText(rel)));
    fault::reach("storage.move.file");
    return {};
  }

  std::vector<char> buf_ = std::vector<char>(kCopyBuffer);
};

// The path with links resolved as far as it exists; the lexical path when
// even that fails.
fs::path realPath(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : fs::path(paths::clean(r.string()));
}

// File names are case-sensitive here: "Old" and "old" are two folders.
bool samePath(const fs::path& a, const fs::path& b) { return paths::clean(a.string()) == paths::clean(b.string()); }

// Removes a folder tree when it goes out of scope.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The folders that making `p` with its parents would make, outermost first:
// p and each parent of it that does not exist yet.
std::vector<fs::path> foldersToMake(const fs::path& p) {
  std::vector<fs::path> out;
  struct stat st;
  for (fs::path at = p; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    out.push_back(at);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The folders a move made, removed when it goes out of scope unless taken.
struct MadeFolders {
  std::vector<fs::path> folders;
  ~MadeFolders() { removeMade(folders); }
};

// A folder that exists and holds no entry.
bool emptyFolder(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  return fs::directory_iterator(p, ec) == fs::directory_iterator() && !ec;
}

// Refuses a target folder of the new root that holds anything.
Status checkTargetFolder(const fs::path& root, std::string_view name) {
  fs::path p = root / name;
  DIR* d = ::opendir(p.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return fail(sysError("open", p, errno));
  }
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  if (any) return fail(format("目标目录 %s 已有数据", name));
  return {};
}

// Renames the staged folder into place over an empty folder of that name,
// which `wasEmpty` tells of.
Status place(const fs::path& staging, const fs::path& root, std::string_view name, bool& wasEmpty) {
  fs::path dst = root / name;
  wasEmpty = emptyFolder(dst);
  if (wasEmpty && ::rmdir(dst.c_str()) != 0) return fail(sysError("remove", dst, errno));
  fs::path staged = staging / name;
  if (::rename(staged.c_str(), dst.c_str()) != 0)
    return fail(Error(format("rename %s %s: %s", staged.string(), dst.string(), files::errnoText(errno))));
  fault::reach("storage.move.placed");
  return {};
}

// ---- the record of a move in flight
//
// Before a move writes anything into the new root it records, beside the
// configuration, where it copies to ("storage-move-<move id>.json"). Its
// staging folder is ".tavio-<move id>" and each carried folder of its copy
// holds a mark of that name until the configuration names the new root. A
// kill leaves the record: the next start removes the staging folder and
// every carried folder that holds the mark, unless the saved configuration
// names that root, where only the marks go.

constexpr std::string_view kRecordPrefix = "storage-move-";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kMovePrefix = "migration";

std::string markName(std::string_view moveID) { return ".tavio-" + std::string(moveID); }

fs::path recordPath(std::string_view moveID) {
  return config::ConfigDir() / (std::string(kRecordPrefix) + std::string(moveID) + std::string(kRecordSuffix));
}

// The move a record's file name stands for.
std::optional<std::string> recordMove(std::string_view name) {
  if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) return std::nullopt;
  std::string_view id = name.substr(kRecordPrefix.size(), name.size() - kRecordPrefix.size() - kRecordSuffix.size());
  if (!isNewID(id, kMovePrefix)) return std::nullopt;
  return std::string(id);
}

struct MoveRecord {
  std::string id;
  fs::path root;
  std::vector<std::string> emptied;  // carried folders that were there, empty, before the move
  std::vector<fs::path> made;        // made on the way to the root, outermost first
};

Status writeRecord(const MoveRecord& r) {
  Json emptied = Json::array(), made = Json::array();
  for (const auto& e : r.emptied) emptied.push_back(e);
  for (const auto& m : r.made) made.push_back(m.string());
  Json doc{{"root", r.root.string()}, {"emptied", std::move(emptied)}, {"made", std::move(made)}};
  fs::path path = recordPath(r.id);
  if (path.has_parent_path()) TRY_STATUS(paths::mkdirAll(path.parent_path(), 0755));
  return files::writeAtomic(path, json::encode(doc) + "\n");
}

Result<MoveRecord> readRecord(const fs::path& path, std::string id) {
  TRY(std::string text, files::readFile(path, 1 << 20));
  TRY(Json doc, json::parse(text));
  MoveRecord r{std::move(id), {}, {}, {}};
  if (!doc.is_object() || !doc.contains("root") || !doc["root"].is_string()) return fail("迁移记录无法读取");
  r.root = doc["root"].get<std::string>();
  for (const char* key : {"emptied", "made"}) {
    if (!doc.contains(key) || !doc[key].is_array()) return fail("迁移记录无法读取");
    for (const auto& v : doc[key]) {
      if (!v.is_string()) return fail("迁移记录无法读取");
      if (std::string_view(key) == "emptied") r.emptied.push_back(v.get<std::string>());
      else r.made.emplace_back(v.get<std::string>());
    }
  }
  if (!r.root.is_absolute()) return fail("迁移记录无法读取");
  return r;
}

// Marks a staged carried folder as this move's copy.
Status markCopy(const fs::path& folder, std::string_view moveID) {
  fs::path mark = folder / markName(moveID);
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", mark, errno));
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced != 0) return fail(sysError("fsync", mark, synced));
  return files::fsyncDir(folder);
}

// Whether the carried folder `name` of the open root is a folder (not a
// link) that holds this move's mark.
bool holdsMark(int rootFd, std::string_view name, std::string_view moveID) {
  int fd = ::openat(rootFd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool marked = ::fstatat(fd, markName(moveID).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return marked;
}

// Removes this move's mark from the carried folders of the open root.
void removeMarks(int rootFd, std::string_view moveID) {
  for (auto name : kStorageFolders) {
    int fd = ::openat(rootFd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    (void)files::removeRegularAt(fd, markName(moveID));
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Settles what the recorded move left in its root. True when the record has
// done its work.
bool settleMove(const MoveRecord& r, bool switched) {
  auto opened = files::openFolderBeneath(r.root, "");
  if (!opened) return is(opened.error(), ErrNotFound);  // an unreachable root is tried again later
  const int rootFd = *opened;
  ScopeGuard closeRoot{[&] { ::close(rootFd); }};
  if (switched) {
    removeMarks(rootFd, r.id);
  } else {
    for (auto name : kStorageFolders) {
      const std::string n(name);
      if (holdsMark(rootFd, n, r.id)) (void)files::removeTreeAt(rootFd, n);
      // The empty folder the user had there comes back.
      if (std::find(r.emptied.begin(), r.emptied.end(), n) != r.emptied.end()) (void)::mkdirat(rootFd, n.c_str(), 0755);
    }
  }
  (void)files::removeTreeAt(rootFd, markName(r.id));
  (void)::fsync(rootFd);
  if (!switched) {
    std::vector<fs::path> made = r.made;
    removeMade(made);
  }
  return true;
}

}  // namespace

bool insidePath(const fs::path& base, const fs::path& target) {
  std::string b = paths::clean(base.string());
  std::string t = paths::clean(target.string());
  if (b == "/") return t.size() > 1 && t[0] == '/';
  return t.size() > b.size() && t[b.size()] == '/' && std::string_view(t).substr(0, b.size()) == b;
}

Status copyTree(const fs::path& source, const fs::path& destination) {
  TreeCopy c;
  return c.entry(source, destination, fs::path());
}

void PlacedRoot::rollback() {
  for (const auto& p : placed) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  placed.clear();
  // The empty folders the user had there before come back.
  for (const auto& p : emptied) (void)::mkdir(p.c_str(), 0755);
  emptied.clear();
  removeMade(made);
  if (!moveID.empty()) (void)::unlink(recordPath(moveID).c_str());
}

void removeMade(std::vector<fs::path>& made) {
  // Innermost first; a folder that holds anything now is not this move's alone.
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
  made.clear();
}

Result<PlacedRoot> MoveStorageFiles(std::string_view configuredRoot, std::string_view target) {
  TRY_STATUS(files::checkPath(target));
  TRY(fs::path oldRoot, absolutePath(fs::path(std::string(configuredRoot))));
  std::string_view trimmed = utf8::trimSpace(target);
  TRY(fs::path newRoot, absolutePath(fs::path(std::string(trimmed))));

  // Equality and containment hold lexically and after links are followed, so
  // that a link cannot make a root reach into the other one.
  if (trimmed.empty()) return fail("存储路径不能为空");
  // A relative path would be taken from wherever the program was started.
  if (trimmed.front() != '/') return fail("请填写本机文件夹的完整路径");
  if (holdsControl(trimmed)) return fail("文件夹路径中不能有换行、制表符等控制字符");
  fs::path realOld = realPath(oldRoot), realNew = realPath(newRoot);
  if (samePath(oldRoot, newRoot) || samePath(realOld, realNew)) return fail("新旧存储目录不能相同");
  if (insidePath(oldRoot, newRoot) || insidePath(newRoot, oldRoot) || insidePath(realOld, realNew) ||
      insidePath(realNew, realOld))
    return fail("新旧存储目录不能互相包含");

  // What an earlier move left when it was killed goes first.
  (void)settleStorageMoves(oldRoot.string());

  // The folders made on the way to the new root go again when the move fails.
  MadeFolders made{foldersToMake(newRoot)};
  MoveRecord record{NewID(kMovePrefix), newRoot, {}, made.folders};
  for (auto name : kStorageFolders)
    if (emptyFolder(newRoot / name)) record.emptied.emplace_back(name);
  // Recorded before anything is written there, and forgotten on every way
  // out but the one that hands the copy to the caller.
  if (auto st = writeRecord(record); !st) return fail(errorf("无法记录素材位置的更改: %w", st.error()));
  ScopeGuard forget{[&] { (void)::unlink(recordPath(record.id).c_str()); }};
  TRY_STATUS(paths::mkdirAll(newRoot, 0755));
  for (auto name : kStorageFolders) TRY_STATUS(checkTargetFolder(newRoot, name));

  // The staging folder lies inside the new root, so the renames below never
  // cross a file system even when the new root is a mount point.
  fs::path staging = newRoot / markName(record.id);
  if (::mkdir(staging.c_str(), 0755) != 0) return fail(unwritable(newRoot, errno));
  RemoveOnExit cleanup{staging};

  for (auto name : kStorageFolders) {
    fs::path src = oldRoot / name;
    struct stat st;
    if (::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto st2 = copyTree(src, staging / name); !st2) return fail(errorf("复制 %s 失败: %w", name, st2.error()));
    } else if (::mkdir((staging / name).c_str(), 0755) != 0) {
      // A folder the old root lacks becomes an empty one.
      return fail(unwritable(newRoot, errno));
    }
    TRY_STATUS(markCopy(staging / name, record.id));
  }

  PlacedRoot out{newRoot, {}, {}, {}, record.id};
  for (auto name : kStorageFolders) {
    bool wasEmpty = false;
    if (auto st = place(staging, newRoot, name, wasEmpty); !st) {
      out.rollback();
      return fail(st.error());
    }
    out.placed.push_back(newRoot / name);
    if (wasEmpty) out.emptied.push_back(newRoot / name);
  }
  if (auto st = files::fsyncDir(newRoot); !st) {
    out.rollback();
    return fail(st.error());
  }
  out.made = std::move(made.folders);
  forget.release();
  return out;
}

void PlacedRoot::finish() {
  fault::reach("storage.move.switched");
  if (auto opened = files::openFolderBeneath(root, "")) {
    removeMarks(*opened, moveID);
    ::close(*opened);
  }
  (void)::unlink(recordPath(moveID).c_str());
}

Result<int> settleStorageMoves(std::string_view rootInUse) {
  fs::path dir = config::ConfigDir();
  std::error_code ec;
  std::vector<std::pair<fs::path, std::string>> records;
  for (auto it = fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (auto id = recordMove(it->path().filename().string())) records.emplace_back(it->path(), std::move(*id));
  }
  if (records.empty()) return 0;
  // Switched to is what the saved configuration names (the root in use may
  // be set by the environment for this run alone), and the root in use.
  TRY(config::Config saved, config::ReadSavedConfig());
  TRY(fs::path savedRoot, absolutePath(fs::path(StoragePath(saved.StoragePath))));
  TRY(fs::path inUse, absolutePath(fs::path(StoragePath(rootInUse))));
  int settled = 0;
  for (const auto& [path, id] : records) {
    auto r = readRecord(path, id);
    if (!r) continue;  // kept as it is: nothing is removed on a guess
    bool switched = samePath(r->root, savedRoot) || samePath(r->root, inUse) || samePath(realPath(r->root), realPath(inUse));
    if (!settleMove(*r, switched)) continue;
    (void)::unlink(path.c_str());
    ++settled;
  }
  return settled;
}

}  // namespace tavio::workspace
