#include "testhooks/hooks.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "app/methods.h"
#include "app/speech/speech_methods.h"
#include "core/clock.h"
#include "core/fault.h"
#include "core/files.h"
#include "shell/browser_road.h"
#include "core/json.h"

namespace tavio::testhooks {

namespace {

// Answers dialogs from a queue and records what the program handed out. On
// the browser road an empty queue leaves the dialog to the browser's own file
// choice; on the desktop it answers "cancelled" (unless real dialogs are on).
class TestHost : public shell::ForwardingHost {
 public:
  explicit TestHost(std::shared_ptr<shell::Host> inner)
      : ForwardingHost(std::move(inner)), browserRoad_(dynamic_cast<shell::HeadlessHost*>(inner_.get()) != nullptr) {}

  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override {
    if (real()) return inner_->openFileDialog(o);
    return next(o);
  }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override {
    if (real()) return inner_->openMultipleFilesDialog(o);
    auto a = next(o);
    if (!a) return fail(a.error());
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
    if (real()) return inner_->openDirectoryDialog(o);
    return next(o);
  }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override {
    if (real()) return inner_->saveFileDialog(o);
    return next(o);
  }
  Status clipboardSetText(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      clipboard_ = text;
    }
    return inner_->clipboardSetText(text);
  }
  // Recorded; the desktop opens nothing in tests, the browser road answers as it would.
  Status openURL(const std::string& url) override {
    record(url);
    return inner_->opensOutside() ? Status{} : inner_->openURL(url);
  }
  Status openPath(const std::string& path) override {
    record(path);
    return inner_->opensOutside() ? Status{} : inner_->openPath(path);
  }

  void queue(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }
  std::string clipboard() {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  void record(const std::string& what) {
    std::lock_guard lock(mu_);
    opened_.push_back(what);
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  // With TAVIO_TEST_REAL_DIALOGS=1 and no queued answer, the shell's own dialog opens.
  bool real() {
    static const bool enabled = [] {
      const char* v = std::getenv("TAVIO_TEST_REAL_DIALOGS");
      return v && std::string_view(v) == "1";
    }();
    std::lock_guard lock(mu_);
    return (enabled || browserRoad_) && answers_.empty();
  }
  Result<std::string> next(const app::FileDialogOptions&) {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::string();  // as if cancelled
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

// A list of asset-like rows whose JSON text is about `chars` characters: the
// shape and size of a large project's answer, for timing the roads.
Result<Json> TestRows(app::App&, std::int64_t chars) {
  Json rows = json::array();
  std::size_t size = 2;
  for (std::int64_t i = 0; static_cast<std::int64_t>(size) < chars; ++i) {
    const std::string n = std::to_string(i);
    Json row{{"id", "asset-" + n + "-5f0c9a1e"},
             {"project_id", "project-7d3b2c41"},
             {"kind", "image"},
             {"name", "分镜图片 " + n + ".png"},
             {"path", "projects/project-7d3b2c41/assets/asset-" + n + ".png"},
             {"mime_type", "image/png"},
             {"size_bytes", 180000 + i * 37 % 90000},
             {"created_at", "2026-12-17T16:" + std::to_string(10 + i % 50) + ":00Z"}};
    size += json::encode(row).size() + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The speech model table from a JSON file: [{"name","url","sha256","size"}].
void speechModelFiles(const char* path) {
  auto text = files::readFile(path, 1 << 16);
  Result<Json> doc = text ? json::parse(*text) : Result<Json>(fail(text.error()));
  if (!doc || !doc->is_array()) {
    std::fprintf(stderr, "TAVIO_TEST_SPEECH_MODEL_FILES: not a JSON list: %s\n", path);
    return;
  }
  std::vector<aiclient::sherpaModelFile> table;
  for (const auto& f : *doc)
    table.push_back({f.value("name", ""), f.value("url", ""), f.value("sha256", ""), f.value("size", std::int64_t{0})});
  app::setSpeechModelFiles(std::move(table));
}

// TAVIO_TEST_STOP_AT="<point>[@<n>]": the program stops itself (SIGSTOP)
// the n-th time (first by default) it reaches that write point, so that a
// test may kill it exactly there once it sees it stopped.
std::string gStopPoint;
int gStopHit = 1;
std::atomic<int> gStopSeen{0};

void stopAtPoint(const char* point) {
  if (gStopPoint != point || gStopSeen.fetch_add(1) + 1 != gStopHit) return;
  std::fprintf(stderr, "stopped at %s\n", point);
  std::fflush(stderr);
  // Sent to this thread, which stops before its next step; sent to the
  // process, another thread might take the signal and this one write on
  // for a moment after the program shows as stopped.
  ::raise(SIGSTOP);
}

void stopAt(std::string_view setting) {
  auto at = setting.rfind('@');
  gStopPoint = std::string(setting.substr(0, at));
  if (at != std::string_view::npos) gStopHit = std::atoi(std::string(setting.substr(at + 1)).c_str());
  fault::setHook(&stopAtPoint);
}

}  // namespace

void install(shell::ProgramOptions& opts) {
  if (const char* p = std::getenv("TAVIO_TEST_STOP_AT"); p && *p) stopAt(p);
  if (const char* s = std::getenv("TAVIO_TEST_TIME_SCALE"); s && *s) clock::setTimeScale(std::atof(s));
  if (const char* u = std::getenv("TAVIO_TEST_BUILTIN_SERVER_URL"); u && *u) opts.build.builtinServerURL = u;
  if (const char* ca = std::getenv("TAVIO_TEST_BUILTIN_CA"); ca && *ca) opts.build.builtinCA = ca;
  if (const char* m = std::getenv("TAVIO_TEST_SPEECH_MODEL_FILES"); m && *m) speechModelFiles(m);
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
  table.add("TestRows", app::bindMethod(&TestRows));
}

}  // namespace tavio::testhooks
