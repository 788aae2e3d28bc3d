// The hand model against poses of known angles: each case builds the
// calibrated orientations from rotations about known axes and derives the
// expected angles from that construction in closed form. The simulated
// glove's scripted truth is fed in the same way over its whole timeline.

#include "hand_model.h"
#include "sim_hand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "clock.h"
#include "instance_records.h"
#include "motion_records.h"

// ---------------------------------------------------------------------------
// Counting allocator: a frame of the hand model must never allocate.
// ---------------------------------------------------------------------------

#include "support/counting_new.h"
#include "support/figures.h"

using namespace glove_sim;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;
constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Angles computed in double precision from exact inputs.
constexpr double kTol = 1e-9;

// Rotation by deg degrees about a unit axis, built here from its definition.
S_QUAT rx(double deg) { return sim_quat_axis(1, 0, 0, deg * kDeg); }
S_QUAT ry(double deg) { return sim_quat_axis(0, 1, 0, deg * kDeg); }
S_QUAT rz(double deg) { return sim_quat_axis(0, 0, 1, deg * kDeg); }

// Same rotation (q or -q) within tol.
void expect_same_rotation(const S_QUAT& got, const S_QUAT& want, double tol, const char* what) {
  const double dot = got.w * want.w + got.x * want.x + got.y * want.y + got.z * want.z;
  EXPECT_NEAR(std::fabs(dot), 1.0, tol) << what << " got (" << got.w << ", " << got.x << ", "
                                        << got.y << ", " << got.z << ") want (" << want.w << ", "
                                        << want.x << ", " << want.y << ", " << want.z << ")";
}

bool all_finite(const MOTION_DATA& m) {
  auto fq = [](const S_QUAT& q) {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
  };
  auto fv = [](const S_VECT& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  };
  for (int k = 0; k < kSensors; ++k) {
    if (!fq(m.relative_quat[k]) || !fq(m.smoothed_quat[k]) || !fq(m.bend_ref_quat[k]) ||
        !fq(m.sensor_quat[k]) || !fv(m.joint_angles[k]) || !fv(m.hand_accel[k]) ||
        !std::isfinite(m.state.angle_speed[k]) || !std::isfinite(m.state.angle_prev[k]))
      return false;
  }
  for (double g : m.state.gests)
    if (!std::isfinite(g)) return false;
  return fq(m.thumb_rel) && fv(m.palm_speed) && fv(m.palm_position);
}

// Expected finger angles (radians) for a finger turned Rz(spread) Rx(bend)
// against the palm: its y axis is (-sin p cos b, cos p cos b, sin b), its x
// axis (cos p, sin p, 0).
S_VECT finger_expect(double bend_deg, double spread_deg, double hand_sign) {
  const double b = bend_deg * kDeg, p = spread_deg * kDeg;
  double bend = std::atan2(std::sin(b), std::cos(p) * std::cos(b)) / kDeg;
  if (bend < -120) bend = 170;
  bend = std::fmin(170, std::fmax(-30, bend));
  const double side = std::fmin(30, std::fmax(-30, -spread_deg));
  S_VECT v;
  v.set(0, side / (std::fabs(bend) / 30 + 1) * hand_sign * kDeg, bend * kDeg);
  return v;
}

// Expected thumb angles for a thumb sensor turned Rz(p) Rx(b) against the
// palm: (0, elevation of its y axis, hand_sign-mirrored direction).
S_VECT thumb_expect(double bend_deg, double spread_deg, double hand_sign) {
  const double b = bend_deg * kDeg, p = spread_deg * kDeg;
  const S_VECT ey{-std::sin(p) * std::cos(b), std::cos(p) * std::cos(b), std::sin(b)};
  const double elev = std::atan2(ey.z, std::hypot(ey.x, ey.y)) / kDeg;
  S_VECT v;
  v.set(0, std::fmin(100, std::fmax(-40, elev)) * kDeg, std::atan2(hand_sign * ey.x, ey.y + 0.1));
  return v;
}

