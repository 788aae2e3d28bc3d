#pragma once
// The simulated adapter of the ble seam: peripherals registered here
// advertise to every scan (about every 100 ms of real time), and a device
// opened on one's address reaches it: writes go to on_write at once, its
// notifications are taken with take about every millisecond and delivered
// on the device's own thread. Failures can be injected per peripheral.
#include <cstdint>

#include "ble.h"

struct BLE_SIM_PERIPHERAL {
  void* ctx = nullptr;
  // Advertised as it stands (the address and signal are the ones here).
  BLE_ADVERT advert;
  int char_count = 0;
  BLE_GUID chars[kBleCharacteristicsMax];
  // A write to characteristic index; 0 taken, else the status to report.
  int (*on_write)(void* ctx, int index, const uint8_t* data, int n, bool with_response) = nullptr;
  // The next notification, on characteristic *index; 0 when none now.
  int (*take)(void* ctx, int* index, uint8_t* buf, int cap) = nullptr;
  uint32_t fail_mask = 0;
  // Each step of a connect (services, characteristics, a subscription)
  // takes this long in real time first, as on an adapter that is slow to
  // answer.
  int call_ms = 0;
};

constexpr uint32_t kBleSimFailServices = 1u << 0;   // service discovery fails
constexpr uint32_t kBleSimFailSubscribe = 1u << 1;  // notify subscription refused
constexpr uint32_t kBleSimFailNotify = 1u << 2;     // notifications stop
constexpr uint32_t kBleSimFailWrite = 1u << 3;      // writes fail
constexpr uint32_t kBleSimSilent = 1u << 4;         // not advertising
constexpr uint32_t kBleSimFailCharacteristics = 1u << 5;  // listing characteristics fails
constexpr uint32_t kBleSimFailSubscribeLast = 1u << 6;    // the last characteristic's subscription refused
constexpr int kBleSimStatusFailed = 3;              // status of a refused step

// Adds a peripheral; returns its index, -1 when full. Its ctx must outlive
// ble_sim_clear.
int ble_sim_add(const BLE_SIM_PERIPHERAL& p);
// Removes every peripheral; devices still open see their link drop.
void ble_sim_clear();
void ble_sim_set_fail(int index, uint32_t mask);
void ble_sim_set_rssi(int index, int16_t rssi);
// The peripheral offers only its first count characteristics.
void ble_sim_set_char_count(int index, int count);
void ble_sim_set_call_ms(int index, int ms);
// The link of an open device on that peripheral drops: its status handler
// hears 0 and nothing more reaches it.
void ble_sim_drop(int index);
