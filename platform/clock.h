#pragma once
// Time for the whole system: the microsecond clock (system time in 1 ms steps,
// counted from 1601 like a file time divided by 10) for time-outs and frame
// timing, whole wall-clock seconds for keep-alives and purges, and a
// monotonic clock with a real sleep for waits that must be bounded in real
// time whatever clock the rest of the system runs on.
//
// The first three come from a backend: the system clock (clock.cpp), or the
// settable clock (clock_settable.cpp) that tests switch to so that time-outs
// run without sleeping; sleep_ms then moves the settable clock forward
// instead of waiting.
#include <cstdint>

// Microseconds since 1601-01-01 UTC; always a multiple of 1,000.
uint64_t microtime();
// Whole seconds since 1970-01-01 UTC, as the C time function gives them.
int64_t wall_seconds();
// Sleeps at least ms milliseconds (0 yields); on the settable clock it
// advances that clock by ms instead.
void sleep_ms(int ms);

// Microseconds of a clock that never steps back and is never settable:
// for bounded waits (a thread's end, a child process, a test's patience).
uint64_t monotonic_us();
// The same clock in nanoseconds, for timing short stretches of code.
uint64_t monotonic_ns();
// Sleeps at least ms milliseconds of real time, whatever the backend (0
// yields).
void real_sleep_ms(int ms);

// Microseconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochUs = 11644473600ull * 1000000ull;

// A clock backend: what microtime, wall_seconds and sleep_ms call.
struct CLOCK_BACKEND {
  uint64_t (*microtime)();
  int64_t (*wall_seconds)();
  void (*sleep_ms)(int ms);
};
// Switches the process to a backend; null: the system clock.
void clock_set_backend(const CLOCK_BACKEND* backend);
const CLOCK_BACKEND* clock_backend();

// The settable clock (clock_settable.cpp), for tests.
void clock_use_fake(uint64_t start_us);
void clock_use_real();
bool clock_is_fake();
void clock_set_us(uint64_t us);
void clock_advance_ms(int64_t ms);
