#pragma once
// The true motion of the simulated hand: a script of poses over time, and the
// orientation of every body segment that carries a sensor, in the world frame
// (z up), at any time t.
//
// Segment frames. Every segment (back of the hand, forearm, upper arm, each
// finger and thumb segment) has the same frame while the arm is in the
// reference pose: hand flat with the palm down, fingers straight, forearm
// and upper arm level and pointing the same way. In that pose
//   z points up, out of the back of the hand,
//   y points from the fingertips towards the wrist (the fingers point to -y),
//   x = y cross z.
// A finger bend is a turn of the finger about its own x axis, positive when
// the fingertip moves towards the palm; a spread is a turn about z.
//
// Slots are those of the engine: 0 back of the hand, 1 wrist module
// (forearm), 2 thumb tip, 3 index, 4 middle, 5 ring, 6 little finger,
// 7 thumb base, 8 shoulder module (upper arm).
//
// The chain, each turn applied in the frame of the segment before it:
//   upper arm   = Rz(yaw) Rx(upper_pitch)
//   forearm     = upper arm  Rx(elbow) Ry(forearm_roll)
//   hand        = forearm    Rx(wrist_bend) Rz(wrist_side)
//   finger k    = hand       Rz(spread[k]) Rx(bend[k])        k = 3..6
//   thumb base  = hand       Rz(spread[7]) Rx(bend[7])
//   thumb tip   = thumb base Rx(bend[2])
// Every sensor moves with one rigid translation of the whole arm (the shake);
// turning segments add no lever-arm acceleration.
#include <vector>

#include "quat.h"

namespace glove_sim {

constexpr int kSimSlots = 9;
constexpr double kSimPi = 3.14159265358979323846;
constexpr double kSimGravity = 9.81;  // m/s^2, as the engine converts g

enum SimSlot {
  kSlotHand = 0,
  kSlotWrist = 1,
  kSlotThumbTip = 2,
  kSlotIndex = 3,
  kSlotMiddle = 4,
  kSlotRing = 5,
  kSlotLittle = 6,
  kSlotThumbBase = 7,
  kSlotShoulder = 8
};

// Angles in radians.
struct HAND_POSE {
  double yaw = 0;           // heading of the whole arm about the world vertical
  double upper_pitch = 0;   // upper arm about its x axis
  double elbow = 0;         // forearm against the upper arm, about x
  double forearm_roll = 0;  // forearm about its long axis (y)
  double wrist_bend = 0;    // hand against the forearm, about x
  double wrist_side = 0;    // hand against the forearm, about z
  // Per slot: bend of fingers 3..6 and the thumb base 7 against the hand;
  // bend[2] is the thumb tip against the thumb base. Other entries unused.
  double bend[kSimSlots] = {};
  // Per slot: spread of fingers 3..6 and the thumb base 7. Others unused.
  double spread[kSimSlots] = {};
};

struct HAND_KEY {
  double t = 0;  // seconds
  HAND_POSE pose;
};

// An oscillation laid over the keyed poses: the whole arm moves up and down
// by amp_m and the forearm rolls by amp_rad, both as sin(2 pi f (t - start)),
// faded in and out over ramp seconds at either end.
struct HAND_SHAKE {
  double start = 0;
  double end = 0;
  double freq_hz = 0;
  double amp_m = 0;
  double amp_rad = 0;
  double ramp = 0.3;
};

// Keys must be in ascending time. Between two keys every angle moves with a
// cosine ease, so angular rates are continuous and zero at each key. Before
// the first key the first pose holds; after the last key the last pose holds,
// or, with loop set, the script starts over (its length is the last key's
// time; scripts meant to loop end in the pose they start with).
struct HAND_SCENARIO {
  std::vector<HAND_KEY> keys;
  std::vector<HAND_SHAKE> shakes;
  bool loop = false;
};

struct HAND_TRUTH {
  double t = 0;
  HAND_POSE pose;
  S_QUAT segment[kSimSlots];    // segment frame to world
  S_VECT lin_accel;             // world frame, m/s^2, gravity not included
  S_VECT position;              // world frame, metres, from the shake only
};

// The scripted timeline (see sim_hand.cpp for the table); loops.
void hand_scenario_default(HAND_SCENARIO* s);
// One pose held for ever.
void hand_scenario_still(HAND_SCENARIO* s, const HAND_POSE& pose);
// Time of the last key (0 without keys).
double hand_scenario_length(const HAND_SCENARIO* s);

// The pose at time t, shakes included.
void hand_pose_at(const HAND_SCENARIO* s, double t, HAND_POSE* pose);
// Segment orientations of a pose (normalised, w >= 0).
void hand_segments(const HAND_POSE& pose, S_QUAT seg[kSimSlots]);
// One segment's orientation at time t.
S_QUAT hand_segment_at(const HAND_SCENARIO* s, double t, int slot);
// Everything at time t.
void hand_truth_at(const HAND_SCENARIO* s, double t, HAND_TRUTH* out);
// World position and linear acceleration of the arm at time t.
void hand_motion_at(const HAND_SCENARIO* s, double t, S_VECT* position, S_VECT* lin_accel);

// Small quaternion helpers shared by the simulator.
S_QUAT sim_quat_axis(double ax, double ay, double az, double angle);
S_QUAT sim_quat_mul(const S_QUAT& a, const S_QUAT& b);
S_QUAT sim_quat_conj(const S_QUAT& q);
// Rotation vector (axis times angle, radians) of a unit quaternion, taking
// the shorter way.
S_VECT sim_quat_log(const S_QUAT& q);
// q v q*.
S_VECT sim_rotate(const S_QUAT& q, const S_VECT& v);
// q normalised, with w >= 0 (a zero q stays as it is).
S_QUAT sim_quat_unit(S_QUAT q);
double sim_deg(double degrees);

}  // namespace glove_sim
