/*
 * Steps a 32-bit linear congruential state, either shared and atomic or the caller's own, and
 * returns bits 16 to 30.
 */
#include "random.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_state{1};
}

void qx5_srand(uint32_t seed) { g_state.store(seed); }

namespace {
uint32_t lcg_step(uint32_t s) { return s * 214013u + 2531011u; }
// State 1 steps to 2745024, which yields 41.
int lcg_value(uint32_t s) { return static_cast<int>((s >> 16) & 0x7fffu); }
}  // namespace

int qx5_rand_r(uint32_t* state) {
  *state = lcg_step(*state);
  return lcg_value(*state);
}

int qx5_rand() {
  uint32_t old = g_state.load();
  uint32_t next;
  do {
    // A failed exchange reloads old, so next is recomputed from it.
    next = lcg_step(old);
  } while (!g_state.compare_exchange_weak(old, next));
  return lcg_value(next);
}
