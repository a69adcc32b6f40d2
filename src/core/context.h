// Cancellation contexts: a tree (application -> scheduler loop -> task) with
// deadlines and on-cancel callbacks. Cancelling a context cancels its
// descendants. Every blocking operation observes its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace tavio {

namespace detail {
struct CtxState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A root context that is never cancelled by itself.
  static Context background();

  // A child that is cancelled with its parent or by its own cancel().
  Context child() const;
  // A child that is also cancelled when `d` has passed (scaled in test builds,
  // see core/clock.h).
  Context withTimeout(std::chrono::milliseconds d) const;
  Context withDeadline(Clock::time_point t) const;

  void cancel() const;             // ErrCanceled
  void cancel(const Error& cause) const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded (or the cause given to cancel) once done.
  std::optional<Error> err() const;
  // The error to return from an operation that stopped for this context.
  Error errOr(std::string_view fallback = "context canceled") const;

  std::optional<Clock::time_point> deadline() const;

  // Runs `cb` once when the context is cancelled (at once, on this thread, if it
  // already is). Callbacks run on the cancelling thread, without locks held.
  // Returns a handle for removeCallback; 0 when it ran at once.
  std::uint64_t onCancel(Callback cb) const;
  void removeCallback(std::uint64_t handle) const;

  // Sleeps up to d; returns false when woken by cancellation.
  bool sleepFor(std::chrono::milliseconds d) const;
  // Waits until cancelled or until t; returns false when cancelled.
  bool sleepUntil(Clock::time_point t) const;

 private:
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// Removes the on-cancel callback when it goes out of scope.
class CancelGuard {
 public:
  CancelGuard(const Context& ctx, Context::Callback cb) : ctx_(ctx), h_(ctx.onCancel(std::move(cb))) {}
  ~CancelGuard() {
    if (h_) ctx_.removeCallback(h_);
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Context ctx_;
  std::uint64_t h_;
};

}  // namespace tavio
