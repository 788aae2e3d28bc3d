/*
 * Keeps the table of devices heard over Bluetooth LE and builds the scan answer from it. An
 * advertisement comes in through Parse_BLE_Advert or straight through ble_table_update, which
 * finds or makes the entry for its address and, if the glove's marker is there, fills in type,
 * battery and the fw bytes. Readers take copies under g_table_mutex, the one lock all tables
 * share, and format them after it is released. ble_scan_answer works on such a copy and writes the
 * entries that ble_device_seen accepts.
 */
#include "ble_advert.h"

#include <cstring>
#include <mutex>

#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "text.h"

namespace {

// One lock for every table of the process: entries are written by the
// backend's scan thread and read by the link and the clients.
std::mutex g_table_mutex;

// Compared with the first seven bytes of the UUID section. Behind them stand the type (byte 7),
// the two fw bytes (8 and 9), the battery (10) and kBleGloveMarker (11).
constexpr uint8_t kMarker[7] = {0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01};

}  // namespace

int ble_table_update(BLE_TABLE t, const BLE_ADVERT& adv, int64_t now, bool* glove) {
  *glove = false;
  const uint8_t* uuid = nullptr;
  int uuid_len = 0;
  const BLE_SECTION* name = nullptr;
  const int sections = adv.section_count < kBleSectionsMax ? adv.section_count : kBleSectionsMax;
  for (int i = 0; i < sections; ++i) {
    const BLE_SECTION& s = adv.sections[i];
    if (s.len > kBleSectionMax) continue;
    // A later section of the same kind replaces an earlier one. A name of 32 bytes or more is
    // passed over, as its zero byte would not fit.
    if (s.type == kBleSectionUuid128 && s.len <= 16) {
      uuid = s.data;
      uuid_len = s.len;
    } else if (s.type == kBleSectionName && s.len < kBleNameMax) {
      name = &s;
    }
  }

  std::lock_guard<std::mutex> lock(g_table_mutex);
  int count = *t.count;
  // A count outside the table is treated as an empty table, so no index below runs past
  // kMaxBleDevices.
  if (count < 0 || count > kMaxBleDevices) count = *t.count = 0;
  int index = -1;
  int stale = -1;
  for (int i = 0; i < count; ++i) {
    if (t.devices[i].address == adv.address) {
      index = i;
      break;
    }
    // The first entry silent for more than 30 s is remembered, but the search goes on: the address
    // itself may stand further down.
    if (stale < 0 && now - t.devices[i].last_seen > kBleSeenUs) stale = i;
  }
  const bool fresh = index < 0;
  if (fresh) {
    // Silent entries are reused before the table grows, so -1 is returned only when every one of
    // the kMaxBleDevices entries was heard within the last 30 s.
    if (stale >= 0) {
      index = stale;
    } else if (count < kMaxBleDevices) {
      index = count;
      t.devices[index] = BLE_DEVICE{};
      *t.count = count + 1;
    } else {
      return -1;
    }
  }
  BLE_DEVICE& d = t.devices[index];
  if (name || !fresh) {
    const int n = name ? name->len : 0;
    for (int k = 0; k < n; ++k) {
      const unsigned char c = name->data[k];
      d.name[k] = c == 0 ? '\0' : (json_unsafe_char(c) ? '_' : static_cast<char>(c));
    }
    d.name[n] = '\0';
  }
  // 0xFF keeps a new entry from counting as a glove until the marker is found below. A known entry
  // is not reset: an advertisement without the UUID leaves its type, battery and fw as they were.
  if (fresh) {
    d.type = 0xFF;
    d.marker = 0xFF;
    d.fw[0] = d.fw[1] = 0xFF;
  }
  d.address = adv.address;
  d.rssi = adv.rssi;
  d.last_seen = now;
  // uuid[11] is the last byte read here, hence the minimum of 12.
  if (uuid && uuid_len >= 12 && memcmp(uuid, kMarker, sizeof kMarker) == 0 &&
      uuid[11] == kBleGloveMarker) {
    d.marker = kBleGloveMarker;
    d.type = uuid[7];
    d.battery = uuid[10];
    d.fw[0] = uuid[8];
    d.fw[1] = uuid[9];
    *glove = true;
  }
  return index;
}

