/*
 * Gives a fuzz process its own temporary folder and points HOME and the XDG variables into it. The
 * folder and the environment are set up by the first call of scratch(), directly or through
 * writeScratch, so that call has to come before code that reads those variables.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace tavio::fuzz {

namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavio-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "state", "runtime"})
      std::filesystem::create_directories(dir / sub);
    ::chmod((dir / "runtime").c_str(), 0700);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    // No desktop keyring: secrets are sealed with the key file under XDG_DATA_HOME.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. std::abort
  // skips this, so a failed check leaves the folder behind.
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch() {
  static Scratch s;
  return s.dir;
}

// Truncates an existing file, so successive inputs can reuse one name; parent folders must already
// exist.
std::filesystem::path writeScratch(std::string_view name, std::string_view bytes) {
  std::filesystem::path p = scratch() / name;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open scratch file");
    std::abort();
  }
  // write may take fewer bytes than asked, so the loop continues from what was accepted.
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      std::perror("write scratch file");
      std::abort();
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return p;
}

}  // namespace tavio::fuzz
