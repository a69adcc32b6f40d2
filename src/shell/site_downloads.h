// Downloads captured by a Doubao-kind site window: only video files are kept;
// each is written under a hidden temporary name in the opener's folder and
// renamed to its final "doubao-*" name only once it finished whole, then
// handed to the opener's import action on a worker of its own. A refused,
// failed or cancelled download leaves no file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct _WebKitDownload WebKitDownload;

namespace tavio::app {
class DramaBrowser;
}

namespace tavio::shell {

// The lower-cased extension of a proposed file name when it is one of the
// video extensions kept (".mp4", ".mov", ".webm", ".mkv"); the extension is
// the part from the last "." after the last "/" or "\".
std::optional<std::string> videoExtension(std::string_view proposed);

// Where one captured download is written, then committed.
struct DownloadTarget {
  std::filesystem::path temp;   // hidden, in the target folder
  std::filesystem::path final;  // "doubao-" + random + extension
};
Result<DownloadTarget> reserveDownload(const std::filesystem::path& dir, const std::string& ext);
// Flushes the temporary file and renames it to its final name (never over
// another file); the final path may change when the name was taken meanwhile.
Status commitDownload(DownloadTarget& t);
void discardDownload(const DownloadTarget& t);

// The downloads of one window (GTK thread only).
class SiteDownloads {
 public:
  explicit SiteDownloads(std::weak_ptr<app::DramaBrowser> browser) : browser_(std::move(browser)) {}
  ~SiteDownloads();
  SiteDownloads(const SiteDownloads&) = delete;
  SiteDownloads& operator=(const SiteDownloads&) = delete;

  // A download that this window's page started.
  void started(WebKitDownload* download);
  // The window closes: nothing of its downloads is imported and their files
  // are removed. Running downloads are left to end by themselves (cancelling
  // one while its window closes crashes WebKit), and whatever they write is
  // removed when they end. `done(true)` runs at once when none is running and
  // the web view may go; `done(false)` when some still run: WebKit still
  // reports to their view, so it must stay until `late` runs at their end.
  void abandonAll(std::function<void(bool allEnded)> done, std::function<void()> late = nullptr);

  struct Tracked;

 private:
  std::weak_ptr<app::DramaBrowser> browser_;
  std::vector<std::shared_ptr<Tracked>> tracked_;
};

}  // namespace tavio::shell