bool ble_device_seen(const BLE_DEVICE& d, int64_t now) {
  // An entry exactly 30,000,000 us old is no longer seen, while ble_table_update reuses it only
  // from the next microsecond on.
  return now - d.last_seen < kBleSeenUs && d.marker == kBleGloveMarker;
}

int ble_table_copy(BLE_TABLE t, BLE_DEVICE* out, int cap) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  int n = *t.count;
  if (n < 0) n = 0;
  if (n > cap) n = cap;
  for (int i = 0; i < n; ++i) out[i] = t.devices[i];
  return n;
}

void ble_table_clear(BLE_TABLE t) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  *t.count = 0;
}

bool ble_table_entry(BLE_TABLE t, int index, BLE_DEVICE* out) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  // The table may have been cleared since the caller got its index, so the index is checked again
  // under the lock; -1 is refused here too.
  if (index < 0 || index >= *t.count) return false;
  *out = t.devices[index];
  return true;
}

void ble_address_text(uint64_t a, char out[18]) {
  format_text(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((a >> 40) & 0xFF),
              static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
              static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
              static_cast<unsigned>(a & 0xFF));
}

size_t ble_scan_answer(BLE_TABLE t, int64_t now, const char* head, char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  out[0] = '\0';
  static thread_local BLE_DEVICE copy[kMaxBleDevices];
  const int n = ble_table_copy(t, copy, kMaxBleDevices);
  // The answer and its zero byte make one datagram; the tail always has room.
  const size_t room = (cap < kBleScanAnswerMax ? cap : kBleScanAnswerMax) - 1;
  constexpr char kTail[] = "]}";
  const size_t tail = sizeof kTail - 1;
  size_t len = 0;
  // The tail's two characters are held back in each test: with a room of 65506, head and entries
  // together may reach 65504.
  auto fits = [&](size_t k) { return len + k + tail <= room; };
  auto put = [&](const char* text, size_t k) {
    memcpy(out + len, text, k);
    len += k;
  };
  const size_t head_len = strlen(head);
  if (!fits(head_len)) return 0;
  put(head, head_len);
  // Becomes a comma only once an entry has been written, so gloves left out before the first one
  // leave no stray comma.
  const char* sep = "";
  for (int i = 0; i < n; ++i) {
    const BLE_DEVICE& d = copy[i];
    if (!ble_device_seen(d, now)) continue;
    char src[18];
    ble_address_text(d.address, src);
    char raw[kBleNameMax];
    memcpy(raw, d.name, sizeof raw);
    raw[kBleNameMax - 1] = '\0';
    // An advertised name may hold any bytes from 0x80 up.
    char name[6 * kBleNameMax];
    json_escape_text(name, sizeof name, raw);
    const char kind = d.type == 1 ? 'L' : d.type == 2 ? 'R' : d.type == 3 ? 'M' : ' ';
    char element[512];
    const bool whole = format_fits(element, sizeof element,
                                   "%s{\"src\":\"%s\",\"device\":\"QX5\",\"name\":\"%s\",\"rssi\":\"%d\",\"type\":\"%c\","
                                   "\"flags\":\"%02X\",\"battery\":\"%d\",\"fw\":\"%02x%02x\"}",
                                   sep, src, name, d.rssi, kind, d.marker, d.battery, d.fw[0], d.fw[1]);
    const size_t k = strlen(element);
    // A glove that does not fit is left out whole; a later one may still.
    if (!whole || !fits(k)) continue;
    put(element, k);
    sep = ",";
  }
  put(kTail, tail);
  out[len] = '\0';
  return len;
}

// Connect_BLE compares this text byte for byte with the UUID constants, so the lower case and the
// grouping must stay.
void guid_to_text(const BLE_GUID& g, char out[37]) {
  format_text(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
              g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
              g.data4[7]);
}

BLE_TABLE instance_ble_table(INSTANCE_DATA* inst) {
  return BLE_TABLE{inst->ble_devices, &inst->ble_device_count};
}

void Parse_BLE_Advert(INSTANCE_DATA* inst, const BLE_ADVERT& adv) {
  bool glove = false;
  const int index =
      ble_table_update(instance_ble_table(inst), adv, static_cast<int64_t>(microtime()), &glove);
  BLE_DEVICE d;
  if (glove && ble_table_entry(instance_ble_table(inst), index, &d)) {
    d.name[kBleNameMax - 1] = '\0';
    print_debug(inst, 3, "%s %d\n", d.name, static_cast<int>(adv.rssi));
  }
}
