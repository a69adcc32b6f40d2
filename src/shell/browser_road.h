// The browser road: the same page, bridge and asset handler over loopback
// HTTP, for machines without a display and for headless Chromium. Loopback
// only; every request needs the Host of the listener. A printed single-use
// ticket hands the page the per-launch key (in the address fragment, which
// never travels to a server); the bridge keeps it in the origin's own local
// storage and sends it in a header with every call, event stream, upload and
// choice, so no other local port can learn it. Calls also need the
// listener's own Origin and the bridge header. Media addresses carry a
// capability of their own, downloads a single-use one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "shell/host.h"
#include "shell/staging.h"

namespace tavio {
class LoopbackServer;
}  // namespace tavio

namespace tavio::shell {

class AssetHandler;

// What one bound call on the browser road chose and saved, so that the road
// can clean up and offer downloads when the call ends.
struct CallScope {
  std::string tab;                  // the page that made the call
  std::vector<std::string> chosen;  // upload batches of its dialogs
  std::vector<std::filesystem::path> saved;
};

// The shell services without a window: dialogs become the browser's own file
// and folder choices (the page uploads what the user chose; without a road
// they answer "cancelled"), a save dialog answers a staged path that the road
// offers as a download, the clipboard is kept in memory, links and folders
// cannot be opened (the answer says so and names them), and events go to the
// page's event stream.
class HeadlessHost : public Host {
 public:
  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override;
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override;
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions& o) override;
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override;
  void chosenFilesImported(const std::string& path) override;
  Status clipboardSetText(const std::string& text) override;
  Status openURL(const std::string& url) override;
  Status openPath(const std::string& path) override;
  void emit(const std::string& name, const std::string& dataJson) override;
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override;
  void fileDrop(double x, double y, const std::vector<std::string>& paths) override;
  bool opensOutside() const override { return false; }

  // The event stream: the next message (JSON text), waiting up to `wait`;
  // nullopt on time-out or when closed. Each subscriber has its own cursor;
  // the message's sequence number is the cursor before it (cursor - 1 after).
  std::optional<std::string> nextMessage(std::uint64_t& cursor, std::chrono::milliseconds wait);
  std::uint64_t cursorNow() const;
  // Event streams of a page (its tab id) open and close; a choice whose page
  // has no stream left for a few seconds is cancelled. The tabs of a browser
  // share one event stream, so a tab also holds a presence stream of its
  // own while one of its choices is open.
  void streamOpened(const std::string& tab);
  void streamClosed(const std::string& tab);
  // Waits up to `wait`; false once closed or quitting.
  bool stayOpen(std::chrono::milliseconds wait);

  // How a folder that cannot be opened is named in the answer (by default
  // its path, cut to a readable length).
  void nameFoldersWith(std::function<std::string(const std::string& path)> name);

  void attachStaging(std::shared_ptr<UploadStaging> staging);
  std::shared_ptr<UploadStaging> staging() const;
  // The page answers a pending choice: {"files":[relative paths]},
  // {"path":"/typed/folder"}, {"cancel":true} or {"refused":name}.
  Status answerChoice(const std::string& id, const Json& answer);
  // An upload of a pending choice failed with this text (the latest counts).
  void uploadFailed(const std::string& id, const std::string& text);
  // The call running on this thread (set by the road around each call).
  static thread_local CallScope* currentCall;
  void close();
  // Blocks until quit() or close().
  void waitForQuit();
  bool quitRequested() const;

 private:
  void push(std::string msg);
  // One choice of the page's: kind "file", "files", "folder" or "place".
  Result<std::vector<std::string>> choose(std::string_view kind, const app::FileDialogOptions& o);
  struct Choice {
    std::string kind;
    std::string tab;
    bool done = false;
    Result<std::vector<std::string>> answer = std::vector<std::string>{};
    std::string failure;  // the text of a failed upload
  };
  std::map<std::string, Choice> choices_;
  std::map<std::string, int> streams_;  // open event streams per tab ("" = all)
  std::shared_ptr<UploadStaging> staging_;
  std::function<std::string(const std::string&)> folderName_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;  // the last few, for subscribers that lag
  std::uint64_t next_ = 1;            // sequence number of the next message (0 is before the first)
  bool closed_ = false;
  bool quit_ = false;
  std::string clipboard_;
};

class BrowserRoad {
 public:
  // The ticket is valid this long after start.
  static constexpr std::chrono::seconds kTicketLifetime{60};

  // Binds host:port (port 0: any free port). Only loopback addresses are accepted.
  static Result<std::unique_ptr<BrowserRoad>> start(app::App& app, const AssetHandler& assets,
                                                    std::shared_ptr<HeadlessHost> host, const std::string& address,
                                                    int port);
  ~BrowserRoad();
  BrowserRoad(const BrowserRoad&) = delete;
  BrowserRoad& operator=(const BrowserRoad&) = delete;

  int port() const { return port_; }
  // The address to open once: it holds the single-use ticket.
  std::string ticketURL() const;
  // A fresh ticket (the earlier one is no longer valid) and its address.
  std::string freshTicketURL();
  void stop();

 private:
  struct Download {
    std::filesystem::path file;
    std::string name;
  };
  BrowserRoad() = default;
  bool takeTicket(std::string_view ticket);
  // The call's answer with what it chose cleaned up and what it saved offered.
  std::string finishCall(CallScope& scope, std::string_view args, app::CallOutcome&& out);
  std::unique_ptr<LoopbackServer> svr_;
  std::shared_ptr<UploadStaging> staging_;
  std::string mediaCap_;
  std::mutex downloadMu_;
  std::map<std::string, Download> downloads_;
  std::thread thread_;
  std::shared_ptr<HeadlessHost> host_;
  std::string address_;
  int port_ = 0;
  std::string secret_;
  std::mutex ticketMu_;
  std::string ticket_;
  std::chrono::steady_clock::time_point ticketDeadline_;
};

}  // namespace tavio::shell
