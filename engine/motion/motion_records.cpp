#include "motion_records.h"

#include "instance_records.h"

void Clear_Osc_Detector(OSC_DETECTOR* d) {
  d->head = 0;
  d->tail = 0;
  d->count = 0;
  // The sums describe the samples in the window; an empty window has none.
  d->sum_sin = 0;
  d->sum_cos = 0;
}

MOTION_DATA::MOTION_DATA() {
  Reset_Motion_State(this);
  instance = new INSTANCE_DATA();
  instance->motion = this;
}

MOTION_DATA::~MOTION_DATA() {
  if (instance) {
    // A stream the instance opened for its own log ("debug_file") dies with
    // it; one the host handed over (standard output, the plug-in's file)
    // belongs to the host.
    if (instance->log_owned && instance->log_stream) fclose(instance->log_stream);
    instance->log_stream = nullptr;
    instance->log_owned = false;
    delete instance;
    instance = nullptr;
  }
  // The network layers free their own arrays; the detectors' sample pools
  // are fixed arrays inside this object and need nothing.
}

void Reset_Motion_State(MOTION_DATA* m) {
  m->state = MOTION_STATE{};
  for (GYRO_BIAS& b : m->gyro_bias) b = GYRO_BIAS{};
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
