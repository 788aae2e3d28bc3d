#pragma once
// The BlueZ backend of the ble seam, over D-Bus.
//
// Advertisements come from the object manager's InterfacesAdded and the
// devices' PropertiesChanged signals during a discovery filtered to LE; a
// device is reported only once a signal strength arrived during the scan
// (BlueZ keeps the names and service UUIDs of devices heard earlier). The
// glove's 128-bit service data section is rebuilt from the service UUID
// text. Connecting is Device1.Connect and waiting for ServicesResolved;
// characteristics are the GattCharacteristic1 objects under the device;
// notifications are StartNotify and the "Value" property changes; writes are
// WriteValue with type "request" or "command". A device whose connect fails
// is disconnected at once; closing always disconnects.
//
// Callbacks never run on the D-Bus dispatch thread: every advertisement,
// status change and notification goes through a queue to one worker thread,
// so a callback that waits for a lock never holds up the bus.
#include "ble.h"

extern const BLE_OPS kBleBluezOps;

// The bus the backend talks to: null or empty for the system bus (the
// default), else a bus address (a test's private bus). Drops the connection
// held so far.
void ble_bluez_use_bus(const char* address);

// The programs' choice: BlueZ when the system bus has a bluetooth daemon
// (the name org.bluez has an owner), else no backend. Returns 1 for BlueZ.
int ble_use_system_backend();
