/*
 * Keeps one running program per user by means of a file lock and a Unix socket beside it.
 * acquire() tries the lock: the winner binds the socket and starts the listener thread, while a
 * loser asks the holder over the socket to show itself and, if refused, waits for the lock. The
 * lock alone decides who is first; the socket only carries the request. The callback and the
 * ending flag are shared with the listener thread under mu_.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "core/files.h"
#include "core/format.h"
#include "platform/folders.h"

namespace tavio::shell {

namespace fs = std::filesystem;

namespace {

Error sysErr(std::string_view what, int err) {
  return Error(format("%s: %s", std::string(what), files::errnoText(err)));
}

// The socket's address. A path longer than a socket address holds is reached
// through the folder's descriptor (dirFd, opened by the caller and kept open).
bool fillAddr(const fs::path& p, int dirFd, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string text = p.native();
  // The path needs room for its closing zero byte, so with a 108-byte sun_path, 107 bytes still
  // fit and 108 take the /proc/self/fd route. That address works only while dirFd stays open.
  if (text.size() >= sizeof addr.sun_path) {
    if (dirFd < 0) return false;
    text = "/proc/self/fd/" + std::to_string(dirFd) + "/" + p.filename().native();
    if (text.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size());
  return true;
}

int openDir(const fs::path& dir) { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Asks the holder of the lock to show itself; true when it answered that it did.
bool sendShow(const fs::path& sock) {
  sockaddr_un addr;
  int dirFd = openDir(sock.parent_path());
  bool ok = fillAddr(sock, dirFd, addr);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeDir{dirFd};
  if (!ok) return false;
  // Fifty tries 20 ms apart give the holder about a second to start listening. Only a failed
  // connect is retried; once connected, the first answer, or none within a second, decides.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char msg[] = "show\n";
      (void)!::write(fd, msg, sizeof msg - 1);
      ::shutdown(fd, SHUT_WR);
      char buf[8] = {};
      ssize_t n = 0;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) > 0) n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      // An ending instance answers "ending", which fails this test and sends the caller on to wait
      // for the lock.
      return n >= 2 && buf[0] == 'o' && buf[1] == 'k';
    }
    ::close(fd);
    // The first instance may be between taking the lock and listening.
    ::usleep(20000);
  }
  return false;
}

// Waits for the lock held by an instance that is ending; true once held.
bool waitForLock(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    ::usleep(50000);
  }
  // One last try after the deadline, so a lock freed during the final sleep still counts, and a
  // zero limit still tries once.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

fs::path SingleInstance::defaultDir() {
  if (auto rt = platform::userRuntimeDir()) return *rt;
  return config::ConfigDir();
}

Result<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const fs::path& dir, std::function<void()> onShow, std::chrono::milliseconds endingWait) {
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  std::string base = "tavio-" + std::string(kInstanceID);
  fs::path lockPath = dir / (base + ".lock");
  fs::path sockPath = dir / (base + ".sock");
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysErr("open " + lockPath.string(), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail(sysErr("flock " + lockPath.string(), err));
    }
    if (sendShow(sockPath)) {
      ::close(fd);
      return std::pair{Outcome::Second, std::unique_ptr<SingleInstance>()};
    }
    // The holder is ending (or not answering): this launch starts once it is gone.
    if (!waitForLock(fd, endingWait)) {
      ::close(fd);
      return fail(Error("TavioAI漫剧 正在退出，请稍后再打开"));
    }
  }
  // From here the object owns the lock descriptor: each early return below destroys it, which
  // closes what was opened and lets the lock go.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lockFd_ = fd;
  self->onShow_ = std::move(onShow);
  self->socketPath_ = sockPath;
  self->dirFd_ = openDir(dir);
  sockaddr_un addr;
  if (!fillAddr(sockPath, self->dirFd_, addr)) return fail(Error("socket path too long: " + sockPath.string()));
  ::unlink(sockPath.c_str());  // a stale socket of an ended instance
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return fail(sysErr("socket", errno));
  // The socket file is created with 0777 less 0177, that is 0600, so it is never open to others,
  // even before the chmod. The mask belongs to the whole process and is put back at once.
  mode_t old = ::umask(0177);
  int rc = ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(sockPath.c_str(), 0600) != 0 || ::listen(lfd, 8) != 0) {
    int err = errno;
    ::close(lfd);
    return fail(sysErr("listen " + sockPath.string(), err));
  }
  self->listenFd_ = lfd;
  if (::pipe2(self->wakeFd_, O_CLOEXEC) != 0) return fail(sysErr("pipe", errno));
  // Started last, because the thread reads the descriptors set above without a lock.
  self->thread_ = std::thread([s = self.get()] { s->listen(); });
  return std::pair{Outcome::First, std::move(self)};
}

void SingleInstance::setOnShow(std::function<void()> onShow) {
  std::lock_guard lock(mu_);
  onShow_ = std::move(onShow);
}

// The flag is not cleared again, so a later setOnShow() does not bring "show" requests back. A
// callback that listen() has already copied may still run.
void SingleInstance::setEnding() {
  std::lock_guard lock(mu_);
  ending_ = true;
  onShow_ = nullptr;
}

void SingleInstance::listen() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so shutdown wins over a waiting client.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ours = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string line;
    if (ours) {
      char buf[64];
      pollfd pfd{c, POLLIN, 0};
      // A request may arrive in pieces: reading goes on until a newline, 64 bytes, the end of
      // input or a second of silence.
      while (line.size() < 64 && ::poll(&pfd, 1, 1000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
      }
    }
    if (ours && line.rfind("show", 0) == 0) {
      std::function<void()> cb;
      bool ending;
      {
        // Copied under the lock but called after it is released, so the callback may itself call
        // setOnShow() or setEnding() without deadlock.
        std::lock_guard lock(mu_);
        cb = onShow_;
        ending = ending_;
      }
      if (ending) {
        (void)!::write(c, "ending\n", 7);
      } else {
        (void)!::write(c, "ok\n", 3);
        if (cb) cb();
      }
    }
    ::close(c);
  }
}

// The wake byte ends listen(), and the join must come before its descriptors are closed. The
// socket file is removed while the lock is still held; after the lock is released, a new instance
// could already have bound its own socket there. Must not run on the listener's thread, which
// cannot join itself.
SingleInstance::~SingleInstance() {
  if (wakeFd_[1] >= 0) (void)!::write(wakeFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  for (int fd : wakeFd_)
    if (fd >= 0) ::close(fd);
  if (dirFd_ >= 0) ::close(dirFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace tavio::shell
