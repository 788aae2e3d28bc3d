#include "sim_hand.h"

#include <cmath>

namespace glove_sim {

double sim_deg(double degrees) { return degrees * kSimPi / 180.0; }

S_QUAT sim_quat_axis(double ax, double ay, double az, double angle) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  S_QUAT q;
  if (n <= 0) return q;
  const double s = std::sin(angle / 2) / n;
  q.w = std::cos(angle / 2);
  q.x = ax * s;
  q.y = ay * s;
  q.z = az * s;
  return q;
}

// The simulated glove keeps its own quaternion algebra: it is the truth the
// engine's results are checked against, so it must not share the engine's.
S_QUAT sim_quat_mul(const S_QUAT& a, const S_QUAT& b) {
  S_QUAT r;
  r.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
  r.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
  r.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
  r.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
  return r;
}

S_QUAT sim_quat_conj(const S_QUAT& q) {
  S_QUAT r;
  r.w = q.w;
  r.x = -q.x;
  r.y = -q.y;
  r.z = -q.z;
  return r;
}

S_VECT sim_quat_log(const S_QUAT& q) {
  S_QUAT u = q;
  if (u.w < 0) u = S_QUAT{-u.w, -u.x, -u.y, -u.z};
  const double s = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
  S_VECT v;
  if (s < 1e-300) return v;
  // atan2 keeps full precision for the tiny turns between two samples.
  const double angle = 2 * std::atan2(s, u.w);
  const double k = angle / s;
  v.x = u.x * k;
  v.y = u.y * k;
  v.z = u.z * k;
  return v;
}

S_VECT sim_rotate(const S_QUAT& q, const S_VECT& v) {
  const S_QUAT p{0, v.x, v.y, v.z};
  const S_QUAT r = sim_quat_mul(sim_quat_mul(q, p), sim_quat_conj(q));
  S_VECT out;
  out.x = r.x;
  out.y = r.y;
  out.z = r.z;
  return out;
}

S_QUAT sim_quat_unit(S_QUAT q) {
  const double n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (n > 0) {
    q.w /= n;
    q.x /= n;
    q.y /= n;
    q.z /= n;
  }
  if (q.w < 0) q = S_QUAT{-q.w, -q.x, -q.y, -q.z};
  return q;
}

namespace {

S_QUAT rx(double a) { return sim_quat_axis(1, 0, 0, a); }
S_QUAT ry(double a) { return sim_quat_axis(0, 1, 0, a); }
S_QUAT rz(double a) { return sim_quat_axis(0, 0, 1, a); }

double mix(double a, double b, double e) { return a + (b - a) * e; }

void mix_pose(const HAND_POSE& a, const HAND_POSE& b, double e, HAND_POSE* out) {
  out->yaw = mix(a.yaw, b.yaw, e);
  out->upper_pitch = mix(a.upper_pitch, b.upper_pitch, e);
  out->elbow = mix(a.elbow, b.elbow, e);
  out->forearm_roll = mix(a.forearm_roll, b.forearm_roll, e);
  out->wrist_bend = mix(a.wrist_bend, b.wrist_bend, e);
  out->wrist_side = mix(a.wrist_side, b.wrist_side, e);
  for (int k = 0; k < kSimSlots; ++k) {
    out->bend[k] = mix(a.bend[k], b.bend[k], e);
    out->spread[k] = mix(a.spread[k], b.spread[k], e);
  }
}

double local_time(const HAND_SCENARIO* s, double t) {
  if (t < 0) t = 0;
  const double len = hand_scenario_length(s);
  if (s->loop && len > 0) t = std::fmod(t, len);
  return t;
}

// 0 outside the shake, 1 in its middle, a smoothstep over the ramps.
double envelope(const HAND_SHAKE& k, double t) {
  if (t <= k.start || t >= k.end) return 0;
  const double r = k.ramp > 0 ? k.ramp : 1e-9;
  double e = 1;
  const double in = (t - k.start) / r, out = (k.end - t) / r;
  if (in < 1) e = in * in * (3 - 2 * in);
  if (out < 1) e = std::fmin(e, out * out * (3 - 2 * out));
  return e;
}

double shake_wave(const HAND_SHAKE& k, double t) {
  return envelope(k, t) * std::sin(2 * kSimPi * k.freq_hz * (t - k.start));
}

// Height of the arm from all shakes at local time t.
double shake_height(const HAND_SCENARIO* s, double t) {
  double z = 0;
  for (const HAND_SHAKE& k : s->shakes) z += k.amp_m * shake_wave(k, t);
  return z;
}

void keyed_pose(const HAND_SCENARIO* s, double t, HAND_POSE* pose) {
  *pose = HAND_POSE{};
  const size_t n = s->keys.size();
  if (n == 0) return;
  if (t <= s->keys[0].t) {
    *pose = s->keys[0].pose;
    return;
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    const HAND_KEY& a = s->keys[i];
    const HAND_KEY& b = s->keys[i + 1];
    if (t < b.t) {
      const double span = b.t - a.t;
      const double f = span > 0 ? (t - a.t) / span : 1;
      mix_pose(a.pose, b.pose, (1 - std::cos(kSimPi * f)) / 2, pose);
      return;
    }
  }
  *pose = s->keys[n - 1].pose;
}

}  // namespace

