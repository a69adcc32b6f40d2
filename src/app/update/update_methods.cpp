// Release notices, the update check and the self-update: the bound methods
// over the cloud's release calls, and the whole update (download, check,
// extraction, replacement of the installed program) with its progress record,
// which is pushed to the page as "desktop-update-progress".
#include <sys/stat.h>

#include <thread>

#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/methods.h"
#include "app/shell_services.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/files.h"
#include "core/paths.h"
#include "platform/folders.h"
#include "update/download.h"
#include "update/install.h"
#include "update/release.h"
#include "update/settings.h"

namespace tavio::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgressEvent = "desktop-update-progress";

Result<std::shared_ptr<apiclient::Client>> api(App& app) { return app.state<apiclient::Cloud>().api(); }

Result<update::ChangelogPage> GetChangelogs(App& app, int page, int pageSize) {
  TRY(auto c, api(app));
  return update::changelogPage(update::GetAnnouncements(*c, app.ctx), page, pageSize, app.build().version);
}

Result<update::ClientRelease> GetLatestRelease(App& app) {
  TRY(auto c, api(app));
  return update::GetLatestRelease(*c, app.ctx);
}

Result<std::optional<update::ClientRelease>> PendingDesktopUpdate(App& app) {
  TRY(auto c, api(app));
  TRY(auto latest, update::GetLatestRelease(*c, app.ctx));
  // Finding no newer release is a success with no value, so callers can tell it from a failed
  // check.
  if (!update::desktopVersionNewer(latest.version_name, app.build().version)) return std::nullopt;
  return std::optional<update::ClientRelease>(std::move(latest));
}

Result<update::DesktopUpdateCheck> CheckDesktopUpdate(App& app) {
  TRY(auto c, api(app));
  TRY(auto latest, update::GetLatestRelease(*c, app.ctx));
  return update::desktopUpdateCheck(latest, app.build().version);
}

Status OpenUpdateLink(App& app, std::string link) {
  // The shell receives the parsed form, u.str(), and a link that fails to parse never gets that
  // far.
  TRY(auto u, update::parseExternalHTTPS(link));
  std::shared_ptr<ShellServices> shell = app.shell;
  if (!shell) return fail("无法打开链接：桌面界面尚未就绪");
  return shell->openURL(u.str());
}

// ---- the self-update ----

void setDesktopUpdateProgress(App& app, bool active, std::string stage, std::int64_t done, std::int64_t total,
                              int percent, std::string message, std::string error = "") {
  DesktopUpdateProgress p{active, std::move(stage), done, total, percent, std::move(message), std::move(error)};
  {
    // The lock covers only the store, so the shell is not called with updateMu held.
    // GetDesktopUpdateProgress reads the same record, which serves a page that did not receive the
    // event.
    std::lock_guard lock(app.updateMu);
    app.updateProgress = p;
  }
  if (std::shared_ptr<ShellServices> shell = app.shell) shell->emit(std::string(kProgressEvent), json::encode(toJson(p)));
}

Result<fs::path> updateFolder(const update::UpdateSettings& s) {
  fs::path dir = s.updateDir;
  if (dir.empty()) {
    auto cache = platform::userCacheDir();
    if (!cache) return fail("找不到用户的缓存目录，无法保存更新包");
    dir = *cache / "TavioAIDrama" / "updates";
  }
  TRY_STATUS(paths::mkdirAll(dir, 0700));
  // The mode given to mkdir is reduced by the umask and does not touch a folder that already
  // exists, so it is set again to keep the folder private to the user.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(errorf("chmod %s: %s", dir.string(), files::errnoText(errno)));
  return dir;
}

// Runs the steps in order and stops at the first failure. ApplyDesktopUpdate turns a returned
// error into the "error" progress record, so nothing here reports one itself.
Result<std::string> applyDesktopUpdate(App& app, std::string_view link, std::string_view sha256) {
  const update::UpdateSettings s = app.state<update::UpdateSettings>();
  TRY(auto c, api(app));
  TRY(fs::path dir, updateFolder(s));

  update::DownloadOptions opts;
  opts.maxBytes = s.maxPackageBytes;
  if (s.hosts) {
    opts.hosts = *s.hosts;
  } else {
    auto rs = apiclient::RouteSettings::fromBuild(app.build().builtinServerURL, app.build().builtinCA);
    opts.hosts = {rs.productionURL, rs.legacyURL};
  }
  std::string package;
  auto report = [&app](std::int64_t done, std::int64_t total) {
    // The download takes up at most 90 of the 100 points, leaving 95 for checking and 100 for the
    // restart: 50 of 200 bytes gives 50 * 90 / 200 = 22. A total of zero or less shows 0, which
    // also avoids dividing by zero.
    int percent = total <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(done * 90 / total, 90));
    setDesktopUpdateProgress(app, true, "download", done, total, percent, "正在下载更新包");
  };
  // The package is gathered in memory, not in a file; the extraction below reads it from there,
  // and the string is emptied before the install.
  auto sink = [&package](std::string_view b) -> Status {
    package.append(b);
    return {};
  };
  TRY_STATUS(update::DownloadDesktopUpdateProgress(*c, app.ctx, link, sha256, sink, report, opts));

  setDesktopUpdateProgress(app, true, "verify", 0, 0, 95, "正在校验并解压");
  TRY(auto staged, update::extractDesktopUpdateZip(package, dir, s.maxPackageBytes));
  package = std::string();

  fs::path target = s.program.empty() ? update::launch().program : s.program;
  if (target.empty()) return fail("找不到正在运行的程序文件，无法安装更新");
  // The new program is in place before anything quits; a failure here keeps
  // the old one installed and running.
  TRY_STATUS(update::replaceProgram(staged.path, staged.sha256, target));
  update::requestRestart(target);
  setDesktopUpdateProgress(app, true, "restart", 0, 0, 100, "即将重启客户端");

  if (std::shared_ptr<ShellServices> shell = app.shell) {
    // The wait runs on its own thread so this method can return its message to the page before the
    // shell quits. The thread holds its own reference to the shell and does not touch app, which
    // it could outlive.
    std::thread([shell, delay = clock::scaled(s.quitDelay)] {
      std::this_thread::sleep_for(delay);
      shell->quit();
    }).detach();
  }
  return std::string("正在安装更新，客户端将关闭后重新打开");
}

Result<std::string> ApplyDesktopUpdate(App& app, std::string link, std::string sha256) {
  // Refused before the first progress record, so an unsupported build leaves the record as it was.
  if (!app.isCloudBuild()) return fail(Error("当前客户端不支持在线更新"));
  setDesktopUpdateProgress(app, true, "download", 0, 0, 0, "正在下载更新包");
  auto out = applyDesktopUpdate(app, link, sha256);
  // The stage and error text mark the failure; the error itself still goes back to the caller.
  if (!out) setDesktopUpdateProgress(app, true, "error", 0, 0, 0, "更新失败", pageErrorText(out.error()));
  return out;
}

Result<DesktopUpdateProgress> GetDesktopUpdateProgress(App& app) {
  std::lock_guard lock(app.updateMu);
  return app.updateProgress;
}

}  // namespace

TAVIO_BIND(GetChangelogs);
TAVIO_BIND(GetLatestRelease);
TAVIO_BIND(PendingDesktopUpdate);
TAVIO_BIND(CheckDesktopUpdate);
TAVIO_BIND(OpenUpdateLink);
TAVIO_BIND(ApplyDesktopUpdate);
TAVIO_BIND(GetDesktopUpdateProgress);

}  // namespace tavio::app
