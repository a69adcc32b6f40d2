/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target, with
 * named points where a test hook can make the save fail. A single status runs through the steps,
 * so the first failure skips the later ones but still reaches the close and the removal of the
 * temporary file.
 */
#include "config/replace_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/config.h"
#include "core/files.h"
#include "core/format.h"

namespace tavio::config {

static FaultHook& hookSlot() {
  static FaultHook hook;
  return hook;
}

void setFaultHook(FaultHook hook) { hookSlot() = std::move(hook); }

namespace detail {

// Joins prefix and step with a dot: "config.save" and "written" call the hook with
// "config.save.written".
Status faultPoint(std::string_view prefix, std::string_view step) {
  const FaultHook& hook = hookSlot();
  if (!hook) return {};
  std::string point(prefix);
  point += '.';
  point += step;
  return hook(point);
}

static Status writeAll(int fd, const std::filesystem::path& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write %s: %s", path.string(), files::errnoText(errno)));
    }
    // A write may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status replaceFile(const std::filesystem::path& target, std::string_view bytes, const ReplaceOptions& opt) {
  TRY_STATUS(files::checkPath(target.native()));
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent path. The temporary file must be in the target's own folder,
  // since rename does not work across file systems.
  if (dir.empty()) dir = ".";
  TRY(auto created, files::createTemp(dir, opt.tempPattern, 0600));
  auto [tmpPath, fd] = created;

  // Each step runs only while the ones before it succeeded; the file is
  // closed whatever happened, and the first failure is the answer.
  Status st = faultPoint(opt.faultPrefix, "created");
  if (st) st = writeAll(fd, tmpPath, bytes);
  if (st) st = faultPoint(opt.faultPrefix, "written");
  if (st && opt.flush) st = files::fsyncFile(fd);
  if (st && opt.flush) st = faultPoint(opt.faultPrefix, "synced");
  // The close always runs, but its error is reported only if no earlier step failed.
  if (::close(fd) != 0 && st) st = fail(errorf("close %s: %s", tmpPath.string(), files::errnoText(errno)));
  if (st) st = faultPoint(opt.faultPrefix, "closed");
  if (st && ::rename(tmpPath.c_str(), target.c_str()) != 0)
    st = fail(errorf("rename %s %s: %s", tmpPath.string(), target.string(), files::errnoText(errno)));
  if (!st) {
    ::unlink(tmpPath.c_str());
    return st;
  }
  // The new content is already in place here, so an error from this point or from the folder flush
  // comes back with target replaced.
  TRY_STATUS(faultPoint(opt.faultPrefix, "renamed"));
  if (opt.flush) TRY_STATUS(files::fsyncDir(dir));
  return {};
}

}  // namespace detail
}  // namespace tavio::config
