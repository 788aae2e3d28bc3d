// The per-frame costs of the sensor calibration tools: the magnetometer
// update with its cell search over a full set of cells, the gyro bias update
// of one sensor (nine per frame), and the oscillation detector's three calls
// per frame, with the clock moving at a frame rate and with it standing still
// (the pool-bound path).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "clock.h"
#include "gyro_bias.h"
#include "instance_records.h"
#include "mag_calib.h"
#include "motion_records.h"
#include "palm_motion.h"
#include "quat.h"
#include "random.h"
#include "support/random_orientation.h"

namespace {

constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;

struct MagInput {
  S_VECT m;
  S_QUAT q;
};

std::vector<MagInput> mag_inputs(int n) {
  std::vector<MagInput> in;
  uint32_t state = 5;
  for (int i = 0; i < n; ++i) {
    MagInput x;
    x.q = random_orientation(&state);
    S_VECT u;
    u.set(0.6, 0, -0.8);
    S_QUAT inv = quat_conj(x.q);
    Rotate_Vector(&u, &inv);
    x.m.set(std::round(120 + 400 * u.x), std::round(-80 + 350 * u.y), std::round(200 + 300 * u.z));
    in.push_back(x);
  }
  return in;
}

void BM_MagCalibUpdate(benchmark::State& st) {
  const std::vector<MagInput> in = mag_inputs(4096);
  auto c = std::make_unique<MAG_CALIB>();
  S_VECT out;
  for (const MagInput& x : in) Update_Mag_Calib(c.get(), &out, &x.m, &x.q);
  size_t i = 0;
  for (auto _ : st) {
    const MagInput& x = in[i++ & 4095];
    Update_Mag_Calib(c.get(), &out, &x.m, &x.q);
    benchmark::DoNotOptimize(out);
  }
  st.counters["coverage"] = c->coverage;
}
BENCHMARK(BM_MagCalibUpdate);

void BM_UpdateGyroBias(benchmark::State& st) {
  auto b = std::make_unique<GYRO_BIAS>();
  std::vector<S_VECT> acc(1024);
  std::vector<S_VECT> rate(1024);
  uint32_t state = 9;
  for (int i = 0; i < 1024; ++i) {
    acc[i].set(qx5_rand_r(&state) % 40 - 20, qx5_rand_r(&state) % 40 - 20, 2000);
    rate[i].set(60 + qx5_rand_r(&state) % 10, -24, 14);
  }
  size_t i = 0;
  for (auto _ : st) {
    const size_t k = i++ & 1023;
    Update_Gyro_Bias(b.get(), &acc[k], &rate[k], 2);
    benchmark::DoNotOptimize(b->bias);
  }
}
BENCHMARK(BM_UpdateGyroBias);

// step_ms 0: the clock stands still and the pool bound drops the oldest.
void BM_OscDetectorFrame(benchmark::State& st) {
  const int step_ms = static_cast<int>(st.range(0));
  clock_use_fake(kStart);
  auto d = std::make_unique<OSC_DETECTOR>();
  d->frequency = kVertOscHz;
  double t = 0;
  for (auto _ : st) {
    clock_advance_ms(step_ms);
    t += 0.005;
    Add_Osc_Sample(d.get(), 7 * std::sin(17.95 * t));
    benchmark::DoNotOptimize(Get_Osc_Amplitude(d.get()));
    benchmark::DoNotOptimize(Get_Osc_Phase(d.get()));
  }
  st.counters["window"] = d->count;
  clock_use_real();
}
BENCHMARK(BM_OscDetectorFrame)->Arg(5)->Arg(0);

void BM_PalmMotion(benchmark::State& st) {
  clock_use_fake(kStart);
  PALM_MOTION p;
  S_VECT a[2];
  a[0].set(8, -3, 1);
  a[1].set(0.5, 0.2, 0.1);
  size_t i = 0;
  for (auto _ : st) {
    clock_advance_ms(5);
    Update_Palm_Motion(&p, &a[(i++ >> 6) & 1], 0.005f);
    benchmark::DoNotOptimize(p.position);
  }
  clock_use_real();
}
BENCHMARK(BM_PalmMotion);

}  // namespace
