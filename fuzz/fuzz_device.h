#pragma once
// A device that sends the fuzz input, for the targets that read the dongle
// text protocol: a byte stream over the input on the settable clock. A read
// past the input waits its time-out (the clock moves on) and brings nothing;
// an odd-length input ends in a failed read instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "clock.h"
#include "dongle_protocol.h"

struct Fuzz_Device {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool fail_at_end = false;
};

inline int fuzz_device_read(DONGLE_STREAM* s, uint8_t* buf, int cap, int timeout_ms) {
  auto* in = static_cast<Fuzz_Device*>(s->ctx);
  if (in->pos >= in->size) {
    if (in->fail_at_end) return -1;
    clock_advance_ms(timeout_ms);
    return 0;
  }
  // Deliver in pieces whose size the input itself steers.
  size_t n = std::min(static_cast<size_t>(cap), in->size - in->pos);
  n = std::min(n, static_cast<size_t>(in->data[in->pos] % 7) + 1);
  memcpy(buf, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

inline int fuzz_device_write(DONGLE_STREAM*, const uint8_t*, int count) { return count; }

// A stream over the input (the device starts again from its beginning).
inline DONGLE_STREAM fuzz_device_stream(Fuzz_Device* in, const uint8_t* data, size_t size) {
  *in = Fuzz_Device{data, size, 0, (size & 1) != 0};
  DONGLE_STREAM s;
  s.read = fuzz_device_read;
  s.write = fuzz_device_write;
  s.ctx = in;
  s.port_timeout_ms = 15;
  return s;
}
