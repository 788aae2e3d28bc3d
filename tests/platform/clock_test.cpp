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
