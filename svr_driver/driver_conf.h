#pragma once
// The driver configuration of one glove: the records a controller fills from
// its configuration files, and the interpreter of the configuration language.
//
// A line is a keyword (any case) and tokens; tokens are separated by blanks
// (control characters, the space and every byte from 0x80 up), may be quoted
// with " or ', hold at most 255 characters, and a token that names a define
// is replaced by the define's value.
#include <cstdint>
#include <string>

#include "engine_log.h"
#include "quat.h"

constexpr int kConfTokenMax = 255;     // characters of one token
constexpr int kConfTextSize = 256;     // text fields: a token and its NUL
constexpr int kConfLineMax = 9999;     // characters of one line
constexpr int kConfPathMax = 1024;     // bytes of a path built from a folder and a name
constexpr int kConfNameMax = 260;      // characters of an include or script name
constexpr int kBoneCount = 32;         // bones 0..30 of the skeleton, 31 the pose calibration
constexpr int kCalibrationBone = 31;
constexpr int kInputSlots = 64;
constexpr int kHapticEffects = 256;
constexpr int kHapticBinds = 256;
constexpr int kDefineMax = 512;
constexpr int kDebugValues = 128;
constexpr int kGestureConditions = 20;
constexpr int kHandValues = 30;
constexpr int kHapticPatternMax = 1022;
constexpr int kAppNameMax = 100;
constexpr int kDebugFileSize = 264;

struct DEFINE_ENTRY {
  std::string name;   // empty in a free entry
  std::string value;
};

// One skeleton bone (0..30), or the pose calibration (31).
struct BONE_CONF {
  double values[4] = {0, 0, 0, 1};   // position x, y, z, w; bone 31: shoulder offset
  S_QUAT rotation;                   // base rotation; bone 31: pose calibration
  char axis_code[8] = {};            // four of W X Y Z for S_QUAT::change_order
  int source = -1;                   // 0..99 a hand-state rotation, else none
  int order = 0;                     // 0 base x source, other source x base
  int flip_axis = 0;                 // 1..3: x, y or z tested against flip_threshold
  double flip_threshold = 0;
  double scale_a[4] = {1, 1, 1, 1};
  double scale_b[4] = {0, 0, 0, 0};
  double trim_min[4] = {-1, -1, -1, -1};
  double trim_max[4] = {1, 1, 1, 1};
  uint8_t debug = 0;
  char debug_text[207] = {};
};

// A reference device of the VR system whose pose the plug-in follows.
struct TRACKER_CONF {
  char device[kConfTextSize] = {};   // device number or name pattern
  S_VECT position;
  double velocity[3] = {0, 0, 0};
  S_QUAT rotation;
  S_QUAT device_rotation{0, 0, 0, 0};
  double angular_velocity[3] = {0, 0, 0};
  uint8_t valid = 0;
  S_QUAT fixed_rotation_1;
  S_QUAT fixed_rotation_2;
  char axis_code[16] = {};
  double value = 0;                  // tracker 1: yaw offset in radians
  int64_t last_good_time = 0;        // microseconds
};

// Conditions on the 30 hand values, with a hold time and a haptic effect.
struct GESTURE_COND {
  int value_index[kGestureConditions] = {};
  int modifier[kGestureConditions] = {};  // 0 inside, 1 "!" outside, 2 "~" no test
  double minimum[kGestureConditions] = {};
  double maximum[kGestureConditions] = {};
  int count = 0;
  int all = 0;                        // 1 every condition, 0 one suffices
  int64_t start_time = 0;             // microseconds
  int64_t hold_time = 0;              // microseconds
  int effect = -1;                    // haptic effect 0..255, -1 none
  int trigger_state = 0;              // 0 idle, 1 triggered, 2 playing
  int repeats_left = 0;
  int64_t next_play_time = 0;
};

enum InputType { kInputFree = 0, kInputBool = 1, kInputFloat1 = 2, kInputFloat2 = 3, kInputOutput = 4 };
enum InputSource {
  kSourceNone = 0,
  kSourceFingerBend = 1,
  kSourceJoystickClick = 2,
  kSourceJoystickTouch = 3,
  kSourceJoystickX = 4,
  kSourceJoystickY = 5,
  kSourceThumbstickClick = 6,
  kSourceThumbstickTouch = 7,
  kSourceThumbstickX = 8,
  kSourceThumbstickY = 9,
  kSourceGesture = 10,
  kSourceGestureOnOff = 11,
  kSourceLua = 12,
};

// One input component (or the haptic output) the glove offers.
struct INPUT_SLOT {
  char name[kConfTextSize] = {};
  char script_path[kConfPathMax] = {};
  int64_t last_script_call = 0;       // microseconds
  LOG_BOUND script_log;               // the script's repeated lines
  int type = kInputFree;
  int source = kSourceNone;
  GESTURE_COND on_gesture;
  GESTURE_COND off_gesture;
  int index = -1;
  double low = 0;
  double high = 1;
  uint8_t last_bool = 0;
  float last_scalar = 0;
  uint64_t component = 0;
};

struct HAPTIC_EFFECT {
  char pattern[kHapticPatternMax + 2] = {};  // segments separated by "|"
  int repeats = 1;
  int interval = 0;                          // microseconds
};

