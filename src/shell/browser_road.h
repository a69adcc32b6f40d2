// The browser road: the same page, bridge and asset handler over loopback
// HTTP, for machines without a display and for headless Chromium. Loopback
// only; every request needs the Host of the listener and the per-launch
// secret cookie, which the first request swaps for a printed single-use
// ticket; calls also need the listener's own Origin and the bridge header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "shell/host.h"

namespace httplib {
class Server;
}

namespace tavio::shell {

class AssetHandler;

// The shell services without a window: dialogs answer "cancelled", the
// clipboard is kept in memory, links and folders cannot be opened (the
// answer says so and names them), and events go to the page's event stream.
class HeadlessHost : public Host {
 public:
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return std::string(); }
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
  // nullopt on time-out or when closed. Each subscriber has its own cursor.
  std::optional<std::string> nextMessage(std::uint64_t& cursor, std::chrono::milliseconds wait);
  std::uint64_t cursorNow() const;
  void close();
  // Blocks until quit() or close().
  void waitForQuit();
  bool quitRequested() const;

 private:
  void push(std::string msg);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;  // the last few, for subscribers that lag
  std::uint64_t next_ = 0;            // sequence number of the next message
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
  void stop();

 private:
  BrowserRoad() = default;
  bool takeTicket(std::string_view ticket);
  std::unique_ptr<httplib::Server> svr_;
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
