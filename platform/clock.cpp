// The system clock backend, the monotonic clock and the real sleep.
#include "clock.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

uint64_t system_microtime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t unix_us = static_cast<uint64_t>(ts.tv_sec) * 1000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
  return unix_us - unix_us % 1000 + kFileTimeEpochUs;
}

int64_t system_wall_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

const CLOCK_BACKEND kSystemClock = {system_microtime, system_wall_seconds, real_sleep_ms};

std::atomic<const CLOCK_BACKEND*> g_backend{&kSystemClock};

}  // namespace

void clock_set_backend(const CLOCK_BACKEND* backend) {
  g_backend.store(backend ? backend : &kSystemClock, std::memory_order_release);
}

const CLOCK_BACKEND* clock_backend() { return g_backend.load(std::memory_order_acquire); }

uint64_t microtime() { return clock_backend()->microtime(); }
int64_t wall_seconds() { return clock_backend()->wall_seconds(); }
void sleep_ms(int ms) { clock_backend()->sleep_ms(ms); }

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t monotonic_us() { return monotonic_ns() / 1000; }

void real_sleep_ms(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
