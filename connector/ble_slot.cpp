#include "ble_slot.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "ble.h"
#include "ble_advert.h"
#include "clock.h"
#include "device_slots.h"
#include "numtext.h"
#include "service.h"
#include "text.h"

namespace {

constexpr int kRequestTextMax = 511;
constexpr int kRequestWords = 5;
constexpr int kScanDefaultMs = 2000;
constexpr int kScanLongestMs = 30000;
constexpr int kScanAnswerMax = static_cast<int>(kBleScanAnswerMax);

// The connector's own table of heard devices, one for the process. Only
// this slot's thread scans, but the advertisements arrive on the backend's
// threads, so the table is reached through ble_advert's locked functions.
BLE_DEVICE g_devices[kMaxBleDevices];
int32_t g_device_count = 0;

BLE_TABLE connector_table() { return BLE_TABLE{g_devices, &g_device_count}; }

// Splits text in place at blanks into at most kRequestWords words.
int split_words(char* text, const char* words[kRequestWords]) {
  int n = 0;
  char* p = text;
  while (n < kRequestWords) {
    while (*p == ' ') ++p;
    if (!*p) break;
    words[n++] = p;
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = 0;
  }
  return n;
}

int scan_length_ms(int32_t requested) {
  if (requested < 1) return kScanDefaultMs;
  return requested > kScanLongestMs ? kScanLongestMs : requested;
}

// One scan of the adapter; returns the answer's length with its zero byte.
int scan(int32_t seq, int32_t requested, char* answer) {
  char head[64];
  format_text(head, sizeof head, "{\"type\":\"answer\",\"seq\":%d,\"data\":[", seq);
  ble_table_clear(connector_table());
  if (debug_level > 1) printfc("start BLE scan tmo=%d\n", requested);
  BLE_SCAN* watcher = nullptr;
  // An adapter that fails to scan ends the scan at once; the answer is
  // built from what the table holds all the same.
  if (ble_scan_start(On_Connector_BLE_Advert, nullptr, &watcher) > 0) {
    sleep_ms(scan_length_ms(requested));
    ble_scan_stop(&watcher);
  }
  const size_t n =
      ble_scan_answer(connector_table(), static_cast<int64_t>(microtime()), head, answer, kScanAnswerMax);
  return static_cast<int>(n) + 1;
}

void end_slot(int slot) {
  if (debug_level != 0) printfc("Device %d failure\n", slot);
  // The pipe first, so a request racing with the end is refused rather
  // than written where nobody reads.
  Close_Slot_Pipe(slot);
  lock();
  device_descriptions[slot].text[0] = 0;
  unlock();
  // Takes the pipe lock and then crt_mutex itself.
  Free_Device_Slot(slot);
}

}  // namespace

void On_Connector_BLE_Advert(void*, const BLE_ADVERT& adv) {
  if (debug_level > 1) printfc("BLE found %08llx\n", static_cast<unsigned long long>(adv.address));
  bool glove = false;
  const int index = ble_table_update(connector_table(), adv, static_cast<int64_t>(microtime()), &glove);
  BLE_DEVICE d;
  if (glove && debug_level > 1 && ble_table_entry(connector_table(), index, &d)) {
    d.name[kBleNameMax - 1] = 0;
    printfc("%s %d\n", d.name, static_cast<int>(adv.rssi));
  }
}

void Thread_QX5_BLE_Scan(void* arg) {
  const int slot = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (!Valid_Slot(slot)) return;
  if (!Open_Slot_Pipe(slot)) {
    end_slot(slot);
    return;
  }
  Set_Slot_Kind(slot, kKindBle);
  auto request = std::make_unique<uint8_t[]>(kPipeReadBuffer + 1);
  auto answer = std::make_unique<char[]>(kScanAnswerMax);
  for (;;) {
    int32_t seq = -1, address = 0;
    uint32_t port = 0;
    const int n = Read_Pipe_Message(device_slots[slot].pipe_read, &seq, &address, &port, request.get());
    if (n <= 0) break;
    char text[kRequestTextMax + 1];
    copy_text_n(text, sizeof text, reinterpret_cast<const char*>(request.get()), static_cast<size_t>(n));
    const char* words[kRequestWords] = {};
    const int count = split_words(text, words);
    int length = 0;
    if (count > 0 && text_equal_nocase(words[0], "{scan")) {
      length = scan(seq, count > 2 ? atoi_c(words[2]) : 0, answer.get());
    } else {
      copy_text(answer.get(), kScanAnswerMax, "ERROR");
      length = 6;
    }
    // Released before the answer goes out, so a client that asks again as
    // soon as it has its answer is not refused as still waiting.
    Release_Slot_Requester(slot, address, static_cast<uint16_t>(port));
    Send_Server_Reply(answer.get(), length, address, static_cast<uint16_t>(port));
    Slot_Request_Done(slot, address, static_cast<uint16_t>(port));
  }
  end_slot(slot);
}
