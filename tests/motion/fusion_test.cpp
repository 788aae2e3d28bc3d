#include "fusion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "clock.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "motion_records.h"

// The accuracy check against the simulated glove needs its library; without
// it that one test is left out.
#if __has_include("glove_sim.h")
#define FUSION_WITH_GLOVE_SIM 1
#include "glove_frames.h"
#include "glove_sim.h"
#include "gyro_bias.h"
#include "pipeline.h"
using namespace glove_sim;
#endif

// ---------------------------------------------------------------------------
// Counting allocator: a frame's fusion must never allocate.
// ---------------------------------------------------------------------------

#include "support/counting_new.h"
#include "support/figures.h"
#include "support/files.h"
#include "support/text_scan.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;
constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gyro units by chip kind, rad/s per raw unit.
constexpr double kUnit[3] = {0.001062, 0.00127, 0.00107};

// ---------------------------------------------------------------------------
// Closed-form rotations, written here so the truth does not come from the
// library under test.
// ---------------------------------------------------------------------------

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

S_QUAT Q(double w, double x, double y, double z) { return S_QUAT{w, x, y, z}; }

S_QUAT Axis(double x, double y, double z, double angle) {
  const double n = std::sqrt(x * x + y * y + z * z);
  const double s = std::sin(angle / 2) / n;
  return Q(std::cos(angle / 2), x * s, y * s, z * s);
}

S_QUAT Mul(const S_QUAT& a, const S_QUAT& b) {
  return Q(a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
           a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w);
}

S_QUAT Conj(const S_QUAT& q) { return Q(q.w, -q.x, -q.y, -q.z); }

// q v q*.
S_VECT Turn(const S_QUAT& q, const S_VECT& v) {
  const S_QUAT r = Mul(Mul(q, Q(0, v.x, v.y, v.z)), Conj(q));
  return V(r.x, r.y, r.z);
}

// Angle between two orientations, radians.
double Angle(const S_QUAT& a, const S_QUAT& b) {
  const double na = std::sqrt(a.w * a.w + a.x * a.x + a.y * a.y + a.z * a.z);
  const double nb = std::sqrt(b.w * b.w + b.x * b.x + b.y * b.y + b.z * b.z);
  double d = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z) / (na * nb);
  if (d > 1) d = 1;
  return 2 * std::acos(d);
}

double VAngle(const S_VECT& a, const S_VECT& b) {
  const double d = a.x * b.x + a.y * b.y + a.z * b.z;
  const double c = std::sqrt((a.y * b.z - a.z * b.y) * (a.y * b.z - a.z * b.y) +
                             (a.z * b.x - a.x * b.z) * (a.z * b.x - a.x * b.z) +
                             (a.x * b.y - a.y * b.x) * (a.x * b.y - a.y * b.x));
  return std::atan2(c, d);
}

// Turn about the world vertical contained in a world-frame rotation c (its
// twist about z), radians.
double Twist_Z(const S_QUAT& c) { return 2 * std::atan2(std::fabs(c.z), std::fabs(c.w)); }

// The specific force a resting accelerometer with orientation t measures, in
// its own frame, g units.
S_VECT Up_In_Sensor(const S_QUAT& t) { return Turn(Conj(t), V(0, 0, 1)); }

bool Finite(const S_VECT& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(const S_QUAT& q) {
  return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

void Expect_State_Finite(const MOTION_DATA& m) {
  for (int i = 0; i < kSensors; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Finite(m.sensor_quat[i]));
    EXPECT_TRUE(Finite(m.smooth_quat[i]));
    EXPECT_TRUE(Finite(m.accel_ms2[i]));
    EXPECT_TRUE(Finite(m.lin_accel[i]));
    EXPECT_TRUE(Finite(m.accel_min[i]));
    EXPECT_TRUE(Finite(m.accel_max[i]));
    EXPECT_TRUE(Finite(m.accel_prev[i]));
    EXPECT_TRUE(std::isfinite(m.state.rest_level[i]));
    EXPECT_TRUE(std::isfinite(m.state.fit_error[i]));
  }
  EXPECT_TRUE(Finite(m.central_smooth));
  EXPECT_TRUE(Finite(m.central_prev));
  EXPECT_TRUE(std::isfinite(m.state.rot_activity));
  EXPECT_TRUE(Finite(m.palm_motion.velocity));
  EXPECT_TRUE(Finite(m.palm_motion.position));
}

// ---------------------------------------------------------------------------
// Fixture: one motion record on the settable clock, and one frame's inputs.
// ---------------------------------------------------------------------------

struct Frame {
  S_VECT acc[kSensors];
  S_VECT rate[kSensors];
  double n[kSensors] = {};
  S_VECT raw_rate[kSensors];
  double raw_n[kSensors] = {};
};

class Fusion : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kStart);
    m = std::make_unique<MOTION_DATA>();
  }
  void TearDown() override { clock_use_real(); }

  // One frame: the clock moves on by ms, then the fusion runs. The raw
  // counts and sums follow the evened-out ones unless a test set them.
  void Run(Frame f, uint8_t first = 0, int ms = 5) {
    clock_advance_ms(ms);
    for (int i = 0; i < kSensors; ++i) {
      if (f.raw_n[i] == 0 && f.n[i] != 0) {
        f.raw_n[i] = f.n[i];
        f.raw_rate[i] = f.rate[i];
      }
    }
    Fuse_Finger_IMUs(m.get(), f.acc, f.rate, f.n, f.raw_rate, f.raw_n, first);
    last = f;
  }

  // A sensor reading its accelerometer only (no turn).
  static Frame Still(int slot, const S_VECT& raw_acc, double n = 4) {
    Frame f;
    f.acc[slot] = raw_acc;
    f.n[slot] = n;
    return f;
  }

  std::unique_ptr<MOTION_DATA> m;
  Frame last;
};

// ---------------------------------------------------------------------------
// Gravity_Error
// ---------------------------------------------------------------------------

