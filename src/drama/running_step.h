// The model step of the drama service that runs now: one at a time (it holds
// the service's model lock), named on the record (a series or a video) it
// runs on for every reader of that record, from when it took the lock until
// it has stored its result.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tavio::drama {

struct RunningStep {
  std::mutex mu;
  std::string record;
  std::string name;
};

// The name of the model step that runs on the record now, "" when none does.
std::string runningStep(RunningStep& step, std::string_view record);

}  // namespace tavio::drama
