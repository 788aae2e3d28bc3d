#include "gyro_bias.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "instance_records.h"
#include "motion_records.h"

namespace {

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

bool same_bytes(const GYRO_BIAS& a, const GYRO_BIAS& b) {
  return std::memcmp(&a, &b, sizeof(GYRO_BIAS)) == 0;
}

const S_VECT kStillAccel = V(0, 0, 2000);  // 1 g straight up
const S_VECT kBias = V(30, -12, 7);        // raw units per sample

// Feeds k frames of a still sensor whose gyro reads the constant bias, with
// n samples per frame.
void feed_still(GYRO_BIAS* b, int frames, int n, const S_VECT& per_sample = kBias) {
  const S_VECT rate = V(per_sample.x * n, per_sample.y * n, per_sample.z * n);
  for (int i = 0; i < frames; ++i) Update_Gyro_Bias(b, &kStillAccel, &rate, n);
}

TEST(GyroBias, NoSamplesLeaveRecordAndRateAlone) {
  auto m = std::make_unique<MOTION_DATA>();
  feed_still(&m->gyro_bias[3], 40, 2);
  for (int n : {0, -1, -100}) {
    SCOPED_TRACE(n);
    const GYRO_BIAS before = m->gyro_bias[3];
    ASSERT_NE(before.bias.x, 0);
    S_VECT rate = V(100, 200, 300);
    Remove_Gyro_Bias(m.get(), 3, &kStillAccel, &rate, n);
    EXPECT_TRUE(same_bytes(m->gyro_bias[3], before));
    EXPECT_EQ(rate.x, 100);
    EXPECT_EQ(rate.y, 200);
    EXPECT_EQ(rate.z, 300);
  }
}

TEST(GyroBias, SensorOutsideTheNineChangesNothing) {
  auto m = std::make_unique<MOTION_DATA>();
  for (int sensor : {-1, kSensors, 1000}) {
    S_VECT rate = V(5, 6, 7);
    Remove_Gyro_Bias(m.get(), sensor, &kStillAccel, &rate, 3);
    EXPECT_EQ(rate.x, 5);
    EXPECT_EQ(rate.z, 7);
  }
  for (const GYRO_BIAS& b : m->gyro_bias) EXPECT_EQ(b.count, 0u);
}

// A still sensor with a constant gyro offset g: nothing for 20 readings,
// then bias_k = g (1 - 0.99^(k - 20)) after reading k, whatever the number
// of samples per frame.
TEST(GyroBias, StillSensorConvergesAtOnePercentPerFrame) {
  const struct {
    int frames;
    int n;
  } cases[] = {{1, 1}, {20, 4}, {21, 4}, {22, 1}, {99, 3}, {100, 3}, {101, 2}, {250, 5}, {900, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    GYRO_BIAS b;
    feed_still(&b, c.frames, c.n);
    const double k = c.frames > 20 ? 1 - std::pow(0.99, c.frames - 20) : 0;
    EXPECT_NEAR(b.bias.x, kBias.x * k, 1e-9);
    EXPECT_NEAR(b.bias.y, kBias.y * k, 1e-9);
    EXPECT_NEAR(b.bias.z, kBias.z * k, 1e-9);
    EXPECT_EQ(b.count, static_cast<uint32_t>(c.frames < 100 ? c.frames : 100));
    EXPECT_EQ(b.index, static_cast<uint32_t>(c.frames % 100));
  }
}

TEST(GyroBias, CorrectedRateOfAStillSensorGoesToZero) {
  auto m = std::make_unique<MOTION_DATA>();
  const int n = 4;
  S_VECT last;
  for (int i = 0; i < 1500; ++i) {
    S_VECT rate = V(kBias.x * n, kBias.y * n, kBias.z * n);
    Remove_Gyro_Bias(m.get(), 0, &kStillAccel, &rate, n);
    last = rate;
  }
  // n times the remaining per-sample error g * 0.99^1480.
  const double left = n * std::pow(0.99, 1480);
  EXPECT_NEAR(last.x, kBias.x * left, 1e-9);
  EXPECT_LT(std::fabs(last.x), 1e-4);
  EXPECT_LT(std::fabs(last.y), 1e-4);
  EXPECT_LT(std::fabs(last.z), 1e-4);
}

TEST(GyroBias, ReadingIsCorrectedByNTimesThePerSampleBias) {
  for (int n : {0, 1, 3, 17}) {
    SCOPED_TRACE(n);
    auto m = std::make_unique<MOTION_DATA>();
    m->gyro_bias[5].bias = V(1.5, -2, 0.25);
    S_VECT rate = V(100, 100, 100);
    Remove_Gyro_Bias(m.get(), 5, &kStillAccel, &rate, n);
    // Too few readings for the estimate to move: exactly n times the bias.
    EXPECT_EQ(rate.x, 100 - 1.5 * n);
    EXPECT_EQ(rate.y, 100 + 2.0 * n);
    EXPECT_EQ(rate.z, 100 - 0.25 * n);
  }
}

// A turn of the hand (a sustained rate far above the bias) shifts the window
// mean away from the newest readings, so learning stops at once and stays
// stopped until the turn has left the window: the bias is not pulled
// towards the turn's rate.
TEST(GyroBias, TurnAndShakeDoNotPolluteTheBias) {
  GYRO_BIAS b;
  feed_still(&b, 600, 2);
  const S_VECT learnt = b.bias;
  ASSERT_NEAR(learnt.x, kBias.x, 0.01 * std::fabs(kBias.x));

  // A turn at 2000 raw units per sample for 80 frames.
  const S_VECT turn = V(2 * 2000.0, 2 * kBias.y, 2 * kBias.z);
  for (int i = 0; i < 80; ++i) {
    Update_Gyro_Bias(&b, &kStillAccel, &turn, 2);
    EXPECT_EQ(b.bias.x, learnt.x) << "frame " << i;
  }
  feed_still(&b, 300, 2);
  EXPECT_NEAR(b.bias.x, kBias.x, 0.01 * std::fabs(kBias.x));

  // A small gyro step (40 units, inside the gate) is learnt when the sensor
  // lies still, but not while the accelerometer is being shaken.
  const S_VECT stepped = V(2 * (kBias.x + 40), 2 * kBias.y, 2 * kBias.z);
  GYRO_BIAS still = b;
  GYRO_BIAS shaken = b;
  for (int i = 0; i < 30; ++i) {
    // The sensor swings in a circle ten frames round, so the low-passed
    // deviation keeps its size instead of passing through zero.
    const double a = 6.28318530718 * i / 10;
    const S_VECT shake = V(900 * std::cos(a), 900 * std::sin(a), 2000);
    Update_Gyro_Bias(&still, &kStillAccel, &stepped, 2);
    Update_Gyro_Bias(&shaken, &shake, &stepped, 2);
  }
  EXPECT_GT(still.bias.x, b.bias.x + 1);
  EXPECT_EQ(shaken.bias.x, b.bias.x);
}

// The deviations are taken from the mean of the readings the window holds:
// a sensor lying still has none, also after the ring has wrapped, so a
// tremor of 40 raw units on the gravity axis stays inside the gate.
TEST(GyroBias, StillSensorHasNoDeviationFromTheWindowMean) {
  GYRO_BIAS b;
  feed_still(&b, 300, 2);
  EXPECT_NEAR(std::sqrt(b.accel_dev.x * b.accel_dev.x + b.accel_dev.y * b.accel_dev.y + b.accel_dev.z * b.accel_dev.z), 0, 1e-9);
  EXPECT_NEAR(b.rate_dev.x, 0, 1e-9);

  GYRO_BIAS trembling;
  const S_VECT rate = V(2 * kBias.x, 2 * kBias.y, 2 * kBias.z);
  for (int i = 0; i < 600; ++i) {
    const S_VECT acc = V(0, 0, 2000 + 40 * std::sin(6.28318530718 * i / 7));
    Update_Gyro_Bias(&trembling, &acc, &rate, 2);
  }
  EXPECT_NEAR(trembling.bias.x, kBias.x, 0.05 * std::fabs(kBias.x));
}

TEST(GyroBias, HugeFirstReadingLeavesNoNaNAndIsForgotten) {
  GYRO_BIAS b;
  // The first frame of a connection may difference against nothing.
  const S_VECT huge_acc = V(2.1e9, -2.1e9, 2.1e9);
  const S_VECT huge_rate = V(8.3e6, -8.3e6, 8.3e6);
  Update_Gyro_Bias(&b, &huge_acc, &huge_rate, 1);
  feed_still(&b, 1200, 2);
  EXPECT_TRUE(std::isfinite(b.accel_sum.x) && std::isfinite(b.rate_dev.x));
  EXPECT_NEAR(b.bias.x, kBias.x, 0.01);
  EXPECT_NEAR(b.bias.y, kBias.y, 0.01);
}

TEST(GyroBias, NonFiniteReadingIsNotTaken) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  GYRO_BIAS b;
  feed_still(&b, 50, 1);
  const GYRO_BIAS before = b;
  const S_VECT bad_acc = V(nan, 0, 2000);
  const S_VECT bad_rate = V(0, inf, 0);
  const S_VECT good_rate = V(30, -12, 7);
  Update_Gyro_Bias(&b, &bad_acc, &good_rate, 1);
  Update_Gyro_Bias(&b, &kStillAccel, &bad_rate, 1);
  EXPECT_TRUE(same_bytes(b, before));
  feed_still(&b, 500, 1);
  // Exactly 550 readings were taken.
  EXPECT_NEAR(b.bias.x, kBias.x * (1 - std::pow(0.99, 530)), 1e-9);
  EXPECT_EQ(b.index, 50u);
}

TEST(GyroBias, MotionResetClearsEveryRecord) {
  auto m = std::make_unique<MOTION_DATA>();
  for (GYRO_BIAS& b : m->gyro_bias) feed_still(&b, 30, 1);
  Reset_Motion_State(m.get());
  for (const GYRO_BIAS& b : m->gyro_bias) {
    EXPECT_EQ(b.count, 0u);
    EXPECT_EQ(b.bias.x, 0);
  }
}

}  // namespace
