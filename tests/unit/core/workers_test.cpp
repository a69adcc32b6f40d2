// The worker threads of bound calls: a call that blocks never holds back the
// calls that come after it, and stopping runs what was queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/workers.h"
#include "test_limits.h"

namespace tavio {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    { std::lock_guard lock(mu); open = true; }
    cv.notify_all();
  }
};

bool waitFor(const std::atomic<int>& n, int want, std::chrono::milliseconds bound = 60s) {
  return test::waitUntil([&] { return n.load() >= want; }, bound);
}

TEST(Workers, BlockedCallsNeverHoldBackTheCallsAfterThem) {
  // Rounds with more and more idle threads left over from the rounds before:
  // each round queues one blocked call per idle thread and one more, and the
  // quick call behind them must still run while they all block.
  Workers workers;
  std::atomic<int> quick{0};
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    // Shared: a released job may still be leaving the gate when the round ends.
    auto roundGate = std::make_shared<Gate>();
    std::atomic<int> started{0};
    for (int i = 0; i < round; ++i)
      workers.submit([&started, roundGate] {
        ++started;
        roundGate->wait();
      });
    workers.submit([&] { ++quick; });
    EXPECT_TRUE(waitFor(quick, round)) << "the quick call waited behind blocked calls";
    EXPECT_TRUE(waitFor(started, round));
    roundGate->release();
    // Let the released threads settle back to idle before the next round.
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Workers, StopRunsTheQueuedJobsAndRefusesLaterOnes) {
  std::atomic<int> ran{0};
  {
    Workers workers(1);
    Gate gate;
    workers.submit([&] { gate.wait(); ++ran; });
    for (int i = 0; i < 5; ++i) workers.submit([&] { ++ran; });
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.release();
    });
    workers.stop();
    opener.join();
    EXPECT_EQ(ran.load(), 6);
    EXPECT_FALSE(workers.submit([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 6);
}

TEST(SharedWorkers, OneCallerHoldsOnlyItsShareAndTheOthersRunBesideIt) {
  SharedWorkers workers(8, 2, 3);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0}, others{0};
  // One caller keeps its jobs blocked: two run, three wait, the sixth is refused.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(workers.submit("greedy", [&started, gate] {
      ++started;
      gate->wait();
    }));
  EXPECT_FALSE(workers.submit("greedy", [] {})) << "past its queue a caller's job is refused";
  EXPECT_TRUE(waitFor(started, 2));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(workers.submit("caller " + std::to_string(i), [&] { ++others; }));
  EXPECT_TRUE(waitFor(others, 4)) << "another caller waited behind the one that holds its share";
  EXPECT_EQ(started.load(), 2) << "a caller ran more than its share at once";
  // Its queued jobs run once its own end.
  gate->release();
  EXPECT_TRUE(waitFor(started, 5));
  workers.stop();
}

TEST(SharedWorkers, CallersHoldingTheirSharesLeaveRoomForANewCallerAndForJobsOfNobody) {
  // 16 workers: callers with jobs running stop at 12, a caller's first job
  // at 14, and the last two are left to jobs outside every share.
  SharedWorkers workers(16, 4, 8);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0}, newcomer{0}, nobody{0};
  for (int caller = 0; caller < 4; ++caller)
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(workers.submit("greedy " + std::to_string(caller), [&started, gate] {
        ++started;
        gate->wait();
      }));
  EXPECT_TRUE(waitFor(started, 13)) << "three whole shares and the fourth caller's first job";
  EXPECT_TRUE(workers.submit("newcomer", [&] { ++newcomer; }));
  EXPECT_TRUE(waitFor(newcomer, 1)) << "a caller with nothing running waited behind the others' shares";
  EXPECT_TRUE(workers.submitUnshared([&] { ++nobody; }));
  EXPECT_TRUE(waitFor(nobody, 1)) << "a job of nobody in particular found no worker";
  EXPECT_EQ(started.load(), 13) << "the callers' shares together took more than their room";
  // What waited runs as the others end, every caller in turn.
  gate->release();
  EXPECT_TRUE(waitFor(started, 16));
  workers.stop();
}

}  // namespace
}  // namespace tavio
