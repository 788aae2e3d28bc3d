// The one-off calibration frame: the hand has just been raised past 35
// degrees and the solver fits the offsets of sensors 1 to 8 over a full pose
// ring (49 poses). It runs under proc_mutex, so every glove of the process
// waits for it. With sensor noise of a degree or two the solver never gets
// below its stop value and runs all 100 iterations: that is the usual case,
// not the worst one.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "calibration.h"
#include "instance_records.h"
#include "motion_records.h"
#include "quat.h"
#include "random.h"

namespace {

S_QUAT axis(double x, double y, double z, double a) {
  const double n = std::sqrt(x * x + y * y + z * z);
  const double s = std::sin(a / 2) / n;
  return S_QUAT{std::cos(a / 2), x * s, y * s, z * s};
}

// A small random turn of up to noise_rad about a random axis.
S_QUAT jitter(uint32_t* seed, double noise_rad) {
  const double x = qx5_rand_r(seed) - 16383.5, y = qx5_rand_r(seed) - 16383.5, z = qx5_rand_r(seed) - 16383.5;
  return axis(x, y, z, noise_rad * qx5_rand_r(seed) / kRandMax);
}

// Sets the record to the frame before the raise completes: reference offsets
// taken, the ring holding the raising movement, the hand now at 40 degrees.
void prepare(MOTION_DATA* m, double noise_rad) {
  Reset_Motion_State(m);
  m->instance->save_calibration = 0;  // the file write is not part of the solve
  uint32_t seed = 7;
  double heading[kSensors];
  S_QUAT mount[kSensors];
  for (int i = 0; i < kSensors; ++i) {
    heading[i] = 0.7 * i - 2.5;
    mount[i] = axis(1, i, 2, 0.05 * i);
  }
  for (int i = 0; i < kSensors; ++i) {
    m->sensor_quat[i] = quat_mul_norm(axis(0, 0, 1, heading[i]), mount[i]);
    m->offsets[i] = quat_conj(m->sensor_quat[i]);
    m->state.fit_error[i] = 0.02;
  }
  m->state.calib_state = 1;
  m->state.calib_frames = 1000;
  const int poses = kCalibPoses - 1;
  for (int k = 1; k <= poses + 1; ++k) {
    const S_QUAT palm = axis(1, 0, 0, -0.7 * k / poses);
    for (int i = 0; i < kSensors; ++i) {
      const S_QUAT exact = quat_mul_norm(quat_mul_norm(axis(0, 0, 1, heading[i]), palm), mount[i]);
      m->sensor_quat[i] = quat_mul_norm(exact, jitter(&seed, noise_rad));
    }
    if (k <= poses) Add_Calib_Pose(m);
  }
}

void BM_CalibrationSolve(benchmark::State& st) {
  auto m = std::make_unique<MOTION_DATA>();
  const double noise = st.range(0) * 3.14159265358979 / 180;
  for (auto _ : st) {
    st.PauseTiming();
    prepare(m.get(), noise);
    st.ResumeTiming();
    Run_Calibration(m.get());
    if (m->state.calib_state != 2) st.SkipWithError("the raise was not taken");
    benchmark::DoNotOptimize(m->offsets);
  }
  st.SetLabel(noise > 0 ? "sensor noise, 100 iterations per sensor" : "exact poses");
}
BENCHMARK(BM_CalibrationSolve)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

// One evaluation of the solver's error over a full ring: eight of these per
// iteration, 100 iterations, eight sensors.
void BM_CalibMeanError(benchmark::State& st) {
  auto m = std::make_unique<MOTION_DATA>();
  prepare(m.get(), 0.03);
  const S_QUAT left, offset;
  for (auto _ : st) benchmark::DoNotOptimize(Calib_Mean_Error(m.get(), 3, &left, &offset));
}
BENCHMARK(BM_CalibMeanError);

}  // namespace
