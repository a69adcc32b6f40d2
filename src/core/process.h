// Child processes: posix_spawn with an explicit argument list, environment and
// working folder; standard output and error to pipes (collected whole, bounded)
// or to files opened for appending; each child leads its own process group, and
// the whole group is killed (SIGKILL) when the given context is cancelled.
// Every child is reaped, also when nobody waits for it.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavio::proc {

// The child could not be started (program missing, not executable, bad folder).
inline const ErrorId ErrStart{"cannot start process"};
// The child exited with a non-zero status ("exit status N").
inline const ErrorId ErrExitStatus{"exit status"};
// The child was ended by a signal ("signal: killed") that we did not send for a cancellation.
inline const ErrorId ErrSignaled{"signal"};
// A collected stream went past its bound; the child was killed.
inline const ErrorId ErrOutputTooLarge{"process output too large"};

// Where one of the child's output streams goes.
struct Sink {
  enum class Kind { Pipe, Null, AppendFile, Inherit };
  Kind kind = Kind::Pipe;
  std::string path;  // AppendFile: created (0600) when missing, written at its end

  static Sink pipe() { return {}; }
  static Sink null() { return {Kind::Null, {}}; }
  static Sink inherit() { return {Kind::Inherit, {}}; }
  static Sink appendTo(std::string p) { return {Kind::AppendFile, std::move(p)}; }
};

struct Options {
  // A path ("/usr/bin/ffmpeg", "./x", made absolute against our own working
  // folder) or a bare name looked up in our PATH.
  std::string program;
  // argv[1..]; argv[0] is the program as given.
  std::vector<std::string> args;
  // The child's whole environment as "KEY=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // The child's working folder; empty keeps ours.
  std::string cwd;
  // Bytes written to the child's standard input, then closed; nullopt gives it
  // the null device.
  std::optional<std::string> stdinData;
  Sink stdoutTo = Sink::pipe();
  Sink stderrTo = Sink::pipe();
  // Bound of each collected stream. Going past it kills the group and fails
  // the run with ErrOutputTooLarge; output is never cut silently.
  std::size_t maxOutputBytes = 64u << 20;
  // When the leader has exited, kill what is left of its group, so that no
  // stray grandchild outlives the run or holds our pipes open.
  bool killGroupOnExit = true;
};

struct Exit {
  int code = -1;    // exit status when the child exited
  int signal = 0;   // the signal that ended it, else 0
  bool exited() const { return signal == 0 && code >= 0; }
  bool success() const { return signal == 0 && code == 0; }
};

struct RunResult {
  std::string out;  // whole standard output (Pipe sinks only)
  std::string err;  // whole standard error (Pipe sinks only)
  Exit exit;
  bool canceled = false;  // the group was killed because the context was cancelled
  // Empty on success. Otherwise: ErrStart, ErrExitStatus ("exit status 1"),
  // ErrSignaled ("signal: killed"), ErrOutputTooLarge, or for a cancellation
  // "signal: killed: <context error>" wrapping the context's error, so
  // is(status.error(), ErrCanceled) holds.
  Status status;
  bool ok() const { return status.has_value(); }
};

// Runs a child to its end and collects its output. Cancelling ctx kills the
// child's process group; the child is always reaped before this returns.
RunResult run(const Context& ctx, const Options& opt);

// A child that runs on its own; a reaper thread drains its pipes and reaps it,
// whether or not anybody waits. Dropping the last handle does not kill it.
class Child {
 public:
  struct State;
  explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}

  pid_t pid() const;  // also the process group id
  // Blocks until the child has ended and was reaped.
  const RunResult& wait() const;
  // Waits at most d; nullptr when the child still runs.
  const RunResult* waitFor(std::chrono::milliseconds d) const;
  bool exited() const;
  // Sends sig to the whole group; nothing once the child was reaped.
  void kill(int sig = SIGKILL) const;
  // Runs cb once with the result, on the reaper thread after the child was
  // reaped, or at once on this thread when it already was.
  void onExit(std::function<void(const RunResult&)> cb) const;

 private:
  std::shared_ptr<State> s_;
};

// Starts a child. The context's cancellation kills its group at any time of
// its life. A context already cancelled starts nothing and fails with its error.
Result<Child> spawn(const Context& ctx, const Options& opt);

// Our own environment as "KEY=value" entries.
std::vector<std::string> currentEnvironment();
// env with each "KEY=value" of set replacing an entry of the same key, or added.
std::vector<std::string> withEnv(std::vector<std::string> env, const std::vector<std::string>& set);
// env without the entries of these keys.
std::vector<std::string> withoutEnv(std::vector<std::string> env, const std::vector<std::string>& keys);

// The first executable regular file named `name` in the folders of PATH,
// skipping empty, "." and other relative entries (the working folder is never
// searched). Empty when there is none.
std::string lookPath(const std::string& name);

// The processes of group pgid that are still alive (zombies not counted), read
// from /proc. For checks that a killed group is really gone.
std::vector<pid_t> livingGroupMembers(pid_t pgid);

}  // namespace tavio::proc
