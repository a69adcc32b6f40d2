// The scheduler: the one engine that runs the persistent tasks of every
// feature. One background worker claims the oldest claimable task once per
// interval, hands it to the handler (Poll when it carries a remote task
// number, else Run) and records the outcome through the task repository. So
// tasks run strictly one after another, in the order they were created.
//
// The scheduler knows nothing of task kinds or payloads: the handler does the
// work, the repository owns the rows and their transitions.
//
//   auto s = scheduler::New(work->Tasks, handler);
//   s->Start(app.ctx);      // recovery first, then a tick per interval
//   s->Cancel(taskID);      // after the row was marked canceled
//   s->Stop();              // cancels the task in hand and waits for the loop
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "store/task_repo.h"

namespace tavio::scheduler {

// Time between ticks (shortened in test builds through clock::scaled).
inline constexpr std::chrono::milliseconds kInterval{1000};
// The lease each claim writes.
inline constexpr std::chrono::seconds kLease{120};

// The task cannot run now (no session, or a remote kind in local mode): it
// goes back to pending without losing its attempt.
inline const ErrorId ErrTaskWaiting{"任务需要登录后才能继续"};
// The job ended without a usable result: the task fails at once, no retry.
inline const ErrorId ErrTaskIncomplete{"生成未完成"};

// What a handler returns for a task.
struct Result {
  std::string JSON;          // result document; empty means "{}"
  std::string RemoteTaskNo;  // remote job number; empty keeps the task's own
  std::string Provider;      // "local" for local work, else the cloud provider
  bool Simulation = false;   // the remote service simulated the job
  bool Pending = false;      // a remote job was started or still runs: poll later
  // What the success writes to the task's records (a storyboard, the
  // project), run in the transaction that marks the task succeeded: a cancel
  // that lands first leaves the records as they were. Empty: nothing.
  std::function<Status(store::Querier&)> Record;
};

// Runs or polls one claimed task. The context is the task's own: it is
// cancelled when the task is cancelled or the scheduler stops.
class Handler {
 public:
  virtual ~Handler() = default;
  // For a task whose remote_task_no is not empty.
  virtual ::tavio::Result<Result> Poll(const Context& ctx, const store::Task& task) = 0;
  // For every other task.
  virtual ::tavio::Result<Result> Run(const Context& ctx, const store::Task& task) = 0;
};

struct Options {
  std::chrono::milliseconds interval = kInterval;  // scaled when the loop starts
  std::chrono::seconds lease = kLease;
  // The clock of claims and back-offs; the system clock when empty.
  std::function<timefmt::TimePoint()> now;
};

class Scheduler {
 public:
  Scheduler(std::shared_ptr<store::TaskRepo> repo, std::shared_ptr<Handler> handler, Options options = {});
  // Stops the loop (waiting for it) when it still runs.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop on a worker of its own under a cancellable child of ctx;
  // nothing when it already runs. Returns at once.
  void Start(const Context& ctx);
  // Cancels the loop (and the task in hand) and waits until the loop has
  // ended, without a time limit. Nothing when stopped. Never call it from a
  // handler.
  void Stop();
  // Cancels the context of the task in hand with this id; nothing when the
  // task is not in hand.
  void Cancel(std::string_view taskID);
  // True between Start and Stop (also when the loop ended because the
  // context given to Start was cancelled).
  bool started() const;

 private:
  void loop(Context loopCtx, std::shared_future<void> previous, std::promise<void> ended);
  void tick(const Context& loopCtx);
  void record(const Context& loopCtx, const store::Task& task, const ::tavio::Result<Result>& outcome);
  timefmt::TimePoint now() const;

  std::shared_ptr<store::TaskRepo> repo;
  std::shared_ptr<Handler> handler;
  std::chrono::milliseconds interval;
  std::chrono::seconds lease;
  std::function<timefmt::TimePoint()> clock_;

  mutable std::mutex mu;          // guards cancel, done, worker and running
  std::optional<Context> cancel;  // the loop's context while it runs; cancelling it ends the loop
  std::shared_future<void> done;  // ready once the latest loop has ended (kept after Stop)
  std::thread worker;             // the latest loop's worker; joined by Stop
  std::map<std::string, Context, std::less<>> running;  // task id → its context
};

std::shared_ptr<Scheduler> New(std::shared_ptr<store::TaskRepo> repo, std::shared_ptr<Handler> handler,
                               Options options = {});

}  // namespace tavio::scheduler
