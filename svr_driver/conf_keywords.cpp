// The interpreter of the driver configuration language: every keyword but
// those of inputs, gestures and haptics (input_keywords.cpp).
#include <cmath>
#include <cstring>
#include <mutex>

#include "conf_args.h"
#include "driver_conf.h"
#include "driver_math.h"
#include "ipv4.h"
#include "locks.h"
#include "text.h"

namespace {

using Handler = int (*)(CONF_LINE& line, int which);

// One row of the keyword table. The number in which is handed to fn, so one handler can serve
// several keywords by using it as an index or a switch.
struct KEYWORD {
  const char* name;
  bool every_load;  // false: a first load only
  Handler fn;
  int which;
};

// Text keywords, in the order of kTextKeywords below.
CONF_TEXT DRIVER_CONF::* const kTextFields[] = {
    &DRIVER_CONF::SerialNumber,          &DRIVER_CONF::ControllerType,
    &DRIVER_CONF::RenderModelName,       &DRIVER_CONF::InputProfilePath,
    &DRIVER_CONF::ModelNumber,           &DRIVER_CONF::ExpectedControllerType,
    &DRIVER_CONF::TrackingSystemName,    &DRIVER_CONF::ManufacturerName,
    &DRIVER_CONF::ResourceRoot,          &DRIVER_CONF::RegisteredDeviceType,
    &DRIVER_CONF::IconPathDeviceReady,   &DRIVER_CONF::IconPathDeviceOff,
    &DRIVER_CONF::IconPathDeviceSearching, &DRIVER_CONF::IconPathDeviceSearchingAlert,
    &DRIVER_CONF::IconPathDeviceReadyAlert, &DRIVER_CONF::IconPathDeviceNotReady,
    &DRIVER_CONF::IconPathDeviceStandby, &DRIVER_CONF::IconPathDeviceAlertLow,
};

// Indexed by the last number of the kw_vector rows in kKeywords, so a new field goes at the end or
// those rows must be renumbered.
S_VECT DRIVER_CONF::* const kVectFields[] = {
    &DRIVER_CONF::shoulder_vector,           &DRIVER_CONF::elbow_vector,
    &DRIVER_CONF::palm_vector,               &DRIVER_CONF::elbow_vector_wrist_tracker,
    &DRIVER_CONF::palm_vector_wrist_tracker, &DRIVER_CONF::elbow_vector_palm_tracker,
    &DRIVER_CONF::palm_vector_palm_tracker,
};

double (DRIVER_CONF::* const kTripleFields[])[3] = {
    &DRIVER_CONF::thumbstick_vector, &DRIVER_CONF::thumbstick_x_plus,
    &DRIVER_CONF::thumbstick_x_minus, &DRIVER_CONF::thumbstick_y_plus,
    &DRIVER_CONF::thumbstick_y_minus,
};

// Numbers stored only where their token is given: the field and its count.
double* optional_numbers(DRIVER_CONF* c, int which, int* count) {
  // A single number is returned by its address as an array of one, so kw_optional can loop over
  // both kinds; the table's 7 lands in default.
  switch (which) {
    case 0: *count = 2; return c->wrist_angle_positive;
    case 1: *count = 2; return c->wrist_angle_negative;
    case 2: *count = 1; return &c->speed_filter_value;
    case 3: *count = 1; return &c->position_filter_value;
    case 4: *count = 1; return &c->acceleration_filter_factor;
    case 5: *count = 1; return &c->speed_filter_factor;
    case 6: *count = 3; return c->speed_koeff;
    default: *count = 3; return c->acceleration_koeff;
  }
}

// Exactly four letters in either case; repeats pass, so XXYZ is accepted as well as WXYZ.
bool is_axis_code(const char* t) {
  if (strlen(t) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!strchr("WXYZwxyz", t[i])) return false;
  }
  return true;
}