// The default script, 30 s, looping. Angles in degrees.
//
//   time (s)    motion
//    0 -  3     rest in the reference pose
//    3 -  5     hand and forearm rise by 45 deg (elbow -45: fingertips up)
//    5 -  7     held up
//    7 -  9     back down
//    9 - 10     rest
//   10 - 12     slow turn about the vertical to yaw +90
//   12 - 14     and back to 0
//   14 - 16     forearm rolls +60 while the wrist bends +30
//   16 - 18     back to the reference pose
//   18 - 20     fingers bend: index 90, middle 60, ring 30, little 10,
//               thumb base 30, thumb tip 45 (against the thumb base)
//   20 - 22     held
//   22 - 24     fingers straighten and spread: index +10, ring -8,
//               little -15, thumb base +20
//   24 - 25     held
//   25 - 26     back to the reference pose
//   26.5 - 28.5 shake: 3 Hz, 3 cm up and down, forearm roll +-15 deg
//   28.5 - 30   rest
void hand_scenario_default(HAND_SCENARIO* s) {
  *s = HAND_SCENARIO{};
  const HAND_POSE rest;
  auto key = [s](double t, const HAND_POSE& p) {
    HAND_KEY k;
    k.t = t;
    k.pose = p;
    s->keys.push_back(k);
  };
  key(0, rest);
  key(3, rest);
  HAND_POSE up = rest;
  up.elbow = sim_deg(-45);
  key(5, up);
  key(7, up);
  key(9, rest);
  key(10, rest);
  HAND_POSE turned = rest;
  turned.yaw = sim_deg(90);
  key(12, turned);
  key(14, rest);
  HAND_POSE rolled = rest;
  rolled.forearm_roll = sim_deg(60);
  rolled.wrist_bend = sim_deg(30);
  key(16, rolled);
  key(18, rest);
  HAND_POSE bent = rest;
  bent.bend[kSlotIndex] = sim_deg(90);
  bent.bend[kSlotMiddle] = sim_deg(60);
  bent.bend[kSlotRing] = sim_deg(30);
  bent.bend[kSlotLittle] = sim_deg(10);
  bent.bend[kSlotThumbBase] = sim_deg(30);
  bent.bend[kSlotThumbTip] = sim_deg(45);
  key(20, bent);
  key(22, bent);
  HAND_POSE spread = rest;
  spread.spread[kSlotIndex] = sim_deg(10);
  spread.spread[kSlotRing] = sim_deg(-8);
  spread.spread[kSlotLittle] = sim_deg(-15);
  spread.spread[kSlotThumbBase] = sim_deg(20);
  key(24, spread);
  key(25, spread);
  key(26, rest);
  key(30, rest);
  HAND_SHAKE shake;
  shake.start = 26.5;
  shake.end = 28.5;
  shake.freq_hz = 3;
  shake.amp_m = 0.03;
  shake.amp_rad = sim_deg(15);
  shake.ramp = 0.3;
  s->shakes.push_back(shake);
  s->loop = true;
}

void hand_scenario_still(HAND_SCENARIO* s, const HAND_POSE& pose) {
  *s = HAND_SCENARIO{};
  HAND_KEY k;
  k.pose = pose;
  s->keys.push_back(k);
}

double hand_scenario_length(const HAND_SCENARIO* s) {
  return s->keys.empty() ? 0 : s->keys.back().t;
}

void hand_pose_at(const HAND_SCENARIO* s, double t, HAND_POSE* pose) {
  const double lt = local_time(s, t);
  keyed_pose(s, lt, pose);
  for (const HAND_SHAKE& k : s->shakes) pose->forearm_roll += k.amp_rad * shake_wave(k, lt);
}

void hand_segments(const HAND_POSE& p, S_QUAT seg[kSimSlots]) {
  const S_QUAT upper = sim_quat_mul(rz(p.yaw), rx(p.upper_pitch));
  const S_QUAT fore = sim_quat_mul(sim_quat_mul(upper, rx(p.elbow)), ry(p.forearm_roll));
  const S_QUAT hand = sim_quat_mul(sim_quat_mul(fore, rx(p.wrist_bend)), rz(p.wrist_side));
  seg[kSlotHand] = sim_quat_unit(hand);
  seg[kSlotWrist] = sim_quat_unit(fore);
  seg[kSlotShoulder] = sim_quat_unit(upper);
  for (int k = kSlotIndex; k <= kSlotLittle; ++k)
    seg[k] = sim_quat_unit(sim_quat_mul(hand, sim_quat_mul(rz(p.spread[k]), rx(p.bend[k]))));
  const S_QUAT thumb = sim_quat_mul(
      hand, sim_quat_mul(rz(p.spread[kSlotThumbBase]), rx(p.bend[kSlotThumbBase])));
  seg[kSlotThumbBase] = sim_quat_unit(thumb);
  seg[kSlotThumbTip] = sim_quat_unit(sim_quat_mul(thumb, rx(p.bend[kSlotThumbTip])));
}

S_QUAT hand_segment_at(const HAND_SCENARIO* s, double t, int slot) {
  HAND_POSE pose;
  hand_pose_at(s, t, &pose);
  S_QUAT seg[kSimSlots];
  hand_segments(pose, seg);
  return seg[slot < 0 || slot >= kSimSlots ? 0 : slot];
}

void hand_motion_at(const HAND_SCENARIO* s, double t, S_VECT* position, S_VECT* lin_accel) {
  const double lt = local_time(s, t);
  const double h = 1e-3;
  const double z0 = shake_height(s, lt);
  if (position) *position = S_VECT{0, 0, z0};
  if (lin_accel) {
    // The height is a smooth closed form; its central second difference is
    // exact to far below the accelerometer's resolution.
    const double za = shake_height(s, lt - h), zb = shake_height(s, lt + h);
    *lin_accel = S_VECT{0, 0, (za - 2 * z0 + zb) / (h * h)};
  }
}

void hand_truth_at(const HAND_SCENARIO* s, double t, HAND_TRUTH* out) {
  out->t = t;
  hand_pose_at(s, t, &out->pose);
  hand_segments(out->pose, out->segment);
  hand_motion_at(s, t, &out->position, &out->lin_accel);
}

}  // namespace glove_sim