struct HAPTIC_BIND {
  float amplitude_min = -1, amplitude_max = -1;
  float duration_min = 0, duration_max = 0;
  float frequency_min = 0, frequency_max = 0;
  int state = 0;                             // 0 idle, 1 matched, 2 played
  int effect = -1;                           // -1 none, 0 direct motor, 1..255 effect
  float amplitude = 0, duration = 0, frequency = 0;
};

using CONF_TEXT = char[kConfTextSize];

struct DRIVER_CONF {
  uint32_t local_ip = 0;              // network order
  int local_port = 0;
  uint32_t remote_ip = 0;             // network order
  int remote_port = 0;
  int connector = 0;                  // m of connector_<m>.conf
  BONE_CONF bones[kBoneCount];
  BONE_CONF* calibration_bone = &bones[kCalibrationBone];
  char app_name[kConfTextSize] = "default";  // written and read under nt_mutex
  int hand = 0;                       // 0 none, -1 left, 1 right
  CONF_TEXT TrackingSystemName = {}, ManufacturerName = {}, ResourceRoot = {},
            RegisteredDeviceType = {}, ExpectedControllerType = {}, SerialNumber = {},
            ControllerType = {}, RenderModelName = {}, InputProfilePath = {}, ModelNumber = {};
  CONF_TEXT IconPathDeviceReady = {}, IconPathDeviceOff = {}, IconPathDeviceSearching = {},
            IconPathDeviceSearchingAlert = {}, IconPathDeviceReadyAlert = {},
            IconPathDeviceNotReady = {}, IconPathDeviceStandby = {}, IconPathDeviceAlertLow = {};
  CONF_TEXT skeleton_name = {}, skeleton_path = {}, base_pose_path = {};
  uint64_t skeleton_component = 0;
  INPUT_SLOT inputs[kInputSlots];
  CONF_TEXT debug_device = {};
  int debug_device_mode = -1;
  double wrist_angle_positive[2] = {0.1, 1.0};
  double wrist_angle_negative[2] = {-0.1, 1.0};
  double speed_koeff[3] = {1.0, 1.0, 0};
  double acceleration_koeff[3] = {1.0, 0.2, 0};
  int64_t creation_time = 0;          // seconds since 1970
  double body_speed_correction = 0.7853981633975;
  double speed_filter_value = 5.0;
  double position_filter_value = 0.1;
  double acceleration_filter_factor = 0;
  double speed_filter_factor = 0;
  double finger_speed_a[5] = {};
  double finger_speed_b[5] = {};
  S_VECT shoulder_vector;
  double debug_device_offset[3] = {};
  S_VECT elbow_vector, palm_vector;
  S_VECT elbow_vector_wrist_tracker, palm_vector_wrist_tracker;
  S_VECT elbow_vector_palm_tracker, palm_vector_palm_tracker;
  TRACKER_CONF trackers[3];           // 0 "hmd_tracker", 1 "vive_tracker", 2 "alvr_tracker"
  GESTURE_COND gesture_calibration, thumbstick_on, thumbstick_off;
  double thumbstick_vector[3] = {};
  double thumbstick_x_plus[3] = {-1, -1, -1}, thumbstick_x_minus[3] = {-1, -1, -1};
  double thumbstick_y_plus[3] = {-1, -1, -1}, thumbstick_y_minus[3] = {-1, -1, -1};
  int debug_values[kDebugValues];
  HAPTIC_EFFECT haptic_effects[kHapticEffects];
  HAPTIC_BIND haptic_binds[kHapticBinds];
  char debug_file[kDebugFileSize] = {};
  int debug_flags = 0;
  DEFINE_ENTRY defines[kDefineMax];
  int define_count = 0;

  DRIVER_CONF();
  // calibration_bone points into the record itself.
  DRIVER_CONF(const DRIVER_CONF&) = delete;
  DRIVER_CONF& operator=(const DRIVER_CONF&) = delete;
};

// Defaults for a new controller's configuration: connector number m and the
// creation time. (The member initialisers hold every other default.)
void Init_Driver_Conf(DRIVER_CONF* conf, int connector);

// Reads one token of text into token (room for kConfTextSize bytes) and
// returns the characters consumed, blanks behind the token included.
int Read_Conf_Token(DRIVER_CONF* conf, const char* text, char* token);

// Interprets one line: keyword and the argument text behind it. folder is the
// folder of the file being read, with its trailing separator. Returns 1 when
// the line was taken, 0 when it was refused. A reload refuses the keywords
// that only a first load takes.
int Parse_Conf_Keyword(DRIVER_CONF* conf, const char* keyword, char* arguments, bool reload,
                       const char* folder);

// Fills a gesture from "effect hold { [!|~]index min max }"; mode "all" (any
// case) makes every condition necessary.
void Parse_Gesture_Conditions(DRIVER_CONF* conf, GESTURE_COND* gesture, const char* mode,
                              const char* text);

// The application name (what "define_steamvr_name" sets) copied out under
// nt_mutex: the watcher thread may change it while a path is being built.
void Conf_App_Name(DRIVER_CONF* conf, char* out, size_t cap);

// folder + name, or folder + application name + "/" + name when app is set,
// into out (kConfPathMax bytes). A path that does not fit is refused: 0, and
// out is empty.
int Build_Conf_Path(DRIVER_CONF* conf, const char* folder, const char* name, bool app, char* out);