// "debug" flags are hexadecimal, as %x reads them.
int read_hex(const char* t) {
  while (*t == ' ' || *t == '\t') ++t;
  bool neg = false;
  if (*t == '-' || *t == '+') neg = *t++ == '-';
  // The prefix is skipped only when a hex digit follows: 0x1F gives 31, while 0xg stops at the x
  // and gives 0.
  if (t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && hex_digit(static_cast<unsigned char>(t[2])) >= 0) t += 2;
  // Unsigned arithmetic makes a long number wrap to its low 32 bits, so 123456789 gives
  // 0x23456789, and lets -1 become all bits set.
  uint32_t v = 0;
  for (int d; (d = hex_digit(static_cast<unsigned char>(*t))) >= 0; ++t) v = v * 16 + static_cast<uint32_t>(d);
  return static_cast<int>(neg ? 0u - v : v);
}

// The fixed rotation of a tracker from c and three angles: c 2..7 turns
// about the axes in the order c names, anything else is the quaternion
// (c, a1, a2, a3) as written.
S_QUAT fixed_rotation(double c, const double a[3]) {
  static const char* const kOrders[] = {"XYZ", "XZY", "YXZ", "YZX", "ZXY", "ZYX"};
  // Range first: a code far beyond int (1e19) or not a number must not
  // reach the conversion.
  if (c >= 2 && c <= 7 && c == std::floor(c)) {
    const int ci = static_cast<int>(c);
    S_QUAT q;
    // The letter picks the angle, whatever the order: c = 4 is YXZ, which turns by a[1] about Y,
    // then a[0] about X, then a[2] about Z.
    for (const char* p = kOrders[ci - 2]; *p; ++p) {
      const double angle = a[*p - 'X'];
      if (*p == 'X') Rotate_Quat_X(angle, &q);
      if (*p == 'Y') Rotate_Quat_Y(angle, &q);
      if (*p == 'Z') Rotate_Quat_Z(angle, &q);
    }
    return q;
  }
  return S_QUAT{c, a[0], a[1], a[2]};
}

// Read_Conf_Lines takes qx5_config itself on a first load; on a reload the line ends here,
// refused, and report_line says nothing then.
int kw_refuse(CONF_LINE&, int) { return 0; }
int kw_take(CONF_LINE&, int) { return 1; }

// Sets a name to a value, replacing the value in place if the name is there already, so a
// redefinition needs no free slot. The compare minds case. The line counts as taken even if a part
// is missing or a new name finds all kDefineMax slots full; nothing is stored then. Load_Conf_File
// empties the list when it opens the top-level file.
int kw_define(CONF_LINE& line, int) {
  DRIVER_CONF* c = line.conf;
  // Copied, because next() below overwrites the token buffer.
  const std::string name = line.token;
  const std::string value = line.next();
  if (name.empty() || value.empty()) return 1;
  for (int d = 0; d < c->define_count; ++d) {
    if (c->defines[d].name == name) {
      c->defines[d].value = value;
      return 1;
    }
  }
  if (c->define_count < kDefineMax) {
    c->defines[c->define_count].name = name;
    c->defines[c->define_count].value = value;
    ++c->define_count;
  }
  return 1;
}

int kw_app_name(CONF_LINE& line, int) {
  // Load_Conf_File puts back "default" under the same lock at the start of a top-level load, so
  // the name lasts only while a file still defines it.
  std::lock_guard<RecursiveLock> lock(nt_mutex);
  copy_text(line.conf->app_name, kAppNameMax + 1, line.token);
  return 1;
}

int kw_address(CONF_LINE& line, int local) {
  const uint32_t ip = parse_ipv4(line.token);
  const int port = line.next_int();
  (local ? line.conf->local_ip : line.conf->remote_ip) = ip;
  (local ? line.conf->local_port : line.conf->remote_port) = port;
  return 1;
}

int kw_bone(CONF_LINE& line, int) {
  const int n = conf_bone_number(line.token);
  if (n < 0) return 0;
  BONE_CONF& b = line.conf->bones[n];
  for (double& v : b.values) v = line.next_double();
  const double w = line.next_double(), x = line.next_double(), y = line.next_double(), z = line.next_double();
  b.rotation = S_QUAT{w, x, y, z};
  Scale_Quat(&b.rotation, 1.0);
  return 1;
}

