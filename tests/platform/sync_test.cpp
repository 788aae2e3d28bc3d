#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"
#include "sync.h"

namespace {
struct Work {
  RecursiveLock lock;
  std::atomic<int> done{0};
  int counter = 0;
};

void add_many(void* p) {
  auto* w = static_cast<Work*>(p);
  for (int i = 0; i < 1000; ++i) {
    w->lock.lock();
    w->lock.lock();  // re-entry by the holder must not deadlock
    ++w->counter;
    w->lock.unlock();
    w->lock.unlock();
  }
  w->done.fetch_add(1);
}

void use_deep_stack(void* p) {
  volatile char big[512 * 1024];
  big[0] = 1;
  big[sizeof(big) - 1] = 1;
  static_cast<std::atomic<int>*>(p)->fetch_add(big[0] + big[sizeof(big) - 1]);
}

template <typename F>
bool wait_until(F ready) {
  return Eventually(ready, 5000, 1);
}

TEST(Threads, DetachedThreadsShareARecursiveLock) {
  Work w;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(start_thread(add_many, &w, 256 * 1024), 1);
  ASSERT_TRUE(wait_until([&] { return w.done.load() == 4; }));
  std::lock_guard<RecursiveLock> g(w.lock);
  EXPECT_EQ(w.counter, 4000);
}

TEST(Threads, StackSizeIsHonoured) {
  std::atomic<int> result{0};
  ASSERT_EQ(start_thread(use_deep_stack, &result, 2 * 1024 * 1024), 1);
  ASSERT_TRUE(wait_until([&] { return result.load() != 0; }));
  EXPECT_EQ(result.load(), 2);
}
}  // namespace
