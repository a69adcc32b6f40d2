// Kill-and-reopen rounds: a forked child runs a workload against the files of
// a test (a database, a storage root) and is killed with SIGKILL the n-th
// time it reaches a named write point (core/fault.h, the task store's points
// included). The parent then reopens the files and checks what was left.
//
//   auto report = test::runKilledChild({"publish.copy.written", 1}, [&] { return importAll(); });
//   EXPECT_EQ(report, "KILLED publish.copy.written");
//
// The parent must hold no database connection open across the fork: the
// child opens its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavio::test {

// The n-th pass through the point; an empty point kills nowhere.
struct KillAt {
  std::string point;
  int hit = 1;
};

// Runs body in a child process with the fault hook set. Returns
// "KILLED <point>" when the child was killed there, "DONE" when body
// returned 0, and "EXIT <code>" or "TIMEOUT" otherwise (a child that
// outlives `limit` is killed). Waits end as soon as the child has ended.
std::string runKilledChild(const KillAt& at, const std::function<int()>& body,
                           std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace tavio::test
