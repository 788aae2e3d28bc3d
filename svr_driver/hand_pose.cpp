/*
 * Turns a hand's orientations into the controller pose and bone transforms, and steers the hand's
 * yaw frame by frame. The pose is an arm model: a shoulder placed by body yaw, an elbow vector
 * turned by the wrist, a palm vector turned by the palm, and an offset the trackers set.
 * HAND_STATE keeps what lasts between calls, such as the speed filter and smoothed tracker points.
 * Compute_Driver_Pose leaves body yaw and wrist tracker angles there; Heading_Pull compares them
 * with the palm's azimuth, and Hand_State_Frame moves the yaw correction by a share of the
 * difference.
 */
#include "hand_pose.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "driver_math.h"
#include "haptics.h"
#include "locks.h"

namespace {

constexpr double kQuarterTurn = 1.570796326795;
// A hundredth of pi, 1.8 degrees: the largest change of the yaw correction in one frame.
constexpr double kMaxYawStep = 0.0314159265359;
constexpr double kYawResetLimit = 9.424777960770001;
constexpr int64_t kTrackerFreshUs = 200000;

S_VECT turned(const S_VECT& v, const S_QUAT& q) {
  S_VECT r = v;
  Rotate_Vect_By_Quat(&r, &q);
  return r;
}

S_QUAT mul(S_QUAT a, S_QUAT b) {
  S_QUAT r;
  Mult_Quat(&a, &b, &r);
  return r;
}

bool is_number(const S_VECT& v) { return !std::isnan(v.x) && !std::isnan(v.y) && !std::isnan(v.z); }
S_VECT or_zero(const S_VECT& v) { return is_number(v) ? v : S_VECT{}; }

// Engine axes (z up) into the runtime's (y up, x mirrored).
S_VECT runtime_axes(const S_VECT& a, const S_VECT& b) {
  return S_VECT{-(a.x + b.x), a.z + b.z, a.y + b.y};
}

// A tracker's smoothed point follows the tracker's own movement and is drawn
// 5 % of the way to it per update.
void follow_tracker(const TRACKER_CONF& t, S_VECT* point, S_VECT* previous, uint8_t* valid_before) {
  // Movement counts only between two valid readings, so a tracker that returns elsewhere adds no
  // jump; the pull below then closes the gap, leaving 95 % of it after one update and about 90 %
  // after two.
  if (*valid_before && t.valid) *point = *point + (t.position - *previous);
  *previous = t.position;
  *valid_before = t.valid;
  if (t.valid) {
    const S_VECT d = t.position - *point;
    point->set(point->x + d.x * 0.05, point->y + d.y * 0.05, point->z + d.z * 0.05);
  }
}

// The stretch of the elbow vector: 1 between the two thresholds, changing outside them. A positive
// slope lengthens and a negative one shortens, through a reciprocal that keeps the factor above 0.
// At 0.5 past the positive threshold, slope 2 gives 1 + 1 = 2 and slope -2 gives 1 / (1 + 1) =
// 0.5.
double forearm_factor(const DRIVER_CONF* conf, double m) {
  const double pa = conf->wrist_angle_positive[0], pb = conf->wrist_angle_positive[1];
  const double na = conf->wrist_angle_negative[0], nb = conf->wrist_angle_negative[1];
  double o = 1;
  if (m < na) {
    const double l = (m - na) * nb;
    o = nb > 0 ? 1 - l : 1 / (l + 1);
  }
  if (m > pa) {
    o = (m - pa) * pb;
    o = pb > 0 ? o + 1 : 1 / (1 - o);
  }
  return o;
}

double length_sq(const S_VECT& v) { return v.x * v.x + v.y * v.y + v.z * v.z; }

void append_text(char* text, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append_text(char* text, size_t cap, const char* fmt, ...) {
  const size_t used = strnlen(text, cap);
  // With no room for even one character the text stays as it is; otherwise vsnprintf cuts to the
  // space left and terminates it.
  if (used + 1 >= cap) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text + used, cap - used, fmt, ap);
  va_end(ap);
}

// Codes without a case here, such as 8, 9 or 26 and up, yield a default-constructed quaternion.
S_QUAT bone_source(const HAND_STATE* hand, int source) {
  if (source == 0) return hand->palm;
  if (source == 1) return hand->wrist;
  if (source >= 2 && source <= 7) return hand->finger_rotations[source - 2];
  if (source == 10) return hand->remapped_palm;
  if (source >= 11 && source <= 25) return hand->bones[source - 11];
  return S_QUAT{};
}

double& component(S_QUAT& q, int k) { return k == 0 ? q.w : k == 1 ? q.x : k == 2 ? q.y : q.z; }

}  // namespace

