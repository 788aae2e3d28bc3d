#pragma once
// The hand model: once per glove frame, after fusion and calibration, the
// nine calibrated sensor orientations become what clients see of the hand:
// each sensor's orientation relative to the back of the hand, bend and
// spread per finger, the two thumb angles and the thumb bend, the wrist and
// shoulder angles, their angular speeds, the hand-frame acceleration of every
// sensor and ten smoothed gesture values. On a calibrated glove it first
// applies a pending heading correction and runs the joint constraints.
//
// Frames. A sensor frame with the hand flat, palm down, fingers straight:
// z up out of the back of the hand, y from the fingertips towards the wrist,
// x = y cross z. A finger bend is a turn about the finger's x axis, positive
// when the fingertip moves towards the palm.
//
// joint_angles, radians, per sensor:
//   0 palm:             (0, 0, tilt)  tilt = asin(|ex.z|), pi - that when the
//                       palm's z axis points down (single precision)
//   1 wrist, 8 shoulder: (0, hand_sign * side, bend)
//   2, 7 thumb:         (0, elevation, hand_sign-mirrored direction); after the
//                       frame, entry 2's x holds the thumb bend (angle between
//                       the two thumb sensors, at most 100 degrees)
//   3..6 fingers:       (0, spread / (|bend| / 30 deg + 1) * hand_sign, bend)
//                       with bend in [-30, 170] and spread in [-30, 30] deg
// where, for the sensor's orientation Q (calibrated_quat[0] for the palm,
// relative_quat[k] otherwise) and ex, ey, ez its rotated unit axes,
//   bend = atan2(ey.z, ey.y), side = -atan2(ex.y, sign(ex.x) * |ex.xz|).
//
// Soundness. Every value written into the motion state is finite: arguments
// of acos and asin are clamped to [-1, 1]; a result that would not be finite
// (a non-finite input orientation, a sample rate of 0, a counts entry that is
// not a positive number) leaves the member at its previous value; a pending
// heading correction that is not finite is dropped. Angular speeds come from
// the sample counts and rates, never from the clock, and the gesture step is
// limited to 0 .. 30 ms whatever the clock does.
//
// Runs on the frame thread under proc_mutex; takes no lock, never allocates.
#include "motion_records.h"

// Largest thumb bend reported, radians (100 degrees).
constexpr double kMaxThumbBend = 1.7453292519944446;

// The thumb bend, 2 acos(w) of the thumb's relative orientation, radians,
// at most kMaxThumbBend. A w a rounding step beyond +-1 counts as +-1; a w
// that is not a number gives 0.
double Thumb_Bend(double w);

// One frame. counts: the number of new samples of each sensor in this frame
// (0 when the sensor sent nothing); it scales the angular speeds.
void Update_Hand_Model(MOTION_DATA* m, const double counts[kSensors]);

// Fingers 3 to 6: relative_quat[k] := the finger relative to the palm for
// this frame, and the bent reference bend_ref_quat[k] captured the first
// time the finger bends beyond x = 0.8, then following it by 5 % a frame
// while it stays bent.
void Smooth_Finger_Bases(MOTION_DATA* m);

// Removes from relative_quat[k] the sideways part that the finger's bent
// reference carries, in proportion to how far the finger is bent (its x
// against the reference's x). Nothing for a sensor without a reference.
void Interp_Finger_Angles(MOTION_DATA* m, int k);
