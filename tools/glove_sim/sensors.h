#pragma once
// One inertial sensor of the simulated glove: it samples the true motion at
// its own rate and turns it into what its chip reports: a running sum of gyro
// samples, an accelerometer and a magnetometer reading, in the chip's own
// axes and raw units, with mounting error, bias and noise.
//
// Frames. A sensor's body frame is the frame the host works in after its
// per-chip axis swap (for the central module's own orientation and
// accelerations, the frame after the host's swap of those values). The body
// frame sits on its segment (sim_hand.h) as
//   body = segment (x) mount_nominal (x) mount_error.
// mount_nominal is the designed mounting (identity for most sensors); the
// error is a small random turn drawn per glove.
//
// Units. Accelerometers: 2000 raw units per g, reading +1 g along the up
// axis at rest (specific force). Gyros: one sample is the rate in rad/s
// divided by the chip's unit; the running sum adds every sample. The
// per-sample turn is taken from the true orientations of consecutive
// samples, so integrating the samples one by one gives back the true
// orientation, up to noise, bias and one raw unit of rounding (the rounding
// is carried to the next sample, it never accumulates).
//
// Random numbers come from the simulator's own 15-bit stream, reseeded from
// (seed, slot, sample) before every draw, so each reading is a function of
// the glove's seed alone: two gloves in one process, or frames built at other
// times, give the same values.
#include <cstdint>

#include "quat.h"
#include "sim_hand.h"

namespace glove_sim {

// Chip axis layouts (what the chip reports for a body-frame vector b).
enum SimAxes {
  kAxesBody = 0,     // (b0, b1, b2): the central magnetometer
  kAxesCentral = 1,  // (-b0, -b1, b2): central accelerometer and gyro (raw form)
  kAxesArm = 2,      // (b1, -b0, b2): arm modules, finger chips of kinds 0 and 2
  kAxesFlip = 3,     // (b1, b0, -b2): finger chips of kind 1
  kAxesOnboard = 4   // (-b1, b0, b2): the central module's own orientation and accelerations
};

// Error magnitudes of a glove; each sensor draws its own values within them.
struct SENSOR_ERRORS {
  double mount_deg = 3;       // mounting error angle, drawn in [mount/2, mount], random axis
  double gyro_bias = 0.01;    // rad/s, each axis uniform in [-b, b]
  double gyro_noise = 0.005;  // rad/s, standard deviation of one sample
  double acc_offset = 0.02;   // g, each axis uniform in [-o, o]
  double acc_scale = 0.02;    // each axis 1 + uniform in [-s, s]
  double acc_noise = 0.004;   // g, standard deviation of one reading
  double mag_offset = 100;    // raw units, each axis uniform in [-o, o]
  double mag_noise = 3;       // raw units, standard deviation of one reading
};
// All zero: exact readings (rounding only), for checks against closed forms.
SENSOR_ERRORS sensor_errors_none();

// The model of one sensor: where it sits on the hand, its sample rate and
// chip axes, and the errors drawn for it (mounting, bias, offsets, noise).
struct SENSOR_MODEL {
  uint32_t seed = 1;
  int slot = 0;
  uint8_t present = 0;
  double rate_hz = 200;
  double phase = 0;            // time of sample 0, seconds
  double gyro_unit = 0.001062; // rad/s per raw unit
  int axes = kAxesArm;         // layout of gyro and accelerometer
  int mag_axes = kAxesArm;     // layout of the magnetometer
  S_QUAT mount_nominal;
  S_QUAT mount_error;
  S_VECT gyro_bias;            // rad/s, body axes
  double gyro_noise = 0;
  S_VECT acc_offset;           // g, body axes
  S_VECT acc_scale{1, 1, 1};
  double acc_noise = 0;
  S_VECT mag_offset;           // raw units, body axes
  double mag_noise = 0;
};

struct SENSOR_STATE {
  uint64_t samples = 0;      // samples taken since the glove started
  uint32_t count_base = 0;   // counter value before the first sample
  double last_t = 0;         // time of the last sample (once samples > 0)
  S_QUAT last_q;             // true body orientation at last_t
  int64_t gyro_sum[3] = {};  // running gyro sum, chip axes, not wrapped
  double carry[3] = {};      // rounding carried into the next sample
  uint64_t reading_of = 0;   // samples value the readings below belong to (0: none yet)
  int16_t accel[3] = {};     // chip axes, raw
  int16_t mag[3] = {};       // mag_axes, raw
};

// Chip vector from a body vector.
void sim_axes_from_body(int axes, const S_VECT& b, double out[3]);

// The true body orientation of a sensor at time t.
S_QUAT sensor_body_at(const SENSOR_MODEL* model, const HAND_SCENARIO* s, int slot, double t);

// Takes every sample due up to time t (a t before the last one does nothing).
void sensor_advance(const SENSOR_MODEL* model, SENSOR_STATE* st, const HAND_SCENARIO* s, int slot,
                    double t);

// Fills st->accel and st->mag for the last sample (once per sample).
void sensor_readings(const SENSOR_MODEL* model, SENSOR_STATE* st, const HAND_SCENARIO* s,
                     const S_VECT& mag_field);

// Time of sample k.
double sensor_sample_time(const SENSOR_MODEL* model, uint64_t k);

// Standard normal and uniform [-1, 1] values from the simulator's own stream.
double sim_gauss();
double sim_uniform();
// Seeds the simulator's stream for one purpose of one sample of one sensor.
enum SimDraw { kDrawSetup = 0, kDrawGyro = 1, kDrawReading = 2 };
void sim_reseed(uint32_t seed, int slot, uint64_t sample, int purpose);

}  // namespace glove_sim
