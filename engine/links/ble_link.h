#pragma once
// Link mode 3: the glove over Bluetooth LE. Not built yet: its loop serves
// the clients and ends when end_request is set while daemon is 0, or on the
// stop flag.
struct INSTANCE_DATA;

void Run_BLE_Link(INSTANCE_DATA* inst);
