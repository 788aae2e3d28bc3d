#pragma once
// A system resolver that does not answer, through the lookup seam of
// platform/ipv4: a lookup of a name ending in ".stalled.invalid" waits
// until the test releases it (or, as a safety, for 60 s, which the test
// then sees as a lookup that was waited for). Other names pass at once. The
// threads it was called on are kept.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ipv4.h"

class Stalled_Resolver {
 public:
  Stalled_Resolver() {
    std::lock_guard<std::mutex> l(state().m);
    state() = {};
    ipv4_lookup_hook(&Hook);
  }
  ~Stalled_Resolver() {
    Release();
    ipv4_lookup_hook(nullptr);
  }
  // Lets every held lookup go on.
  void Release() {
    {
      std::lock_guard<std::mutex> l(state().m);
      state().released = true;
    }
    state().cv.notify_all();
  }
  // Waits up to ms for n lookups to have been asked for.
  bool Asked(int n, int ms) {
    std::unique_lock<std::mutex> l(state().m);
    return state().cv.wait_for(l, std::chrono::milliseconds(ms), [n] { return state().asked >= n; });
  }
  // A held lookup whose caller waited for it to the end: no bound held.
  bool Waited_Out() {
    std::lock_guard<std::mutex> l(state().m);
    return state().waited_out;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> l(state().m);
    return state().threads;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    bool waited_out = false;
    int asked = 0;
    std::vector<std::thread::id> threads;
    State& operator=(const State&) {
      released = waited_out = false;
      asked = 0;
      threads.clear();
      return *this;
    }
  };
  static State& state() {
    static State s;
    return s;
  }
  static void Hook(const char* name) {
    static const char kStalled[] = ".stalled.invalid";
    const size_t n = strlen(name), k = sizeof kStalled - 1;
    std::unique_lock<std::mutex> l(state().m);
    state().threads.push_back(std::this_thread::get_id());
    ++state().asked;
    state().cv.notify_all();
    if (n < k || strcmp(name + n - k, kStalled) != 0) return;
    if (!state().cv.wait_for(l, std::chrono::seconds(60), [] { return state().released; })) state().waited_out = true;
  }
};
