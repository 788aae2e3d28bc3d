/*
 * Starts detached threads through pthreads, handing the callback and its argument over in a heap
 * block that the new thread copies and frees.
 */
#include "sync.h"

#include <pthread.h>

#include <climits>

namespace {
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* thread_entry(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return nullptr;
}
}  // namespace

int start_thread(void (*fn)(void*), void* arg, size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    // pthread_attr_setstacksize rejects a size below PTHREAD_STACK_MIN, so smaller requests are
    // raised to it.
    if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack_size);
  }
  auto* start = new ThreadStart{fn, arg};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread runs to free the block, so it is still owned here.
    delete start;
    return 0;
  }
  return 1;
}
