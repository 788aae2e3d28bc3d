// What the connector sends a processing instance, through every reader of
// the radio and USB links: the answer frame check and its link status
// records, the scan answer, the "mml_req" answer, the hexadecimal of a
// "send_data" answer, and the wired device's LIST, SCAN, DEVICE and command
// answers (zero-separated lines). The first input byte picks the hand.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "radio_link.h"
#include "usb_link.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int hand = data[0] % 4;
  const uint8_t* body = data + 1;
  const int n = static_cast<int>(size - 1 > 100000 ? 100000 : size - 1);
  const uint8_t mac[6] = {n > 0 ? body[0] : uint8_t{0}, 1, 2, 3, 4, 5};

  const int at = Check_Answer_Frame(body, n, mac);
  check(at == -1 || (at == 8 && n >= 9));
  LINK_STATUS st;
  Read_Link_Status(body, n, &st);

  const std::string text(reinterpret_cast<const char*>(body), static_cast<size_t>(n));
  char src[64];
  int32_t rssi = 0, battery = 0;
  if (Pick_Scanned_Glove(text.c_str(), hand, src, sizeof src, &rssi, &battery)) check(strlen(src) < sizeof src);
  Mml_Answer_Ok(text.c_str());
  uint8_t frame[256];
  check(Decode_Link_Hex(text.c_str(), frame, sizeof frame) <= static_cast<int>(sizeof frame));

  const int slot = Parse_List_Answer(text.data(), n, hand);
  check(slot >= -1);
  Command_Answer_Ok(text.data(), n);
  int32_t module = 0, h = 0;
  uint32_t word = 0;
  uint64_t id = 0;
  double vb = 0, vp = 0;
  Parse_Scan_Answer(text.c_str(), &module, &word, &id);
  Parse_Device_Answer(text.c_str(), &vb, &vp, &h);
  return 0;
}
