// The per-frame cost of the magnetic heading drift. The worst case is a
// calibrated glove with "mag" set whose hand keeps turning: every frame
// stores a new entry, the ring is full, the grid search scores all 216
// candidates over every grouped entry and the heading is taken. Beside it:
// the same frame without "mag" (sampling only) and the search alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "instance_records.h"
#include "mag_drift.h"
#include "motion_records.h"
#include "quat.h"

namespace {

constexpr int kTour = 64;

struct Tour {
  S_QUAT q[kTour];
  S_VECT r[kTour];
};

// Orientations about all three axes, each far from the one before, and the
// readings of a 500-unit field with a hard-iron offset, in whole units.
Tour make_tour() {
  static const double axes[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                    {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
  const S_VECT field{0, 300, -400};
  const S_VECT pivot{40, -25, 60};
  Tour t;
  for (int k = 0; k < kTour; ++k) {
    const double* a = axes[k % 6];
    const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double angle = (k % 2 == 0 ? 1.2 : -1.1) + 0.05 * (k % 7);
    const double s = std::sin(angle / 2) / n;
    t.q[k].set(std::cos(angle / 2), a[0] * s, a[1] * s, a[2] * s);
    S_QUAT inv = quat_conj(t.q[k]);
    S_VECT b = field;
    Rotate_Vector(&b, &inv);
    t.r[k].set(std::nearbyint(b.x + pivot.x), std::nearbyint(b.y + pivot.y),
               std::nearbyint(b.z + pivot.z));
  }
  return t;
}

std::unique_ptr<MOTION_DATA> calibrated(uint8_t mag) {
  auto m = std::make_unique<MOTION_DATA>();
  m->state.calib_frames = 601;
  m->state.calib_state = 2;
  m->instance->mag = mag;
  return m;
}

void frame(MOTION_DATA* m, const Tour& t, int k) {
  m->central_smooth = t.q[k % kTour];
  m->sensor_quat[0] = t.q[k % kTour];
  const S_VECT& r = t.r[k % kTour];
  Update_Arm_Pivot(m, r.x, r.y, r.z);
}

void run_frames(benchmark::State& state, uint8_t mag) {
  const Tour t = make_tour();
  auto m = calibrated(mag);
  int k = 0;
  for (; k < 100; ++k) frame(m.get(), t, k);  // full ring, pivot found
  for (auto _ : state) {
    frame(m.get(), t, k++);
    benchmark::DoNotOptimize(m->state.yaw_correction);
    m->state.yaw_correction = 0;  // as the hand model leaves it
  }
  state.counters["centre_x"] = m->arm_pivot.centre.x;
}

void BM_Update_Arm_Pivot_Mag(benchmark::State& state) { run_frames(state, 1); }
BENCHMARK(BM_Update_Arm_Pivot_Mag);

void BM_Update_Arm_Pivot_No_Mag(benchmark::State& state) { run_frames(state, 0); }
BENCHMARK(BM_Update_Arm_Pivot_No_Mag);

void BM_Estimate_Pivot_Full_Ring(benchmark::State& state) {
  const Tour t = make_tour();
  ARM_PIVOT p;
  for (int k = 0; k < 60; ++k) Add_Pivot_Sample(&p, &t.q[k], &t.r[k]);
  const S_VECT start{40, -25, 60};
  double s = 0;
  for (auto _ : state) {
    S_VECT c = start;
    s = Estimate_Pivot(&p, &c, 3, 1);
    benchmark::DoNotOptimize(c);
  }
  state.counters["scatter"] = s;
}
BENCHMARK(BM_Estimate_Pivot_Full_Ring);

}  // namespace
