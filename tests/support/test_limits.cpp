/*
 * Stretches the time limits of the tests by one factor, read from the environment once and kept,
 * and polls conditions within those limits.
 */
#include "test_limits.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace tavio::test {

double limitFactor() {
  static const double factor = [] {
    const char* s = std::getenv("TAVIO_TEST_TIMEOUT_SCALE");
    double f = s ? std::atof(s) : 1.0;
    // Text that atof reads as 0, or a factor such as 0.5, becomes 1, so limits never shrink.
    return f >= 1.0 ? f : 1.0;
  }();
  return factor;
}

std::chrono::milliseconds limit(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * limitFactor()));
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + limit(bound);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    // One last look, for a condition that came true during the final pause.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace tavio::test
