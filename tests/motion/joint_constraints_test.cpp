#include "joint_constraints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "instance_records.h"
#include "motion_records.h"

// ---------------------------------------------------------------------------
// Counting allocator: a constraint pass must never allocate.
// ---------------------------------------------------------------------------

#include "support/counting_new.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265359;
constexpr double kTol = 1e-12;

// ---------------------------------------------------------------------------
// Quaternion helpers of the test's own
// ---------------------------------------------------------------------------

S_QUAT Q(double w, double x, double y, double z) { return S_QUAT{w, x, y, z}; }

S_QUAT norm(S_QUAT q) {
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  const double f = (q.w < 0 ? -1.0 : 1.0) / n;
  return Q(q.w * f, q.x * f, q.y * f, q.z * f);
}

S_QUAT mul(S_QUAT a, S_QUAT b) {
  return Q(a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
           a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
           a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
           a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w);
}

S_QUAT conj(S_QUAT q) { return Q(q.w, -q.x, -q.y, -q.z); }

// A left hand's pose seen in a mirror across the plane x = 0.
S_QUAT mirror(S_QUAT q) { return Q(q.w, q.x, -q.y, -q.z); }

double dot(S_QUAT a, S_QUAT b) { return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z; }

// Distance between two orientations, whichever sign each carries.
double qdist(S_QUAT a, S_QUAT b) {
  const double m = std::sqrt((a.w - b.w) * (a.w - b.w) + (a.x - b.x) * (a.x - b.x) +
                             (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
  const double p = std::sqrt((a.w + b.w) * (a.w + b.w) + (a.x + b.x) * (a.x + b.x) +
                             (a.y + b.y) * (a.y + b.y) + (a.z + b.z) * (a.z + b.z));
  return m < p ? m : p;
}

S_QUAT axis_angle(double ax, double ay, double az, double deg) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double h = deg * kPi / 360;
  const double s = std::sin(h) / n;
  return Q(std::cos(h), ax * s, ay * s, az * s);
}

// The unit quaternion with these x, y, z and w >= 0.
S_QUAT pure(double x, double y, double z) {
  return Q(std::sqrt(1 - x * x - y * y - z * z), x, y, z);
}

// A bend about x whose w and x stand in the ratio a : b (fifteenths).
S_QUAT grid(int a, int b) { return norm(Q(a, b, 0, 0)); }

// Where a sensor's relative pose r lands after moving the fraction g towards
// the target c (taken on r's side), and normalising.
S_QUAT blend(S_QUAT r, S_QUAT c, double g) {
  if (dot(r, c) < 0) c = Q(-c.w, -c.x, -c.y, -c.z);
  return norm(Q(r.w + g * (c.w - r.w), r.x + g * (c.x - r.x), r.y + g * (c.y - r.y),
                r.z + g * (c.z - r.z)));
}

S_VECT turn(S_QUAT q, double x, double y, double z) {
  const S_QUAT r = mul(mul(q, Q(0, x, y, z)), conj(q));
  S_VECT v;
  v.set(r.x, r.y, r.z);
  return v;
}

bool finite(S_QUAT q) {
  return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

std::string text(S_QUAT q) {
  char b[128];
  std::snprintf(b, sizeof b, "(%.10f, %.10f, %.10f, %.10f)", q.w, q.x, q.y, q.z);
  return b;
}

#define EXPECT_SAME_POSE(a, b, tol) \
  EXPECT_LT(qdist((a), (b)), (tol)) << text(a) << " vs " << text(b)

// Index of the entry of t nearest q, the first of equal ones, searched here
// independently of the code under test.
int nearest(const S_QUAT* t, int n, S_QUAT q) {
  int best = 0;
  double bd = 1e9;
  for (int i = 0; i < n; ++i) {
    const double d = qdist(t[i], q);
    if (d < bd) {
      bd = d;
      best = i;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// A calibrated hand in a known pose
// ---------------------------------------------------------------------------

class JointConstraints : public ::testing::Test {
 public:
  std::unique_ptr<MOTION_DATA> m = std::make_unique<MOTION_DATA>();
  // Orientation of the palm in the world, and every other sensor's pose
  // relative to the palm (entry 1: the wrist module's).
  S_QUAT palm = axis_angle(0.3, -0.5, 0.8, 70);
  S_QUAT rel[kSensors];

  // Calibrated, fused and relative orientations as the hand model leaves
  // them for a hand in this pose; the mounting offsets differ per sensor.
  void place() {
    S_QUAT cal[kSensors];
    for (int i = 0; i < kSensors; ++i) {
      m->offsets[i] = axis_angle(1 + i, 2 - i, 0.5 * i - 1, 15 + 9 * i);
      cal[i] = i == 0 ? palm : norm(mul(palm, rel[i]));
    }
    for (int i = 0; i < kSensors; ++i) {
      m->calibrated_quat[i] = cal[i];
      m->sensor_quat[i] = norm(mul(cal[i], conj(m->offsets[i])));
      m->relative_quat[i] = i == 0 ? norm(mul(conj(cal[1]), cal[0])) : norm(mul(conj(cal[0]), cal[i]));
    }
  }

  // The calibrated pose of sensor s relative to parent that its corrected
  // orientation now gives.
  S_QUAT measured(int s, S_QUAT parent) {
    return norm(mul(mul(conj(parent), m->sensor_quat[s]), m->offsets[s]));
  }
  S_QUAT measured(int s) { return measured(s, m->calibrated_quat[0]); }

  void sensors_unchanged(const S_QUAT* before) {
    for (int i = 0; i < kSensors; ++i) {
      EXPECT_EQ(0, std::memcmp(&before[i], &m->sensor_quat[i], sizeof(S_QUAT))) << "sensor " << i;
    }
  }
};

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

struct TableRef {
  const char* name;
  const S_QUAT* t;
  int n;
  int expected_n;
};

const TableRef kTables[] = {
    {"snap left", thumb_snap_left, kThumbSnapLeft, 6},
    {"snap right", thumb_snap_right, kThumbSnapRight, 7},
    {"long left", thumb_long_left, kThumbLongLeft, 21},
    {"long right", thumb_long_right, kThumbLongRight, 17},
    {"short left", thumb_short_left, kThumbShort, 7},
    {"short right", thumb_short_right, kThumbShort, 7},
};

TEST(ThumbTables, SizesIdentityEntriesAndUnitLength) {
  for (const TableRef& r : kTables) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected_n, r.n);
    // The rest pose closes the snapping tables and opens the others.
    const S_QUAT id = std::strncmp(r.name, "snap", 4) == 0 ? r.t[r.n - 1] : r.t[0];
    EXPECT_EQ(1, id.w);
    EXPECT_EQ(0, id.x);
    EXPECT_EQ(0, id.y);
    EXPECT_EQ(0, id.z);
    for (int i = 0; i < r.n; ++i) {
      const S_QUAT e = r.t[i];
      EXPECT_NEAR(1, std::sqrt(dot(e, e)), 2e-8) << "entry " << i;
      EXPECT_GT(e.w, 0) << "entry " << i;
    }
  }
}

TEST(ThumbTables, MeasuredLongEntriesInPlace) {
  const S_QUAT left[] = {Q(0.97990498, -0.0779134, 0.1835747, 0.0040088),
                         Q(0.93233256, -0.13952035, 0.30439859, -0.13649752),
                         Q(0.91937241, -0.07813931, 0.22790624, -0.31097806)};
  const S_QUAT right[] = {Q(0.97940407, -0.10130276, -0.17444844, -0.00855325),
                          Q(0.92980041, -0.21658842, -0.27603869, 0.11119037),
                          Q(0.93016256, -0.04732421, -0.27866962, 0.23431021)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, std::memcmp(&left[i], &thumb_long_left[i + 1], sizeof(S_QUAT))) << i;
    EXPECT_EQ(0, std::memcmp(&right[i], &thumb_long_right[i + 1], sizeof(S_QUAT))) << i;
  }
  const S_QUAT last_left = Q(0.98402372, -0.03858692, -0.16950743, 0.03841355);
  const S_QUAT last_right = Q(0.9927362, 0.0050829, -0.11697899, 0.02765711);
  EXPECT_EQ(0, std::memcmp(&last_left, &thumb_long_left[kThumbLongLeft - 1], sizeof(S_QUAT)));
  EXPECT_EQ(0, std::memcmp(&last_right, &thumb_long_right[kThumbLongRight - 1], sizeof(S_QUAT)));
  EXPECT_EQ(0.12921288, thumb_short_left[1].x);
  EXPECT_EQ(0.11271027, thumb_short_right[6].z);
  EXPECT_EQ(0.38306141, thumb_snap_left[0].z);
  EXPECT_EQ(-0.08263309, thumb_snap_right[5].z);
}

// The ranges each long table spans, to four decimals.
struct LongBounds {
  const char* name;
  const S_QUAT* t;
  int n;
  double lo[3], hi[3];  // x, y, z
};

const LongBounds kLongBounds[] = {
    {"left", thumb_long_left, kThumbLongLeft, {-0.1395, -0.4705, -0.3489}, {0.1624, 0.3044, 0.1619}},
    {"right", thumb_long_right, kThumbLongRight, {-0.2166, -0.2787, -0.1492}, {0.3676, 0.3190, 0.2914}},
};

double component(S_QUAT q, int c) { return c == 0 ? q.x : c == 1 ? q.y : q.z; }
void set_component(S_QUAT* q, int c, double v) { (c == 0 ? q->x : c == 1 ? q->y : q->z) = v; }
double round4(double v) { return std::round(v * 10000) / 10000; }

TEST(ThumbTables, LongTablesSpanExactlyTheirRange) {
  for (const LongBounds& b : kLongBounds) {
    for (int c = 0; c < 3; ++c) {
      double lo = 1, hi = -1;
      for (int i = 0; i < b.n; ++i) {
        lo = std::fmin(lo, component(b.t[i], c));
        hi = std::fmax(hi, component(b.t[i], c));
      }
      EXPECT_DOUBLE_EQ(b.lo[c], round4(lo)) << b.name << " component " << c;
      EXPECT_DOUBLE_EQ(b.hi[c], round4(hi)) << b.name << " component " << c;
    }
  }
}

TEST(NearestPose, FirstOfEquallyNearWins) {
  const S_QUAT a = Q(1, 0, 0, 0), b = Q(0, 1, 0, 0), minus_a = Q(-1, 0, 0, 0);
  const S_QUAT half = Q(0.5, 0.5, 0, 0);  // exactly as far from a as from b
  const S_QUAT ab[] = {a, b}, ba[] = {b, a}, baa[] = {b, a, a}, sign[] = {minus_a, a};
  EXPECT_EQ(0, Nearest_Pose(ab, 2, &half));
  EXPECT_EQ(0, Nearest_Pose(ba, 2, &half));
  EXPECT_EQ(1, Nearest_Pose(baa, 3, &a));
  EXPECT_EQ(0, Nearest_Pose(sign, 2, &a));  // -a is the same orientation
  EXPECT_EQ(1, Nearest_Pose(ab, 2, &b));
  EXPECT_EQ(-1, Nearest_Pose(ab, 0, &a));
}

// ---------------------------------------------------------------------------
// Box joints: target and gain
// ---------------------------------------------------------------------------

enum Joint { kFinger, kPalm, kCentral };

struct BoxCase {
  const char* name;
  Joint joint;
  S_QUAT pose;  // the joint's relative pose
  int a, b;     // the target bend: w : x in fifteenths, worked out by hand
  bool out;     // outside the box: the outer gain applies
};

// Boxes: finger x [-0.2, 1], y +-0.2, z +-0.15; palm-wrist x +-0.6, y and
// z +-0.2. The target keeps only the bend (x clamped, backwards past -0.5 or
// -0.8 taken as xmax), then w and x are cut to fifteenths.
const BoxCase kBoxCases[] = {
    {"straight finger", kFinger, Q(1, 0, 0, 0), 15, 0, false},
    {"finger on the bend grid", kFinger, grid(12, 7), 12, 7, false},
    // w*15 = 13.59, x*15 = 6.34
    {"finger bent 50 degrees", kFinger, axis_angle(1, 0, 0, 50), 13, 6, false},
    // y and z inside: dropped; (0.9, 0.4) gives 13.70, 6.09
    {"bent, spread and twisted inside", kFinger, norm(Q(0.9, 0.4, 0.1, -0.08)), 13, 6, false},
    {"spread past the limit", kFinger, pure(0, 0, 0.2), 15, 0, true},
    {"twisted past the limit", kFinger, pure(0, -0.25, 0), 15, 0, true},
    // x -> -0.2 with w 0.954: 14.68, -3.08
    {"bent back past the limit", kFinger, pure(-0.3, 0, 0), 14, -3, true},
    // x -> 1 with w 0.8: 9.37, 11.71
    {"bent back past -0.5", kFinger, pure(-0.6, 0, 0), 9, 11, true},
    {"level palm", kPalm, Q(1, 0, 0, 0), 15, 0, false},
    // x -> -0.6 with w 0.714: 11.48, -9.65
    {"palm bent back to -0.7", kPalm, pure(-0.7, 0, 0), 11, -9, true},
    // x -> +0.6 with w 0.436: 8.82, 12.14
    {"palm bent back past -0.8", kPalm, pure(-0.9, 0, 0), 8, 12, true},
    {"palm bent forward to 0.7", kPalm, pure(0.7, 0, 0), 11, 9, true},
    {"palm tilted sideways", kPalm, pure(0, 0.25, 0), 15, 0, true},
    {"level central", kCentral, Q(1, 0, 0, 0), 15, 0, false},
    {"central bent back past -0.8", kCentral, pure(-0.9, 0, 0), 8, 12, true},
    {"central bent forward to 0.7", kCentral, pure(0.7, 0.1, 0), 11, 9, true},
    {"central turned inside", kCentral, pure(0.3, 0, -0.15), 14, 4, false},
};

// Places the joint in the pose and runs its constraint with these gains.
void run_box(JointConstraints* f, MOTION_DATA* m, const BoxCase& c, double g_out, double g_in) {
  for (S_QUAT& r : f->rel) r = S_QUAT{};
  f->rel[3] = axis_angle(1, 0.2, 0, 40);
  f->rel[7] = thumb_long_left[5];
  f->rel[8] = axis_angle(0, 1, 1, 30);
  switch (c.joint) {
    case kFinger:
      f->rel[4] = c.pose;
      f->place();
      Constrain_Finger(m, 4, -0.2, 1, -0.2, 0.2, -0.15, 0.15, g_out, g_in);
      break;
    case kPalm:
      f->rel[1] = c.pose;
      f->place();
      Constrain_Palm(m, -0.6, 0.6, -0.2, 0.2, -0.2, 0.2, g_out, g_in);
      break;
    case kCentral:
      // The palm relative to the wrist module is the pose, and the external
      // wrist agrees with the module.
      f->rel[1] = conj(c.pose);
      f->place();
      m->ext_wrist_quat = m->calibrated_quat[1];
      Constrain_Central(m, -0.6, 0.6, -0.2, 0.2, -0.2, 0.2, g_out, g_in);
      break;
  }
}

S_QUAT joint_pose(JointConstraints* f, Joint j) {
  switch (j) {
    case kFinger: return f->measured(4);
    case kPalm: return f->measured(1);
    case kCentral: return f->measured(0, f->m->ext_wrist_quat);
  }
  return S_QUAT{};
}

TEST_F(JointConstraints, BoxJointsAimAtTheLimitedBend) {
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(c.name);
    // With both gains 1 the sensor lands on the target itself.
    run_box(this, m.get(), c, 1, 1);
    const S_QUAT t = joint_pose(this, c.joint);
    EXPECT_SAME_POSE(t, grid(c.a, c.b), kTol);
    // Read as the hand sees it: a pure bend, no spread and no twist.
    const S_VECT ex = turn(t, 1, 0, 0), ey = turn(t, 0, 1, 0);
    EXPECT_NEAR(2 * std::atan2(c.b, c.a), std::atan2(ey.z, ey.y), kTol);
    EXPECT_NEAR(0, ex.y, kTol);
    EXPECT_NEAR(0, ex.z, kTol);
    EXPECT_NEAR(0, ey.x, kTol);
  }
}

TEST_F(JointConstraints, BoxJointsUseTheOuterGainOnlyOutside) {
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(c.name);
    run_box(this, m.get(), c, 0.2, 0.05);
    const S_QUAT want = blend(c.pose, grid(c.a, c.b), c.out ? 0.2 : 0.05);
    EXPECT_SAME_POSE(joint_pose(this, c.joint), want, kTol);
  }
}

