/*
 * Checks the text of the position and raw-data messages, and the fixed-point number writer,
 * against values worked out independently. A fixture stops the clock, fills one motion record with
 * distinguishable values and opens a temporary log. Tests change that record, build a message from
 * it, and read fields back by path or compare fragments. Expected numbers come from snprintf, so
 * those comparisons need the C locale. Building a message can also write to the record and to the
 * sample counts, which matters wherever one test builds several times. The closing tests call
 * Format_Fixed directly and compare it with printf digit by digit.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "instance_records.h"
#include "json_reader.h"
#include "motion_records.h"
#include "pose_network.h"
#include "random.h"
#include "support/files.h"
#include "support/motion_values.h"

namespace {

// Microseconds, while the message prints milliseconds: 13000000123000 / 1000 = 13000000123. The
// uneven last digits would expose a time cut to whole seconds.
constexpr uint64_t kNowUs = 13000000123000ull;  // ts "13000000123"

// Numbers formatted as the messages define them, from closed-form values.
std::string fmt(const char* conv, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, conv, v);
  return buf;
}
// The comma goes in before every value but the first, judged by the text so far being empty.
// list("%0.3f", {1, 2}) gives "1.000,2.000".
std::string list(const char* conv, std::initializer_list<double> vals) {
  std::string s;
  for (double v : vals) {
    if (!s.empty()) s += ",";
    s += fmt(conv, v);
  }
  return s;
}
std::string vec(const char* conv, const S_VECT& v) { return list(conv, {v.x, v.y, v.z}); }

// The value at a path, read back with the system's own JSON reader.
std::string tag(const std::string& text, const char* path, const char* amount) {
  // The buffer is reused by each call, but the return copies it into a string, so results of
  // several calls can be held side by side. A path that isn't found gives "<missing>", which keeps
  // it apart from a key whose value is empty.
  static char dst[kJsonTagSize];
  if (!find_json_tag(text.c_str(), path, dst, amount)) return "<missing>";
  return dst;
}

// A plain value runs to the next bracket: its own text ends at the comma.
std::string first(const std::string& v) { return v.substr(0, v.find(',')); }

// Tilt angles of the calibrated palm, wrist and shoulder.
constexpr double kPalmTilt = 0.3, kWristTilt = -0.2, kShoulderTilt = 0.1;

class MessagesTest : public testing::Test {
 protected:
  // The clock is stopped before the record is built, so nothing in the test reads real time. Fill
  // comes last because it writes through inst_.
  void SetUp() override {
    clock_use_fake(kNowUs);
    m_ = std::make_unique<MOTION_DATA>();
    inst_ = m_->instance;
    log_ = tmpfile();
    ASSERT_NE(log_, nullptr);
    inst_->log_stream = log_;
    Fill();
  }
  // The record lets go of the stream before it is closed, because m_ lives on until the fixture
  // itself is destroyed.
  void TearDown() override {
    inst_->log_stream = nullptr;
    fclose(log_);
    clock_use_real();
  }

  // Every printed field gets its own known value.
  void Fill() {
    MOTION_DATA& m = *m_;
    MOTION_STATE& st = m.state;
    // Typed 01:02:03:0a:0b:0c; the record keeps the bytes reversed.
    const uint8_t typed[6] = {0x01, 0x02, 0x03, 0x0a, 0x0b, 0x0c};
    for (int i = 0; i < 6; ++i) inst_->mac[i] = typed[5 - i];
    snprintf(inst_->name, sizeof inst_->name, "Glove7");
    inst_->hand_kind = 1;
    inst_->hand_sign = -1;
    inst_->smooth_movements = 1;
    inst_->palm_len = 0.1;
    inst_->elbow_len = 0.25;
    inst_->shoulder_len = 0.3;
    // State 2 makes the messages print the calibrated orientations; with state 1 they print the
    // identity quaternion instead.
    st.calib_state = 2;
    m.calibrated_quat[0] = about_x(kPalmTilt);
    m.calibrated_quat[1] = about_x(kWristTilt);
    m.calibrated_quat[8] = about_x(kShoulderTilt);
    m.ext_offset = vect(1, 2, 3);
    m.hmd_pos = vect(0.5, 0.25, 0.125);
    m.ext_jump = vect(0.01, 0.02, 0.03);
    m.palm_speed = vect(0.111, -0.222, 0.333);
    // Values differ by sensor and by axis, with mixed signs, so a swapped index or axis shows up
    // in the text. The arms print lin_accel and the fingers hand_accel. The thumb draws on two
    // sensors: its lia begins with hand_accel[7].x = 0.5 * 7 + 0.011 = 3.511, its lia2 with
    // hand_accel[2].x = 1.011.
    for (int k = 0; k < kSensors; ++k) {
      m.accel_ms2[k] = vect(k + 0.1, -(k + 0.2), k + 0.3);
      m.lin_accel[k] = vect(0.01 * k + 0.004, -(0.01 * k + 0.005), 0.01 * k + 0.006);
      m.hand_accel[k] = vect(0.5 * k + 0.011, 0.5 * k + 0.022, -(0.5 * k + 0.033));
      m.joint_angles[k] = vect(0.1 * k + 0.0101, 0.1 * k + 0.0202, 0.1 * k + 0.0303);
      st.angle_speed[k] = 1.5 + k;
      counts_[k] = 2 + k;
    }
    for (int k = 3; k <= 6; ++k) m.relative_quat[k] = quat(0.9, 0.01 * k, -0.02 * k, 0.03 * k);
    // The thumb prints this quaternion twice: as it stands under "q", and under "quat" reordered
    // to (w, y, z, x), which for the left hand is 0.9, 0.2, 0.3, 0.1. thumb_rel is its "quat2".
    m.relative_quat[7] = quat(0.9, 0.1, 0.2, 0.3);
    m.thumb_rel = quat(0.8, 0.1, -0.3, 0.5);
    for (int i = 0; i < 10; ++i) st.gests[i] = 0.125 * i;
    st.g_rssi = -40;
    st.h_rssi = -55;
    st.g_gain = 3;
    st.h_gain = 7;
    // These two words make the message carry both m1 and m2. The optional-member test uses 0x104
    // << 16 and 0 to leave them out.
    inst_->hw_info[2] = 0x103u << 16;
    inst_->hw_info[3] = 3u << 16;
    m.mag_raw[0] = vect(101, -202, 303);
    // The fractions tell rounding from truncation: 404.4 prints as 404 and -505.6 as -506.
    m.mag_raw[1] = vect(404.4, -505.6, 606);
    // Sensor 1 feeds the wrist object and sensor 8 the shoulder; on a left or right glove neither
    // object appears while its sensor is off.
    st.sensor_alive[1] = 1;
    st.sensor_alive[8] = 1;
  }

  // Builds with the full buffer size and checks that the returned length excludes the NUL. The
  // builder gets counts_ itself, not a copy, and may change it.
  std::string Position() {
    std::vector<char> buf(kMessageBufferSize);
    const int n = Build_Position_JSON(m_.get(), buf.data(), counts_);
    EXPECT_EQ(n, static_cast<int>(strlen(buf.data())));
    return buf.data();
  }

  std::string Log() {
    return Stream_Text(log_);
  }

  // Palm position from the lengths, the base and the three tilts (all
  // rotations about x, so each segment is (0, cos, sin) long).
  S_VECT ExpectedPos() const {
    // With the values from Fill the base is (1.51, 2.27, 3.155). The segments add 0.0955 + 0.2450
    // + 0.2985 to y and take 0.0296 - 0.0497 + 0.0300 from z, so the message reads
    // 1.510,2.909,3.145.
    const INSTANCE_DATA& i = *inst_;
    const S_VECT b = m_->ext_offset + m_->hmd_pos + m_->ext_jump;
    return vect(b.x,
                b.y + i.palm_len * std::cos(kPalmTilt) + i.elbow_len * std::cos(kWristTilt) +
                    i.shoulder_len * std::cos(kShoulderTilt),
                b.z - (i.palm_len * std::sin(kPalmTilt) + i.elbow_len * std::sin(kWristTilt) +
                       i.shoulder_len * std::sin(kShoulderTilt)));
  }

  // Gives the text between the braces, since that is what tag returns for an object. The
  // quaternion is passed separately from the sensor index k, which selects only the two
  // acceleration readings.
  std::string ArmObject(const S_QUAT& q, int k, double delta, double tilt) const {
    return "\"quat\":[" + list("%0.6f", {q.w, q.x, q.y, q.z}) + "],\"grv\":[" +
           vec("%0.3f", m_->accel_ms2[k]) + "],\"lia\":[" + vec("%0.3f", m_->lin_accel[k]) +
           "],\"delta\":" + fmt("%0.6f", delta) + ",\"tilt\":" + fmt("%0.6f", tilt);
  }

  std::unique_ptr<MOTION_DATA> m_;
  INSTANCE_DATA* inst_ = nullptr;
  FILE* log_ = nullptr;
  // Samples per sensor, 2 + k after Fill. The message divides them by the sensor's rate to get
  // "delta": the wrist has 3 samples at 400 per second, so 0.007500.
  double counts_[kSensors] = {};
};

// Keys must come in this order, each once.
void ExpectOrder(const std::string& text, const std::vector<std::string>& keys) {
  // The search resumes one character past the last hit, so a key listed twice, such as "type", has
  // to be found at two places: first the outer one, then the one inside "data". The ASSERT leaves
  // only this function; the calling test goes on.
  size_t at = 0;
  for (const std::string& k : keys) {
    const size_t p = text.find("\"" + k + "\":", at);
    ASSERT_NE(p, std::string::npos) << k << " missing or out of order in " << text;
    at = p + 1;
  }
}

// These searches cover the whole text, names included, so a test glove name must not contain "nan"
// or "inf".
void ExpectWellFormed(const std::string& text) {
  EXPECT_EQ(text.find(",,"), std::string::npos) << text;
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  // Guards the next line: on a shorter text the unsigned size() - 3 would wrap round and substr
  // would throw.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "}}\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Brackets balance: nothing was cut or doubled.
  int depth = 0;
  for (char c : text) {
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    // Checked at each character, because a text such as "}{" also ends at depth 0.
    EXPECT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
}

TEST_F(MessagesTest, PositionLeftGloveCarriesEveryValue) {
  const std::string t = Position();
  ExpectWellFormed(t);
  ExpectOrder(t, {"src", "version", "name", "fullname", "type", "data", "type", "ts", "palm",
                  "gests", "wrist", "shoulder", "bones", "fingers", "m1", "m2", "h_rssi",
                  "h_gain", "g_rssi", "g_gain"});
  // rfind with position 0 can match only at the very start, so this is a prefix test that doesn't
  // scan the rest of the message.
  EXPECT_EQ(t.rfind("{\"src\":\"01:02:03:0a:0b:0c\",\"version\":\"3.1\",\"name\":\"Glove7\","
                    "\"fullname\":\"Glove7\",\"type\":\"position\",\"data\":{\"type\":\"lh\","
                    "\"ts\":\"13000000123\",\"palm\":{",
                    0),
            0u)
      << t;

  const S_QUAT& p = m_->calibrated_quat[0];
  EXPECT_EQ(tag(t, "data:palm:pos", "111"), vec("%0.3f", ExpectedPos()));
  EXPECT_EQ(tag(t, "data:palm:spd", "111"), "0.111,-0.222,0.333");
  EXPECT_EQ(tag(t, "data:palm:quat", "111"), list("%0.6f", {p.w, p.x, p.y, p.z}));
  EXPECT_EQ(tag(t, "data:palm:grv", "111"), "0.100,-0.200,0.300");
  EXPECT_EQ(tag(t, "data:palm:lia", "111"), "0.004,-0.005,0.006");
  // Two samples at 208 per second give 2 / 208 = 0.009615. The value needs cutting at the comma
  // because tilt follows it; tilt is last in its object and needs no cut.
  EXPECT_EQ(first(tag(t, "data:palm:delta", "111")), fmt("%0.6f", 2.0 / 208));
  EXPECT_EQ(tag(t, "data:palm:tilt", "111"), "0.300000");
  EXPECT_EQ(tag(t, "data:gests", "11"),
            "0.00000,0.12500,0.25000,0.37500,0.50000,0.62500,0.75000,0.87500,1.00000,1.12500");

  const std::string wrist = tag(t, "data:wrist", "11");
  EXPECT_EQ(wrist, ArmObject(m_->calibrated_quat[1], 1, 3.0 / 400, kWristTilt));
  EXPECT_EQ(tag(t, "data:shoulder", "11"),
            ArmObject(m_->calibrated_quat[8], 8, 10.0 / 400, kShoulderTilt));

  // Left hand: bone_0 is the palm as (w, y, -z, -x).
  EXPECT_EQ(tag(t, "data:bones:bone_0", "111"), list("%0.6f", {p.w, p.y, -p.z, -p.x}));
  S_QUAT bones[kPoseBones];
  Estimate_Bones(m_.get(), bones);
  // The array has no entry for bone_0, so bone_1 is bones[0]. The expected values come from
  // Estimate_Bones on the same record, so this checks order and format rather than the estimate.
  // These bones print five decimals, bone_0 six.
  for (int i = 1; i <= 15; ++i) {
    const std::string path = "data:bones:bone_" + std::to_string(i);
    const S_QUAT& b = bones[i - 1];
    EXPECT_EQ(tag(t, path.c_str(), "111"), list("%0.5f", {b.w, b.x, b.y, b.z})) << i;
  }

  // Thumb: the first object of "fingers".
  EXPECT_EQ(tag(t, "data:fingers:", "111"),
            "\"ang\":[0.230300,0.220200],\"quat\":[0.9000,0.2000,0.3000,0.1000],"
            "\"q\":[0.900000,0.100000,0.200000,0.300000],\"bend\":0.210,"
            "\"quat2\":[0.800000,0.100000,-0.300000,0.500000],\"spd\":3.5000,"
            "\"grv\":[7.100,-7.200,7.300],\"lia\":[3.511,3.522,-3.533],"
            "\"grv2\":[2.100,-2.200,2.300],\"lia2\":[1.011,1.022,-1.033]");
  for (int k = 3; k <= 6; ++k) {
    // The last digit picks the object in the list. The thumb is first, so sensor 3 is object 2
    // ("112") and sensor 6 is object 5 ("115").
    const std::string amount = "11" + std::to_string(k - 1);
    const MOTION_DATA& m = *m_;
    const S_QUAT& q = m.relative_quat[k];
    // The angles are printed z before y, as for the thumb.
    EXPECT_EQ(tag(t, "data:fingers:", amount.c_str()),
              "\"ang\":[" + list("%0.6f", {m.joint_angles[k].z, m.joint_angles[k].y}) +
                  "],\"quat\":[" + list("%0.6f", {q.w, q.x, q.y, q.z}) + "],\"spd\":" +
                  fmt("%0.4f", 1.5 + k) + ",\"grv\":[" + vec("%0.3f", m.accel_ms2[k]) +
                  "],\"lia\":[" + vec("%0.3f", m.hand_accel[k]) + "]")
        << k;
  }
  // The finger list closes and the module entries and signal values follow.
  EXPECT_NE(t.find("}],\"m1\":[101,-202,303],\"m2\":[404,-506,606],\"h_rssi\":-55,"
                   "\"h_gain\":7,\"g_rssi\":-40,\"g_gain\":3}}\n"),
            std::string::npos)
      << t;
  // A message made only of finite values that fits its buffer must log nothing.
  EXPECT_EQ(Log(), "");
}

TEST_F(MessagesTest, PositionRightGloveMirrorsBoneZeroAndThumb) {
  inst_->hand_kind = 2;
  inst_->hand_sign = 1;
  // Equal components leave only the signs to tell the hands apart: the right hand prints (w, -y,
  // z, -x), the left (w, y, -z, -x).
  m_->calibrated_quat[0] = quat(0.5, 0.5, 0.5, 0.5);
  const std::string t = Position();
  ExpectWellFormed(t);
  EXPECT_EQ(tag(t, "data:type", "11"), "rh");
  EXPECT_EQ(tag(t, "data:bones:bone_0", "111"), "0.500000,-0.500000,0.500000,-0.500000");
  EXPECT_EQ(tag(t, "data:fingers:quat", "111"), "0.9000,-0.2000,-0.3000,0.1000");

  inst_->hand_kind = 1;
  inst_->hand_sign = -1;
  const std::string l = Position();
  EXPECT_EQ(tag(l, "data:bones:bone_0", "111"), "0.500000,0.500000,-0.500000,-0.500000");
}

TEST_F(MessagesTest, MangaGloveRepeatsPalmAsShoulder) {
  inst_->hand_kind = 3;
  inst_->hand_sign = 0;
  // With its sensor off, the shoulder can only come from the palm.
  m_->state.sensor_alive[8] = 0;
  const std::string t = Position();
  ExpectWellFormed(t);
  // On this glove the wrist and shoulder follow the signal values instead of preceding them.
  ExpectOrder(t, {"src", "version", "name", "fullname", "type", "data", "type", "ts", "palm", "m1",
                  "m2", "h_rssi", "h_gain", "g_rssi", "g_gain", "wrist", "shoulder"});
  for (const char* absent : {"gests", "bones", "fingers"}) {
    EXPECT_EQ(t.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(tag(t, "data:type", "11"), "m");
  EXPECT_NE(t.find("\"g_gain\":3,\"wrist\":{"), std::string::npos) << t;

  // The shoulder is the palm: orientation, readings, delta and tilt.
  const std::string palm = tag(t, "data:palm", "11");
  const std::string shoulder = tag(t, "data:shoulder", "11");
  EXPECT_EQ(shoulder, ArmObject(m_->calibrated_quat[0], 0, 2.0 / 208, kPalmTilt));
  // The shoulder's text up to its delta must occur word for word inside the palm object, which has
  // further members such as pos and spd.
  EXPECT_NE(palm.find(shoulder.substr(0, shoulder.find(",\"delta\""))), std::string::npos);
  // Building the message writes back to its inputs: the simulation flag is set, and the palm's
  // count and rate replace the shoulder's.
  EXPECT_EQ(inst_->shoulder_simulation, 1);
  EXPECT_EQ(counts_[8], counts_[0]);
  EXPECT_EQ(m_->state.rate_hz[8], m_->state.rate_hz[0]);
}

// Optional members: what appears and the commas around it.
TEST_F(MessagesTest, OptionalMembersNeverLeaveEmptyPlaces) {
  // Each case gives a glove kind, which optional parts are on, and a fragment whose brackets and
  // commas must appear exactly.
  struct Case {
    int hand_kind;
    bool arms;
    bool mags;
    const char* expect;
  };
  const Case cases[] = {
      {1, false, false, "]}],\"h_rssi\":-55,"},
      {1, false, false, "],\"bones\":{"},
      {1, false, true, "}],\"m1\":[101,-202,303],\"m2\":[404,-506,606],\"h_rssi\""},
      {3, false, false, "},\"h_rssi\":-55,"},
      {3, false, true, "},\"m1\":[101,-202,303],\"m2\":[404,-506,606],\"h_rssi\""},
      {0, true, true, "\"data\":{\"type\":\"\","},
  };
  for (const Case& c : cases) {
    inst_->hand_kind = c.hand_kind;
    inst_->hand_sign = c.hand_kind == 1 ? -1 : c.hand_kind == 3 ? 0 : 1;
    m_->state.sensor_alive[1] = m_->state.sensor_alive[8] = c.arms;
    // The record is shared by all the cases, and a kind 3 build sets this flag, so it is cleared
    // before each one.
    inst_->shoulder_simulation = 0;
    inst_->hw_info[2] = c.mags ? 0x103u << 16 : 0x104u << 16;
    inst_->hw_info[3] = c.mags ? 3u << 16 : 0;
    const std::string t = Position();
    ExpectWellFormed(t);
    EXPECT_NE(t.find(c.expect), std::string::npos) << c.expect << "\n" << t;
    // Kind 3 is exempt because it prints a shoulder taken from the palm even when sensor 8 is off.
    if (!c.arms && c.hand_kind != 3) {
      EXPECT_EQ(t.find("\"wrist\""), std::string::npos);
      EXPECT_EQ(t.find("\"shoulder\""), std::string::npos);
    }
  }
}

TEST_F(MessagesTest, OrientationsBeforeCalibrationAndWhenSmoothed) {
  m_->state.calib_state = 1;
  std::string t = Position();
  for (const char* part : {"data:palm:quat", "data:wrist:quat", "data:shoulder:quat"}) {
    EXPECT_EQ(tag(t, part, "111"), "1.000000,0.000000,0.000000,0.000000") << part;
  }
  // Only the printed quaternion falls back to the identity; the tilt still comes from the
  // calibrated orientation.
  EXPECT_EQ(tag(t, "data:palm:tilt", "111"), "0.300000");

  m_->state.calib_state = 2;
  // Mode 2 prints smoothed_quat, while tilt and position go on using the calibrated orientation,
  // as the checks below show.
  inst_->smooth_movements = 2;
  m_->smoothed_quat[0] = quat(0.6, 0, 0.8, 0);
  t = Position();
  EXPECT_EQ(tag(t, "data:palm:quat", "111"), "0.600000,0.000000,0.800000,0.000000");
  EXPECT_EQ(tag(t, "data:palm:tilt", "111"), "0.300000");
  EXPECT_EQ(tag(t, "data:palm:pos", "111"), vec("%0.3f", ExpectedPos()));

  // The order keyword reorders what is printed.
  snprintf(inst_->palm_order, sizeof inst_->palm_order, "WyXZ");
  // Each letter names the component for its place, and lower case negates it. "WyXZ" turns (0.6,
  // 0, 0.8, 0) into 0.6, -0.8, 0, 0.
  t = Position();
  EXPECT_EQ(tag(t, "data:palm:quat", "111"), "0.600000,-0.800000,0.000000,0.000000");
}

TEST_F(MessagesTest, RawDataCarriesEveryValue) {
  S_VECT gyro[kSensors], accel[kSensors];
  S_QUAT orient[kSensors];
  double counts[kSensors];
  for (int k = 0; k < kSensors; ++k) {
    gyro[k] = vect(10 * k + 1.5, -(10 * k + 2.25), 10 * k + 3.125);
    accel[k] = vect(0.001 * k + 0.5, -0.25, 0.125 * k);
    counts[k] = k;
  }
  // Counts are rounded to the nearest integer with halves going away from zero: 2.5 gives 3, 2.49
  // gives 2 and -2.5 gives -3.
  counts[0] = 2.5;
  counts[1] = 2.49;
  counts[2] = -2.5;
  // Only sensor 0 needs an orientation; the other entries carry -1 after their gyro values.
  orient[0] = quat(0.5, -0.5, 0.5, 0.5);
  std::vector<char> buf(kMessageBufferSize);
  int n = Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data());
  std::string t = buf.data();
  EXPECT_EQ(n, static_cast<int>(t.size()));
  ExpectWellFormed(t);
  EXPECT_EQ(t.rfind("{\"src\":\"01:02:03:0a:0b:0c\",\"version\":\"3.1\",\"name\":\"Glove7\","
                    "\"glove\":\"lh\",\"fullname\":\"Glove7\",\"type\":\"raw_data\",\"data\":{",
                    0),
            0u)
      << t;
  // The central sensor's acceleration is scaled by 9.81, so 0.5 becomes 4.905. The others are
  // scaled by 2000: for sensor 1, (0.501, -0.25, 0.125) becomes 1002, -500, 250.
  EXPECT_EQ(tag(t, "data:imu_0", "11"),
            "3,0.50000000,-0.50000000,0.50000000,0.50000000," +
                list("%3.8f", {0.5 * 9.81, -0.25 * 9.81, 0.0}));
  for (int k = 1; k <= 8; ++k) {
    const std::string key = "data:imu_" + std::to_string(k);
    const int rounded = k == 1 ? 2 : k == 2 ? -3 : k;
    EXPECT_EQ(tag(t, key.c_str(), "11"),
              std::to_string(rounded) + "," + vec("%3.8f", gyro[k]) + ",-1," +
                  list("%3.8f", {accel[k].x * 2000, accel[k].y * 2000, accel[k].z * 2000}))
        << k;
  }
  EXPECT_NE(t.find("]}}\n"), std::string::npos);

  // Raw central sensor: no orientation, the gyro sum in thousands.
  inst_->chip_kind[0] = 1;
  inst_->hand_kind = 3;
  n = Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data());
  t = buf.data();
  ExpectWellFormed(t);
  EXPECT_EQ(tag(t, "glove", "1"), "m");
  // Four numbers still stand where the quaternion was: a 0, then gyro[0] divided by 1000, so 1.5
  // becomes 0.0015.
  EXPECT_EQ(tag(t, "data:imu_0", "11"),
            "3," + list("%0.8f", {0, 0.0015, -0.00225, 0.003125}) + "," +
                list("%3.8f", {0.5 * 9.81, -0.25 * 9.81, 0.0}));
  EXPECT_NE(t.find("\"imu_1\":["), std::string::npos);
  EXPECT_EQ(t.find("\"imu_2\""), std::string::npos) << "a manga glove has one module";

  inst_->hand_kind = 0;
  Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data());
  // The key is still written, with an empty value; a dropped key would read as "<missing>".
  EXPECT_EQ(tag(buf.data(), "glove", "1"), "");
}

TEST_F(MessagesTest, NotFiniteIsWrittenAsZeroAndLoggedOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  m_->accel_ms2[0].x = nan;
  m_->state.rate_hz[1] = 0;  // delta would be infinite
  // Three kinds of bad value are now in one message: a NaN reading, a division by a zero rate, and
  // an infinite quaternion component.
  m_->relative_quat[4].w = -std::numeric_limits<double>::infinity();
  std::string t = Position();
  ExpectWellFormed(t);
  EXPECT_EQ(tag(t, "data:palm:grv", "111"), "0.000,-0.200,0.300");
  EXPECT_EQ(first(tag(t, "data:wrist:delta", "111")), "0.000000");
  // The second build meets the same bad values again and must not add another log line.
  t = Position();
  ExpectWellFormed(t);

  S_VECT gyro[kSensors], accel[kSensors];
  S_QUAT orient[kSensors];
  double counts[kSensors] = {nan, 1, 1, 1, 1, 1, 1, 1, 1};
  gyro[3].y = nan;
  std::vector<char> buf(kMessageBufferSize);
  Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data());
  ExpectWellFormed(buf.data());
  EXPECT_EQ(tag(buf.data(), "data:imu_0", "11").substr(0, 2), "0,");

  const std::string log = Log();
  // Two position messages and one raw-data message all held bad values, yet together they log a
  // single line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("written as 0"), std::string::npos) << log;
}

TEST_F(MessagesTest, TextIsTheSameInACommaDecimalLocale) {
  // The reference texts are built before the locale changes.
  const std::string c_text = Position();
  S_VECT gyro[kSensors], accel[kSensors];
  S_QUAT orient[kSensors];
  double counts[kSensors] = {1.5, 2, 3, 4, 5, 6, 7, 8, 9};
  gyro[2] = vect(1.25, 2.5, -3.75);
  std::vector<char> buf(kMessageBufferSize);
  Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data());
  const std::string c_raw = buf.data();

  if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  // Shows that the new locale really affects printf; otherwise the equal texts below would prove
  // nothing.
  char probe[16];
  snprintf(probe, sizeof probe, "%0.1f", 0.5);
  const std::string de_probe = probe;
  const std::string de_text = Position();
  Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data());
  const std::string de_raw = buf.data();
  // The locale belongs to the whole process. It is restored before any check can end the test,
  // because later tests format their expected text with snprintf and would get decimal commas.
  setlocale(LC_ALL, "C");
  EXPECT_EQ(de_probe, "0,5") << "the locale does not use a decimal comma";
  EXPECT_EQ(de_text, c_text);
  EXPECT_EQ(de_raw, c_raw);
}

TEST_F(MessagesTest, NameCannotAddKeys) {
  // Quotes, the backslash and the newline are dropped rather than escaped, which leaves a,x:1 as
  // one harmless value.
  snprintf(inst_->name, sizeof inst_->name, "a\",\"x\":\"1\\\n");
  const std::string t = Position();
  ExpectWellFormed(t);
  EXPECT_EQ(tag(t, "x", "1"), "<missing>");
  EXPECT_EQ(tag(t, "name", "1"), "a,x:1");
  EXPECT_EQ(tag(t, "fullname", "1"), "a,x:1");
}

TEST_F(MessagesTest, MessageThatDoesNotFitIsRefusedWithinItsBuffer) {
  const std::string full = Position();
  const size_t n = full.size();
  // The 64 spare bytes and the '#' fill make any write past the given capacity visible.
  std::vector<char> buf(n + 64, '#');

  // Exactly room for the text and its NUL.
  EXPECT_EQ(Build_Position_JSON(m_.get(), buf.data(), counts_, n + 1), static_cast<int>(n));
  EXPECT_EQ(std::string(buf.data()), full);

  // Capacity n is the tightest refusal, as the text fits but its NUL doesn't. At capacity 1 there
  // is room only for the NUL. Each refusal returns 0 and leaves an empty string.
  for (size_t cap : {n, n / 2, size_t{1}}) {
    std::fill(buf.begin(), buf.end(), '#');
    EXPECT_EQ(Build_Position_JSON(m_.get(), buf.data(), counts_, cap), 0) << cap;
    EXPECT_EQ(buf[0], '\0');
    for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "written past " << cap;
  }
  S_VECT gyro[kSensors], accel[kSensors];
  S_QUAT orient[kSensors];
  double counts[kSensors] = {};
  std::fill(buf.begin(), buf.end(), '#');
  EXPECT_EQ(Build_Raw_Data_JSON(m_.get(), gyro, accel, counts, orient, buf.data(), 40), 0);
  EXPECT_EQ(buf[40], '#');

  const std::string log = Log();
  // Three refused position messages and one refused raw-data message log one line between them.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("does not fit"), std::string::npos) << log;
}

// The messages write their numbers without printf; the text must be the one
// "%.Nf" gives in the C locale, digit for digit, rounding included.
// Format_Fixed's text for v against printf's, with room to spare and with
// exactly the room the text needs (the writer takes another road then).
void expect_same(double v, int prec) {
  // The longest text is a double near 1.8e308 with nine decimals: sign, 309 digits, point and 9
  // digits make 320 characters plus the NUL.
  char want[400], got[400];
  snprintf(want, sizeof want, "%.*f", prec, v);
  const int n = Format_Fixed(got, sizeof got, v, prec);
  // A refusal returns a negative number, which would become a huge length as size_t. It is turned
  // into an empty string, which never equals printf's text, so the check fails cleanly.
  ASSERT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), want)
      << "precision " << prec << " value " << std::hexfloat << v;
  const int tight = Format_Fixed(got, strlen(want) + 1, v, prec);
  ASSERT_EQ(std::string(got, tight > 0 ? static_cast<size_t>(tight) : 0), want)
      << "precision " << prec << " value " << std::hexfloat << v << ", exact room";
}

TEST(FormatFixed, MatchesCLocalePrintf) {
  // Exact halves round to even; negative zero and negatives that round to
  // zero keep their sign; the precisions and values the messages use.
  const double cases[] = {0.0,     -0.0,    0.5,     1.5,       2.5,       -2.5,     0.125,
                          0.375,   -0.0001, -4e-7,   1.0005,    2.675,     1e-9,     0.1,
                          9.81,    4.905,   -2.4525, 0.0015,    -0.00225,  0.003125, 0.9999995,
                          1e15,    -1e22,   1e300,   4.9e-324,  123456.5,  1.25,     -3.75};
  for (double v : cases)
    for (int prec : {0, 1, 2, 3, 4, 5, 6, 8, 17}) expect_same(v, prec);

  // A fixed seed repeats the same values on every run, so a failure can be reproduced.
  uint32_t seed = 20261217;
  auto bits = [&] {
    uint64_t r = 0;
    // Five shifts of 15 bits cover all 64; the surplus high bits of the first draw fall off the
    // unsigned word.
    for (int i = 0; i < 5; ++i) r = (r << 15) | static_cast<uint64_t>(qx5_rand_r(&seed));
    return r;
  };
  for (int i = 0; i < 200000; ++i) {
    const int prec = i % 10;
    double v;
    if (i % 2) {
      // Any finite double, down to the subnormals.
      const uint64_t b = bits();
      std::memcpy(&v, &b, sizeof v);
      // Bit patterns with all exponent bits set are infinities or NaN, which have no decimal
      // digits to compare.
      if (!std::isfinite(v)) continue;
    } else if (i % 3 == 0) {
      // Readings as the messages carry them, all digits used.
      v = (static_cast<double>(bits() % 4000000001ull) - 2000000000.0) / std::ldexp(1.0, static_cast<int>(bits() % 40));
    } else {
      // Readings in the range the messages carry, many sitting on or next
      // to a rounding boundary: k / 2^e is an exact tie at some precision.
      const int64_t k = static_cast<int64_t>(bits() % 2000001) - 1000000;
      // For example, k = 5 and e = 1 give 2.5, a tie at precision 0, and k = 1 and e = 3 give
      // 0.125, a tie at precision 2.
      v = std::ldexp(static_cast<double>(k), -static_cast<int>(bits() % 24));
      // Half of these values move to the adjacent double, alternately up and down, so they sit
      // just off the tie; the rest stay exact.
      if (i % 4 == 2) v = std::nextafter(v, (i % 8 == 2) ? 1e9 : -1e9);
    }
    expect_same(v, prec);
    // A failed ASSERT in expect_same returns only from that helper, so the loop has to stop itself
    // or one fault would be reported thousands of times.
    if (HasFatalFailure()) return;
  }
}

// The writer sizes its text from the digit count of the rounded value
// before writing a digit: every length it can take, at every precision it
// handles itself, on both sides of each power of ten, of each rounding tie
// next to one and of the values that round up onto one.
TEST(FormatFixed, EveryLengthAroundPowersOfTen) {
  for (int prec = 0; prec <= 9; ++prec) {
    const double unit = std::pow(10.0, -prec);
    // Starts at 10^-prec, the smallest power of ten that still shows a digit: at precision 2 that
    // is 0.01.
    for (int e = -prec; e <= 14; ++e) {
      const double p10 = std::pow(10.0, e);
      // At precision 2 around 1 the unit is 0.01, so 0.9975 rounds up to 1.00 and gains a leading
      // digit, while 1.0025 falls back to it. At precision 0, 9.5 becomes 10.
      for (double base : {p10, p10 - unit, p10 - unit / 2, p10 + unit / 2, p10 - unit / 4,
                          p10 + unit / 4, 2 * p10, 9.5 * p10, 5 * p10 - unit / 2}) {
        for (double v : {base, std::nextafter(base, 0.0), std::nextafter(base, 1e300)}) {
          expect_same(v, prec);
          expect_same(-v, prec);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// The values the messages carry, at the precisions they use: unit
// quaternions, angles, accelerations, speeds and positions in their
// ranges, on a fine grid and around each tie of the grid's last digit.
TEST(FormatFixed, MessageRangesAtTheirPrecisions) {
  struct Range {
    int prec;
    double lo, hi, step;
  };
  // Many steps aren't whole multiples of the last printed digit, so the grid drifts across its
  // rounding positions. The step 0.25 at precision 0 instead lands on exact ties such as 0.5 and
  // 1.5.
  const Range ranges[] = {{6, -1.0, 1.0, 0.0000371}, {5, -1.0, 1.0, 0.0000093},
                          {4, -3.2, 3.2, 0.000113},  {3, -80.0, 80.0, 0.00097},
                          {6, -3.2, 3.2, 0.0000977}, {3, -3000.0, 3000.0, 0.131},
                          {0, -4000.0, 4000.0, 0.25},  {8, -40.0, 40.0, 0.000311}};
  for (const Range& r : ranges) {
    // Half of the last printed digit. At precision 3 it is 0.0005, and x = 1.2344 gives (1234 +
    // 0.5) * 0.001 = 1.2345, the tie between 1.234 and 1.235.
    const double half = 0.5 * std::pow(10.0, -r.prec);
    for (double x = r.lo; x <= r.hi; x += r.step) {
      // x, the tie of x's last digit nearest to it, and their neighbours.
      const double tie = (std::floor(x / (2 * half)) + 0.5) * 2 * half;
      for (double v : {x, tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9)}) {
        expect_same(v, r.prec);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(FormatFixed, RefusesWhatDoesNotFit) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // The size includes the NUL: "1.250" takes 5 characters and so needs 6 bytes. The result counts
  // only the characters.
  EXPECT_EQ(Format_Fixed(buf, 6, 1.25, 3), 5);
  EXPECT_STREQ(buf, "1.250");
  std::memset(buf, '#', sizeof buf);
  // One byte less leaves no place for the NUL and gives -1, unlike the message builders, which
  // report a refusal as 0. The byte just past the given size must stay untouched.
  EXPECT_EQ(Format_Fixed(buf, 5, 1.25, 3), -1);
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(Format_Fixed(buf, 0, 1.25, 3), -1);
}

}  // namespace
