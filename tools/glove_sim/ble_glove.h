#pragma once
// The glove as a Bluetooth LE peripheral of the simulated adapter: it
// advertises the glove's marker with its hand, firmware and battery, offers
// the command characteristic (index 0, written with records, notifying) and
// the data characteristic (index 1, notifying), answers the records written
// to it as the glove does and notifies one radio frame per frame time of the
// process clock while it streams (answers go out first): from the first
// write on, until the host has written nothing for a second.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ble_sim.h"
#include "glove_device.h"

namespace glove_sim {

struct BLE_GLOVE {
  std::mutex m;  // everything below; the adapter's threads call in
  GLOVE_SIM sim;
  GLOVE_DEVICE device;
  std::string name;
  int16_t rssi = -60;
  uint64_t start_us = 0;  // process clock at glove time 0
  double next_frame_t = 0;
  std::deque<std::vector<uint8_t>> answers;
  int writes_with_response = 0;
  int writes_without_response = 0;
  std::vector<std::vector<uint8_t>> writes;  // every write, as written
  int slot = -1;                             // the adapter's peripheral index
};

void ble_glove_init(BLE_GLOVE* g, const GLOVE_CONFIG& cfg, const HAND_SCENARIO* scenario,
                    const char* name, int16_t rssi);
// The glove's advertisement as the adapter hears it.
BLE_ADVERT ble_glove_advert(BLE_GLOVE* g);
// Registers the glove with the simulated adapter; returns the slot.
int ble_glove_attach(BLE_GLOVE* g);

}  // namespace glove_sim