TEST_F(JointConstraints, PosesOnTheBendGridStayWhereTheyAre) {
  for (const BoxCase& c : kBoxCases) {
    if (c.out || qdist(c.pose, grid(c.a, c.b)) > 1e-15) continue;
    SCOPED_TRACE(c.name);
    run_box(this, m.get(), c, 0.2, 0.05);
    EXPECT_SAME_POSE(joint_pose(this, c.joint), c.pose, kTol);
  }
}

TEST_F(JointConstraints, CentralCorrectionCarriesTheHandAlong) {
  rel[1] = conj(pure(-0.9, 0.1, 0.05));
  rel[2] = axis_angle(0.2, 1, -0.3, 35);
  rel[3] = axis_angle(1, 0, 0.1, 60);
  rel[6] = axis_angle(1, 0.3, 0, 20);
  rel[7] = axis_angle(-0.4, 0.6, 0.2, 30);
  rel[8] = axis_angle(0, 0, 1, 80);
  m->ext_wrist_quat = axis_angle(0.1, 0.1, 1, 120);
  place();
  const S_QUAT before[kSensors] = {m->sensor_quat[0], m->sensor_quat[1], m->sensor_quat[2],
                                   m->sensor_quat[3], m->sensor_quat[4], m->sensor_quat[5],
                                   m->sensor_quat[6], m->sensor_quat[7], m->sensor_quat[8]};
  Constrain_Central(m.get(), -0.6, 0.6, -0.2, 0.2, -0.2, 0.2, 0.5, 0.1);
  // The palm moved half-way towards the pose built from x = +0.6 (8 : 12)
  // relative to the external wrist.
  const S_QUAT want = blend(mul(conj(m->ext_wrist_quat), palm), grid(8, 12), 0.5);
  EXPECT_SAME_POSE(measured(0, m->ext_wrist_quat), want, kTol);
  EXPECT_GT(qdist(before[0], m->sensor_quat[0]), 0.1);
  // Fingers, thumb and shoulder keep their pose relative to the palm.
  for (int i = 2; i < kSensors; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(qdist(before[i], m->sensor_quat[i]), 0.1);
    EXPECT_SAME_POSE(mul(conj(m->sensor_quat[0]), m->sensor_quat[i]), mul(conj(before[0]), before[i]),
                     kTol);
  }
  EXPECT_EQ(0, std::memcmp(&before[1], &m->sensor_quat[1], sizeof(S_QUAT)));
}