void Rotate_Vect_By_Quat(S_VECT* v, const S_QUAT* q) {
  const double w = q->w, x = q->x, y = q->y, z = q->z;
  // t := q (x) (0, v); v := t (x) q*
  const double tw = -x * v->x - y * v->y - z * v->z;
  // The whole first product is taken before v is written, since each of its parts reads the old v.
  // A q that is not of unit length also scales v, by its squared length.
  const double tx = w * v->x + y * v->z - z * v->y;
  const double ty = w * v->y + z * v->x - x * v->z;
  const double tz = w * v->z + x * v->y - y * v->x;
  v->x = -tw * x + tx * w - ty * z + tz * y;
  v->y = -tw * y + ty * w - tz * x + tx * z;
  v->z = -tw * z + tz * w - tx * y + ty * x;
}

void Complete_Quat_W(S_QUAT* q) {
  const double s = q->x * q->x + q->y * q->y + q->z * q->z;
  if (s > 1) {
    const double n = std::sqrt(s);
    q->x /= n;
    q->y /= n;
    q->z /= n;
    q->w = 0;
    return;
  }
  // x = 0.6 with y = z = 0 gives w = 0.8, or -0.8 when w came in negative.
  q->w = std::copysign(std::sqrt(1 - s), q->w < 0 ? -1.0 : 1.0);
}

