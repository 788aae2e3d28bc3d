// Advertisements into a small device table, then the scan answer built from
// it. Input: repeated advertisements, each an address byte, a signal byte, a
// time step byte and a section count, then per section its type, its length
// (as a backend might report it, up to 255) and up to 31 bytes. The answer
// must stay one strict JSON object that fits a datagram whatever the names
// hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ble_advert.h"
#include "json_check.h"
#include "text.h"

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
  // A buffer larger than a datagram: the answer still fits one.
  const size_t cap = 2 * kBleScanAnswerMax;
  std::unique_ptr<char[]> answer(new char[cap]);
  const size_t len = ble_scan_answer(t, now, kBleAnswerHead, answer.get(), cap);
  check(len + 1 <= kBleScanAnswerMax && answer[len] == '\0');
  // One JSON object as a strict reader takes it (UTF-8 included); a name's
  // bytes from 0x80 up stay only as whole UTF-8 characters from U+00A0 up,
  // every other one is written escaped (\u00XX).
  check(json_strict_object_with_type(answer.get(), len));
  for (size_t k = 0; k < len;) {
    const auto* b = reinterpret_cast<const unsigned char*>(answer.get() + k);
    if (b[0] < 0x80) {
      ++k;
      continue;
    }
    const size_t n = utf8_char_length(b);
    check(n > 0 && !(b[0] == 0xC2 && b[1] < 0xA0));
    k += n;
  }
  // An element for every glove seen, unless the datagram is full: a name
  // holds no quote, so only the format writes the start of one.
  int elements = 0;
  for (const char* e = answer.get(); (e = strstr(e, "{\"src\":\"")) != nullptr; ++e) ++elements;
  int seen = 0;
  for (int k = 0; k < count; ++k) seen += ble_device_seen(devices[k], now);
  check(elements <= seen);
  // An element takes at most about 310 characters.
  if (elements < seen) check(len + 1 + 400 > kBleScanAnswerMax);
  BLE_GUID g;
  if (size >= 16) memcpy(&g, data, sizeof g);
  char text[37];
  guid_to_text(g, text);
  // The text is the identifier itself: lower-case hexadecimal in its
  // groups, which read back give every field. A field written sign-extended,
  // in another width or order would not, even where the cut at 36
  // characters hides the length it took.
  auto hex = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t k = at; k < at + n; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      check(d >= 0);
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
  };
  check(text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-' && text[36] == '\0');
  check(hex(0, 8) == g.data1 && hex(9, 4) == g.data2 && hex(14, 4) == g.data3);
  for (size_t b = 0; b < 8; ++b) check(hex(b < 2 ? 19 + 2 * b : 24 + 2 * (b - 2), 2) == g.data4[b]);
  return 0;
}