TEST_F(JointConstraints, CentralWithoutExternalWristLevelsThePalmInTheWorld) {
  // x 0.7 -> 0.6 with w 0.707: 11.44, 9.71; no message has set the wrist.
  rel[1] = conj(pure(0.7, 0.1, 0));
  place();
  Constrain_Central(m.get(), -0.6, 0.6, -0.2, 0.2, -0.2, 0.2, 1, 1);
  EXPECT_SAME_POSE(mul(m->sensor_quat[0], m->offsets[0]), grid(11, 9), kTol);
}

TEST_F(JointConstraints, SensorOnTheFarSideIsBlendedOnItsOwnSide) {
  const S_QUAT pose = pure(0, 0, 0.3);
  rel[4] = pose;
  place();
  S_QUAT& s = m->sensor_quat[4];
  s = Q(-s.w, -s.x, -s.y, -s.z);  // the same orientation, other sign
  Constrain_Finger(m.get(), 4, -0.2, 1, -0.2, 0.2, -0.15, 0.15, 0.5, 0.5);
  EXPECT_SAME_POSE(measured(4), blend(pose, Q(1, 0, 0, 0), 0.5), kTol);
}

// ---------------------------------------------------------------------------
// The pass: limits per mode and hand
// ---------------------------------------------------------------------------

