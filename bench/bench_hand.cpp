// The per-frame cost of the hand model. The worst case is a calibrated glove
// with the constraints running, every finger strongly bent (so the bent
// references follow and correct every frame) and a pending heading
// correction that turns all nine sensors and the central history. The same
// pose before calibration (angles and gestures only) is measured beside it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "clock.h"
#include "hand_model.h"
#include "instance_records.h"
#include "motion_records.h"

namespace {

constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;
constexpr double kDeg = 3.14159265358979323846 / 180;

S_QUAT turn(double ax, double ay, double az, double deg) {
  S_QUAT q;
  q.set(std::cos(deg * kDeg / 2), ax * std::sin(deg * kDeg / 2), ay * std::sin(deg * kDeg / 2),
        az * std::sin(deg * kDeg / 2));
  return q;
}

// The palm tilted and turned, fingers bent 110 to 140 degrees with some
// spread, the thumb bent, wrist and shoulder bent.
void bent_hand(MOTION_DATA* m) {
  S_QUAT palm = turn(0, 0, 1, 35);
  S_QUAT tilt = turn(1, 0, 0, -20);
  Mult_Quat_Norm(&palm, &tilt, &palm);
  m->calibrated_quat[0] = palm;
  for (int k = 1; k < kSensors; ++k) {
    S_QUAT spread = turn(0, 0, 1, 2.0 * k - 9);
    S_QUAT bend = turn(1, 0, 0, k >= 3 && k <= 6 ? 100 + 10.0 * k : 25 + 5.0 * k);
    S_QUAT rel;
    Mult_Quat_Norm(&spread, &bend, &rel);
    Mult_Quat_Norm(&palm, &rel, &m->calibrated_quat[k]);
  }
  for (int k = 0; k < kSensors; ++k) {
    m->sensor_quat[k] = m->calibrated_quat[k];
    m->smooth_quat[k] = m->calibrated_quat[k];
    m->lin_accel[k].set(0.1 * k, -0.2, 0.3);
  }
}

void run_frames(benchmark::State& state, int calib_state) {
  clock_use_fake(kStart);
  auto m = std::make_unique<MOTION_DATA>();
  m->instance->hand_kind = 2;
  m->instance->hand_sign = 1;
  m->state.calib_state = calib_state;
  bent_hand(m.get());
  double counts[kSensors];
  for (double& c : counts) c = 2;
  for (auto _ : state) {
    m->state.yaw_correction = state.range(0) ? 0.001 : 0;
    clock_advance_ms(5);
    Update_Hand_Model(m.get(), counts);
    benchmark::DoNotOptimize(m->state.gests[3]);
  }
  state.counters["bend_3"] = m->joint_angles[3].z;
  clock_use_real();
}

// Calibrated: heading correction, bent references, constraints, angles.
void BM_HandModelCalibrated(benchmark::State& state) { run_frames(state, 2); }
BENCHMARK(BM_HandModelCalibrated)->Arg(1)->Arg(0);

// Before calibration: relative orientations, angles and gestures only.
void BM_HandModelAnglesOnly(benchmark::State& state) { run_frames(state, 0); }
BENCHMARK(BM_HandModelAnglesOnly)->Arg(0);

}  // namespace
