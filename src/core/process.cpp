/*
 * Runs a program in a process group of its own and collects its output, exit and status. spawn
 * prepares pipes and attributes, starts the child and hands a shared State to a detached thread
 * running reap, which polls the pipes, feeds stdin, waits for the leader and publishes the result.
 * Child methods work on that same State: they block on its condition variable, signal the group or
 * leave callbacks. Once reaped is set, the result no longer changes and the group is no longer
 * signalled.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/format.h"

extern char** environ;

namespace tavio::proc {

namespace fs = std::filesystem;

// After spawn, the pipe descriptors, stdinData and the collected output belong to the thread in
// reap and are used without the lock. mu guards the flags, cancelErr and exitCallbacks. result may
// be read from elsewhere only after reaped was seen true under mu.
struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  int outFd = -1, errFd = -1, inFd = -1;
  std::string stdinData;
  std::size_t inOff = 0;
  std::size_t maxBytes = 0;
  bool killGroupOnExit = true;

  Context ctx = Context::background();
  std::uint64_t cancelHandle = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;     // waitpid done: the pid may be reused, never signal it again
  bool canceled = false;   // the group was killed for the context
  bool overflow = false;   // a stream went past its bound
  std::optional<Error> cancelErr;
  RunResult result;
  std::vector<std::function<void(const RunResult&)>> exitCallbacks;

  // Signals the whole group while the leader is not reaped (a zombie leader
  // still holds its pid, so the group id cannot name anybody else).
  void killGroup(int sig) {
    std::lock_guard lk(mu);
    if (!reaped) ::kill(-pid, sig);
  }
};

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Lowers the first letter, so that "Killed" becomes "killed" and matches the wording finalStatus
// uses for a cancelled child.
std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string n = s ? s : format("signal %d", sig);
  if (!n.empty() && n[0] >= 'A' && n[0] <= 'Z') n[0] = static_cast<char>(n[0] - 'A' + 'a');
  return n;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// True once the leader has exited (it stays a zombie until reaped).
bool leaderExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so its pid stays reserved for killGroup. With WNOHANG a
  // running child gives 0 and leaves si_pid at zero, hence the comparison. ECHILD counts as
  // exited, or the loop in reap would wait for a child that is not there.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Reads what is there from fd into buf; false at end of stream or on error.
bool drain(int fd, std::string& buf, Child::State& s) {
  char chunk[65536];
  // One read for each readiness report: the pipe's read end is blocking, and a second read could
  // hang while the other stream fills up.
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // The bound holds for each stream by itself, and reaching it exactly is allowed. The chunk that
  // would pass it is dropped whole: with a bound of 100000 and two reads of 65536 bytes, the
  // buffer stays at 65536.
  if (buf.size() + static_cast<std::size_t>(n) > s.maxBytes) {
    {
      // The inner scope releases mu before killGroup, which locks the same non-recursive mutex.
      std::lock_guard lk(s.mu);
      s.overflow = true;
    }
    s.killGroup(SIGKILL);
    return false;
  }
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Called with mu held, after result.exit is set. The order decides which cause is reported: a
// cancelled child that still exited with 0 keeps its success, and overflow comes before the signal
// because the SIGKILL sent by drain would otherwise be reported as the cause.
Status finalStatus(Child::State& s) {
  const Exit& ex = s.result.exit;
  if (s.canceled && !ex.success() && s.cancelErr) {
    s.result.canceled = true;
    return fail(errorf("signal: killed: %w", *s.cancelErr));
  }
  if (s.overflow)
    return fail(Error(format("process output exceeds %d bytes", s.maxBytes), ErrOutputTooLarge));
  if (ex.signal != 0) return fail(Error("signal: " + signalName(ex.signal), ErrSignaled));
  if (ex.code != 0) return fail(Error(format("exit status %d", ex.code), ErrExitStatus));
  return {};
}

void reap(const std::shared_ptr<Child::State>& sp) {
  Child::State& s = *sp;
  // A write to a child that closed its input must fail with EPIPE here, not
  // end our process; the signal stays pending on this thread and dies with it.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  bool exited = false;
  while (true) {
    pollfd fds[4];
    int kinds[4];
    int n = 0;
    // Polled only until the exit is seen: a pidfd stays readable afterwards and would make the
    // loop spin.
    if (!exited && s.pidfd >= 0) fds[n] = {s.pidfd, POLLIN, 0}, kinds[n++] = 0;
    if (s.outFd >= 0) fds[n] = {s.outFd, POLLIN, 0}, kinds[n++] = 1;
    if (s.errFd >= 0) fds[n] = {s.errFd, POLLIN, 0}, kinds[n++] = 2;
    if (s.inFd >= 0) fds[n] = {s.inFd, POLLOUT, 0}, kinds[n++] = 3;
    // Without a pidfd and with all pipes closed, the loop goes on with n == 0, and poll then
    // serves as a 20 ms sleep between looks at the leader.
    if (n == 0 && (exited || s.pidfd >= 0)) break;
    int timeout = s.pidfd >= 0 ? -1 : 20;  // without a pidfd, look at the leader now and then
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (s.pidfd < 0 && !exited && leaderExited(s.pid)) {
      exited = true;
      if (s.killGroupOnExit) s.killGroup(SIGKILL);
      if (n == 0) break;
    }
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      switch (kinds[i]) {
        case 0:
          exited = true;
          // Descendants may still hold the write ends of the pipes. Killing them brings end of
          // stream; when killGroupOnExit is off, the loop keeps reading until they close those
          // ends themselves.
          if (s.killGroupOnExit) s.killGroup(SIGKILL);
          break;
        case 1:
          if (!drain(s.outFd, s.result.out, s)) closeFd(s.outFd);
          break;
        case 2:
          if (!drain(s.errFd, s.result.err, s)) closeFd(s.errFd);
          break;
        case 3: {
          if (fds[i].revents & (POLLERR | POLLHUP)) {
            closeFd(s.inFd);
            break;
          }
          // The write end is non-blocking, so a large input goes out in pieces between reads of
          // the output. If 200000 bytes are to be sent and 65536 fit, inOff becomes 65536 and the
          // next POLLOUT continues there. A blocking write could deadlock with a child that is
          // itself stuck on a full stdout.
          ssize_t w = ::write(s.inFd, s.stdinData.data() + s.inOff, s.stdinData.size() - s.inOff);
          if (w < 0 && (errno == EINTR || errno == EAGAIN)) break;
          if (w < 0) {
            closeFd(s.inFd);
            break;
          }
          s.inOff += static_cast<std::size_t>(w);
          // Closing is what gives the child end of input.
          if (s.inOff >= s.stdinData.size()) closeFd(s.inFd);
          break;
        }
      }
    }
  }
  closeFd(s.outFd);
  closeFd(s.errFd);
  closeFd(s.inFd);

  int st = 0;
  pid_t w;
  std::vector<std::function<void(const RunResult&)>> cbs;
  {
    // Waiting and setting reaped happen under one lock, so killGroup and the cancel callback
    // cannot signal in between, when the pid may already name another process.
    std::lock_guard lk(s.mu);
    do {
      w = ::waitpid(s.pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    s.reaped = true;
    if (w == s.pid) {
      if (WIFEXITED(st)) s.result.exit = {WEXITSTATUS(st), 0};
      else if (WIFSIGNALED(st)) s.result.exit = {-1, WTERMSIG(st)};
    }
    s.result.status = finalStatus(s);
  }
  closeFd(s.pidfd);
  if (s.cancelHandle) s.ctx.removeCallback(s.cancelHandle);
  {
    std::lock_guard lk(s.mu);
    // From here on onExit finds reaped set and runs its callback itself, so a callback is either
    // in this list or run there, never both. They run without the lock and may call methods of the
    // Child; a waiter can return before they have finished.
    cbs.swap(s.exitCallbacks);
  }
  s.cv.notify_all();
  for (auto& cb : cbs) cb(s.result);
}

Error startError(const std::string& program, const std::string& why) {
  return Error(format("start %s: %s", program, why), ErrStart);
}

// The program path to execute, or an error when a bare name is not on PATH.
Result<std::string> resolveProgram(const std::string& program) {
  TRY_STATUS(files::checkPath(program));
  if (program.empty()) return fail(startError(program, "empty program"));
  if (program.find('/') == std::string::npos) {
    std::string p = lookPath(program);
    if (p.empty()) return fail(startError(program, "executable file not found in $PATH"));
    return p;
  }
  std::error_code ec;
  // Made absolute against our own folder, because the child changes to opt.cwd before it executes
  // the path.
  fs::path abs = fs::absolute(program, ec);
  if (ec) return fail(startError(program, ec.message()));
  return abs.string();
}

// Adds the spawn action for one output stream; pipeRead receives our end.
Status addSink(posix_spawn_file_actions_t& fa, const Sink& sink, int target, int& pipeRead,
               std::vector<int>& toClose) {
  switch (sink.kind) {
    case Sink::Kind::Inherit:
      return {};
    case Sink::Kind::Null:
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
      return {};
    case Sink::Kind::AppendFile: {
      TRY_STATUS(files::checkPath(sink.path));
      int fd = ::open(sink.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return fail(errorf("open %s: %s", sink.path, files::errnoText(errno)));
      toClose.push_back(fd);
      posix_spawn_file_actions_adddup2(&fa, fd, target);
      return {};
    }
    case Sink::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(errorf("pipe: %s", files::errnoText(errno)));
      pipeRead = p[0];
      toClose.push_back(p[1]);
      posix_spawn_file_actions_adddup2(&fa, p[1], target);
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Child> spawn(const Context& ctx, const Options& opt) {
  if (ctx.done()) return fail(errorf("%w", ctx.errOr()));
  TRY(std::string path, resolveProgram(opt.program));
  for (const auto& a : opt.args) TRY_STATUS(files::checkPath(a));
  TRY_STATUS(files::checkPath(opt.cwd));

  auto sp = std::make_shared<Child::State>();
  Child::State& s = *sp;
  s.maxBytes = opt.maxOutputBytes;
  s.killGroupOnExit = opt.killGroupOnExit;
  s.ctx = ctx;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::vector<int> childEnds;  // closed in our process once the child has them
  // For failures up to and including posix_spawn. After a successful start, reap closes our ends.
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : childEnds) ::close(fd);
    closeFd(s.outFd);
    closeFd(s.errFd);
    closeFd(s.inFd);
  };

  if (opt.stdinData) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      cleanup();
      return fail(errorf("pipe: %s", files::errnoText(errno)));
    }
    s.inFd = p[1];
    ::fcntl(s.inFd, F_SETFL, O_NONBLOCK);
    childEnds.push_back(p[0]);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    s.stdinData = *opt.stdinData;
    // Input that is given but empty closes the pipe at once, so the child reads end of file.
    if (s.stdinData.empty()) closeFd(s.inFd);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (auto st = addSink(fa, opt.stdoutTo, 1, s.outFd, childEnds); !st) {
    cleanup();
    return fail(st.error());
  }
  if (auto st = addSink(fa, opt.stderrTo, 2, s.errFd, childEnds); !st) {
    cleanup();
    return fail(st.error());
  }
  // Actions run in the order they were added: the streams must already be duplicated onto 0 to 2
  // before everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which every kill(-pid) here relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the signal mask and ignored signals. The thread in reap blocks SIGPIPE, and a
  // callback running there may spawn another program, so both are reset.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(opt.program.c_str()));
  for (const auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArr = environ;
  // No env passes on our environment; an env without entries gives the child an empty one.
  if (opt.env) {
    for (const auto& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArr = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envArr);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    std::string why = files::errnoText(rc);
    // A failed change of folder comes back through the same error code as a missing program, so
    // the folder is checked to name the right cause.
    if (!opt.cwd.empty() && (rc == ENOENT || rc == ENOTDIR) && !fs::is_directory(opt.cwd))
      why = format("working folder %s: %s", opt.cwd, why);
    return fail(startError(opt.program, why));
  }
  posix_spawn_file_actions_destroy(&fa);
  // Our copies of the write ends must go, or drain would never see end of stream.
  for (int fd : childEnds) ::close(fd);
  s.pid = pid;
  s.pidfd = pidfdOpen(pid);
  if (s.pidfd >= 0) ::fcntl(s.pidfd, F_SETFD, FD_CLOEXEC);

  // State holds the context, so a strong pointer in the callback could keep both alive.
  std::weak_ptr<Child::State> weak = sp;
  s.cancelHandle = ctx.onCancel([weak] {
    auto st = weak.lock();
    if (!st) return;
    auto err = st->ctx.err();
    std::lock_guard lk(st->mu);
    // Signals directly below instead of through killGroup, since mu is already held.
    if (st->reaped) return;
    st->canceled = true;
    st->cancelErr = err ? *err : Error(ErrCanceled);
    ::kill(-st->pid, SIGKILL);
  });

  try {
    // The thread's own copy of sp keeps State alive even when every Child is gone.
    std::thread([sp] { reap(sp); }).detach();
  } catch (...) {
    reap(sp);  // no thread to be had: reap on this one
  }
  return Child(sp);
}

RunResult run(const Context& ctx, const Options& opt) {
  auto child = spawn(ctx, opt);
  if (!child) {
    RunResult r;
    r.canceled = ctx.done();
    r.status = fail(child.error());
    return r;
  }
  return child->wait();
}

pid_t Child::pid() const { return s_->pid; }

// The reference points into State and stays valid while a Child holds it.
const RunResult& Child::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->reaped; });
  return s_->result;
}

// On timeout the child runs on and nullptr comes back.
const RunResult* Child::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(s_->mu);
  if (!s_->cv.wait_for(lk, d, [&] { return s_->reaped; })) return nullptr;
  return &s_->result;
}

bool Child::exited() const {
  std::lock_guard lk(s_->mu);
  return s_->reaped;
}

void Child::kill(int sig) const { s_->killGroup(sig); }

void Child::onExit(std::function<void(const RunResult&)> cb) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->reaped) {
      s_->exitCallbacks.push_back(std::move(cb));
      return;
    }
  }
  // Already reaped: runs on the caller's thread, outside the lock.
  cb(s_->result);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

static std::string_view envKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> withEnv(std::vector<std::string> env, const std::vector<std::string>& set) {
  for (const auto& kv : set) {
    auto key = envKey(kv);
    bool replaced = false;
    for (auto& e : env) {
      // Replaces the first match in place. Later entries of set win: "A=1" followed by "A=2"
      // leaves "A=2".
      if (envKey(e) == key) {
        e = kv;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(kv);
  }
  return env;
}

std::vector<std::string> withoutEnv(std::vector<std::string> env, const std::vector<std::string>& keys) {
  std::erase_if(env, [&](const std::string& e) {
    for (const auto& k : keys)
      if (envKey(e) == k) return true;
    return false;
  });
  return env;
}

std::string lookPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries, which would mean the current folder, are skipped:
    // "bin::/usr/bin" searches /usr/bin alone.
    if (!dir.empty() && dir.front() == '/') {
      std::string cand = std::string(dir) + "/" + name;
      struct stat st{};
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::vector<pid_t> livingGroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = files::readFile(entry.path() / "stat", 4096);
    // A process may end between the listing and this read; it is skipped.
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // From "42 (my (x) y) S 1 40" the text after the last parenthesis gives state S, parent 1 and
    // group 40.
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace tavio::proc
