// Requests of the connector service as they arrive in a datagram or a TCP
// line: the dispatch, Process_Server_JSON and Process_Server_MML, with a
// radio dongle, a wired device and the Bluetooth LE adapter attached. The
// slots' pipes are drained after every input; answers go nowhere (no
// socket), but are built in full.
#include <poll.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device_slots.h"
#include "service.h"

namespace {

const int kSlots[] = {0, 3, 16};

void setup() {
  Init_Device_Slots();
  const int kinds[] = {kKindRadio, kKindUsb, kKindBle};
  for (int i = 0; i < 3; ++i) {
    Open_Slot_Pipe(kSlots[i]);
    Set_Slot_Kind(kSlots[i], kinds[i]);
  }
}

void drain(int slot) {
  static std::vector<uint8_t> buf(kPipeReadBuffer);
  for (;;) {
    pollfd p{device_slots[slot].pipe_read, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    int32_t seq = 0, address = 0;
    uint32_t port = 0;
    const int n = Read_Pipe_Message(device_slots[slot].pipe_read, &seq, &address, &port, buf.data());
    if (n <= 0) return;
    Release_Slot_Requester(slot, address, static_cast<uint16_t>(port));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setup();
    ready = true;
  }
  if (size == 0) return 0;
  static std::vector<char> buf(kServerTextBuffer);
  const int len = static_cast<int>(size < kDatagramLimit - 1 ? size : kDatagramLimit - 1);
  memcpy(buf.data(), data, static_cast<size_t>(len));
  // The first byte's low bit picks the transport: a UDP sender or a TCP
  // connection (answers to it reach nobody here).
  const uint16_t port = (data[0] & 1) ? 5000 : 0;
  Process_Server_Datagram(buf.data(), len, 0x0100007f, port);
  // The handlers on their own, as the TCP thread calls them for a line.
  memcpy(buf.data(), data, static_cast<size_t>(len));
  buf[static_cast<size_t>(len)] = 0;
  if (buf[0] == '{') {
    Process_Server_JSON(buf.data(), 0x0100007f, 5001);
  } else {
    Process_Server_MML(buf.data(), 0x0100007f, 5001);
  }
  for (int s : kSlots) drain(s);
  return 0;
}
