// The per-frame cost of the inertial fusion. The worst case is a frame in
// which all nine sensors bring new samples, every one at rest (so the
// accelerometer self-calibration runs) with a reading near 1 g (so the
// gravity fit runs) and early in a calibration (ten fit iterations per
// sensor); the gyro keeps turning the sensors away from their gravity, so
// every fit iteration takes a real step. The later, single-iteration frame,
// the glove's own central orientation and the gravity fit alone are measured
// beside it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "clock.h"
#include "fusion.h"
#include "instance_records.h"
#include "motion_records.h"

namespace {

constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;

struct FrameInput {
  S_VECT acc[kSensors];
  S_VECT rate[kSensors];
  double n[kSensors];
};

FrameInput nine_sensors() {
  FrameInput f;
  for (int i = 0; i < kSensors; ++i) {
    // A slightly tilted resting reading, about 1 g, and a steady turn.
    f.acc[i].set(150 + 10 * i, -200, 1980);
    f.rate[i].set(300, -150 + 20 * i, 80);
    f.n[i] = 2;
  }
  return f;
}

void run_frames(benchmark::State& state, int calib_frames) {
  clock_use_fake(kStart);
  auto m = std::make_unique<MOTION_DATA>();
  m->state.calib_frames = calib_frames;
  const FrameInput in = nine_sensors();
  // Settle the rest detection first, so that the self-calibration runs.
  for (int k = 0; k < 50; ++k) {
    FrameInput f = in;
    clock_advance_ms(5);
    Fuse_Finger_IMUs(m.get(), f.acc, f.rate, f.n, f.rate, f.n, 0);
  }
  for (auto _ : state) {
    FrameInput f = in;
    clock_advance_ms(5);
    Fuse_Finger_IMUs(m.get(), f.acc, f.rate, f.n, f.rate, f.n, 0);
    benchmark::DoNotOptimize(m->sensor_quat[8]);
  }
  state.counters["fit_error"] = m->state.fit_error[3];
  clock_use_real();
}

// Nine sensors, ten gravity-fit iterations each (calib_frames below 60).
void BM_Fuse_Nine_Sensors_Early(benchmark::State& state) { run_frames(state, 0); }
BENCHMARK(BM_Fuse_Nine_Sensors_Early);

// Nine sensors, one iteration each: the steady state after calibration.
void BM_Fuse_Nine_Sensors_Later(benchmark::State& state) { run_frames(state, 1000); }
BENCHMARK(BM_Fuse_Nine_Sensors_Later);

// The glove's own central orientation applied as increments, with its own
// gravity fit, the oscillation test and the palm motion.
void BM_Fuse_Central_Increments(benchmark::State& state) {
  clock_use_fake(kStart);
  auto m = std::make_unique<MOTION_DATA>();
  m->state.calib_frames = 1000;
  const float lin[3] = {0.5f, -0.2f, 1.0f};
  const float acc[3] = {0.3f, -0.4f, 9.7f};
  double angle = 0;
  for (auto _ : state) {
    angle += 0.01;
    S_QUAT q;
    q.set(std::cos(angle / 2), std::sin(angle / 2), 0, 0);
    S_VECT acc_out, rate_out;
    clock_advance_ms(5);
    Fuse_Central(m.get(), &q, 1, 0, lin, acc, 0.005f, &acc_out, &rate_out);
    benchmark::DoNotOptimize(q);
  }
  clock_use_real();
}
BENCHMARK(BM_Fuse_Central_Increments);

// One gravity fit with ten iterations, and one error evaluation.
void BM_Fit_Gravity_Ten(benchmark::State& state) {
  auto m = std::make_unique<MOTION_DATA>();
  m->state.calib_frames = 0;
  const S_VECT g{0.1, -0.1, 0.99};
  const S_QUAT start{0.98, 0.15, -0.1, 0.05};
  for (auto _ : state) {
    S_QUAT q = start;
    double e = 0;
    Fit_Gravity(m.get(), &q, &g, &e);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Fit_Gravity_Ten);

void BM_Gravity_Error(benchmark::State& state) {
  const S_VECT g{0.1, -0.1, 0.99};
  const S_QUAT q{0.98, 0.15, -0.1, 0.05};
  for (auto _ : state) {
    double e = Gravity_Error(&g, &q);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Gravity_Error);

}  // namespace
