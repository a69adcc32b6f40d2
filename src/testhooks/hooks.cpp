#include "testhooks/hooks.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "app/methods.h"
#include "core/clock.h"
#include "core/files.h"
#include "shell/browser_road.h"

namespace tavio::testhooks {

namespace {

// Answers dialogs from a queue and records what the program handed out. On
// the browser road an empty queue leaves the dialog to the browser's own file
// choice; on the desktop it answers "cancelled".
class TestHost : public shell::ForwardingHost {
 public:
  explicit TestHost(std::shared_ptr<shell::Host> inner)
      : ForwardingHost(std::move(inner)), browserRoad_(dynamic_cast<shell::HeadlessHost*>(inner_.get()) != nullptr) {}

  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override {
    if (auto a = next()) return *a;
    return inner_->openFileDialog(o);
  }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override {
    auto a = next();
    if (!a) return inner_->openMultipleFilesDialog(o);
    // One answer names several files, one per line.
    std::vector<std::string> out;
    for (size_t at = 0; at < a->size();) {
      size_t nl = a->find('\n', at);
      if (nl == std::string::npos) nl = a->size();
      if (nl > at) out.push_back(a->substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions& o) override {
    if (auto a = next()) return *a;
    return inner_->openDirectoryDialog(o);
  }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override {
    if (auto a = next()) return *a;
    return inner_->saveFileDialog(o);
  }
  Status clipboardSetText(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      clipboard_ = text;
    }
    return inner_->clipboardSetText(text);
  }
  Status openURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    return {};
  }
  Status openPath(const std::string& path) override {
    std::lock_guard lock(mu_);
    opened_.push_back(path);
    return {};
  }

  void queue(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }
  std::string clipboard() {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::optional<std::string> next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return browserRoad_ ? std::nullopt : std::optional<std::string>("");
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  const bool browserRoad_;
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::string clipboard_;
  std::vector<std::string> opened_;
};

std::mutex gMu;
std::shared_ptr<TestHost> gHost;

std::shared_ptr<TestHost> host() {
  std::lock_guard lock(gMu);
  return gHost;
}

Status TestQueueDialogAnswers(app::App&, std::vector<std::string> answers) {
  if (auto h = host()) h->queue(std::move(answers));
  return {};
}
Status TestDropFiles(app::App&, double x, double y, std::vector<std::string> paths) {
  if (auto h = host()) h->fileDrop(x, y, paths);
  return {};
}
Result<std::string> TestClipboardText(app::App&) {
  auto h = host();
  return h ? h->clipboard() : std::string();
}
Result<std::vector<std::string>> TestOpened(app::App&) {
  auto h = host();
  return h ? h->opened() : std::vector<std::string>{};
}
Status TestReport(app::App&, std::string text) {
  std::printf("TAVIO-TEST %s\n", text.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace

void install(shell::ProgramOptions& opts) {
  if (const char* s = std::getenv("TAVIO_TEST_TIME_SCALE"); s && *s) clock::setTimeScale(std::atof(s));
  if (const char* u = std::getenv("TAVIO_TEST_BUILTIN_SERVER_URL"); u && *u) opts.build.builtinServerURL = u;
  if (const char* p = std::getenv("TAVIO_TEST_PAGE_SCRIPT"); p && *p) {
    if (auto script = files::readFile(p, 1 << 20)) opts.extraPageScript = *script;
  }
  opts.decorateHost = [](std::shared_ptr<shell::Host> inner) -> std::shared_ptr<shell::Host> {
    auto h = std::make_shared<TestHost>(std::move(inner));
    std::lock_guard lock(gMu);
    gHost = h;
    return h;
  };
  auto& table = app::globalMethods();
  table.add("TestQueueDialogAnswers", app::bindMethod(&TestQueueDialogAnswers));
  table.add("TestDropFiles", app::bindMethod(&TestDropFiles));
  table.add("TestClipboardText", app::bindMethod(&TestClipboardText));
  table.add("TestOpened", app::bindMethod(&TestOpened));
  table.add("TestReport", app::bindMethod(&TestReport));
}

}  // namespace tavio::testhooks