// Reads device, axis code, a rotation code with three numbers, one value, then a second rotation
// code with three numbers. The line may stop before either rotation code, and what would have
// followed keeps the setting it had.
int kw_tracker(CONF_LINE& line, int which) {
  TRACKER_CONF& t = line.conf->trackers[which];
  copy_text(t.device, line.token);
  const char* code = line.next();
  if (is_axis_code(code)) copy_text(t.axis_code, code);
  const std::string c1 = line.next();
  if (c1.empty()) return 1;
  const double v1 = atof_c(c1.c_str());
  // Above 1 the three numbers are divided by 57, otherwise taken as they are. For "4 90 0 0", a[0]
  // becomes about 1.579 and fixed_rotation turns in the order YXZ.
  const double d1 = v1 > 1 ? 57 : 1;
  double a[3];
  for (double& v : a) v = line.next_double() / d1;
  t.value = line.next_double();
  t.fixed_rotation_1 = fixed_rotation(v1, a);
  const std::string c2 = line.next();
  if (!c2.empty()) {
    const double v2 = atof_c(c2.c_str());
    const double d2 = v2 > 1 ? 57 : d1;
    double b[3];
    for (double& v : b) v = line.next_double() / d2;
    t.fixed_rotation_2 = fixed_rotation(v2, b);
  }
  return 1;
}

int kw_debug(CONF_LINE& line, int) {
  line.conf->debug_flags = read_hex(line.token);
  const char* file = line.next();
  // A missing name is stored as empty text, while one of 262 characters or more leaves the former
  // name.
  if (strlen(file) < 262) copy_text(line.conf->debug_file, file);
  return 1;
}

int kw_debug_values(CONF_LINE& line, int) {
  for (int i = 0; i < kDebugValues; ++i) {
    const char* t = i == 0 ? line.token : line.next();
    // Each slot is written, so a shorter line resets the rest: "debug_values 5 7" leaves -1 from
    // the third on.
    line.conf->debug_values[i] = t[0] ? atoi_c(t) : -1;
  }
  return 1;
}

int kw_triple(CONF_LINE& line, int which) {
  double* v = line.conf->*kTripleFields[which];
  v[0] = atof_c(line.token);
  v[1] = line.next_double();
  v[2] = line.next_double();
  return 1;
}

// Writes all three numbers even when the line is short: a missing one becomes whatever atof_c
// makes of an empty token, not the former value as in kw_optional.
int kw_vector(CONF_LINE& line, int which) {
  S_VECT& v = line.conf->*kVectFields[which];
  v.x = atof_c(line.token);
  v.y = line.next_double();
  v.z = line.next_double();
  return 1;
}

int kw_bone_src(CONF_LINE& line, int) {
  const int n = conf_bone_number(line.token);
  if (n < 0) return 0;
  BONE_CONF& b = line.conf->bones[n];
  b.source = line.next_int();
  const char* code = line.next();
  if (is_axis_code(code)) copy_text(b.axis_code, code);
  b.order = line.next_int();
  b.flip_axis = line.next_int();
  b.flip_threshold = line.next_double();
  // Only the first letter counts, and in lower case: d and debug both switch it on, anything else
  // or nothing switches it off.
  b.debug = line.next()[0] == 'd' ? 1 : 0;
  return 1;
}

// "bone_scale" (which 0: scale a and b) and "bone_trim" (1: minimum and
// maximum): a bone number and two sets of four numbers.
int kw_bone_pairs(CONF_LINE& line, int which) {
  const int n = conf_bone_number(line.token);
  if (n < 0) return 0;
  BONE_CONF& b = line.conf->bones[n];
  double* first = which == 0 ? b.scale_a : b.trim_min;
  double* second = which == 0 ? b.scale_b : b.trim_max;
  // The line holds the whole first set, then the whole second: after the bone number, "1 2 3 4 5 6
  // 7 8" puts 1 to 4 in first and 5 to 8 in second.
  for (int i = 0; i < 4; ++i) first[i] = line.next_double();
  for (int i = 0; i < 4; ++i) second[i] = line.next_double();
  return 1;
}

