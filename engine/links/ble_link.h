#pragma once
// Link mode 3: the instance talks to its glove over Bluetooth LE itself
// (platform/ble.h), without the connector. The loop finds the nearest glove
// of the wanted hand in the table of advertisements heard (scanning when
// none is there), connects it by address, subscribes to its two
// characteristics, whose notifications go to the frame decoder, and writes
// the sequencer's records to the command characteristic, at most 20 bytes a
// write: with response during start-up, without while the glove runs.
#include <cstdint>

#include "ble.h"

struct INSTANCE_DATA;

// The connected glove of an instance. The device is closed (and so its
// handlers have ended) before the record is freed.
struct BLE_LINK {
  BLE_DEV* device = nullptr;
  int command_char = -1;  // characteristic index of the command records
  int data_char = -1;
  uint8_t connected = 0;  // written by the status handler
  INSTANCE_DATA* inst = nullptr;
};

// The link loop of mode 3, on the host thread; returns on the stop flag, or
// when end_request is set while daemon is 0.
void Run_BLE_Link(INSTANCE_DATA* inst);
// One scan of ms milliseconds whose answer goes to the clients: 1 done, 0
// when a scan of this process is running.
int Scan_BLE(INSTANCE_DATA* inst, int64_t ms);
// 1 when the instance has a glove address (configured or the best seen).
int Resolve_MAC_Via_BLE(INSTANCE_DATA* inst);
// 1 when the glove is connected and both characteristics notify.
int Connect_BLE(INSTANCE_DATA* inst);
// Writes of at most 20 bytes to the command characteristic; 1 when done.
int Write_BLE(INSTANCE_DATA* inst, const uint8_t* buf, int len);
int Write_BLE_No_Response(INSTANCE_DATA* inst, const uint8_t* buf, int len);

// The handlers the backend calls.
void On_BLE_Advert_Received(void* inst, const BLE_ADVERT& adv);
void On_BLE_Status_Changed(void* link, int connected);
void On_BLE_Value_Changed(void* inst, const uint8_t* data, int len);
