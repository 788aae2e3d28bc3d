#pragma once
// Inertial fusion: once per frame, the raw readings of up to nine sensors
// become one orientation per sensor in the world frame (z up), a smoothed
// copy of it, a self-calibrated acceleration in the sensor's frame and a
// linear acceleration in the world frame.
//
// Slots: 0 the central sensor on the back of the hand, 1 the wrist module,
// 2 to 7 the finger sensors, 8 the shoulder module.
//
// Order within a frame: gyro bias removal for all nine sensors, Fuse_Central
// (only when the glove sends its own central orientation), Fuse_Finger_IMUs.
// Runs under the engine's processing lock; takes no lock, never allocates.
//
// Time. Both fusion calls take their own time differences from microtime().
// A difference counts as 0 when there is no previous stamp (first call after
// a motion reset) or the clock stepped back, and as at most 1 s otherwise; a
// frame interval handed in as an argument is taken within 0 .. 1 s, and a
// value that is not finite as 0. Nothing time-based can thus jump on the
// first frame of a connection.
//
// Inputs that are not finite never reach the motion state: such a reading is
// treated as missing for that frame (see each function).
#include <cstdint>

#include "motion_records.h"

// The glove's own central fusion: q is its orientation (w, x, y, z), samples
// the number of new central samples, status the frame's central status byte
// (bits 2-7 identify the glove's fusion run), lin and acc the linear
// acceleration and acceleration the glove reports, m/s^2, dt the frame
// interval in seconds. From the fifth central sample on it writes acc / 9.81
// to *acc_out and q's vector part to *rate_out; from the 600th on it only
// applies the glove's increments to sensor_quat[0], with its own gravity fit
// on acc / 9.81 (so that, as for every other sensor, a hand accelerating
// away from 1 g is left out of the fit), and leaves the propagated
// orientation in *q.
// A frame with samples <= 0, or a q that is not finite or has no length,
// changes nothing. Components of lin or acc that are not finite count as 0.
void Fuse_Central(MOTION_DATA* m, S_QUAT* q, int samples, uint8_t status, const float lin[3],
                  const float acc[3], float dt, S_VECT* acc_out, S_VECT* rate_out);

// Whether the orientations are the glove's own since its connection started
// (or the motion state was reset): in the first central samples the fusion
// only records the glove's orientation and pulls the gyro-fused ones from
// where they stood before towards gravity, so they may still show the hand
// as it was before.
bool Orientations_Current(const MOTION_DATA* m);

// Fuses sensors first .. 8 (first is 1 when Fuse_Central already handled the
// central sensor this frame). acc: raw accelerometer readings, overwritten
// with the calibrated ones in g. rate, samples: gyro sums with the bias
// removed and the number of samples behind them (possibly evened out, so
// fractional); raw_rate, raw_samples: the same before evening out, which the
// smoothed orientation follows.
// A count that is not finite or not above 0 counts as no new data; counts
// are taken as at most kMaxFrameSamples. An accelerometer reading that is
// not finite is replaced by the sensor's previous raw reading and counts as
// no new accelerometer data (no rest detection, no gravity fit); a gyro sum
// that is not finite turns nothing. A rate_hz that is not finite or below
// 1 Hz is taken as the sensor's nominal rate. A sensor that has not yet
// delivered an accelerometer reading (accel_heard) gets a linear
// acceleration of 0, not the -1 g that gravity taken from its empty reading
// would give; the palm motion then sees a hand at rest.
void Fuse_Finger_IMUs(MOTION_DATA* m, S_VECT acc[kSensors], const S_VECT rate[kSensors],
                      const double samples[kSensors], const S_VECT raw_rate[kSensors],
                      const double raw_samples[kSensors], uint8_t first);

// Turns q by a small step that brings the predicted gravity direction closer
// to the measured one g (in g units): ten iterations with a five times larger
// gain while calib_frames < 60, otherwise one. A reading whose length is not
// strictly between 0.75 g and 1.25 g (or not finite) is not used. *error gets
// the error before the last step taken; it is left alone when no step was
// taken. The turn is skipped (the error still computed) when the instance's
// "finger_correction" is negative.
void Fit_Gravity(MOTION_DATA* m, S_QUAT* q, const S_VECT* g, double* error);

// Angular disagreement in radians between the measured gravity direction g
// (sensor frame; zero length taken as 1) and orientation q: the root of the
// summed squared differences of the elevations of the three sensor axes.
double Gravity_Error(const S_VECT* g, const S_QUAT* q);

// Largest sample count one frame may carry into the fusion: the glove's
// counters are 16 bits wide.
constexpr double kMaxFrameSamples = 65535;