TEST(GravityError, MatchesClosedFormTiltAndIgnoresHeading) {
  // Truth: the sensor's axes are level except for a tilt of a about one
  // horizontal axis; the reading says level. The y and z axes each change
  // their elevation by a (x stays level), so the error is sqrt(2) a.
  struct Case {
    S_QUAT q;
    S_VECT g;
    double expected;
  } cases[] = {
      {Axis(1, 0, 0, 0.1), V(0, 0, 1), std::sqrt(2.0) * 0.1},
      {Axis(1, 0, 0, -0.3), V(0, 0, 1), std::sqrt(2.0) * 0.3},
      {Axis(0, 1, 0, 0.2), V(0, 0, 1), std::sqrt(2.0) * 0.2},
      // Heading alone is invisible to gravity.
      {Axis(0, 0, 1, 1.3), V(0, 0, 1), 0},
      {Mul(Axis(0, 0, 1, -2.0), Axis(1, 1, 0, 0.5)), Up_In_Sensor(Axis(1, 1, 0, 0.5)), 0},
      // Length of the reading does not matter, only its direction.
      {Axis(1, 2, 3, 0.7), Up_In_Sensor(Axis(1, 2, 3, 0.7)) / 0.2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_NEAR(Gravity_Error(&c.g, &c.q), c.expected, 3e-4);
  }
}

TEST(GravityError, DegenerateReadingsStayFinite) {
  const S_QUAT q;
  const S_VECT readings[] = {V(0, 0, 0), V(1e300, 1e300, 1e300), V(-1e-300, 0, 1e-300),
                             V(2000, -2000, 2000)};
  for (const S_VECT& g : readings) {
    const double e = Gravity_Error(&g, &q);
    EXPECT_TRUE(std::isfinite(e));
    EXPECT_LE(e, std::sqrt(3.0) * kPi);
  }
  // A zero reading is taken with length 1: the three elevations are 0.
  const S_VECT zero = V(0, 0, 0);
  EXPECT_NEAR(Gravity_Error(&zero, &q), kPi / 2, 1e-3);
}

// ---------------------------------------------------------------------------
// Fit_Gravity
// ---------------------------------------------------------------------------

class FitGravity : public Fusion {};

TEST_F(FitGravity, RemovesAKnownTiltErrorAndKeepsTheHeading) {
  struct Case {
    S_QUAT truth;
    S_QUAT error;  // world-frame turn added to the truth
    int frames;
    int calib_frames;
  } cases[] = {
      {Mul(Axis(0, 0, 1, 70 * kDeg), Axis(1, 0, 0, 30 * kDeg)), Axis(0, 1, 0, 5 * kDeg), 300, 1000},
      {Axis(1, 1, 0, 50 * kDeg), Axis(1, -1, 0, -8 * kDeg), 400, 1000},
      {Mul(Axis(0, 0, 1, -1.0), Axis(0, 1, 0, 80 * kDeg)), Axis(1, 0, 0, 20 * kDeg), 40, 0},
  };
  for (const Case& c : cases) {
    m->state.calib_frames = c.calib_frames;
    const S_VECT g = Up_In_Sensor(c.truth);
    const S_QUAT start = Mul(c.error, c.truth);
    S_QUAT q = start;
    double first_error = -1, error = -1;
    for (int k = 0; k < c.frames; ++k) {
      Fit_Gravity(m.get(), &q, &g, &error);
      if (k == 0) first_error = error;
    }
    SCOPED_TRACE(c.frames);
    const double start_error = Gravity_Error(&g, &start);
    // The error reported is that before the last step: after one single
    // step, that of the starting orientation.
    if (c.calib_frames >= 60) {
      EXPECT_NEAR(first_error, start_error, 1e-12);
    }
    EXPECT_LT(first_error, start_error + 1e-12);
    // Gravity seen through the fitted orientation points up.
    EXPECT_LT(VAngle(Turn(q, g), V(0, 0, 1)), 0.2 * kDeg);
    EXPECT_LT(Gravity_Error(&g, &q), 0.01 * start_error);
    // The correction is a tilt: it carries no turn about the vertical.
    EXPECT_LT(Twist_Z(Mul(q, Conj(start))), 0.5 * kDeg);
  }
}

TEST_F(FitGravity, EarlyPhaseConvergesFasterThanLater) {
  const S_QUAT truth = Axis(1, 0, 0, 0.4);
  const S_VECT g = Up_In_Sensor(truth);
  double left[2];
  for (int phase = 0; phase < 2; ++phase) {
    m->state.calib_frames = phase == 0 ? 59 : 60;
    S_QUAT q = Mul(Axis(0, 1, 0, 0.2), truth);
    const double e0 = Gravity_Error(&g, &q);
    double e = 0;
    Fit_Gravity(m.get(), &q, &g, &e);
    left[phase] = Gravity_Error(&g, &q) / e0;
  }
  // Ten iterations at five times the gain against one small step.
  EXPECT_LT(left[0], 0.5);
  EXPECT_GT(left[1], 0.9);
  EXPECT_LT(left[1], 0.99);
}

TEST_F(FitGravity, AcceptsOnlyReadingsStrictlyBetweenThreeQuartersAndFiveQuartersG) {
  m->state.calib_frames = 1000;
  struct Case {
    double length;
    bool used;
  } cases[] = {{0.75, false}, {0.7501, true}, {1.25, false}, {1.2499, true},
               {0.0, false},  {kNaN, false},  {kInf, false}};
  const S_QUAT start = Axis(1, 0, 0, 0.2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    S_QUAT q = start;
    const S_VECT g = V(0, 0, c.length);
    double error = -7;
    Fit_Gravity(m.get(), &q, &g, &error);
    if (c.used) {
      EXPECT_NEAR(error, std::sqrt(2.0) * 0.2, 1e-3);
      EXPECT_GT(Angle(q, start), 1e-4);
    } else {
      EXPECT_EQ(error, -7);
      EXPECT_EQ(Angle(q, start), 0);
    }
  }
}

TEST_F(FitGravity, NegativeFingerCorrectionMeasuresButDoesNotTurn) {
  m->instance->finger_correction = -1;
  m->state.calib_frames = 0;
  const S_QUAT start = Axis(0, 1, 0, 0.3);
  S_QUAT q = start;
  const S_VECT g = V(0, 0, 1);
  double error = 0;
  Fit_Gravity(m.get(), &q, &g, &error);
  EXPECT_NEAR(error, std::sqrt(2.0) * 0.3, 1e-3);
  EXPECT_EQ(q.w, start.w);
  EXPECT_EQ(q.x, start.x);
  EXPECT_EQ(q.y, start.y);
  EXPECT_EQ(q.z, start.z);
}

// ---------------------------------------------------------------------------
// Gyro integration
// ---------------------------------------------------------------------------

TEST_F(Fusion, ConstantGyroRateTurnsByTheKnownAngleAboutTheKnownAxis) {
  struct Case {
    int slot;
    uint8_t chip;
    double rate_hz;
    S_VECT per_sample;  // raw units
    int n;
    int frames;
  } cases[] = {
      {3, 0, 200, V(0, 0, 100), 4, 50},    {4, 1, 208, V(30, -40, 0), 2, 100},
      {5, 2, 143, V(10, 20, 30), 3, 30},   {1, 0, 400, V(-50, 0, 0), 8, 25},
      {8, 0, 416, V(0, 0, -400), 8, 40},   {0, 1, 208, V(0, 60, 0), 2, 60},
  };
  // The turn is about the sensor's own axes: it goes on the right of the
  // starting orientation.
  const S_QUAT start = Axis(1, 0, 0, 40 * kDeg);
  m->instance->finger_correction = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    m->instance->chip_kind[c.slot] = c.chip;
    m->state.rate_hz[c.slot] = c.rate_hz;
    m->sensor_quat[c.slot] = start;
    m->smooth_quat[c.slot] = start;
    const int arm_before = m->state.arm_samples;
    for (int k = 0; k < c.frames; ++k) {
      Frame f = Still(c.slot, V(0, 0, 0), c.n);
      f.rate[c.slot] = V(c.per_sample.x * c.n, c.per_sample.y * c.n, c.per_sample.z * c.n);
      Run(f, 0);
    }
    const S_VECT& g = c.per_sample;
    const double raw = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    const double angle = c.frames * c.n * raw * kUnit[c.chip] / c.rate_hz;
    const S_QUAT expected = Mul(start, Axis(g.x, g.y, g.z, angle));
    EXPECT_LT(Angle(m->sensor_quat[c.slot], expected), 1e-9);
    // The smoothed copy integrates the same sums and is pulled to the same
    // place.
    EXPECT_LT(Angle(m->smooth_quat[c.slot], expected), 1e-9);
    const bool arm = c.slot == 1 || c.slot == 8;
    EXPECT_EQ(m->state.arm_samples - arm_before, arm ? c.frames * c.n : 0);
  }
}

