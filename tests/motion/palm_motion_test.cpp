#include "palm_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "clock.h"
#include "instance_records.h"
#include "motion_records.h"

// ---------------------------------------------------------------------------
// Counting allocator: the detector and the palm motion must never allocate.
// ---------------------------------------------------------------------------

#include "support/counting_new.h"

namespace {

constexpr double kTwoPi = 6.28318530718;
constexpr double kPi = 3.14159265359;
constexpr uint64_t kStart = kFileTimeEpochUs + 1700000000ull * 1000000ull;

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

class SignalTools : public ::testing::Test {
 protected:
  void SetUp() override { clock_use_fake(kStart); }
  void TearDown() override { clock_use_real(); }
};

// A detector as the motion reset leaves it.
std::unique_ptr<OSC_DETECTOR> detector(double frequency) {
  auto d = std::make_unique<OSC_DETECTOR>();
  d->frequency = frequency;
  return d;
}

// Phase wrapped into (-pi, pi].
double wrapped(double a) {
  a = std::fmod(a, kTwoPi);
  if (a > kPi) a -= kTwoPi;
  if (a <= -kPi) a += kTwoPi;
  return a;
}

// Feeds A sin(2 pi f t + p) at detector time t, one sample every step_ms,
// running the three calls as the fusion does each frame.
struct Feed {
  double amplitude;
  double signal_hz;
  double phase;
  int step_ms;
};
void feed_sine(OSC_DETECTOR* d, const Feed& f, int samples) {
  for (int i = 0; i < samples; ++i) {
    if (d->last_time != 0) clock_advance_ms(f.step_ms);
    // The time the sample will carry: the first one counts as a 1 s pause.
    const double t = d->time + (d->last_time == 0 ? 1.0 : f.step_ms / 1000.0);
    Add_Osc_Sample(d, f.amplitude * std::sin(kTwoPi * f.signal_hz * t + f.phase));
    Get_Osc_Amplitude(d);
    Get_Osc_Phase(d);
  }
}

// The window's sums recomputed from its samples.
void expect_sums_match_window(const OSC_DETECTOR& d) {
  double s = 0;
  double c = 0;
  for (int k = 0; k < d.count; ++k) {
    const OSC_SAMPLE& o = d.pool[(d.head + k) % kOscPoolSamples];
    s += o.sin_part;
    c += o.cos_part;
  }
  EXPECT_NEAR(d.sum_sin, s, 1e-6 * (1 + std::fabs(s)));
  EXPECT_NEAR(d.sum_cos, c, 1e-6 * (1 + std::fabs(c)));
}

// ---------------------------------------------------------------------------
// Oscillation detector
// ---------------------------------------------------------------------------

// A sine at the detector's frequency reads A/2 and its phase is the signal's
// own phase at the current time; another frequency reads far less. The
// window is one period plus 10 ms, so the ripple of the extra 10 ms grows
// with the frequency: 3 % of a period at 20/7 Hz, 20 % at 20 Hz.
TEST_F(SignalTools, SineAmplitudeAndPhaseAreRecovered) {
  const double f0 = kVertOscHz;
  const struct {
    Feed feed;
    double amp_tol;    // of A
    double phase_tol;  // radians
  } cases[] = {
      {{8.0, f0, 0.0, 5}, 0.04, 0.06},   {{8.0, f0, 1.0, 5}, 0.04, 0.06},
      {{3.0, f0, -2.5, 10}, 0.04, 0.06}, {{12.0, f0, 2.9, 4}, 0.04, 0.06},
      {{5.0, 20.0, 0.7, 2}, 0.08, 0.15},
  };
  for (const auto& c : cases) {
    const Feed& f = c.feed;
    SCOPED_TRACE(testing::Message() << f.amplitude << " " << f.signal_hz << " " << f.phase);
    clock_set_us(kStart);
    auto d = detector(f.signal_hz);
    // Two and a half periods, then keep checking over another period.
    const int per_period = static_cast<int>(1000 / (f.signal_hz * f.step_ms));
    feed_sine(d.get(), f, per_period * 5 / 2);
    for (int i = 0; i < per_period; ++i) {
      feed_sine(d.get(), f, 1);
      EXPECT_NEAR(d->amplitude, f.amplitude / 2, c.amp_tol * f.amplitude);
      const double expected = std::fabs(wrapped(kTwoPi * f.signal_hz * d->time + f.phase));
      const double got = Get_Osc_Phase(d.get());
      // Compare as angles: pi and -pi are the same phase.
      EXPECT_LT(std::fabs(wrapped(got - expected)), c.phase_tol);
      EXPECT_GE(got, 0);
      EXPECT_LE(got, kPi);
    }
    // The window holds one period plus 10 ms of samples.
    const double span = d->time - d->pool[d->head].time;
    EXPECT_LE(span, 1 / f.signal_hz + 0.01 + 1e-9);
    EXPECT_GT(span, 1 / f.signal_hz + 0.01 - f.step_ms / 1000.0 - 1e-9);
    expect_sums_match_window(*d);
  }

  for (double other_hz : {5.0, 7.0, 10.0, 25.0}) {
    SCOPED_TRACE(other_hz);
    clock_set_us(kStart);
    auto d = detector(f0);
    double largest = 0;
    const Feed f = {8.0, other_hz, 0.3, 5};
    feed_sine(d.get(), f, 100);
    for (int i = 0; i < 200; ++i) {
      feed_sine(d.get(), f, 1);
      largest = std::max(largest, d->amplitude);
    }
    EXPECT_LT(largest, 0.35 * 8.0 / 2);
  }
}

TEST_F(SignalTools, AmplitudeWaitsForThreeQuartersOfAPeriod) {
  auto d = detector(kVertOscHz);  // period 0.35 s
  d->amplitude = 1.25;             // a value from before
  // Samples every 10 ms: the window spans (k - 1) * 10 ms after k samples;
  // more than 0.2625 s needs 28 samples.
  for (int k = 1; k <= 30; ++k) {
    if (k > 1) clock_advance_ms(10);
    Add_Osc_Sample(d.get(), 6 * std::sin(kTwoPi * kVertOscHz * d->time));
    const double a = Get_Osc_Amplitude(d.get());
    if (k < 28) {
      EXPECT_EQ(a, 1.25) << k;
      EXPECT_EQ(d->amplitude_change, 0) << k;
    } else if (k == 28) {
      EXPECT_NE(a, 1.25);
      EXPECT_EQ(d->amplitude_change, a - 1.25);
    }
  }
  // Empty detector: amplitude and phase stay as they are.
  auto e = detector(kVertOscHz);
  EXPECT_EQ(Get_Osc_Amplitude(e.get()), 0);
  EXPECT_EQ(e->amplitude_change, 0);
  EXPECT_EQ(Get_Osc_Phase(e.get()), 0);
}

// Detector time advances by the time between samples, at most 1 s at a
// time; the first sample after the reset counts as such a pause, and so does
// a clock that went back.
TEST_F(SignalTools, DetectorTimeIsCappedAtOneSecondPerSample) {
  auto d = detector(kVertOscHz);
  const struct {
    int64_t advance_ms;
    double time;
  } steps[] = {{0, 1.0}, {20, 1.02}, {5000, 2.02}, {999, 3.019}, {1001, 4.019}, {0, 4.019},
               {-3000, 5.019}, {7, 5.026}};
  for (const auto& s : steps) {
    clock_advance_ms(s.advance_ms);
    Add_Osc_Sample(d.get(), 1.0);
    EXPECT_NEAR(d->time, s.time, 1e-9) << s.advance_ms;
    EXPECT_EQ(d->last_time, microtime());
  }
  // After the 1 s pauses only the samples of the last period remain.
  EXPECT_EQ(d->count, 2);
}

// Samples above 4 in magnitude add interval * value to the integral.
TEST_F(SignalTools, IntegralSumsLargeSamplesOverTheirIntervals) {
  auto d = detector(kVertOscHz);
  const struct {
    int64_t advance_ms;
    double value;
    double integral;
  } steps[] = {{0, 3.0, 0.0}, {10, 5.0, 0.05}, {20, -6.0, -0.07}, {10, 4.0, -0.07}, {10, -4.5, -0.115}};
  for (const auto& s : steps) {
    clock_advance_ms(s.advance_ms);
    Add_Osc_Sample(d.get(), s.value);
    EXPECT_NEAR(d->integral, s.integral, 1e-12);
  }
}

// The peak follows a rising amplitude and keeps its time and phase there.
TEST_F(SignalTools, PeakTracksTheLargestRisingAmplitude) {
  auto d = detector(kVertOscHz);
  double best = 0;
  double best_phase = -1;
  double best_time = 0;
  for (int i = 0; i < 300; ++i) {
    if (i) clock_advance_ms(5);
    const double t = d->time + (i ? 0.005 : 1.0);
    const double a = i < 150 ? 2 + 0.05 * i : 9.5 - 0.05 * (i - 150);  // up, then down
    Add_Osc_Sample(d.get(), a * std::sin(kTwoPi * kVertOscHz * t));
    const double amp = Get_Osc_Amplitude(d.get());
    const double change = d->amplitude_change;
    const double phase = Get_Osc_Phase(d.get());
    if (amp > best && change > 0) {
      best = amp;
      best_phase = phase;
      best_time = d->time;
    }
  }
  EXPECT_GT(best, 3.5);
  EXPECT_EQ(d->peak_amplitude, best);
  EXPECT_EQ(d->peak_phase, best_phase);
  EXPECT_EQ(d->peak_time, best_time);
  EXPECT_LT(d->amplitude, d->peak_amplitude);  // fell since
}

// While the clock stands still nothing expires by time, so the pool is the
// bound: 10,000 samples in one millisecond keep the newest 512, the sums
// match them, and nothing is allocated. Once the clock moves the window
// shrinks back to one period.
TEST_F(SignalTools, WindowIsBoundedWhenTheClockStandsStill) {
  auto d = detector(kVertOscHz);
  Add_Osc_Sample(d.get(), 1);
  const long before = g_allocations.load();
  for (int i = 0; i < 10000; ++i) {
    Add_Osc_Sample(d.get(), (i % 7) - 3.0);
    Get_Osc_Amplitude(d.get());
    Get_Osc_Phase(d.get());
    ASSERT_LE(d->count, kOscPoolSamples);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(d->count, kOscPoolSamples);
  EXPECT_EQ(d->pool[d->tail].value, (9999 % 7) - 3.0);
  EXPECT_EQ(d->pool[d->head].value, ((10000 - kOscPoolSamples) % 7) - 3.0);
  expect_sums_match_window(*d);

  clock_advance_ms(5);
  for (int i = 0; i < 100; ++i) {
    clock_advance_ms(5);
    Add_Osc_Sample(d.get(), 2.0);
  }
  EXPECT_EQ(d->count, 73);  // 0.36 s of samples 5 ms apart
  expect_sums_match_window(*d);

  // A detector without a frequency has no period: the pool alone bounds it.
  auto z = detector(0);
  for (int i = 0; i < 1000; ++i) {
    clock_advance_ms(5);
    Add_Osc_Sample(z.get(), 1.0);
    Get_Osc_Amplitude(z.get());
    EXPECT_TRUE(std::isfinite(Get_Osc_Phase(z.get())));
  }
  EXPECT_EQ(z->count, kOscPoolSamples);
}

TEST_F(SignalTools, OutsideValuesKeepTheSumsFinite) {
  auto d = detector(kVertOscHz);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {1e308, -1e308, 3.4e38, nan, inf, -inf, 1.7e308, 2.0};
  for (double v : values) {
    clock_advance_ms(4);
    Add_Osc_Sample(d.get(), v);
    EXPECT_TRUE(std::isfinite(d->sum_sin) && std::isfinite(d->sum_cos));
    EXPECT_TRUE(std::isfinite(Get_Osc_Amplitude(d.get())));
    EXPECT_TRUE(std::isfinite(Get_Osc_Phase(d.get())));
    EXPECT_TRUE(std::isfinite(d->integral));
  }
  EXPECT_EQ(d->count, 5);  // the three non-finite values were not taken
  for (int k = 0; k < d->count; ++k) {
    EXPECT_LE(std::fabs(d->pool[(d->head + k) % kOscPoolSamples].value), kOscValueLimit);
  }
}

// ---------------------------------------------------------------------------
// Palm motion
// ---------------------------------------------------------------------------

// Constant acceleration a from the start of a movement: after k further
// frames of dt the velocity is k a dt and the position k (k + 1) / 2 a dt^2
// (the trapezoid rule is exact here).
TEST_F(SignalTools, ConstantAccelerationIntegratesInClosedForm) {
  const S_VECT a = V(8, -3, 1);
  const float dt = 0.01f;
  const double h = static_cast<double>(dt);
  PALM_MOTION p;
  Update_Palm_Motion(&p, &a, dt);
  EXPECT_EQ(p.moving, 1);
  EXPECT_EQ(p.start, microtime());
  for (int k = 1; k <= 50; ++k) {
    clock_advance_ms(10);
    Update_Palm_Motion(&p, &a, dt);
    EXPECT_NEAR(p.velocity.x, k * a.x * h, 1e-12);
    EXPECT_NEAR(p.velocity.y, k * a.y * h, 1e-12);
    EXPECT_NEAR(p.position.x, k * (k + 1) / 2.0 * a.x * h * h, 1e-12);
    EXPECT_NEAR(p.position.z, k * (k + 1) / 2.0 * a.z * h * h, 1e-12);
  }
  EXPECT_EQ(p.now, microtime());
}

// A dip below 5 m/s^2 within the first 100 ms keeps integrating; after that
// the movement ends, the velocity is dropped and the position fades by
// 1 - dt / 0.1 per resting frame.
TEST_F(SignalTools, MovementEndsAfterOneHundredMillisecondsAndFades) {
  PALM_MOTION p;
  const S_VECT push = V(0, 9, 0);
  const S_VECT calm = V(0, 1, 0);
  Update_Palm_Motion(&p, &push, 0.01f);
  clock_advance_ms(50);
  Update_Palm_Motion(&p, &calm, 0.05f);
  EXPECT_EQ(p.moving, 1);
  EXPECT_NEAR(p.velocity.y, (9 + 1) * 0.05f / 2.0, 1e-7);
  clock_advance_ms(50);  // exactly 100 ms: not yet over
  Update_Palm_Motion(&p, &calm, 0.05f);
  EXPECT_EQ(p.moving, 1);
  const double y = p.position.y;
  ASSERT_GT(y, 0);

  clock_advance_ms(10);
  Update_Palm_Motion(&p, &calm, 0.01f);
  EXPECT_EQ(p.moving, 0);
  EXPECT_EQ(p.velocity.y, 0);
  const double fade = 1 - static_cast<double>(0.01f) / 0.1;  // 0.9 in a float dt
  EXPECT_NEAR(p.position.y, y * fade, 1e-15);
  for (int k = 2; k <= 10; ++k) {
    clock_advance_ms(10);
    Update_Palm_Motion(&p, &calm, 0.01f);
    EXPECT_NEAR(p.position.y, y * std::pow(fade, k), 1e-15);
  }
  // Exactly 5 m/s^2 neither starts nor ends anything: it integrates.
  const S_VECT five = V(3, 4, 0);
  const double before = p.position.x;
  clock_advance_ms(10);
  Update_Palm_Motion(&p, &five, 0.01f);
  EXPECT_EQ(p.moving, 0);
  EXPECT_NE(p.position.x, before);
}

// The fade factor 1 - dt / 0.1 stops at 0: a long gap at rest puts the
// position at the origin instead of throwing it to the other side. A
// negative interval counts as 0.
TEST_F(SignalTools, RestingFadeNeverFlipsThePosition) {
  const struct {
    float dt;
    double factor;
  } cases[] = {{0.01f, 0.9}, {0.05f, 0.5}, {0.1f, 0.0}, {0.2f, 0.0}, {1.0f, 0.0}, {300.0f, 0.0}, {-0.5f, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    PALM_MOTION p;
    p.position = V(0.3, -0.2, 0.1);
    const S_VECT rest = V(0.1, 0, 0.2);
    clock_advance_ms(1000);
    Update_Palm_Motion(&p, &rest, c.dt);
    EXPECT_EQ(p.moving, 0);
    EXPECT_NEAR(p.position.x, 0.3 * c.factor, 1e-7);
    EXPECT_NEAR(p.position.y, -0.2 * c.factor, 1e-7);
    EXPECT_NEAR(p.position.z, 0.1 * c.factor, 1e-7);
    EXPECT_GE(p.position.x, 0);
    EXPECT_LE(p.position.y, 0);
  }
}

// A frame interval counts as at most 1 s while integrating, like every other
// gain of the fusion; readings that are not finite change nothing.
TEST_F(SignalTools, OutsideInputsKeepThePalmFinite) {
  PALM_MOTION p;
  const S_VECT a = V(20, 0, 0);
  Update_Palm_Motion(&p, &a, 0.01f);
  clock_advance_ms(10);
  Update_Palm_Motion(&p, &a, 327.0f);  // a counter jump at a new connection
  EXPECT_NEAR(p.velocity.x, 20.0, 1e-9);
  EXPECT_NEAR(p.position.x, 20.0, 1e-9);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PALM_MOTION before = p;
  const S_VECT bad = V(nan, 0, 0);
  clock_advance_ms(10);
  Update_Palm_Motion(&p, &bad, 0.01f);
  Update_Palm_Motion(&p, &a, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(p.position.x, before.position.x);
  EXPECT_EQ(p.velocity.x, before.velocity.x);
  EXPECT_EQ(p.moving, 1);

  const S_VECT huge = V(3.4e38, -3.4e38, 3.4e38);
  for (int i = 0; i < 100; ++i) {
    clock_advance_ms(10);
    Update_Palm_Motion(&p, &huge, 1.0f);
  }
  EXPECT_TRUE(std::isfinite(p.position.x) && std::isfinite(p.velocity.y));
}

}  // namespace
