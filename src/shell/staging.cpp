/*
 * Receives files into private batch folders through open folder descriptors and hands back their
 * paths, and sets aside places for files to be saved. open() makes a batch; receive() claims a
 * name in it and returns a Receiver, whose write() and finish() carry the bytes to a temporary
 * file and then to the final name. paths() vouches just for names that finish() reported through
 * arrived(), and release() ends the batch. The batch table is guarded by one mutex, held for
 * bookkeeping but not while file contents are written, so a batch can be released while a file is
 * still arriving.
 */
#include "shell/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/format.h"
#include "core/remove_tree.h"
#include "core/id.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace tavio::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolder = "browser-road";
constexpr std::string_view kTooLarge = "文件超过大小上限";
constexpr std::string_view kWriteFailed = "无法保存上传的文件，请检查存储空间和权限";
// O_NOFOLLOW guards the last path element alone, so callers open one element at a time, each
// relative to the descriptor of the folder above it.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why `name` in `at` cannot be used as what it should be (shown as `shown`).
Error refusedPlace(int at, const std::string& name, const std::string& shown, bool folder) {
  // lstat-style lookup, so a link is reported as itself and not as its target. When the entry is
  // gone or has an expected type, the general write failure is the answer.
  struct stat st{};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error(format("“%s”是一个链接，上传已拒绝", shown));
    if (folder && !S_ISDIR(st.st_mode)) return Error(format("“%s”不是文件夹，上传已拒绝", shown));
  }
  return Error(std::string(kWriteFailed));
}

}  // namespace

class StagedFolder {
 public:
  explicit StagedFolder(int fd) : fd_(fd) {}
  ~StagedFolder() { ::close(fd_); }
  // A copy would close the same descriptor twice; sharing goes through shared_ptr instead.
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// The folder `name` in `at`, made when missing; a link or a file there is refused.
Result<std::shared_ptr<const StagedFolder>> openFolder(int at, const std::string& name, const std::string& shown) {
  // EEXIST is accepted because files of one upload share folders; the open that follows decides
  // whether what is there really is a folder.
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error(std::string(kWriteFailed)));
  int fd = ::openat(at, name.c_str(), kOpenFolder);
  if (fd < 0) return fail(refusedPlace(at, name, shown, true));
  return std::make_shared<const StagedFolder>(fd);
}

}  // namespace

Status checkUploadPath(std::string_view relative) {
  if (relative.empty() || relative.size() > 4096 || !utf8::valid(relative)) return fail("上传的文件名无效");
  std::size_t at = 0;
  int depth = 0;
  // `<=` lets a trailing slash be caught: for "a/" the second pass starts at 2, the size, finds an
  // empty part and refuses. For "a/b" the position goes 0, 2, 4 and the loop ends.
  while (at <= relative.size()) {
    std::size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(at, slash - at);
    if (part.empty() || part == "." || part == ".." || part.size() > 255 || ++depth > 32)
      return fail("上传的文件名无效");
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7f || c == '\\') return fail("上传的文件名无效");
    at = slash + 1;
  }
  return {};
}

UploadStaging::UploadStaging(std::function<fs::path()> root) : root_(std::move(root)) {}

fs::path UploadStaging::base() const { return root_() / "temp" / std::string(kFolder); }

void UploadStaging::wipe() {
  std::lock_guard lock(mu_);
  // Receivers still running keep their own descriptors, but arrived() will no longer find their
  // batch.
  batches_.clear();
  fs::path temp = root_() / "temp";
  int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  files::removeTreeAt(fd, std::string(kFolder));
  ::close(fd);
}

Result<std::shared_ptr<const StagedFolder>> UploadStaging::openBase() const {
  fs::path temp = root_() / "temp";
  if (!paths::mkdirAll(temp, 0700)) return fail(Error(std::string(kWriteFailed)));
  // The temp folder itself may be a link, as O_NOFOLLOW is left out here; the refusal of links
  // starts with the folder below it.
  StagedFolder folder(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd() < 0) return fail(Error(std::string(kWriteFailed)));
  return openFolder(folder.fd(), std::string(kFolder), "temp/" + std::string(kFolder));
}

