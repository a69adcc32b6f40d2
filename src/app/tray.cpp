/*
 * Turns closing the window into hiding it once the backend reports ready, and passes menu actions
 * to the shell. start stores the context before starting the backend, because show and
 * exitFromMenu return early without one. Nothing here clears exiting, so after stop or the exit
 * item beforeClose always answers false.
 */
#include "app/tray.h"

#include "app/shell_services.h"

namespace tavio::app {

DesktopTray::DesktopTray(std::shared_ptr<TrayBackend> backend, std::shared_ptr<ShellServices> shell)
    : backend_(std::move(backend)), shell_(std::move(shell)) {}

void DesktopTray::start(const Context& ctx) {
  {
    std::lock_guard lock(ctxMu_);
    ctx_ = ctx;
  }
  // A repeated call refreshes the context above but starts nothing.
  if (exiting_ || started_.exchange(true)) return;
  if (backend_) backend_->start(*this);
}

void DesktopTray::show() {
  bool haveCtx;
  {
    std::lock_guard lock(ctxMu_);
    haveCtx = ctx_.has_value();
  }
  if (!haveCtx || !shell_) return;
  shell_->showWindow();
}

bool DesktopTray::beforeClose() {
  if (!ready_ || exiting_) return false;
  if (shell_) shell_->hideWindow();
  return true;
}

void DesktopTray::stop() {
  exiting_ = true;
  if (started_ && backend_) backend_->stop();
  ready_ = false;
}

void DesktopTray::exitFromMenu() {
  exiting_ = true;
  bool haveCtx;
  {
    std::lock_guard lock(ctxMu_);
    haveCtx = ctx_.has_value();
  }
  if (!haveCtx || !shell_) return;
  // quit() only posts the quit; it never waits for the shutdown.
  shell_->quit();
}

}  // namespace tavio::app
