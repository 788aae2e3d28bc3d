// The simulated bus: devices are peers in a table; an open handle keeps
// what it took from its peer and not yet handed to the reader, so the
// queue can be told without losing bytes.
#include <algorithm>
#include <mutex>
#include <vector>

#include "clock.h"
#include "ftdi_backend.h"
#include "ftdi_sim.h"
#include "text.h"

namespace {

constexpr int kSimDevices = 64;
constexpr int kSimHandles = 64;
// Most bytes asked of a peer in one take call; what is left stays with the peer for the next pull.
constexpr int kTakeChunk = 4096;

struct SimDevice {
  char description[kFtdiDescriptionSize] = {};
  FTDI_SIM_PEER peer;
  uint64_t generation = 0;  // which registration a handle belongs to
};

struct SimHandle {
  bool open = false;
  int device = -1;
  uint64_t generation = 0;
  int read_ms = 0;
  std::vector<uint8_t> pending;
};

// Guards the tables and counters below. The peers' take and on_write run while it is held, and it
// is not recursive, so they must not call back into this bus.
std::mutex g_mutex;
SimDevice g_devices[kSimDevices];
int g_count = 0;
// Goes on counting through ftdi_sim_clear. A handle opened on device 0 of generation 1 therefore
// does not match a new device 0 of generation 2, although the index is the same.
uint64_t g_generation = 0;
SimHandle g_handles[kSimHandles];
uint64_t g_read_calls = 0;

// Under g_mutex: the handle's device when both are still there.
SimDevice* device_of(int h) {
  if (h < 0 || h >= kSimHandles || !g_handles[h].open) return nullptr;
  const SimHandle& sh = g_handles[h];
  if (sh.device < 0 || sh.device >= g_count) return nullptr;
  SimDevice& d = g_devices[sh.device];
  return d.generation == sh.generation ? &d : nullptr;
}

// Settings are not stored here: the call checks that the device is still there and fails when the
// peer's mask has the given bit. With fail_bit 0 only a missing device fails.
int setting(int h, uint32_t fail_bit) {
  std::lock_guard<std::mutex> g(g_mutex);
  SimDevice* d = device_of(h);
  if (!d) return kFtdiNoDevice;
  return (d->peer.fail_mask & fail_bit) ? kFtdiFailed : kFtdiOk;
}

// Under g_mutex: moves what the peer has into the handle. -1: device gone.
int pull(int h) {
  SimDevice* d = device_of(h);
  if (!d) return -1;
  if (!d->peer.take) return 0;
  uint8_t buf[kTakeChunk];
  // A negative answer is the peer's way to play an unplugged chip; 0 means nothing is waiting just
  // now.
  const int n = d->peer.take(d->peer.ctx, buf, kTakeChunk);
  if (n < 0) return -1;
  g_handles[h].pending.insert(g_handles[h].pending.end(), buf, buf + n);
  return n;
}

int sim_count(int* count) {
  std::lock_guard<std::mutex> g(g_mutex);
  *count = g_count;
  return kFtdiOk;
}

int sim_descriptions(char (*desc)[kFtdiDescriptionSize], int cap, int* count) {
  std::lock_guard<std::mutex> g(g_mutex);
  const int n = std::min(cap, g_count);
  for (int i = 0; i < n; ++i) copy_text(desc[i], kFtdiDescriptionSize, g_devices[i].description);
  *count = n;
  return kFtdiOk;
}

int sim_open(int index, int* handle) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (index >= g_count) return kFtdiNoDevice;
  if (g_devices[index].peer.fail_mask & kFtdiSimFailOpen) return kFtdiFailed;
  for (int h = 0; h < kSimHandles; ++h) {
    if (g_handles[h].open) continue;
    // A reused slot starts afresh, with no pending bytes and a read time-out of 0.
    g_handles[h] = SimHandle{};
    g_handles[h].open = true;
    g_handles[h].device = index;
    g_handles[h].generation = g_devices[index].generation;
    *handle = h;
    return kFtdiOk;
  }
  return kFtdiFailed;
}

int sim_reset(int h) { return setting(h, 0); }
int sim_set_baud(int h, int) { return setting(h, kFtdiSimFailBaud); }
int sim_set_data(int h, int, int, int) { return setting(h, kFtdiSimFailData); }
int sim_set_timeouts(int h, int read_ms, int) {
  const int r = setting(h, kFtdiSimFailTimeouts);
  if (r == kFtdiOk) {
    // setting has released the mutex again, so it is taken a second time for the store.
    std::lock_guard<std::mutex> g(g_mutex);
    g_handles[h].read_ms = read_ms;
  }
  return r;
}
int sim_set_latency(int h, int) { return setting(h, kFtdiSimFailLatency); }
// The simulated bus hands bytes on as they come: no chip holds them back.
int sim_get_latency(int h, int* ms) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!device_of(h)) return kFtdiNoDevice;
  *ms = 1;
  return kFtdiOk;
}
int sim_set_bit_mode(int h, int mask, int) {
  // A mask of 0xFF has a fail bit of its own, so a peer can accept the other bit mode calls and
  // refuse just this one.
  return setting(h, mask == 0xFF ? kFtdiSimFailFinalBitMode : kFtdiSimFailBitMode);
}

