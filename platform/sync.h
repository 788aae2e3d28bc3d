#pragma once
// Process-wide locks and thread start. The engine's locks are recursive: a
// thread that holds proc_mutex may re-enter code that takes it again.
#include <cstddef>
#include <mutex>

class RecursiveLock {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Starts fn(arg) on a detached thread with at least stack_size bytes of
// stack (0 takes the default). Returns 1 when the thread started, 0 if not.
int start_thread(void (*fn)(void*), void* arg, size_t stack_size);
