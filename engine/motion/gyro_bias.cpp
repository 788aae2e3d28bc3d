#include "gyro_bias.h"

#include <cmath>

namespace {

constexpr double kDevGain = 0.2;       // low-pass of the deviations
constexpr double kBiasGain = 0.01;     // 1 % per steady frame
constexpr double kSteadyDev2 = 2500;   // 50 raw units, squared
constexpr uint32_t kWarmUp = 20;       // readings before the bias may move
// The reading taken 19 frames before the newest: far enough back that the
// low-passed deviations have seen the frames around it.
constexpr uint32_t kLagOffset = 80;

S_VECT scaled(const S_VECT& v, double k) {
  S_VECT r;
  r.set(v.x * k, v.y * k, v.z * k);
  return r;
}

}  // namespace

void Update_Gyro_Bias(GYRO_BIAS* b, const S_VECT* acc, const S_VECT* rate, int n) {
  if (n < 1) return;
  const S_VECT a = *acc;
  const S_VECT g = *rate / static_cast<double>(n);
  if (!vect_finite(a) || !vect_finite(g)) return;

  const uint32_t h = b->index % kGyroBiasRing;
  b->accel_sum = b->accel_sum + a;
  b->rate_sum = b->rate_sum + g;
  b->accel_ring[h] = a;
  b->rate_ring[h] = g;

  // The entry after the newest is the oldest: it leaves the sums now and the
  // next reading overwrites it, so a full ring sums its newest 99 readings.
  b->index = (h + 1) % kGyroBiasRing;
  b->accel_sum = b->accel_sum - b->accel_ring[b->index];
  b->rate_sum = b->rate_sum - b->rate_ring[b->index];

  if (b->count < kGyroBiasRing) b->count++;
  // The sums hold every reading until the ring wraps and its newest 99 from
  // then on: dividing those by 100 would put 1 % of gravity (20 raw units)
  // into the accelerometer deviation of a sensor lying still, most of the
  // 50-unit stillness gate.
  const double count = b->count < kGyroBiasRing ? b->count : kGyroBiasRing - 1;

  b->accel_dev = b->accel_dev + scaled(b->accel_sum / count - a - b->accel_dev, kDevGain);
  b->rate_dev = b->rate_dev + scaled(b->rate_sum / count - g - b->rate_dev, kDevGain);

  // The low-passed deviation passes through zero when a turn ends (the
  // window mean still holds the turn, the newest reading no longer does), so
  // on its own it would let the lagged reading, taken during the turn, into
  // the bias: that reading must itself lie near the window mean.
  if (b->count > kWarmUp && vect_length2(b->accel_dev) < kSteadyDev2 &&
      vect_length2(b->rate_dev) < kSteadyDev2) {
    const S_VECT& past = b->rate_ring[(b->index + kLagOffset) % kGyroBiasRing];
    if (vect_length2(b->rate_sum / count - past) < kSteadyDev2) b->bias = b->bias + scaled(past - b->bias, kBiasGain);
  }
}

void Remove_Gyro_Bias(MOTION_DATA* m, int sensor, const S_VECT* acc, S_VECT* rate, int n) {
  if (sensor < 0 || sensor >= kSensors || n < 0) return;
  GYRO_BIAS* b = &m->gyro_bias[sensor];
  // Update_Gyro_Bias takes its copies of both readings before it writes.
  Update_Gyro_Bias(b, acc, rate, n);
  *rate = *rate - scaled(b->bias, static_cast<double>(n));
}
