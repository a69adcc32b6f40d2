/*
 * Gives a test program its own home folder and the small file, shell and text helpers its tests
 * share. main calls setupHome before GoogleTest starts, because the helpers build their paths on
 * the home set there and the tests inherit its environment. The folder is named after the process
 * id, which keeps programs running side by side apart.
 */
#include "test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavio::test {

static fs::path g_home;

fs::path home() { return g_home; }

// Needs setupHome to have run: with an empty home the path would be relative to the current
// folder. The process id and the counter make names such as "t-4711-0" and "t-4711-1".
fs::path tempDir(const std::string& name) {
  static std::atomic<int> n{0};
  fs::path p = g_home / "tmp" / (name + "-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

fs::path sourceDir() {
  const char* s = std::getenv("TAVIO_SOURCE_DIR");
  return s ? fs::path(s) : fs::current_path();
}

fs::path buildDir() {
  const char* s = std::getenv("TAVIO_BUILD_DIR");
  return s ? fs::path(s) : fs::current_path();
}

void writeFile(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A file that is missing or cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int shell(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  if (r == -1) return -1;
  // A command line ended by a signal gives 128 plus its number, as shells do: SIGKILL (9) gives
  // 137.
  return WIFEXITED(r) ? WEXITSTATUS(r) : 128 + WTERMSIG(r);
}

void requireTool(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  // FAIL() returns from this function only; the calling test runs on unless it checks for the
  // failure.
  if (std::system(cmd.c_str()) != 0) FAIL() << "required tool missing: " << name << " (run scripts/setup)";
}

static void setupHome() {
  const char* base = std::getenv("TAVIO_TEST_HOME");
  fs::path root = base ? fs::path(base) : fs::temp_directory_path() / "tavio-test-home";
  g_home = root / std::to_string(getpid());
  fs::remove_all(g_home);
  fs::create_directories(g_home);
  auto set = [](const char* k, const fs::path& v) {
    fs::create_directories(v);
    ::setenv(k, v.c_str(), 1);
  };
  set("HOME", g_home / "home");
  set("XDG_CONFIG_HOME", g_home / "home/.config");
  set("XDG_CACHE_HOME", g_home / "home/.cache");
  set("XDG_DATA_HOME", g_home / "home/.local/share");
  set("TMPDIR", g_home / "tmpdir");
  fs::path run = g_home / "run";
  fs::create_directories(run);
  // The XDG rules want the runtime folder open to its owner alone.
  fs::permissions(run, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // Never pick up the developer's own configuration.
  for (const char* k : {"TAVIO_CLIENT_CONFIG_DIR", "TAVIO_CLIENT_STORAGE_PATH", "TAVIO_CLIENT_SERVER_URL",
                        "WEBVIEW2_USER_DATA_FOLDER", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(k);
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view inner) {
  std::string s;
  s.reserve((open.size() + close.size()) * static_cast<size_t>(depth) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace tavio::test

int main(int argc, char** argv) {
  tavio::test::setupHome();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // After a failure the home stays for inspection. The error code keeps a failed removal from
  // throwing, so it cannot change the result.
  if (rc == 0 && !std::getenv("TAVIO_KEEP_TEST_HOME")) {
    std::error_code ec;
    std::filesystem::remove_all(tavio::test::home(), ec);
  }
  return rc;
}
