#include "hand_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calib_history.h"
#include "clock.h"
#include "instance_records.h"
#include "joint_constraints.h"

namespace {

// The engine's angle constants; degrees and radians are converted with them
// so that every program reporting these angles gives the same bits.
constexpr double kDegToRad = kPi / 180;
constexpr double kRadToDeg = 180 / kPi;

// Gesture step gains per second: the fast values settle within a 30 ms step,
// wrist and shoulder move 12.5 times their step.
constexpr double kMaxGestStep = 0.03;
constexpr double kFastGain = 33.333333333333336;
constexpr double kSlowGain = 12.5;

S_VECT rotated_axis(S_QUAT* q, double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  Rotate_Vector(&v, q);
  return v;
}

// One sensor's angles and angular speed. Leaves everything as
// it was when the orientation is not usable.
void sensor_angles(MOTION_DATA* m, int k, const double counts[kSensors], double hand_sign) {
  Interp_Finger_Angles(m, k);
  S_QUAT q = k == 0 ? m->calibrated_quat[0] : m->relative_quat[k];
  if (!quat_finite(q)) return;
  const S_VECT ex = rotated_axis(&q, 1, 0, 0);
  const S_VECT ey = rotated_axis(&q, 0, 1, 0);
  const S_VECT ez = rotated_axis(&q, 0, 0, 1);
  if (!vect_finite(ex) || !vect_finite(ey) || !vect_finite(ez)) return;

  const double a1 = std::atan2(ey.z, ey.y) * kRadToDeg;
  const double s = ex.x > 0 ? 1.0 : (ex.x < 0 ? -1.0 : 0.0);
  const double a2 = -std::atan2(ex.y, s * std::sqrt(ex.x * ex.x + ex.z * ex.z)) * kRadToDeg;

  S_VECT angles;
  if (k == 0) {
    // Kept in single precision as the glove's clients have always seen it.
    // A rotated unit axis can come out a rounding step longer than 1.
    float t = std::asin(static_cast<float>(std::clamp(std::fabs(ex.z), 0.0, 1.0)));
    if (ez.z < 0) t = static_cast<float>(kPi - static_cast<double>(t));
    angles.set(0, 0, static_cast<double>(t));
  } else if (k == 1 || k == 8) {
    angles.set(0, hand_sign * a2 * kDegToRad, a1 * kDegToRad);
  } else if (k == 2 || k == 7) {
    const double b1 = std::atan2(hand_sign * ey.x, ey.y + 0.1) * kRadToDeg;
    const double b2 =
        std::clamp(std::atan2(ey.z, std::sqrt(ey.x * ey.x + ey.y * ey.y)) * kRadToDeg, -40.0, 100.0);
    angles.set(0, b2 * kDegToRad, b1 * kDegToRad);
  } else {
    double b = a1;
    if (b < -120) b = 170;  // bent past the vertical: fully bent
    b = std::clamp(b, -30.0, 170.0);
    const double p = std::clamp(a2, -30.0, 30.0);
    angles.set(0, p / (std::fabs(b) / 30 + 1) * hand_sign * kDegToRad, b * kDegToRad);
  }
  if (!vect_finite(angles)) return;
  m->joint_angles[k] = angles;

  double d = angles.z - m->state.angle_prev[k];
  if (d < -kPi) d += kTwoPi;
  if (d > kPi) d -= kTwoPi;
  m->state.angle_prev[k] = angles.z;
  if (counts[k] > 0) {
    double& speed = m->state.angle_speed[k];
    const double next = speed + (d * m->state.rate_hz[k] / counts[k] - speed) * 0.5;
    if (std::isfinite(next)) speed = next;
  }
}

// A share of the pending heading correction for every sensor and the
// central history.
void apply_heading_correction(MOTION_DATA* m) {
  double& corr = m->state.yaw_correction;
  if (corr == 0) return;
  if (!std::isfinite(corr)) {
    corr = 0;
    return;
  }
  for (int i = 0; i < kSensors; ++i) {
    corr /= 50;
    if (corr == 0) continue;  // a share too small to represent
    // The same turn for the sensor and every history entry: its sine and
    // cosine once.
    S_QUAT turn = yaw_turn(corr);
    Mult_Quat_Norm(&turn, &m->sensor_quat[i], &m->sensor_quat[i]);
    for (int h = 0; h < kHistoryEntries; ++h) {
      S_QUAT* q = &m->calib_history.central[h];
      Mult_Quat_Norm(&turn, q, q);
    }
    Calib_History_Changed(&m->calib_history, -1);
  }
  corr = 0;
}

void update_gestures(MOTION_DATA* m) {
  const uint64_t now = microtime();
  // Unsigned: the first run (hand_time 0) and a clock that stepped back both
  // give a long step, which the limit turns into a settled value.
  double dt = static_cast<double>(now - m->state.hand_time) / 1000000.0;
  dt = std::clamp(dt, 0.0, kMaxGestStep);
  m->state.hand_time = now;
  const double g1 = dt * kFastGain;
  const double g2 = dt * kSlowGain;
  const S_VECT* ja = m->joint_angles;
  const double source[10] = {ja[0].z, ja[1].z, ja[2].x, ja[3].z, ja[4].z,
                             ja[5].z, ja[6].z, ja[7].z, ja[8].z, ja[7].y};
  const double gain[10] = {g1, g2, g1, g1, g1, g1, g1, g1, g2, g1};
  for (int i = 0; i < 10; ++i) {
    double& g = m->state.gests[i];
    const double next = g + (source[i] - g) * gain[i];
    if (std::isfinite(next)) {
      g = next;
    } else if (std::isfinite(source[i])) {
      g = source[i];  // a value spoilt elsewhere restarts from its source
    }
  }
}

}  // namespace