int kw_gesture(CONF_LINE& line, int which) {
  DRIVER_CONF* c = line.conf;
  GESTURE_COND* g = which == 0 ? &c->gesture_calibration : which == 1 ? &c->thumbstick_on : &c->thumbstick_off;
  return Parse_Gesture_Keyword(line, g);
}

// The branch gets the line with its first argument already in the token, and its answer decides
// whether the line is taken.
int kw_input(CONF_LINE& line, int) { return Parse_Input_Keyword(line); }
int kw_output(CONF_LINE& line, int) { return Parse_Output_Keyword(line); }
int kw_haptic_effect(CONF_LINE& line, int) { return Parse_Haptic_Effect(line); }
int kw_haptic_bind(CONF_LINE& line, int) { return Parse_Haptic_Bind(line); }

int kw_finger_speed(CONF_LINE& line, int) {
  const int f = atoi_c(line.token);
  const double a = line.next_double(), b = line.next_double();
  // A finger outside 0 to 4 is dropped but the line still counts as taken, unlike a wrong bone
  // number, which refuses it.
  if (f >= 0 && f < 5) {
    line.conf->finger_speed_a[f] = a;
    line.conf->finger_speed_b[f] = b;
  }
  return 1;
}

int kw_debug_device(CONF_LINE& line, int) {
  DRIVER_CONF* c = line.conf;
  copy_text(c->debug_device, line.token);
  for (double& v : c->debug_device_offset) v = line.next_double();
  c->debug_device_mode = line.next_int();
  return 1;
}

int kw_number(CONF_LINE& line, int) {
  line.conf->body_speed_correction = atof_c(line.token);
  return 1;
}

int kw_optional(CONF_LINE& line, int which) {
  int count = 0;
  double* v = optional_numbers(line.conf, which, &count);
  for (int i = 0; i < count; ++i) {
    const char* t = i == 0 ? line.token : line.next();
    // An empty token keeps the number there was: "speed_koeff 1 2" sets the first two and leaves
    // the third.
    if (t[0]) v[i] = atof_c(t);
  }
  return 1;
}

int kw_hand(CONF_LINE& line, int) {
  if (text_equal_nocase(line.token, "left")) {
    line.conf->hand = -1;
  } else if (text_equal_nocase(line.token, "right")) {
    line.conf->hand = 1;
  } else {
    // Any other word leaves hand as it was and has the line logged as an error on a first load.
    return 0;
  }
  return 1;
}

int kw_text(CONF_LINE& line, int which) {
  copy_text(line.conf->*kTextFields[which], line.token);
  return 1;
}

int kw_skeleton(CONF_LINE& line, int) {
  DRIVER_CONF* c = line.conf;
  copy_text(c->skeleton_name, line.token);
  // One copy at a time, since every next() reuses the same buffer.
  copy_text(c->skeleton_path, line.next());
  copy_text(c->base_pose_path, line.next());
  return 1;
}