class HandModel : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kStart);
    m = std::make_unique<MOTION_DATA>();
    hand(2);
    for (double& c : counts) c = 2;
  }
  void TearDown() override { clock_use_real(); }

  // 1 left, 2 right, 3 manga.
  void hand(int kind) {
    m->instance->hand_kind = kind;
    m->instance->hand_sign = kind == 1 ? -1 : (kind == 2 ? 1 : 0);
  }

  // The palm at orientation palm and sensor k at rel against it; the
  // sensor's fused orientation equals its calibrated one (offsets identity).
  void place(int k, const S_QUAT& rel) {
    m->calibrated_quat[k] = sim_quat_mul(m->calibrated_quat[0], rel);
    m->sensor_quat[k] = m->calibrated_quat[k];
  }
  void palm(const S_QUAT& q) {
    S_QUAT rel[kSensors];
    for (int k = 1; k < kSensors; ++k)
      rel[k] = sim_quat_mul(sim_quat_conj(m->calibrated_quat[0]), m->calibrated_quat[k]);
    m->calibrated_quat[0] = q;
    m->sensor_quat[0] = q;
    for (int k = 1; k < kSensors; ++k) place(k, rel[k]);
  }
  void run(int ms = 5) {
    clock_advance_ms(ms);
    Update_Hand_Model(m.get(), counts);
  }

  std::unique_ptr<MOTION_DATA> m;
  double counts[kSensors] = {};
};

// A palm at an arbitrary known orientation: every relative angle below must
// not depend on it.
const S_QUAT kPalm = sim_quat_mul(sim_quat_mul(rz(40), rx(-15)), ry(20));

// ---------------------------------------------------------------------------
// Angles of known poses
// ---------------------------------------------------------------------------

TEST_F(HandModel, FingerBendAndSpreadOfKnownPoses) {
  struct Case {
    double bend, spread;
  };
  // Plain bends, spread shrinking with the bend (90 deg and 30 deg of spread
  // read 7.5 deg), the clamps, and a finger bent backwards past -120 deg
  // reading as fully bent.
  const Case cases[] = {{0, 0},    {45, 0},    {90, 30},  {90, -12},  {150, 0},  {30, 45},
                        {-20, 10}, {-100, 0},  {-130, 0}, {60, -40},  {170, 5},  {10, 0}};
  for (int kind : {1, 2, 3}) {
    hand(kind);
    const double hs = kind == 1 ? -1 : (kind == 2 ? 1 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "hand " << kind << " bend " << c.bend << " spread "
                                      << c.spread);
      palm(kPalm);
      const S_QUAT rel = sim_quat_mul(rz(c.spread), rx(c.bend));
      for (int k = 3; k <= 6; ++k) place(k, rel);
      run();
      const S_VECT want = finger_expect(c.bend, c.spread, hs);
      for (int k = 3; k <= 6; ++k) {
        expect_same_rotation(m->relative_quat[k], rel, kTol, "relative_quat");
        EXPECT_NEAR(m->joint_angles[k].x, 0, kTol);
        EXPECT_NEAR(m->joint_angles[k].y, want.y, kTol);
        EXPECT_NEAR(m->joint_angles[k].z, want.z, kTol);
      }
    }
  }
  // Spot values from the closed form itself.
  EXPECT_NEAR(finger_expect(90, 30, 1).y, -7.5 * kDeg, 1e-12);
  EXPECT_NEAR(finger_expect(-130, 0, 1).z, 170 * kDeg, 1e-12);
  EXPECT_NEAR(finger_expect(-100, 0, 1).z, -30 * kDeg, 1e-12);
}

TEST_F(HandModel, PalmTiltOfKnownOrientations) {
  struct Case {
    S_QUAT q;
    double tilt_deg;
  };
  // The tilt is the elevation of the palm's x axis, measured from the
  // other side once the back of the hand faces down.
  const Case cases[] = {
      {S_QUAT{}, 0},
      {sim_quat_mul(rz(70), ry(30)), 30},
      {sim_quat_mul(rz(-20), ry(-60)), 60},
      {ry(150), 150},
      {ry(-170), 170},
      {rx(50), 0},
      {rx(120), 180},
      {sim_quat_mul(rz(33), ry(90)), 90},
  };
  for (const Case& c : cases) {
    palm(c.q);
    run();
    EXPECT_NEAR(m->joint_angles[0].z, c.tilt_deg * kDeg, 2e-6) << c.tilt_deg;
    EXPECT_EQ(m->joint_angles[0].x, 0);
    EXPECT_EQ(m->joint_angles[0].y, 0);
  }
}

TEST_F(HandModel, PalmTiltOfSlightlyLongOrientationStaysFinite) {
  // The palm's orientation is used unnormalised: a quaternion a little longer
  // than 1 rotates the x axis to a z a little beyond -1, by more than the
  // single-precision step of the tilt.
  S_QUAT q = ry(90);
  const double s = 1 + 1e-6;
  q = S_QUAT{q.w * s, q.x * s, q.y * s, q.z * s};
  palm(q);
  run();
  EXPECT_TRUE(std::isfinite(m->joint_angles[0].z));
  EXPECT_NEAR(m->joint_angles[0].z, kPi / 2, 2e-6);
  EXPECT_TRUE(all_finite(*m));
}

