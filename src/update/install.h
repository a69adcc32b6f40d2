// Putting a verified program in place of the running one, and the restart
// that follows the shutdown.
//
// The replacement happens while the old program still runs: the new file is
// written beside the installed one, flushed, hashed again against the hash
// taken from the verified package, and renamed over it (the running process
// keeps its old file). The previous program stays as "<name>.old" for a
// manual roll-back. Any failure leaves the installed program untouched.
//
// The restart is a request that the entry point carries out once the
// application has shut down: it executes the installed program with the
// arguments and environment this process was started with.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::update {

// Copies `staged` to `target` + ".new" (0755), checks its SHA-256 against
// `wantSha256`, keeps the old program as `target` + ".old" and renames the
// new one over `target`.
Status replaceProgram(const std::filesystem::path& staged, std::string_view wantSha256,
                      const std::filesystem::path& target);

// How this process was started.
struct Launch {
  std::filesystem::path program;  // the running program file
  std::vector<std::string> argv;
  std::vector<std::string> env;   // "NAME=value"
};

// Records the program file, the arguments and the environment; the entry
// point calls it first thing, before anything changes them.
void captureLaunch(int argc, char** argv, char** envp);
// What was captured; without a capture, what the kernel still tells about
// this process (/proc/self).
Launch launch();

// Executes a program; returns only on failure.
using ExecFn = std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env)>;
// execve(2).
Status execProgram(const std::filesystem::path& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env);

// Asks for a restart of `program` after the shutdown.
void requestRestart(std::filesystem::path program);
std::optional<std::filesystem::path> pendingRestart();
// Clears a request (a test, or an update that must not restart).
void cancelRestart();
// For the entry point, after the shutdown and the runtime cleanup: when a
// restart was requested, executes it with the captured arguments and
// environment. Returns without a request, or with the exec's error.
Status runPendingRestart(const ExecFn& exec = execProgram);

}  // namespace tavio::update