TEST_F(Fusion, EvenedOutCountBelowOneTurnsOnlyTheSmoothedCopy) {
  m->instance->finger_correction = -1;
  Frame f = Still(3, V(0, 0, 0), 0.6);
  f.rate[3] = V(0, 0, 600);
  f.raw_n[3] = 1;
  f.raw_rate[3] = V(0, 0, 1000);
  Run(f);
  EXPECT_EQ(Angle(m->sensor_quat[3], S_QUAT{}), 0);
  // The smoothed copy turns by the raw sum, then is pulled a tenth back.
  const double raw_angle = 1000 * kUnit[0] / 200;
  EXPECT_NEAR(Angle(m->smooth_quat[3], S_QUAT{}), 0.9 * raw_angle, 0.01 * raw_angle);
}

TEST_F(Fusion, SmoothedOrientationIsPulledATenthTowardsTheFusedOne) {
  m->sensor_quat[4] = Axis(0, 1, 0, 0.5);
  // The far sign of the same start: the pull must go the short way.
  m->smooth_quat[4] = Q(-1, 0, 0, 0);
  Run(Frame{});
  const S_QUAT expected = Q(1 + 0.1 * (std::cos(0.25) - 1), 0, 0.1 * std::sin(0.25), 0);
  EXPECT_LT(Angle(m->smooth_quat[4], expected), 1e-12);
  EXPECT_GE(m->smooth_quat[4].w, 0);
}

// ---------------------------------------------------------------------------
// Resting sensor: the fused gravity direction
// ---------------------------------------------------------------------------

