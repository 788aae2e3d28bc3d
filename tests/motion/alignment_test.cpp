#include "alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "clock.h"
#include "instance_records.h"
#include "json_reader.h"
#include "messages.h"
#include "motion_records.h"
#include "support/motion_values.h"

namespace {

constexpr uint64_t kNowUs = 13000000000000ull;
// One hundredth of the turn, as a float.
constexpr double kFraction = 0.009999999776482582;
constexpr double kHalfPi = 1.570796326795;

S_QUAT yaw(double a) { return quat(std::cos(a / 2), 0, 0, std::sin(a / 2)); }
// Heading of a pure turn about the vertical.
double heading(const S_QUAT& q) { return 2 * std::atan2(q.z, q.w); }

void ExpectSameRotation(const S_QUAT& a, const S_QUAT& b, double tol) {
  EXPECT_LE(quat_dist(&a, &b), tol * tol) << "(" << a.w << "," << a.x << "," << a.y << "," << a.z
                                          << ") vs (" << b.w << "," << b.x << "," << b.y << ","
                                          << b.z << ")";
}

class AlignmentTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kNowUs);
    m_ = std::make_unique<MOTION_DATA>();
    inst_ = m_->instance;
    inst_->hand_sign = -1;
    inst_->hand_kind = 1;
    // Sensors in assorted orientations, so that a step shows on each.
    for (int i = 0; i < kSensors; ++i) {
      m_->sensor_quat[i] = quat_mul(yaw(0.1 * i), about_x(0.05 * i - 0.2));
      Norm_Quat_Sign(&m_->sensor_quat[i]);
    }
    m_->offsets[0] = about_x(0.3);
  }
  void TearDown() override { clock_use_real(); }

  // The palm orientation the glove shows now: sensor_quat[0] (x) offsets[0].
  S_QUAT Palm() const { return quat_mul(m_->sensor_quat[0], m_->offsets[0]); }

  void ExpectUnchanged(const S_QUAT before[kSensors], double tol) {
    for (int i = 0; i < kSensors; ++i) ExpectSameRotation(m_->sensor_quat[i], before[i], tol);
  }

  // The controller quaternion that, after the quarter turn the controller
  // path adds, is the palm orientation e.
  static S_QUAT ControllerFor(const S_QUAT& e) { return quat_mul(yaw(-kHalfPi), e); }

  // A 480-byte native hand record with orientation (a, b, c, d) and
  // position (p, q, r).
  void NativeRecord(const double abcd[4], const double pqr[3], int32_t tracked, float confidence) {
    NATIVE_RECORD& rec = inst_->native_hand;
    std::memset(rec.data, 0, sizeof rec.data);
    auto put_f = [&](int off, float f) { std::memcpy(rec.data + off, &f, 4); };
    std::memcpy(rec.data + 16, &tracked, 4);
    for (int i = 0; i < 4; ++i) put_f(20 + 4 * i, static_cast<float>(abcd[i]));
    for (int i = 0; i < 3; ++i) put_f(36 + 4 * i, static_cast<float>(pqr[i]));
    for (int off : {80, 96, 112}) put_f(off + 12, 1.0f);  // identity (x, y, z, w)
    put_f(448, confidence);
    rec.len = 480;
    rec.time_us = microtime();
  }

  // Record components (a, b, c, d) whose orientation, after the headset
  // turn, is the palm orientation e.
  void NativeFor(const S_QUAT& e, double abcd[4]) const {
    S_QUAT r = inst_->hand_sign < 0 ? quat(-0.7, -0.06, 0, 0.7) : quat(-0.7, -0.06, 0, -0.7);
    Scale_Quat(&r, 1);
    const S_QUAT raw = quat_mul(quat_conj(r), e);
    if (inst_->hand_sign < 0) {  // E = (a, -b, d, -c)
      abcd[0] = raw.w, abcd[1] = -raw.x, abcd[3] = raw.y, abcd[2] = -raw.z;
    } else {  // E = (d, c, a, b)
      abcd[3] = raw.w, abcd[2] = raw.x, abcd[0] = raw.y, abcd[1] = raw.z;
    }
  }

  std::unique_ptr<MOTION_DATA> m_;
  INSTANCE_DATA* inst_ = nullptr;
};

