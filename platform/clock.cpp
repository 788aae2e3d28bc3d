#include "clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {
std::atomic<bool> g_fake{false};
std::atomic<uint64_t> g_fake_us{0};

uint64_t whole_ms(uint64_t us) { return us - us % 1000; }
}  // namespace

uint64_t microtime() {
  if (g_fake.load(std::memory_order_acquire)) return whole_ms(g_fake_us.load());
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t unix_us = static_cast<uint64_t>(ts.tv_sec) * 1000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 1000ull;
  return whole_ms(unix_us) + kFileTimeEpochUs;
}

int64_t wall_seconds() {
  if (g_fake.load(std::memory_order_acquire)) {
    uint64_t us = g_fake_us.load();
    return us > kFileTimeEpochUs ? static_cast<int64_t>((us - kFileTimeEpochUs) / 1000000ull) : 0;
  }
  return static_cast<int64_t>(std::time(nullptr));
}

void sleep_ms(int ms) {
  if (g_fake.load(std::memory_order_acquire)) {
    if (ms > 0) g_fake_us.fetch_add(static_cast<uint64_t>(ms) * 1000ull);
    std::this_thread::yield();
    return;
  }
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void clock_use_fake(uint64_t start_us) {
  g_fake_us.store(start_us);
  g_fake.store(true, std::memory_order_release);
}

void clock_use_real() { g_fake.store(false, std::memory_order_release); }

bool clock_is_fake() { return g_fake.load(std::memory_order_acquire); }

void clock_set_us(uint64_t us) { g_fake_us.store(us); }

void clock_advance_ms(int64_t ms) {
  g_fake_us.fetch_add(static_cast<uint64_t>(ms * 1000));
}
