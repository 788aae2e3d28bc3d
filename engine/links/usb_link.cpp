#include "usb_link.h"

#include "instance_records.h"
#include "link_stand_in.h"

void Run_USB_Link(INSTANCE_DATA* inst) {
  Run_Unavailable_Link(inst, 1, [](const INSTANCE_DATA* i) { return i->end_request != 0; });
}
