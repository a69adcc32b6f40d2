// The application object over a real database and storage root (the project
// methods' fixture), with site windows made by a scripted stand-in of the
// shell's windows: each window is ready at once, the test hands page-script
// answers and finished downloads to the opener, and closing it ends it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/clone/clone_fetch.h"
#include "app/site/site_windows.h"
#include "fixture.h"

namespace tavio::test {

class ScriptedWindow : public app::SiteWindowBackend {
 public:
  explicit ScriptedWindow(std::function<void(std::shared_ptr<app::DramaBrowser>)> started)
      : started_(std::move(started)) {}
  void start(std::shared_ptr<app::DramaBrowser> b) override {
    self_ = b;
    b->setExists(true);
    b->setStatus(b->settings().siteBrowser ? app::kBrowserSiteLoading : app::kBrowserDoubaoReady);
    started_(b);
    b->offerReady({});
  }
  void layout() override {}
  void show() override {}
  // Called under the window's lock: the end is reported from elsewhere.
  void close() override {
    if (auto b = self_.lock()) std::thread([b] { b->markEnded(); }).detach();
  }
  void goHome() override {}
  void applyZoom() override {}
  void runFill() override {}

 private:
  std::function<void(std::shared_ptr<app::DramaBrowser>)> started_;
  std::weak_ptr<app::DramaBrowser> self_;
};

class CloneFixture : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    useMedia();
    app::setSiteWindowFactory(app, [this]() -> std::shared_ptr<app::SiteWindowBackend> {
      return std::make_shared<ScriptedWindow>([this](std::shared_ptr<app::DramaBrowser> b) {
        std::lock_guard lock(mu_);
        windows_.push_back(std::move(b));
      });
    });
  }
  void TearDown() override {
    app::closeCloneFetches(app);
    MethodsFixture::TearDown();
  }

  // The n-th window made (0-based), waiting for it.
  std::shared_ptr<app::DramaBrowser> window(size_t n) {
    std::shared_ptr<app::DramaBrowser> w;
    eventually([&] {
      std::lock_guard lock(mu_);
      if (windows_.size() > n) w = windows_[n];
      return w != nullptr;
    });
    return w;
  }
  size_t windowCount() {
    std::lock_guard lock(mu_);
    return windows_.size();
  }

  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<app::DramaBrowser>> windows_;
};

}  // namespace tavio::test
