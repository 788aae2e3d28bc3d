#pragma once
// Joint constraints: a slow pull of each sensor's fused orientation
// (sensor_quat) back towards a pose a real hand can take.
//
// - Fingers and the palm-wrist joint: the relative quaternion of the joint is
//   checked against a box on its x, y and z components, then the sensor is
//   moved towards the pure bend (y = z = 0) nearest to it, with x limited and
//   w, x rounded towards zero to fifteenths. The gain is g_out when the joint
//   lies outside its box and g_in inside it, so even a plausible finger
//   creeps towards the bend grid, only much more slowly.
// - Thumb: the nearest entry (quat_dist) of a hand-side reference table is
//   the target. These functions use g_out when the thumb's relative
//   quaternion lies outside the range its table spans, widened by 0.1 on
//   every side, and g_in otherwise.
//
// Every call reads relative_quat, calibrated_quat, offsets and
// ext_wrist_quat of the same frame and writes only sensor_quat. A target or
// sensor orientation that is not finite leaves the sensor as it is, so one
// bad reading never turns an orientation into NaN for good. Nothing here
// allocates or keeps state; it runs under proc_mutex inside the hand model.
#include "motion_records.h"

// The whole pass of one frame. mode is the "finger_correction" value (1, 2
// or 3 select a set of limits and gains); hand_kind 1 is a left hand, 2 a
// right one. Any other mode or hand kind (a manga glove) changes nothing.
void Apply_Joint_Constraints(MOTION_DATA* m, int mode, int hand_kind);

// Finger sensor k (3 to 6; any other k changes nothing) towards the pure
// bend of relative_quat[k]. A finger bent backwards past x = -0.5 is taken
// as fully bent (x = xmax).
void Constrain_Finger(MOTION_DATA* m, int k, double xmin, double xmax, double ymin, double ymax,
                      double zmin, double zmax, double g_out, double g_in);

// The wrist module (sensor 1), from the wrist's orientation relative to the
// palm (relative_quat[1]); backwards past x = -0.8 counts as x = xmax.
void Constrain_Palm(MOTION_DATA* m, double xmin, double xmax, double ymin, double ymax,
                    double zmin, double zmax, double g_out, double g_in);

// The central sensor (0), from the palm's orientation relative to the wrist
// (relative_quat[0]) with ext_wrist_quat as the wrist; backwards past
// x = -0.8 counts as x = xmax. Sensors 2 to 8 are turned by the same change
// of the central sensor, applied on the world side, so their orientations
// relative to the palm stay as they were. Sensor 1 does not move.
void Constrain_Central(MOTION_DATA* m, double xmin, double xmax, double ymin, double ymax,
                       double zmin, double zmax, double g_out, double g_in);

// Thumb sensor 2, from its orientation relative to thumb sensor 7, towards
// the nearest entry of the hand side's snapping table.
void Snap_Thumb_Left(MOTION_DATA* m, double g_out, double g_in);
void Snap_Thumb_Right(MOTION_DATA* m, double g_out, double g_in);

// Thumb sensor 7, from its orientation relative to the palm
// (relative_quat[7]), towards the nearest entry of the long table of the
// hand side when the instance's finger_correction is at most 1, otherwise of
// the short table.
void Constrain_Thumb_Left(MOTION_DATA* m, double g_out, double g_in);
void Constrain_Thumb_Right(MOTION_DATA* m, double g_out, double g_in);

// Index of the entry nearest q by quat_dist; the first of equally near
// entries wins. -1 for an empty table.
int Nearest_Pose(const S_QUAT* table, int count, const S_QUAT* q);

// The thumb's reference poses, unit quaternions (w, x, y, z) to eight
// decimals: the snapping tables of sensor 2 relative to sensor 7, and the
// long and short tables of sensor 7 relative to the palm.
constexpr int kThumbSnapLeft = 6;
constexpr int kThumbSnapRight = 7;
constexpr int kThumbLongLeft = 21;
constexpr int kThumbLongRight = 17;
constexpr int kThumbShort = 7;
extern const S_QUAT thumb_snap_left[kThumbSnapLeft];
extern const S_QUAT thumb_snap_right[kThumbSnapRight];
extern const S_QUAT thumb_long_left[kThumbLongLeft];
extern const S_QUAT thumb_long_right[kThumbLongRight];
extern const S_QUAT thumb_short_left[kThumbShort];
extern const S_QUAT thumb_short_right[kThumbShort];
