/*
 * Carries cancellation down a tree of shared states. Copies of a Context share one state, and a
 * child hooks a callback into its parent, so cancelling the parent runs the child's cancel. Parent
 * and child hold each other weakly, so neither keeps the other alive. A state's mutex guards its
 * flag, cause and callback map, and is released before callbacks run. A deadline adds a thread
 * that cancels the state when the time comes.
 */
#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace tavio {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, Context::Callback> callbacks;
  std::uint64_t nextHandle = 1;
  std::weak_ptr<CtxState> parent;
  std::uint64_t parentHandle = 0;
  std::jthread timer;  // deadline watcher, when there is a deadline

  // The first cause wins; later calls return early. Callbacks are swapped out under the lock and
  // run after it, because a child's callback locks this same mutex to read err.
  void cancel(const Error& cause) {
    std::map<std::uint64_t, Context::Callback> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = cause;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [h, cb] : cbs) cb();
    // Unhooks a finished child so the parent's map does not hold on to it. When the parent is the
    // one cancelling, its map is already empty and erase does nothing.
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parentHandle);
    }
  }

  // The timer thread may drop the last reference itself, through the pointer it locked. A thread
  // cannot join itself, so it is detached then; otherwise jthread's own destructor joins it.
  ~CtxState() {
    if (timer.joinable()) {
      timer.request_stop();
      if (timer.get_id() == std::this_thread::get_id()) timer.detach();
    }
  }
};

}  // namespace detail

using detail::CtxState;

Context Context::background() { return Context(std::make_shared<CtxState>()); }

Context Context::child() const {
  auto c = std::make_shared<CtxState>();
  {
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
  }
  c->parent = s_;
  std::weak_ptr<CtxState> weak = c;
  // The child takes over the parent's cause, so a parent's timeout reads as ErrDeadlineExceeded
  // below too. If the parent is already done, this runs at once.
  auto h = onCancel([weak, parent = std::weak_ptr<CtxState>(s_)] {
    auto cs = weak.lock();
    auto ps = parent.lock();
    if (!cs) return;
    Error e(ErrCanceled);
    if (ps) {
      std::lock_guard lk(ps->mu);
      if (ps->err) e = *ps->err;
    }
    cs->cancel(e);
  });
  c->parentHandle = h;
  return Context(c);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = child();
  {
    std::lock_guard lk(c.s_->mu);
    // A deadline can move earlier but not later: with 5 s inherited, asking for 10 s keeps 5 s.
    if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  }
  std::weak_ptr<CtxState> weak = c.s_;
  c.s_->timer = std::jthread([weak, t](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The constant false predicate ignores spurious wakeups, leaving the time t or a stop request
    // to end the wait.
    bool stopped = cv.wait_until(lk, st, t, [] { return false; });
    (void)stopped;
    if (st.stop_requested()) return;
    if (auto s = weak.lock()) s->cancel(Error(ErrDeadlineExceeded));
  });
  return c;
}

Context Context::withTimeout(std::chrono::milliseconds d) const {
  return withDeadline(Clock::now() + clock::scaled(d));
}

void Context::cancel() const { s_->cancel(Error(ErrCanceled)); }
void Context::cancel(const Error& cause) const { s_->cancel(cause); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::errOr(std::string_view fallback) const {
  auto e = err();
  if (e) return *e;
  return Error(std::string(fallback), ErrCanceled);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

// Handles start at 1, which leaves 0 free to mean that cb has already run.
std::uint64_t Context::onCancel(Callback cb) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      auto h = s_->nextHandle++;
      s_->callbacks.emplace(h, std::move(cb));
      return h;
    }
  }
  cb();
  return 0;
}

void Context::removeCallback(std::uint64_t handle) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(handle);
}

bool Context::sleepUntil(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, t, [&] { return s_->done; });
  return !s_->done;
}

bool Context::sleepFor(std::chrono::milliseconds d) const { return sleepUntil(Clock::now() + d); }

namespace clock {
namespace {
std::atomic<double> g_scale{1.0};
}
void setTimeScale(double divisor) { g_scale = divisor > 0 ? divisor : 1.0; }
double timeScale() { return g_scale.load(); }
std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  double s = g_scale.load();
  if (s == 1.0 || d.count() <= 0) return d;
  // With a scale of 100, 500 ms becomes 5 ms, while 50 ms truncates to 0 and is raised to 1 ms.
  auto r = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) / s));
  return r.count() < 1 ? std::chrono::milliseconds(1) : r;
}
}  // namespace clock

}  // namespace tavio
