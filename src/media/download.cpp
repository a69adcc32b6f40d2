/*
 * Runs the search for working media tools on a worker thread and publishes its progress for other
 * threads to poll. Start() launches install(), which tries the manager's present tools, then the
 * cached folders, and downloads under a lock file when neither works. A fetched archive is
 * unpacked into a staging folder, checked there, renamed into place and handed to the manager by
 * adopt(). The status, the run's context and the thread handle share mu_; a set cancel_ means that
 * a run is in progress.
 */
#include "media/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/format.h"
#include "media/detail.h"

namespace tavio::media {

namespace {

const char* const kDownloading = "正在下载 FFmpeg 和 FFprobe";

bool isRegularFile(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link still counts as an entry that occupies
// the name.
bool entryExists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The lock file of the downloading instance: created exclusively; one older
// than kToolsLockStale is removed and the creation tried once more.
bool takeLock(const fs::path& lock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // EEXIST on the second attempt means that another instance took the name after the stale lock
    // was removed, so this one gives way.
    if (errno != EEXIST || attempt > 0) return false;
    struct stat st{};
    if (::stat(lock.c_str(), &st) != 0) return false;
    // The 1500 seconds exceed the 1200 seconds of kToolsRunLimit, so a lock does not turn stale
    // while its run is within that limit. An age of exactly 1500 is still respected.
    if (std::time(nullptr) - st.st_mtime <= kToolsLockStale.count()) return false;
    if (::unlink(lock.c_str()) != 0) return false;
  }
  return false;
}

// The manager's check under kToolsCheckLimit; when that limit ran out before
// the tools answered, once more under kToolsSlowCheckLimit, so that tools that
// are merely slow to start are never taken for missing ones.
bool toolsWork(const Context& ctx, const Manager& m) {
  for (auto limit : {kToolsCheckLimit, kToolsSlowCheckLimit}) {
    Context limited = ctx.withTimeout(limit);
    bool ok = m.Check(limited).Available;
    // Read before cancel(), so that it tells how the check itself ended. Just an expired limit
    // leads to the second, longer round; a plain "not available" is final.
    auto stopped = limited.err();
    limited.cancel();
    if (ok || ctx.done() || !stopped || !is(*stopped, ErrDeadlineExceeded)) return ok;
  }
  return false;
}

// "<address>/api/v1/downloads/<file>" for an https address without user
// information, query or fragment; empty otherwise.
std::string serverMirrorFor(std::string_view address) {
  auto u = http::parseUrl(address);
  // A bare "#" leaves the parsed fragment empty, which is why the text itself is searched too.
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUser || !u->rawQuery.empty() || u->forceQuery ||
      !u->fragment.empty() || address.find('#') != std::string_view::npos)
    return {};
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so a base path of "/base/" gives "/base/api/v1/downloads/"
  // and the file name. The raw path belongs to the old path and is cleared with it.
  u->path = path + "/api/v1/downloads/" + kServerMirrorFile;
  u->rawPath.clear();
  return u->str();
}

}  // namespace

std::vector<toolBundle> defaultToolBundles() {
  // Sizes of the published archives; their digests and public mirrors are
  // configuration of the deployment (none is known for this platform, so a
  // download is proved only against a digest configured here).
  return {
      {"jellyfin-8.1.3-2", "jellyfin-8.1.3-2.zip.part", {68'466'554, ""}, {}},
      {"9.0.2-essentials", "media-tools.zip.part", {114'768'076, ""}, {}},
  };
}

Json toJson(const ToolsDownloadStatus& s) {
  Json j = json::object();
  j["state"] = s.State;
  j["message"] = s.Message;
  j["completed_bytes"] = s.CompletedBytes;
  j["total_bytes"] = s.TotalBytes;
  return j;
}

