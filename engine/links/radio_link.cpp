#include "radio_link.h"

#include "link_stand_in.h"

void Run_RF_Link(INSTANCE_DATA* inst) { Run_Unavailable_Link(inst, 0, nullptr); }
