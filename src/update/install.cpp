/*
 * Puts a new program in the installed one's place and later starts it within the same process. The
 * staged bytes are copied beside the target, flushed, read back and hashed; the installed program
 * is kept under a second name, and a rename then switches the target in one step. The restart half
 * shares the captured launch and the pending program, both guarded by g_mu. A request is just
 * recorded, and runPendingRestart hands it to the given exec function. captureLaunch belongs early
 * in the program's run, before arguments or environment change.
 */
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"

extern char** environ;

namespace tavio::update {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument, so callers can save errno before their cleanup calls
// overwrite it.
Error sysErr(std::string_view op, const fs::path& p, int err) {
  return errorf("%s %s: %s", op, p.string(), files::errnoText(err));
}

// Copies src into a new file dst (which must not exist) and flushes it;
// answers the SHA-256 of the bytes as they read back from dst.
Result<std::string> copyNew(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(sysErr("open", src, errno));
  // O_EXCL makes a leftover file an error, which is why replaceProgram removes the old ".new"
  // first.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysErr("open", dst, e));
  }
  // The error is built before this runs, so its errno is still that of the failed step and not of
  // close or unlink.
  auto bail = [&](Error err) -> Result<std::string> {
    ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(dst.c_str());
    return fail(std::move(err));
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bail(sysErr("read", src, errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return bail(sysErr("write", dst, errno));
      off += w;
    }
  }
  // The mode given to open is cut by the umask: under 077, 0755 would become 0700.
  if (::fchmod(out, 0755) != 0) return bail(sysErr("chmod", dst, errno));
  // Flushed before the later rename, or a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (auto st = files::fsyncFile(out); !st) return bail(st.error());
  int c = ::close(out);
  // Cleared even when close failed, since Linux has released the descriptor by then and its number
  // may already be in use elsewhere.
  out = -1;
  if (c != 0) return bail(sysErr("close", dst, errno));
  ::close(in);
  // Hash what landed on disk, not what was read.
  int re = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (re < 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return fail(sysErr("open", dst, e));
  }
  crypto::Sha256 h;
  for (;;) {
    ssize_t n = ::read(re, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(re);
      ::unlink(dst.c_str());
      return fail(sysErr("read", dst, e));
    }
    if (n == 0) break;
    h.update(buf, static_cast<std::size_t>(n));
  }
  ::close(re);
  return h.finalHex();
}

// Keeps the installed program as `old`: a hard link, else a copy.
Status keepOld(const fs::path& target, const fs::path& old) {
  // link() refuses an existing name, so the previous backup has to go first.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) return fail(sysErr("remove", old, errno));
  // Both names now share one file. The later rename moves just the target's name, so `old` keeps
  // the former program.
  if (::link(target.c_str(), old.c_str()) == 0) return {};
  if (errno == ENOENT) return {};  // nothing installed yet
  std::error_code ec;
  fs::copy_file(target, old, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(errorf("copy %s: %s", old.string(), ec.message()));
  return {};
}

}  // namespace

// Each failure before the rename leaves the target as it was and removes the ".new" file.
Status replaceProgram(const fs::path& staged, std::string_view wantSha256, const fs::path& target) {
  TRY_STATUS(files::checkPath(target.native()));
  const fs::path dir = target.parent_path();
  // In the same folder as the target, because rename cannot cross file systems.
  const fs::path next = fs::path(target.native() + ".new");
  const fs::path old = fs::path(target.native() + ".old");
  // A ".new" left by an interrupted update is not ours to trust.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return fail(sysErr("remove", next, errno));
  TRY(std::string got, copyNew(staged, next));
  // The digest is that of the copy, so a change to the staged file after copying has no effect.
  if (!crypto::constantTimeEqual(got, utf8::toLowerASCII(wantSha256))) {
    ::unlink(next.c_str());
    return fail(Error("更新包校验失败"));
  }
  if (auto st = keepOld(target, old); !st) {
    ::unlink(next.c_str());
    return st;
  }
  if (::rename(next.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(next.c_str());
    return fail(sysErr("rename", next, e));
  }
  // Makes the rename itself durable. An error here comes back although the new program is already
  // in place.
  return files::fsyncDir(dir.empty() ? fs::path(".") : dir);
}

// ---- launch and restart ----

namespace {
std::mutex g_mu;
std::optional<Launch> g_launch;
std::optional<fs::path> g_restart;

fs::path selfExe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Empty arguments are kept and the closing NUL adds none: "a\0\0b\0" gives "a", "" and "b". A file
// that cannot be read gives an empty list.
std::vector<std::string> nulSeparated(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < all.size()) {
    auto end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  return out;
}
}  // namespace

void captureLaunch(int argc, char** argv, char** envp) {
  Launch l;
  l.program = selfExe();
  for (int i = 0; i < argc && argv[i]; ++i) l.argv.emplace_back(argv[i]);
  for (char** e = envp ? envp : environ; e && *e; ++e) l.env.emplace_back(*e);
  std::lock_guard lk(g_mu);
  g_launch = std::move(l);
}

// Without a captured launch the answer is built from the process as it is now, and is not stored.
Launch launch() {
  {
    std::lock_guard lk(g_mu);
    if (g_launch) return *g_launch;
  }
  Launch l;
  l.program = selfExe();
  l.argv = nulSeparated("/proc/self/cmdline");
  for (char** e = environ; e && *e; ++e) l.env.emplace_back(*e);
  return l;
}

// The pointer arrays borrow the strings of argv and env, which must stay unchanged until execve.
// On success execve does not return, so the line after it is reached on failure alone.
Status execProgram(const fs::path& program, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  ::execve(program.c_str(), a.data(), e.data());
  return fail(sysErr("exec", program, errno));
}

void requestRestart(fs::path program) {
  std::lock_guard lk(g_mu);
  g_restart = std::move(program);
}

std::optional<fs::path> pendingRestart() {
  std::lock_guard lk(g_mu);
  return g_restart;
}

void cancelRestart() {
  std::lock_guard lk(g_mu);
  g_restart.reset();
}

// The request stays pending if exec fails, until cancelRestart or a newer request replaces it.
Status runPendingRestart(const ExecFn& exec) {
  auto program = pendingRestart();
  if (!program) return {};
  Launch l = launch();
  // Programs expect argv[0] to exist, so an empty list gets the program's path.
  if (l.argv.empty()) l.argv.push_back(program->string());
  return exec(*program, l.argv, l.env);
}

}  // namespace tavio::update
