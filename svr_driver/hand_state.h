#pragma once
// The plug-in's picture of one glove: the engine's latest output, the 30 hand
// values that gestures and scripts test, and the working state of the pose,
// the skeleton, the yaw correction and the haptics.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "debug_stream.h"
#include "driver_conf.h"
#include "motion_records.h"
#include "pose_network.h"
#include "script_protocol.h"

// The parts of the hand that carry a rotation, angles and accelerations.
enum HandPart { kPartThumb = 0, kPartIndex, kPartMiddle, kPartRing, kPartPinky, kPartThumbTip };
constexpr int kHandFingers = 6;     // thumb .. pinky and the thumb tip
constexpr int kHandParts = 9;       // palm, wrist, the six fingers, one spare

// A glove whose newest engine frame is older than this is lost for the pose,
// whatever its link makes of the silence (only some links clear the engine's
// records on a loss). The USB link's frames come up to ~120 ms apart.
constexpr int64_t kGloveLostUs = 300000;
// After a gap the engine's pose takes a while to catch up with where the
// hand went meanwhile (its first frames may still carry the old
// orientation; the arm's orientation then converges over about 0.6 to
// 0.8 s): for this long after the first frame back no speed is measured.
constexpr int64_t kCatchUpUs = 1000000;

struct HAND_STATE {
  // The hand's Lua table of the last new engine frame, and whether it has
  // not been handed to the script host yet.
  SCRIPT_TABLE lua_table;
  bool lua_table_new = false;
  S_QUAT palm;
  S_QUAT wrist;
  S_VECT position;                  // arm vector, metres, runtime axes
  double velocity_filter[3] = {};
  S_VECT previous_position;
  S_VECT palm_velocity;
  S_QUAT finger_rotations[kHandFingers];
  S_VECT finger_angles[kHandFingers];   // x pitch, y yaw
  S_VECT gravity[kHandParts];
  S_VECT linear_acceleration[kHandParts];
  double finger_speeds[5] = {};
  S_QUAT remapped_palm;
  S_QUAT bones[kPoseBones];
  double values[kHandValues] = {};
  // Pose and yaw state.
  S_VECT tracker_offset;
  S_VECT wrist_tracker_point, palm_tracker_point;
  S_VECT previous_wrist_tracker, previous_palm_tracker;
  uint8_t palm_tracker_valid_before = 0, wrist_tracker_valid_before = 0;
  double body_yaw = 0, headset_yaw = 0;
  double azimuth = 0, azimuth_speed = 0;
  double yaw_correction = 0;
  double wrist_tracker_yaw = 0, wrist_tracker_tilt1 = 0, wrist_tracker_tilt2 = 0;
  double palm_tilt1 = 0, palm_tilt2 = 0;
  int64_t last_frame_time = 0, previous_frame_time = 0;   // microseconds
  // The engine has a glove's frames now: its last sensor data time is
  // neither 0 (before the glove's first frame, and after a lost glove on
  // the links that clear it) nor older than kGloveLostUs.
  bool glove_present = false;
  // The engine frame time of the first frame after a gap: until the pose
  // has caught up with the hand (kCatchUpUs later) no speed is measured.
  int64_t back_time = 0;
  // The engine frame time the yaw correction last stepped on.
  int64_t yaw_step_time = 0;
  S_VECT palm_speed;
  int64_t creation_time = 0;        // microseconds
  int32_t thumbstick_state = -1;
  double thumbstick_x = 0, thumbstick_y = 0;
  double thumb_bend = 0;
  int32_t hand_sign = 0;
  int32_t connect_state = 0;
  int32_t battery = -1, temperature = -1;
  double battery_voltage = 0, power_voltage = 0;
  char glove_address[32] = {};
  FILE* values_log = nullptr;       // a view of debug_file
  std::shared_ptr<DEBUG_FILE> debug_file;
  DRIVER_CONF* conf = nullptr;
  // Whole seconds the glove has been present for the copy; the fast
  // heading alignment of Hand_State_Frame lasts for the first 15 of them.
  int32_t activity_seconds = 0;
  int64_t present_us = 0;           // the time they are counted from
  int64_t present_copy_time = 0;    // the last copy with the glove present, 0: none
  // The debug text of one update (Hand_State_Frame writes into it).
  char debug_text[1000] = {};
};

// A new hand state linked to conf; when the configuration names a debug file
// it is opened for appending and the values log writes to it. *log (when
// log is not null) gets a view of the same file for the engine's log, which
// the caller closes with fclose once the engine no longer writes to it; it
// writes nothing after the hand state is freed. Free with Free_Hand_State.
HAND_STATE* Create_Hand_State(DRIVER_CONF* conf, FILE** log);
// Closes the values log and the debug file, and frees the state.
void Free_Hand_State(HAND_STATE* hand);

// Fills the hand state from the engine's output; the caller holds
// proc_mutex. Battery, voltages, connect state and address every call; the
// rest only when the engine delivered a new frame, which is then published
// to Lua.
void Copy_Engine_Output(HAND_STATE* hand, MOTION_DATA* m);

// The engine's last sensor data time: the newest sample of any sensor.
int64_t Engine_Frame_Time(const MOTION_DATA* m);
// Whether the hand's glove counts as present at now (microseconds): it was
// at the last copy, and its newest frame is not older than kGloveLostUs.
// Once not, the glove stays lost until the next copy finds a fresh frame.
bool Glove_Present(HAND_STATE* hand, int64_t now);

// The battery as the runtime's fraction 0..1; false while the glove has
// not reported a charge (the property is then left as it is).
bool Battery_Fraction(const HAND_STATE* hand, float* fraction);

// Gesture conditions on the 30 values; the scalar tells how far the first
// condition's value lies in its range (0..1).
bool Eval_Conditions(GESTURE_COND* g, const double values[kHandValues], double* scalar);
// Eval_Conditions with the hold time: true once the conditions held without a
// break for the hold time, counted from the first frame they held.
bool Check_Gesture_Hold(GESTURE_COND* g, const double values[kHandValues], double* scalar);
// The same on the hand's values; false with scalar 0 without a hand.
bool Check_Gesture(HAND_STATE* hand, GESTURE_COND* g, double* scalar);
// The hold gate for a status computed elsewhere (a script's result): the
// status once it held for the hold time, else 0.
int Check_Hold_Time(GESTURE_COND* g, int status);

// Scatters (w, x, y, z) by a four-letter code: component k goes to the place
// its letter names (W X Y Z, any case), negated for a lower-case letter.
void Remap_Axes(double q[4], const char* code);

// Publishes the hand as the global table "left_hand" (hand sign negative) or
// "right_hand" of the shared Lua state: the table waits in the hand state
// (lua_table, lua_table_new) for the next exchange with the script host.
void Publish_Lua_Hand(HAND_STATE* hand);
// The headset tracker as the global table "hmd".
SCRIPT_TABLE Lua_Hmd_Table(const TRACKER_CONF* hmd);
