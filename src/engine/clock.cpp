/*
 * Gives SystemClock its two readings: steady-clock nanoseconds for measuring intervals, and
 * system-clock wall time for timestamps.
 */
#include <chrono>

#include "engine/ports.h"

namespace tarnvell {

std::chrono::nanoseconds SystemClock::monotonic() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

Time SystemClock::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Time::fromUnixNanos(ns.count());
}

}  // namespace tarnvell