int sim_purge(int h, int mask) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!device_of(h)) return kFtdiNoDevice;
  if (mask & kFtdiPurgeRx) {
    // Bytes still with the peer are as stale as the pending ones, so the peer is drained until it
    // has none or is gone. A transmit purge has nothing to drop, since writes reach the peer at
    // once.
    while (pull(h) > 0) {
    }
    g_handles[h].pending.clear();
  }
  return kFtdiOk;
}

int sim_queue(int h, int* waiting) {
  std::lock_guard<std::mutex> g(g_mutex);
  // Bytes taken before the device went are still reported; its loss shows once they are read.
  if (pull(h) < 0 && g_handles[h].pending.empty()) return kFtdiNoDevice;
  *waiting = static_cast<int>(g_handles[h].pending.size());
  return kFtdiOk;
}

int sim_read(int h, uint8_t* buf, int count, int* got) {
  int read_ms = 0;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    ++g_read_calls;
    if (!device_of(h)) return kFtdiNoDevice;
    read_ms = g_handles[h].read_ms;
  }
  // With a read time-out of 0 the loop makes one pass and returns what is there.
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(read_ms) * 1000;
  for (;;) {
    {
      // Locked for each pass and not across the sleep, so other threads can write or add devices
      // while this read waits.
      std::lock_guard<std::mutex> g(g_mutex);
      SimHandle& sh = g_handles[h];
      const int pulled = pull(h);
      // With count 10, 4 bytes already got and 8 pending, 6 are copied and 2 stay for the next
      // read.
      const int n = std::min(count - *got, static_cast<int>(sh.pending.size()));
      std::copy(sh.pending.begin(), sh.pending.begin() + n, buf + *got);
      sh.pending.erase(sh.pending.begin(), sh.pending.begin() + n);
      *got += n;
      if (*got == count) return kFtdiOk;
      // A device lost midway still gives a successful short read; the next read, finding nothing,
      // reports the loss.
      if (pulled < 0) return *got > 0 ? kFtdiOk : kFtdiNoDevice;
    }
    if (monotonic_us() >= end) return kFtdiOk;
    real_sleep_ms(1);
  }
}

int sim_write(int h, const uint8_t* buf, int count, int* written) {
  std::lock_guard<std::mutex> g(g_mutex);
  SimDevice* d = device_of(h);
  if (!d) return kFtdiNoDevice;
  // A peer without on_write swallows everything, and the write counts as complete.
  const int n = d->peer.on_write ? d->peer.on_write(d->peer.ctx, buf, count) : count;
  if (n < 0) return kFtdiFailed;
  *written = n;
  return kFtdiOk;
}

int sim_close(int h) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (h < 0 || h >= kSimHandles || !g_handles[h].open) return kFtdiFailed;
  g_handles[h] = SimHandle{};
  return kFtdiOk;
}

}  // namespace

// Filled by position, so the order has to follow the members of FTDI_OPS; several share a
// signature, and swapping those would still compile.
const FTDI_OPS kFtdiSimOps = {sim_count,    sim_descriptions, sim_open,         sim_reset,
                              sim_set_baud, sim_set_data,     sim_set_timeouts, sim_set_latency,
                              sim_get_latency,  sim_set_bit_mode, sim_purge,    sim_queue,        sim_read,
                              sim_write,    sim_close};

// Returns the new device's index, the one ftdev_open takes, or -1 when the table is full.
int ftdi_sim_add(const char* description, const FTDI_SIM_PEER& peer) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (g_count >= kSimDevices) return -1;
  SimDevice& d = g_devices[g_count];
  copy_text(d.description, kFtdiDescriptionSize, description);
  d.peer = peer;
  d.generation = ++g_generation;
  return g_count++;
}

void ftdi_sim_clear() {
  std::lock_guard<std::mutex> g(g_mutex);
  // Open handles keep their slots until closed, but device_of finds no device for them any more.
  for (int i = 0; i < g_count; ++i) g_devices[i] = SimDevice{};
  g_count = 0;
  g_read_calls = 0;
}

// Counts the reads that reached this bus since the last clear, including those on a lost device;
// ftdev_read answers empty requests itself, so they are not counted.
uint64_t ftdi_sim_read_calls() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_read_calls;
}
