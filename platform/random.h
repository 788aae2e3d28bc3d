#pragma once
// The system's one source of pseudo-random numbers: 15 bits, like the C
// library's rand() on the platform the formulas were written for, so
// sums such as "seconds + random" keep the range they were designed with.
#include <cstdint>

constexpr int kRandMax = 32767;

void qx5_srand(uint32_t seed);
// 0 .. kRandMax
int qx5_rand();
// The same generator on a caller-owned state, for rigs that need streams of
// their own that nothing else in the process disturbs.
int qx5_rand_r(uint32_t* state);