TEST_F(AlignmentTest, PoseEqualToTheGlovesChangesNothing) {
  S_QUAT before[kSensors];
  std::copy(m_->sensor_quat, m_->sensor_quat + kSensors, before);

  m_->hand_pose = Palm();
  m_->hand_pose_time = microtime();
  Align_To_Hand_Pose(m_.get());
  ExpectUnchanged(before, 1e-12);

  m_->state.calib_state = 2;
  S_QUAT q = ControllerFor(Palm());
  const S_VECT pos = vect(1, 2, 3);
  Align_To_Controller(m_.get(), &q, &pos);
  ExpectUnchanged(before, 1e-9);

  for (int sign : {-1, 1}) {
    inst_->hand_sign = sign;
    double abcd[4];
    NativeFor(Palm(), abcd);
    const double pqr[3] = {0.5, 0.25, 1.5};
    NativeRecord(abcd, pqr, 1, 1.0f);
    Align_To_Native_Hand(m_.get());
    ExpectUnchanged(before, 1e-8);  // the record holds floats
  }
}

// A heading error e is reduced by 2 asin(f sin(e / 2)) per pose, f one
// hundredth as a float; every sensor turns by the same step in its own frame.
TEST_F(AlignmentTest, HeadingIsPulledAtOneHundredthOfTheTurn) {
  for (int i = 0; i < kSensors; ++i) m_->sensor_quat[i] = yaw(0.2 * i - 0.5);
  m_->offsets[0] = S_QUAT();
  m_->sensor_quat[0] = S_QUAT();
  const double error = 0.8;
  double expected = 0;  // heading of sensor 0
  double err = error;
  for (int step = 0; step < 3; ++step) {
    m_->hand_pose = yaw(error);
    m_->hand_pose_time = microtime();
    Align_To_Hand_Pose(m_.get());
    const double pull = 2 * std::asin(kFraction * std::sin(err / 2));
    expected += pull;
    err -= pull;
    EXPECT_NEAR(heading(m_->sensor_quat[0]), expected, 1e-12) << step;
    for (int i = 1; i < kSensors; ++i) {
      EXPECT_NEAR(heading(m_->sensor_quat[i]), 0.2 * i - 0.5 + expected, 1e-12) << i;
    }
  }

  // The controller path pulls at the same rate once calibrated.
  m_->state.calib_state = 2;
  m_->sensor_quat[0] = S_QUAT();
  S_QUAT q = ControllerFor(yaw(error));
  const S_VECT pos = vect(0, 0, 0);
  Align_To_Controller(m_.get(), &q, &pos);
  EXPECT_NEAR(heading(m_->sensor_quat[0]), 2 * std::asin(kFraction * std::sin(error / 2)), 1e-12);
}

TEST_F(AlignmentTest, ControllerOrderKeywordReordersThePose) {
  m_->state.calib_state = 2;
  m_->offsets[0] = S_QUAT();
  m_->sensor_quat[0] = S_QUAT();
  snprintf(inst_->ext_palm_order, sizeof inst_->ext_palm_order, "WXZY");
  // With y and z exchanged, a turn about y arrives as a turn about z.
  const double error = 0.6;
  S_QUAT sent = quat_mul(yaw(-kHalfPi), yaw(error));
  std::swap(sent.y, sent.z);
  const S_VECT pos = vect(0, 0, 0);
  Align_To_Controller(m_.get(), &sent, &pos);
  EXPECT_NEAR(heading(m_->sensor_quat[0]), 2 * std::asin(kFraction * std::sin(error / 2)), 1e-12);
  ExpectSameRotation(sent, yaw(error), 1e-12);  // q is handed back as used
}

