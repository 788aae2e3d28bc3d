#include <gtest/gtest.h>

#include <vector>

#include "random.h"

TEST(Random, FifteenBitsAndReproducibleFromASeed) {
  qx5_srand(1234);
  std::vector<int> first;
  int lo = kRandMax, hi = 0;
  for (int i = 0; i < 20000; ++i) {
    int r = qx5_rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, kRandMax);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
    if (i < 10) first.push_back(r);
  }
  EXPECT_LT(lo, 100);
  EXPECT_GT(hi, kRandMax - 100);
  qx5_srand(1234);
  for (int v : first) EXPECT_EQ(qx5_rand(), v);
  qx5_srand(1235);
  bool differs = false;
  for (int v : first) differs |= qx5_rand() != v;
  EXPECT_TRUE(differs);
}
