#pragma once
// Waiting, in real time and bounded, for something another thread or
// process does.
#include "clock.h"

// Polls pred every step_ms until it holds or limit_ms have gone by on the
// monotonic clock; true when it held.
template <class Pred>
bool Eventually(Pred pred, int limit_ms = 5000, int step_ms = 5) {
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(limit_ms) * 1000;
  while (!pred()) {
    if (monotonic_us() >= end) return false;
    real_sleep_ms(step_ms);
  }
  return true;
}

// Milliseconds left until end_us on the monotonic clock (0 once past).
inline int Ms_Until(uint64_t end_us) {
  const uint64_t now = monotonic_us();
  return now >= end_us ? 0 : static_cast<int>((end_us - now + 999) / 1000);
}

// The monotonic time limit_ms from now.
inline uint64_t Deadline_Ms(int limit_ms) { return monotonic_us() + static_cast<uint64_t>(limit_ms) * 1000; }
