// The test variant of the desktop program run by a GUI test (under Xvfb):
// per-run runtime, configuration and storage folders below `dir`, a scenario
// script for its page, and the "TAVIO-TEST <word> ..." lines it prints.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "test_env.h"
#include "test_limits.h"

namespace tavio::test {

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  return waitUntil(f, limit);
}

class DesktopProgram {
 public:
  // extraEnv: further "KEY=value" settings of the program's environment; an
  // empty pageScript runs the page without a scenario. Programs started in
  // one folder share its runtime and configuration folders (so a second one
  // meets the first's single-instance lock) and print to logs of their own.
  DesktopProgram(const fs::path& dir, const std::string& pageScript, std::vector<std::string> extraEnv = {},
                 std::vector<std::string> args = {})
      : dir_(dir) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    if (!pageScript.empty()) writeFile(dir / "page.js", pageScript);
    int n = 0;
    do log_ = dir / ("out-" + std::to_string(n++) + ".log");
    while (fs::exists(log_));
    writeFile(log_, "");
    proc::Options o;
    o.program = (fs::path(std::getenv("TAVIO_DIST_DIR")) / "bin" / "tavio-ai-drama-test").string();
    o.args = std::move(args);
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + (dir / "run").string(), "TAVIO_CLIENT_CONFIG_DIR=" + (dir / "cfg").string(),
        "TAVIO_CLIENT_STORAGE_PATH=" + (dir / "storage").string(),
        "TAVIO_TEST_PAGE_SCRIPT=" + (pageScript.empty() ? std::string() : (dir / "page.js").string()), "GST_DEBUG=0",
        // No accessibility bus: under a test's private D-Bus session its
        // registry can take minutes to start, and the web processes wait for it.
        "NO_AT_BRIDGE=1", "WEBKIT_A11Y_BUS_ADDRESS="};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.env = proc::withEnv(proc::currentEnvironment(), env);
    o.stdoutTo = proc::Sink::appendTo(log_.string());
    o.stderrTo = proc::Sink::appendTo((dir / "err.log").string());
    auto c = proc::spawn(Context::background(), o);
    if (c) child_.emplace(std::move(*c));
    else startError_ = c.error().message();
  }
  ~DesktopProgram() {
    if (child_ && !child_->exited()) {
      child_->kill(SIGKILL);
      child_->wait();
    }
  }
  // Why the program did not start (empty when it did).
  const std::string& startError() const { return startError_; }
  // The rest of the first "TAVIO-TEST <word>" line, waiting up to limit
  // (an empty word takes the first such line, whatever it says).
  std::optional<std::string> line(const std::string& word, std::chrono::milliseconds limit) {
    std::optional<std::string> out;
    eventually(
        [&] {
          // Whether the program had ended is taken before its log is read:
          // a line it printed just before it ended is then in the log.
          const bool ended = child_ && child_->exited();
          std::string text = readFile(log_);
          auto at = text.find("TAVIO-TEST " + word);
          if (at == std::string::npos) return ended;
          auto end = text.find('\n', at);
          if (end == std::string::npos) return false;
          at += 11 + word.size();
          out = text.substr(at, end - at);
          if (!out->empty() && out->front() == ' ') out->erase(0, 1);
          return true;
        },
        limit);
    return out;
  }
  const proc::RunResult* waitFor(std::chrono::milliseconds d) { return child_ ? child_->waitFor(d) : nullptr; }
  void signal(int sig) {
    if (child_) child_->kill(sig);
  }
  std::string errors() const { return readFile(dir_ / "err.log"); }

 private:
  fs::path dir_;
  fs::path log_;
  std::optional<proc::Child> child_;
  std::string startError_;
};

}  // namespace tavio::test
