#include "hand_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "driver_locks.h"
#include "driver_math.h"
#include "fusion.h"
#include "hand_pose.h"
#include "instance_records.h"

namespace {


// The engine's sensors behind the parts palm, wrist, thumb .. pinky, thumb tip.
constexpr int kPartSensor[8] = {0, 1, 7, 3, 4, 5, 6, 2};

double length(const S_VECT& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

S_VECT turned(S_VECT v, const S_QUAT& q) {
  S_QUAT r = q;
  Rotate_Vector(&v, &r);
  return v;
}

// How far v lies in [lo, hi], 0..1, reversed for a range given high to low.
// Equal bounds have no inside to measure: 0, as the finger-bend inputs give.
double range_scalar(double v, double minimum, double maximum) {
  const float lo = static_cast<float>(std::min(minimum, maximum));
  const float hi = static_cast<float>(std::max(minimum, maximum));
  if (lo == hi) return 0;
  double s = static_cast<float>(static_cast<float>(v) - lo) / static_cast<double>(hi - lo);
  if (minimum > maximum) s = 1 - s;
  return std::clamp(s, 0.0, 1.0);
}

bool inside(double v, double minimum, double maximum) {
  const float lo = static_cast<float>(std::min(minimum, maximum));
  const float hi = static_cast<float>(std::max(minimum, maximum));
  // Compared in single precision like the bounds: a value typed as the
  // bound itself (0.2 against 0.2) is inside.
  const float f = static_cast<float>(v);
  return f >= lo && f <= hi;
}

// The hold gate shared by the gesture checks. A start time of 0 means the
// conditions did not hold in the frame before: the wait starts now.
bool hold_gate(GESTURE_COND* g, bool holds) {
  const int64_t now = static_cast<int64_t>(microtime());
  if (!holds) {
    g->start_time = 0;
    g->trigger_state = 0;
    g->repeats_left = 0;
    g->next_play_time = 0;
    return false;
  }
  if (g->start_time == 0) g->start_time = now;
  if (now >= g->start_time + g->hold_time) {
    if (g->trigger_state == 0) g->trigger_state = 1;
    return true;
  }
  g->trigger_state = 0;
  g->repeats_left = 0;
  g->next_play_time = 0;
  return false;
}

// The palm's heading (azimuth) and tilts, which the heading correction and
// the pose read; returns the palm's (0, 1, 0) axis in the world.
S_VECT measure_palm(HAND_STATE* hand, const S_QUAT& palm) {
  const S_VECT up = turned(S_VECT{0, 1, 0}, palm);
  hand->azimuth = std::atan2(up.x, up.y);
  hand->palm_tilt2 = std::acos(std::clamp(up.z, -1.0, 1.0));
  hand->palm_tilt1 = std::acos(std::clamp(turned(S_VECT{0, 0, 1}, palm).z, -1.0, 1.0));
  return up;
}

}  // namespace

HAND_STATE* Create_Hand_State(DRIVER_CONF* conf, FILE** log) {
  auto* hand = new HAND_STATE;
  hand->conf = conf;
  hand->creation_time = static_cast<int64_t>(microtime());
  if (conf) hand->debug_file = Open_Debug_File(conf->debug_file);
  hand->values_log = Debug_File_View(hand->debug_file);
  if (log) *log = Debug_File_View(hand->debug_file);
  return hand;
}

void Free_Hand_State(HAND_STATE* hand) {
  if (!hand) return;
  if (hand->values_log) fclose(hand->values_log);
  Close_Debug_File(hand->debug_file.get());
  delete hand;
}

int64_t Engine_Frame_Time(const MOTION_DATA* m) {
  uint64_t t = 0;
  for (uint64_t s : m->state.sensor_time) t = std::max(t, s);
  return static_cast<int64_t>(t);
}

bool Glove_Present(HAND_STATE* hand, int64_t now) {
  if (hand->glove_present && now - hand->last_frame_time > kGloveLostUs) hand->glove_present = false;
  return hand->glove_present;
}

bool Battery_Fraction(const HAND_STATE* hand, float* fraction) {
  if (!hand || hand->battery < 0) return false;
  *fraction = static_cast<float>(std::min(hand->battery, 100)) / 100.0f;
  return true;
}

void Copy_Engine_Output(HAND_STATE* hand, MOTION_DATA* m) {
  if (!hand || !m || !m->instance) return;
  INSTANCE_DATA* inst = m->instance;
  const int64_t seconds = wall_seconds();
  inst->last_client_time = seconds;

  memcpy(hand->glove_address, inst->mac_text, sizeof hand->glove_address);
  hand->glove_address[sizeof hand->glove_address - 1] = 0;
  hand->battery = inst->battery;
  hand->temperature = inst->temperature;
  hand->battery_voltage = inst->v_b / 1000.0;
  hand->power_voltage = inst->v_p / 1000.0;
  hand->connect_state = inst->connect_state;

  // The engine's time is 0 until the glove's first frame and again once a
  // glove is lost on a link that clears the records; on the others a lost
  // glove's last frame just grows old. Frames the engine takes while a new
  // connection settles move nothing of the hand. In each case: no frame,
  // and no pose until the glove is back.
  const int64_t now = static_cast<int64_t>(microtime());
  const int64_t frame_time = Engine_Frame_Time(m);
  const bool had_glove = hand->glove_present;
  hand->glove_present = frame_time != 0 && now - frame_time <= kGloveLostUs && !inst->just_connected;
  // A glove that arrives or comes back counts only once the engine's
  // orientations come from the glove's samples since: until then its frames
  // may still carry the hand from before the loss (or from before the
  // connection), which would be shown first and leap to where the hand is
  // a few frames later.
  if (hand->glove_present && !had_glove) {
    hand->glove_present = m->state.central_record_time > static_cast<uint64_t>(hand->last_frame_time) &&
                          Orientations_Current(m);
  }
  // The fast heading alignment is for the glove's first seconds of use:
  // time without it (before it came, or while it was lost) does not use
  // them up, and a return takes up the rest of them.
  if (hand->glove_present) {
    if (hand->present_copy_time != 0) {
      hand->present_us += std::clamp<int64_t>(now - hand->present_copy_time, 0, kGloveLostUs);
    }
    hand->present_copy_time = now;
    hand->activity_seconds = static_cast<int32_t>(std::min<int64_t>(hand->present_us / 1000000, INT32_MAX));
  } else {
    hand->present_copy_time = 0;
  }
  if (!hand->glove_present || frame_time == hand->last_frame_time) return;
  // The first frame, the first after a lost glove and one whose time went
  // back (the clock stepped back) have no time step to the frame before:
  // no speed, no turn is measured across the gap.
  const bool gap = !had_glove || frame_time < hand->last_frame_time;
  hand->previous_frame_time = gap ? frame_time : hand->last_frame_time;
  if (gap) {
    for (double& v : hand->velocity_filter) v = 0;
    hand->back_time = frame_time;
  }
  hand->previous_position = hand->position;
  hand->last_frame_time = frame_time;
  for (int i = 0; i < 10; ++i) hand->values[i] = m->state.gests[i];
  hand->hand_sign = inst->hand_sign;

  S_QUAT palm = m->calibrated_quat[0];
  palm.change_order(inst->palm_order);
  const S_QUAT unturned = palm;
  const double previous_azimuth = hand->azimuth;
  // A glove back while the heading correction pulls fast (its first
  // seconds of use, a tracker, the calibration gesture) takes the pull up at
  // once: the frames without the glove would have taken it up meanwhile,
  // and stepped after the return it would turn the controller by a turn
  // the hand did not make, right after its first pose back.
  if (!had_glove && hand->present_us > 0) {
    Rotate_Quat_Z(hand->yaw_correction, &palm);
    measure_palm(hand, palm);
    double e = 0;
    bool from_body = false;
    if (Heading_Pull(hand, now, &e, &from_body) == kFastHeadingDivisor && std::isfinite(e)) {
      hand->yaw_correction = Wrap_Angle(hand->yaw_correction + e);
    }
    palm = unturned;
  }
  Rotate_Quat_Z(hand->yaw_correction, &palm);
  hand->palm = palm;
  for (int p = 0; p < 8; ++p) {
    const int s = kPartSensor[p];
    hand->gravity[p] = m->accel_ms2[s];
    hand->linear_acceleration[p] = p < 2 ? m->lin_accel[s] : m->hand_accel[s];
  }
  const double c = std::cos(hand->yaw_correction), s = std::sin(hand->yaw_correction);
  const S_VECT v = m->palm_speed;
  hand->palm_velocity.set(c * v.x - s * v.y, s * v.x + c * v.y, v.z);
  S_QUAT wrist = m->calibrated_quat[1];
  wrist.change_order(inst->elbow_order);
  Rotate_Quat_Z(hand->yaw_correction, &wrist);
  hand->wrist = wrist;

  if (hand->hand_sign >= 0) {
    hand->remapped_palm = S_QUAT{unturned.w, -unturned.y, unturned.z, -unturned.x};
  } else {
    hand->remapped_palm = S_QUAT{unturned.w, unturned.y, -unturned.z, -unturned.x};
  }
  Estimate_Bones(m, hand->bones);
  const int finger_sensor[5] = {7, 3, 4, 5, 6};
  for (int f = 0; f < 5; ++f) hand->finger_rotations[f] = m->relative_quat[finger_sensor[f]];
  hand->finger_rotations[kPartThumbTip] = m->thumb_rel;
  // The angles the engine's position message gives each finger: its bend
  // (pitch) and its spread (yaw), which the skeleton's bends and the
  // finger_bend inputs follow.
  for (int f = 0; f < kHandFingers; ++f) {
    const S_VECT& a = m->joint_angles[kPartSensor[2 + f]];
    hand->finger_angles[f].set(a.z, a.y, 0);
  }
  hand->thumb_bend = m->joint_angles[2].x;
  // The thumb sensor's direction angles are no bend: the thumb's is the one
  // its position message reports.
  hand->finger_angles[kPartThumb].x = hand->thumb_bend;

  const S_VECT up = measure_palm(hand, palm);
  hand->values[10] = std::acos(std::clamp(up.z, -1.0, 1.0));
  hand->values[16] = std::fabs(hand->values[6] - hand->values[5]);
  hand->values[17] = hand->values[2] + hand->values[7];
  for (int p = 0; p < kHandParts; ++p) hand->values[20 + p] = length(hand->linear_acceleration[p]);

  const int64_t dt = std::min<int64_t>(hand->last_frame_time - hand->previous_frame_time, 1000000);
  if (dt != 0) {
    const double d = Wrap_Angle(hand->azimuth - previous_azimuth);
    hand->azimuth_speed += (d * 1000000.0 / static_cast<double>(dt) - hand->azimuth_speed) * 0.2;
  }
  Publish_Lua_Hand(hand);
}

bool Eval_Conditions(GESTURE_COND* g, const double values[kHandValues], double* scalar) {
  if (g->count == 0) return false;
  if (g->all) {
    for (int i = 0; i < g->count && i < kGestureConditions; ++i) {
      const int idx = g->value_index[i];
      if (idx < 0 || idx >= kHandValues) return false;
      const double v = values[idx];
      const bool in = inside(v, g->minimum[i], g->maximum[i]);
      if ((g->modifier[i] == 0 && !in) || (g->modifier[i] == 1 && in)) return false;
      if (i == 0) *scalar = range_scalar(v, g->minimum[0], g->maximum[0]);
    }
    return true;
  }
  for (int i = 0; i < g->count && i < kGestureConditions; ++i) {
    const int idx = g->value_index[i];
    if (idx < 0 || idx >= kHandValues) return false;
    const double v = values[idx];
    const bool in = inside(v, g->minimum[i], g->maximum[i]);
    if ((g->modifier[i] == 0 && in) || (g->modifier[i] == 1 && !in)) return true;
    if (i == 0) *scalar = range_scalar(v, g->minimum[0], g->maximum[0]);
  }
  return false;
}

bool Check_Gesture_Hold(GESTURE_COND* g, const double values[kHandValues], double* scalar) {
  return hold_gate(g, Eval_Conditions(g, values, scalar));
}

bool Check_Gesture(HAND_STATE* hand, GESTURE_COND* g, double* scalar) {
  if (!hand) {
    *scalar = 0;
    return false;
  }
  const bool held = Check_Gesture_Hold(g, hand->values, scalar);
  if (!held) *scalar = 0;
  return held;
}

int Check_Hold_Time(GESTURE_COND* g, int status) { return hold_gate(g, status != 0) ? status : 0; }

void Remap_Axes(double q[4], const char* code) {
  if (!code || !code[0]) return;
  const double old[4] = {q[0], q[1], q[2], q[3]};
  for (int k = 0; k < 4 && code[k]; ++k) {
    const char c = code[k];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const char* axes = "WXYZ";
    const char* at = upper ? strchr(axes, upper) : nullptr;
    if (!at) {
      q[k] = old[k];
      continue;
    }
    q[at - axes] = (c >= 'a' && c <= 'z') ? -old[k] : old[k];
  }
}

void Publish_Lua_Hand(HAND_STATE* hand) {
  if (!hand) return;
  SCRIPT_TABLE& t = hand->lua_table;
  t.kind = hand->hand_sign < 0 ? kTableLeftHand : kTableRightHand;
  t.values.clear();
  t.values.reserve(static_cast<size_t>(Table_Size(t.kind)));
  auto add = [&t](double v) { t.values.push_back(v); };
  auto add_quat = [&add](const S_QUAT& q) {
    add(q.w);
    add(q.x);
    add(q.y);
    add(q.z);
  };
  auto add_vect = [&add](const S_VECT& v) {
    add(v.x);
    add(v.y);
    add(v.z);
  };
  // In the order of the table's schema (script_protocol.cpp).
  for (int f = 0; f < kHandFingers; ++f) {
    add(hand->values[2 + f]);
    add(hand->finger_angles[f].x);
    double yaw = hand->finger_angles[f].y;
    if (f == kPartThumb) yaw = hand->values[18];
    if (f == kPartThumbTip) yaw = hand->values[9];
    add(yaw);
    add(hand->finger_speeds[f % 5]);
    add_vect(hand->gravity[2 + f]);
    add_vect(hand->linear_acceleration[2 + f]);
    add_quat(hand->finger_rotations[f]);
    add(hand->values[22 + f]);
  }
  add(static_cast<double>(static_cast<int64_t>(microtime()) - hand->creation_time) / 1e6);
  add(0);
  add_quat(hand->palm);
  add_vect(hand->position);
  add_vect(hand->palm_speed);
  add(hand->azimuth);
  add(hand->azimuth_speed);
  add_vect(hand->gravity[0]);
  add_vect(hand->linear_acceleration[0]);
  add(hand->values[10]);
  add(hand->values[0]);
  add(0);
  add_quat(hand->wrist);
  add_vect(hand->gravity[0]);
  add_vect(hand->linear_acceleration[0]);
  hand->lua_table_new = true;
}

SCRIPT_TABLE Lua_Hmd_Table(const TRACKER_CONF* hmd) {
  SCRIPT_TABLE t;
  t.kind = kTableHmd;
  t.values = {hmd->rotation.w,       hmd->rotation.x,       hmd->rotation.y,       hmd->rotation.z,
              hmd->velocity[0],      hmd->velocity[1],      hmd->velocity[2],      hmd->angular_velocity[0],
              hmd->angular_velocity[1], hmd->angular_velocity[2]};
  return t;
}
