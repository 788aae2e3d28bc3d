#include "fusion.h"

#include <cmath>
#include <cstdint>

#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "palm_motion.h"
#include "text.h"

namespace {

constexpr double kGravity = 9.81;       // m/s^2 per g
constexpr double kRawPerG = 2000;       // nominal accelerometer units per g

// Scales a unit vector just inside the unit sphere so that no arcsine of one
// of its components can leave [-1, 1] by rounding.
constexpr double kInside = 0.99999999;

// Gravity fit.
constexpr double kFitMinLen2 = 0.5625;  // (0.75 g)^2
constexpr double kFitMaxLen2 = 1.5625;  // (1.25 g)^2
constexpr double kTrialTurn = 1e-6;     // half-angle of each trial turn
constexpr double kFitGain = 10000;
constexpr double kEarlyGain = 5;
constexpr int kEarlyIterations = 10;

// calib_frames thresholds.
constexpr int kCentralStart = 5;     // below: only record the glove's orientation
constexpr int kEarlyFit = 60;        // below: ten fit iterations, larger gain
// Below kFusionSettleFrames (records.h): take the glove's orientation as it is.

// Rest detection and accelerometer self-calibration.
constexpr double kRestLevel = 0.007;     // g of change per sample
constexpr double kRestTime = 0.1;        // s, low-pass of the change
constexpr double kBoundSeconds = 2.0;    // gain of the bound update: samples / (2 s worth)
constexpr double kVerticalAxis = 0.75;   // |u_k| above: within about 41 degrees of vertical
// A real axis spans about 2000 raw units per g; a half-range below one raw
// unit means the two bounds have met.
constexpr double kMinHalfRange = 1.0;

constexpr double kFitDecay = 0.99;
constexpr double kSmoothPull = 0.1;
constexpr double kMinRateHz = 1.0;
constexpr double kNominalRate[kSensors] = {208, 400, 200, 200, 200, 200, 200, 200, 400};

// Time differences.
constexpr uint64_t kMaxIntervalUs = 1000000;
constexpr double kRotActivityTime = 0.1;  // s

// Vertical oscillation test.
constexpr double kOscPeakLevel = 6;         // m/s^2
constexpr double kOscQuarter = 1.570796326795;
constexpr double kOscFlagOn = 0.3;

double length(const S_VECT& v) { return std::sqrt(vect_length2(v)); }

double safe_asin(double x) {
  if (x > 1) x = 1;
  if (x < -1) x = -1;
  return std::asin(x);
}

// Microseconds since then, within 0 .. 1 s. Without a previous stamp (0) or
// with a clock that stepped back the interval is unknown and counts as 0:
// the first frame of a connection then moves no time-based gain.
uint64_t elapsed_us(uint64_t now, uint64_t then) {
  if (then == 0 || now < then) return 0;
  const uint64_t d = now - then;
  return d > kMaxIntervalUs ? kMaxIntervalUs : d;
}

// A frame interval in seconds within 0 .. 1.
float clamp_interval(float dt) {
  if (!std::isfinite(dt) || dt < 0) return 0;
  return dt > 1 ? 1 : dt;
}

// A sample count as the fusion uses it: 0 for no data, at most the largest a
// frame can carry.
double clean_count(double n) {
  if (!std::isfinite(n) || n <= 0) return 0;
  return n > kMaxFrameSamples ? kMaxFrameSamples : n;
}

double gyro_unit(uint8_t chip_kind) {
  switch (chip_kind) {
    case 1: return 0.00127;
    case 2: return 0.00107;
    default: return 0.001062;
  }
}

double sensor_rate(const MOTION_DATA* m, int i) {
  const double r = m->state.rate_hz[i];
  return std::isfinite(r) && r >= kMinRateHz ? r : kNominalRate[i];
}

// The divisor of one accelerometer axis: its half-range when the bounds are
// apart, otherwise the last usable one. Keeping the previous scale (rather
// than 1) keeps the axis in g: a divisor of 1 would turn a resting reading
// into some 2000 g, which the gravity fit would reject and the linear
// acceleration would report as a violent shake.
double axis_scale(double lo, double hi, double* last) {
  const double h = (hi - lo) / 2;
  if (std::isfinite(h) && std::fabs(h) >= kMinHalfRange) {
    *last = h;
    return h;
  }
  return *last;
}

struct AxisCal {
  S_VECT centre;
  S_VECT scale;
};

AxisCal axis_calibration(MOTION_DATA* m, int i) {
  const S_VECT& lo = m->accel_min[i];
  const S_VECT& hi = m->accel_max[i];
  S_VECT& last = m->state.accel_scale[i];
  AxisCal c;
  c.centre.set((lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2);
  c.scale.set(axis_scale(lo.x, hi.x, &last.x), axis_scale(lo.y, hi.y, &last.y),
              axis_scale(lo.z, hi.z, &last.z));
  return c;
}

// One step of the self-calibration of a resting sensor: the bound on the
// side of the axis nearest the vertical moves towards the reading that axis
// would give if it were exactly vertical. Only one bound of one axis moves.
void self_calibrate(MOTION_DATA* m, int i, const S_VECT& a, double gain) {
  S_VECT* lo = &m->accel_min[i];
  S_VECT* hi = &m->accel_max[i];
  if (hi->x == lo->x && hi->y == lo->y && hi->z == lo->z) return;
  const AxisCal c = axis_calibration(m, i);
  S_VECT v;
  v.set((a.x - c.centre.x) / c.scale.x, (a.y - c.centre.y) / c.scale.y, (a.z - c.centre.z) / c.scale.z);
  double n = length(v);
  if (n == 0) n = 1;
  const S_VECT u = v / n;
  int k = -1;
  for (int j = 0; j < 3; ++j) {
    if (std::fabs(vect_comp(u, j)) > kVerticalAxis) {
      k = j;
      break;
    }
  }
  if (k < 0) return;
  const double uk = vect_comp(u, k);
  const double ck = vect_comp(c.centre, k);
  const double t = (vect_comp(a, k) - ck) / std::fabs(uk);
  double* bound = &vect_comp(uk > 0 ? *hi : *lo, k);
  const double off = *bound - ck;
  *bound = ck + off + gain * (t - off);
}

// Feeds the vertical linear acceleration to the oscillation detector and
// closes its peak half a period after it was reached. The closed peak goes
// to *closed_amp and *closed_phase (0 and 0 when none closed).
void vertical_oscillation(MOTION_DATA* m, double z, double* amp, double* phase, double* closed_amp,
                          double* closed_phase) {
  OSC_DETECTOR* d = &m->vert_osc;
  Add_Osc_Sample(d, z);
  *amp = Get_Osc_Amplitude(d);
  *phase = Get_Osc_Phase(d);
  *closed_amp = 0;
  *closed_phase = 0;
  if (d->peak_amplitude > 0 && d->time - d->peak_time > 0.5 / d->frequency) {
    *closed_amp = d->peak_amplitude;
    *closed_phase = d->peak_phase;
    d->peak_amplitude = 0;
    if (*closed_amp > kOscPeakLevel) {
      m->osc_flag = *closed_phase > kOscQuarter ? 0 : kOscFlagOn;
      d->flag = m->osc_flag;
      d->integral = 0;
    }
  }
}

// Pulls the smoothed orientation a tenth of the way towards the fused one,
// through whichever of its two signs is nearer.
void pull_smooth(S_QUAT* s, const S_QUAT& target) {
  S_QUAT d{target.w - s->w, target.x - s->x, target.y - s->y, target.z - s->z};
  if (d.w * d.w + d.x * d.x + d.y * d.y + d.z * d.z > 1) {
    *s = S_QUAT{-s->w, -s->x, -s->y, -s->z};
    d = S_QUAT{target.w - s->w, target.x - s->x, target.y - s->y, target.z - s->z};
  }
  S_QUAT r{s->w + kSmoothPull * d.w, s->x + kSmoothPull * d.x, s->y + kSmoothPull * d.y,
           s->z + kSmoothPull * d.z};
  Norm_Quat_Sign(&r);
  *s = r;
}

}  // namespace

namespace {

// The tilt of gravity's direction u, as the three angles Gravity_Error
// compares: a fit evaluates one u against four orientations.
struct GravityAngles {
  double a[3];
};

GravityAngles gravity_angles(const S_VECT* g) {
  double n = length(*g);
  if (n == 0) n = 1;
  return GravityAngles{{safe_asin(g->x * kInside / n), safe_asin(g->y * kInside / n), safe_asin(g->z * kInside / n)}};
}

// The vertical components of the sensor's three axes turned by q, each
// scaled to kInside: the bottom row of q's rotation matrix. q need not be of
// length 1, the turned axes are all |q|^2 long.
double gravity_error(const GravityAngles& u, const S_QUAT* q) {
  const double w = q->w, x = q->x, y = q->y, zq = q->z;
  const double n2 = w * w + x * x + y * y + zq * zq;
  const double f = n2 > 0 ? kInside / n2 : 0;
  const double z[3] = {2 * (x * zq - w * y) * f, 2 * (y * zq + w * x) * f, (w * w - x * x - y * y + zq * zq) * f};
  const double ex = u.a[0] - safe_asin(z[0]);
  const double ey = u.a[1] - safe_asin(z[1]);
  const double ez = u.a[2] - safe_asin(z[2]);
  return std::sqrt(ex * ex + ey * ey + ez * ez);
}

}  // namespace

double Gravity_Error(const S_VECT* g, const S_QUAT* q) { return gravity_error(gravity_angles(g), q); }

void Fit_Gravity(MOTION_DATA* m, S_QUAT* q, const S_VECT* g, double* error) {
  if (!m || !q || !g) return;
  const bool early = m->state.calib_frames < kEarlyFit;
  const int iterations = early ? kEarlyIterations : 1;
  const bool correct = m->instance == nullptr || m->instance->finger_correction >= 0;
  const double trial_w = std::sqrt(1 - kTrialTurn * kTrialTurn);
  const S_QUAT trial[3] = {{trial_w, kTrialTurn, 0, 0}, {trial_w, 0, kTrialTurn, 0}, {trial_w, 0, 0, kTrialTurn}};

  const double e = vect_length2(*g);
  // Outside 0.75 .. 1.25 g the hand is accelerating (and a reading that is
  // not finite fails both tests).
  if (!(e > kFitMinLen2 && e < kFitMaxLen2)) return;
  // Only q moves between iterations: gravity's angles are taken once.
  const double n = std::sqrt(e);
  const S_VECT u{g->x * kInside / n, g->y * kInside / n, g->z * kInside / n};
  const GravityAngles ua = gravity_angles(&u);

  for (int it = 0; it < iterations; ++it) {
    const double err = gravity_error(ua, q);
    if (error) *error = err;

    S_VECT d;
    for (int k = 0; k < 3; ++k) {
      const S_QUAT t = quat_mul_norm(*q, trial[k]);
      vect_comp(d, k) = err - gravity_error(ua, &t);
    }
    double k = err * kFitGain;
    if (early) k *= kEarlyGain;
    if (correct) Integrate_Gyro(q, &d, k, 1);
  }
}

bool Orientations_Current(const MOTION_DATA* m) { return m->state.calib_frames >= kEarlyFit; }

void Fuse_Central(MOTION_DATA* m, S_QUAT* q, int samples, uint8_t status, const float lin[3],
                  const float acc[3], float dt, S_VECT* acc_out, S_VECT* rate_out) {
  if (!m || !q || samples <= 0) return;
  if (!quat_finite(*q)) return;
  if (q->w * q->w + q->x * q->x + q->y * q->y + q->z * q->z == 0) return;
  MOTION_STATE& s = m->state;
  const uint64_t now = microtime();

  if (s.calib_frames < kCentralStart) {
    m->central_prev = *q;
    s.central_time = now;
    s.fusion_time = now;
    return;
  }

  S_VECT a;
  S_VECT l;
  if (acc) a.set(acc[0], acc[1], acc[2]);
  if (lin) l.set(lin[0], lin[1], lin[2]);
  if (!std::isfinite(a.x)) a.x = 0;
  if (!std::isfinite(a.y)) a.y = 0;
  if (!std::isfinite(a.z)) a.z = 0;
  if (!std::isfinite(l.x)) l.x = 0;
  if (!std::isfinite(l.y)) l.y = 0;
  if (!std::isfinite(l.z)) l.z = 0;

  if (acc_out) *acc_out = a / kGravity;
  if (rate_out) rate_out->set(q->x, q->y, q->z);
  const uint64_t dt_c = elapsed_us(now, s.central_time);
  s.central_time = now;

  if (s.calib_frames < kFusionSettleFrames) {
    m->sensor_quat[0] = *q;
    m->central_prev = *q;
    return;
  }

  // From here on the glove only supplies the turn since its previous report,
  // measured in the sensor's own frame.
  const S_QUAT delta = quat_mul_norm(quat_conj(m->central_prev), *q);
  const S_QUAT& p = m->central_prev;
  double diff = std::fabs(p.w - q->w);
  if (std::fabs(p.x - q->x) > diff) diff = std::fabs(p.x - q->x);
  if (std::fabs(p.y - q->y) > diff) diff = std::fabs(p.y - q->y);
  if (std::fabs(p.z - q->z) > diff) diff = std::fabs(p.z - q->z);
  m->central_prev = *q;

  const S_QUAT before = m->sensor_quat[0];
  *q = quat_mul_norm(before, delta);

  INSTANCE_DATA* inst = m->instance;
  const int run = status >> 2;
  if (inst && inst->log_stream && inst->debug >= 5) {
    char prev_text[96];
    format_text(prev_text, sizeof prev_text, "%0.8f,%0.8f,%0.8f,%0.8f", before.w, before.x, before.y,
                before.z);
    print_debug(inst, 5, "%lf %lf %lf\t%02x %02x (%s)\n", q->w, diff, 1 - delta.w, run, status & 3,
                prev_text);
  }

  if (run != s.central_id) {
    // The glove's fusion restarted: this increment joins two unrelated runs.
    s.central_changes++;
    s.central_id = static_cast<uint8_t>(run);
    print_bounded(inst, 1, &inst->central_log, "central sensor changed %d more times, skip\n",
                  "central sensor changed, skip\n");
    return;
  }

  // The reading goes to the fit in g, not scaled to unit length: only then
  // can the fit tell a resting hand (about 1 g) from one that accelerates,
  // and leave the latter alone as it does for every other sensor.
  const S_VECT g = a / kGravity;
  Fit_Gravity(m, q, &g, &s.fit_error[0]);

  m->sensor_quat[0] = *q;
  m->central_smooth = *q;

  double w = static_cast<double>(dt_c) / 1e6 / kRotActivityTime;
  if (w > 1) w = 1;
  s.rot_activity += w * (100 * (1 - delta.w) - s.rot_activity);

  m->lin_accel[0] = l;
  Rotate_Vector(&m->lin_accel[0], &m->sensor_quat[0]);

  double amp = 0, phase = 0, closed_amp = 0, closed_phase = 0;
  vertical_oscillation(m, m->lin_accel[0].z, &amp, &phase, &closed_amp, &closed_phase);
  Update_Palm_Motion(&m->palm_motion, &m->lin_accel[0], clamp_interval(dt));

  print_debug(inst, 6, "%8.3lf  %8.3lf %8.3lf  %8.3lf %8.3lf  (%d)  %8.3lf %10.5lf\n", m->lin_accel[0].z,
              amp, phase * 180 / kPi, closed_amp, closed_phase, m->vert_osc.count, m->osc_flag,
              s.rot_activity);

  m->smooth_quat[0] = m->sensor_quat[0];
}

void Fuse_Finger_IMUs(MOTION_DATA* m, S_VECT acc[kSensors], const S_VECT rate[kSensors],
                      const double samples[kSensors], const S_VECT raw_rate[kSensors],
                      const double raw_samples[kSensors], uint8_t first) {
  if (!m || !acc || !rate || !samples || !raw_rate || !raw_samples) return;
  MOTION_STATE& s = m->state;
  const INSTANCE_DATA* inst = m->instance;
  const uint64_t now = microtime();
  const uint64_t dt_us = elapsed_us(now, s.fusion_time);
  s.fusion_time = now;

  for (int i = first; i < kSensors; ++i) {
    const double n = clean_count(samples[i]);
    const double r = sensor_rate(m, i);
    // A reading that is not finite is no reading: the sensor's last raw one
    // stands in, so its calibrated acceleration stays what it was.
    const bool acc_ok = vect_finite(acc[i]);
    if (!acc_ok) acc[i] = m->accel_prev[i];
    const bool fresh = n > 0 && acc_ok;

    if (fresh) {
      const S_VECT change = acc[i] - m->accel_prev[i];
      const double c = length(change) / (n * kRawPerG);
      m->accel_prev[i] = acc[i];
      m->accel_heard[i] = 1;
      double w = n / (kRestTime * r);
      if (w > 1) w = 1;
      s.rest_level[i] += w * (c - s.rest_level[i]);
      if (s.rest_level[i] < kRestLevel) {
        double gain = n / (kBoundSeconds * r);
        if (gain > 1) gain = 1;
        self_calibrate(m, i, acc[i], gain);
      }
    }

    const AxisCal c = axis_calibration(m, i);
    S_VECT a;
    a.set((acc[i].x - c.centre.x) / c.scale.x, (acc[i].y - c.centre.y) / c.scale.y,
          (acc[i].z - c.centre.z) / c.scale.z);
    acc[i] = a;
    m->accel_ms2[i].set(a.x * kGravity, a.y * kGravity, a.z * kGravity);
    if (m->accel_heard[i]) {
      S_VECT w = a;
      Rotate_Vector(&w, &m->sensor_quat[i]);
      m->lin_accel[i].set(w.x * kGravity, w.y * kGravity, (w.z - 1) * kGravity);
    } else {
      // Nothing measured, so nothing to take gravity from: removing it from
      // the empty reading would report the resting hand as falling at 1 g,
      // and the palm motion would integrate that into metres per second.
      m->lin_accel[i] = S_VECT{};
    }

    const uint8_t kind = inst ? inst->chip_kind[i] : 0;
    const double step = gyro_unit(kind) / r;
    S_QUAT q = m->sensor_quat[i];
    const int whole = static_cast<int>(n);
    if (vect_finite(rate[i])) Integrate_Gyro(&q, &rate[i], step, whole);
    if (i == 1 || i == 8) {
      // A running sum for the life of a calibration: it stops at the top
      // instead of overflowing.
      s.arm_samples = s.arm_samples > INT32_MAX - whole ? INT32_MAX : s.arm_samples + whole;
    }

    if (fresh) Fit_Gravity(m, &q, &acc[i], &s.fit_error[i]);
    s.fit_error[i] *= kFitDecay;
    m->sensor_quat[i] = q;

    const double rn = clean_count(raw_samples[i]);
    if (rn != 0 && vect_finite(raw_rate[i])) {
      const int raw_whole = static_cast<int>(rn);
      Integrate_Gyro(&m->smooth_quat[i], &raw_rate[i], step, raw_whole);
      if (i == 0) Integrate_Gyro(&m->central_smooth, &raw_rate[i], step, raw_whole);
    }
    pull_smooth(&m->smooth_quat[i], m->sensor_quat[i]);
  }

  if (first == 0) {
    double amp = 0, phase = 0, closed_amp = 0, closed_phase = 0;
    vertical_oscillation(m, m->lin_accel[0].z, &amp, &phase, &closed_amp, &closed_phase);
    Update_Palm_Motion(&m->palm_motion, &m->lin_accel[0], static_cast<float>(dt_us) / 1e6f);
  }
}
