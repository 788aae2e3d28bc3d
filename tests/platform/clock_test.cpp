#include <gtest/gtest.h>

#include <ctime>

#include "clock.h"

namespace {
struct FakeClock : ::testing::Test {
  void TearDown() override { clock_use_real(); }
};

TEST_F(FakeClock, MicrotimeIsWholeMillisecondsAndAdvancesOnlyWhenTold) {
  clock_use_fake(kFileTimeEpochUs + 5'000'123);
  EXPECT_EQ(microtime(), kFileTimeEpochUs + 5'000'000);
  EXPECT_EQ(wall_seconds(), 5);
  clock_advance_ms(1501);
  EXPECT_EQ(microtime(), kFileTimeEpochUs + 6'501'000);
  EXPECT_EQ(wall_seconds(), 6);
  sleep_ms(499);  // moves the settable clock, no waiting
  EXPECT_EQ(wall_seconds(), 7);
  sleep_ms(0);
  EXPECT_EQ(microtime(), kFileTimeEpochUs + 7'000'000);
  clock_set_us(kFileTimeEpochUs);
  EXPECT_EQ(wall_seconds(), 0);
}

TEST(RealClock, CountsFrom1601InMillisecondSteps) {
  uint64_t us = microtime();
  EXPECT_EQ(us % 1000, 0u);
  int64_t unix_now = static_cast<int64_t>(std::time(nullptr));
  int64_t from_micro = static_cast<int64_t>((us - kFileTimeEpochUs) / 1000000);
  EXPECT_LE(std::llabs(from_micro - unix_now), 1);
  EXPECT_LE(std::llabs(wall_seconds() - unix_now), 1);
}
}  // namespace

namespace {
// Bounded waits run in real time whatever backend the rest of the system is
// on: a test on the settable clock must still be able to give up.
TEST_F(FakeClock, MonotonicClockAndRealSleepIgnoreTheSettableClock) {
  clock_use_fake(kFileTimeEpochUs);
  const uint64_t t0 = monotonic_us();
  real_sleep_ms(20);
  const uint64_t t1 = monotonic_us();
  EXPECT_GE(t1 - t0, 20'000u);
  EXPECT_EQ(microtime(), kFileTimeEpochUs);  // the settable clock did not move
  EXPECT_TRUE(clock_is_fake());
  clock_use_real();
  EXPECT_FALSE(clock_is_fake());
  EXPECT_GE(monotonic_us(), t1);
}
}  // namespace
