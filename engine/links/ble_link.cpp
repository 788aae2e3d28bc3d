#include "ble_link.h"

#include "instance_records.h"
#include "link_stand_in.h"

void Run_BLE_Link(INSTANCE_DATA* inst) {
  Run_Unavailable_Link(inst, 3, [](const INSTANCE_DATA* i) {
    return i->end_request != 0 && i->daemon == 0;
  });
}