// Every call advances body yaw, the smoothed tracker points and the speed filter, by the time
// between the hand's last two frames and not between calls, so an extra call changes later poses.
bool Compute_Driver_Pose(HAND_STATE* hand, double rotation[4], double position[3],
                         double velocity[3], double* time_offset) {
  if (!hand) return false;
  DRIVER_CONF* conf = hand->conf;
  const BONE_CONF& cal = *conf->calibration_bone;

  S_QUAT r = mul(hand->palm, cal.rotation);
  r.change_order(cal.axis_code);
  rotation[0] = r.w;
  rotation[1] = r.x;
  rotation[2] = r.y;
  rotation[3] = r.z;

  // The factor stretches only the elbow vector of the controller's own point; the vectors to the
  // wrist and palm tracker points keep their length.
  const double o = forearm_factor(conf, hand->values[1]);
  const S_VECT e1 = turned(conf->elbow_vector, hand->wrist);
  const S_VECT p1 = turned(conf->palm_vector, hand->palm);
  const S_VECT e2 = turned(conf->elbow_vector_wrist_tracker, hand->wrist);
  const S_VECT p2 = turned(conf->palm_vector_wrist_tracker, hand->palm);
  const S_VECT e3 = turned(conf->elbow_vector_palm_tracker, hand->wrist);
  const S_VECT p3 = turned(conf->palm_vector_palm_tracker, hand->palm);

  TRACKER_CONF& head = conf->trackers[0];
  TRACKER_CONF& wrist_tracker = conf->trackers[1];
  TRACKER_CONF& palm_tracker = conf->trackers[2];
  const S_VECT forward = turned(S_VECT{1, 0, 0}, head.rotation);
  const double h = std::atan2(forward.z, forward.x);
  hand->headset_yaw = h;
  // A body yaw of exactly 0 means not set yet: it takes the headset's yaw at once instead of
  // turning towards it.
  if (hand->body_yaw == 0) hand->body_yaw = h;
  const double d = Wrap_Angle(h - hand->body_yaw);
  // Within a quarter turn the body follows at the configured speed, beyond it at pi/2 radians per
  // second. A 10,000 us frame then allows about 0.0157 rad.
  const double rate = std::fabs(d) < kQuarterTurn ? conf->body_speed_correction : kQuarterTurn;
  // Capped at 0.1 s, so a long pause between frames cannot swing the body round in one step.
  const int64_t dt = std::min<int64_t>(hand->last_frame_time - hand->previous_frame_time, 100000);
  const double step = static_cast<double>(dt) * rate / 1000000.0;
  const double sign = d > 0 ? 1.0 : d < 0 ? -1.0 : 0.0;
  // The step is never larger than the remaining difference, so the body stops at the headset's yaw
  // without swinging past it.
  hand->body_yaw = Wrap_Angle(hand->body_yaw + sign * std::min(std::fabs(d), step));

  // The yaw is measured in the runtime's axes but the shoulder is turned in the engine's; the
  // mirrored x reverses the sense of the turn, hence the minus.
  const double c = std::cos(-hand->body_yaw), s = std::sin(-hand->body_yaw);
  const double a0 = cal.values[0], a1 = cal.values[1];
  const S_VECT shoulder{c * a0 - s * a1, c * a1 + s * a0, cal.values[2]};

  follow_tracker(palm_tracker, &hand->palm_tracker_point, &hand->previous_palm_tracker,
                 &hand->palm_tracker_valid_before);
  follow_tracker(wrist_tracker, &hand->wrist_tracker_point, &hand->previous_wrist_tracker,
                 &hand->wrist_tracker_valid_before);
  // Heading_Pull reads these angles only while the palm tracker is not valid, the same condition
  // as here. The clamps keep rounding just past 1 from making acos return NaN.
  if (wrist_tracker.valid && !palm_tracker.valid) {
    const S_VECT z = turned(S_VECT{0, 0, 1}, wrist_tracker.rotation);
    hand->wrist_tracker_yaw = std::atan2(z.x, z.z) + wrist_tracker.value;
    hand->wrist_tracker_tilt2 = std::acos(std::clamp(z.y, -1.0, 1.0));
    const S_VECT y = turned(S_VECT{0, 1, 0}, wrist_tracker.rotation);
    hand->wrist_tracker_tilt1 = std::acos(std::clamp(y.y, -1.0, 1.0));
  }

  const S_VECT scaled_e1{o * e1.x, o * e1.y, o * e1.z};
  // A NaN in one component zeroes the whole vector, which keeps it out of the speed filter and the
  // tracker offset, where it would persist.
  const S_VECT A = or_zero(runtime_axes(scaled_e1 + p1, shoulder));
  const S_VECT W = or_zero(runtime_axes(e2, p2));
  const S_VECT P = or_zero(runtime_axes(e3, p3));

  hand->position = A;
  // At least 1 ms, so equal frame times do not divide by zero. The quotient is per microsecond,
  // and the factor 1e6 makes it per second.
  const double dtv = static_cast<double>(std::max<int64_t>(dt, 1000));
  S_VECT raw = (A - hand->previous_position) / dtv;
  raw.set(raw.x * 1e6, raw.y * 1e6, raw.z * 1e6);
  // Without a time step (the glove's first frame, or the first after a
  // gap) the distance to the old position is no speed; nor is it while the
  // pose catches up with where the hand went during the gap.
  const bool catching_up = hand->last_frame_time - hand->back_time < kCatchUpUs;
  raw = dt > 0 && !catching_up ? or_zero(raw) : S_VECT{};
  const double filter = conf->speed_filter_value;
  const double raw_c[3] = {raw.x, raw.y, raw.z};
  double u1[3];
  // A running sum that gives up 1/filter of itself each call. With filter 4 and a steady input of
  // 1 from rest, the outputs before the coefficient are 0.25, then 0.4375, and approach 1.
  for (int k = 0; k < 3; ++k) {
    const double sum = hand->velocity_filter[k] + raw_c[k];
    u1[k] = sum / filter * conf->speed_koeff[0];
    hand->velocity_filter[k] = sum - sum / filter;
  }
  S_VECT u2{-hand->palm_velocity.x, hand->palm_velocity.z, hand->palm_velocity.y};
  const double limit = conf->speed_koeff[2];
  // Squares are compared to spare the roots; past the limit the engine's speed is scaled by its
  // own coefficient.
  if (length_sq(u2) > limit * limit) {
    const double b = conf->speed_koeff[1];
    u2.set(u2.x * b, u2.y * b, u2.z * b);
  }
  const S_VECT u1v{u1[0], u1[1], u1[2]};
  // The longer of the two estimates wins as a whole vector, not per axis. The engine's speed did
  // not pass the catch-up test above, so it is suppressed here.
  const S_VECT out = catching_up ? S_VECT{} : length_sq(u2) > length_sq(u1v) ? u2 : u1v;
  velocity[0] = out.x;
  velocity[1] = out.y;
  velocity[2] = out.z;

  const S_VECT H = head.position + A;
  if (palm_tracker.valid) {
    // Adding H back below cancels it, so with a valid palm tracker the position is simply its
    // smoothed point plus P, whatever the headset does.
    hand->tracker_offset = hand->palm_tracker_point + P - H;
  } else {
    // The same equation solved for the point: a tracker that returns starts from where the pose
    // already is and is eased in from there. This uses the offset of the update before, so it must
    // precede the wrist tracker's change of it.
    hand->palm_tracker_point = hand->tracker_offset - P + H;
    if (wrist_tracker.valid) {
      hand->tracker_offset = hand->wrist_tracker_point + W - H;
    } else {
      // With neither tracker the last offset stays in force and the hand moves with the headset
      // and the arm model.
      hand->wrist_tracker_point = hand->tracker_offset - W + H;
    }
  }
  const S_VECT pos = H + hand->tracker_offset;
  position[0] = pos.x;
  position[1] = pos.y;
  position[2] = pos.z;
  // One clock reading both judges the glove's presence and dates the pose: a frame 20,000 us old
  // gives a time offset of -0.02 s.
  const int64_t now = static_cast<int64_t>(microtime());
  if (!Glove_Present(hand, now)) {
    // No glove (not yet, or lost): a pose the runtime must not use or
    // extrapolate from.
    velocity[0] = velocity[1] = velocity[2] = 0;
    *time_offset = 0;
    return false;
  }
  *time_offset = -static_cast<double>(now - hand->last_frame_time) / 1e6;
  return true;
}

