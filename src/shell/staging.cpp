#include "shell/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace tavio::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolder = "browser-road";
constexpr std::string_view kTooLarge = "文件超过大小上限";
constexpr std::string_view kWriteFailed = "无法保存上传的文件，请检查存储空间和权限";

}  // namespace

Status checkUploadPath(std::string_view relative) {
  if (relative.empty() || relative.size() > 4096 || !utf8::valid(relative)) return fail("上传的文件名无效");
  std::size_t at = 0;
  int depth = 0;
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
  batches_.clear();
  std::error_code ec;
  fs::remove_all(base(), ec);
}

Result<std::string> UploadStaging::open(std::int64_t maxBytes, std::string tooLarge) {
  std::string id = randomHex(16);
  fs::path dir = base() / id;
  TRY_STATUS(paths::mkdirAll(base(), 0700));
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Error(std::string(kWriteFailed)));
  Batch b;
  b.dir = dir;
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
    if (b.received.contains(relative) || b.arriving.contains(relative)) return fail("同名文件已上传");
    if (b.received.size() + b.arriving.size() >= kMaxFiles) return fail("一次上传的文件过多");
    if (declared > b.maxBytes) return fail(b.tooLarge);
    b.arriving.insert(relative);
    r->owner_ = this;
    r->batch_ = id;
    r->relative_ = relative;
    r->target_ = b.dir / relative;
    r->limit_ = b.maxBytes;
    r->tooLarge_ = b.tooLarge;
  }
  fs::path folder = r->target_.parent_path();
  if (auto st = paths::mkdirAll(folder, 0700); !st) return fail(std::string(kWriteFailed));
  auto temp = files::createTemp(folder, ".upload-*", 0600);
  if (!temp) return fail(std::string(kWriteFailed));
  r->temp_ = temp->first;
  r->fd_ = temp->second;
  return r;
}

Status UploadStaging::Receiver::write(const char* data, std::size_t len) {
  if (fd_ < 0 || done_) return fail(std::string(kWriteFailed));
  received_ += static_cast<std::int64_t>(len);
  if (received_ > limit_) return fail(tooLarge_);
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
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  struct stat st{};
  // A name already taken (a folder of the same name, say) is never replaced.
  if (ok && ::lstat(target_.c_str(), &st) == 0) ok = false;
  if (ok) ok = files::renameReplace(temp_, target_).has_value();
  if (!ok) return fail(std::string(kWriteFailed));
  done_ = true;
  owner_->arrived(batch_, relative_, true);
  return {};
}

UploadStaging::Receiver::~Receiver() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (owner_) owner_->arrived(batch_, relative_, false);
  }
}

void UploadStaging::arrived(const std::string& id, const std::string& relative, bool whole) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(id);
  if (it == batches_.end()) {
    // Released while the file arrived: it goes too.
    if (whole) {
      std::error_code ec;
      fs::remove_all(base() / id, ec);
    }
    return;
  }
  it->second.arriving.erase(relative);
  if (whole) it->second.received.insert(relative);
}

Result<std::vector<std::string>> UploadStaging::paths(const std::string& id,
                                                      const std::vector<std::string>& relative) const {
  std::lock_guard lock(mu_);
  auto it = batches_.find(id);
  if (it == batches_.end()) return fail("上传已结束或已取消");
  std::vector<std::string> out;
  for (const auto& r : relative) {
    if (!it->second.received.contains(r)) return fail(format("文件未完整上传：%s", r));
    out.push_back((it->second.dir / r).string());
  }
  return out;
}

void UploadStaging::release(const std::string& id) {
  fs::path dir;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(id);
    if (it == batches_.end()) return;
    dir = it->second.dir;
    batches_.erase(it);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::vector<std::string> UploadStaging::mentioned(std::string_view text) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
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
  if (checkUploadPath(leaf).has_value() == false || leaf.find('/') != std::string::npos) leaf = "下载文件";
  TRY(std::string id, open(0, ""));
  auto d = dir(id);
  if (!d) return fail(std::string(kWriteFailed));
  return *d / leaf;
}

}  // namespace tavio::shell
