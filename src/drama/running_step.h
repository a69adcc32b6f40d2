// The model step of the drama service that runs now: one at a time (it holds
// the service's model lock), named on the record (a series or a video) it
// runs on for every reader of that record, from when it took the lock until
// it has stored its result.
//
// A step the page runs as a loop of calls (识别人物: frames cut, then the
// model, then characters added, episode by episode) is named on its record
// for the whole loop by a lease: the page takes it before its first call,
// renews it while it runs and gives it back at the end. A page that is gone
// renews nothing, so its lease lapses and the record is free again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavio::drama {

struct RunningStep {
  using Clock = std::chrono::steady_clock;

  std::mutex mu;
  std::string record;
  std::string name;

  struct Lease {
    std::string record;
    std::string name;
    Clock::time_point until;
  };
  // The leases of the page's loops, by their tokens.
  std::map<std::string, Lease> leases;
  // How long a lease lasts after it was taken or renewed.
  std::chrono::milliseconds leaseFor{std::chrono::seconds(45)};
  // The clock of the leases (a test's own).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The name of the model step that runs on the record now, "" when none does:
// the model call's, else that of a lease not lapsed.
std::string runningStep(RunningStep& step, std::string_view record);
// Every step that runs now, whatever its record, as "record=name;" pairs in
// order: a text that changes when any step starts, ends or lapses.
std::string runningSteps(RunningStep& step);

// A lease of the step `name` on the record: its token, or "已有模型任务正在处理"
// when a step runs on the record already.
Result<std::string> takeStepLease(RunningStep& step, std::string_view record, std::string_view name);
// The lease lasts leaseFor from now; a lapsed one is taken again unless
// another step runs on its record meanwhile ("已有模型任务正在处理"), and an
// unknown token is refused (kStepHoldUnknown).
Status renewStepLease(RunningStep& step, std::string_view token);
// The lease is given back (an unknown or lapsed one too).
void endStepLease(RunningStep& step, std::string_view token);

}  // namespace tavio::drama