void Compute_Skeleton(HAND_STATE* hand, double clamped_bends[6], double bends[6],
                      double second_angles[6], double bones[kSkeletonBones][kBoneFields],
                      const S_QUAT* debug_device_rotation) {
  if (!hand) return;
  for (int f = 0; f < 5; ++f) {
    bends[f] = hand->finger_angles[f].x;
    second_angles[f] = hand->finger_angles[f].y;
    // The first half radian counts as open: 0.3 gives 0, 1.2 gives 0.7, and 1.5 or more gives 1.
    clamped_bends[f] = std::clamp(bends[f] - 0.5, 0.0, 1.0);
  }
  bends[5] = hand->thumb_bend;
  second_angles[5] = 0;
  clamped_bends[5] = std::clamp(bends[5] - 0.5, 0.0, 1.0);

  for (int n = 0; n < kSkeletonBones; ++n) {
    BONE_CONF& b = hand->conf->bones[n];
    b.debug_text[0] = 0;
    double* t = bones[n];
    for (int k = 0; k < 4; ++k) t[k] = b.values[k];
    S_QUAT r = b.rotation;
    // A source outside this range leaves the bone at its configured rotation, without scaling or
    // trimming.
    if (b.source >= 0 && b.source <= 99) {
      S_QUAT q = bone_source(hand, b.source);
      // The conjugate reverses the turn. The test precedes change_order, so flip_axis names an
      // axis of the source, while the scales below apply to the reordered components.
      if (b.flip_axis >= 1 && b.flip_axis <= 3 && component(q, b.flip_axis) < b.flip_threshold) {
        q = quat_conj(q);
      }
      if (b.debug) {
        snprintf(b.debug_text, sizeof b.debug_text, "bone %d = %lf %lf %lf %lf - ", n, q.w, q.x,
                 q.y, q.z);
      }
      q.change_order(b.axis_code);
      for (int k = 0; k < 4; ++k) {
        component(q, k) *= b.scale_a[k];
        const double sb = b.scale_b[k];
        // The whole part of scale b picks the gating component and the fraction is the size at
        // which the gate is full; a negative sign inverts it. With 2.5 and y = 0.1 the factor is
        // 0.1 / 0.5 = 0.2, with -2.5 it is 0.8. Components are handled in order w, x, y, z, so a
        // gate on an earlier one sees its already scaled value.
        const double i = std::floor(std::fabs(sb));
        const double f = std::fabs(sb) - i;
        // A whole-number scale b names a gate with an empty range: it gates
        // nothing, where the fraction would divide by zero.
        if (std::fabs(sb) > 0.0001 && i < 4 && f > 0) {
          const double g = std::min(std::fabs(component(q, static_cast<int>(i))), f) / f;
          component(q, k) *= sb > 0 ? g : 1 - g;
        }
      }
      // Scaling breaks the unit length. w is rebuilt from the other three, so its own scale
      // reaches the result only through its sign.
      Complete_Quat_W(&q);
      const S_QUAT base = (b.values[3] > 9 && debug_device_rotation) ? *debug_device_rotation : b.rotation;
      // Order 0 applies the source's turn first and the base after it; any other order swaps them.
      r = b.order == 0 ? mul(base, q) : mul(q, base);
      for (int k = 0; k < 4; ++k) {
        // fmax and fmin return the other operand for a NaN, so a NaN component becomes its lower
        // trim bound instead of reaching the runtime.
        component(r, k) = std::fmin(b.trim_max[k], std::fmax(b.trim_min[k], component(r, k)));
      }
      Complete_Quat_W(&r);
      if (b.debug) {
        append_text(b.debug_text, sizeof b.debug_text, " %lf %lf %lf %lf \n", r.w, r.x, r.y, r.z);
      }
    }
    t[4] = r.w;
    t[5] = r.x;
    t[6] = r.y;
    t[7] = r.z;
  }
}

