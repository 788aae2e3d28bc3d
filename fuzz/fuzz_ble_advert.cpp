// Advertisements into a small device table, then the scan answer built from
// it. Input: repeated advertisements, each an address byte, a signal byte, a
// time step byte and a section count, then per section its type, its length
// (as a backend might report it, up to 255) and up to 31 bytes. The answer
// must stay one JSON object whatever the names hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ble_advert.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BLE_DEVICE devices[kMaxBleDevices];
  int32_t count = 0;
  BLE_TABLE t{devices, &count};
  int64_t now = 1'000'000'000;
  size_t p = 0;
  while (p + 4 <= size) {
    BLE_ADVERT a;
    a.address = data[p];
    a.rssi = static_cast<int8_t>(data[p + 1]);
    now += static_cast<int64_t>(data[p + 2]) * 1'000'000;
    a.section_count = data[p + 3] % (kBleSectionsMax + 2);
    p += 4;
    for (int s = 0; s < a.section_count && s < kBleSectionsMax && p + 2 <= size; ++s) {
      a.sections[s].type = data[p];
      a.sections[s].len = data[p + 1];
      p += 2;
      const size_t n = a.sections[s].len < kBleSectionMax ? a.sections[s].len : kBleSectionMax;
      const size_t have = size - p < n ? size - p : n;
      memcpy(a.sections[s].data, data + p, have);
      p += have;
    }
    bool glove = false;
    const int i = ble_table_update(t, a, now, &glove);
    check(i >= -1 && i < count && count <= kMaxBleDevices);
    if (i >= 0) check(devices[i].address == a.address && memchr(devices[i].name, 0, kBleNameMax));
  }
  const size_t cap = 64 * 1024;
  std::unique_ptr<char[]> answer(new char[cap]);
  const size_t len = ble_scan_answer(t, now, kBleAnswerHead, answer.get(), cap);
  check(len < cap && answer[len] == '\0');
  // Quotes come in pairs and nothing but the format adds braces.
  int quotes = 0, open = 0;
  for (size_t k = 0; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(answer[k]);
    check(c >= 32 && c != '\\');
    if (c == '"') ++quotes;
    if (c == '{' && quotes % 2 == 0) ++open;
  }
  check(quotes % 2 == 0);
  check(open == 1 + [&] {
    int seen = 0;
    for (int k = 0; k < count; ++k) seen += ble_device_seen(devices[k], now);
    return seen;
  }());
  BLE_GUID g;
  if (size >= 16) memcpy(&g, data, sizeof g);
  char text[37];
  guid_to_text(g, text);
  check(strlen(text) == 36);
  return 0;
}