TEST_F(AlignmentTest, PosesThatMustBeIgnored) {
  S_QUAT before[kSensors];
  std::copy(m_->sensor_quat, m_->sensor_quat + kSensors, before);
  const S_QUAT far = yaw(1.0);

  // Before calibration: controller and native poses change nothing.
  S_QUAT q = ControllerFor(far);
  const S_VECT pos = vect(1, 2, 3);
  Align_To_Controller(m_.get(), &q, &pos);
  double abcd[4];
  NativeFor(far, abcd);
  const double pqr[3] = {1, 2, 3};
  NativeRecord(abcd, pqr, 1, 1.0f);
  Align_To_Native_Hand(m_.get());
  ExpectUnchanged(before, 0);
  EXPECT_EQ(m_->ext_time, 0u);

  m_->state.calib_state = 2;
  struct Case {
    const char* what;
    int32_t tracked;
    float confidence;
    int len;
    int64_t age_ms;
  };
  const Case cases[] = {
      {"not tracked", 0, 1.0f, 480, 0},
      {"low confidence", 1, 0.99f, 480, 0},
      {"wrong length", 1, 1.0f, 479, 0},
      {"older than 1 s", 1, 1.0f, 480, 1001},
  };
  for (const Case& c : cases) {
    NativeRecord(abcd, pqr, c.tracked, c.confidence);
    inst_->native_hand.len = c.len;
    clock_advance_ms(c.age_ms);
    Align_To_Native_Hand(m_.get());
    ExpectUnchanged(before, 0);
    EXPECT_EQ(m_->ext_time, 0u) << c.what;
  }

  // A hand pose older than 0.3 s; at exactly 0.3 s it still counts.
  m_->hand_pose = far;
  m_->hand_pose_time = microtime();
  clock_advance_ms(301);
  Align_To_Hand_Pose(m_.get());
  ExpectUnchanged(before, 0);
  m_->hand_pose_time = microtime() - 300000;
  Align_To_Hand_Pose(m_.get());
  EXPECT_GT(quat_dist(&m_->sensor_quat[0], &before[0]), 1e-8);
}

// A zero quaternion is no orientation: normalised it would pull the glove
// towards the identity. Bytes of a native record are nobody's checked numbers.
TEST_F(AlignmentTest, OrientationsThatAreNoOrientationChangeNothing) {
  S_QUAT before[kSensors];
  std::copy(m_->sensor_quat, m_->sensor_quat + kSensors, before);
  m_->hand_pose = quat(0, 0, 0, 0);
  m_->hand_pose_time = microtime();
  Align_To_Hand_Pose(m_.get());
  ExpectUnchanged(before, 0);

  m_->state.calib_state = 2;
  S_QUAT zero = quat(0, 0, 0, 0);
  const S_VECT pos = vect(1, 2, 3);
  Align_To_Controller(m_.get(), &zero, &pos);
  ExpectUnchanged(before, 0);
  EXPECT_EQ(m_->ext_pos.x, 1);  // the position still counts

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double bad[][4] = {{nan, 0, 0, 1}, {0, 0, 0, 0}};
  for (const auto& abcd : bad) {
    const double pqr[3] = {1, 2, 3};
    NativeRecord(abcd, pqr, 1, 1.0f);
    Align_To_Native_Hand(m_.get());
    ExpectUnchanged(before, 0);
  }
  double abcd[4];
  NativeFor(Palm(), abcd);
  const double pqr[3] = {nan, 2, 3};
  const S_VECT ext = m_->ext_offset;
  NativeRecord(abcd, pqr, 1, 1.0f);
  Align_To_Native_Hand(m_.get());
  EXPECT_EQ(m_->ext_offset.x, ext.x);
  for (int i = 0; i < kSensors; ++i) {
    EXPECT_TRUE(std::isfinite(m_->sensor_quat[i].w + m_->sensor_quat[i].x +
                              m_->sensor_quat[i].y + m_->sensor_quat[i].z));
  }
}