struct LimitCase {
  int mode;
  int hand;    // 1 left, 2 right
  int sensor;  // 0 central, 1 wrist module, 3..6 fingers
  char comp;   // the component set on the joint's pose
  double value;
  double z4, z5;  // spreads of the middle and ring fingers
  bool out;
  int a = 15, b = 0;  // the target bend
};

const LimitCase kLimitCases[] = {
    // Mode 1, left.
    {1, 1, 1, 'y', 0.19, 0, 0, false},
    {1, 1, 1, 'y', 0.21, 0, 0, true},
    {1, 1, 1, 'y', -0.21, 0, 0, true},
    {1, 1, 1, 'z', -0.19, 0, 0, false},
    {1, 1, 1, 'z', 0.21, 0, 0, true},
    {1, 1, 1, 'x', 0.59, 0, 0, false, 12, 8},
    {1, 1, 1, 'x', 0.61, 0, 0, true, 11, 9},
    {1, 1, 1, 'x', -0.61, 0, 0, true, 11, -9},
    {1, 1, 4, 'y', -0.19, 0, 0, false},
    {1, 1, 4, 'y', 0.21, 0, 0, true},
    {1, 1, 4, 'z', 0.14, 0, 0, false},
    {1, 1, 4, 'z', 0.16, 0, 0, true},
    {1, 1, 5, 'z', -0.14, 0, 0, false},
    {1, 1, 5, 'z', -0.16, 0, 0, true},
    {1, 1, 4, 'x', -0.19, 0, 0, false, 14, -2},
    {1, 1, 4, 'x', -0.21, 0, 0, true, 14, -3},
    {1, 1, 5, 'x', -0.4, 0, 0, true, 14, -3},
    // Left index: at most the middle finger's spread + 0.1, within 0.2.
    {1, 1, 3, 'z', 0.09, 0, 0, false},
    {1, 1, 3, 'z', 0.11, 0, 0, true},
    {1, 1, 3, 'z', 0.19, 0.15, 0, false},
    {1, 1, 3, 'z', 0.21, 0.15, 0, true},
    {1, 1, 3, 'z', -0.19, 0, 0, false},
    {1, 1, 3, 'z', -0.21, 0, 0, true},
    // Left little finger: at least the ring finger's spread - 0.1.
    {1, 1, 6, 'z', -0.09, 0, 0, false},
    {1, 1, 6, 'z', -0.11, 0, 0, true},
    {1, 1, 6, 'z', -0.19, 0, -0.15, false},
    {1, 1, 6, 'z', -0.21, 0, -0.15, true},
    {1, 1, 6, 'z', 0.19, 0, 0, false},
    {1, 1, 6, 'z', 0.21, 0, 0, true},
    // Mode 1, right: the index and little finger rules change sides.
    {1, 2, 1, 'y', 0.21, 0, 0, true},
    {1, 2, 3, 'z', -0.09, 0, 0, false},
    {1, 2, 3, 'z', -0.11, 0, 0, true},
    {1, 2, 3, 'z', 0.19, 0, 0, false},
    {1, 2, 3, 'z', 0.21, 0, 0, true},
    {1, 2, 3, 'z', -0.19, -0.15, 0, false},
    {1, 2, 6, 'z', 0.09, 0, 0, false},
    {1, 2, 6, 'z', 0.11, 0, 0, true},
    {1, 2, 6, 'z', 0.19, 0, 0.15, false},
    {1, 2, 6, 'z', -0.19, 0, 0, false},
    {1, 2, 6, 'z', -0.21, 0, 0, true},
    // Mode 2: fixed, tighter limits.
    {2, 1, 1, 'y', 0.09, 0, 0, false},
    {2, 1, 1, 'y', 0.11, 0, 0, true},
    {2, 1, 1, 'z', -0.11, 0, 0, true},
    {2, 1, 1, 'x', 0.61, 0, 0, true, 11, 9},
    {2, 1, 4, 'z', 0.14, 0, 0, false},
    {2, 1, 4, 'z', 0.16, 0, 0, true},
    {2, 1, 3, 'z', 0.09, 0, 0, false},
    {2, 1, 3, 'z', 0.11, 0.15, 0, true},
    {2, 1, 3, 'z', -0.11, 0, 0, true},
    {2, 1, 6, 'z', -0.11, 0, -0.15, true},
    {2, 1, 5, 'x', -0.09, 0, 0, false, 14, -1},
    {2, 1, 5, 'x', -0.11, 0, 0, true, 14, -1},
    {2, 1, 5, 'x', -0.4, 0, 0, true, 14, -1},
    {2, 2, 3, 'z', -0.11, -0.15, 0, true},
    {2, 2, 3, 'z', 0.11, 0, 0, true},
    {2, 2, 6, 'z', 0.09, 0, 0, false},
    // Mode 3: the central sensor against the external wrist, then mode 1.
    {3, 1, 0, 'y', 0.19, 0, 0, false},
    {3, 1, 0, 'y', 0.21, 0, 0, true},
    {3, 1, 0, 'x', -0.61, 0, 0, true, 11, -9},
    {3, 1, 0, 'x', -0.9, 0, 0, true, 8, 12},
    {3, 1, 3, 'z', 0.11, 0, 0, true},
    {3, 2, 0, 'z', -0.21, 0, 0, true},
    {3, 2, 6, 'z', 0.11, 0, 0, true},
    {3, 2, 3, 'z', 0.11, 0, 0, false},
};