Result<std::string> UploadStaging::open(std::int64_t maxBytes, std::string tooLarge) {
  TRY(auto base, openBase());
  std::string id = randomHex(16);
  // Unlike openFolder(), an existing folder is a failure here: a batch must never share its folder
  // with another.
  if (::mkdirat(base->fd(), id.c_str(), 0700) != 0) return fail(Error(std::string(kWriteFailed)));
  int fd = ::openat(base->fd(), id.c_str(), kOpenFolder);
  if (fd < 0) {
    ::unlinkat(base->fd(), id.c_str(), AT_REMOVEDIR);
    return fail(Error(std::string(kWriteFailed)));
  }
  Batch b;
  b.dir = this->base() / id;
  b.base = std::move(base);
  b.folder = std::make_shared<const StagedFolder>(fd);
  // Zero or a negative limit keeps kDefaultMaxBytes.
  if (maxBytes > 0) b.maxBytes = maxBytes;
  b.tooLarge = tooLarge.empty() ? std::string(kTooLarge) : std::move(tooLarge);
  std::lock_guard lock(mu_);
  batches_[id] = std::move(b);
  return id;
}

std::optional<fs::path> UploadStaging::dir(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = batches_.find(id);
  if (it == batches_.end()) return std::nullopt;
  return it->second.dir;
}

Result<std::unique_ptr<UploadStaging::Receiver>> UploadStaging::receive(const std::string& id,
                                                                       const std::string& relative,
                                                                       std::int64_t declared) {
  TRY_STATUS(checkUploadPath(relative));
  std::unique_ptr<Receiver> r(new Receiver());
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(id);
    if (it == batches_.end()) return fail("上传已结束或已取消");
    Batch& b = it->second;
    // Names still arriving count as taken, so two uploads of one name cannot run side by side.
    if (b.received.contains(relative) || b.arriving.contains(relative)) return fail("同名文件已上传");
    // Files in progress use up the allowance too: with 1998 received and 2 arriving, the next is
    // refused.
    if (b.received.size() + b.arriving.size() >= kMaxFiles) return fail("一次上传的文件过多");
    // An unknown length of -1 passes; write() enforces the limit on the bytes that really come.
    if (declared > b.maxBytes) return fail(b.tooLarge);
    b.arriving.insert(relative);
    // From here on the destructor gives the claimed name back on any early return. Refusals above
    // leave owner_ null, so they cannot release a claim held by another receiver. The pointer is
    // not owning: the staging object must outlive its receivers.
    r->owner_ = this;
    r->batch_ = id;
    r->relative_ = relative;
    r->base_ = b.base;
    r->folder_ = b.folder;
    r->limit_ = b.maxBytes;
    r->tooLarge_ = b.tooLarge;
  }
  // The folders of the path, one below the other, then the file's own name.
  std::string_view rest = relative;
  std::string shown;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    std::string part(rest.substr(0, slash));
    shown += part;
    // The parent's descriptor is needed until the child is open; the assignment then drops it.
    TRY(r->folder_, openFolder(r->folder_->fd(), part, shown));
    shown += '/';
    rest.remove_prefix(slash + 1);
  }
  r->leaf_ = std::string(rest);
  struct stat st{};
  // Refuses a taken name before any bytes are sent; finish() guards against one that appears
  // later.
  if (::fstatat(r->folder_->fd(), r->leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(refusedPlace(r->folder_->fd(), r->leaf_, relative, false));
  // O_EXCL makes a clash of random names fail with EEXIST, the one error worth another try.
  for (int attempt = 0; attempt < 100 && r->fd_ < 0; ++attempt) {
    std::string temp = ".upload-" + randomHex(5);
    r->fd_ = ::openat(r->folder_->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r->fd_ >= 0) r->temp_ = temp;
    else if (errno != EEXIST) break;
  }
  if (r->fd_ < 0) return fail(std::string(kWriteFailed));
  return r;
}

Status UploadStaging::Receiver::write(const char* data, std::size_t len) {
  if (fd_ < 0 || done_) return fail(std::string(kWriteFailed));
  // Counted before writing, so the chunk that crosses the limit is not written at all, and later
  // calls keep failing.
  received_ += static_cast<std::int64_t>(len);
  if (received_ > limit_) return fail(tooLarge_);
  // write() may take just part of the data or be interrupted by a signal, so the rest is offered
  // again.
  while (len > 0) {
    ssize_t n = ::write(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(kWriteFailed));
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Status UploadStaging::Receiver::finish() {
  if (fd_ < 0 || done_) return fail(std::string(kWriteFailed));
  if (received_ <= 0) return fail("上传的文件为空");
  bool ok = files::fsyncFile(fd_).has_value();
  // close() stands first so that it runs even when the flush failed; its own error also counts.
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  // A name already taken (a folder of the same name, a link planted since
  // the upload began) is never replaced.
  int at = folder_->fd();
  if (ok && ::renameat2(at, temp_.c_str(), at, leaf_.c_str(), RENAME_NOREPLACE) != 0) {
    struct stat st{};
    if (errno == EEXIST) return fail(refusedPlace(at, leaf_, relative_, false));
    // A file system without the no-replace rename: look, then rename.
    ok = (errno == EINVAL || errno == ENOSYS) && ::fstatat(at, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         ::renameat(at, temp_.c_str(), at, leaf_.c_str()) == 0;
  }
  // Flushing the folder makes the new name itself durable, not just the contents.
  if (ok) ok = ::fsync(at) == 0;
  if (!ok) return fail(std::string(kWriteFailed));
  // Set before reporting, so the destructor neither unlinks nor reports a second time.
  done_ = true;
  owner_->arrived(*this, true);
  return {};
}

UploadStaging::Receiver::~Receiver() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) {
    // The temporary file goes before the name is given back for another attempt.
    if (!temp_.empty() && folder_) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
    if (owner_) owner_->arrived(*this, false);
  }
}

void UploadStaging::arrived(const Receiver& r, bool whole) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(r.batch_);
  if (it == batches_.end()) {
    // Released while the file arrived: it goes too.
    if (whole && r.base_) files::removeTreeAt(r.base_->fd(), r.batch_);
    return;
  }
  it->second.arriving.erase(r.relative_);
  if (whole) it->second.received.insert(r.relative_);
}

Result<std::vector<std::string>> UploadStaging::paths(const std::string& id,
                                                      const std::vector<std::string>& relative) const {
  std::lock_guard lock(mu_);
  auto it = batches_.find(id);
  if (it == batches_.end()) return fail("上传已结束或已取消");
  std::vector<std::string> out;
  for (const auto& r : relative) {
    // Exact string match against names recorded by finish(), so a path that never passed
    // checkUploadPath() cannot be joined to the folder.
    if (!it->second.received.contains(r)) return fail(format("文件未完整上传：%s", r));
    out.push_back((it->second.dir / r).string());
  }
  return out;
}

void UploadStaging::release(const std::string& id) {
  std::shared_ptr<const StagedFolder> base;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(id);
    if (it == batches_.end()) return;
    // Keeps the descriptor open past the erase, so the slow removal can run without the lock. An
    // unknown or already released id does nothing.
    base = it->second.base;
    batches_.erase(it);
  }
  files::removeTreeAt(base->fd(), id);
}