// Searched from the top without regard to case, the first match winning. The last column must stay
// in step with the field arrays, optional_numbers and the handlers' own switches; two rows may
// share a number, as elbow_vector and elbow_vector_for_hmd do to set one field. Rows with false
// hold settings that a reload leaves alone.
const KEYWORD kKeywords[] = {
    {"qx5_config", true, kw_refuse, 0},  // the file loader configures the engine
    {"include", true, kw_take, 0},       // includes are the file loader's
    {"include_app", true, kw_take, 0},
    {"define", true, kw_define, 0},
    {"define_steamvr_name", true, kw_app_name, 0},
    {"remote_ip", true, kw_address, 0},
    {"bone", true, kw_bone, 0},
    {"hmd_tracker", true, kw_tracker, 0},
    {"vive_tracker", true, kw_tracker, 1},
    {"alvr_tracker", true, kw_tracker, 2},
    {"debug", true, kw_debug, 0},
    {"debug_values", true, kw_debug_values, 0},
    {"thumbstick_vector", true, kw_triple, 0},
    {"bone_src", true, kw_bone_src, 0},
    {"bone_scale", true, kw_bone_pairs, 0},
    {"bone_trim", true, kw_bone_pairs, 1},
    {"gesture_calibration", true, kw_gesture, 0},
    {"thumbstick_on", true, kw_gesture, 1},
    {"thumbstick_off", true, kw_gesture, 2},
    {"input", true, kw_input, 0},
    {"thumbstick_x+", true, kw_triple, 1},
    {"thumbstick_x-", true, kw_triple, 2},
    {"thumbstick_y+", true, kw_triple, 3},
    {"thumbstick_y-", true, kw_triple, 4},
    {"use_finger_speed", true, kw_finger_speed, 0},
    {"debug_device", true, kw_debug_device, 0},
    {"shoulder_vector", true, kw_vector, 0},
    {"elbow_vector", true, kw_vector, 1},
    {"elbow_vector_for_hmd", true, kw_vector, 1},
    {"palm_vector", true, kw_vector, 2},
    {"palm_vector_for_hmd", true, kw_vector, 2},
    {"elbow_vector_wrist_tracker", true, kw_vector, 3},
    {"palm_vector_wrist_tracker", true, kw_vector, 4},
    {"elbow_vector_palm_tracker", true, kw_vector, 5},
    {"palm_vector_palm_tracker", true, kw_vector, 6},
    {"body_speed_correction", true, kw_number, 0},
    {"wrist_angle_positive", true, kw_optional, 0},
    {"wrist_angle_negative", true, kw_optional, 1},
    {"speed_filter_value", true, kw_optional, 2},
    {"position_filter_value", true, kw_optional, 3},
    {"acceleration_filter_factor", true, kw_optional, 4},
    {"speed_filter_factor", true, kw_optional, 5},
    {"speed_koeff", true, kw_optional, 6},
    {"acceleration_koeff", true, kw_optional, 7},
    {"haptic_effect", true, kw_haptic_effect, 0},
    {"haptic_bind", true, kw_haptic_bind, 0},
    // Taken on a first load only.
    {"local_ip", false, kw_address, 1},
    {"hand", false, kw_hand, 0},
    {"SerialNumber", false, kw_text, 0},
    {"ControllerType", false, kw_text, 1},
    {"RenderModelName", false, kw_text, 2},
    {"InputProfilePath", false, kw_text, 3},
    {"ModelNumber", false, kw_text, 4},
    {"ExpectedControllerType", false, kw_text, 5},
    {"TrackingSystemName", false, kw_text, 6},
    {"ManufacturerName", false, kw_text, 7},
    {"ResourceRoot", false, kw_text, 8},
    {"RegisteredDeviceType", false, kw_text, 9},
    {"IconPathDeviceReady", false, kw_text, 10},
    {"IconPathDeviceOff", false, kw_text, 11},
    {"IconPathDeviceSearching", false, kw_text, 12},
    {"IconPathDeviceSearchingAlert", false, kw_text, 13},
    {"IconPathDeviceReadyAlert", false, kw_text, 14},
    {"IconPathDeviceNotReady", false, kw_text, 15},
    {"IconPathDeviceStandby", false, kw_text, 16},
    {"IconPathDeviceAlertLow", false, kw_text, 17},
    {"skeleton", false, kw_skeleton, 0},
    {"output", false, kw_output, 0},
};

}  // namespace

int Parse_Conf_Keyword(DRIVER_CONF* conf, const char* keyword, char* arguments, bool reload,
                       const char* folder) {
  CONF_LINE line;
  line.conf = conf;
  line.arguments = arguments;
  line.rest = arguments ? arguments : "";
  line.reload = reload;
  line.folder = folder ? folder : "";
  // Handlers expect their first argument in line.token already, which is why it is read before one
  // is chosen.
  line.next();
  if (!keyword) return 0;
  for (const KEYWORD& k : kKeywords) {
    if (!text_equal_nocase(keyword, k.name)) continue;
    // Known, but refused: the value from the first load stands, and report_line stays silent on a
    // reload.
    if (reload && !k.every_load) return 0;
    return k.fn(line, k.which);
  }
  return 0;
}