TEST_F(Fusion, RestingSensorFindsGravityAndKeepsItsUnknownHeading) {
  struct Case {
    int slot;
    S_QUAT truth;
    double start_heading;
  } cases[] = {
      {2, Mul(Axis(0, 0, 1, 70 * kDeg), Axis(1, 0, 0, 30 * kDeg)), 10 * kDeg},
      {6, Axis(1, 1, 0, -25 * kDeg), -120 * kDeg},
      {1, Mul(Axis(0, 0, 1, 2.0), Axis(0, 1, 0, 35 * kDeg)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    m->state.calib_frames = 0;
    const S_QUAT start = Axis(0, 0, 1, c.start_heading);
    m->sensor_quat[c.slot] = start;
    const S_VECT up = Up_In_Sensor(c.truth);
    const S_VECT raw = V(2000 * up.x, 2000 * up.y, 2000 * up.z);
    for (int k = 0; k < 200; ++k) Run(Still(c.slot, raw));
    const S_QUAT& q = m->sensor_quat[c.slot];
    // The measured gravity, turned into the world, points up.
    EXPECT_LT(VAngle(Turn(q, up), V(0, 0, 1)), 0.2 * kDeg);
    // Its z axis has the truth's elevation (its heading stays unknown).
    EXPECT_NEAR(Turn(q, V(0, 0, 1)).z, Turn(c.truth, V(0, 0, 1)).z, 2e-3);
    // The fit only tilted it.
    EXPECT_LT(Twist_Z(Mul(q, Conj(start))), 1 * kDeg);
    // Calibrated: exactly 1 g along the measured up direction, no linear
    // acceleration.
    EXPECT_NEAR(m->accel_ms2[c.slot].x, 9.81 * up.x, 1e-9);
    EXPECT_NEAR(m->accel_ms2[c.slot].z, 9.81 * up.z, 1e-9);
    EXPECT_LT(std::sqrt(m->lin_accel[c.slot].x * m->lin_accel[c.slot].x +
                        m->lin_accel[c.slot].y * m->lin_accel[c.slot].y +
                        m->lin_accel[c.slot].z * m->lin_accel[c.slot].z),
              9.81 * 0.2 * kDeg);
    EXPECT_LT(m->state.fit_error[c.slot], 1e-3);
  }
}

// ---------------------------------------------------------------------------
// Accelerometer self-calibration
// ---------------------------------------------------------------------------

TEST_F(Fusion, ResetBoundsCalibrateAReadingOf2000ToExactlyOneG) {
  Frame f = Still(5, V(0, 0, 2000));
  Run(f);
  EXPECT_EQ(last.acc[5].z, 1.0);
  EXPECT_EQ(last.acc[5].x, 0.0);
  EXPECT_EQ(m->accel_ms2[5].z, 9.81);
}

TEST_F(Fusion, RestingAxisBoundConvergesToItsReading) {
  struct Case {
    S_VECT raw;
    int axis;      // 0 x, 1 y, 2 z
    bool upper;    // which bound moves
    double reading;
  } cases[] = {
      {V(0, 0, 1900), 2, true, 1900},
      {V(0, 0, -2100), 2, false, -2100},
      {V(2050, 0, 0), 0, true, 2050},
      {V(0, -1800, 0), 1, false, -1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    Reset_Motion_State(m.get());
    for (int k = 0; k < 1500; ++k) Run(Still(3, c.raw));
    auto get = [](const S_VECT& v, int k) { return k == 0 ? v.x : (k == 1 ? v.y : v.z); };
    const double moved = get(c.upper ? m->accel_max[3] : m->accel_min[3], c.axis);
    const double other = get(c.upper ? m->accel_min[3] : m->accel_max[3], c.axis);
    EXPECT_NEAR(moved, c.reading, 0.5);
    EXPECT_EQ(other, c.upper ? -2000 : 2000);
    // Only that bound moved.
    for (int k = 0; k < 3; ++k) {
      if (k == c.axis) continue;
      EXPECT_EQ(get(m->accel_min[3], k), -2000);
      EXPECT_EQ(get(m->accel_max[3], k), 2000);
    }
    // The vertical axis now reads 1 g.
    EXPECT_NEAR(std::fabs(get(last.acc[3], c.axis)), 1.0, 5e-4);
  }
}

TEST_F(Fusion, SelfCalibrationNeedsRestAndAnAxisNearTheVertical) {
  // No axis within 41 degrees of the vertical: 1/sqrt(3) each.
  for (int k = 0; k < 500; ++k) Run(Still(3, V(1155, 1155, 1155)));
  EXPECT_EQ(m->accel_max[3].x, 2000);
  EXPECT_EQ(m->accel_max[3].y, 2000);
  EXPECT_EQ(m->accel_max[3].z, 2000);
  // A shaking sensor is never at rest.
  for (int k = 0; k < 500; ++k) Run(Still(4, V(0, 0, k % 2 ? 1500 : 2500)));
  EXPECT_GT(m->state.rest_level[4], 0.007);
  EXPECT_EQ(m->accel_max[4].z, 2000);
  EXPECT_EQ(m->accel_min[4].z, -2000);
}

TEST_F(Fusion, CollapsedAxisRangeKeepsItsPreviousScale) {
  struct Case {
    double lo, hi;        // first bounds of x: give the previous scale
    double collapse;      // both x bounds then meet here
    double reading;       // x reading afterwards
    double expected;      // calibrated x, g
  } cases[] = {
      {-2000, 2000, 0, 0, 0},          // 2000 kept: 0 stays 0
      {-2000, 2000, 0, 1000, 0.5},
      {-1000, 1000, 500, 1500, 1.0},   // a narrower earlier range is kept
      {-1500, 500, -200, -700, -0.5},
  };
  m->instance->finger_correction = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reading);
    Reset_Motion_State(m.get());
    m->accel_min[6].x = c.lo;
    m->accel_max[6].x = c.hi;
    // A frame without new samples still calibrates (and learns the scale)
    // without moving a bound.
    Run(Still(6, V(0, 0, 2000), 0));
    m->accel_min[6].x = c.collapse;
    m->accel_max[6].x = c.collapse;
    Run(Still(6, V(c.reading, 0, 2000), 0));
    EXPECT_DOUBLE_EQ(last.acc[6].x, c.expected);
    EXPECT_DOUBLE_EQ(last.acc[6].z, 1.0);
    Expect_State_Finite(*m);
  }
}

TEST_F(Fusion, CollapsedAxisAtRestStaysFiniteAndHeals) {
  // Both bounds of z meet at 0, z is the vertical axis: the first bound the
  // self-calibration moves opens the range again.
  m->accel_min[3].z = 0;
  m->accel_max[3].z = 0;
  for (int k = 0; k < 2000; ++k) Run(Still(3, V(0, 0, 2000)));
  Expect_State_Finite(*m);
  EXPECT_GT(m->accel_max[3].z - m->accel_min[3].z, 1000);
  EXPECT_NEAR(last.acc[3].z, 1.0, 1e-3);
}

// ---------------------------------------------------------------------------
// Inputs that are not finite, huge counts, time
// ---------------------------------------------------------------------------

TEST_F(Fusion, NonFiniteInputsNeverReachTheState) {
  // Settle two sensors first, so that there is a state to keep.
  for (int k = 0; k < 20; ++k) {
    Frame f = Still(3, V(0, 0, 2000));
    f.acc[4] = V(0, 2000, 0);
    f.n[4] = 4;
    Run(f);
  }
  const S_QUAT q3 = m->sensor_quat[3];
  const S_VECT ms2_3 = m->accel_ms2[3];

  struct Case {
    S_VECT acc, rate;
    double n, raw_n;
    double rate_hz;
  } cases[] = {
      {V(kNaN, 0, 2000), V(0, 0, 0), 4, 4, 200},
      {V(0, 0, 2000), V(kInf, 0, 0), 4, 4, 200},
      {V(0, 0, 2000), V(0, 100, 0), kNaN, kNaN, 200},
      {V(0, 0, 2000), V(0, 100, 0), kInf, kInf, 200},
      {V(0, 0, 2000), V(0, 100, 0), -3, -3, 200},
      {V(0, 0, 2000), V(0, 0, 0), 4, 4, kNaN},
      {V(0, 0, 2000), V(0, 0, 0), 4, 4, 0},
      {V(-kInf, kNaN, kInf), V(kNaN, kNaN, kNaN), 4, 4, 200},
  };
  for (const Case& c : cases) {
    m->state.rate_hz[3] = c.rate_hz;
    Frame f;
    f.acc[3] = c.acc;
    f.rate[3] = c.rate;
    f.n[3] = c.n;
    f.raw_rate[3] = c.rate;
    f.raw_n[3] = c.raw_n;
    f.acc[4] = V(0, 2000, 0);
    f.n[4] = 4;
    Run(f);
    Expect_State_Finite(*m);
    EXPECT_TRUE(Finite(last.acc[3]));
    // Nothing turned the sensor, and a missing reading calibrates to the
    // last good one.
    EXPECT_LT(Angle(m->sensor_quat[3], q3), 1e-9);
    EXPECT_NEAR(m->accel_ms2[3].z, ms2_3.z, 1e-9);
  }
  m->state.rate_hz[3] = 200;
}

TEST_F(Fusion, HugeFirstFrameCountsStayBounded) {
  // The first frame after start-up: counters differ from zero by up to
  // 32767 samples, the previous reading is zero and no time stamp exists.
  Frame f;
  for (int i = 0; i < kSensors; ++i) {
    f.acc[i] = V(0, 0, 2000);
    f.rate[i] = V(8000000, -8000000, 8000000);
    f.n[i] = 32767;
  }
  const long before = g_allocations.load();
  Run(f);
  EXPECT_EQ(g_allocations.load() - before, 0);
  Expect_State_Finite(*m);
  // The palm saw no interval: no velocity from the first frame.
  EXPECT_EQ(m->palm_motion.velocity.z, 0);
  EXPECT_EQ(m->palm_motion.position.z, 0);
  for (int i = 0; i < kSensors; ++i) {
    const S_QUAT& q = m->sensor_quat[i];
    EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-12);
    // The rest level takes the whole change of that frame, never more: a
    // change of 1 g over 32767 samples.
    EXPECT_NEAR(m->state.rest_level[i], 1.0 / 32767, 1e-15);
  }
}