// A palm tracker that is valid but stale also blocks the wrist tracker, and the body becomes the
// reference. That last branch runs the calibration gesture's hold timer, so calling this has a
// side effect.
double Heading_Pull(HAND_STATE* hand, int64_t now, double* error, bool* from_body) {
  *error = 0;
  *from_body = false;
  DRIVER_CONF* conf = hand->conf;
  const TRACKER_CONF& wrist_tracker = conf->trackers[1];
  const TRACKER_CONF& palm_tracker = conf->trackers[2];
  auto fresh = [now](const TRACKER_CONF& t) {
    return t.valid && now - t.last_good_time < kTrackerFreshUs;
  };
  if (!palm_tracker.valid && fresh(wrist_tracker)) {
    // A heading means little once the measured axis nears the vertical, so both wrist tracker and
    // palm must be roughly level and agree in tilt within 0.6 rad; otherwise no step is made.
    const bool level = hand->wrist_tracker_tilt2 > 0.9 && hand->wrist_tracker_tilt2 < 2.2 &&
                       hand->wrist_tracker_tilt1 < 0.8 && hand->palm_tilt2 > 0.8 &&
                       hand->palm_tilt2 < 2.4 && hand->palm_tilt1 < 0.8 &&
                       std::fabs(hand->wrist_tracker_tilt1 - hand->palm_tilt1) < 0.6 &&
                       std::fabs(hand->wrist_tracker_tilt2 - hand->palm_tilt2) < 0.6;
    if (!level) return 0;
    *error = Wrap_Angle(hand->azimuth - hand->wrist_tracker_yaw);
    return kFastHeadingDivisor;
  }
  if (fresh(palm_tracker)) {
    const BONE_CONF& cal = *conf->calibration_bone;
    double c[4] = {palm_tracker.rotation.w, palm_tracker.rotation.x, palm_tracker.rotation.y,
                   palm_tracker.rotation.z};
    Remap_Axes(c, cal.axis_code);
    // Compute_Driver_Pose multiplies the calibration onto the right of the palm; its conjugate
    // takes it off again, so the y axis below compares with the one azimuth is measured from.
    const S_QUAT q = mul(S_QUAT{c[0], c[1], c[2], c[3]}, quat_conj(cal.rotation));
    const S_VECT v = turned(S_VECT{0, 1, 0}, q);
    // No step when that axis points 0.7 rad (about 40 degrees) or more above or below the
    // horizontal.
    if (std::fabs(std::asin(std::clamp(v.z, -1.0, 1.0))) >= 0.7) return 0;
    *error = Wrap_Angle(hand->azimuth - std::atan2(v.x, v.y));
    return kFastHeadingDivisor;
  }
  *from_body = true;
  *error = Wrap_Angle(hand->azimuth - hand->body_yaw);
  double scalar = 0;
  const bool calibrating = Check_Gesture_Hold(&conf->gesture_calibration, hand->values, &scalar);
  // The large divisor all but stops the pull: even an error of pi moves the yaw by about 5e-8 rad
  // per frame.
  return (calibrating || hand->activity_seconds < kFastHeadingSeconds) ? kFastHeadingDivisor : 62500000.0;
}

