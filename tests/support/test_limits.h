// The suite's one factor on every time limit of the tests: CTest's TIMEOUTs
// and the waits inside the tests read the same TAVIO_TEST_TIMEOUT_SCALE (1
// unless a slow or loaded run raises it; see cmake/Tavio.cmake).
#pragma once

#include <chrono>
#include <functional>

namespace tavio::test {

double limitFactor();
// `d` times the factor: the bound of a wait, never a time to sleep.
std::chrono::milliseconds limit(std::chrono::milliseconds d);
// Polls `pred` until it holds, for at most limit(bound); true when it held.
// The wait ends as soon as the condition holds.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace tavio::test