TEST_F(Fusion, ASensorNotYetHeardHasNoLinearAccelerationButAMeasuredZeroIsAFall) {
  // Two seconds of frames before any sensor delivered a reading: their
  // slots hold zeros that nothing measured. The hand is not falling.
  for (int k = 0; k < 400; ++k) Run(Frame{});
  for (int i = 0; i < kSensors; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m->lin_accel[i].x, 0);
    EXPECT_EQ(m->lin_accel[i].y, 0);
    EXPECT_EQ(m->lin_accel[i].z, 0);
  }
  EXPECT_EQ(m->palm_motion.moving, 0);
  EXPECT_EQ(m->palm_motion.velocity.z, 0);

  // The central sensor reports a resting hand, then reads 0 g for half a
  // second: that one was measured, so the hand falls at 1 g.
  Run(Still(0, V(0, 0, 2000)));
  EXPECT_NEAR(m->lin_accel[0].z, 0, 1e-9);
  EXPECT_EQ(m->palm_motion.velocity.z, 0);
  const int falling = 100;
  for (int k = 0; k < falling; ++k) Run(Still(0, V(0, 0, 0)));
  EXPECT_NEAR(m->lin_accel[0].z, -9.81, 1e-9);
  EXPECT_EQ(m->palm_motion.moving, 1);
  // The movement starts at the first falling frame; the 99 after it each
  // add 5 ms of 1 g.
  EXPECT_NEAR(m->palm_motion.velocity.z, -9.81 * 0.005 * (falling - 1), 1e-6);
  // A sensor that went quiet after it was heard keeps its last reading.
  Run(Frame{});
  EXPECT_NEAR(m->lin_accel[0].z, -9.81, 1e-9);
}

TEST_F(Fusion, FrameOfNineSensorsDoesNotAllocate) {
  Frame f;
  for (int i = 0; i < kSensors; ++i) {
    f.acc[i] = V(100, -300, 1900);
    f.rate[i] = V(40, -10, 25);
    f.n[i] = 2;
  }
  Run(f);  // first detector samples and stamps
  const long before = g_allocations.load();
  for (int k = 0; k < 100; ++k) Run(f);
  EXPECT_EQ(g_allocations.load() - before, 0);
}

// ---------------------------------------------------------------------------
// The central sensor's two forms
// ---------------------------------------------------------------------------

class Central : public Fusion {
 protected:
  // One Fuse_Central call after ms milliseconds.
  S_QUAT Send(const S_QUAT& glove, int samples = 2, uint8_t status = 0, S_VECT lin = V(0, 0, 0),
              S_VECT acc = V(0, 0, 9.81), float dt = 0.005f, int ms = 5) {
    clock_advance_ms(ms);
    S_QUAT q = glove;
    const float l[3] = {static_cast<float>(lin.x), static_cast<float>(lin.y), static_cast<float>(lin.z)};
    const float a[3] = {static_cast<float>(acc.x), static_cast<float>(acc.y), static_cast<float>(acc.z)};
    acc_out = V(-1, -1, -1);
    rate_out = V(-1, -1, -1);
    Fuse_Central(m.get(), &q, samples, status, l, a, dt, &acc_out, &rate_out);
    return q;
  }
  S_VECT acc_out, rate_out;
};

TEST_F(Central, PhasesByCalibFrames) {
  const S_QUAT glove = Axis(1, 2, 3, 0.4);
  const S_QUAT before = Axis(0, 0, 1, 0.9);
  struct Case {
    int calib_frames;
    bool outputs;     // acc_out, rate_out written
    bool copies;      // sensor_quat[0] := glove
  } cases[] = {{0, false, false}, {4, false, false}, {5, true, true}, {599, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calib_frames);
    m->state.calib_frames = c.calib_frames;
    m->sensor_quat[0] = before;
    m->central_prev = S_QUAT{};
    Send(glove, 2, 0, V(0, 0, 0), V(1, 2, 9.81));
    EXPECT_LT(Angle(m->central_prev, glove), 1e-12);
    EXPECT_EQ(m->state.central_time, microtime());
    if (c.outputs) {
      EXPECT_NEAR(acc_out.y, 2 / 9.81, 1e-7);
      EXPECT_NEAR(acc_out.z, 1.0, 1e-7);
      EXPECT_EQ(rate_out.x, glove.x);
      EXPECT_EQ(rate_out.z, glove.z);
    } else {
      EXPECT_EQ(acc_out.x, -1);
      EXPECT_EQ(rate_out.x, -1);
      EXPECT_EQ(m->state.fusion_time, microtime());
    }
    EXPECT_LT(Angle(m->sensor_quat[0], c.copies ? glove : before), 1e-12);
  }
}

TEST_F(Central, WithoutSamplesOrWithABrokenOrientationNothingChanges) {
  m->state.calib_frames = 1000;
  const S_QUAT before = m->sensor_quat[0];
  Send(Axis(1, 0, 0, 0.3), 0);
  Send(Q(kNaN, 0, 0, 0));
  Send(Q(0, 0, 0, 0));
  Send(Q(1, kInf, 0, 0));
  EXPECT_EQ(m->state.central_time, 0u);
  EXPECT_EQ(acc_out.x, -1);
  EXPECT_LT(Angle(m->sensor_quat[0], before), 1e-15);
}

TEST_F(Central, AfterSixHundredOnlyTheGlovesIncrementsApply) {
  m->state.calib_frames = 1000;
  m->instance->finger_correction = -1;
  // Our world and the glove's differ by a heading and a tilt.
  const S_QUAT ours = Mul(Axis(0, 0, 1, 40 * kDeg), Axis(1, 0, 0, 10 * kDeg));
  const S_QUAT glove0 = Axis(0, 1, 1, 1.1);
  m->sensor_quat[0] = ours;
  m->central_prev = glove0;
  const S_QUAT step = Axis(0, 1, 0, 3 * kDeg);  // in the sensor frame
  const S_QUAT glove1 = Mul(glove0, step);
  const S_QUAT out = Send(glove1, 2, 0, V(1, 2, 3));
  const S_QUAT expected = Mul(ours, step);
  EXPECT_LT(Angle(m->sensor_quat[0], expected), 1e-9);
  EXPECT_LT(Angle(out, expected), 1e-9);
  EXPECT_LT(Angle(m->smooth_quat[0], expected), 1e-9);
  EXPECT_LT(Angle(m->central_smooth, expected), 1e-9);
  EXPECT_LT(Angle(m->central_prev, glove1), 1e-12);
  // The outputs carry the glove's own report, not the propagated one.
  EXPECT_NEAR(rate_out.y, glove1.y, 1e-7);
  // Linear acceleration turned into our world.
  const S_VECT w = Turn(expected, V(1, 2, 3));
  EXPECT_NEAR(m->lin_accel[0].x, w.x, 1e-6);
  EXPECT_NEAR(m->lin_accel[0].y, w.y, 1e-6);
  EXPECT_NEAR(m->lin_accel[0].z, w.z, 1e-6);
}

