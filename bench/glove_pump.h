#pragma once
// The wired glove on the master side of a pseudo-terminal, for the programs
// in bench/ that put a running instance under the simulated glove's stream:
// ticks the stream and writes what is pending until quit is set.
#include <atomic>
#include <cstdint>

#include "clock.h"
#include "wired_device.h"

struct GLOVE_PUMP {
  int master = -1;
  glove_sim::WIRED_DEVICE* wired = nullptr;
  std::atomic<bool> quit{false};
  // Streamed frames and "BRX" blocks so far, readable from other threads.
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> blocks{0};
  // Runs just before a write that carries a newly streamed frame starts.
  void (*frame_write)() = nullptr;
};

inline void Pump_Glove(GLOVE_PUMP* pump) {
  glove_sim::WIRED_DEVICE* wired = pump->wired;
  uint64_t frames_seen = wired->frames_sent;
  struct Stamp {
    GLOVE_PUMP* pump;
    bool frame_queued;
    static void before_write(void* ctx) {
      Stamp* s = static_cast<Stamp*>(ctx);
      if (!s->frame_queued) return;
      s->frame_queued = false;
      if (s->pump->frame_write) s->pump->frame_write();
    }
  } stamp{pump, false};
  bool host_gone = false;
  while (!pump->quit) {
    glove_sim::wired_device_tick(wired, microtime());
    if (wired->frames_sent != frames_seen) {
      frames_seen = wired->frames_sent;
      stamp.frame_queued = true;
    }
    pump->frames.store(wired->frames_sent);
    pump->blocks.store(wired->blocks_sent);
    glove_sim::wired_device_serve_fd(wired, pump->master, 1, &host_gone, Stamp::before_write, &stamp);
  }
}
