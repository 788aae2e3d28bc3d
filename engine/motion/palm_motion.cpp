#include "palm_motion.h"

#include <cmath>

#include "clock.h"

namespace {

constexpr double kMaxInterval = 1.0;      // seconds of detector time per sample
constexpr double kWindowSlack = 0.01;     // the window is one period plus 10 ms
constexpr double kFullWindow = 0.75;      // periods before the amplitude is read
constexpr double kIntegralLevel = 4;      // m/s^2

constexpr double kMoveLevel = 5;          // m/s^2
constexpr uint64_t kMinMoveUs = 100000;   // a movement lasts at least 100 ms
constexpr double kFadeTime = 0.1;         // seconds

// Takes the oldest sample out of the window and its parts out of the sums.
void drop_oldest(OSC_DETECTOR* d) {
  const OSC_SAMPLE* s = Osc_Oldest(d);
  if (!s) return;
  d->sum_sin -= s->sin_part;
  d->sum_cos -= s->cos_part;
  Osc_Drop_Oldest(d);
}

}  // namespace

void Add_Osc_Sample(OSC_DETECTOR* d, double value) {
  if (!std::isfinite(value)) return;
  if (value > kOscValueLimit) value = kOscValueLimit;
  if (value < -kOscValueLimit) value = -kOscValueLimit;

  const uint64_t now = microtime();
  // Unsigned on purpose: a clock that went back gives a huge interval, which
  // counts as the 1 s cap like any long pause.
  double c = static_cast<double>(now - d->last_time) / 1e6;
  if (c > kMaxInterval) c = kMaxInterval;
  d->last_time = now;
  d->time += c;

  // A full pool only happens while the clock stands still (or in bursts far
  // beyond any frame rate): the oldest sample then makes room.
  if (d->count >= kOscPoolSamples) drop_oldest(d);
  OSC_SAMPLE* s = Osc_Append(d);
  const double angle = kTwoPi * d->frequency * d->time;
  s->value = value;
  s->time = d->time;
  s->sin_part = value * std::sin(angle);
  s->cos_part = value * std::cos(angle);
  d->sum_sin += s->sin_part;
  d->sum_cos += s->cos_part;

  if (d->frequency > 0) {
    const double edge = d->time - 1 / d->frequency;
    for (const OSC_SAMPLE* o = Osc_Oldest(d); o && o->time + kWindowSlack < edge; o = Osc_Oldest(d)) {
      drop_oldest(d);
    }
  }

  if (std::fabs(value) > kIntegralLevel) d->integral += c * value;
}

double Get_Osc_Amplitude(OSC_DETECTOR* d) {
  const double before = d->amplitude;
  const OSC_SAMPLE* oldest = Osc_Oldest(d);
  if (oldest && d->count > 0 && (d->time - oldest->time) * d->frequency > kFullWindow) {
    d->amplitude = std::sqrt(d->sum_sin * d->sum_sin + d->sum_cos * d->sum_cos) / d->count;
  }
  d->amplitude_change = d->amplitude - before;
  return d->amplitude;
}

double Get_Osc_Phase(OSC_DETECTOR* d) {
  if (d->count <= 0) return 0;
  double phi = std::atan2(d->sum_cos, d->sum_sin) + 2 * (d->time * d->frequency) * kPi;
  // Whole turns are taken off in double precision: a turn count beyond the
  // range of an int (years of detector time) stays defined.
  phi -= std::trunc(phi / kTwoPi) * kTwoPi;
  if (phi > kPi) phi -= kTwoPi;
  if (d->amplitude > d->peak_amplitude && d->amplitude_change > 0) {
    d->peak_amplitude = d->amplitude;
    d->peak_time = d->time;
    d->peak_phase = std::fabs(phi);
  }
  return std::fabs(phi);
}

void Update_Palm_Motion(PALM_MOTION* p, const S_VECT* accel, float dt) {
  const uint64_t now = microtime();
  p->now = now;
  const S_VECT a = *accel;
  double step = dt;
  if (!vect_finite(a) || !std::isfinite(step)) return;
  // A frame interval counts within 0 .. 1 s, as in every other gain of the
  // fusion: a negative one would run the integration backwards and grow the
  // resting position.
  if (step < 0) step = 0;
  if (step > 1) step = 1;

  const double m = std::sqrt(vect_length2(a));
  if (m > kMoveLevel && !p->moving) {
    p->moving = 1;
    p->prev_accel = a;
    p->start = now;
    p->velocity = S_VECT{};
    return;
  }
  // Unsigned: a clock that went back makes the movement old enough to end.
  if (m < kMoveLevel && now - p->start > kMinMoveUs) {
    p->moving = 0;
    // A gap longer than the fade time would make the factor negative and
    // throw the resting position to the other side: it stops at zero.
    double fade = 1 - step / kFadeTime;
    if (fade < 0) fade = 0;
    p->position.set(p->position.x * fade, p->position.y * fade, p->position.z * fade);
    p->prev_accel = a;
    p->velocity = S_VECT{};
    return;
  }
  const double h = step / 2;
  p->velocity.set(p->velocity.x + (a.x + p->prev_accel.x) * h,
                  p->velocity.y + (a.y + p->prev_accel.y) * h,
                  p->velocity.z + (a.z + p->prev_accel.z) * h);
  p->prev_accel = a;
  p->position.set(p->position.x + p->velocity.x * step, p->position.y + p->velocity.y * step,
                  p->position.z + p->velocity.z * step);
}
