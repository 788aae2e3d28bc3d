#pragma once
// Waiting, in real time and bounded, for something another thread or
// process does.
#include <chrono>
#include <thread>

// Polls pred every step until it holds or limit has gone by on the steady
// clock; true when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}