TEST_F(Central, ChangedFusionRunDropsThatIncrement) {
  m->state.calib_frames = 600;
  m->instance->finger_correction = -1;
  const S_QUAT ours = Axis(0, 0, 1, 0.5);
  m->sensor_quat[0] = ours;
  m->central_prev = S_QUAT{};
  // The stored identity is 0: a first frame from run 5 is skipped.
  const S_QUAT jump = Axis(1, 0, 0, 1.0);
  Send(jump, 2, 5 << 2 | 3);
  EXPECT_LT(Angle(m->sensor_quat[0], ours), 1e-12);
  EXPECT_EQ(m->state.central_changes, 1);
  EXPECT_EQ(m->state.central_id, 5);
  // The next increment is measured from the new run's report.
  const S_QUAT step = Axis(0, 0, 1, 0.1);
  Send(Mul(jump, step), 2, 5 << 2);
  EXPECT_LT(Angle(m->sensor_quat[0], Mul(ours, step)), 1e-9);
  EXPECT_EQ(m->state.central_changes, 1);
}

// A glove whose fusion restarts at every frame: the first changes are
// logged whole, the rest counted once a second, and every one is counted.
TEST_F(Central, ChangesOfTheFusionRunWithoutEndAreLoggedAsCounts) {
  INSTANCE_DATA* in = m->instance;
  in->log_stream = tmpfile();
  ASSERT_NE(in->log_stream, nullptr);
  in->debug = 1;
  m->state.calib_frames = 600;
  constexpr int kFrames = 2000;  // 10 s, 5 ms apart
  for (int i = 0; i < kFrames; ++i) Send(Axis(0, 0, 1, 0.1), 2, static_cast<uint8_t>((i % 2 + 1) << 2));
  clock_advance_ms(1000);
  print_bound_due(in, &in->central_log);
  const std::string log = Stream_Text(in->log_stream);
  fclose(in->log_stream);
  in->log_stream = nullptr;
  EXPECT_EQ(m->state.central_changes, kFrames);
  const long whole = static_cast<long>(Count(log, "central sensor changed, skip"));
  EXPECT_EQ(whole, 4);
  EXPECT_EQ(whole + Counted(log, "central sensor changed "), kFrames) << log;
  EXPECT_LE(Count(log, "\n"), 4u + 12u) << log;
}

TEST_F(Central, OwnGravityFitCorrectsTheGlovesTilt) {
  m->state.calib_frames = 1000;
  const S_QUAT truth = Mul(Axis(0, 0, 1, 1.0), Axis(1, 1, 0, 20 * kDeg));
  const S_QUAT start = Mul(Axis(1, 0, 0, 6 * kDeg), truth);
  m->sensor_quat[0] = start;
  const S_VECT up = Up_In_Sensor(truth);
  const S_VECT acc = V(9.81 * up.x, 9.81 * up.y, 9.81 * up.z);
  for (int k = 0; k < 300; ++k) Send(S_QUAT{}, 2, 0, V(0, 0, 0), acc);
  EXPECT_LT(VAngle(Turn(m->sensor_quat[0], up), V(0, 0, 1)), 0.1 * kDeg);
  EXPECT_LT(Twist_Z(Mul(m->sensor_quat[0], Conj(start))), 0.5 * kDeg);
}

TEST_F(Central, AcceleratingHandIsLeftOutOfTheGravityFit) {
  // The glove's acceleration goes to the fit in g: a reading far from 1 g
  // (the hand accelerating) is not used, whatever its direction.
  m->state.calib_frames = 1000;
  const S_QUAT start = Axis(1, 0, 0, 0.2);
  struct Case {
    S_VECT acc;  // m/s^2
    bool used;
  } cases[] = {{V(0, 0, 9.81), true},   {V(0, 9.81 * 0.3, 0), false}, {V(0, 0, 9.81 * 2.2), false},
               {V(0, 0, 9.81 * 0.7), false}, {V(0, 0, 9.81 * 1.2), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acc.z);
    m->sensor_quat[0] = start;
    m->central_prev = S_QUAT{};
    m->state.fit_error[0] = -7;
    Send(S_QUAT{}, 2, 0, V(0, 0, 0), c.acc);
    if (c.used) {
      EXPECT_NEAR(m->state.fit_error[0], std::sqrt(2.0) * 0.2, 1e-3);
      EXPECT_GT(Angle(m->sensor_quat[0], start), 1e-4);
    } else {
      EXPECT_EQ(m->state.fit_error[0], -7);
      EXPECT_LT(Angle(m->sensor_quat[0], start), 1e-12);
    }
  }
}

TEST_F(Central, TimeRulesForTheActivityGain) {
  // rot_activity moves by min(1, dt / 0.1 s) of the way to 100 (1 - dw).
  const S_QUAT step = Axis(1, 0, 0, 0.2);
  const double target = 100 * (1 - std::cos(0.1));
  struct Case {
    int64_t stamp_offset_ms;  // central_time relative to now; 1 means 0 (none)
    double fraction;
  } cases[] = {
      {1, 0},         // no previous stamp: unknown interval, no step
      {+50, 0},       // clock stepped back: no step
      {-5000, 1},     // a long pause counts as 1 s
      {-10, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp_offset_ms);
    m->state.calib_frames = 1000;
    m->state.rot_activity = 0;
    m->central_prev = S_QUAT{};
    clock_advance_ms(1000);
    const uint64_t now = microtime();
    m->state.central_time = c.stamp_offset_ms == 1 ? 0 : now + c.stamp_offset_ms * 1000;
    Send(step, 2, 0, V(0, 0, 0), V(0, 0, 9.81), 0.005f, 0);
    EXPECT_NEAR(m->state.rot_activity, c.fraction * target, 1e-9);
    EXPECT_EQ(m->state.central_time, now);
  }
}

