// The one clock for time limits that the product fixes. Test builds may
// shorten every limit by a scale factor (set only by the test-hooks library),
// so tests never wait the real seconds. Release builds keep the factor at 1.
#pragma once

#include <chrono>

namespace tavio::clock {

// Divides every scaled duration; 1 in release builds.
void setTimeScale(double divisor);
double timeScale();

// `d` shortened by the test time scale (never below 1 ms when d > 0).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace tavio::clock
