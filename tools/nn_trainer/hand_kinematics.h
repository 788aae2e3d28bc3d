#pragma once
// A kinematic left hand for training and checking the pose network: joint
// angles in, the finger orientations the hand model would report and the
// fifteen bones the network should give back out. Header-only so the tests
// can build the same poses without linking the trainer.
//
// Frames: every segment shares the back of the hand's frame when the hand is
// flat, fingers straight and the thumb alongside the index (the calibration
// pose, where every relative orientation is the identity): x across the hand
// (the thumb is on the -x side of a left hand), y along the fingers towards
// the wrist, z out of the back of the hand. A finger curls by a positive turn
// about x.
//
// Fingers (index to little): a spread turn about z at the knuckle, then the
// knuckle, middle and last joint bend about x. The sensor rides on the middle
// segment, so it sees spread, knuckle and middle joint together. One curl
// value drives the three bends the way a hand closes (the knuckle leads, the
// last joint follows the middle one), which is what makes the split of the
// sensor's bend into three joints learnable.
//
// Thumb: its base turns out of the palm plane (spread: away from the index
// and down in front of the palm, with the roll that comes with opposing) and
// all three thumb joints flex about an axis tilted 45 degrees between x and
// z, so a curling thumb moves across and in front of the palm. Sensor 7 rides
// on the first thumb segment past the base, sensor 2 on the last one, so
// thumb_rel is the last joint alone.
#include <cmath>
#include <cstdint>

#include "quat.h"
#include "random.h"

namespace hand_kin {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

struct HAND_JOINTS {
  double thumb_spread = 0;  // -0.2 .. 1
  double thumb_curl = 0;    // -0.1 .. 1
  double thumb_tip = 0;     // last thumb joint, degrees, -15 .. 80
  double curl[4] = {};      // index .. little, -0.2 .. 1 (1 a fist)
  double spread[4] = {};    // degrees about z at the knuckle, -20 .. 20
};

// What the hand model reports for these joints (w >= 0 after normalising).
struct HAND_READING {
  S_QUAT thumb_base;  // relative_quat[7]
  S_QUAT thumb_rel;   // thumb_rel
  S_QUAT fingers[4];  // relative_quat[3..6]
};

inline S_QUAT axis_turn(double ax, double ay, double az, double degrees) {
  const double h = degrees * kDeg / 2;
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double s = std::sin(h) / n;
  S_QUAT q;
  q.w = std::cos(h);
  q.x = ax * s;
  q.y = ay * s;
  q.z = az * s;
  return q;
}

// The thumb's flexion axis in its own segment frame.
inline S_QUAT thumb_flex(double degrees) { return axis_turn(1, 0, 1, degrees); }

// Finger joint bends in degrees from the curl value.
inline void finger_bends(double curl, double* knuckle, double* middle, double* last) {
  const double c = curl > 0 ? curl : 0;
  *knuckle = 80.0 * curl;
  *middle = 100.0 * std::pow(c, 1.25);
  *last = 0.7 * *middle;
}

// bones[3 f + j] as the network reports them (see pose_network.h).
inline void hand_pose(const HAND_JOINTS& h, HAND_READING* r, S_QUAT bones[15]) {
  const double s = h.thumb_spread, t = h.thumb_curl;
  const S_QUAT spread = quat_mul(axis_turn(0, 0, 1, -25.0 * s), axis_turn(1, 0, 0, 30.0 * s));
  const S_QUAT base = quat_mul(quat_mul(spread, axis_turn(0, 1, 0, 20.0 * s)), thumb_flex(20.0 * t));
  const S_QUAT knuckle = thumb_flex(55.0 * t);
  const S_QUAT tip = thumb_flex(h.thumb_tip);
  bones[0] = quat_norm(base);
  bones[1] = quat_norm(knuckle);
  bones[2] = quat_norm(tip);
  const S_QUAT seg1 = quat_mul(base, knuckle);
  const S_QUAT seg2 = quat_mul(seg1, tip);
  r->thumb_base = quat_norm(seg1);
  r->thumb_rel = quat_mul_norm(quat_conj(r->thumb_base), quat_norm(seg2));
  for (int f = 0; f < 4; ++f) {
    double k = 0, m = 0, l = 0;
    finger_bends(h.curl[f], &k, &m, &l);
    const S_QUAT b0 = quat_mul(axis_turn(0, 0, 1, h.spread[f]), axis_turn(1, 0, 0, k));
    const S_QUAT b1 = axis_turn(1, 0, 0, m);
    bones[3 * (f + 1)] = quat_norm(b0);
    bones[3 * (f + 1) + 1] = quat_norm(b1);
    bones[3 * (f + 1) + 2] = quat_norm(axis_turn(1, 0, 0, l));
    r->fingers[f] = quat_mul_norm(b0, b1);
  }
}

// The same hand seen as a right hand: mirrored across x.
inline S_QUAT mirror(const S_QUAT& q) { return S_QUAT{q.w, q.x, -q.y, -q.z}; }

// Uniform in [lo, hi) from two 15-bit draws.
inline double uniform(uint32_t* state, double lo, double hi) {
  const int a = qx5_rand_r(state);
  const int b = qx5_rand_r(state);
  return lo + (hi - lo) * (static_cast<double>(a) * 32768.0 + b) / 1073741824.0;
}

// A random hand: half the time every finger moves on its own, half the time
// they share one curl with a little scatter (fists, open hands, grips). The
// shared curl reaches a little past 1 and is cut there, so full fists are
// frequent: near a 180 degree bend the sensor tells little apart and the
// network needs the extra examples.
inline void random_joints(uint32_t* state, HAND_JOINTS* h) {
  h->thumb_spread = uniform(state, -0.2, 1.0);
  h->thumb_curl = uniform(state, -0.1, 1.0);
  h->thumb_tip = uniform(state, -15.0, 80.0);
  const bool together = uniform(state, 0, 1) < 0.5;
  const double common = uniform(state, -0.2, 1.15);
  for (int f = 0; f < 4; ++f) {
    double c = together ? common + uniform(state, -0.15, 0.15) : uniform(state, -0.2, 1.0);
    c = c < -0.2 ? -0.2 : (c > 1.0 ? 1.0 : c);
    h->curl[f] = c;
    h->spread[f] = uniform(state, -20.0, 20.0);
  }
}

// A small random turn (each axis uniform within +-degrees): sensor noise.
inline S_QUAT jitter(uint32_t* state, double degrees) {
  const double x = uniform(state, -degrees, degrees);
  const double y = uniform(state, -degrees, degrees);
  const double z = uniform(state, -degrees, degrees);
  const double a = std::sqrt(x * x + y * y + z * z);
  if (a < 1e-12) return S_QUAT{};
  return axis_turn(x, y, z, a);
}

// Turn between two orientations in degrees, q and -q alike.
inline double angle_between(const S_QUAT& a, const S_QUAT& b) {
  double d = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
  if (d > 1) d = 1;
  return 2.0 * std::acos(d) / kDeg;
}

}  // namespace hand_kin