std::vector<std::string> UploadStaging::mentioned(std::string_view text) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  // Results come in id order, not in the order the text names them.
  for (const auto& [id, b] : batches_)
    if (text.find(std::string(kFolder) + "/" + id) != std::string_view::npos) out.push_back(id);
  return out;
}

std::optional<std::string> UploadStaging::batchOf(const std::string& path) const {
  auto found = mentioned(path);
  if (found.empty()) return std::nullopt;
  return found.front();
}

Result<fs::path> UploadStaging::saveTarget(const std::string& name) {
  std::string leaf = fs::path(name).filename().string();
  // "dir/" has an empty last element and "a/.." ends in ".."; both fail the check and get the
  // fallback name.
  if (checkUploadPath(leaf).has_value() == false || leaf.find('/') != std::string::npos) leaf = "下载文件";
  TRY(std::string id, open(0, ""));
  auto d = dir(id);
  if (!d) return fail(std::string(kWriteFailed));
  return *d / leaf;
}

Result<int> UploadStaging::openSaved(const fs::path& path, struct stat* st) const {
  std::shared_ptr<const StagedFolder> folder;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : batches_)
      if (b.dir == path.parent_path()) folder = b.folder;
  }
  if (!folder) return fail(Error(std::string(kWriteFailed)));
  return files::openRegularAt(folder->fd(), path.filename(), files::Links::Refuse, st);
}

}  // namespace tavio::shell
