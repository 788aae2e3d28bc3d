#include "ble_slot.h"

#include <cstdint>

#include "device_slots.h"

// Scans are not served yet: the slot gives itself up as a failed device
// does, so clients asking it see no adapter rather than a silent one.
void Thread_QX5_BLE_Scan(void* arg) {
  const int slot = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (!Valid_Slot(slot)) return;
  if (debug_level != 0) printfc("Device %d failure\n", slot);
  lock();
  device_descriptions[slot].text[0] = 0;
  Free_Device_Slot(slot);
  unlock();
}