std::shared_ptr<ToolsDownload> ToolsDownload::NewToolsDownload(fs::path root, std::string_view serverAddress,
                                                               std::optional<http::Client> serverClient,
                                                               std::shared_ptr<Manager> manager, Options options) {
  std::shared_ptr<ToolsDownload> d(new ToolsDownload());
  d->root_ = std::move(root);
  d->manager_ = std::move(manager);
  d->bundles_ = options.bundles ? std::move(*options.bundles) : defaultToolBundles();
  d->serverMirror_ = serverMirrorFor(serverAddress);
  // The server's file is a build of the second bundle, so its mirror goes to the front of that
  // bundle's list. A list of fewer than two bundles gets no server mirror.
  if (!d->serverMirror_.empty() && d->bundles_.size() > 1) {
    auto& m = d->bundles_[1].mirrors;
    m.insert(m.begin(), d->serverMirror_);
  }
  // An unusable client is dropped here, and installBundle() then uses the public-mirror client for
  // the server mirror as well.
  if (serverClient && serverClient->valid()) d->serverClient_ = std::move(serverClient);
  d->seams_ = std::move(options.seams);
  d->status_.State = "idle";
  d->status_.TotalBytes = d->bundles_.empty() ? 0 : d->bundles_.front().archive.Size;
  return d;
}

ToolsDownload::~ToolsDownload() {
  std::thread w;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_->cancel();
    // The handle is moved out under the lock but joined after it is released: the worker needs mu_
    // to finish, so joining while holding it would deadlock.
    w = std::move(worker_);
  }
  if (w.joinable()) w.join();
}

ToolsDownloadStatus ToolsDownload::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool ToolsDownload::running() const {
  std::lock_guard lk(mu_);
  return cancel_.has_value();
}

// Signals the run and returns at once. The state becomes "cancelled" later, when the worker has
// left install().
void ToolsDownload::Cancel() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_->cancel();
}

void ToolsDownload::progress(std::string state, std::string message, std::int64_t completed, std::int64_t total) {
  std::lock_guard lk(mu_);
  status_ = {std::move(state), std::move(message), completed, total};
}

void ToolsDownload::Start(const Context& ctx) {
  std::thread previous;
  {
    std::lock_guard lk(mu_);
    // After "failed" or "cancelled" a new run may start, since cancel_ is empty again and the
    // state is not "ready".
    if (cancel_ || status_.State == "ready") return;
    Context run = ctx.withTimeout(kToolsRunLimit);
    cancel_ = run;
    status_ = {"checking", "正在检查本地媒体工具", 0, 0};
    // Assigning to a std::thread that is still joinable ends the program, so the finished worker
    // is moved out first and joined below, outside the lock.
    previous = std::move(worker_);
    worker_ = std::thread([this, run] {
      auto st = install(run);
      // The final state and the cleared cancel_ change under one lock, so no reader sees a
      // finished run with a state from the middle of it.
      std::lock_guard lk(mu_);
      cancel_.reset();
      if (st) {
        status_.State = "ready";
        status_.Message = "FFmpeg 和 FFprobe 已就绪";
      } else if (auto e = run.err(); e && is(*e, ErrCanceled)) {
        status_.State = "cancelled";
        status_.Message = "下载已暂停，可继续下载";
      } else {
        status_.State = "failed";
        status_.Message = st.error().message();
      }
      run.cancel();  // releases the run's timer
    });
  }
  // The previous run ended its work before it cleared cancel_.
  if (previous.joinable()) previous.join();
}

// Builds a separate manager for the programs in folder, so that they can be tested while manager_
// keeps its current paths.
std::shared_ptr<Manager> ToolsDownload::checker(const fs::path& folder) const {
  // Shares the manager's runner; the alias keeps the manager alive with it.
  std::shared_ptr<Runner> runner(manager_, &manager_->runner());
  return Manager::NewWithTools(runner, (folder / "ffmpeg").string(), (folder / "ffprobe").string());
}

bool ToolsDownload::adopt(const Context& ctx, const fs::path& folder) {
  if (!isRegularFile(folder / "ffmpeg") || !isRegularFile(folder / "ffprobe")) return false;
  if (!toolsWork(ctx, *checker(folder))) return false;
  // Reached after a successful check, so a folder that fails leaves the manager's paths as they
  // were.
  manager_->setToolPaths((folder / "ffmpeg").string(), (folder / "ffprobe").string());
  return true;
}

bool ToolsDownload::adoptCached(const Context& ctx) {
  for (const auto& b : bundles_) {
    if (adopt(ctx, root_ / b.version)) return true;
  }
  return false;
}

