// A shell that records what the application asked of it and answers dialogs
// from a queue.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "app/shell_services.h"

namespace tavio::app::testing {

// Dialog requests all pass through next, which logs their options in dialogs and takes a reply
// from the front of answers, while the other requests append one short text to calls. A test
// queues its answers before the code under test opens a dialog, then compares the lists. Dialogs
// leave no entry in calls, so their order relative to the other requests is not recorded.
class FakeShell : public ShellServices {
 public:
  std::vector<std::string> calls;
  std::deque<std::string> answers;  // dialog answers, "" = cancelled
  std::vector<FileDialogOptions> dialogs;

  Result<std::string> next(const FileDialogOptions& o) {
    dialogs.push_back(o);
    // With nothing queued the dialog counts as cancelled, so a test that expects no choice need
    // not prepare one.
    if (answers.empty()) return std::string();
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  Result<std::string> openFileDialog(const FileDialogOptions& o) override { return next(o); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const FileDialogOptions& o) override {
    auto a = next(o);
    // The result is dereferenced unchecked because next has no failing path. A cancelled dialog
    // becomes an empty list, not a list holding one empty path.
    if (a->empty()) return std::vector<std::string>{};
    return std::vector<std::string>{*a};
  }
  Result<std::string> openDirectoryDialog(const FileDialogOptions& o) override { return next(o); }
  Result<std::string> saveFileDialog(const FileDialogOptions& o) override { return next(o); }
  Status clipboardSetText(const std::string& t) override {
    calls.push_back("clipboard " + t);
    return {};
  }
  Status openURL(const std::string& u) override {
    calls.push_back("url " + u);
    return {};
  }
  Status openPath(const std::string& p) override {
    calls.push_back("open " + p);
    return {};
  }
  // The payload is dropped, so tests can only check an event's name and position.
  void emit(const std::string& n, const std::string&) override { calls.push_back("emit " + n); }
  void showWindow() override { calls.push_back("show"); }
  void hideWindow() override { calls.push_back("hide"); }
  void quit() override { calls.push_back("quit"); }
};

}  // namespace tavio::app::testing