TEST_F(HandModel, WristAndShoulderOfKnownPoses) {
  struct Case {
    double bend, side;
  };
  const Case cases[] = {{0, 0}, {30, 0}, {-45, 0}, {20, 15}, {-60, -25}, {170, 0}};
  for (int kind : {1, 2, 3}) {
    hand(kind);
    const double hs = kind == 1 ? -1 : (kind == 2 ? 1 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "hand " << kind << " bend " << c.bend << " side "
                                      << c.side);
      palm(kPalm);
      // The arm segment against the palm: Rz(side) Rx(bend); its x axis is
      // (cos s, sin s, 0), its y axis (-sin s cos b, cos s cos b, sin b).
      const S_QUAT rel = sim_quat_mul(rz(c.side), rx(c.bend));
      place(1, rel);
      place(8, rel);
      run();
      const double b = c.bend * kDeg, s = c.side * kDeg;
      const double want_z = std::atan2(std::sin(b), std::cos(s) * std::cos(b));
      for (int k : {1, 8}) {
        EXPECT_NEAR(m->joint_angles[k].z, want_z, kTol) << k;
        EXPECT_NEAR(m->joint_angles[k].y, -s * hs, kTol) << k;
      }
      // The palm against the wrist is the inverse turn.
      expect_same_rotation(m->relative_quat[0], sim_quat_conj(rel), kTol, "relative_quat[0]");
    }
  }
}

TEST_F(HandModel, ThumbAnglesAndBend) {
  struct Case {
    double base_bend, base_spread, tip_bend;
  };
  // A tip bend beyond 100 deg reports 100 deg.
  const Case cases[] = {{0, 0, 0},    {30, 0, 45},  {30, 20, 45}, {-10, -15, 80},
                        {50, 10, 120}, {20, 0, 100}, {-60, 0, 10}};
  for (int kind : {1, 2, 3}) {
    hand(kind);
    const double hs = kind == 1 ? -1 : (kind == 2 ? 1 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "hand " << kind << " base " << c.base_bend << "/"
                                      << c.base_spread << " tip " << c.tip_bend);
      palm(kPalm);
      const S_QUAT base = sim_quat_mul(rz(c.base_spread), rx(c.base_bend));
      place(7, base);
      place(2, sim_quat_mul(base, rx(c.tip_bend)));
      run();
      const S_VECT w7 = thumb_expect(c.base_bend, c.base_spread, hs);
      const S_VECT w2 = thumb_expect(c.base_bend + c.tip_bend, c.base_spread, hs);
      EXPECT_NEAR(m->joint_angles[7].y, w7.y, kTol);
      EXPECT_NEAR(m->joint_angles[7].z, w7.z, kTol);
      EXPECT_NEAR(m->joint_angles[2].y, w2.y, kTol);
      EXPECT_NEAR(m->joint_angles[2].z, w2.z, kTol);
      expect_same_rotation(m->thumb_rel, rx(c.tip_bend), kTol, "thumb_rel");
      EXPECT_GE(m->thumb_rel.w, 0);
      const double bend = std::fmin(c.tip_bend, 100) * kDeg;
      EXPECT_NEAR(m->joint_angles[2].x, bend, 1e-7);
    }
  }
  // Limited to exactly the engine's 100 degrees.
  palm(kPalm);
  place(7, S_QUAT{});
  place(2, rx(150));
  run();
  EXPECT_EQ(m->joint_angles[2].x, 1.7453292519944446);
}

