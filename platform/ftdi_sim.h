#pragma once
// The simulated bus of the ftdi seam: devices are peers registered here with
// a description and two callbacks. Writes reach the peer at once; reads
// take what the peer has, waiting in real time up to the read time-out.
#include <cstdint>

struct FTDI_SIM_PEER {
  void* ctx = nullptr;
  // Bytes the host wrote; returns the count taken (a short count fails the
  // write).
  int (*on_write)(void* ctx, const uint8_t* data, int n) = nullptr;
  // Up to cap bytes the device sends now; 0 when none, -1 when the device
  // went away.
  int (*take)(void* ctx, uint8_t* buf, int cap) = nullptr;
  // Settings the peer refuses, for tests of a chip that misbehaves: bit 0
  // baud, 1 data characteristics, 2 time-outs, 3 latency, 4 first bit mode,
  // 5 final bit mode, 6 open.
  uint32_t fail_mask = 0;
};

constexpr uint32_t kFtdiSimFailBaud = 1u << 0;
constexpr uint32_t kFtdiSimFailData = 1u << 1;
constexpr uint32_t kFtdiSimFailTimeouts = 1u << 2;
constexpr uint32_t kFtdiSimFailLatency = 1u << 3;
constexpr uint32_t kFtdiSimFailBitMode = 1u << 4;
constexpr uint32_t kFtdiSimFailFinalBitMode = 1u << 5;
constexpr uint32_t kFtdiSimFailOpen = 1u << 6;

// Adds a device at the end of the list; returns its index, -1 when full.
int ftdi_sim_add(const char* description, const FTDI_SIM_PEER& peer);
// Removes every device (handles still open read as a device that went away).
void ftdi_sim_clear();
// How many times the backend's read was called since the last clear.
uint64_t ftdi_sim_read_calls();
