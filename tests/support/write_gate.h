// Holds the program's writes open at one of their named points (core/fault.h)
// until the test opens the gate: the test learns when a write stands there,
// does what it wants to land inside the write, then lets it go on. One gate
// at a time; the gate opens itself when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "core/fault.h"
#include "test_limits.h"

namespace tavio::test {

class WriteGate {
 public:
  explicit WriteGate(std::string point) : point_(std::move(point)) {
    current() = this;
    fault::setHook(&WriteGate::reached);
  }
  ~WriteGate() {
    open();
    fault::setHook(nullptr);
    current() = nullptr;
  }
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Waits, at most limit(bound), until a write stands at the point.
  bool waitReached(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit(bound), [&] { return arrived_ > 0; });
  }
  // Every write at the point, and every later one, goes on.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  static WriteGate*& current() {
    static WriteGate* gate = nullptr;
    return gate;
  }
  static void reached(const char* point) {
    WriteGate* g = current();
    if (!g || std::strcmp(point, g->point_.c_str()) != 0) return;
    std::unique_lock lock(g->mu_);
    ++g->arrived_;
    g->cv_.notify_all();
    // Bounded, so that a test that fails before opening never hangs the program.
    g->cv_.wait_for(lock, limit(std::chrono::seconds(120)), [&] { return g->open_; });
  }

  std::string point_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace tavio::test
