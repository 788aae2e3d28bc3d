#include "random.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_state{1};
}

void qx5_srand(uint32_t seed) { g_state.store(seed); }

int qx5_rand() {
  uint32_t old = g_state.load();
  uint32_t next;
  do {
    next = old * 214013u + 2531011u;
  } while (!g_state.compare_exchange_weak(old, next));
  return static_cast<int>((next >> 16) & 0x7fffu);
}
