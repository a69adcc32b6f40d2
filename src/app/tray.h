// The notification-area tray: while its icon is shown, closing the main
// window only hides it. The icon itself is drawn by a backend (AppIndicator on
// the desktop); this object keeps the state the hooks read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace tavio::app {

class ShellServices;
class DesktopTray;

// Draws the icon and its menu. start and stop may be called from any thread;
// the backend reports with tray.setReady() and calls tray.show() and
// tray.exitFromMenu() for its menu items.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual void start(DesktopTray& tray) = 0;
  virtual void stop() = 0;
};

class DesktopTray {
 public:
  // The tip and menu texts.
  static constexpr const char* kTip = "TavioAI漫剧";
  static constexpr const char* kOpenItem = "打开TavioAI漫剧";
  static constexpr const char* kExitItem = "退出";

  DesktopTray(std::shared_ptr<TrayBackend> backend, std::shared_ptr<ShellServices> shell);

  // Stores the context and starts the backend.
  void start(const Context& ctx);
  // Shows and restores the main window (second launch, tray clicks, menu).
  void show();
  // false (let the window close) when the icon is not shown or the tray is
  // exiting; otherwise hides the window and answers true.
  bool beforeClose();
  // Sets exiting and removes the icon.
  void stop();
  // The menu's exit item: sets exiting, then asks the shell to quit.
  void exitFromMenu();

  void setReady(bool ready) { ready_ = ready; }
  bool ready() const { return ready_; }
  bool exiting() const { return exiting_; }

 private:
  std::shared_ptr<TrayBackend> backend_;
  std::shared_ptr<ShellServices> shell_;
  std::mutex ctxMu_;
  std::optional<Context> ctx_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> started_{false};
};

}  // namespace tavio::app
