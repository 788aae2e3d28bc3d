// A device's byte stream into the session: identification, or one request
// (raw lines, scan, MML, RB, BTX, several BTX items) answered by whatever
// the input says. The device is a peer on the simulated FTDI bus that sends
// the input and is gone once it is used up; the clock is the settable one,
// so no wait is real.
#include <cstdint>
#include <cstring>
#include <vector>

#include "clock.h"
#include "device_session.h"
#include "device_slots.h"
#include "ftdi.h"
#include "ftdi_sim.h"

namespace {

struct Stream {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

Stream g_in;

FTDI_SIM_PEER peer() {
  FTDI_SIM_PEER p;
  p.on_write = [](void*, const uint8_t*, int n) { return n; };
  p.take = [](void*, uint8_t* buf, int cap) {
    if (g_in.pos >= g_in.size) return -1;
    // Pieces whose size the input steers.
    size_t n = g_in.size - g_in.pos;
    const size_t piece = static_cast<size_t>(g_in.data[g_in.pos] % 64) + 1;
    if (n > piece) n = piece;
    if (n > static_cast<size_t>(cap)) n = static_cast<size_t>(cap);
    memcpy(buf, g_in.data + g_in.pos, n);
    g_in.pos += n;
    return static_cast<int>(n);
  };
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!clock_is_fake()) clock_use_fake(13'000'000'000'000'000ull);
  if (size < 2) return 0;
  ftdev_use_sim(true);
  ftdi_sim_clear();
  Init_Device_Slots();
  g_in = Stream{data + 2, size - 2, 0};
  ftdi_sim_add("QX5 RF module", peer());
  DEVICE_SLOT& s = device_slots[0];
  s.ftdi_index = 0;
  ftdev_open(0, &s.ftdi_handle);
  ftdev_set_timeouts(s.ftdi_handle, 50, 0);
  Set_Slot_Kind(0, (data[0] & 1) ? kKindRadio : kKindUsb);

  static std::vector<uint8_t> req(kSessionBuffer);
  int len = 0;
  switch (data[1] % 7) {
    case 0:
      Identify_Device(0);
      break;
    case 1: len = 14; memcpy(req.data(), "{SCAN 37 100\0", 14); break;
    case 2: len = 8; memcpy(req.data(), "{MAT\nATI", 8); break;
    case 3: len = 5; memcpy(req.data(), "\0\0\0\0\x17", 5); break;
    case 4: len = 6; memcpy(req.data(), "\0\x01\0\x02\x01\x02", 6); break;
    case 5: len = 14; memcpy(req.data(), "\0\x02\0\x03\x01\x01\xA\xA\x02\0\xB\x03\0\xC", 14); break;
    default: len = 3; memcpy(req.data(), "AT\0", 3); break;
  }
  if (len > 0) {
    req[static_cast<size_t>(len)] = 0;
    Execute_Slot_Request(0, req.data(), len, 1, 0, 0);
  }
  ftdev_close(&s.ftdi_handle);
  return 0;
}