// The arm base: o follows the external position; a pause of more than
// 50 ms starts a new jump that then fades by 0.9 per pose.
TEST_F(AlignmentTest, ControllerPositionPlacesTheArmAndFadesTheJump) {
  m_->state.calib_state = 2;
  inst_->palm_len = 0.1;
  inst_->elbow_len = 0.25;
  m_->hmd_pos = vect(0.5, 0.25, 0.125);
  const double fade = 0.8999999761581421;
  // Calibrated palm and forearm both straight along y.
  auto o_for = [&](const S_VECT& p) {
    return vect(p.x - 0.5, p.y - 0.25 - 0.35, p.z - 0.125);
  };
  auto send = [&](const S_VECT& p) {
    S_QUAT q = ControllerFor(Palm());
    Align_To_Controller(m_.get(), &q, &p);
  };
  const S_VECT p1 = vect(1, 2, 3), p2 = vect(1.5, 2, 3), p3 = vect(1.5, 2.5, 3);

  send(p1);  // the first pose is a jump from nothing
  EXPECT_EQ(m_->ext_time, microtime());
  EXPECT_NEAR(m_->ext_offset.y, o_for(p1).y, 1e-12);
  EXPECT_NEAR(m_->ext_jump.x, -o_for(p1).x * fade, 1e-12);

  clock_advance_ms(20);
  const S_VECT jump1 = m_->ext_jump;
  send(p2);
  EXPECT_NEAR(m_->ext_offset.x, o_for(p2).x, 1e-12);
  EXPECT_NEAR(m_->ext_jump.x, jump1.x * fade, 1e-12);

  clock_advance_ms(51);
  send(p3);
  EXPECT_NEAR(m_->ext_jump.x, (o_for(p2).x - o_for(p3).x) * fade, 1e-12);
  EXPECT_NEAR(m_->ext_jump.y, (o_for(p2).y - o_for(p3).y) * fade, 1e-12);
  EXPECT_EQ(m_->ext_pos.y, 2.5);

  // Round trip: once the jump has faded, the position message puts the palm
  // where the controller is.
  for (int i = 0; i < 120; ++i) {
    clock_advance_ms(20);
    send(p3);
  }
  std::vector<char> text(kMessageBufferSize);
  double counts[kSensors] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_GT(Build_Position_JSON(m_.get(), text.data(), counts), 0);
  char pos[kJsonTagSize];
  ASSERT_EQ(find_json_tag(text.data(), "data:palm:pos", pos, "111"), 1);
  EXPECT_STREQ(pos, "1.500,2.500,3.000");
}

TEST_F(AlignmentTest, NativePositionTakesTheRecordsAxes) {
  m_->state.calib_state = 2;
  inst_->palm_len = 0.1;
  inst_->elbow_len = 0.25;
  m_->calibrated_quat[0] = about_x(0.5);  // palm (0, cos, sin) long
  double abcd[4];
  NativeFor(Palm(), abcd);
  const double pqr[3] = {0.5, 0.25, 1.5};
  NativeRecord(abcd, pqr, 1, 1.0f);
  Align_To_Native_Hand(m_.get());
  // P = (p, r, q); y and z add the arm, x takes it away.
  const double ay = 0.1 * std::cos(0.5) + 0.25, az = 0.1 * std::sin(0.5);
  EXPECT_EQ(m_->ext_pos.y, 1.5);
  EXPECT_NEAR(m_->ext_offset.x, 0.5, 1e-7);
  EXPECT_NEAR(m_->ext_offset.y, 1.5 + ay, 1e-7);
  EXPECT_NEAR(m_->ext_offset.z, 0.25 + az, 1e-7);
  EXPECT_EQ(m_->ext_time, microtime());
}

}  // namespace
