// Magnetic heading drift: the pivot store, the grid search against a known
// hard-iron offset, the heading and its reference, the guards against
// non-finite input, and a simulated minute of a drifting gyro with the
// correction off and on.
#include "instance_records.h"
#include "mag_drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "glove_sim.h"
#include "support/figures.h"
#include "text.h"

using namespace glove_sim;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

S_QUAT axis_quat(double ax, double ay, double az, double angle) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double s = std::sin(angle / 2) / n;
  S_QUAT q;
  q.set(std::cos(angle / 2), ax * s, ay * s, az * s);
  return q;
}

// What a sensor at orientation q (sensor to world) reads of a world field,
// with a hard-iron offset, rounded to whole raw units as the chip sends it.
S_VECT reading_at(const S_QUAT& q, const S_VECT& field, const S_VECT& pivot) {
  S_QUAT inv = q;
  inv.x = -inv.x;
  inv.y = -inv.y;
  inv.z = -inv.z;
  S_VECT b = field;
  Rotate_Vector(&b, &inv);
  return V(std::nearbyint(b.x + pivot.x), std::nearbyint(b.y + pivot.y),
           std::nearbyint(b.z + pivot.z));
}

// Orientations that turn the hand about all three axes, each far enough
// (more than 0.4 in quaternion distance) from the one before to be stored.
S_QUAT tour(int k) {
  static const double axes[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                    {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
  const double* a = axes[k % 6];
  const double angle = (k % 2 == 0 ? 1.2 : -1.1) + 0.05 * (k % 7);
  return axis_quat(a[0], a[1], a[2], angle);
}

const S_VECT kField = V(0, 300, -400);
const S_VECT kPivot = V(40, -25, 60);

// Stores n tour entries with consecutive calls.
void fill_tour(ARM_PIVOT* p, int n, const S_VECT& field, const S_VECT& pivot) {
  for (int k = 0; k < n; ++k) {
    const S_QUAT q = tour(k);
    const S_VECT r = reading_at(q, field, pivot);
    ASSERT_TRUE(Add_Pivot_Sample(p, &q, &r));
  }
}

// ---------------------------------------------------------------------------
// Add_Pivot_Sample
// ---------------------------------------------------------------------------

TEST(AddPivotSample, StoresOnlyNewReadingsAtNewOrientations) {
  ARM_PIVOT p;
  const S_QUAT q = axis_quat(0, 0, 1, kSimPi / 2);
  const S_VECT r = V(10, 20, 30);
  ASSERT_TRUE(Add_Pivot_Sample(&p, &q, &r));
  EXPECT_EQ(p.calls, 1u);
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(p.stamp[1], 1u);
  EXPECT_EQ(p.readings[1].y, 20);
  // 90 degrees about z: x turns to y, y to -x, z stays.
  EXPECT_NEAR(p.axis_x[1].y, 1, 1e-12);
  EXPECT_NEAR(p.axis_y[1].x, -1, 1e-12);
  EXPECT_NEAR(p.axis_z[1].z, 1, 1e-12);

  // The same reading again (a glove that sends no raw central data sends
  // the same zeros every frame): counted, not stored.
  const S_QUAT far = axis_quat(1, 0, 0, 2.0);
  EXPECT_FALSE(Add_Pivot_Sample(&p, &far, &r));
  EXPECT_EQ(p.calls, 2u);
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(p.latest_quat.w, q.w);

  // A new reading within 0.4 of the stored orientation only refreshes the
  // latest orientation.
  const S_QUAT near = axis_quat(0, 0, 1, kSimPi / 2 + 0.7);  // |dq|^2 = 0.12
  const S_VECT r2 = V(11, 20, 30);
  EXPECT_TRUE(Add_Pivot_Sample(&p, &near, &r2));
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(p.latest_quat.z, near.z);
  EXPECT_EQ(p.last_reading.x, 11);
  EXPECT_EQ(p.stamp[2], 0u);
}

TEST(AddPivotSample, RingWrapsAfterFortyEntries) {
  ARM_PIVOT p;
  fill_tour(&p, 41, kField, kPivot);
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(p.stamp[1], 41u);
  EXPECT_EQ(p.stamp[0], 40u);
}

TEST(AddPivotSample, RejectsNonFiniteInput) {
  struct Case {
    S_VECT r;
    S_QUAT q;
  } cases[] = {
      {V(kNaN, 1, 2), axis_quat(1, 0, 0, 2)},
      {V(1, kInf, 2), axis_quat(1, 0, 0, 2)},
      {V(1, 2, -kInf), axis_quat(1, 0, 0, 2)},
      {V(1, 2, 3), S_QUAT{kNaN, 0, 0, 0}},
      {V(1, 2, 3), S_QUAT{0.5, kInf, 0, 0}},
  };
  for (const Case& c : cases) {
    ARM_PIVOT p;
    EXPECT_FALSE(Add_Pivot_Sample(&p, &c.q, &c.r));
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(p.stamp[1], 0u);
    EXPECT_EQ(p.last_reading.x, 0);
    EXPECT_EQ(p.latest_quat.w, 1);
  }
}

TEST(AddPivotSample, CallCounterWrapsWithoutMarkingEntriesEmpty) {
  ARM_PIVOT p;
  p.calls = UINT32_MAX - 1;
  fill_tour(&p, 3, kField, kPivot);
  EXPECT_EQ(p.stamp[1], UINT32_MAX);
  EXPECT_EQ(p.stamp[2], 1u);  // 0 would read as an empty entry
  EXPECT_EQ(p.stamp[3], 2u);
}

// ---------------------------------------------------------------------------
// Estimate_Pivot and Search_Pivot
// ---------------------------------------------------------------------------

TEST(EstimatePivot, StatusWithoutUsableEntries) {
  ARM_PIVOT p;
  S_VECT c;
  EXPECT_EQ(Estimate_Pivot(&p, &c, 3, 1), -1);  // nothing stored
  fill_tour(&p, 1, kField, kPivot);
  EXPECT_EQ(Estimate_Pivot(&p, &c, 3, 1), -1);  // only the entry written last
  // Two entries: the older one is followed directly by the last.
  ARM_PIVOT two;
  fill_tour(&two, 2, kField, kPivot);
  EXPECT_EQ(Estimate_Pivot(&two, &c, 3, 1), -2);
  EXPECT_EQ(c.x, 0);
}

TEST(EstimatePivot, TurnsAboutOneAxisOnlyFailTheSpreadTest) {
  ARM_PIVOT p;
  for (int k = 0; k < 12; ++k) {
    const S_QUAT q = axis_quat(0, 0, 1, 1.0 * k);  // about the vertical only
    const S_VECT r = reading_at(q, kField, kPivot);
    ASSERT_TRUE(Add_Pivot_Sample(&p, &q, &r));
  }
  S_VECT c = V(5, 5, 5);
  EXPECT_EQ(Estimate_Pivot(&p, &c, 3, 1), -3);
  EXPECT_EQ(c.x, 5);
  EXPECT_EQ(c.z, 5);
}

TEST(EstimatePivot, FindsTheHardIronOffset) {
  ARM_PIVOT p;
  fill_tour(&p, 30, kField, kPivot);
  // Within the grid's reach: -3 .. +2 on every axis.
  S_VECT c = kPivot - V(2, -3, 1);
  const double s = Estimate_Pivot(&p, &c, 3, 1);
  EXPECT_GT(s, 0);
  EXPECT_LT(s, 0.01);  // whole-unit rounding of 500-unit readings
  EXPECT_EQ(c.x, kPivot.x);
  EXPECT_EQ(c.y, kPivot.y);
  EXPECT_EQ(c.z, kPivot.z);
  EXPECT_EQ(s, static_cast<double>(static_cast<float>(s)));
}

TEST(EstimatePivot, GridReachesMinusThreeToPlusTwoAndFollowsOverCalls) {
  ARM_PIVOT p;
  fill_tour(&p, 30, kField, kPivot);
  // +3 is off the grid: the centre stops at +2 and gets there next call.
  S_VECT c = kPivot - V(3, 0, 0);
  Estimate_Pivot(&p, &c, 3, 1);
  EXPECT_EQ(c.x, kPivot.x - 1);
  EXPECT_EQ(c.y, kPivot.y);
  Estimate_Pivot(&p, &c, 3, 1);
  EXPECT_EQ(c.x, kPivot.x);

  // Far off: at most 3 per axis per call, then settled.
  c = kPivot + V(-10, 10, 0);
  const S_VECT before = c;
  const double first = Estimate_Pivot(&p, &c, 3, 1);
  EXPECT_EQ(c.x, before.x + 2);
  EXPECT_EQ(c.y, before.y - 3);
  double last = first;
  for (int n = 0; n < 5; ++n) last = Estimate_Pivot(&p, &c, 3, 1);
  EXPECT_EQ(c.x, kPivot.x);
  EXPECT_EQ(c.y, kPivot.y);
  EXPECT_LT(last, first);
}

TEST(EstimatePivot, GroupsByCallDistanceAcrossTheCounterWrap) {
  ARM_PIVOT p;
  fill_tour(&p, 3, kField, kPivot);  // entries 1 and 2 grouped, 3 written last
  S_VECT c = kPivot;
  struct Case {
    uint32_t first, second;
    bool grouped;
  } cases[] = {
      {UINT32_MAX - 9, 6, true},     // 16 calls apart, across the wrap
      {UINT32_MAX - 9, 89, true},    // 99 calls apart
      {UINT32_MAX - 9, 90, false},   // 100 apart is the first too far
      {1000, 1099, true},
      {1000, 1100, false},
  };
  for (const Case& k : cases) {
    p.stamp[1] = k.first;
    p.stamp[2] = k.second;
    p.stamp[3] = k.second + 1;
    const double s = Estimate_Pivot(&p, &c, 3, 1);
    if (k.grouped) {
      EXPECT_GT(s, 0) << k.second;
      EXPECT_LT(s, 0.01) << k.second;
    } else {
      // Two single entries never show the hand turning.
      EXPECT_EQ(s, -3) << k.second;
    }
  }
}

TEST(SearchPivot, RejectsAStepThatWouldNeverEndTheGrid) {
  ARM_PIVOT p;
  fill_tour(&p, 10, kField, kPivot);
  const int starts[] = {1};
  const int ends[] = {5};
  for (double step : {0.0, -1.0, kNaN, kInf}) {
    S_VECT c = V(1, 2, 3);
    EXPECT_EQ(Search_Pivot(&p, starts, ends, 1, &c, 3, step), 1000);
    EXPECT_EQ(c.x, 1);
  }
  S_VECT c = V(1, 2, 3);
  EXPECT_EQ(Search_Pivot(&p, starts, ends, 1, &c, kNaN, 1), 1000);
  // Groups that name no entry score nothing and leave the centre.
  const int bad_starts[] = {-1, 40};
  const int bad_ends[] = {3, 44};
  EXPECT_EQ(Search_Pivot(&p, bad_starts, bad_ends, 2, &c, 3, 1), 1000);
  EXPECT_EQ(Search_Pivot(&p, starts, ends, 0, &c, 3, 1), 1000);
  EXPECT_EQ(c.y, 2);
}

// ---------------------------------------------------------------------------
// Update_Arm_Pivot
// ---------------------------------------------------------------------------

struct Drift : ::testing::Test {
  std::unique_ptr<MOTION_DATA> m = std::make_unique<MOTION_DATA>();

  void SetUp() override {
    m->state.calib_frames = 601;
    m->state.calib_state = 2;
    m->instance->mag = 1;
  }

  // One frame with the hand at q (central_smooth and sensor_quat[0] alike).
  void frame(const S_QUAT& q, const S_VECT& field, const S_QUAT* estimate = nullptr) {
    m->central_smooth = q;
    m->sensor_quat[0] = estimate ? *estimate : q;
    const S_VECT r = reading_at(q, field, kPivot);
    Update_Arm_Pivot(m.get(), r.x, r.y, r.z);
  }

  // The pivot known from earlier (it outlives a recalibration); tours until
  // the reference is taken.
  void settle(const S_VECT& field) {
    m->arm_pivot.centre = kPivot;
    for (int k = 0; k < 80; ++k) frame(tour(k), field);
    ASSERT_EQ(m->arm_pivot.centre.x, kPivot.x);
    ASSERT_GT(m->state.mag_heading_ref, -10);
  }
};

TEST_F(Drift, TakesNoSampleEarlyInCalibration) {
  m->state.calib_frames = 600;
  frame(tour(0), kField);
  EXPECT_EQ(m->arm_pivot.calls, 0u);
}

TEST_F(Drift, WithoutMagSamplesButLeavesTheHeadingAlone) {
  m->instance->mag = 0;
  m->state.yaw_correction = 0.25;  // e.g. from a client's wrist_quat
  for (int k = 0; k < 80; ++k) frame(tour(k), kField);
  EXPECT_EQ(m->arm_pivot.calls, 80u);
  EXPECT_EQ(m->arm_pivot.centre.x, 0);
  EXPECT_EQ(m->state.yaw_correction, 0.25);
  EXPECT_EQ(m->state.mag_heading_ref, -1000);
}

TEST_F(Drift, ReferenceFrameThenDifferenceToIt) {
  // A field whose heading, atan2(x, y), is 0.5 rad.
  const S_VECT field = V(300 * std::sin(0.5), 300 * std::cos(0.5), -400);
  m->arm_pivot.centre = kPivot;
  for (int k = 0; k < 80 && m->state.mag_heading_ref < -10; ++k) frame(tour(k), field);
  ASSERT_GT(m->state.mag_heading_ref, -10);
  EXPECT_NEAR(m->state.mag_heading_ref, 0.5, 0.01);
  // In the frame that takes the reference, the correction is the heading
  // itself over 5.
  EXPECT_NEAR(m->state.yaw_correction, m->state.mag_heading_ref / 5, 1e-12);

  // The estimate has drifted by 0.2 rad about the vertical: the measured
  // heading falls by 0.2 and a fifth of that is handed on, turning back.
  for (int k = 80; k < 90; ++k) {
    const S_QUAT q = tour(k);
    S_QUAT drifted = q;
    Rotate_Quat_Yaw(0.2, &drifted);
    frame(q, field, &drifted);
    EXPECT_NEAR(m->state.yaw_correction, -0.2 / 5, 0.004) << k;
  }
}

TEST_F(Drift, DifferenceIsWrappedAcrossPi) {
  // Heading 3.1 rad; the estimate turned by +0.1 reads -3.083, whose
  // difference to the reference is -0.1 after wrapping, not 2 pi - 0.1.
  const S_VECT field = V(300 * std::sin(3.1), 300 * std::cos(3.1), -400);
  settle(field);
  EXPECT_NEAR(m->state.mag_heading_ref, 3.1, 0.01);
  for (int k = 80; k < 86; ++k) {
    const S_QUAT q = tour(k);
    S_QUAT drifted = q;
    Rotate_Quat_Yaw(0.1, &drifted);
    frame(q, field, &drifted);
    EXPECT_NEAR(m->state.yaw_correction, -0.1 / 5, 0.004) << k;
  }
}

TEST_F(Drift, NonFiniteInputNeverReachesTheState) {
  settle(kField);
  const uint32_t calls = m->arm_pivot.calls;
  const S_VECT last = m->arm_pivot.last_reading;
  m->state.yaw_correction = 0;

  Update_Arm_Pivot(m.get(), kNaN, 1, 2);
  Update_Arm_Pivot(m.get(), 1, kInf, 2);
  Update_Arm_Pivot(m.get(), 1, 2, -kInf);
  EXPECT_EQ(m->arm_pivot.calls, calls);
  EXPECT_EQ(m->arm_pivot.last_reading.x, last.x);
  EXPECT_EQ(m->state.yaw_correction, 0);

  // A broken central estimate: stored nowhere, no heading from it.
  const S_QUAT q = tour(90);
  const S_VECT r = reading_at(q, kField, kPivot);
  m->central_smooth = S_QUAT{kNaN, 0, 0, 0};
  m->sensor_quat[0] = S_QUAT{kNaN, kNaN, 0, 0};
  Update_Arm_Pivot(m.get(), r.x, r.y, r.z);
  EXPECT_EQ(m->state.yaw_correction, 0);
  EXPECT_EQ(m->arm_pivot.last_reading.x, last.x);
  for (int i = 0; i < kPivotEntries; ++i) ASSERT_TRUE(std::isfinite(m->arm_pivot.quats[i].w));
  EXPECT_TRUE(std::isfinite(m->state.mag_heading_ref));

  // A reference that is not a number is taken afresh.
  m->state.mag_heading_ref = kNaN;
  frame(tour(91), kField);
  EXPECT_TRUE(std::isfinite(m->state.mag_heading_ref));
  EXPECT_TRUE(std::isfinite(m->state.yaw_correction));
}

TEST_F(Drift, ReadingAtThePivotGivesNoHeading) {
  settle(kField);
  m->state.yaw_correction = 0.125;
  m->central_smooth = tour(95);
  m->sensor_quat[0] = tour(95);
  const S_VECT c = m->arm_pivot.centre;
  Update_Arm_Pivot(m.get(), c.x, c.y, c.z);
  EXPECT_EQ(m->state.yaw_correction, 0.125);
}

// ---------------------------------------------------------------------------
// A simulated minute: the hand turns slowly about the vertical while it
// tilts back and forth; the gyro-integrated central orientation carries a
// constant heading bias. With "mag" the heading stays near the truth.
// ---------------------------------------------------------------------------

struct MinuteResult {
  double final_error = 0;  // rad, at the end of the minute
  double error_15s = 0;    // rad, 15 s into the minute
  double max_late = 0;     // rad, largest over the last 30 s
  double ref_time = -1;    // s into the minute, when the reference was taken
};

double wrap(double a) {
  while (a > kSimPi) a -= 2 * kSimPi;
  while (a < -kSimPi) a += 2 * kSimPi;
  return a;
}

// Heading of est against truth: the turn about the vertical of est (x) truth*.
double heading_error(const S_QUAT& est, const S_QUAT& truth) {
  const S_QUAT d = sim_quat_mul(est, sim_quat_conj(truth));
  return wrap(2 * std::atan2(d.z, d.w));
}

// warmup seconds of the same motion before the minute, as before a
// recalibration: at its end the heading is put right and the reference
// cleared, while the pivot found so far stays.
MinuteResult run_minute(bool mag, double bias_rad_s, double warmup) {
  HAND_SCENARIO sc;
  const double tilt[4][2] = {{0.8, 0}, {0, 0.8}, {-0.8, 0}, {0, -0.8}};
  for (int k = 0; k <= 2 * static_cast<int>(warmup + 70); ++k) {
    HAND_KEY key;
    key.t = 0.5 * k;
    key.pose.yaw = 0.025 * key.t;  // about 86 degrees a minute
    key.pose.upper_pitch = tilt[k % 4][0];
    key.pose.forearm_roll = tilt[k % 4][1];
    sc.keys.push_back(key);
  }
  GLOVE_CONFIG cfg;
  cfg.central_raw = 1;
  cfg.seed = 11;  // default errors: hard iron up to 100 units, 3-unit noise
  auto sim = std::make_unique<GLOVE_SIM>();
  glove_sim_init(sim.get(), cfg, &sc);

  auto m = std::make_unique<MOTION_DATA>();
  m->state.calib_frames = 601;
  m->state.calib_state = 2;
  m->instance->mag = mag ? 1 : 0;

  glove_sim_advance(sim.get(), 0.001);
  S_QUAT truth_prev = sim->state[kSlotHand].last_q;
  double t_prev = sim->state[kSlotHand].last_t;
  S_QUAT est = truth_prev;

  MinuteResult out;
  const int warm_frames = static_cast<int>(warmup * 100);
  for (int f = 1; f <= warm_frames + 6000; ++f) {
    const double t = 0.001 + 0.01 * f;
    const double tm = 0.01 * (f - warm_frames);  // time into the minute
    glove_sim_advance(sim.get(), t);
    SENSOR_STATE& st = sim->state[kSlotHand];
    // Gyro integration: the true turn since the last frame, plus the bias
    // as a turn about the vertical (the tilt is held by gravity).
    const S_QUAT inc = sim_quat_mul(sim_quat_conj(truth_prev), st.last_q);
    est = sim_quat_mul(sim_quat_axis(0, 0, 1, bias_rad_s * (st.last_t - t_prev)),
                       sim_quat_mul(est, inc));
    Norm_Quat_Sign(&est);
    truth_prev = st.last_q;
    t_prev = st.last_t;
    if (f == warm_frames + 1) {
      est = st.last_q;
      m->state.mag_heading_ref = -1000;
    }

    m->central_smooth = est;
    m->sensor_quat[0] = est;
    sensor_readings(&sim->model[kSlotHand], &st, &sim->scenario, sim->cfg.mag_field);
    Update_Arm_Pivot(m.get(), st.mag[0], st.mag[1], st.mag[2]);
    if (tm > 0 && out.ref_time < 0 && m->state.mag_heading_ref > -10) out.ref_time = tm;

    // The hand model's share for the central sensor: a fiftieth of the
    // pending correction, then the rest is dropped.
    if (m->state.yaw_correction != 0) {
      Rotate_Quat_Yaw(m->state.yaw_correction / 50, &m->sensor_quat[0]);
      m->state.yaw_correction = 0;
      est = m->sensor_quat[0];
    }
    if (tm <= 0) continue;

    const double err = std::fabs(heading_error(est, st.last_q));
    if (tm > 30 && err > out.max_late) out.max_late = err;
    if (f - warm_frames == 1500) out.error_15s = err;
    out.final_error = err;
  }
  return out;
}

void record_minute(const std::string& what, const MinuteResult& r) {
  Record_Figure(what + "_error_15s_rad", r.error_15s);
  Record_Figure(what + "_error_60s_rad", r.final_error);
  Record_Figure(what + "_max_last_30s_rad", r.max_late);
  Record_Figure(what + "_reference_s", r.ref_time);
}

constexpr double kBias = 0.01;  // rad/s: 0.6 rad over the minute

// The minute with the gyro bias, mag off and on. Without "mag" the heading
// drifts with the bias (0.45 rad from 15 s to 60 s); with it, the heading
// holds from 15 s on, however the pivot was found:
//  - pivot known: found before a recalibration, the minute starts there; the
//    reference comes within the first second and the heading stays near
//    the truth;
//  - first calibration: the pivot search starts from 0 with the minute; the
//    reference is taken at the first good estimate, while the centre is
//    still on its way, so the heading settles at an offset of its own, but
//    no longer drifts.
TEST(DriftMinute, MagHoldsTheHeadingAgainstAGyroBias) {
  struct Case {
    const char* name;
    double warmup;          // s of motion before the minute (pivot search)
    double off_final;       // heading error at 60 s without mag, or -1
    double on_final_max;    // with mag, at 60 s
    double on_late_max;     // with mag, the most over the last 30 s
    double on_off_ratio;    // with mag at 60 s, at most this share of without
    double reference_by_s;  // the reference is taken before this, or -1
  } cases[] = {
      {"pivot_known", 20, 0.6, 0.1, 0.15, 0.25, 1},
      {"first_calibration", 0, -1, 1, 0.4, 0.6, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MinuteResult off = run_minute(false, kBias, c.warmup);
    const MinuteResult on = run_minute(true, kBias, c.warmup);
    record_minute(std::string(c.name) + "_mag_off", off);
    record_minute(std::string(c.name) + "_mag_on", on);
    EXPECT_NEAR(off.final_error - off.error_15s, 0.45, 0.05);
    if (c.off_final >= 0) {
      EXPECT_NEAR(off.final_error, c.off_final, 0.05);
    }
    EXPECT_LT(std::fabs(on.final_error - on.error_15s), 0.05);
    EXPECT_LT(on.final_error, c.on_final_max);
    EXPECT_LT(on.max_late, c.on_late_max);
    EXPECT_LT(on.final_error, off.final_error * c.on_off_ratio);
    EXPECT_GT(on.ref_time, 0);
    if (c.reference_by_s >= 0) {
      EXPECT_LT(on.ref_time, c.reference_by_s);
    }
  }
}

}  // namespace