Status ToolsDownload::install(const Context& ctx) {
  if (toolsWork(ctx, *manager_)) return {};
  if (adoptCached(ctx)) return {};
  // Mode 0700 keeps the cache, and the programs started from it, to the current user.
  if (!detail::mkdirAll(root_, 0700)) return fail("无法创建媒体工具缓存");
  const fs::path lock = root_ / kToolsLockName;
  if (!takeLock(lock)) return fail("媒体工具下载正在由另一实例处理，请稍后重试");
  detail::RemoveOnExit dropLock(lock);
  // Looked up again under the lock, because another instance may have completed its installation
  // since the first look.
  if (adoptCached(ctx)) return {};

  http::Client client = newMirrorClient(seams_);
  // Declared after client, so it is destroyed first and still finds a live transport on each
  // return path.
  struct CloseIdle {
    http::Client& c;
    ~CloseIdle() { http::closeIdleConnections(*c.transport()); }
  } closeIdle{client};

  std::optional<Error> last;
  for (const auto& b : bundles_) {
    // Without a digest nothing could prove the archive: it is not fetched.
    if (b.mirrors.empty() || b.archive.SHA256.empty()) continue;
    auto st = installBundle(ctx, client, b);
    if (st) return {};
    // A cancelled or expired run reports that cause and tries no further bundle. Otherwise the
    // error of the last bundle tried is kept for the message.
    if (ctx.done()) return fail(ctx.errOr());
    last = st.error();
  }
  return fail(errorf("下载媒体工具失败，可重试：%w", last.value_or(Error("没有可用的媒体工具下载线路"))));
}

Status ToolsDownload::installBundle(const Context& ctx, const http::Client& client, const toolBundle& bundle) {
  // The bundle's mirrors share one partial file, so a later mirror is given the same path as the
  // one that failed.
  const fs::path partial = root_ / bundle.partial;
  const std::int64_t size = bundle.archive.Size;
  std::optional<Error> last;
  for (const auto& mirror : bundle.mirrors) {
    if (ctx.done()) return fail(ctx.errOr());
    progress("downloading", kDownloading, 0, size);
    // The server's own client is kept to the server's mirror; other mirrors get the public-mirror
    // client.
    const http::Client& c = (mirror == serverMirror_ && serverClient_) ? *serverClient_ : client;
    auto update = [this, size](std::int64_t n) { progress("downloading", kDownloading, n, size); };
    auto st = fetchToolArchive(ctx, c, mirror, partial, update, size, bundle.archive.SHA256);
    // A fetched archive settles the bundle: when activation fails, the remaining mirrors are not
    // tried.
    if (st) return activateBundle(ctx, partial, bundle);
    last = st.error();
  }
  return fail(last.value_or(Error("没有可用的媒体工具下载线路")));
}

Status ToolsDownload::activateBundle(const Context& ctx, const fs::path& partial, const toolBundle& bundle) {
  const std::int64_t size = bundle.archive.Size;
  progress("verifying", "正在校验和安装媒体工具", size, size);
  const fs::path target = root_ / bundle.version;
  // Staging lies inside root_, next to the target, so that the renames below move a finished
  // folder within the cache instead of copying files.
  auto staging = detail::makeWorkDir(root_, "media-install-");
  if (!staging) return fail("无法创建媒体工具安装目录");
  const fs::path old = staging->string() + "-old";
  // An early return removes the half-made staging folder. After a successful swap that name no
  // longer exists, and dropOld deletes the replaced build.
  detail::RemoveOnExit dropStaging(*staging), dropOld(old);

  TRY_STATUS(unpackToolArchive(partial, *staging));
  bool works = checker(*staging)->Check(ctx).Available;
  if (ctx.done()) return fail(ctx.errOr());
  if (!works) return fail("媒体工具无法在当前系统运行");

  // rename cannot put a folder over a non-empty one, so the old entry is moved aside first and
  // moved back if the second rename fails.
  if (entryExists(target)) {
    if (::rename(target.c_str(), old.c_str()) != 0) return fail("现有媒体工具目录不可替换");
    if (::rename(staging->c_str(), target.c_str()) != 0) {
      ::rename(old.c_str(), target.c_str());
      return fail("无法启用新媒体工具目录");
    }
  } else if (::rename(staging->c_str(), target.c_str()) != 0) {
    return fail("无法启用媒体工具目录");
  }
  // Checks the tools again under their final path and points the manager there. The partial
  // archive is deleted after this succeeds, so earlier failures leave it in place.
  if (!adopt(ctx, target)) return fail("媒体工具安装后检查失败");
  ::unlink(partial.c_str());
  return {};
}

}  // namespace tavio::media