TEST_F(HandModel, LeftAndRightHandMirrorTheSideAngles) {
  palm(kPalm);
  place(1, sim_quat_mul(rz(12), rx(25)));
  place(8, sim_quat_mul(rz(-20), rx(40)));
  place(7, sim_quat_mul(rz(25), rx(20)));
  place(2, sim_quat_mul(sim_quat_mul(rz(25), rx(20)), rx(30)));
  for (int k = 3; k <= 6; ++k) place(k, sim_quat_mul(rz(4.0 * k - 18), rx(15.0 * k)));
  S_VECT angles[3][kSensors];
  for (int kind : {1, 2, 3}) {
    hand(kind);
    run();
    for (int k = 0; k < kSensors; ++k) angles[kind - 1][k] = m->joint_angles[k];
  }
  const S_VECT* left = angles[0];
  const S_VECT* right = angles[1];
  const S_VECT* manga = angles[2];
  for (int k = 0; k < kSensors; ++k) {
    SCOPED_TRACE(k);
    const bool thumb = k == 2 || k == 7;
    // Bends and thumb elevations are the same on both hands.
    if (thumb) {
      EXPECT_DOUBLE_EQ(left[k].y, right[k].y);
    } else {
      EXPECT_DOUBLE_EQ(left[k].z, right[k].z);
    }
    EXPECT_DOUBLE_EQ(left[k].x, right[k].x);
    if (k == 0) continue;
    // The side angles flip, and are zero on a manga glove.
    if (thumb) {
      EXPECT_DOUBLE_EQ(left[k].z, -right[k].z);
      EXPECT_NE(right[k].z, 0);
      EXPECT_EQ(manga[k].z, 0);
    } else {
      EXPECT_DOUBLE_EQ(left[k].y, -right[k].y);
      EXPECT_NE(right[k].y, 0);
      EXPECT_EQ(manga[k].y, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The simulated glove's truth over its default script
// ---------------------------------------------------------------------------

struct TruthErrors {
  double finger_bend = 0, finger_spread = 0, thumb = 0, thumb_bend = 0, wrist = 0,
         shoulder = 0, palm = 0;
};

// The engine's angles for the scripted truth, fed as calibrated orientations
// frame by frame on a calibrated glove with the constraints running, against
// closed forms of the pose angles. The script never turns the wrist
// sideways and never pitches the upper arm, and it rolls the forearm only
// while the elbow is straight; the closed forms rely on that.
TruthErrors follow_truth(MOTION_DATA* m, const double* counts, int kind) {
  m->instance->hand_kind = kind;
  m->instance->hand_sign = kind == 1 ? -1 : 1;
  m->instance->finger_correction = 1;
  m->state.calib_state = 2;
  const double hs = m->instance->hand_sign;
  HAND_SCENARIO script;
  hand_scenario_default(&script);
  TruthErrors err;
  auto track = [](double* worst, double got, double want) {
    *worst = std::fmax(*worst, std::fabs(got - want));
  };
  for (double time = 0; time < hand_scenario_length(&script); time += 0.005) {
    HAND_TRUTH truth;
    hand_truth_at(&script, time, &truth);
    const HAND_POSE& p = truth.pose;
    EXPECT_EQ(p.wrist_side, 0);
    EXPECT_EQ(p.upper_pitch, 0);
    EXPECT_TRUE(p.elbow == 0 || (p.forearm_roll == 0 && p.wrist_bend == 0));
    for (int k = 0; k < kSensors; ++k) m->calibrated_quat[k] = truth.segment[k];
    clock_advance_ms(5);
    Update_Hand_Model(m, counts);

    for (int k = 3; k <= 6; ++k) {
      const S_VECT w = finger_expect(p.bend[k] / kDeg, p.spread[k] / kDeg, hs);
      track(&err.finger_bend, m->joint_angles[k].z, w.z);
      track(&err.finger_spread, m->joint_angles[k].y, w.y);
    }
    const S_VECT t7 = thumb_expect(p.bend[7] / kDeg, p.spread[7] / kDeg, hs);
    const S_VECT t2 = thumb_expect((p.bend[7] + p.bend[2]) / kDeg, p.spread[7] / kDeg, hs);
    track(&err.thumb, m->joint_angles[7].y, t7.y);
    track(&err.thumb, m->joint_angles[7].z, t7.z);
    track(&err.thumb, m->joint_angles[2].y, t2.y);
    track(&err.thumb, m->joint_angles[2].z, t2.z);
    track(&err.thumb_bend, m->joint_angles[2].x, std::fabs(p.bend[2]));
    // The forearm against the palm: Rx(-wrist_bend).
    track(&err.wrist, m->joint_angles[1].z, -p.wrist_bend);
    track(&err.wrist, m->joint_angles[1].y, 0);
    // The upper arm against the palm: Rx(-wb) Ry(-roll) Rx(-elbow).
    const double wb = p.wrist_bend, r = p.forearm_roll;
    const double sh_bend = -(wb + p.elbow);
    const double sh_side =
        -std::atan2(std::sin(r) * std::sin(wb),
                    std::hypot(std::cos(r), std::sin(r) * std::cos(wb)));
    track(&err.shoulder, m->joint_angles[8].z, sh_bend);
    track(&err.shoulder, m->joint_angles[8].y, sh_side * hs);
    // The palm's x axis rises by asin(-sin(roll) cos(elbow)); past the
    // vertical (back of the hand down) it reads from the other side.
    const double ex_z = -std::sin(r) * std::cos(p.elbow);
    const double ez_z = -std::sin(wb) * std::sin(p.elbow) + std::cos(wb) * std::cos(r) * std::cos(p.elbow);
    double tilt = std::asin(std::fabs(ex_z));
    if (ez_z < 0) tilt = kPi - tilt;
    track(&err.palm, m->joint_angles[0].z, tilt);
  }
  return err;
}

TEST_F(HandModel, FollowsTheSimulatedTruthOverTheScript) {
  for (int kind : {2, 1}) {
    SCOPED_TRACE(kind);
    m = std::make_unique<MOTION_DATA>();
    const TruthErrors e = follow_truth(m.get(), counts, kind);
    const std::string hand = "hand_" + std::to_string(kind) + "_worst_rad_";
    Record_Figure(hand + "finger_bend", e.finger_bend);
    Record_Figure(hand + "finger_spread", e.finger_spread);
    Record_Figure(hand + "thumb", e.thumb);
    Record_Figure(hand + "thumb_bend", e.thumb_bend);
    Record_Figure(hand + "wrist", e.wrist);
    Record_Figure(hand + "shoulder", e.shoulder);
    Record_Figure(hand + "palm_tilt", e.palm);
    EXPECT_LT(e.finger_bend, 1e-9);
    EXPECT_LT(e.finger_spread, 1e-9);
    EXPECT_LT(e.thumb, 1e-9);
    // 2 acos(w) loses precision near a straight thumb: sqrt of the rounding.
    EXPECT_LT(e.thumb_bend, 1e-7);
    EXPECT_LT(e.wrist, 1e-9);
    EXPECT_LT(e.shoulder, 1e-9);
    // Single precision.
    EXPECT_LT(e.palm, 2e-6);
    EXPECT_TRUE(all_finite(*m));
  }
}

TEST_F(HandModel, HeldFingerBendsOfTheScriptSettleInTheGestures) {
  HAND_SCENARIO script;
  hand_scenario_default(&script);
  m->state.calib_state = 2;
  for (double time = 20; time < 21; time += 0.005) {
    HAND_TRUTH truth;
    hand_truth_at(&script, time, &truth);
    for (int k = 0; k < kSensors; ++k) m->calibrated_quat[k] = truth.segment[k];
    run();
  }
  const double bends[4] = {90, 60, 30, 10};
  for (int k = 3; k <= 6; ++k) {
    EXPECT_NEAR(m->joint_angles[k].z, bends[k - 3] * kDeg, kTol);
    EXPECT_NEAR(m->state.gests[k], bends[k - 3] * kDeg, 1e-9);
  }
  EXPECT_NEAR(m->state.gests[2], 45 * kDeg, 1e-7);  // thumb bend
  EXPECT_NEAR(m->state.gests[9], 30 * kDeg, 1e-9);  // thumb base elevation
  EXPECT_NEAR(m->state.gests[7], 0, 1e-9);          // thumb base straight ahead
  EXPECT_NEAR(m->state.gests[0], 0, 1e-6);          // palm level
  EXPECT_NEAR(m->state.gests[1], 0, 1e-9);
}

// ---------------------------------------------------------------------------
// Orientation products
// ---------------------------------------------------------------------------

TEST_F(HandModel, SmoothedOrientationAndHandFrameAcceleration) {
  for (int i = 0; i < kSensors; ++i) {
    m->smooth_quat[i] = rz(10.0 * i);
    m->offsets[i] = rx(5.0 * i - 20);
  }
  palm(rx(90));
  place(4, rx(35));
  m->lin_accel[4].set(0, 0, 1);
  run();
  for (int i = 0; i < kSensors; ++i)
    expect_same_rotation(m->smoothed_quat[i], sim_quat_mul(rz(10.0 * i), rx(5.0 * i - 20)), kTol,
                         "smoothed");
  // A finger's world acceleration seen in the palm's frame: straight up in
  // the world is +y for a palm pitched by 90 degrees.
  EXPECT_NEAR(m->hand_accel[4].x, 0, kTol);
  EXPECT_NEAR(m->hand_accel[4].y, 1, kTol);
  EXPECT_NEAR(m->hand_accel[4].z, 0, kTol);
}

TEST_F(HandModel, BentReferenceRemovesTheSidewaysPartOfAStronglyBentFinger) {
  m->state.calib_state = 2;
  palm(kPalm);
  // 120 deg of bend gives x = cos 5 sin 60 > 0.8: captured as reference.
  const S_QUAT first = sim_quat_mul(rz(10), rx(120));
  place(3, first);
  // 90 deg stays below 0.8: never captured, never corrected.
  place(4, sim_quat_mul(rz(10), rx(90)));
  run();
  expect_same_rotation(m->bend_ref_quat[3], first, kTol, "captured reference");
  EXPECT_EQ(m->bend_ref_quat[4].x, 0);
  // The reference's own sideways part is removed in full: a pure bend.
  expect_same_rotation(m->relative_quat[3], rx(120), kTol, "corrected");
  EXPECT_NEAR(m->joint_angles[3].z, 120 * kDeg, kTol);
  EXPECT_NEAR(m->joint_angles[3].y, 0, kTol);
  EXPECT_NEAR(m->joint_angles[4].y, finger_expect(90, 10, 1).y, kTol);

  // Bent on: the reference follows 5 % of the way, component by component.
  S_QUAT second = sim_quat_mul(rz(-6), rx(130));
  place(3, second);
  const S_QUAT ref0 = m->bend_ref_quat[3];
  run();
  if (second.w < 0) second = S_QUAT{-second.w, -second.x, -second.y, -second.z};
  EXPECT_NEAR(m->bend_ref_quat[3].w, ref0.w + 0.05 * (second.w - ref0.w), kTol);
  EXPECT_NEAR(m->bend_ref_quat[3].x, ref0.x + 0.05 * (second.x - ref0.x), kTol);
  EXPECT_NEAR(m->bend_ref_quat[3].y, ref0.y + 0.05 * (second.y - ref0.y), kTol);
  EXPECT_NEAR(m->bend_ref_quat[3].z, ref0.z + 0.05 * (second.z - ref0.z), kTol);
  EXPECT_TRUE(all_finite(*m));
}

// ---------------------------------------------------------------------------
// Gate and heading correction
// ---------------------------------------------------------------------------

double yaw_between(const S_QUAT& before, const S_QUAT& after) {
  // after = Rz(a) (x) before: the turn after (x) sim_quat_conj(before) is about z.
  const S_QUAT d = sim_quat_mul(after, S_QUAT{before.w, -before.x, -before.y, -before.z});
  EXPECT_NEAR(d.x, 0, 1e-12);
  EXPECT_NEAR(d.y, 0, 1e-12);
  return 2 * std::atan2(d.z, d.w);
}

TEST_F(HandModel, PendingHeadingCorrectionIsSharedOutOnceCalibrated) {
  hand(3);  // no constraints move the sensors
  m->state.calib_state = 2;
  S_QUAT before[kSensors];
  for (int i = 0; i < kSensors; ++i) {
    m->sensor_quat[i] = sim_quat_mul(ry(7.0 * i), rx(3.0 * i + 1));
    before[i] = m->sensor_quat[i];
  }
  const S_QUAT hist0 = sim_quat_mul(rx(20), rz(5));
  for (S_QUAT& h : m->calib_history.central) h = hist0;
  m->state.yaw_correction = 1;
  run();
  EXPECT_EQ(m->state.yaw_correction, 0);
  double share = 1, sum = 0;
  for (int i = 0; i < kSensors; ++i) {
    share /= 50;
    sum += share;
    EXPECT_NEAR(yaw_between(before[i], m->sensor_quat[i]), share, 1e-12) << i;
  }
  EXPECT_NEAR(sum, 0.0204, 1e-4);
  for (const S_QUAT& h : m->calib_history.central) EXPECT_NEAR(yaw_between(hist0, h), sum, 1e-12);
}

TEST_F(HandModel, BeforeCalibrationOnlyTheAnglesRun) {
  struct Gate {
    int calib_state, finger_correction;
  };
  for (const Gate g : {Gate{0, 1}, Gate{1, 1}, Gate{2, 0}, Gate{2, -1}}) {
    SCOPED_TRACE(testing::Message() << g.calib_state << "/" << g.finger_correction);
    m = std::make_unique<MOTION_DATA>();
    hand(2);
    m->state.calib_state = g.calib_state;
    m->instance->finger_correction = g.finger_correction;
    m->state.yaw_correction = 0.5;
    palm(kPalm);
    place(3, sim_quat_mul(rz(10), rx(140)));  // would be captured and constrained
    S_QUAT before[kSensors];
    for (int i = 0; i < kSensors; ++i) before[i] = m->sensor_quat[i];
    run();
    EXPECT_EQ(m->state.yaw_correction, 0.5);
    EXPECT_EQ(m->bend_ref_quat[3].x, 0);
    for (int i = 0; i < kSensors; ++i) {
      EXPECT_EQ(m->sensor_quat[i].w, before[i].w);
      EXPECT_EQ(m->sensor_quat[i].x, before[i].x);
    }
    // The angles still follow.
    EXPECT_NEAR(m->joint_angles[3].z, finger_expect(140, 10, 1).z, kTol);
  }
  // Once calibrated the same pose moves the finger sensor (constraints) and
  // captures the reference.
  m = std::make_unique<MOTION_DATA>();
  hand(2);
  m->state.calib_state = 2;
  palm(kPalm);
  place(3, sim_quat_mul(rz(10), rx(140)));
  const S_QUAT s3 = m->sensor_quat[3];
  run();
  EXPECT_NE(m->bend_ref_quat[3].x, 0);
  EXPECT_NE(m->sensor_quat[3].x, s3.x);
}

// ---------------------------------------------------------------------------
// Angular speed and gestures over time
// ---------------------------------------------------------------------------

TEST_F(HandModel, AngularSpeedFromSamplesAndRate) {
  palm(S_QUAT{});
  place(1, rx(3.1 / kDeg));
  counts[1] = 0;
  run();
  // No samples: the speed stays, the previous angle moves on.
  EXPECT_EQ(m->state.angle_speed[1], 0);
  EXPECT_NEAR(m->state.angle_prev[1], 3.1, 1e-9);
  // 3.1 rad to -3.1 rad is a step of 2 pi - 6.2 forwards.
  place(1, rx(-3.1 / kDeg));
  counts[1] = 4;
  m->state.rate_hz[1] = 400;
  run();
  const double d = 2 * kPi - 6.2;
  EXPECT_NEAR(m->state.angle_speed[1], 0.5 * d * 400 / 4, 1e-6);
  // And back: half of the way towards the new rate.
  const double s1 = m->state.angle_speed[1];
  place(1, rx(3.1 / kDeg));
  run();
  EXPECT_NEAR(m->state.angle_speed[1], s1 + (-d * 100 - s1) * 0.5, 1e-6);
}

TEST_F(HandModel, AngularSpeedStaysFiniteForBadCountsAndRates) {
  palm(S_QUAT{});
  place(3, rx(10));
  run();
  const double bad_counts[] = {kNaN, std::numeric_limits<double>::infinity(), -1, 0};
  int step = 0;
  for (double c : bad_counts) {
    place(3, rx(20.0 + 10 * step++));
    counts[3] = c;
    run();
    EXPECT_TRUE(std::isfinite(m->state.angle_speed[3])) << c;
  }
  counts[3] = 2;
  for (double rate : {0.0, kNaN, std::numeric_limits<double>::infinity()}) {
    m->state.rate_hz[3] = rate;
    place(3, rx(20.0 + 10 * step++));
    run();
    EXPECT_TRUE(std::isfinite(m->state.angle_speed[3])) << rate;
  }
  EXPECT_TRUE(all_finite(*m));
}

TEST_F(HandModel, GestureStepsFollowTheClock) {
  palm(S_QUAT{});
  for (int k = 3; k <= 6; ++k) place(k, rx(40));
  place(1, rx(20));
  run();
  // First run: hand_time 0 gives the full 30 ms step.
  EXPECT_NEAR(m->state.gests[3], 40 * kDeg, 1e-12);
  EXPECT_NEAR(m->state.gests[1], 0.375 * 20 * kDeg, 1e-12);

  // 5 ms later: the fast values move a sixth, the slow ones a sixteenth.
  double before[10];
  for (int i = 0; i < 10; ++i) before[i] = m->state.gests[i];
  for (int k = 3; k <= 6; ++k) place(k, rx(100));
  place(1, rx(-20));
  run(5);
  EXPECT_NEAR(m->state.gests[3], before[3] + (100 * kDeg - before[3]) / 6, 1e-12);
  EXPECT_NEAR(m->state.gests[1], before[1] + (-20 * kDeg - before[1]) / 16, 1e-12);

  // A clock that stands still moves nothing.
  for (int i = 0; i < 10; ++i) before[i] = m->state.gests[i];
  run(0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m->state.gests[i], before[i]) << i;

  // A clock that stepped back counts as a long pause: settled values, all
  // finite, and angular speeds untouched by the clock.
  clock_set_us(kStart - 1000000);
  Update_Hand_Model(m.get(), counts);
  EXPECT_NEAR(m->state.gests[3], 100 * kDeg, 1e-12);
  EXPECT_TRUE(all_finite(*m));
  run(0);
  EXPECT_TRUE(all_finite(*m));
  // A long pause is limited to 30 ms: the slow values move 37.5 %.
  const double slow = m->state.gests[1];
  run(10000);
  EXPECT_NEAR(m->state.gests[1], slow + (-20 * kDeg - slow) * 0.375, 1e-12);
  EXPECT_TRUE(all_finite(*m));
}

// ---------------------------------------------------------------------------
// Nothing that is not a number takes hold
// ---------------------------------------------------------------------------

TEST_F(HandModel, ThumbBendOfAStraightThumbIsZeroEvenBeyondOne) {
  EXPECT_EQ(Thumb_Bend(1 + 1e-12), 0);
  EXPECT_EQ(Thumb_Bend(1), 0);
  EXPECT_EQ(Thumb_Bend(-1 - 1e-12), 1.7453292519944446);
  EXPECT_EQ(Thumb_Bend(kNaN), 0);
  EXPECT_NEAR(Thumb_Bend(std::cos(20 * kDeg)), 40 * kDeg, 1e-12);

  // A thumb held straight for many frames keeps finite gestures.
  palm(kPalm);
  place(7, rx(10));
  place(2, rx(10));
  for (int i = 0; i < 50; ++i) run();
  EXPECT_NEAR(m->joint_angles[2].x, 0, 1e-7);
  EXPECT_TRUE(all_finite(*m));
}

TEST_F(HandModel, NonFiniteInputsNeverReachTheState) {
  m->state.calib_state = 2;
  palm(kPalm);
  for (int k = 1; k < kSensors; ++k) place(k, sim_quat_mul(rz(5), rx(30)));
  m->lin_accel[4].set(1, 2, 3);
  run();
  ASSERT_TRUE(all_finite(*m));
  const S_VECT ja3 = m->joint_angles[3];
  const S_VECT acc4 = m->hand_accel[4];

  // A spoilt finger orientation, acceleration and pending heading correction.
  m->calibrated_quat[3] = S_QUAT{kNaN, 0, 0, 0};
  m->lin_accel[4].set(kNaN, 0, 0);
  m->smooth_quat[5] = S_QUAT{std::numeric_limits<double>::infinity(), 0, 0, 0};
  m->state.yaw_correction = kNaN;
  // A gesture value spoilt elsewhere restarts from its source.
  m->state.gests[2] = kNaN;
  run();
  EXPECT_TRUE(all_finite(*m));
  EXPECT_EQ(m->joint_angles[3].z, ja3.z);
  EXPECT_EQ(m->hand_accel[4].x, acc4.x);
  EXPECT_EQ(m->state.yaw_correction, 0);

  // A spoilt palm keeps every relative angle as it was.
  m->calibrated_quat[0] = S_QUAT{kNaN, kNaN, kNaN, kNaN};
  for (int i = 0; i < 5; ++i) run();
  EXPECT_TRUE(all_finite(*m));
}

TEST_F(HandModel, ShoulderSimulationAndPalmSnapshot) {
  palm(kPalm);
  place(8, rx(30));
  m->instance->shoulder_simulation = 1;
  m->state.sensor_alive[8] = 1;
  run();
  expect_same_rotation(m->calibrated_quat[8], sim_quat_mul(kPalm, rx(30)), kTol, "live shoulder");
  m->state.sensor_alive[8] = 0;
  m->palm_motion.velocity.set(0.1, -0.2, 0.3);
  m->palm_motion.position.set(1, 2, 3);
  run();
  EXPECT_EQ(m->calibrated_quat[8].w, 1);
  EXPECT_EQ(m->calibrated_quat[8].x, 0);
  EXPECT_EQ(m->calibrated_quat[8].y, 0);
  EXPECT_EQ(m->calibrated_quat[8].z, 0);
  EXPECT_EQ(m->palm_speed.y, -0.2);
  EXPECT_EQ(m->palm_position.z, 3);
}

TEST_F(HandModel, AFrameAllocatesNothing) {
  m->state.calib_state = 2;
  palm(kPalm);
  for (int k = 1; k < kSensors; ++k) place(k, sim_quat_mul(rz(3.0 * k), rx(20.0 * k)));
  m->state.yaw_correction = 0.3;
  run();
  const long before = g_allocations.load();
  for (int i = 0; i < 200; ++i) {
    m->state.yaw_correction = 0.01;
    clock_advance_ms(5);
    Update_Hand_Model(m.get(), counts);
  }
  EXPECT_EQ(g_allocations.load(), before);
}

}  // namespace