TEST_F(JointConstraints, PassAppliesEachModesLimitsAndGains) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " hand " << c.hand << " sensor "
                                    << c.sensor << " " << c.comp << " = " << c.value);
    const S_QUAT pose =
        pure(c.comp == 'x' ? c.value : 0, c.comp == 'y' ? c.value : 0, c.comp == 'z' ? c.value : 0);
    for (S_QUAT& r : rel) r = S_QUAT{};
    rel[4] = pure(0, 0, c.z4);
    rel[5] = pure(0, 0, c.z5);
    if (c.sensor == 0) {
      rel[1] = conj(pose);
    } else {
      rel[c.sensor] = pose;
    }
    place();
    m->ext_wrist_quat = m->calibrated_quat[1];
    m->instance->finger_correction = c.mode;
    Apply_Joint_Constraints(m.get(), c.mode, c.hand);
    const double g_in = c.mode == 2 ? 0.003 : 0.001;
    const S_QUAT want = blend(pose, grid(c.a, c.b), c.out ? 0.01 : g_in);
    const S_QUAT got = c.sensor == 0 ? measured(0, m->ext_wrist_quat) : measured(c.sensor);
    EXPECT_SAME_POSE(got, want, kTol);
    // The thumb at rest stays at rest (unless the palm moved under it).
    if (c.sensor != 0) {
      EXPECT_SAME_POSE(measured(7), Q(1, 0, 0, 0), kTol);
      EXPECT_SAME_POSE(measured(2), Q(1, 0, 0, 0), kTol);
    }
  }
}

