#include "motion_records.h"

#include <cstring>
#include <memory>

#include "instance_records.h"

void Clear_Osc_Detector(OSC_DETECTOR* d) {
  d->head = 0;
  d->tail = 0;
  d->count = 0;
  // The sums describe the samples in the window; an empty window has none.
  d->sum_sin = 0;
  d->sum_cos = 0;
}

namespace {

// A stream the instance opened for its own log ("debug_file") dies with it;
// one the host handed over (standard output, the plug-in's file) belongs to
// the host.
void drop_log_stream(INSTANCE_DATA* inst) {
  if (inst->log_owned && inst->log_stream) fclose(inst->log_stream);
  inst->log_stream = nullptr;
  inst->log_owned = false;
}

}  // namespace

MOTION_DATA::MOTION_DATA() : MOTION_DATA(new INSTANCE_DATA()) {}

MOTION_DATA::MOTION_DATA(INSTANCE_DATA* own) {
  Reset_Motion_State(this);
  instance = own;
  instance->motion = this;
}

MOTION_DATA::~MOTION_DATA() {
  if (instance) {
    drop_log_stream(instance);
    delete instance;
    instance = nullptr;
  }
  // The network layers free their own arrays; the detectors' sample pools
  // are fixed arrays inside this object and need nothing.
}

void Reset_Records(MOTION_DATA* m) {
  INSTANCE_DATA* inst = m->instance;
  if (!inst) return;
  drop_log_stream(inst);
  m->instance = nullptr;
  std::destroy_at(m);
  std::destroy_at(inst);
  // Zeroed storage first, so that not even padding keeps a byte of before.
  memset(static_cast<void*>(inst), 0, sizeof *inst);
  memset(static_cast<void*>(m), 0, sizeof *m);
  std::construct_at(inst);
  std::construct_at(m, inst);
}

void Reset_Motion_State(MOTION_DATA* m) {
  // Built in place rather than copied from a temporary, which would carry
  // the temporary's padding bytes in.
  std::construct_at(&m->state);
  for (GYRO_BIAS& b : m->gyro_bias) std::construct_at(&b);
  m->hand_pose_pos = S_VECT{};
  // Until a client sends a pose for this connection, it reads as all zeros.
  m->hand_pose = S_QUAT{0, 0, 0, 0};
  m->hand_pose_time = 0;

  for (S_QUAT& q : m->offsets) q = S_QUAT{};
  for (S_VECT& v : m->accel_min) v = S_VECT{-2000, -2000, -2000};
  for (S_VECT& v : m->accel_max) v = S_VECT{2000, 2000, 2000};
  m->vert_osc.frequency = kVertOscHz;
  m->second_osc.frequency = kSecondOscHz;
}
