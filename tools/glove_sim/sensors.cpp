/*
 * Turns the scripted motion of the hand into raw chip readings for one sensor. sensor_advance
 * walks through the samples due, adds each gyro sample to a running sum and leaves the orientation
 * and time of the last one in the SENSOR_STATE. sensor_readings works from these, so it has to
 * come after the advance. Noise comes from one stream per thread, which sim_reseed sets before the
 * draws.
 */
#include "sensors.h"

#include <cmath>

#include "random.h"

namespace glove_sim {

SENSOR_ERRORS sensor_errors_none() {
  SENSOR_ERRORS e;
  e.mount_deg = 0;
  e.gyro_bias = 0;
  e.gyro_noise = 0;
  e.acc_offset = 0;
  e.acc_scale = 0;
  e.acc_noise = 0;
  e.mag_offset = 0;
  e.mag_noise = 0;
  return e;
}

namespace {
// Each draw stream is reseeded from (seed, sensor, sample, purpose), so the
// readings depend on the seed alone and never on the process-wide generator.
thread_local uint32_t g_draw_state = 1;
int draw() { return qx5_rand_r(&g_draw_state); }
}  // namespace

// Slot and purpose sit in separate bit ranges as long as the purpose stays below 16, so slot 1
// with purpose 0 and slot 0 with purpose 1 start from different values.
void sim_reseed(uint32_t seed, int slot, uint64_t sample, int purpose) {
  // splitmix64 finaliser: neighbouring samples get unrelated seeds.
  uint64_t z = (static_cast<uint64_t>(seed) << 32) ^ (static_cast<uint64_t>(slot) << 24) ^
               (static_cast<uint64_t>(purpose) << 20) ^ (sample * 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  g_draw_state = static_cast<uint32_t>(z ^ (z >> 32));
}

double sim_uniform() {
  // 30 bits from two draws of 15.
  const double u = static_cast<double>((draw() << 15) | draw()) / 1073741823.0;
  return 2 * u - 1;
}

// One value takes four draws. Its size is at most about 6.45, reached at a = 1 / (2^30 + 1); a
// stays below 1, so the root is taken of a positive number.
double sim_gauss() {
  // Box-Muller; the first factor never reaches log(0).
  const double a = (static_cast<double>((draw() << 15) | draw()) + 1) / 1073741825.0;
  const double b = static_cast<double>((draw() << 15) | draw()) / 1073741824.0;
  return std::sqrt(-2 * std::log(a)) * std::cos(2 * kSimPi * b);
}

// Each layout is a pure rotation without mirroring, so turn rates and accelerations can share one
// table. With kAxesArm (1, 2, 3) becomes (2, -1, 3); an unknown value acts like kAxesBody.
void sim_axes_from_body(int axes, const S_VECT& b, double out[3]) {
  switch (axes) {
    case kAxesCentral:
      out[0] = -b.x, out[1] = -b.y, out[2] = b.z;
      break;
    case kAxesArm:
      out[0] = b.y, out[1] = -b.x, out[2] = b.z;
      break;
    case kAxesFlip:
      out[0] = b.y, out[1] = b.x, out[2] = -b.z;
      break;
    case kAxesOnboard:
      out[0] = -b.y, out[1] = b.x, out[2] = b.z;
      break;
    default:
      out[0] = b.x, out[1] = b.y, out[2] = b.z;
      break;
  }
}

double sensor_sample_time(const SENSOR_MODEL* model, uint64_t k) {
  return model->phase + static_cast<double>(k) / model->rate_hz;
}

S_QUAT sensor_body_at(const SENSOR_MODEL* model, const HAND_SCENARIO* s, int slot, double t) {
  const S_QUAT seg = hand_segment_at(s, t, slot);
  return sim_quat_mul(sim_quat_mul(seg, model->mount_nominal), model->mount_error);
}

void sensor_advance(const SENSOR_MODEL* model, SENSOR_STATE* st, const HAND_SCENARIO* s, int slot,
                    double t) {
  if (!model->present || model->rate_hz <= 0) return;
  for (;;) {
    const double tk = sensor_sample_time(model, st->samples);
    if (tk > t) break;
    // The first sample has no predecessor, so one is taken a period earlier. With phase 0 that
    // time is negative, the scenario clamps it to 0, and the first turn is zero.
    if (st->samples == 0) st->last_q = sensor_body_at(model, s, slot, tk - 1 / model->rate_hz);
    const S_QUAT q = sensor_body_at(model, s, slot, tk);
    const S_VECT turn = sim_quat_log(sim_quat_mul(sim_quat_conj(st->last_q), q));
    S_VECT rate;  // rad/s, body axes, as measured
    rate.x = turn.x * model->rate_hz + model->gyro_bias.x;
    rate.y = turn.y * model->rate_hz + model->gyro_bias.y;
    rate.z = turn.z * model->rate_hz + model->gyro_bias.z;
    if (model->gyro_noise > 0) {
      sim_reseed(model->seed, model->slot, st->samples, kDrawGyro);
      rate.x += model->gyro_noise * sim_gauss();
      rate.y += model->gyro_noise * sim_gauss();
      rate.z += model->gyro_noise * sim_gauss();
    }
    double chip[3];
    sim_axes_from_body(model->axes, rate, chip);
    for (int i = 0; i < 3; ++i) {
      // With 0.4 raw units per sample the rounded values run 0, 1, 0, 1, 0: the five add up to 2,
      // the exact total, where rounding without the carry would give 0.
      const double v = chip[i] / model->gyro_unit + st->carry[i];
      const double r = std::nearbyint(v);
      st->carry[i] = v - r;
      st->gyro_sum[i] += static_cast<int64_t>(r);
    }
    st->last_q = q;
    st->last_t = tk;
    ++st->samples;
  }
}

namespace {

int16_t clamp16(double v) {
  const double r = std::nearbyint(v);
  if (r > 32767) return 32767;
  if (r < -32768) return -32768;
  return static_cast<int16_t>(r);
}

}  // namespace

void sensor_readings(const SENSOR_MODEL* model, SENSOR_STATE* st, const HAND_SCENARIO* s,
                     const S_VECT& mag_field) {
  if (st->samples == 0 || st->reading_of == st->samples) return;
  st->reading_of = st->samples;
  const S_QUAT inv = sim_quat_conj(st->last_q);

  S_VECT lin;
  hand_motion_at(s, st->last_t, nullptr, &lin);
  const S_VECT force{lin.x, lin.y, lin.z + kSimGravity};
  const S_VECT fb = sim_rotate(inv, force);
  S_VECT g;  // g units, body axes, with the chip's errors
  g.x = fb.x / kSimGravity * model->acc_scale.x + model->acc_offset.x;
  g.y = fb.y / kSimGravity * model->acc_scale.y + model->acc_offset.y;
  g.z = fb.z / kSimGravity * model->acc_scale.z + model->acc_offset.z;
  // One reseed serves both chips: the magnetometer draws follow the three accelerometer values, or
  // start the stream when acc_noise is 0.
  if (model->acc_noise > 0 || model->mag_noise > 0)
    sim_reseed(model->seed, model->slot, st->samples, kDrawReading);
  if (model->acc_noise > 0) {
    g.x += model->acc_noise * sim_gauss();
    g.y += model->acc_noise * sim_gauss();
    g.z += model->acc_noise * sim_gauss();
  }
  double chip[3];
  sim_axes_from_body(model->axes, g, chip);
  // At rest in the reference pose, without errors or mounting turn, kAxesArm gives (0, 0, 2000)
  // and kAxesFlip (0, 0, -2000). Beyond about 16.38 g the value sticks at the 16-bit limit.
  for (int i = 0; i < 3; ++i) st->accel[i] = clamp16(chip[i] * 2000);

  S_VECT m = sim_rotate(inv, mag_field);
  m.x += model->mag_offset.x;
  m.y += model->mag_offset.y;
  m.z += model->mag_offset.z;
  if (model->mag_noise > 0) {
    m.x += model->mag_noise * sim_gauss();
    m.y += model->mag_noise * sim_gauss();
    m.z += model->mag_noise * sim_gauss();
  }
  sim_axes_from_body(model->mag_axes, m, chip);
  for (int i = 0; i < 3; ++i) st->mag[i] = clamp16(chip[i]);
}

}  // namespace glove_sim