TEST_F(JointConstraints, MirroredHandsGetMirroredCorrections) {
  rel[1] = pure(0.3, -0.25, 0.12);
  rel[2] = axis_angle(0.3, 1, 0, 25);
  rel[3] = pure(0.4, 0.05, 0.12);
  rel[4] = pure(0.5, -0.1, 0.05);
  rel[5] = pure(-0.3, 0.22, -0.1);
  rel[6] = pure(0.2, 0.0, -0.04);
  rel[7] = axis_angle(-0.2, 0.5, -0.4, 35);
  rel[8] = axis_angle(0.5, 0.5, 0.2, 40);
  auto right = std::make_unique<MOTION_DATA>();
  for (int mode = 1; mode <= 3; ++mode) {
    SCOPED_TRACE(mode);
    place();
    m->ext_wrist_quat = axis_angle(0.2, -0.3, 1, 50);
    right->ext_wrist_quat = mirror(m->ext_wrist_quat);
    for (int i = 0; i < kSensors; ++i) {
      right->sensor_quat[i] = mirror(m->sensor_quat[i]);
      right->calibrated_quat[i] = mirror(m->calibrated_quat[i]);
      right->offsets[i] = mirror(m->offsets[i]);
      right->relative_quat[i] = mirror(m->relative_quat[i]);
    }
    m->instance->finger_correction = mode;
    right->instance->finger_correction = mode;
    Apply_Joint_Constraints(m.get(), mode, 1);
    Apply_Joint_Constraints(right.get(), mode, 2);
    // The thumb tables are not mirror images; every other sensor is.
    for (int i : {0, 1, 3, 4, 5, 6, 8}) {
      SCOPED_TRACE(i);
      const S_QUAT l = m->sensor_quat[i], r = right->sensor_quat[i];
      EXPECT_NEAR(l.w, r.w, 1e-15);
      EXPECT_NEAR(l.x, r.x, 1e-15);
      EXPECT_NEAR(l.y, -r.y, 1e-15);
      EXPECT_NEAR(l.z, -r.z, 1e-15);
    }
  }
}

TEST_F(JointConstraints, OtherModesAndMangaGlovesChangeNothing) {
  rel[1] = pure(0.7, 0.3, 0);
  rel[3] = pure(-0.6, 0.3, 0.3);
  rel[7] = pure(0.5, 0.5, 0.5);
  rel[2] = pure(-0.5, 0.5, 0);
  const int cases[][2] = {{0, 1}, {-1, 2}, {4, 1}, {100, 2}, {1, 3}, {2, 3}, {3, 3}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c[0] << " hand " << c[1]);
    place();
    m->instance->finger_correction = c[0];
    const S_QUAT before[kSensors] = {m->sensor_quat[0], m->sensor_quat[1], m->sensor_quat[2],
                                     m->sensor_quat[3], m->sensor_quat[4], m->sensor_quat[5],
                                     m->sensor_quat[6], m->sensor_quat[7], m->sensor_quat[8]};
    Apply_Joint_Constraints(m.get(), c[0], c[1]);
    sensors_unchanged(before);
  }
}

// ---------------------------------------------------------------------------
// Thumb
// ---------------------------------------------------------------------------

using ThumbFn = void (*)(MOTION_DATA*, double, double);

