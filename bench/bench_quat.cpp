// The math runs for all nine sensors on every glove frame and thousands of
// times a frame in the calibration searches; each benchmark covers one
// frame's worth (nine sensors) per iteration.
#include <benchmark/benchmark.h>

#include <cmath>

#include "quat.h"

namespace {

constexpr int kSensors = 9;

struct Frame {
  S_QUAT q[kSensors];
  S_QUAT d[kSensors];
  S_QUAT r[kSensors];
  S_VECT v[kSensors];
  S_VECT rate[kSensors];

  Frame() {
    for (int k = 0; k < kSensors; ++k) {
      const double a = 0.1 + 0.3 * k;
      q[k].set(std::cos(a), 0.6 * std::sin(a), 0, 0.8 * std::sin(a));
      d[k].set(std::cos(a / 7), 0, std::sin(a / 7), 0);
      v[k].set(1 + k, -0.5 * k, 0.25);
      rate[k].set(120 + k, -40.0 * k, 17);
    }
  }
};

void BM_Mult_Quat(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    for (int k = 0; k < kSensors; ++k) Mult_Quat(&f.q[k], &f.d[k], &f.r[k]);
    benchmark::DoNotOptimize(f.r);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSensors);
}
BENCHMARK(BM_Mult_Quat);

void BM_Rotate_Vector(benchmark::State& state) {
  Frame f;
  S_VECT out[kSensors];
  for (auto _ : state) {
    for (int k = 0; k < kSensors; ++k) {
      out[k] = f.v[k];
      Rotate_Vector(&out[k], &f.q[k]);
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSensors);
}
BENCHMARK(BM_Rotate_Vector);

void BM_Integrate_Gyro(benchmark::State& state) {
  Frame f;
  // One 5 ms frame of a 16.4 LSB/(deg/s) gyro.
  const double scale = 0.005 / 16.4 * 3.14159265359 / 180;
  for (auto _ : state) {
    // q stays a unit quaternion: every step renormalises it.
    for (int k = 0; k < kSensors; ++k) Integrate_Gyro(&f.q[k], &f.rate[k], scale, 1);
    benchmark::DoNotOptimize(f.q);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSensors);
}
BENCHMARK(BM_Integrate_Gyro);

void BM_Blend_Quat(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    // Blending towards a fixed target converges but never leaves unit norm.
    for (int k = 0; k < kSensors; ++k) Blend_Quat(&f.q[k], &f.d[k], 0.02);
    benchmark::DoNotOptimize(f.q);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSensors);
}
BENCHMARK(BM_Blend_Quat);

}  // namespace
