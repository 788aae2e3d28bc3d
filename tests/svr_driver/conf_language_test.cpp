// The configuration language: tokens, defines and every keyword of the
// record, against the values the language defines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "conf_support.h"

namespace {

std::string Token(DRIVER_CONF* conf, const std::string& text, int* used = nullptr) {
  char tok[kConfTextSize];
  const int n = Read_Conf_Token(conf, text.c_str(), tok);
  if (used) *used = n;
  return tok;
}

TEST(ConfToken, SplitsQuotesAndBlanks) {
  auto conf = New_Conf();
  struct Case {
    std::string text, token;
    int used;
  } cases[] = {
      {"  abc  def", "abc", 7},
      {"\"a b\" c", "a b", 6},
      {"'x \"y' z", "x \"y", 7},
      {"\"unclosed quote rest", "unclosed quote rest", 20},
      {"a\x01\x1f" "b", "a", 3},
      // Bytes from 0x80 up separate tokens like blanks.
      {"caf\xc3\xa9 ok", "caf", 6},
      {"\xff\xfeword", "word", 6},
      {"", "", 0},
      {"   ", "", 3},
      {"\"\" next", "", 3},
  };
  for (const Case& c : cases) {
    int used = -1;
    EXPECT_EQ(Token(conf.get(), c.text, &used), c.token) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
}

TEST(ConfToken, LongTokenContinuesAsNextToken) {
  auto conf = New_Conf();
  const std::string text(300, 'k');
  int used = 0;
  EXPECT_EQ(Token(conf.get(), text, &used), std::string(255, 'k'));
  EXPECT_EQ(used, 255);
  EXPECT_EQ(Token(conf.get(), text.substr(used)), std::string(45, 'k'));
  // A keyword of 255 letters is no keyword.
  EXPECT_EQ(Conf_Line(conf.get(), text + " 1"), 0);
}

TEST(ConfDefine, ReplacesWholeTokensWithCase) {
  auto conf = New_Conf();
  EXPECT_EQ(Conf_Line(conf.get(), "DEFINE HAND right"), 1);
  EXPECT_EQ(Conf_Line(conf.get(), "Define Left right"), 1);
  EXPECT_EQ(conf->define_count, 2);
  EXPECT_EQ(Conf_Line(conf.get(), "hand HAND"), 1);
  EXPECT_EQ(conf->hand, 1);
  // "Left" is defined, "left" is not.
  EXPECT_EQ(Conf_Line(conf.get(), "hand left"), 1);
  EXPECT_EQ(conf->hand, -1);
  EXPECT_EQ(Token(conf.get(), "\"HAND\""), "right");  // quoted tokens too
  EXPECT_EQ(Token(conf.get(), "HANDS"), "HANDS");
  // The value is not looked up again.
  Conf_Line(conf.get(), "define A B");
  Conf_Line(conf.get(), "define B C");
  EXPECT_EQ(Token(conf.get(), "A"), "B");
  // A define with an empty value is ignored but taken.
  EXPECT_EQ(Conf_Line(conf.get(), "define X"), 1);
  EXPECT_EQ(conf->define_count, 4);
}

TEST(ConfDefine, ReplacesSameNameAndStopsAt512) {
  auto conf = New_Conf();
  // The define line's own tokens are substituted: "one" reads as 1 here, so
  // the line defines "1".
  Conf_Line(conf.get(), "define one 1");
  Conf_Line(conf.get(), "define one 3");
  EXPECT_EQ(conf->define_count, 2);
  EXPECT_EQ(Token(conf.get(), "one"), "1");
  EXPECT_EQ(Token(conf.get(), "1"), "3");
  // A name that reads as itself is replaced in place.
  Conf_Line(conf.get(), "define X X");
  Conf_Line(conf.get(), "define X Y");
  EXPECT_EQ(conf->define_count, 3);
  EXPECT_EQ(Token(conf.get(), "X"), "Y");
  for (int i = 3; i < 600; ++i) {
    EXPECT_EQ(Conf_Line(conf.get(), "define d" + std::to_string(i) + " v"), 1);
  }
  EXPECT_EQ(conf->define_count, kDefineMax);
  EXPECT_EQ(Token(conf.get(), "d511"), "v");
  EXPECT_EQ(Token(conf.get(), "d512"), "d512");
}

TEST(ConfKeywords, TextsAndHand) {
  auto conf = New_Conf();
  const char* texts[][2] = {
      {"SerialNumber", "SN-1"}, {"ControllerType", "ct"}, {"RenderModelName", "rm"},
      {"InputProfilePath", "ip"}, {"ModelNumber", "mn"}, {"ExpectedControllerType", "ect"},
      {"TrackingSystemName", "ts"}, {"ManufacturerName", "man"}, {"ResourceRoot", "rr"},
      {"RegisteredDeviceType", "rdt"}, {"IconPathDeviceReady", "i1"}, {"IconPathDeviceOff", "i2"},
      {"IconPathDeviceSearching", "i3"}, {"IconPathDeviceSearchingAlert", "i4"},
      {"IconPathDeviceReadyAlert", "i5"}, {"IconPathDeviceNotReady", "i6"},
      {"IconPathDeviceStandby", "i7"}, {"IconPathDeviceAlertLow", "i8"},
  };
  for (auto& t : texts) {
    EXPECT_EQ(Conf_Line(conf.get(), std::string(t[0]) + " \"" + t[1] + " x\""), 1) << t[0];
  }
  const char* fields[] = {conf->SerialNumber, conf->ControllerType, conf->RenderModelName,
                          conf->InputProfilePath, conf->ModelNumber, conf->ExpectedControllerType,
                          conf->TrackingSystemName, conf->ManufacturerName, conf->ResourceRoot,
                          conf->RegisteredDeviceType, conf->IconPathDeviceReady,
                          conf->IconPathDeviceOff, conf->IconPathDeviceSearching,
                          conf->IconPathDeviceSearchingAlert, conf->IconPathDeviceReadyAlert,
                          conf->IconPathDeviceNotReady, conf->IconPathDeviceStandby,
                          conf->IconPathDeviceAlertLow};
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(std::string(fields[i]), std::string(texts[i][1]) + " x");
  EXPECT_EQ(Conf_Line(conf.get(), "serialnumber other"), 1);  // keywords in any case
  EXPECT_STREQ(conf->SerialNumber, "other");

  EXPECT_EQ(Conf_Line(conf.get(), "hand \"RIGHT\""), 1);
  EXPECT_EQ(conf->hand, 1);
  EXPECT_EQ(Conf_Line(conf.get(), "hand up"), 0);
  EXPECT_EQ(conf->hand, 1);
  EXPECT_EQ(Conf_Line(conf.get(), "skeleton /skeleton/hand/right /s/path /b/pose"), 1);
  EXPECT_STREQ(conf->skeleton_name, "/skeleton/hand/right");
  EXPECT_STREQ(conf->base_pose_path, "/b/pose");
  EXPECT_EQ(Conf_Line(conf.get(), "local_ip 127.0.0.1 53450"), 1);
  EXPECT_EQ(conf->local_ip, 0x0100007fu);
  EXPECT_EQ(conf->local_port, 53450);
  EXPECT_EQ(Conf_Line(conf.get(), "remote_ip 10.1.2.3 7"), 1);
  EXPECT_EQ(conf->remote_ip, 0x0302010au);
  EXPECT_EQ(conf->remote_port, 7);
  EXPECT_EQ(Conf_Line(conf.get(), "unknown_word 1"), 0);
}

TEST(ConfKeywords, FirstLoadOnlyKeywordsAreRefusedOnReload) {
  auto conf = New_Conf();
  Conf_Line(conf.get(), "SerialNumber first");
  Conf_Line(conf.get(), "hand left");
  const char* lines[] = {"SerialNumber second", "hand right", "local_ip 1.2.3.4 5",
                         "ControllerType x", "IconPathDeviceOff y", "skeleton a b c",
                         "output /out 1", "qx5_config engine.ini", "nonsense 1"};
  for (const char* l : lines) EXPECT_EQ(Conf_Line(conf.get(), l, true), 0) << l;
  EXPECT_STREQ(conf->SerialNumber, "first");
  EXPECT_EQ(conf->hand, -1);
  EXPECT_EQ(conf->local_ip, 0u);
  EXPECT_EQ(conf->inputs[0].type, kInputFree);
  // Every-load keywords are taken on a reload.
  EXPECT_EQ(Conf_Line(conf.get(), "palm_vector 1 2 3", true), 1);
  EXPECT_EQ(conf->palm_vector.z, 3);
}

TEST(ConfKeywords, Bones) {
  auto conf = New_Conf();
  EXPECT_EQ(Conf_Line(conf.get(), "bone 3 0.1 0.2 0.3 12 2 0 0 0"), 1);
  const BONE_CONF& b = conf->bones[3];
  EXPECT_DOUBLE_EQ(b.values[0], 0.1);
  EXPECT_DOUBLE_EQ(b.values[3], 12);
  EXPECT_DOUBLE_EQ(b.rotation.w, 1);  // scaled to length 1
  EXPECT_EQ(Conf_Line(conf.get(), "bone_src 31 5 wXyZ 1 2 0.25 debug"), 1);
  EXPECT_EQ(conf->calibration_bone, &conf->bones[31]);
  EXPECT_EQ(conf->bones[31].source, 5);
  EXPECT_STREQ(conf->bones[31].axis_code, "wXyZ");
  EXPECT_EQ(conf->bones[31].order, 1);
  EXPECT_EQ(conf->bones[31].flip_axis, 2);
  EXPECT_DOUBLE_EQ(conf->bones[31].flip_threshold, 0.25);
  EXPECT_EQ(conf->bones[31].debug, 1);
  EXPECT_EQ(Conf_Line(conf.get(), "bone_src 31 6 ABCD 0 0 0 Debug"), 1);
  EXPECT_STREQ(conf->bones[31].axis_code, "wXyZ");  // not an axis code: unchanged
  EXPECT_EQ(conf->bones[31].debug, 0);              // only a lower-case d
  EXPECT_EQ(Conf_Line(conf.get(), "bone_scale 2 1 2 3 4 0 3.5"), 1);
  EXPECT_DOUBLE_EQ(conf->bones[2].scale_a[3], 4);
  EXPECT_DOUBLE_EQ(conf->bones[2].scale_b[1], 3.5);
  EXPECT_DOUBLE_EQ(conf->bones[2].scale_b[3], 0);
  EXPECT_EQ(Conf_Line(conf.get(), "bone_trim 0 -0.5 -0.4 -0.3 -0.2 0.5 0.4 0.3 0.2"), 1);
  EXPECT_DOUBLE_EQ(conf->bones[0].trim_min[1], -0.4);
  EXPECT_DOUBLE_EQ(conf->bones[0].trim_max[3], 0.2);

  // Numbers outside 0..31 refuse the line and change nothing.
  for (const char* kw : {"bone", "bone_src", "bone_scale", "bone_trim"}) {
    for (const char* n : {"32", "-1", "1000"}) {
      auto fresh = New_Conf();
      EXPECT_EQ(Conf_Line(fresh.get(), std::string(kw) + " " + n + " 7 7 7 7 7 7 7 7"), 0) << kw << n;
      for (const BONE_CONF& bone : fresh->bones) {
        EXPECT_EQ(bone.source, -1);
        EXPECT_EQ(bone.values[0], 0);
        EXPECT_EQ(bone.scale_a[0], 1);
        EXPECT_EQ(bone.trim_min[0], -1);
      }
    }
  }
}

TEST(ConfKeywords, TrackerRotations) {
  auto conf = New_Conf();
  EXPECT_EQ(Conf_Line(conf.get(), "hmd_tracker 3 XYZW 2 90 0 0 0.5"), 1);
  const TRACKER_CONF& t = conf->trackers[0];
  EXPECT_STREQ(t.device, "3");
  EXPECT_STREQ(t.axis_code, "XYZW");
  const double angle = 90.0 / 57;  // degrees over 57, as the language has it
  EXPECT_NEAR(t.fixed_rotation_1.w, std::cos(angle / 2), 1e-12);
  EXPECT_NEAR(t.fixed_rotation_1.x, std::sin(angle / 2), 1e-12);
  EXPECT_NEAR(t.fixed_rotation_1.y, 0, 1e-12);
  EXPECT_DOUBLE_EQ(t.value, 0.5);
  EXPECT_DOUBLE_EQ(t.fixed_rotation_2.w, 1);

  EXPECT_EQ(Conf_Line(conf.get(), "vive_tracker LHR-% any 1 0 0 0 0"), 1);
  EXPECT_STREQ(conf->trackers[1].device, "LHR-%");
  EXPECT_STREQ(conf->trackers[1].axis_code, "");
  EXPECT_DOUBLE_EQ(conf->trackers[1].fixed_rotation_1.w, 1);
  EXPECT_DOUBLE_EQ(conf->trackers[1].fixed_rotation_1.x, 0);

  // Order 7 turns z, then y, then x, each on the left of what came before;
  // the second rotation keeps the first's divisor when c2 is not above 1.
  EXPECT_EQ(Conf_Line(conf.get(), "alvr_tracker 5 wxyz 7 57 57 57 0 0.5 0.1 0.2 0.3"), 1);
  const TRACKER_CONF& a = conf->trackers[2];
  const S_QUAT qx{std::cos(0.5), std::sin(0.5), 0, 0}, qy{std::cos(0.5), 0, std::sin(0.5), 0},
      qz{std::cos(0.5), 0, 0, std::sin(0.5)};
  const S_QUAT want = quat_mul(qx, quat_mul(qy, qz));
  EXPECT_NEAR(a.fixed_rotation_1.w, want.w, 1e-12);
  EXPECT_NEAR(a.fixed_rotation_1.x, want.x, 1e-12);
  EXPECT_NEAR(a.fixed_rotation_1.y, want.y, 1e-12);
  EXPECT_NEAR(a.fixed_rotation_1.z, want.z, 1e-12);
  EXPECT_DOUBLE_EQ(a.fixed_rotation_2.w, 0.5);   // c2 0.5: stored as written,
  EXPECT_DOUBLE_EQ(a.fixed_rotation_2.x, 0.1 / 57);  // divided by d1 = 57
  // No third token: nothing more is read.
  EXPECT_EQ(Conf_Line(conf.get(), "hmd_tracker 4 WXYZ"), 1);
  EXPECT_STREQ(conf->trackers[0].device, "4");
  EXPECT_STREQ(conf->trackers[0].axis_code, "WXYZ");
  EXPECT_DOUBLE_EQ(conf->trackers[0].value, 0.5);
}

TEST(ConfKeywords, DebugAndValues) {
  auto conf = New_Conf();
  EXPECT_EQ(Conf_Line(conf.get(), "debug 11 /tmp/x.log"), 1);
  EXPECT_EQ(conf->debug_flags, 0x11);
  EXPECT_STREQ(conf->debug_file, "/tmp/x.log");
  EXPECT_EQ(Conf_Line(conf.get(), "debug ff"), 1);
  EXPECT_EQ(conf->debug_flags, 0xff);
  EXPECT_STREQ(conf->debug_file, "");
  EXPECT_EQ(Conf_Line(conf.get(), "debug_values 3 5"), 1);
  EXPECT_EQ(conf->debug_values[0], 3);
  EXPECT_EQ(conf->debug_values[1], 5);
  for (int i = 2; i < kDebugValues; ++i) EXPECT_EQ(conf->debug_values[i], -1);
  EXPECT_EQ(Conf_Line(conf.get(), "debug_device LHR-1 0.1 0.2 0.3 0"), 1);
  EXPECT_STREQ(conf->debug_device, "LHR-1");
  EXPECT_DOUBLE_EQ(conf->debug_device_offset[2], 0.3);
  EXPECT_EQ(conf->debug_device_mode, 0);
}

TEST(ConfKeywords, VectorsAndNumbers) {
  auto conf = New_Conf();
  struct Case {
    const char* line;
    const S_VECT* v;
  } vectors[] = {
      {"shoulder_vector 1 2 3", &conf->shoulder_vector},
      {"elbow_vector 1 2 3", &conf->elbow_vector},
      {"palm_vector_for_hmd 1 2 3", &conf->palm_vector},
      {"elbow_vector_wrist_tracker 1 2 3", &conf->elbow_vector_wrist_tracker},
      {"palm_vector_wrist_tracker 1 2 3", &conf->palm_vector_wrist_tracker},
      {"elbow_vector_palm_tracker 1 2 3", &conf->elbow_vector_palm_tracker},
      {"palm_vector_palm_tracker 1 2 3", &conf->palm_vector_palm_tracker},
  };
  for (const Case& c : vectors) {
    EXPECT_EQ(Conf_Line(conf.get(), c.line), 1) << c.line;
    EXPECT_EQ(c.v->x, 1);
    EXPECT_EQ(c.v->z, 3) << c.line;
  }
  EXPECT_EQ(Conf_Line(conf.get(), "elbow_vector_for_hmd 4 5 6"), 1);
  EXPECT_EQ(conf->elbow_vector.x, 4);
  EXPECT_EQ(Conf_Line(conf.get(), "thumbstick_vector 1 2"), 1);
  EXPECT_EQ(conf->thumbstick_vector[2], 0);
  EXPECT_EQ(Conf_Line(conf.get(), "thumbstick_y- 0.5 0.6 0.7"), 1);
  EXPECT_EQ(conf->thumbstick_y_minus[1], 0.6);
  EXPECT_EQ(conf->thumbstick_x_plus[0], -1);
  EXPECT_EQ(Conf_Line(conf.get(), "use_finger_speed 4 0.5 0.6"), 1);
  EXPECT_EQ(conf->finger_speed_b[4], 0.6);
  EXPECT_EQ(Conf_Line(conf.get(), "use_finger_speed 5 9 9"), 1);  // stores nothing
  EXPECT_EQ(Conf_Line(conf.get(), "body_speed_correction 0.5"), 1);
  EXPECT_EQ(conf->body_speed_correction, 0.5);

  // Optional numbers are stored only where given.
  EXPECT_EQ(Conf_Line(conf.get(), "wrist_angle_positive \"\" 2"), 1);
  EXPECT_EQ(conf->wrist_angle_positive[0], 0.1);
  EXPECT_EQ(conf->wrist_angle_positive[1], 2);
  EXPECT_EQ(Conf_Line(conf.get(), "speed_koeff 3"), 1);
  EXPECT_EQ(conf->speed_koeff[0], 3);
  EXPECT_EQ(conf->speed_koeff[1], 1);
  EXPECT_EQ(Conf_Line(conf.get(), "speed_filter_value"), 1);
  EXPECT_EQ(conf->speed_filter_value, 5);
  EXPECT_EQ(Conf_Line(conf.get(), "position_filter_value 0.3"), 1);
  EXPECT_EQ(conf->position_filter_value, 0.3);
  EXPECT_EQ(Conf_Line(conf.get(), "acceleration_koeff 1 2 3"), 1);
  EXPECT_EQ(conf->acceleration_koeff[2], 3);
  EXPECT_EQ(Conf_Line(conf.get(), "define_steamvr_name " + std::string(150, 'n')), 1);
  EXPECT_EQ(strlen(conf->app_name), 100u);
}

}  // namespace
