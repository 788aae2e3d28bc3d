#pragma once
// The glove's Bluetooth LE advertisement, the table of devices heard (one per
// instance, one in the connector) and the scan answer built from it. Shared
// by the engine's link and the connector's adapter slot.
#include <cstddef>
#include <cstdint>

#include "ble.h"
#include "client_records.h"

struct INSTANCE_DATA;

constexpr int64_t kBleSeenUs = 30'000'000;
constexpr uint8_t kBleGloveMarker = 0x42;
constexpr uint8_t kBleSectionUuid128 = 0x07;
constexpr uint8_t kBleSectionName = 0x09;
constexpr int kBleNameMax = 32;
constexpr char kBleCommandUuid[] = "0000ff01-0000-1000-8000-00805f9b34fb";
constexpr char kBleDataUuid[] = "0000ff02-0000-1000-8000-00805f9b34fb";

// A table of heard devices with its count. Reads and writes go through the
// functions here, which hold the table's lock for their short work.
struct BLE_TABLE {
  BLE_DEVICE* devices;
  int32_t* count;
};

// Enters one advertisement heard at now (microseconds); returns the entry's
// index, -1 when the table is full. *glove tells whether it carried the
// glove's marker. The name is stored with characters that could end or
// escape a JSON string replaced by '_'.
int ble_table_update(BLE_TABLE t, const BLE_ADVERT& adv, int64_t now, bool* glove);

// Whether an entry is a glove heard less than 30 s before now.
bool ble_device_seen(const BLE_DEVICE& d, int64_t now);

// A copy of the table taken under its lock; returns the count copied.
int ble_table_copy(BLE_TABLE t, BLE_DEVICE* out, int cap);

// One entry taken under the lock; false when index is not in the table.
bool ble_table_entry(BLE_TABLE t, int index, BLE_DEVICE* out);

// The engine's scan answer head; the connector's carries the request's seq.
constexpr char kBleAnswerHead[] = "{\"type\":\"answer\",\"data\":[";

// The scan answer with its zero byte fits one UDP datagram (IPv4's largest
// payload): 256 gloves with names of bytes from 0x80 up, each written as
// six characters, would take about 78,000.
constexpr size_t kBleScanAnswerMax = 65507;

// The scan answer: head, then every glove seen in table order, then "]}".
// Returns the length. The answer with its zero byte fits into cap and
// kBleScanAnswerMax: a glove whose entry does not fit is left out whole, so
// the answer always closes. A head that leaves no room for "]}" gives 0
// (out empty).
size_t ble_scan_answer(BLE_TABLE t, int64_t now, const char* head, char* out, size_t cap);

// Empties the table (count 0) under its lock.
void ble_table_clear(BLE_TABLE t);

// The address as "aa:bb:cc:dd:ee:ff", the most significant byte first.
void ble_address_text(uint64_t address, char out[18]);

// The identifier as lower-case grouped hexadecimal, no braces.
void guid_to_text(const BLE_GUID& g, char out[37]);

// The instance's table; logs a glove at level 3 with its name and signal.
void Parse_BLE_Advert(INSTANCE_DATA* inst, const BLE_ADVERT& adv);
BLE_TABLE instance_ble_table(INSTANCE_DATA* inst);
