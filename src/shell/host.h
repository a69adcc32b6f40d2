// The shell as the entry point and the test variant see it: the services of
// the application object plus what only the shell does (file drops reach the
// page through it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell_services.h"

namespace tavio::shell {

class Host : public app::ShellServices {
 public:
  // Delivers dropped files to the page (CSS pixels, absolute paths).
  virtual void fileDrop(double x, double y, const std::vector<std::string>& paths) = 0;
  // Whether links and folders can be opened for the user (not without a display).
  virtual bool opensOutside() const { return true; }
};

// Forwards everything to another host; the base of decorators.
class ForwardingHost : public Host {
 public:
  explicit ForwardingHost(std::shared_ptr<Host> inner) : inner_(std::move(inner)) {}
  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override { return inner_->openFileDialog(o); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override {
    return inner_->openMultipleFilesDialog(o);
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions& o) override {
    return inner_->openDirectoryDialog(o);
  }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override { return inner_->saveFileDialog(o); }
  Status clipboardSetText(const std::string& t) override { return inner_->clipboardSetText(t); }
  Status openURL(const std::string& u) override { return inner_->openURL(u); }
  Status openPath(const std::string& p) override { return inner_->openPath(p); }
  void emit(const std::string& n, const std::string& d) override { inner_->emit(n, d); }
  void showWindow() override { inner_->showWindow(); }
  void hideWindow() override { inner_->hideWindow(); }
  void quit() override { inner_->quit(); }
  void fileDrop(double x, double y, const std::vector<std::string>& p) override { inner_->fileDrop(x, y, p); }
  bool opensOutside() const override { return inner_->opensOutside(); }

 protected:
  std::shared_ptr<Host> inner_;
};

// What the test variant of the program adds; the release program passes none.
struct ProgramOptions {
  app::BuildSettings build = app::defaultBuildSettings();
  // Wraps the shell's services before the application object gets them.
  std::function<std::shared_ptr<Host>(std::shared_ptr<Host>)> decorateHost;
  // A script run in the desktop page after the bridge (test scenarios).
  std::string extraPageScript;
};

int runProgram(int argc, char** argv, const ProgramOptions& opts);

}  // namespace tavio::shell
