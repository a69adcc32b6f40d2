// Helpers of the managed-runtime integration tests: a temporary installation
// with a server program of the test's choice, a per-test port, and reading
// what the started program recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "runtime/runtime.h"
#include "test_env.h"

namespace tavio::runtime::testing {

namespace fs = std::filesystem;

// A loopback port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// install root/bin/tavio-ai-drama (never run) and install root/server/tavio-server
// (a copy of `serverProgram`), with user folders of its own.
struct DemoInstall {
  fs::path root = test::tempDir("install");
  fs::path home = root / "home";
  fs::path data = root / "data";
  fs::path config = root / "config";
  fs::path serverData = data / "TavioAIDrama" / "server";
  int port = freePort();

  explicit DemoInstall(const fs::path& serverProgram) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "server");
    fs::copy_file(serverProgram, root / "server" / "tavio-server");
  }

  // The client environment: the test's own with the user folders replaced.
  MapEnvironment clientEnvironment() const {
    MapEnvironment env;
    for (const auto& e : proc::currentEnvironment()) {
      auto eq = e.find('=');
      env.set(e.substr(0, eq), e.substr(eq + 1));
    }
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_DATA_HOME", data.string());
    return env;
  }

  RuntimeOptions options(Environment& env, BuildSettings build = {}) const {
    RuntimeOptions o;
    o.build = std::move(build);
    o.env = &env;
    o.programPath = [bin = root / "bin" / "tavio-ai-drama"]() -> Result<fs::path> { return bin; };
    o.serverPort = port;
    return o;
  }
};

// Waits until the process group has no living member.
inline bool groupGone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (proc::livingGroupMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace tavio::runtime::testing
