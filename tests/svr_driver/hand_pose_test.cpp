// The controller pose, the skeleton, the yaw correction, the haptics and
// the runtime record conversions, against hand-computed tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "clock.h"
#include "conf_support.h"
#include "hand_pose.h"
#include "haptics.h"
#include "instance_records.h"
#include "vr_events.h"

namespace {

struct Hand_Fixture {
  std::unique_ptr<DRIVER_CONF> conf = New_Conf();
  HAND_STATE* hand = Create_Hand_State(conf.get(), nullptr);
  // The glove's last frame came just now.
  Hand_Fixture() {
    hand->glove_present = true;
    hand->last_frame_time = hand->previous_frame_time = static_cast<int64_t>(microtime());
  }
  ~Hand_Fixture() { Free_Hand_State(hand); }
};

class FakeClock : public ::testing::Test {
 protected:
  void SetUp() override { clock_use_fake(13000000000000000ull); }
  void TearDown() override { clock_use_real(); }
  static int64_t now() { return static_cast<int64_t>(microtime()); }
};

void Expect_Quat(const double* got, const S_QUAT& want, const char* what, double tol = 1e-12) {
  EXPECT_NEAR(got[0], want.w, tol) << what;
  EXPECT_NEAR(got[1], want.x, tol) << what;
  EXPECT_NEAR(got[2], want.y, tol) << what;
  EXPECT_NEAR(got[3], want.z, tol) << what;
}

TEST(QuatHelpers, CompleteWAndRotateVector) {
  struct Case {
    S_QUAT in, out;
  };
  const Case cases[] = {
      {{0.3, 0.6, 0, 0}, {0.8, 0.6, 0, 0}},
      {{-0.3, 0.6, 0, 0}, {-0.8, 0.6, 0, 0}},
      {{0, 0, 0.6, 0}, {0.8, 0, 0.6, 0}},
      {{1, 3, 0, 4}, {0, 0.6, 0, 0.8}},
  };
  for (const Case& c : cases) {
    S_QUAT q = c.in;
    Complete_Quat_W(&q);
    const double got[4] = {q.w, q.x, q.y, q.z};
    Expect_Quat(got, c.out, "complete w");
  }
  // A quarter turn about z takes x to y.
  const double h = std::sqrt(0.5);
  S_VECT v{1, 0, 0};
  const S_QUAT q{h, 0, 0, h};
  Rotate_Vect_By_Quat(&v, &q);
  EXPECT_NEAR(v.x, 0, 1e-12);
  EXPECT_NEAR(v.y, 1, 1e-12);
  EXPECT_NEAR(v.z, 0, 1e-12);
}

TEST(DriverPose, ForearmStretchByWristBend) {
  struct Case {
    double bend, factor;
  };
  const Case cases[] = {{0.3, 1.2}, {-0.3, 1.2}, {0.05, 1.0}, {0.1, 1.0}, {1.1, 2.0}};
  for (const Case& c : cases) {
    Hand_Fixture f;
    f.conf->elbow_vector.set(1, 0, 0);
    f.hand->values[1] = c.bend;
    double r[4], p[3], v[3], t;
    ASSERT_TRUE(Compute_Driver_Pose(f.hand, r, p, v, &t));
    // Engine x becomes the runtime's -x; no headset, no tracker, no offset.
    EXPECT_NEAR(p[0], -c.factor, 1e-12) << c.bend;
    EXPECT_NEAR(p[1], 0, 1e-12);
    EXPECT_NEAR(p[2], 0, 1e-12);
  }
  double r[4], p[3], v[3], t;
  EXPECT_FALSE(Compute_Driver_Pose(nullptr, r, p, v, &t));
}

TEST(DriverPose, RotationAxesAndShoulder) {
  Hand_Fixture f;
  const double h = std::sqrt(0.5);
  f.hand->palm = S_QUAT{h, 0, 0, h};
  f.conf->calibration_bone->rotation = S_QUAT{h, h, 0, 0};
  snprintf(f.conf->calibration_bone->axis_code, sizeof f.conf->calibration_bone->axis_code, "WxZY");
  f.conf->calibration_bone->values[0] = 0.1;   // shoulder x (engine)
  f.conf->calibration_bone->values[1] = 0.2;   // shoulder y
  f.conf->calibration_bone->values[2] = 0.3;   // shoulder z (up)
  f.conf->palm_vector.set(0, 1, 0);
  double r[4], p[3], v[3], t;
  ASSERT_TRUE(Compute_Driver_Pose(f.hand, r, p, v, &t));
  // palm (x) cal = (0.5, 0.5, 0.5, 0.5); "WxZY" puts -x at x, z at y, y at z.
  Expect_Quat(r, S_QUAT{0.5, -0.5, 0.5, 0.5}, "rotation");
  // The palm vector (0, 1, 0) turned a quarter about z is (-1, 0, 0); the
  // body yaw is 0 (headset looking along x), so the shoulder is unturned.
  EXPECT_NEAR(p[0], -(-1 + 0.1), 1e-12);
  EXPECT_NEAR(p[1], 0.3, 1e-12);
  EXPECT_NEAR(p[2], 0.2, 1e-12);
}

TEST(DriverPose, BodyYawFollowsTheHeadsetAtALimitedRate) {
  struct Case {
    double headset, expected_rate;
  };
  const Case cases[] = {{2.5, 1.570796326795}, {1.0, 0.7853981633975}, {0.52, -1}};
  for (const Case& c : cases) {
    Hand_Fixture f;
    // Turned by -yaw about y, the headset's x axis has yaw atan2(z, x) = headset.
    f.conf->trackers[0].rotation = S_QUAT{std::cos(-c.headset / 2), 0, std::sin(-c.headset / 2), 0};
    f.hand->body_yaw = 0.5;
    f.hand->previous_frame_time = 1000000;
    f.hand->last_frame_time = 1100000;
    double r[4], p[3], v[3], t;
    Compute_Driver_Pose(f.hand, r, p, v, &t);
    EXPECT_NEAR(f.hand->headset_yaw, c.headset, 1e-12);
    const double moved = f.hand->body_yaw - 0.5;
    if (c.expected_rate > 0) {
      EXPECT_NEAR(moved, c.expected_rate * 0.1, 1e-12) << c.headset;
    } else {
      EXPECT_NEAR(f.hand->body_yaw, c.headset, 1e-12) << "a small step reaches the headset";
    }
  }
}

TEST(DriverPose, PalmTrackerDrawsThePositionAndItsOffsetStays) {
  Hand_Fixture f;
  TRACKER_CONF& palm = f.conf->trackers[2];
  double r[4], p[3], v[3], t;
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  EXPECT_EQ(p[0], 0);
  palm.valid = 1;
  palm.position.set(1, 0, 0);
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  EXPECT_NEAR(p[0], 0.05, 1e-12);
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  EXPECT_NEAR(p[0], 0.05 + 0.95 * 0.05, 1e-12);
  // The tracker moves: the point moves with it, then 5 % closer.
  palm.position.set(1.02, 0, 0);
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  const double point = 0.0975 + 0.02;
  EXPECT_NEAR(p[0], point + (1.02 - point) * 0.05, 1e-12);
  const double kept = p[0];
  palm.valid = 0;
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  EXPECT_NEAR(p[0], kept, 1e-12);
}

TEST_F(FakeClock, PoseVelocityAndTimeOffset) {
  Hand_Fixture f;
  f.conf->elbow_vector.set(0, 0, 1);   // engine up: the runtime's y
  f.hand->previous_frame_time = now() - 20000;
  f.hand->last_frame_time = now() - 10000;
  double r[4], p[3], v[3], t;
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  // 1 m in 10 ms, filtered: (0 + 100) / 5 with coefficient a = 1.
  EXPECT_NEAR(v[1], 20.0, 1e-9);
  EXPECT_NEAR(f.hand->velocity_filter[1], 80.0, 1e-9);
  EXPECT_NEAR(t, -0.01, 1e-12);
  // A faster palm velocity wins: engine (0, 0, 30) is the runtime's y.
  f.hand->palm_velocity.set(0, 0, 30);
  f.hand->previous_position = f.hand->position;
  Compute_Driver_Pose(f.hand, r, p, v, &t);
  EXPECT_NEAR(v[1], 30.0, 1e-9);
}

struct Bone_Case {
  const char* what;
  int source;
  double scale_b1;
  S_QUAT finger;
  S_QUAT expected;
};

TEST(Skeleton, BoneMapping) {
  const double h = std::sqrt(0.5);
  const S_QUAT base{h, 0, h, 0};   // a quarter turn about y
  const Bone_Case cases[] = {
      // Source -1: the configured rotation as it is.
      {"no source", -1, 0, {0.6, 0.8, 0, 0}, base},
      // Source 3, the index finger: base (x) finger.
      {"index finger", 3, 0, {0.6, 0.8, 0, 0}, {0.6 * h, 0.8 * h, 0.6 * h, -0.8 * h}},
      // Scale b 3.5: x is scaled by min(|z|, 0.5) / 0.5; z = 0 gates x to 0.
      {"gate closed", 3, 3.5, {0.6, 0.8, 0, 0}, base},
      // A whole-number scale b gates nothing (no division by zero).
      {"whole-number gate", 3, 2.0, {0.6, 0.8, 0, 0}, {0.6 * h, 0.8 * h, 0.6 * h, -0.8 * h}},
  };
  for (const Bone_Case& c : cases) {
    Hand_Fixture f;
    BONE_CONF& b = f.conf->bones[5];
    b.source = c.source;
    b.rotation = base;
    b.scale_b[1] = c.scale_b1;
    b.values[0] = 0.01;
    b.values[1] = 0.02;
    f.hand->finger_rotations[kPartIndex] = c.finger;
    double clamped[6], bends[6], second[6], bones[kSkeletonBones][kBoneFields];
    Compute_Skeleton(f.hand, clamped, bends, second, bones, nullptr);
    EXPECT_EQ(bones[5][0], 0.01) << c.what;
    EXPECT_EQ(bones[5][1], 0.02) << c.what;
    EXPECT_EQ(bones[5][3], 1.0) << c.what;
    for (int k = 4; k < 8; ++k) EXPECT_FALSE(std::isnan(bones[5][k])) << c.what;
    Expect_Quat(&bones[5][4], c.expected, c.what, 1e-12);
  }
}

TEST(Skeleton, GateRangeFlipTrimAndDebugText) {
  Hand_Fixture f;
  BONE_CONF& b = f.conf->bones[0];
  b.source = 11;                       // the engine's bone 0
  b.rotation = S_QUAT{};
  b.scale_b[1] = 3.5;                  // x gated by |z| over 0..0.5
  b.debug = 1;
  f.hand->bones[0] = S_QUAT{0.5, 0.5, 0.5, 0.5};
  double clamped[6], bends[6], second[6], bones[kSkeletonBones][kBoneFields];
  Compute_Skeleton(f.hand, clamped, bends, second, bones, nullptr);
  // x := 0.5 * min(0.5, 0.5) / 0.5; w rebuilt from (0.5, 0.5, 0.5).
  Expect_Quat(&bones[0][4], S_QUAT{0.5, 0.5, 0.5, 0.5}, "gate open");
  EXPECT_EQ(std::string(b.debug_text).rfind("bone 0 = 0.500000 0.500000 0.500000 0.500000 - ", 0), 0u);

  f.hand->bones[0] = S_QUAT{0.5, 0.5, 0.5, 0.25};
  b.scale_b[1] = -3.5;                 // the gate inverted: x * (1 - 0.25 / 0.5)
  b.trim_max[2] = 0.4;                 // y trimmed
  Compute_Skeleton(f.hand, clamped, bends, second, bones, nullptr);
  const double x = 0.25, y = 0.4, z = 0.25;
  Expect_Quat(&bones[0][4], S_QUAT{std::sqrt(1 - x * x - y * y - z * z), x, y, z}, "inverted gate, trim");

  b.flip_axis = 3;                     // z below 0.3: conjugate first
  b.flip_threshold = 0.3;
  b.scale_b[1] = 0;
  b.trim_max[2] = 1;
  Compute_Skeleton(f.hand, clamped, bends, second, bones, nullptr);
  const double w = std::sqrt(1 - 0.25 - 0.25 - 0.0625);
  Expect_Quat(&bones[0][4], S_QUAT{w, -0.5, -0.5, -0.25}, "flipped");
  f.hand->thumb_bend = 0.75;
  Compute_Skeleton(f.hand, clamped, bends, second, bones, nullptr);
  EXPECT_DOUBLE_EQ(bends[5], 0.75);
  EXPECT_DOUBLE_EQ(clamped[5], 0.25);
  EXPECT_DOUBLE_EQ(clamped[0], 0.0);
}

TEST_F(FakeClock, YawCorrectionPullsTowardsTheBody) {
  Hand_Fixture f;
  f.hand->azimuth = 0.5;
  f.hand->body_yaw = 0.0;
  f.hand->headset_yaw = 0.2;
  char text[1000] = "old";
  f.hand->last_frame_time = now();
  Hand_State_Frame(f.hand, text, nullptr);
  EXPECT_EQ(text[0], 0);
  // Early seconds: a 25th of the error, limited to 0.0314159265359.
  EXPECT_NEAR(f.hand->yaw_correction, 0.02, 1e-12);
  EXPECT_DOUBLE_EQ(f.hand->body_yaw, 0.2);
  // It steps once per engine frame: the azimuth moves only with them.
  f.hand->body_yaw = 0.0;
  for (int i = 0; i < 50; ++i) Hand_State_Frame(f.hand, text, nullptr);
  EXPECT_NEAR(f.hand->yaw_correction, 0.02, 1e-12);
  f.hand->activity_seconds = 20;
  f.hand->azimuth = 3.0;
  f.hand->last_frame_time += 10000;
  Hand_State_Frame(f.hand, text, nullptr);
  EXPECT_NEAR(f.hand->yaw_correction, 0.02 + 2.8 / 62500000.0, 1e-15);
  f.hand->yaw_correction = 9.5;
  f.hand->last_frame_time += 10000;
  Hand_State_Frame(f.hand, text, nullptr);
  EXPECT_EQ(f.hand->yaw_correction, 0);
}

struct Haptic_Fixture : Hand_Fixture {
  MOTION_DATA m;
  Haptic_Fixture() { snprintf(hand->glove_address, sizeof hand->glove_address, "C0:FF:EE:00:00:01"); }
  int step(int actuator, int k = 0) { return m.instance->vibro[actuator].pattern[k]; }
};

TEST(Haptics, MatchingIsHalfOpen) {
  struct Case {
    float amplitude, duration, frequency;
    int state;
  };
  const Case cases[] = {{0.5f, 0.1f, 320, 1}, {1.0f, 0.1f, 320, 0}, {0.0f, 0.0f, 0, 1}, {0.5f, 1.0f, 320, 0}};
  for (const Case& c : cases) {
    Haptic_Fixture f;
    HAPTIC_BIND& r = f.conf->haptic_binds[7];
    r = HAPTIC_BIND{0, 1, 0, 1, 0, 1000, 0, 2};
    Match_Haptic_Binds(f.hand, c.amplitude, c.duration, c.frequency);
    EXPECT_EQ(r.state, c.state) << c.amplitude << " " << c.duration;
  }
}

TEST(Haptics, DirectMotorMode) {
  struct Case {
    float duration, amplitude;
    int actuator;
  };
  const Case cases[] = {{10003.0f, 60, 3}, {10007.0f, 60, -1}, {10000.5f, 126.5f, 0},
                        {10002.0f, 127, -1}, {10002.0f, 0.5f, -1}};
  for (const Case& c : cases) {
    Haptic_Fixture f;
    HAPTIC_BIND& r = f.conf->haptic_binds[0];
    r = HAPTIC_BIND{0, 200, 0, 20000, 0, 1000, 0, 0};
    Match_Haptic_Binds(f.hand, c.amplitude, c.duration, 100);
    ASSERT_EQ(r.state, 1);
    Play_Bind_Effect(f.hand, &r, &f.m);
    EXPECT_EQ(r.state, 2);
    for (int a = 0; a < kVibroSlots; ++a) {
      EXPECT_EQ(f.step(a), a == c.actuator ? static_cast<int>(c.amplitude) : 0) << c.duration << " " << a;
    }
  }
}

TEST(Haptics, PatternSegmentsAndMissingAddress) {
  Haptic_Fixture f;
  snprintf(f.conf->haptic_effects[4].pattern, sizeof f.conf->haptic_effects[4].pattern, "%s",
           "{\"type\":\"1\",\"code\":\"10 20\"}|{\"type\":\"5\",\"code\":\"30\"}|x|{\"type\":\"2\",\"code\":\"9\"}");
  HAPTIC_BIND& r = f.conf->haptic_binds[1];
  r = HAPTIC_BIND{0, 1, 0, 1, 0, 1000, 0, 4};
  Match_Haptic_Binds(f.hand, 0.5f, 0.1f, 1);
  f.hand->glove_address[0] = 0;
  Play_Bind_Effect(f.hand, &r, &f.m);
  EXPECT_EQ(r.state, 1) << "waits for the glove's address";
  snprintf(f.hand->glove_address, sizeof f.hand->glove_address, "C0:FF:EE:00:00:01");
  Play_Bind_Effect(f.hand, &r, &f.m);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(f.step(1, 0), 10);
  EXPECT_EQ(f.step(1, 1), 20);
  EXPECT_EQ(f.step(5, 0), 30);
  EXPECT_EQ(f.step(2, 0), 0) << "a one-character segment ends the pattern";
}

TEST_F(FakeClock, GestureEffectRepeatsWhileHeld) {
  Haptic_Fixture f;
  HAPTIC_EFFECT& e = f.conf->haptic_effects[9];
  snprintf(e.pattern, sizeof e.pattern, "%s", "{\"type\":\"0\",\"code\":\"40\"}");
  e.repeats = 3;
  e.interval = 200000;
  GESTURE_COND& g = f.conf->inputs[2].on_gesture;
  g.count = 1;
  g.value_index[0] = 3;
  g.minimum[0] = 0.5;
  g.maximum[0] = 1;
  g.effect = 9;
  f.hand->values[3] = 0.9;
  int plays = 0;
  std::vector<int64_t> times;
  for (int frame = 0; frame < 100; ++frame) {
    double scalar;
    Check_Gesture(f.hand, &g, &scalar);
    f.m.instance->vibro[0].pattern[0] = 0;
    Hand_State_Frame(f.hand, nullptr, &f.m);
    if (f.step(0) == 40) {
      ++plays;
      times.push_back(now());
    }
    clock_advance_ms(10);
  }
  ASSERT_EQ(plays, 3);
  EXPECT_EQ(times[1] - times[0], 200000);
  EXPECT_EQ(times[2] - times[1], 200000);
  // No effect plays nothing.
  g.effect = -1;
  g.trigger_state = 1;
  f.m.instance->vibro[0].pattern[0] = 0;
  Hand_State_Frame(f.hand, nullptr, &f.m);
  EXPECT_EQ(f.step(0), 0);
}

// A rotation matrix from a unit quaternion, the textbook form.
vr::HmdMatrix34_t Matrix_Of(const S_QUAT& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  vr::HmdMatrix34_t out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.m[r][c] = static_cast<float>(m[r][c]);
  out.m[0][3] = 1.5f;
  return out;
}

TEST(RuntimeRecords, MatrixToQuatEveryBranch) {
  const S_QUAT cases[] = {
      {0.9, 0.1, 0.3, std::sqrt(1 - 0.81 - 0.01 - 0.09)},     // positive trace
      {0.1, 0.95, 0.2, std::sqrt(1 - 0.01 - 0.9025 - 0.04)},   // x dominant
      {0.1, 0.2, 0.95, std::sqrt(1 - 0.01 - 0.04 - 0.9025)},   // y dominant
      {0.1, 0.2, std::sqrt(1 - 0.01 - 0.04 - 0.9025), 0.95},   // z dominant
      {0, 1, 0, 0},                                            // half turn about x
  };
  for (const S_QUAT& q : cases) {
    double got[4];
    Matrix_To_Quat(Matrix_Of(q), got);
    const double sign = got[0] * q.w + got[1] * q.x + got[2] * q.y + got[3] * q.z < 0 ? -1 : 1;
    for (double& g : got) g *= sign;
    Expect_Quat(got, q, "matrix", 2e-6);
  }
}

TEST(RuntimeRecords, EventTypeNames) {
  struct Case {
    int type;
    const char* name;
  };
  const Case cases[] = {{100, "TrackedDeviceActivated"},   {1700, "Input_HapticVibration"},
                        {412, "SceneApplicationStateChanged"}, {2001, "Monitor_HideHeadsetView"},
                        {600, "Notification_Shown"},       {9999, "unknown"},
                        {0, "unknown"},                    {-1, "unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(Event_Type_Name(c.type), c.name) << c.type;
}

}  // namespace

namespace {

TEST(ValuesLog, WritesTheChosenHandValues) {
  char path[] = "/tmp/qx5_values_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto conf = New_Conf();
  snprintf(conf->debug_file, sizeof conf->debug_file, "%s", path);
  conf->debug_flags = 1;
  for (int& v : conf->debug_values) v = -1;
  conf->debug_values[0] = 3;
  conf->debug_values[1] = 40;   // outside 0..29: left out
  conf->debug_values[2] = 17;
  FILE* log = nullptr;
  HAND_STATE* hand = Create_Hand_State(conf.get(), &log);
  ASSERT_NE(log, nullptr);
  hand->values[3] = 0.25;
  hand->values[17] = -1.5;
  Hand_State_Frame(hand, nullptr, nullptr);
  conf->debug_values[0] = 30;   // the first entry outside 0..29: nothing written
  Hand_State_Frame(hand, nullptr, nullptr);
  Free_Hand_State(hand);
  // The engine's view outlives the hand state and writes nothing more.
  fputs("engine line after the end\n", log);
  fclose(log);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), "values (0:0) 3:   0.25000  17:  -1.50000 \n");
  unlink(path);
}

}  // namespace
