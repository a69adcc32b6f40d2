#include "scheduler/scheduler.h"

#include <cstdio>
#include <exception>

#include "core/clock.h"
#include "core/format.h"
#include "core/json.h"

namespace tavio::scheduler {

namespace {
constexpr std::string_view kNoRemoteNumber = "远端任务未返回 task_no";
constexpr std::string_view kResultNotJSON = "任务结果不是有效 JSON";
}  // namespace

Scheduler::Scheduler(std::shared_ptr<store::TaskRepo> r, std::shared_ptr<Handler> h, Options o)
    : repo(std::move(r)), handler(std::move(h)), interval(o.interval), lease(o.lease), clock_(std::move(o.now)) {}

Scheduler::~Scheduler() { Stop(); }

std::shared_ptr<Scheduler> New(std::shared_ptr<store::TaskRepo> repo, std::shared_ptr<Handler> handler,
                               Options options) {
  return std::make_shared<Scheduler>(std::move(repo), std::move(handler), std::move(options));
}

timefmt::TimePoint Scheduler::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

bool Scheduler::started() const {
  std::lock_guard lk(mu);
  return cancel.has_value();
}

void Scheduler::Start(const Context& ctx) {
  std::lock_guard lk(mu);
  if (cancel) return;
  Context loopCtx = ctx.child();
  cancel = loopCtx;
  std::promise<void> ended;
  std::shared_future<void> previous = done;
  done = ended.get_future().share();
  // Only a loop stopped from its own worker left it detached; the new loop
  // waits for that one's end before it does anything.
  if (worker.joinable()) worker.detach();
  worker = std::thread([this, loopCtx, previous, e = std::move(ended)]() mutable {
    loop(loopCtx, previous, std::move(e));
  });
}

void Scheduler::Stop() {
  std::optional<Context> loopCtx;
  std::thread w;
  {
    std::lock_guard lk(mu);
    loopCtx.swap(cancel);
    // Also the worker of a loop that ended on its own (its context was cancelled).
    w = std::move(worker);
  }
  if (loopCtx) loopCtx->cancel();
  if (!w.joinable()) return;
  if (w.get_id() == std::this_thread::get_id()) {
    w.detach();  // called from inside the loop: it ends when this tick returns
    return;
  }
  w.join();
}

void Scheduler::Cancel(std::string_view taskID) {
  std::optional<Context> taskCtx;
  {
    std::lock_guard lk(mu);
    auto it = running.find(taskID);
    if (it != running.end()) taskCtx = it->second;
  }
  if (taskCtx) taskCtx->cancel();
}

void Scheduler::loop(Context loopCtx, std::shared_future<void> previous, std::promise<void> ended) {
  struct SignalEnd {
    std::promise<void>& p;
    ~SignalEnd() { p.set_value(); }
  } signal{ended};
  // Never two loops at once: a loop started while the previous one is still
  // finishing its task waits for it.
  if (previous.valid()) previous.wait();
  if (loopCtx.done()) return;

  (void)repo->RecoverInterrupted(now());
  (void)repo->PropagateDependencyFailures();

  using Steady = std::chrono::steady_clock;
  const auto period = clock::scaled(interval);
  auto next = Steady::now() + period;
  for (;;) {
    if (!loopCtx.sleepUntil(next) || loopCtx.done()) return;
    tick(loopCtx);
    // Ticks that fell due during a long tick are dropped: the next one
    // follows within one interval.
    const auto t = Steady::now();
    next += period;
    if (next <= t) next += ((t - next) / period + 1) * period;
  }
}

void Scheduler::tick(const Context& loopCtx) {
  if (!handler) return;
  (void)repo->PropagateDependencyFailures();
  auto claimed = repo->Claim(now(), lease);
  if (!claimed || !*claimed) return;
  const store::Task task = std::move(**claimed);

  Context taskCtx = loopCtx.child();
  {
    std::lock_guard lk(mu);
    running.insert_or_assign(task.ID, taskCtx);
  }
  struct Release {
    Scheduler& s;
    const std::string& id;
    Context& ctx;
    ~Release() {
      {
        std::lock_guard lk(s.mu);
        auto it = s.running.find(id);
        if (it != s.running.end()) s.running.erase(it);
      }
      ctx.cancel();
    }
  } release{*this, task.ID, taskCtx};

  // A cancel that arrived after the claim has set the row already; a task
  // claimed while the scheduler stops stays running for the next recovery.
  auto asked = repo->IsCancellationRequested(task.ID);
  if ((asked && *asked) || loopCtx.done()) return;

  ::tavio::Result<Result> outcome = fail(Error());
  try {
    outcome = task.RemoteTaskNo.empty() ? handler->Run(taskCtx, task) : handler->Poll(taskCtx, task);
  } catch (const std::exception& e) {
    // The exception's text is a library's: the log keeps it, the task's
    // stored error (which the page shows) does not.
    std::fprintf(stderr, "task %s threw: %s\n", task.ID.c_str(), e.what());
    outcome = fail(std::string("内部错误"));
  } catch (...) {
    outcome = fail(std::string("内部错误"));
  }
  record(loopCtx, task, outcome);
}

void Scheduler::record(const Context& loopCtx, const store::Task& task, const ::tavio::Result<Result>& outcome) {
  const std::string& id = task.ID;
  auto propagate = [&] { (void)repo->PropagateDependencyFailures(); };
  if (!outcome) {
    const Error& err = outcome.error();
    if (loopCtx.done()) return;  // stopping: the next start recovers the row
    auto asked = repo->IsCancellationRequested(id);
    if ((asked && *asked) || is(err, ErrCanceled)) {
      auto current = repo->Get(id);
      if (current && *current && (*current)->Status == store::TaskRunning) (void)repo->Cancel(id);
      propagate();
      return;
    }
    if (is(err, ErrTaskWaiting)) {
      (void)repo->Defer(id, err.message());
      return;
    }
    if (is(err, ErrTaskIncomplete)) {
      (void)repo->Fail(id, err.message());
    } else {
      (void)repo->FailOrRetry(id, err.message(), now());
    }
    propagate();
    return;
  }
  const Result& r = *outcome;
  if (r.Pending) {
    const std::string& remote = r.RemoteTaskNo.empty() ? task.RemoteTaskNo : r.RemoteTaskNo;
    if (!remote.empty()) {
      (void)repo->SetRemote(id, remote, r.Provider, r.Simulation);
    } else {
      (void)repo->FailOrRetry(id, kNoRemoteNumber, now());
    }
    return;
  }
  const std::string doc = r.JSON.empty() ? "{}" : r.JSON;
  if (!json::parse(doc)) {
    (void)repo->FailOrRetry(id, kResultNotJSON, now());
    return;
  }
  auto succeeded = repo->Succeed(id, doc, r.RemoteTaskNo, r.Provider, r.Simulation, r.Record);
  if (succeeded) return;
  // Refused: cancelled meanwhile (the row says so already), or the record
  // could not be written, which fails the run as the handler's error would.
  auto current = repo->Get(id);
  if (current && *current && (*current)->Status == store::TaskRunning)
    (void)repo->FailOrRetry(id, succeeded.error().message(), now());
  propagate();
}

}  // namespace tavio::scheduler
