// How well the gyro bias learner finds the simulated glove's drawn gyro
// biases: the glove's frames go through the frame codec, every sensor's
// readings are turned into the engine's axes as the pipeline does it, and
// each sensor's reading is fed to Remove_Gyro_Bias. The estimates are then
// compared with the biases the simulator drew, mapped into the same axes and
// units. The measured figures are printed so the test log shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "clock.h"
#include "frame_codec.h"
#include "glove_frames.h"
#include "glove_sim.h"
#include "gyro_bias.h"
#include "instance_records.h"
#include "motion_records.h"
#include "pipeline.h"
#include "support/figures.h"

using namespace glove_sim;


namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;
// The wired glove's default stream rate.
constexpr int kFrameMs = 10;

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

double Length(const S_VECT& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// A chip's three values in the engine's axes: the central module's raw
// readings are (-x, -y, z), the arm modules' and the finger chips' (-y, x, z).
S_VECT Engine_Axes(int slot, double x, double y, double z) {
  if (slot == 0) return V(-x, -y, z);
  return V(-y, x, z);
}

// The bias the simulator drew for a sensor, in the engine's axes and in raw
// units per sample: through the chip's own axes and unit, then the same axis
// swap the readings get.
S_VECT True_Bias(const GLOVE_SIM& sim, int slot) {
  const SENSOR_MODEL& sp = sim.model[slot];
  double chip[3];
  sim_axes_from_body(sp.axes, sp.gyro_bias, chip);
  return Engine_Axes(slot, chip[0] / sp.gyro_unit, chip[1] / sp.gyro_unit,
                     chip[2] / sp.gyro_unit);
}

MOTION_DATA* g_est = nullptr;

// Every frame's readings, per sensor, into the bias learner.
void Learn_Observed(MOTION_DATA*, const SENSOR_FRAME* f, int) {
  S_VECT acc[kSensors], gyro[kSensors];
  int n[kSensors] = {};
  acc[0] = Engine_Axes(0, f->central_accel[0], f->central_accel[1], f->central_accel[2]);
  gyro[0] = Engine_Axes(0, f->central_gyro[0], f->central_gyro[1], f->central_gyro[2]);
  n[0] = f->central_count;
  for (int a = 0; a < 2; ++a) {
    const int slot = a == 0 ? 1 : 8;
    const ARM_SAMPLE& s = f->arm[a];
    acc[slot] = Engine_Axes(slot, s.accel[0], s.accel[1], s.accel[2]);
    gyro[slot] = Engine_Axes(slot, s.gyro[0], s.gyro[1], s.gyro[2]);
    n[slot] = s.count;
  }
  for (int j = 0; j < 6; ++j) {
    const int slot = glove_finger_slot(2, j);  // a right hand
    const int32_t* fa = f->finger_accel[j];
    const int32_t* fg = f->finger_gyro[j];
    acc[slot] = Engine_Axes(slot, fa[0], fa[1], fa[2]);
    gyro[slot] = Engine_Axes(slot, fg[0], fg[1], fg[2]);
    n[slot] = f->finger_count[j];
  }
  for (int k = 0; k < kSensors; ++k) Remove_Gyro_Bias(g_est, k, &acc[k], &gyro[k], n[k]);
}

// A right-hand glove with raw central readings and both arm modules,
// streaming a frame every kFrameMs into the learner.
class GloveRun {
 public:
  GloveRun(const HAND_SCENARIO* script, uint32_t seed) {
    clock_use_fake(kStart);
    GLOVE_CONFIG cfg;
    cfg.central_raw = 1;
    cfg.seed = seed;
    glove_sim_init(sim_.get(), cfg, script);
    host_->instance->chip_kind[0] = 1;
    host_->instance->hand_sign = 1;
    g_est = est_.get();
    Set_Frame_Observer(Learn_Observed);
  }
  ~GloveRun() {
    Set_Frame_Observer(nullptr);
    g_est = nullptr;
    clock_use_real();
  }
  GloveRun(const GloveRun&) = delete;
  GloveRun& operator=(const GloveRun&) = delete;

  double Time() const { return step_ * kFrameMs / 1000.0; }

  // Streams frames up to glove time t.
  void Advance_To(double t) {
    while (Time() + 1e-9 < t) {
      ++step_;
      clock_advance_ms(kFrameMs);
      glove_sim_advance(sim_.get(), Time());
      uint8_t bytes[1024];
      const int len = glove_radio_frame(sim_.get(), bytes, static_cast<int>(sizeof bytes));
      process_rx(host_->instance, bytes, static_cast<unsigned>(len));
    }
  }

  S_VECT Truth(int k) const { return True_Bias(*sim_, k); }
  const GYRO_BIAS& Learner(int k) const { return est_->gyro_bias[k]; }
  S_VECT Estimate(int k) const { return est_->gyro_bias[k].bias; }
  const GLOVE_SIM& Sim() const { return *sim_; }

 private:
  std::unique_ptr<GLOVE_SIM> sim_ = std::make_unique<GLOVE_SIM>();
  std::unique_ptr<MOTION_DATA> host_ = std::make_unique<MOTION_DATA>();
  std::unique_ptr<MOTION_DATA> est_ = std::make_unique<MOTION_DATA>();
  int step_ = 0;
};

// Records every sensor's true and estimated bias and returns the errors
// |estimate - truth| in raw units per sample.
void Report(const char* label, const GloveRun& run, double err[kSensors]) {
  const std::string at = std::string(label) + "_sensor_";
  for (int k = 0; k < kSensors; ++k) {
    const S_VECT t = run.Truth(k);
    const S_VECT e = run.Estimate(k);
    err[k] = Length(e - t);
    Record_Figure(at + std::to_string(k) + "_true_bias", Length(t));
    Record_Figure(at + std::to_string(k) + "_error", err[k]);
    Record_Figure(at + std::to_string(k) + "_accel_dev", Length(run.Learner(k).accel_dev));
  }
}

// A sensor's estimate is good enough when it is within 30 % of the true
// bias's magnitude or within 2 raw units per sample. The noise the learner
// averages (0.005 rad/s per sample) leaves about 0.3 units; a learner that
// is off by its warm-up, its gating or an axis swap misses by the whole bias
// (up to 16 units).
double Rest_Bound(const S_VECT& truth) { return std::max(0.3 * Length(truth), 2.0); }

// ---------------------------------------------------------------------------

TEST(GyroBiasAccuracy, StillGloveFindsEveryDrawnBias) {
  // Several gloves, each with its own drawn biases, lying still for 5 s.
  HAND_SCENARIO still;
  HAND_POSE pose;
  pose.bend[kSlotIndex] = 0.3;
  hand_scenario_still(&still, pose);
  for (uint32_t seed : {1u, 7u, 23u}) {
    SCOPED_TRACE(seed);
    GloveRun run(&still, seed);
    run.Advance_To(5);
    char label[64];
    std::snprintf(label, sizeof label, "still glove, seed %u", seed);
    double err[kSensors];
    Report(label, run, err);
    for (int k = 0; k < kSensors; ++k) {
      SCOPED_TRACE(k);
      // The drawn biases are not all tiny, or the check would prove nothing.
      ASSERT_GT(Length(run.Truth(k)), 1.0);
      EXPECT_LT(err[k], Rest_Bound(run.Truth(k)));
      // Once learnt, what is left is noise: well below one raw unit.
      EXPECT_LT(err[k], 1.0);
    }
  }
}

TEST(GyroBiasAccuracy, DefaultScriptAfterTheRestAndAfterTheWholeScript) {
  GloveRun run(nullptr, 1);
  // Rest from 0 to 3 s; the learner starts after its warm-up and converges
  // with 1 % per frame, so at 100 frames a second it is about 94 % there.
  run.Advance_To(3.0);
  double err[kSensors];
  Report("default script, end of the rest", run, err);
  for (int k = 0; k < kSensors; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(err[k], Rest_Bound(run.Truth(k)));
  }

  // Through the moves (lifting the forearm, a quick turn about the vertical,
  // rolling, bending, spreading, a shake) and the rest that ends the script.
  // The largest error on the way is printed, not checked: moves that tilt a
  // sensor are held off by the accelerometer gate, and a turn's readings are
  // kept out when they lie far from the window mean.
  double worst[kSensors] = {};
  double worst_t[kSensors] = {};
  for (int s = 1; s <= 270; ++s) {
    run.Advance_To(3.0 + s * 0.1);
    for (int k = 0; k < kSensors; ++k) {
      const double e = Length(run.Estimate(k) - run.Truth(k));
      if (e > worst[k]) {
        worst[k] = e;
        worst_t[k] = run.Time();
      }
    }
  }
  Report("default script, end of the 30 s", run, err);
  Record_Figures("largest_error_during_the_moves_sensor", worst, 0, kSensors);
  Record_Figures("largest_error_time_s_sensor", worst_t, 0, kSensors);
  for (int k = 0; k < kSensors; ++k) {
    SCOPED_TRACE(k);
    // The hand, the arm modules and the middle finger, which does not
    // spread, end the script at rest with their bias found again.
    if (k == kSlotHand || k == kSlotWrist || k == kSlotMiddle || k == kSlotShoulder) {
      EXPECT_LT(err[k], Rest_Bound(run.Truth(k)));
    } else {
      // The spreading fingers and the thumb turn about their own z axes just
      // before the shake, which then holds the learner until 1.5 s before
      // the end: what the turns left is not all gone yet (2-4 units).
      EXPECT_LT(err[k], 10.0);
    }
  }
}

TEST(GyroBiasAccuracy, SlowTurnAboutTheVerticalIsTakenForBias) {
  // The hand lies flat (its sensors' z axes vertical) and the whole arm
  // turns by 90 degrees about the vertical over 30 s, after a 3 s rest. The
  // accelerometers do not change and the rate changes slowly, so the learner
  // cannot tell the turn from drift: it follows the turn rate. This measures
  // how much of the turn the estimate takes in.
  HAND_SCENARIO sc;
  HAND_POSE rest;
  HAND_POSE turned = rest;
  turned.yaw = kPi / 2;
  HAND_KEY k0, k1, k2, k3;
  k0.pose = rest;
  k1.t = 3;
  k1.pose = rest;
  k2.t = 33;
  k2.pose = turned;
  k3.t = 40;
  k3.pose = turned;
  sc.keys = {k0, k1, k2, k3};

  GloveRun run(&sc, 1);
  run.Advance_To(3.0);
  S_VECT at_rest[kSensors];
  for (int k = 0; k < kSensors; ++k) at_rest[k] = run.Estimate(k);
  // Half way the cosine-eased turn runs at its fastest: pi/2 * (pi/2) / 30 s.
  run.Advance_To(18.0);
  const double peak_rad_s = kPi / 2 * (kPi / 2) / 30;
  double err[kSensors];
  Report("slow turn about the vertical, half way", run, err);
  Record_Figure("turn_rate_rad_s", peak_rad_s);
  for (int k = 0; k < kSensors; ++k) {
    SCOPED_TRACE(k);
    // The turn in this sensor's raw units per sample: every sensor turns at
    // the same rate, about its z axis or, for the thumb's turned mountings,
    // about some other axis of its own.
    const double turn = peak_rad_s / run.Sim().model[k].gyro_unit;
    const double taken = err[k] / turn;
    Record_Figure("turn_share_taken_sensor_" + std::to_string(k), taken);
    EXPECT_TRUE(std::isfinite(err[k]));
    // At worst the learner takes the whole turn for bias, never more.
    EXPECT_LT(err[k], turn + Rest_Bound(run.Truth(k)));
    // Before the turn it had found the bias.
    EXPECT_LT(Length(at_rest[k] - run.Truth(k)), Rest_Bound(run.Truth(k)));
  }
  // After the turn and 7 s of rest the drawn bias is found again.
  run.Advance_To(40.0);
  Report("slow turn about the vertical, 7 s after it", run, err);
  for (int k = 0; k < kSensors; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(err[k], Rest_Bound(run.Truth(k)));
  }
}

}  // namespace