double Thumb_Bend(double w) {
  if (std::isnan(w)) return 0;
  // A normalised w can exceed 1 by a rounding step; acos would give NaN.
  const double bend = 2 * std::acos(std::clamp(w, -1.0, 1.0));
  return bend > kMaxThumbBend ? kMaxThumbBend : bend;
}

void Smooth_Finger_Bases(MOTION_DATA* m) {
  for (int k = 3; k <= 6; ++k) {
    const S_QUAT t = quat_mul_norm(quat_conj(m->calibrated_quat[0]), m->calibrated_quat[k]);
    if (!quat_finite(t)) continue;
    if (t.x > 0.8) {
      S_QUAT& ref = m->bend_ref_quat[k];
      if (ref.x == 0 || !quat_finite(ref)) {
        ref = t;
      } else {
        ref.w += 0.05 * (t.w - ref.w);
        ref.x += 0.05 * (t.x - ref.x);
        ref.y += 0.05 * (t.y - ref.y);
        ref.z += 0.05 * (t.z - ref.z);
      }
    }
    m->relative_quat[k] = t;
  }
}

void Interp_Finger_Angles(MOTION_DATA* m, int k) {
  if (k < 0 || k >= kSensors) return;
  const S_QUAT& a = m->bend_ref_quat[k];
  if (a.x == 0 || !quat_finite(a)) return;
  S_QUAT r = m->relative_quat[k];
  // A finger bent backwards is worked on from the other side, so that the
  // share of bending stays positive.
  const bool mirrored = r.x < -0.5;
  if (mirrored) r = quat_conj(r);
  const double f = r.x / a.x;
  r.y -= a.y * f;
  r.z -= a.z * f;
  if (mirrored) r = quat_conj(r);
  Norm_Quat_Sign(&r);
  if (quat_finite(r)) m->relative_quat[k] = r;
}

void Update_Hand_Model(MOTION_DATA* m, const double counts[kSensors]) {
  if (m == nullptr || counts == nullptr) return;
  const INSTANCE_DATA* inst = m->instance;
  const int finger_correction = inst ? inst->finger_correction : 0;
  const int hand_kind = inst ? inst->hand_kind : 0;
  const double hand_sign = inst ? static_cast<double>(inst->hand_sign) : 0.0;

  if (m->state.calib_state == 2 && finger_correction > 0) {
    apply_heading_correction(m);
    Smooth_Finger_Bases(m);
    Apply_Joint_Constraints(m, finger_correction, hand_kind);
  }

  for (int i = 0; i < kSensors; ++i) {
    S_QUAT q;
    Mult_Quat_Norm(&m->smooth_quat[i], &m->offsets[i], &q);
    if (quat_finite(q)) m->smoothed_quat[i] = q;
  }

  for (int j = 0; j < kSensors; ++j) {
    // The calibrated orientation seen from the palm (the palm's from the wrist).
    const S_QUAT rel = quat_mul_norm(quat_conj(m->calibrated_quat[j == 0 ? 1 : 0]), m->calibrated_quat[j]);
    if (quat_finite(rel)) m->relative_quat[j] = rel;
    S_QUAT d = quat_mul(m->relative_quat[j], quat_conj(m->sensor_quat[j]));
    S_VECT acc = m->lin_accel[j];
    Rotate_Vector(&acc, &d);
    if (vect_finite(acc)) m->hand_accel[j] = acc;
  }

  for (int k = 0; k < kSensors; ++k) sensor_angles(m, k, counts, hand_sign);

  const S_QUAT thumb = quat_mul_norm(quat_conj(m->relative_quat[7]), m->relative_quat[2]);
  if (quat_finite(thumb)) {
    m->thumb_rel = thumb;
    m->joint_angles[2].x = Thumb_Bend(thumb.w);
  }

  update_gestures(m);

  if (inst && inst->shoulder_simulation && !m->state.sensor_alive[8]) {
    m->calibrated_quat[8] = S_QUAT();
  }

  if (vect_finite(m->palm_motion.velocity)) m->palm_speed = m->palm_motion.velocity;
  if (vect_finite(m->palm_motion.position)) m->palm_position = m->palm_motion.position;
}
