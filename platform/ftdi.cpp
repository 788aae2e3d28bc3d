/*
 * Forwards each chip call to one of two operation tables, picked anew from an atomic flag every
 * time, once the arguments that need no backend are settled. Counts and handles are preset first,
 * so a failed call still leaves them defined. A handle is just a number to the table that issued
 * it, so the flag has to change only while no handle is open.
 */
#include <atomic>

#include "ftdi_backend.h"

namespace {
std::atomic<bool> g_sim{false};
std::atomic<void (*)(int, const char*)> g_log{nullptr};
const FTDI_OPS& ops() { return g_sim.load() ? kFtdiSimOps : kFtdiUsbOps; }
}  // namespace

void ftdev_use_sim(bool on) { g_sim = on; }
void ftdev_set_log(void (*log)(int level, const char* line)) { g_log.store(log); }
void ftdi_backend_log(int level, const char* line) {
  // Loaded once, so the pointer tested is the one called even if another thread swaps the log in
  // between.
  if (auto* log = g_log.load()) log(level, line);
}
bool ftdev_is_sim() { return g_sim.load(); }

int ftdev_count(int* count) {
  if (!count) return kFtdiFailed;
  *count = 0;
  return ops().count(count);
}
int ftdev_descriptions(char (*desc)[kFtdiDescriptionSize], int cap, int* count) {
  if (!count) return kFtdiFailed;
  *count = 0;
  if (!desc || cap <= 0) return kFtdiOk;
  return ops().descriptions(desc, cap, count);
}
int ftdev_open(int index, int* handle) {
  if (!handle) return kFtdiFailed;
  *handle = -1;
  // Both backends compare the index only with the number of chips, so a negative one has to stop
  // here.
  if (index < 0) return kFtdiNoDevice;
  return ops().open(index, handle);
}
int ftdev_reset(int h) { return ops().reset(h); }
int ftdev_set_baud(int h, int baud) { return ops().set_baud(h, baud); }
int ftdev_set_data_characteristics(int h, int bits, int stop_bits, int parity) {
  return ops().set_data(h, bits, stop_bits, parity);
}
int ftdev_set_timeouts(int h, int read_ms, int write_ms) { return ops().set_timeouts(h, read_ms, write_ms); }
int ftdev_set_latency(int h, int ms) { return ops().set_latency(h, ms); }
int ftdev_get_latency(int h, int* ms) {
  if (!ms) return kFtdiFailed;
  *ms = 0;
  return ops().get_latency(h, ms);
}
int ftdev_set_bit_mode(int h, int mask, int mode) { return ops().set_bit_mode(h, mask, mode); }
int ftdev_purge(int h, int mask) { return ops().purge(h, mask); }
int ftdev_queue(int h, int* waiting) {
  if (!waiting) return kFtdiFailed;
  *waiting = 0;
  return ops().queue(h, waiting);
}
int ftdev_read(int h, uint8_t* buf, int count, int* got) {
  if (!got) return kFtdiFailed;
  *got = 0;
  if (!buf || count <= 0) return kFtdiOk;
  const int r = ops().read(h, buf, count, got);
  // Callers add the count to their buffer's fill: never more than was asked.
  if (*got < 0) *got = 0;
  if (*got > count) *got = count;
  return r;
}
int ftdev_write(int h, const uint8_t* buf, int count, int* written) {
  if (!written) return kFtdiFailed;
  *written = 0;
  // Tested before buf, so writing nothing succeeds even with a null buffer.
  if (count <= 0) return kFtdiOk;
  if (!buf) return kFtdiFailed;
  return ops().write(h, buf, count, written);
}
int ftdev_close(int* handle) {
  if (!handle || *handle < 0) return kFtdiOk;
  // The handle is given up whatever the backend answers; closing the same variable again does
  // nothing and succeeds.
  const int r = ops().close(*handle);
  *handle = -1;
  return r;
}
