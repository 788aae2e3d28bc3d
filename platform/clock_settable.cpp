// The settable clock backend: time moves only when a test sets it, advances
// it or sleeps on it.
#include <sched.h>

#include <atomic>

#include "clock.h"

namespace {

std::atomic<uint64_t> g_us{0};

uint64_t settable_microtime() {
  uint64_t us = g_us.load();
  return us - us % 1000;
}

int64_t settable_wall_seconds() {
  uint64_t us = g_us.load();
  return us > kFileTimeEpochUs ? static_cast<int64_t>((us - kFileTimeEpochUs) / 1000000ull) : 0;
}

void settable_sleep_ms(int ms) {
  if (ms > 0) g_us.fetch_add(static_cast<uint64_t>(ms) * 1000ull);
  sched_yield();
}

const CLOCK_BACKEND kSettableClock = {settable_microtime, settable_wall_seconds, settable_sleep_ms};

}  // namespace

void clock_use_fake(uint64_t start_us) {
  g_us.store(start_us);
  clock_set_backend(&kSettableClock);
}

void clock_use_real() { clock_set_backend(nullptr); }

bool clock_is_fake() { return clock_backend() == &kSettableClock; }

void clock_set_us(uint64_t us) { g_us.store(us); }

void clock_advance_ms(int64_t ms) { g_us.fetch_add(static_cast<uint64_t>(ms * 1000)); }
