/*
 * Runs real shell children through proc::spawn and proc::run and checks what comes back in
 * RunResult: status, exit code or signal, captured output and the canceled flag. Most tests build
 * an Options value with shellCmd, adjust its limits, environment, folder or sinks, and run it to
 * the end. The tests of cancellation, detaching and leftover grandchildren use spawn instead,
 * because they need the pid or have to act while the child is alive. Those tests also look past
 * the result, at the process table, through the reaping and group helpers. Time limits are set
 * well under the 30 s sleeps, so a pass means the child was ended and did not simply finish.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "test_env.h"
#include "test_limits.h"

using namespace tavio;
using namespace std::chrono_literals;

namespace {

proc::Options shellCmd(const std::string& script) {
  proc::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Waits until `p` exists and is not empty (a child writes it once it is ready).
bool waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit = 5s) {
  // On a missing file file_size returns the largest uintmax_t and sets ec, so the size test alone
  // would pass at once; !ec is what makes it wait for the file.
  return test::waitUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(p, ec) > 0 && !ec;
  }, limit);
}

// The group is gone once no living member is left; SIGKILL delivery is quick
// but not instantaneous for processes that were reparented.
bool groupGone(pid_t pgid) {
  return test::waitUntil([&] { return proc::livingGroupMembers(pgid).empty(); });
}

// True once the pid is no longer a child of this process. WNOHANG keeps the call from blocking on
// a live child. A zombie still waiting here would be collected by this very call, which then
// returns the pid and gives false.
bool reapedByUs(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(Process, CancellationKillsTheWholeGroupAndIsReported) {
  struct Row {
    const char* name;
    bool deadline;
  };
  for (Row row : {Row{"cancel", false}, Row{"deadline", true}}) {
    SCOPED_TRACE(row.name);
    auto dir = test::tempDir("cancel");
    auto ready = dir / "ready";
    Context root = Context::background();
    // In the deadline row nothing calls cancel(); the 400 ms running out ends the child. The other
    // row cancels by hand once the group is known to be up.
    Context ctx = row.deadline ? root.withTimeout(400ms) : root.child();
    // A leader with two grandchildren, all in the leader's group.
    auto child = proc::spawn(ctx, shellCmd("sleep 30 & sleep 30 & echo up > '" + ready.string() + "'; wait"));
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(waitForFile(ready));
    // The shell plus its two sleeps make three. The leader's pid serves as the group id.
    EXPECT_GE(proc::livingGroupMembers(child->pid()).size(), 3u);
    auto t0 = std::chrono::steady_clock::now();
    if (!row.deadline) ctx.cancel();
    const proc::RunResult& r = child->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.canceled);
    EXPECT_EQ(r.exit.signal, SIGKILL);
    EXPECT_TRUE(is(r.status.error(), row.deadline ? ErrDeadlineExceeded : ErrCanceled)) << r.status.error().message();
    EXPECT_EQ(r.status.error().message(),
              std::string("signal: killed: ") + (row.deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_TRUE(reapedByUs(child->pid()));
    EXPECT_TRUE(groupGone(child->pid()));
  }
}

TEST(Process, AlreadyCancelledContextStartsNothing) {
  Context ctx = Context::background().child();
  ctx.cancel();
  auto dir = test::tempDir("nostart");
  auto r = proc::run(ctx, shellCmd("touch '" + (dir / "ran").string() + "'"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.status.error(), ErrCanceled));
  // The script's only effect is this file, so its absence shows that no child ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Process, OutputIsCollectedWholeOrFailsPastItsBound) {
  struct Row {
    std::size_t produced, bound;
    bool ok;
  };
  // Output exactly at the bound passes and one byte more fails; a bound of 0 is still met by a
  // child that prints nothing.
  for (Row row : {Row{100000, 100000, true}, Row{100001, 100000, false}, Row{0, 0, true}}) {
    SCOPED_TRACE(testing::Message() << row.produced << "/" << row.bound);
    auto o = shellCmd("head -c " + std::to_string(row.produced) + " /dev/zero");
    o.maxOutputBytes = row.bound;
    auto r = proc::run(Context::background(), o);
    EXPECT_EQ(r.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ(r.out.size(), row.produced);
    } else {
      EXPECT_TRUE(is(r.status.error(), proc::ErrOutputTooLarge));
      EXPECT_EQ(r.status.error().message(), "process output exceeds 100000 bytes");
    }
  }
  // Both streams large at once: neither pipe may stall the other.
  auto r = proc::run(Context::background(),
                     shellCmd("head -c 3000000 /dev/zero & head -c 2500000 /dev/zero >&2; wait"));
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2500000u);
}

TEST(Process, ExplicitEnvironmentAndWorkingFolder) {
  auto dir = test::tempDir("cwd with space");
  auto o = shellCmd("printf '%s|%s|' \"$ONLY\" \"${HOME-unset}\"; pwd");
  // This list replaces the whole environment, so HOME is missing in the child and the script
  // prints "unset" for it.
  o.env = std::vector<std::string>{"ONLY=one value"};
  o.cwd = dir.string();
  auto r = proc::run(Context::background(), o);
  ASSERT_TRUE(r.ok()) << r.status.error().message();
  EXPECT_EQ(r.out, "one value|unset|" + dir.string() + "\n");

  // Inherited environment with one entry replaced and one removed.
  ::setenv("TAVIO_PROC_A", "old", 1);
  ::setenv("TAVIO_PROC_B", "gone", 1);
  // The form ${VAR-unset} without a colon falls back only when the variable is absent, so an entry
  // left behind with an empty value would not pass for a removed one.
  o = shellCmd("printf '%s|%s' \"$TAVIO_PROC_A\" \"${TAVIO_PROC_B-unset}\"");
  o.env = proc::withoutEnv(proc::withEnv(proc::currentEnvironment(), {"TAVIO_PROC_A=new"}), {"TAVIO_PROC_B"});
  r = proc::run(Context::background(), o);
  EXPECT_EQ(r.out, "new|unset");

  // A relative program is taken against our own folder, not the child's.
  test::writeFile(dir / "tool.sh", "#!/bin/sh\necho tool\n");
  std::filesystem::permissions(dir / "tool.sh", std::filesystem::perms::owner_all);
  auto here = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the run, before
  // the check.
  std::filesystem::current_path(dir);
  o = proc::Options{};
  o.program = "./tool.sh";
  o.cwd = "/";
  r = proc::run(Context::background(), o);
  std::filesystem::current_path(here);
  EXPECT_EQ(r.out, "tool\n");
}

TEST(Process, FailuresNameTheirCause) {
  struct Row {
    proc::Options opt;
    const ErrorId* id;
    std::string message;
  };
  auto missingCwd = shellCmd("true");
  missingCwd.cwd = "/nonexistent-folder";
  proc::Options missing;
  missing.program = "tavio-no-such-program";
  proc::Options nul;
  nul.program = "/bin/sh";
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a". An argv entry is zero-terminated and cannot carry such a byte, so the run has to
  // fail.
  nul.args = {std::string("a\0b", 3)};
  Row rows[] = {
      {shellCmd("echo bad >&2; exit 3"), &proc::ErrExitStatus, "exit status 3"},
      {shellCmd("kill -TERM $$"), &proc::ErrSignaled, "signal: terminated"},
      {missing, &proc::ErrStart, "start tavio-no-such-program: executable file not found in $PATH"},
      {missingCwd, &proc::ErrStart, "start /bin/sh: working folder /nonexistent-folder: No such file or directory"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.message);
    auto r = proc::run(Context::background(), row.opt);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.status.error(), *row.id));
    EXPECT_EQ(r.status.error().message(), row.message);
    EXPECT_FALSE(r.canceled);
  }
  // Text written to stderr is kept even when the run fails.
  EXPECT_EQ(proc::run(Context::background(), rows[0].opt).err, "bad\n");
  EXPECT_FALSE(proc::run(Context::background(), nul).ok());
}

TEST(Process, AppendFilesAndStandardInput) {
  auto dir = test::tempDir("sinks");
  auto log = dir / "child.log";
  // The second pass shows that the log is appended to and not truncated. Both streams go to the
  // same file, and the echoes run one after the other, so the order of lines is fixed.
  for (const char* word : {"one", "two"}) {
    auto o = shellCmd(std::string("echo ") + word + "; echo err-" + word + " >&2");
    o.stdoutTo = proc::Sink::appendTo(log.string());
    o.stderrTo = proc::Sink::appendTo(log.string());
    auto r = proc::run(Context::background(), o);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(test::readFile(log), "one\nerr-one\ntwo\nerr-two\n");

  // 1 MiB is more than a pipe holds by default, and cat writes back while it is still being fed.
  // Input and output must therefore move together, or both sides would block.
  std::string big(1 << 20, 'x');
  proc::Options cat;
  cat.program = "cat";
  cat.stdinData = big;
  auto r = proc::run(Context::background(), cat);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, big);

  // A child that never reads its input does not hang the run.
  auto o = shellCmd("exit 0");
  o.stdinData = big;
  EXPECT_TRUE(proc::run(Context::background(), o).ok());
}

TEST(Process, DetachedChildIsReapedAndReportsItsExit) {
  // Declared outside the block because the exit callback holds it by reference and may run after
  // the child handle is destroyed.
  std::promise<proc::RunResult> done;
  pid_t pid = 0;
  {
    auto child = proc::spawn(Context::background(), shellCmd("sleep 0.1; exit 4"));
    ASSERT_TRUE(child);
    pid = child->pid();
    child->onExit([&](const proc::RunResult& r) { done.set_value(r); });
  }  // the handle is gone; the reaper keeps going
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(r.exit.code, 4);
  EXPECT_TRUE(reapedByUs(pid));

  auto child = proc::spawn(Context::background(), shellCmd("sleep 30"));
  ASSERT_TRUE(child);
  // A null result means the child was still running when the 20 ms passed.
  EXPECT_EQ(child->waitFor(20ms), nullptr);
  child->kill();
  const auto& k = child->wait();
  EXPECT_EQ(k.exit.signal, SIGKILL);
  // A direct kill() is not a cancellation: the flag stays false and the message lacks the
  // context's reason, which the cancellation test expects after "signal: killed: ".
  EXPECT_FALSE(k.canceled);
  EXPECT_EQ(k.status.error().message(), "signal: killed");
  std::atomic<bool> ran{false};
  child->onExit([&](const proc::RunResult&) { ran = true; });
  EXPECT_TRUE(ran);  // already ended: at once
}

TEST(Process, GrandchildrenDoNotOutliveTheLeader) {
  // The leader leaves a sleeper behind that holds our pipe; the run still ends
  // at once and the sleeper is gone.
  auto t0 = std::chrono::steady_clock::now();
  auto child = proc::spawn(Context::background(), shellCmd("sleep 30 & echo started"));
  ASSERT_TRUE(child);
  const auto& r = child->wait();
  // The leader's own exit decides the status; killing the sleeper it left behind does not turn the
  // run into a failure.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(groupGone(child->pid()));
}