// The range of the table's components widened by 0.1, as the thumb
// functions take it for their box.
bool outside_table_range(const S_QUAT* t, int n, S_QUAT q) {
  for (int c = 0; c < 3; ++c) {
    double lo = 1, hi = -1;
    for (int i = 0; i < n; ++i) {
      lo = std::fmin(lo, component(t[i], c));
      hi = std::fmax(hi, component(t[i], c));
    }
    if (component(q, c) < lo - 0.1 || component(q, c) > hi + 0.1) return true;
  }
  return false;
}

TEST_F(JointConstraints, ThumbAtTheBoundsOfTheLongTables) {
  const ThumbFn fns[] = {Constrain_Thumb_Left, Constrain_Thumb_Right};
  for (int h = 0; h < 2; ++h) {
    const LongBounds& b = kLongBounds[h];
    for (int c = 0; c < 3; ++c) {
      for (int side = 0; side < 2; ++side) {
        const double bound = side == 0 ? b.lo[c] : b.hi[c];
        const double outward = side == 0 ? -1 : 1;
        int e = -1;
        for (int i = 0; i < b.n && e < 0; ++i) {
          if (round4(component(b.t[i], c)) == bound) e = i;
        }
        ASSERT_GE(e, 0) << b.name << " has no entry at " << bound;
        for (double push : {0.0, 0.05, 0.15}) {
          SCOPED_TRACE(testing::Message() << b.name << " component " << c << " bound " << bound
                                          << " entry " << e << " pushed " << push);
          S_QUAT pose = norm(b.t[e]);
          if (push > 0) {
            set_component(&pose, c, component(pose, c) + outward * push);
            pose = pure(pose.x, pose.y, pose.z);
          }
          for (S_QUAT& r : rel) r = S_QUAT{};
          rel[7] = pose;
          place();
          m->instance->finger_correction = 1;
          fns[h](m.get(), 0.3, 0.05);
          const int want_entry = nearest(b.t, b.n, pose);
          if (push == 0) {
            EXPECT_EQ(e, want_entry);
          }
          const bool out = push > 0.1;
          EXPECT_EQ(out, outside_table_range(b.t, b.n, pose));
          EXPECT_SAME_POSE(measured(7), blend(pose, norm(b.t[want_entry]), out ? 0.3 : 0.05), kTol);
          if (push == 0) {
            EXPECT_SAME_POSE(measured(7), pose, kTol);
          }
        }
      }
    }
  }
}

TEST_F(JointConstraints, ThumbTableFollowsTheCorrectionMode) {
  struct {
    int correction;
    ThumbFn fn;
    const S_QUAT* t;
    int n;
  } const cases[] = {
      {1, Constrain_Thumb_Left, thumb_long_left, kThumbLongLeft},
      {0, Constrain_Thumb_Left, thumb_long_left, kThumbLongLeft},
      {-3, Constrain_Thumb_Right, thumb_long_right, kThumbLongRight},
      {2, Constrain_Thumb_Left, thumb_short_left, kThumbShort},
      {3, Constrain_Thumb_Right, thumb_short_right, kThumbShort},
  };
  // Poses between the tables' entries; the first lies deep under the palm,
  // where only the long left table reaches.
  const S_QUAT poses[] = {norm(thumb_long_left[11]), axis_angle(0.3, 0.5, -0.2, 30),
                          axis_angle(0.1, -0.3, 0.4, 22), pure(0.2, 0.45, 0.1)};
  for (const auto& c : cases) {
    for (const S_QUAT& pose : poses) {
      SCOPED_TRACE(testing::Message() << "correction " << c.correction << " pose " << text(pose));
      for (S_QUAT& r : rel) r = S_QUAT{};
      rel[7] = pose;
      place();
      m->instance->finger_correction = c.correction;
      c.fn(m.get(), 0.3, 0.05);
      const double g = outside_table_range(c.t, c.n, pose) ? 0.3 : 0.05;
      EXPECT_SAME_POSE(measured(7), blend(pose, norm(c.t[nearest(c.t, c.n, pose)]), g), kTol);
    }
  }
}

