#include "instance_records.h"

#include "clock.h"

void Reset_Link_Session(INSTANCE_DATA* inst) {
  inst->connect_state = 0;
  inst->just_connected = 0;
  inst->phase = 0;
  inst->step = 0;
  inst->modules = 0;
  inst->phase_count = 0;
  inst->auto_calibration_count = 0;
  Forget_Frame_References(inst);
  if (inst->daemon < 1) inst->connect_request = 0;
  inst->link_start_time = static_cast<int64_t>(microtime());
}

void Forget_Frame_References(INSTANCE_DATA* inst) {
  inst->frame_refs = 0;
  inst->drop_count = 0;
  inst->gap_frames = 0;
}