TEST_F(Central, FrameIntervalArgumentIsTakenWithinOneSecond) {
  m->state.calib_frames = 1000;
  const float intervals[] = {163.8f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), -5.0f};
  for (float dt : intervals) {
    SCOPED_TRACE(dt);
    m->palm_motion = PALM_MOTION{};
    // A strong upward push: the movement starts, then integrates.
    for (int k = 0; k < 3; ++k) Send(S_QUAT{}, 2, 0, V(0, 0, 20), V(0, 0, 9.81), dt);
    Expect_State_Finite(*m);
    // At most 1 s per frame: velocity below 20 m/s^2 * 2 s.
    EXPECT_LE(std::fabs(m->palm_motion.velocity.z), 40.0 + 1e-9);
  }
}

TEST_F(Central, NonFiniteAccelerationsCountAsZero) {
  m->state.calib_frames = 1000;
  const S_QUAT before = m->sensor_quat[0];
  Send(S_QUAT{}, 2, 0, V(kNaN, 1, kInf), V(kNaN, -kInf, kNaN));
  Expect_State_Finite(*m);
  EXPECT_TRUE(Finite(acc_out));
  EXPECT_EQ(acc_out.x, 0);
  EXPECT_EQ(m->lin_accel[0].y, 1);
  EXPECT_LT(Angle(m->sensor_quat[0], before), 1e-12);
}

TEST_F(Central, FirstOneLeavesTheCentralSensorToFuseCentral) {
  m->state.calib_frames = 1000;
  const S_QUAT central = Axis(0, 1, 0, 0.3);
  m->sensor_quat[0] = central;
  m->smooth_quat[0] = central;
  m->accel_ms2[0] = V(7, 7, 7);
  m->lin_accel[0] = V(1, 2, 3);
  const uint64_t palm_before = m->palm_motion.now;
  const int osc_before = m->vert_osc.count;
  Frame f = Still(0, V(0, 2000, 0));
  f.rate[0] = V(500, 0, 0);
  f.acc[3] = V(0, 0, 2000);
  f.n[3] = 4;
  Run(f, 1);
  EXPECT_LT(Angle(m->sensor_quat[0], central), 1e-15);
  EXPECT_LT(Angle(m->smooth_quat[0], central), 1e-15);
  EXPECT_EQ(m->accel_ms2[0].x, 7);
  EXPECT_EQ(m->lin_accel[0].z, 3);
  EXPECT_EQ(m->palm_motion.now, palm_before);
  EXPECT_EQ(m->vert_osc.count, osc_before);
  EXPECT_NEAR(m->accel_ms2[3].z, 9.81, 1e-12);

  // The raw form: sensor 0 is fused like the others, with the oscillation
  // test and the palm motion.
  Run(f, 0);
  EXPECT_GT(Angle(m->sensor_quat[0], central), 1e-3);
  EXPECT_NEAR(m->accel_ms2[0].y, 9.81, 1e-12);
  EXPECT_EQ(m->palm_motion.now, microtime());
  EXPECT_EQ(m->vert_osc.count, osc_before + 1);
}

TEST_F(Central, VerticalOscillationTestFlagsOnlyStrongPeaks) {
  // The vertical acceleration swings at the detector's frequency; a peak of
  // the detector's amplitude above 6 m/s^2 sets the flag (0 or 0.3) and
  // clears the integral once half a period has passed.
  const double f = 20.0 / 7.0;
  struct Case {
    double amplitude;
    bool flagged;
  } cases[] = {{40, true}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    Reset_Motion_State(m.get());
    Clear_Osc_Detector(&m->vert_osc);
    m->vert_osc.time = 0;
    m->vert_osc.peak_amplitude = 0;
    m->vert_osc.integral = 0;
    m->state.calib_frames = 1000;
    m->osc_flag = -1;
    bool integral_cleared = false;
    for (int k = 0; k < 300; ++k) {
      const double t = k * 0.01;
      const double before = m->vert_osc.integral;
      Send(S_QUAT{}, 2, 0, V(0, 0, c.amplitude * std::sin(2 * kPi * f * t)), V(0, 0, 9.81), 0.01f, 10);
      if (m->vert_osc.integral == 0 && before != 0) integral_cleared = true;
    }
    if (c.flagged) {
      EXPECT_TRUE(m->osc_flag == 0 || m->osc_flag == 0.3) << m->osc_flag;
      EXPECT_TRUE(integral_cleared);
    } else {
      EXPECT_EQ(m->osc_flag, -1);
    }
  }
}

// ---------------------------------------------------------------------------
// Against the simulated glove: frames through the frame codec, readings in
// the engine's axes, gyro bias, fusion, compared with the true orientations.
// ---------------------------------------------------------------------------

#ifdef FUSION_WITH_GLOVE_SIM

// The sensors' true rates.
constexpr double kSimRate[kSensors] = {208, 416, 200, 200, 200, 200, 200, 200, 416};

// The per-frame glue, as the pipeline does it with "smooth_movements" 0:
// readings into engine axes, gyro bias, central sample count, the glove's
// own central orientation when it sends one, then every sensor that still
// has raw readings.
MOTION_DATA* g_fused = nullptr;

void Fuse_Observed(MOTION_DATA*, const SENSOR_FRAME* f, int) {
  MOTION_DATA* m = g_fused;
  S_VECT acc[kSensors], gyro[kSensors];
  double n[kSensors] = {};
  acc[0] = V(-f->central_accel[0], -f->central_accel[1], f->central_accel[2]);
  gyro[0] = V(-f->central_gyro[0], -f->central_gyro[1], f->central_gyro[2]);
  n[0] = f->central_count;
  for (int a = 0; a < 2; ++a) {
    const int slot = a == 0 ? 1 : 8;
    const ARM_SAMPLE& s = f->arm[a];
    acc[slot] = V(-s.accel[1], s.accel[0], s.accel[2]);
    gyro[slot] = V(-s.gyro[1], s.gyro[0], s.gyro[2]);
    n[slot] = s.count;
  }
  double finger_sum = 0;
  int fingers = 0;
  for (int j = 0; j < 6; ++j) {
    const int slot = glove_finger_slot(2, j);  // a right hand
    acc[slot] = V(-f->finger_accel[j][1], f->finger_accel[j][0], f->finger_accel[j][2]);
    gyro[slot] = V(-f->finger_gyro[j][1], f->finger_gyro[j][0], f->finger_gyro[j][2]);
    n[slot] = f->finger_count[j];
    if (n[slot] > 0) {
      finger_sum += n[slot];
      fingers++;
    }
  }
  m->state.calib_frames += f->central_count;
  for (int k = 0; k < kSensors; ++k) Remove_Gyro_Bias(m, k, &acc[k], &gyro[k], static_cast<int>(n[k]));
  if (f->quat_form == 1) {
    S_QUAT q;
    q.set(f->central_quat[0] / 16383.0, f->central_quat[2] / 16383.0, -f->central_quat[1] / 16383.0,
          f->central_quat[3] / 16383.0);
    const float lin[3] = {f->central_lia[1], -f->central_lia[0], f->central_lia[2]};
    const float a[3] = {f->central_acc[1], -f->central_acc[0], f->central_acc[2]};
    const float finger_dt = fingers ? static_cast<float>(finger_sum / fingers / 200) : 0.0f;
    Fuse_Central(m, &q, f->central_count, f->status, lin, a, finger_dt, &acc[0], &gyro[0]);
  }
  Fuse_Finger_IMUs(m, acc, gyro, n, gyro, n, f->quat_form);
}

