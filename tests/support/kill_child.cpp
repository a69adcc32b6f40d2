/*
 * Forks a child that runs a workload with a fault hook set, and turns the child's end into one
 * string. The hook counts passes through the target point and, at the chosen one, writes its
 * report to a pipe before killing its own process. The parent waits for the end first and reads
 * the pipe afterwards, so a report has to fit in the pipe's buffer.
 */
#include "kill_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/fault.h"

namespace tavio::test {

namespace {

// The child's target; set once after the fork, read by the hook on any thread.
const char* g_point = nullptr;
int g_hit = 0;
std::atomic<int> g_passes{0};
int g_reportFd = -1;

void writeAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

void onPoint(const char* point) {
  // The count comes last, so only passes through the target point raise it. With hit 2 the first
  // pass makes it 1 and returns, the second makes it 2 and goes on.
  if (g_point == nullptr || std::strcmp(point, g_point) != 0 || ++g_passes != g_hit) return;
  writeAll(g_reportFd, std::string("KILLED ") + point);
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

std::string runKilledChild(const KillAt& at, const std::function<int()>& body, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "NO PIPE";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_reportFd = fds[1];
    g_point = at.point.empty() ? nullptr : at.point.c_str();
    g_hit = at.hit;
    fault::setHook(&onPoint);
    const int rc = body();
    writeAll(fds[1], rc == 0 ? "DONE" : "EXIT " + std::to_string(rc));
    ::_exit(rc);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return "NO FORK";
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool timedOut = false;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (timedOut) return "TIMEOUT";
  // The report is written before the kill, so the wait status has to confirm that SIGKILL really
  // ended the child.
  if (report.starts_with("KILLED ") && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
    return "NOT KILLED " + report;
  return report;
}

}  // namespace tavio::test
