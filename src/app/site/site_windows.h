// Site windows: browsers on outside sites, laid over a slot of the page (a
// child of the main window) or in a top-level window of their own. This header
// is the part that the application object sees; the windows themselves live
// on the GTK thread in the shell (shell/site_window.h), which installs a
// factory here. Every operation of `DramaBrowser` may be called from any
// thread except the GTK thread's own blocking waits: the operations only store
// what they carry under the window's lock and post the work to the GTK thread.
//
// Opening a window (what every feature's opener does):
//
//   app::SiteWindowSettings s;  s.title = ...; s.profile = ...; s.zoom = ...;
//   s.status = app::kBrowserStarting; s.startURL = app::doubaoChatURL();
//   s.downloadDir = ...; s.onDownload = [..](const std::string& path) -> Status { ... };
//   auto state = app::openDoubaoBrowser(app, owner + "/" + target, std::move(s));
//
// or, for a window held by its own opener: makeSiteWindow + startSiteWindow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tavio::app {

class App;

// A placement request from the page: page pixels relative to the main
// window's client area.
struct DramaBrowserBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool visible = false;
  double pixel_ratio = 0;  // the page's device pixel ratio; 0 = unknown
};
Status fromJson(const Json& j, DramaBrowserBounds& b);
Json toJson(const DramaBrowserBounds& b);

struct DramaBrowserState {
  bool open = false;
  std::string status;
};
Json toJson(const DramaBrowserState& s);

// Status texts of the windows.
inline constexpr const char* kBrowserStarting = "浏览器启动中";
inline constexpr const char* kBrowserDoubaoReady = "浏览器已打开，请自行登录豆包并生成本段视频";
inline constexpr const char* kBrowserSiteLoading = "正在加载页面";
inline constexpr const char* kBrowserPageOpened = "页面已打开";
inline constexpr const char* kBrowserLoadFailed = "浏览器加载失败，请关闭后重试";
inline constexpr const char* kBrowserInitFailedStatus = "浏览器初始化失败，请关闭后重试";
// Errors of the start.
inline constexpr const char* kBrowserInitFailed = "浏览器初始化失败";
inline constexpr const char* kBrowserCannotStart = "无法启动内置浏览器";
inline constexpr const char* kNoMainWindow = "未找到软件主窗口，请重新打开生成页";
// Where no desktop window can exist (the browser road).
inline constexpr const char* kNeedsDesktopWindow = "需要在桌面窗口中使用";
inline constexpr const char* kDoubaoStartTimeout = "浏览器启动超时，请关闭窗口后重试";
inline constexpr const char* kSiteStartTimeout = "浏览器启动超时，请重试";

// The size above which a captured download is refused (exactly this passes).
inline constexpr std::int64_t kDownloadCap = 8LL * 1024 * 1024 * 1024;

// The outside addresses the windows open by default.
std::string doubaoChatURL();
std::string douyinDeveloperHomeURL();
// Test builds point the Douyin window at a loopback stand-in of the site.
void setDouyinDeveloperHomeURL(std::string url);

// What an opener chooses before the window starts.
struct SiteWindowSettings {
  bool child = true;  // over the page (a child of the main window), else top-level
  std::string title;
  std::filesystem::path profile;  // absolute folder of cookies and logins
  double zoom = 0;                // 0 or less: the web view's own
  std::string status;             // the first status
  std::string startURL;
  std::string homeURL;  // the site home of goToSiteHome (site kind)
  // The refusal without a main window; empty: kNoMainWindow. Where no
  // desktop window can exist at all, setSiteWindowsUnavailable's text wins.
  std::string noWindowText;

  // Doubao kind: captured downloads go into downloadDir and are handed to
  // onDownload (run on a worker of its own).
  std::filesystem::path downloadDir;
  // When set, the folder is asked at each download instead (made if
  // missing): the storage root may have moved since the window opened.
  std::function<Result<std::filesystem::path>()> downloadFolder;
  std::function<Status(const std::string& path)> onDownload;
  std::int64_t downloadCap = kDownloadCap;

  // Site kind: the page script runs every 1.5 s and its JSON result (the
  // text of the script's value) goes to onScript on the GTK thread, which
  // must not block.
  bool siteBrowser = false;
  std::string script;
  std::function<void(const std::string& result)> onScript;
};

class DramaBrowser;

