// Runs an action when a scope ends, unless released first.
//
//   ScopeGuard closeIn{[&] { ::close(in); }};
//   ScopeGuard removeCopy{[&] { fs::remove(target, ec); }};
//   ...
//   removeCopy.release();   // the copy is kept
#pragma once

#include <utility>

namespace tavio {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F run) : run_(std::move(run)) {}
  ~ScopeGuard() {
    if (active_) run_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void release() { active_ = false; }

 private:
  F run_;
  bool active_ = true;
};

}  // namespace tavio
