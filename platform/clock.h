#pragma once
// Time for the whole system: the microsecond clock (system time in 1 ms steps,
// counted from 1601 like a file time divided by 10) for time-outs and frame
// timing, and whole wall-clock seconds for keep-alives and purges.
//
// Tests switch to a settable clock so that time-outs run without sleeping;
// sleep_ms then moves the settable clock forward instead of waiting.
#include <cstdint>

// Microseconds since 1601-01-01 UTC; always a multiple of 1,000.
uint64_t microtime();
// Whole seconds since 1970-01-01 UTC, as the C time function gives them.
int64_t wall_seconds();
// Sleeps at least ms milliseconds (0 yields); on the settable clock it
// advances that clock by ms instead.
void sleep_ms(int ms);

// Microseconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochUs = 11644473600ull * 1000000ull;

// Test hook: the settable clock.
void clock_use_fake(uint64_t start_us);
void clock_use_real();
bool clock_is_fake();
void clock_set_us(uint64_t us);
void clock_advance_ms(int64_t ms);