// The GTK side of one window. Every call only posts to the GTK thread.
class SiteWindowBackend {
 public:
  virtual ~SiteWindowBackend() = default;
  // Creates the window; reports through offerReady, setExists and markEnded.
  virtual void start(std::shared_ptr<DramaBrowser> browser) = 0;
  virtual void layout() = 0;
  virtual void show() = 0;
  virtual void close() = 0;
  virtual void goHome() = 0;
  virtual void applyZoom() = 0;
  virtual void runFill() = 0;
};

// One site window.
class DramaBrowser : public std::enable_shared_from_this<DramaBrowser> {
 public:
  DramaBrowser(SiteWindowSettings settings, std::shared_ptr<SiteWindowBackend> backend);

  const SiteWindowSettings& settings() const { return settings_; }

  // ---- the operations (any thread) ----
  void place(const DramaBrowserBounds& b);
  void placeHidden() { place(DramaBrowserBounds{}); }
  void show();   // a top-level window only: raise it
  void close();  // nothing before the window exists
  void goToSiteHome();
  void setZoom(double factor);
  // false when the window does not exist yet (nothing runs).
  bool fill(std::string script);
  std::string snapshot() const;
  void setStatus(std::string text);
  bool exists() const;
  // The window has ended (its `done` is closed).
  bool ended() const;
  bool waitEnded(std::chrono::milliseconds limit) const;

  // Download imports still running.
  void beginImport();
  void endImport();
  void waitImports() const;
  int importsRunning() const;

  // ---- the start: one result, offered once ----
  void start();
  // The first result wins; later ones are dropped.
  void offerReady(Status result);
  // The result, or nothing when `limit` passed first.
  std::optional<Status> waitReady(std::chrono::milliseconds limit) const;

  // ---- for the GTK side ----
  DramaBrowserBounds bounds() const;
  double zoom() const;
  std::string takeFillScript();
  void setExists(bool e);
  void markEnded();

 private:
  const SiteWindowSettings settings_;
  std::shared_ptr<SiteWindowBackend> backend_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool exists_ = false;
  bool ended_ = false;
  DramaBrowserBounds bounds_;
  std::string status_;
  double zoom_ = 0;
  std::string fillScript_;
  int imports_ = 0;
  std::optional<Status> ready_;
};

// The shell installs how windows are made (the desktop road only); without a
// factory no window can open.
using SiteWindowFactory = std::function<std::shared_ptr<SiteWindowBackend>()>;
void setSiteWindowFactory(App& app, SiteWindowFactory factory);
// Without a factory, openers fail with this text instead of kNoMainWindow.
void setSiteWindowsUnavailable(App& app, std::string text);

// A new window with these settings, not started; without a factory (no
// desktop window) the settings' noWindowText.
Result<std::shared_ptr<DramaBrowser>> makeSiteWindow(App& app, SiteWindowSettings settings);
// Starts the window and waits up to 20 s for its ready result: an error is
// answered unchanged; on time-out the window is closed and `timeoutText` answered.
Status startSiteWindow(const std::shared_ptr<DramaBrowser>& w, const std::string& timeoutText);
inline constexpr std::chrono::milliseconds kBrowserReadyTimeout{20000};

// The registry opener of the Doubao windows: reuses a live window of the key
// (every window placed hidden, the reused one raised), else registers a new
// one in `browsers` and starts it, all under browserMu. Answers the window's
// status text.
Result<std::string> openDoubaoBrowser(App& app, const std::string& key, SiteWindowSettings settings);
// The zoom of every Doubao window (0.75 while unset).
double doubaoBrowserZoom(App& app);

// ---- the controls' rules ----
inline constexpr const char* kBadBrowserBounds = "浏览器区域无效";
inline constexpr const char* kBadBrowserZoom = "缩放比例须在 50% 至 150% 之间";
Status checkBrowserBounds(const DramaBrowserBounds& b);
// The area alone: x, y, width and height at least 0, x + width and y + height at most 20000.
Status checkBrowserArea(const DramaBrowserBounds& b);
Result<double> normalizeBrowserZoom(double factor);
// The fill script that types `prompt` into the widest visible input box.
std::string doubaoFillScript(const std::string& prompt);

// Closes every registered window, waits up to 5 s for each, then for the
// imports of those that ended. The registry keeps its entries.
void closeDramaBrowsers(App& app);
inline constexpr std::chrono::milliseconds kBrowserCloseWait{5000};

}  // namespace tavio::app