struct PhaseError {
  double tilt = 0;   // largest gravity-direction error, radians
  double total = 0;  // largest orientation error against the truth seen
                     // through the heading offset at the end of the rest
};

struct SimRun {
  PhaseError rest, turn, shake;
  double offset_tilt = 0;  // largest tilt inside the heading offsets
  bool finite = false;
};

// Ten seconds of the simulated glove through the frame codec and the fusion.
SimRun Run_Simulated_Glove(bool central_raw) {
  SimRun out;
  clock_use_fake(kStart);
  // Rest 3 s, a slow turn over 3 s (heading 90 degrees while the arm lifts
  // and the fingers and thumb bend), rest, then a 3 Hz shake of 4 cm (up to
  // 1.4 g) with a forearm roll. Every sensor tilts during the turn: a slow
  // turn about the vertical alone, with the accelerometers unchanged, is
  // what the gyro bias learner takes for drift.
  HAND_SCENARIO sc;
  HAND_POSE rest;
  rest.bend[3] = 0.3;
  rest.bend[4] = 0.2;
  HAND_POSE turned = rest;
  turned.yaw = 90 * kDeg;
  turned.upper_pitch = -25 * kDeg;
  turned.elbow = -30 * kDeg;
  turned.wrist_bend = 20 * kDeg;
  turned.bend[2] = -0.2;
  turned.bend[7] = 0.2;
  for (int k = 3; k <= 6; ++k) turned.bend[k] = 0.1;
  sc.keys = {{0, rest}, {3, rest}, {6, turned}, {7, turned}};
  HAND_SHAKE shake;
  shake.start = 7.5;
  shake.end = 9.5;
  shake.freq_hz = 3;
  shake.amp_m = 0.04;
  shake.amp_rad = 0.2;
  sc.shakes = {shake};

  GLOVE_CONFIG cfg;
  cfg.central_raw = central_raw ? 1 : 0;
  cfg.onboard_heading = 0.7;  // the glove's own world has a heading of its own
  cfg.fusion_run = 0;
  auto sim = std::make_unique<GLOVE_SIM>();
  glove_sim_init(sim.get(), cfg, &sc);

  // The codec's instance (its chain only reaches the observer) and the
  // record the glue fuses into.
  const uint8_t form = central_raw ? 1 : 0;
  auto host = std::make_unique<MOTION_DATA>();
  host->instance->chip_kind[0] = form;
  host->instance->hand_sign = 1;
  auto fused = std::make_unique<MOTION_DATA>();
  fused->instance->chip_kind[0] = form;
  for (int k = 0; k < kSensors; ++k) fused->state.rate_hz[k] = kSimRate[k];
  g_fused = fused.get();
  Set_Frame_Observer(Fuse_Observed);

  S_QUAT offset[kSensors];
  const int frame_ms = 5;
  for (int step = 1; step <= 2000; ++step) {
    const double t = step * frame_ms / 1000.0;
    clock_advance_ms(frame_ms);
    glove_sim_advance(sim.get(), t);
    uint8_t bytes[1024];
    const int len = glove_radio_frame(sim.get(), bytes, static_cast<int>(sizeof bytes));
    process_rx(host->instance, bytes, static_cast<unsigned>(len));

    PhaseError* phase = nullptr;
    if (step > 500 && step <= 600) phase = &out.rest;
    if (step > 600 && step <= 1400) phase = &out.turn;
    if (step > 1500 && step <= 1900) phase = &out.shake;
    for (int k = 0; k < kSensors; ++k) {
      GLOVE_TRUTH truth;
      glove_sim_truth(sim.get(), sim->state[k].last_t, &truth);
      const S_QUAT& q = fused->sensor_quat[k];
      const S_QUAT& tq = truth.sensor[k];
      if (step == 500) {
        offset[k] = Mul(q, Conj(tq));
        const double tilt = Angle(offset[k], S_QUAT{}) - Twist_Z(offset[k]);
        if (tilt > out.offset_tilt) out.offset_tilt = tilt;
      }
      if (!phase) continue;
      const double tilt = VAngle(Up_In_Sensor(q), Up_In_Sensor(tq));
      if (tilt > phase->tilt) phase->tilt = tilt;
      const double total = Angle(q, Mul(offset[k], tq));
      if (total > phase->total) phase->total = total;
    }
  }
  Set_Frame_Observer(nullptr);
  g_fused = nullptr;
  clock_use_real();
  out.finite = true;
  for (int k = 0; k < kSensors; ++k) out.finite = out.finite && Finite(fused->sensor_quat[k]);
  return out;
}

TEST(FusionSimulatedGlove, FollowsTheTrueOrientationsInBothCentralForms) {
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw central readings" : "glove's own central orientation");
    const SimRun r = Run_Simulated_Glove(raw);
    const std::string form = raw ? "raw_central_" : "onboard_central_";
    Record_Figure(form + "rest_tilt_deg", r.rest.tilt / kDeg);
    Record_Figure(form + "rest_total_deg", r.rest.total / kDeg);
    Record_Figure(form + "turn_tilt_deg", r.turn.tilt / kDeg);
    Record_Figure(form + "turn_total_deg", r.turn.total / kDeg);
    Record_Figure(form + "shake_tilt_deg", r.shake.tilt / kDeg);
    Record_Figure(form + "shake_total_deg", r.shake.total / kDeg);
    EXPECT_TRUE(r.finite);
    // What the fusion does not know at rest is each sensor's heading.
    EXPECT_LT(r.offset_tilt, 3 * kDeg);
    // Bounds well above what the glove's own errors (mounting, accelerometer
    // offset and scale, gyro bias and noise) leave: about 1.4 degrees of
    // tilt at rest and 2 degrees through the turn and the shake.
    EXPECT_LT(r.rest.tilt, 3 * kDeg);
    EXPECT_LT(r.turn.tilt, 4 * kDeg);
    EXPECT_LT(r.turn.total, 5 * kDeg);
    EXPECT_LT(r.shake.tilt, 5 * kDeg);
    EXPECT_LT(r.shake.total, 6 * kDeg);
  }
}

#endif  // FUSION_WITH_GLOVE_SIM

}  // namespace