TEST_F(JointConstraints, SnapMovesThumbSensor2TowardsTheNearestPose) {
  struct {
    const char* name;
    ThumbFn fn;
    const S_QUAT* t;
    int n;
  } const sides[] = {{"left", Snap_Thumb_Left, thumb_snap_left, kThumbSnapLeft},
                     {"right", Snap_Thumb_Right, thumb_snap_right, kThumbSnapRight}};
  const S_QUAT base = axis_angle(-0.3, 0.6, 0.2, 30);  // thumb sensor 7 on the palm
  for (const auto& s : sides) {
    // Entry 0 is the most bent in both tables: x is largest there.
    for (int e : {0, 2, s.n - 1}) {
      for (double push : {0.0, 0.05, 0.15}) {
        SCOPED_TRACE(testing::Message() << s.name << " entry " << e << " pushed " << push);
        S_QUAT snap = norm(s.t[e]);
        if (push > 0) snap = pure(snap.x + push, snap.y, snap.z);
        for (S_QUAT& r : rel) r = S_QUAT{};
        rel[7] = base;
        rel[2] = mul(base, snap);
        place();
        const S_QUAT before7 = m->sensor_quat[7];
        s.fn(m.get(), 0.3, 0.05);
        const bool out = outside_table_range(s.t, s.n, snap);
        if (e == 0) {
          EXPECT_EQ(push > 0.1, out);
        }
        const int want = nearest(s.t, s.n, snap);
        if (push == 0) {
          EXPECT_EQ(e, want);
        }
        EXPECT_SAME_POSE(measured(2, m->calibrated_quat[7]), blend(snap, norm(s.t[want]), out ? 0.3 : 0.05),
                         kTol);
        EXPECT_EQ(0, std::memcmp(&before7, &m->sensor_quat[7], sizeof(S_QUAT)));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Readings that are not numbers
// ---------------------------------------------------------------------------

TEST_F(JointConstraints, NonNumbersNeverReachTheSensors) {
  rel[1] = pure(0.7, 0, 0);
  rel[3] = pure(0.2, 0, 0.25);
  rel[4] = axis_angle(1, 0, 0, 50);
  rel[7] = pure(0.3, 0.3, 0.3);
  rel[2] = pure(-0.4, 0.3, 0);
  place();
  const S_QUAT good = m->sensor_quat[4];

  // A bend that is not a number: nothing to aim at, the finger stays.
  m->relative_quat[4].x = kNaN;
  Constrain_Finger(m.get(), 4, -0.2, 1, -0.2, 0.2, -0.15, 0.15, 0.2, 0.05);
  EXPECT_EQ(0, std::memcmp(&good, &m->sensor_quat[4], sizeof(S_QUAT)));

  // A spread that is not a number counts as inside and is dropped anyway.
  place();
  m->relative_quat[4].y = kNaN;
  Constrain_Finger(m.get(), 4, -0.2, 1, -0.2, 0.2, -0.15, 0.15, 0.2, 0.05);
  EXPECT_SAME_POSE(measured(4), blend(axis_angle(1, 0, 0, 50), grid(13, 6), 0.05), kTol);

  // A spread of the middle finger that is not a number leaves the index
  // finger's fixed limit of 0.2 in force: its 0.25 is outside. (x 0.2 with
  // w 0.947: 14.68, 3.10.)
  place();
  m->relative_quat[4].z = kNaN;
  m->instance->finger_correction = 1;
  Apply_Joint_Constraints(m.get(), 1, 1);
  EXPECT_SAME_POSE(measured(3), blend(pure(0.2, 0, 0.25), grid(14, 3), 0.01), kTol);

  // A thumb pose that is not a number leaves the thumb where it is.
  place();
  const S_QUAT thumb = m->sensor_quat[7];
  m->relative_quat[7].w = kNaN;
  Constrain_Thumb_Left(m.get(), 0.3, 0.05);
  EXPECT_EQ(0, std::memcmp(&thumb, &m->sensor_quat[7], sizeof(S_QUAT)));

  // Broken parents, offsets or external wrist: every sensor stays finite.
  for (int mode = 1; mode <= 3; ++mode) {
    for (int which = 0; which < 4; ++which) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " case " << which);
      place();
      m->instance->finger_correction = mode;
      if (which == 0) m->calibrated_quat[0].w = kNaN;
      if (which == 1) m->calibrated_quat[7].x = std::numeric_limits<double>::infinity();
      if (which == 2) m->offsets[3].z = kNaN;
      if (which == 3) m->ext_wrist_quat.y = kNaN;
      for (int frame = 0; frame < 3; ++frame) {
        Apply_Joint_Constraints(m.get(), mode, 1 + frame % 2);
      }
      for (int i = 0; i < kSensors; ++i) {
        EXPECT_TRUE(finite(m->sensor_quat[i])) << "sensor " << i;
        EXPECT_NEAR(1, std::sqrt(dot(m->sensor_quat[i], m->sensor_quat[i])), 1e-12) << "sensor " << i;
      }
    }
  }
}

TEST_F(JointConstraints, FingerOutsideItsIndexRangeIsIgnored) {
  rel[3] = pure(-0.6, 0.3, 0.1);
  place();
  const S_QUAT before[kSensors] = {m->sensor_quat[0], m->sensor_quat[1], m->sensor_quat[2],
                                   m->sensor_quat[3], m->sensor_quat[4], m->sensor_quat[5],
                                   m->sensor_quat[6], m->sensor_quat[7], m->sensor_quat[8]};
  for (int k : {-1, 0, 1, 2, 7, 8, 9, 1000}) {
    Constrain_Finger(m.get(), k, -0.2, 1, -0.2, 0.2, -0.15, 0.15, 1, 1);
  }
  sensors_unchanged(before);
}

TEST_F(JointConstraints, PassDoesNotAllocate) {
  rel[1] = pure(0.7, 0.2, 0);
  rel[3] = pure(-0.6, 0.3, 0.1);
  rel[7] = pure(0.3, -0.3, 0.3);
  rel[2] = pure(-0.4, 0.3, 0);
  place();
  const long start = g_allocations.load();
  for (int mode = 0; mode <= 4; ++mode) {
    m->instance->finger_correction = mode;
    for (int hand = 1; hand <= 3; ++hand) Apply_Joint_Constraints(m.get(), mode, hand);
  }
  EXPECT_EQ(start, g_allocations.load());
}

}  // namespace
