// The hand state: gestures and their hold time, the axis remap, the engine
// output copy and its Lua table.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <memory>

#include "clock.h"
#include "conf_support.h"
#include "driver_locks.h"
#include "hand_pose.h"
#include "hand_state.h"
#include "instance_records.h"

namespace {

GESTURE_COND One_Condition(int index, double minimum, double maximum, int modifier = 0, int all = 1) {
  GESTURE_COND g;
  g.count = 1;
  g.all = all;
  g.value_index[0] = index;
  g.minimum[0] = minimum;
  g.maximum[0] = maximum;
  g.modifier[0] = modifier;
  return g;
}

TEST(EvalConditions, RangesModifiersAndScalar) {
  struct Case {
    const char* what;
    GESTURE_COND g;
    double value;
    bool result;
    double scalar;
  };
  const Case cases[] = {
      {"reversed range, low end", One_Condition(3, 0.8, 0.2), 0.2, true, 1.0},
      {"reversed range, high end", One_Condition(3, 0.8, 0.2), 0.8, true, 0.0},
      {"forward range, middle", One_Condition(3, 0.2, 0.6), 0.3, true, 0.25},
      {"outside fails", One_Condition(3, 0.2, 0.6), 0.7, false, -7},
      {"modifier 1 inverts", One_Condition(3, 0.2, 0.6, 1), 0.7, true, 1.0},
      {"modifier 2 never fails", One_Condition(3, 0.2, 0.6, 2), 5.0, true, 1.0},
      {"index 30 ends with false", One_Condition(30, 0, 1), 0.5, false, -7},
      {"equal bounds: no NaN", One_Condition(3, 0.5, 0.5), 0.5, true, 0.0},
      {"any mode, all fail: scalar of the first", One_Condition(3, 0.2, 0.6, 0, 0), 0.7, false, 1.0},
      {"any mode, one succeeds", One_Condition(3, 0.2, 0.6, 0, 0), 0.4, true, -7},
  };
  for (const Case& c : cases) {
    GESTURE_COND g = c.g;
    double values[kHandValues] = {};
    values[3] = c.value;
    double scalar = -7;
    EXPECT_EQ(Eval_Conditions(&g, values, &scalar), c.result) << c.what;
    EXPECT_NEAR(scalar, c.scalar, 1e-6) << c.what;
    EXPECT_FALSE(std::isnan(scalar)) << c.what;
  }
  GESTURE_COND none;
  double values[kHandValues] = {};
  double scalar = 0;
  EXPECT_FALSE(Eval_Conditions(&none, values, &scalar));
}

TEST(EvalConditions, AllModeNeedsEveryCondition) {
  GESTURE_COND g = One_Condition(3, 0, 0.5);
  g.count = 2;
  g.value_index[1] = 4;
  g.minimum[1] = 0.5;
  g.maximum[1] = 1;
  double values[kHandValues] = {};
  values[3] = 0.25;
  values[4] = 0.75;
  double scalar = 0;
  EXPECT_TRUE(Eval_Conditions(&g, values, &scalar));
  EXPECT_DOUBLE_EQ(scalar, 0.5);
  values[4] = 0.25;
  EXPECT_FALSE(Eval_Conditions(&g, values, &scalar));
}

class GestureHold : public ::testing::Test {
 protected:
  void SetUp() override { clock_use_fake(13000000000000000ull); }
  void TearDown() override { clock_use_real(); }
};

TEST_F(GestureHold, HoldTimeCountsFromTheFirstHoldingFrame) {
  GESTURE_COND g = One_Condition(3, 0.5, 1);
  g.hold_time = 500000;
  double held[kHandValues] = {}, free_hand[kHandValues] = {};
  held[3] = 0.9;
  double scalar = 0;
  // The very first frame holds: the wait starts there, it does not count as
  // having held since the clock's start.
  EXPECT_FALSE(Check_Gesture_Hold(&g, held, &scalar));
  clock_advance_ms(400);
  EXPECT_FALSE(Check_Gesture_Hold(&g, held, &scalar));
  clock_advance_ms(100);
  EXPECT_TRUE(Check_Gesture_Hold(&g, held, &scalar));
  EXPECT_EQ(g.trigger_state, 1);
  // One false frame restarts the wait.
  clock_advance_ms(10);
  EXPECT_FALSE(Check_Gesture_Hold(&g, free_hand, &scalar));
  EXPECT_EQ(g.trigger_state, 0);
  clock_advance_ms(10);
  EXPECT_FALSE(Check_Gesture_Hold(&g, held, &scalar));
  clock_advance_ms(490);
  EXPECT_FALSE(Check_Gesture_Hold(&g, held, &scalar));
  clock_advance_ms(10);
  EXPECT_TRUE(Check_Gesture_Hold(&g, held, &scalar));
}

TEST_F(GestureHold, ScriptStatusGateAndMissingHand) {
  GESTURE_COND g;
  g.hold_time = 200000;
  EXPECT_EQ(Check_Hold_Time(&g, 3), 0);
  clock_advance_ms(200);
  EXPECT_EQ(Check_Hold_Time(&g, 3), 3);
  EXPECT_EQ(Check_Hold_Time(&g, 0), 0);
  EXPECT_EQ(Check_Hold_Time(&g, 3), 0);

  GESTURE_COND c = One_Condition(3, 0, 1);
  double scalar = 5;
  EXPECT_FALSE(Check_Gesture(nullptr, &c, &scalar));
  EXPECT_EQ(scalar, 0);
}

TEST(RemapAxes, Codes) {
  struct Case {
    const char* code;
    double out[4];
  };
  const Case cases[] = {
      {"WXYZ", {1, 2, 3, 4}},   {"wXYZ", {-1, 2, 3, 4}}, {"WYXZ", {1, 3, 2, 4}},
      {"xwzy", {-2, -1, -4, -3}}, {"", {1, 2, 3, 4}},      {"W?YZ", {1, 2, 3, 4}},
      {"XX", {1, 2, 3, 4}},     {"ZYXW", {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    double q[4] = {1, 2, 3, 4};
    Remap_Axes(q, c.code);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(q[k], c.out[k]) << c.code << " " << k;
  }
  double q[4] = {1, 2, 3, 4};
  Remap_Axes(q, nullptr);
  EXPECT_EQ(q[0], 1);
}

// A glove record with one fresh frame, on a link whose connection has
// settled; the clock stands at the frame's time.
struct Engine_Fixture {
  MOTION_DATA m;
  std::unique_ptr<DRIVER_CONF> conf = New_Conf();
  HAND_STATE* hand = Create_Hand_State(conf.get(), nullptr);
  Engine_Fixture() {
    clock_use_fake(1000000);
    INSTANCE_DATA* inst = m.instance;
    inst->just_connected = 0;
    snprintf(inst->mac_text, sizeof inst->mac_text, "C0:FF:EE:00:00:01");
    inst->v_b = 3900;
    inst->v_p = 5000;
    inst->temperature = 31;
    for (int i = 0; i < 10; ++i) m.state.gests[i] = 0.1 * (i + 1);
    m.state.sensor_time[0] = 1000000;
    m.state.central_record_time = 1000000;
    m.state.calib_frames = kFusionSettleFrames + 1;
    for (int k = 0; k < kSensors; ++k) m.lin_accel[k].set(3, 4, 0);
    for (int k = 0; k < kSensors; ++k) m.hand_accel[k].set(0, 0, k);
  }
  ~Engine_Fixture() {
    Free_Hand_State(hand);
    clock_use_real();
  }
};

TEST(CopyEngineOutput, ValuesAndNewFrames) {
  Engine_Fixture f;
  f.m.instance->battery = -1;
  Copy_Engine_Output(f.hand, &f.m);
  HAND_STATE& h = *f.hand;
  EXPECT_STREQ(h.glove_address, "C0:FF:EE:00:00:01");
  EXPECT_DOUBLE_EQ(h.battery_voltage, 3.9);
  EXPECT_DOUBLE_EQ(h.power_voltage, 5.0);
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(h.values[i], 0.1 * (i + 1));
  EXPECT_DOUBLE_EQ(h.values[16], std::fabs(0.7 - 0.6));
  EXPECT_DOUBLE_EQ(h.values[17], 0.3 + 0.8);
  EXPECT_DOUBLE_EQ(h.values[20], 5.0);          // palm: world acceleration 3, 4, 0
  EXPECT_DOUBLE_EQ(h.values[22], 7.0);          // thumb: hand-frame acceleration of sensor 7
  EXPECT_DOUBLE_EQ(h.values[27], 2.0);          // thumb tip: sensor 2
  EXPECT_DOUBLE_EQ(h.values[28], 0.0);          // the spare entry
  EXPECT_NEAR(h.values[10], M_PI / 2, 1e-12);   // identity palm: (0, 1, 0) lies level
  // An unknown battery is not a charge.
  float fraction = -5;
  EXPECT_FALSE(Battery_Fraction(&h, &fraction));
  f.m.instance->battery = 80;

  // Without a new engine frame only the live fields move.
  f.m.state.gests[0] = 0.9;
  Copy_Engine_Output(f.hand, &f.m);
  EXPECT_DOUBLE_EQ(h.values[0], 0.1);
  ASSERT_TRUE(Battery_Fraction(&h, &fraction));
  EXPECT_FLOAT_EQ(fraction, 0.8f);
  f.m.state.sensor_time[3] = 1010000;
  Copy_Engine_Output(f.hand, &f.m);
  EXPECT_DOUBLE_EQ(h.values[0], 0.9);
  EXPECT_EQ(h.previous_frame_time, 1000000);
  EXPECT_EQ(h.last_frame_time, 1010000);
}

// A glove that comes back is shown only once the engine's orientations come
// from the glove's samples since: after a silence the first frames that
// reach the engine may carry no central record (the palm goes on along its
// step from before the loss), and after a reconnection the fusion takes a
// few dozen central samples to take the glove's orientation up again.
TEST(CopyEngineOutput, AGloveBackIsShownOnlyFromItsOwnNewOrientation) {
  struct Case {
    const char* what;
    bool central_record;     // a frame with the glove's central record came since
    int32_t central_samples; // central samples since the (re)connection
    bool shown;
  };
  const Case cases[] = {{"frames without a central record", false, 5000, false},
                        {"a central record", true, 5000, true},
                        {"reconnected, first samples", true, 10, false},
                        {"reconnected, orientation taken up", true, 60, true}};
  for (const Case& c : cases) {
    Engine_Fixture f;
    f.m.calibrated_quat[0] = S_QUAT{1, 0, 0, 0};
    Copy_Engine_Output(f.hand, &f.m);
    ASSERT_TRUE(Glove_Present(f.hand, 1000000)) << c.what;
    // Silent for a second: lost.
    clock_advance_ms(1000);
    Copy_Engine_Output(f.hand, &f.m);
    ASSERT_FALSE(Glove_Present(f.hand, 2000000)) << c.what;
    // Back with the hand turned: the engine's frames come again.
    clock_advance_ms(10);
    f.m.state.sensor_time[0] = f.m.state.sensor_time[1] = 2010000;
    if (c.central_record) f.m.state.central_record_time = 2010000;
    f.m.state.calib_frames = c.central_samples;
    f.m.calibrated_quat[0] = S_QUAT{std::cos(0.5), 0, 0, std::sin(0.5)};
    Copy_Engine_Output(f.hand, &f.m);
    EXPECT_EQ(Glove_Present(f.hand, 2010000), c.shown) << c.what;
    EXPECT_EQ(f.hand->palm.w, c.shown ? std::cos(0.5) : 1.0) << c.what;
  }
}

// The fast heading alignment lasts for the glove's first 15 s of use: time
// before the glove came and while it was lost does not count.
TEST(CopyEngineOutput, ActivitySecondsCountOnlyWithTheGlove) {
  Engine_Fixture f;
  f.m.state.sensor_time[0] = f.m.state.central_record_time = 0;
  auto frames = [&](int seconds, bool glove) {
    for (int i = 0; i < seconds * 100; ++i) {
      clock_advance_ms(10);
      if (glove) f.m.state.sensor_time[0] = f.m.state.central_record_time = microtime();
      Copy_Engine_Output(f.hand, &f.m);
    }
  };
  frames(20, false);
  EXPECT_EQ(f.hand->activity_seconds, 0) << "no glove yet";
  frames(12, true);
  EXPECT_EQ(f.hand->activity_seconds, 11) << "12 s with the glove (its first copy starts the count)";
  frames(17, false);
  EXPECT_EQ(f.hand->activity_seconds, 12) << "lost for 17 s (noticed 0.3 s in)";
  frames(3, true);
  EXPECT_EQ(f.hand->activity_seconds, 15) << "back for 3 s (its first copy starts the count again)";
}

// A glove back while the heading correction still pulls fast (its first
// seconds of use) shows its first pose with that pull taken up, as the
// frames without it would have; past those seconds a return keeps the turn
// the hand made while away. Either way the correction then has no step left
// to turn the shown pose by.
TEST(CopyEngineOutput, AGloveBackInItsFirstSecondsShowsItsHeadingTakenUp) {
  struct Case {
    const char* what;
    int present_s;
    double azimuth;   // of the first pose back
  };
  // The hand rests at the body's heading, and turns 1 rad while away.
  const Case cases[] = {{"back within its first 15 s", 5, 0}, {"back after them", 20, -1}};
  for (const Case& c : cases) {
    Engine_Fixture f;
    f.m.calibrated_quat[0] = S_QUAT{1, 0, 0, 0};
    auto frame = [&] {
      f.m.state.sensor_time[0] = f.m.state.central_record_time = microtime();
      Copy_Engine_Output(f.hand, &f.m);
      Hand_State_Frame(f.hand, nullptr, nullptr);
    };
    for (int i = 0; i < c.present_s * 100; ++i) {
      clock_advance_ms(10);
      frame();
    }
    clock_advance_ms(1000);
    Copy_Engine_Output(f.hand, &f.m);
    ASSERT_FALSE(Glove_Present(f.hand, static_cast<int64_t>(microtime()))) << c.what;
    f.m.calibrated_quat[0] = S_QUAT{std::cos(0.5), 0, 0, std::sin(0.5)};
    clock_advance_ms(10);
    frame();
    ASSERT_TRUE(Glove_Present(f.hand, static_cast<int64_t>(microtime()))) << c.what;
    EXPECT_NEAR(f.hand->azimuth, c.azimuth, 1e-9) << c.what;
    const double correction = f.hand->yaw_correction;
    clock_advance_ms(10);
    frame();
    EXPECT_NEAR(f.hand->yaw_correction, correction, 1e-6) << c.what;
  }
}

// The thumb's bend (what its position message reports) feeds its skeleton
// bend and its finger_bend inputs, not the thumb sensor's direction angles.
TEST(CopyEngineOutput, TheThumbsBendIsItsBend) {
  Engine_Fixture f;
  f.m.joint_angles[7].set(0, 0.3, 0.01);  // thumb base: spread 0.3, pitch 0.01
  f.m.joint_angles[2].x = 0.82;
  f.m.joint_angles[3].set(0, 0.1, 0.6);   // index
  Copy_Engine_Output(f.hand, &f.m);
  EXPECT_DOUBLE_EQ(f.hand->finger_angles[kPartThumb].x, 0.82);
  EXPECT_DOUBLE_EQ(f.hand->finger_angles[kPartIndex].x, 0.6);
  double clamped[6], bends[6], second[6];
  static double bones[kSkeletonBones][kBoneFields];
  Compute_Skeleton(f.hand, clamped, bends, second, bones, nullptr);
  EXPECT_DOUBLE_EQ(bends[kPartThumb], 0.82);
  EXPECT_DOUBLE_EQ(bends[kPartIndex], 0.6);
  EXPECT_DOUBLE_EQ(bends[5], 0.82);
}

TEST(CopyEngineOutput, RemappedPalmBySide) {
  for (int sign : {1, -1}) {
    Engine_Fixture f;
    f.m.instance->hand_sign = sign;
    f.m.calibrated_quat[0] = S_QUAT{0.5, 0.5, 0.5, 0.5};
    Copy_Engine_Output(f.hand, &f.m);
    const S_QUAT& r = f.hand->remapped_palm;
    if (sign > 0) {
      EXPECT_EQ((std::array<double, 4>{r.w, r.x, r.y, r.z}), (std::array<double, 4>{0.5, -0.5, 0.5, -0.5}));
    } else {
      EXPECT_EQ((std::array<double, 4>{r.w, r.x, r.y, r.z}), (std::array<double, 4>{0.5, 0.5, -0.5, -0.5}));
    }
  }
}

// A key's number in a table handed to the script host, found through the
// table's schema.
double Table_Number(const SCRIPT_TABLE& t, const std::string& part, const std::string& key) {
  size_t i = 0;
  for (const TABLE_PART& p : Table_Schema(t.kind)) {
    for (const char* k : p.keys) {
      if (p.name == part && k == key) return i < t.values.size() ? t.values[i] : -999;
      ++i;
    }
  }
  return -999;
}

TEST(CopyEngineOutput, PublishesTheHandToLua) {
  Engine_Fixture f;
  f.m.instance->hand_sign = -1;
  f.m.calibrated_quat[0] = S_QUAT{0, 1, 0, 0};
  Copy_Engine_Output(f.hand, &f.m);
  ASSERT_TRUE(f.hand->lua_table_new);
  const SCRIPT_TABLE& t = f.hand->lua_table;
  EXPECT_EQ(t.kind, kTableLeftHand);
  ASSERT_EQ(t.values.size(), static_cast<size_t>(Table_Size(kTableLeftHand)));
  EXPECT_DOUBLE_EQ(Table_Number(t, "palm", "q_x"), 1.0);
  EXPECT_DOUBLE_EQ(Table_Number(t, "index", "bend"), 0.4);
  EXPECT_DOUBLE_EQ(Table_Number(t, "thumb", "acceleration"), 7.0);
  EXPECT_DOUBLE_EQ(Table_Number(t, "palm", "roll"), 0.1);
}

}  // namespace
