#pragma once
// The Bluetooth LE seam: advertisements of a scan, a device by address, its
// GATT characteristics, notifications, writes of at most 20 bytes and the
// connection status. Results are small integers: negative a failure, 0
// nothing, positive success. Callbacks run on the backend's threads; once a
// stop or close returns, no callback of that scan or device runs again.
//
// Backends: the simulated adapter (ble_sim.h) for tests and rigs. With no
// backend chosen every operation fails as an adapter that is not there.
#include <cstdint>

constexpr int kBleDeviceWriteMax = 20;
constexpr int kBleSectionMax = 31;
constexpr int kBleSectionsMax = 8;
constexpr int kBleCharacteristicsMax = 16;

// An advertisement's data section: the type byte and its bytes.
struct BLE_SECTION {
  uint8_t type = 0;
  uint8_t len = 0;
  uint8_t data[kBleSectionMax] = {};
};

struct BLE_ADVERT {
  uint64_t address = 0;  // 48 bits, the first byte of the text highest
  int16_t rssi = 0;
  int section_count = 0;
  BLE_SECTION sections[kBleSectionsMax];
};

// A 128-bit identifier as its text reads: a 32-bit, two 16-bit groups and
// eight bytes.
struct BLE_GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

using BleAdvertFn = void (*)(void* ctx, const BLE_ADVERT& adv);
using BleNotifyFn = void (*)(void* ctx, const uint8_t* data, int len);
using BleStatusFn = void (*)(void* ctx, int connected);

struct BLE_SCAN;
struct BLE_DEV;

// Active scan; fn runs for every advertisement heard until ble_scan_stop.
int ble_scan_start(BleAdvertFn fn, void* ctx, BLE_SCAN** out);
void ble_scan_stop(BLE_SCAN** scan);

// The device of an address: 1 with *out set, 0 no such device, negative an
// adapter failure. status runs on every change of the connection.
int ble_device_open(uint64_t address, BleStatusFn status, void* ctx, BLE_DEV** out);
// Connects and discovers the services within timeout_ms: 1 done, else the
// failure as a negative status.
int ble_device_services(BLE_DEV* dev, int timeout_ms);
// The characteristics found: fills up to cap identifiers, returns the count
// or a negative status.
int ble_device_characteristics(BLE_DEV* dev, BLE_GUID* out, int cap);
// Notifications of characteristic index (as listed) go to fn: 0 done, else
// the status the device gave.
int ble_device_subscribe(BLE_DEV* dev, int index, BleNotifyFn fn, void* ctx);
// A write of at most kBleDeviceWriteMax bytes: 0 done, else the status.
int ble_device_write(BLE_DEV* dev, int index, const uint8_t* data, int len, bool with_response);
// 1 connected, 0 not.
int ble_device_connected(BLE_DEV* dev);
// Disconnects and releases the device; clears *dev.
void ble_device_close(BLE_DEV** dev);
// 1 when the chosen backend has an adapter, 0 when none is there.
int ble_adapter_present();

// The operations of a backend.
struct BLE_OPS {
  int (*scan_start)(BleAdvertFn fn, void* ctx, BLE_SCAN** out);
  void (*scan_stop)(BLE_SCAN** scan);
  int (*device_open)(uint64_t address, BleStatusFn status, void* ctx, BLE_DEV** out);
  int (*device_services)(BLE_DEV* dev, int timeout_ms);
  int (*device_characteristics)(BLE_DEV* dev, BLE_GUID* out, int cap);
  int (*device_subscribe)(BLE_DEV* dev, int index, BleNotifyFn fn, void* ctx);
  int (*device_write)(BLE_DEV* dev, int index, const uint8_t* data, int len, bool with_response);
  int (*device_connected)(BLE_DEV* dev);
  void (*device_close)(BLE_DEV** dev);
  // 1 when the system has an adapter this backend can use, else 0.
  int (*adapter_present)();
};

// Chooses the backend for the process; null: none.
void ble_set_backend(const BLE_OPS* ops);
const BLE_OPS* ble_backend();

extern const BLE_OPS kBleSimOps;
