/*
 * Takes a finished MP4 out of the storage root and words names and folders for the user. An export
 * flows from the save dialog, which is offered a cleaned title as file name, through the ".mp4"
 * check to the copy, which compares source and target before anything is written. Failures come
 * back as a Status or Result, while the title and folder lookups fall back to an empty or plainer
 * text.
 */
#include "app/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include "app/app.h"
#include "app/shell_services.h"
#include "core/files.h"
#include "config/config.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/scope.h"
#include "core/utf8.h"
#include "store/project_repo.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/storage.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values that UTF-8
// bytes take where char is signed.
std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWithMP4(const std::string& name) {
  return name.size() >= 4 && lowerText(name.substr(name.size() - 4)) == ".mp4";
}

// Resolves links in the part of the path that exists, so a target not yet created still compares;
// on an error the path is used as given.
fs::path realPath(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

Error sysError(std::string_view what, const fs::path& p, int err) {
  return Error(format("%s %s: %s", std::string(what), p.string(), files::errnoText(err)));
}

}  // namespace

Status copyDramaOutput(const fs::path& source, const fs::path& target) {
  TRY_STATUS(files::checkPath(source.native()));
  TRY_STATUS(files::checkPath(target.native()));
  std::error_code ec;
  fs::path src = fs::absolute(source, ec).lexically_normal();
  if (ec) return fail(Error(ec.message()));
  fs::path dst = fs::absolute(target, ec).lexically_normal();
  if (ec) return fail(Error(ec.message()));
  // File names are case-sensitive: only the same real place (links followed
  // as far as the path exists) is the same file; "Clip.mp4" is not "clip.mp4".
  if (realPath(src) == realPath(dst)) return fail("导出位置与原成片相同");

  struct stat sst{}, dstst{};
  TRY(int in, files::openRegular(src, files::Links::Follow, &sst));
  ScopeGuard closeIn{[&] { ::close(in); }};
  // Equal device and inode catch a hard link to the source, which has a different path and so
  // passes the comparison above. ENOENT is the normal case of a new target.
  if (::stat(dst.c_str(), &dstst) == 0) {
    if (dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino) return fail("导出位置与原成片相同");
  } else if (errno != ENOENT) {
    return fail(sysError("stat", dst, errno));
  }
  return files::copyFileAtomic(src, dst, {.mode = 0644, .tempPattern = ".tavio-export-*.mp4"});
}

std::string userFileName(std::string_view title, std::string_view fallback, std::string_view ext) {
  std::string name;
  for (char c : utf8::sanitize(title)) {
    // Each refused byte becomes a space, so "a/b" gives "a b". Bytes of multi-byte characters are
    // 0x80 or above and pass unchanged.
    const bool refused = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    name += refused ? ' ' : c;
  }
  name = utf8::trim(name);
  while (name.starts_with('.')) name = utf8::trim(name.substr(1));
  name = std::string(utf8::prefix(name, 60));
  // The cut at 60 can leave a space at the end, hence the second trim. The fallback and the
  // extension are added afterwards and do not count towards the 60.
  name = utf8::trim(name);
  if (name.empty()) name = std::string(fallback);
  return name + std::string(ext);
}

std::string projectTitle(App& app, std::string_view projectID) {
  auto work = app.work();
  if (!work) return {};
  auto project = work->Projects->GetProject(projectID);
  // A failed lookup and a missing project both give an empty title.
  return project && *project ? (*project)->Title : std::string();
}

Result<std::string> exportOutputMP4(App& app, const fs::path& path, std::string_view title) {
  if (!app.shell) return fail("无法打开保存对话框");
  FileDialogOptions o;
  o.title = "导出成片";
  o.defaultFilename = userFileName(title, "成片", ".mp4");
  o.filters = {{"MP4 视频", "*.mp4"}};
  TRY(std::string chosen, app.shell->saveFileDialog(o));
  if (chosen.empty()) return std::string();
  if (!endsWithMP4(chosen)) {
    chosen += ".mp4";
    // The dialog confirmed only the name the user typed; never replace another file silently.
    struct stat st{};
    // lstat does not follow links, so even a dangling link counts as an existing name.
    if (::lstat(chosen.c_str(), &st) == 0) return fail(format("已存在同名文件“%s”，请重新选择导出位置", chosen));
  }
  TRY_STATUS(copyDramaOutput(path, chosen));
  return chosen;
}

Status openFolder(App& app, const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(Error(ec.message()));
  if (!app.shell) return fail("无法打开文件管理器");
  return app.shell->openPath(abs.lexically_normal().string());
}

std::string shownFolder(App& app, const std::string& absolutePath) {
  std::shared_ptr<config::Config> cfg = app.currentCfg();
  const std::string configured = workspace::StoragePath(cfg ? cfg->StoragePath : std::string());
  const std::string folder = paths::clean(absolutePath);
  if (auto root = workspace::absolutePath(configured)) {
    const std::string base = paths::clean(root->string());
    if (folder == base) return files::shownPath(configured);
    // The added slash keeps "/data/work2" from passing as inside "/data/work"; a base of "/"
    // already ends in one.
    if (folder.starts_with(base == "/" ? base : base + "/"))
      return format("这个文件夹在存放位置 %s 中", files::shownPath(configured));
  }
  return files::shownPath(absolutePath);
}

}  // namespace tavio::app