void Hand_State_Frame(HAND_STATE* hand, char* debug_text, MOTION_DATA* m) {
  if (debug_text) debug_text[0] = 0;
  if (!hand) return;
  DRIVER_CONF* conf = hand->conf;
  const int64_t now = static_cast<int64_t>(microtime());
  double e = 0;
  bool from_body = false;
  const double divisor = Heading_Pull(hand, now, &e, &from_body);
  double d = divisor != 0 ? e / divisor : 0;
  // Done after the error was taken against the old body yaw; the next pose starts from the
  // headset's yaw.
  if (from_body) hand->body_yaw = hand->headset_yaw;
  if (std::isnan(d)) d = 0;
  // The azimuth it steps towards moves only with the hand's frames: a step
  // per runtime frame would run on (and wrap) while no frame comes.
  if (hand->last_frame_time == hand->yaw_step_time) d = 0;
  hand->yaw_step_time = hand->last_frame_time;
  // azimuth is atan2(x, y), which falls as the turn about z grows, so adding a share of the error
  // reduces it. At divisor 25 an error of 0.5 steps 0.02, while 1 would step 0.04 and is held to
  // 0.0314.
  hand->yaw_correction += std::clamp(d, -kMaxYawStep, kMaxYawStep);
  if (std::fabs(hand->yaw_correction) > kYawResetLimit) hand->yaw_correction = 0;

  // The runtime's frame never waits for the engine: while a long engine
  // operation holds proc_mutex, triggered gestures and matched rules keep
  // their state and play in a later frame.
  if (m) {
    std::unique_lock<RecursiveLock> lock(proc_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      for (INPUT_SLOT& slot : conf->inputs) Play_Input_Effect(hand, &slot.on_gesture, m);
      for (HAPTIC_BIND& rule : conf->haptic_binds) Play_Bind_Effect(hand, &rule, m);
    }
  }

  const int first = conf->debug_values[0];
  // The first entry is also the switch: out of range, it silences the whole line, whereas a later
  // bad entry is merely skipped.
  if (hand->values_log && (conf->debug_flags & 1) && first >= 0 && first < kHandValues) {
    fprintf(hand->values_log, "values (%d:%d)", 0, 0);
    for (int i = 0; i < kHandValues; ++i) {
      const int v = conf->debug_values[i];
      if (v >= 0 && v < kHandValues) fprintf(hand->values_log, " %d:%10.5lf ", v, hand->values[v]);
    }
    fprintf(hand->values_log, "\n");
  }
}
