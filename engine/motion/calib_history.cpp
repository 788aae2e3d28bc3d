#include "calib_history.h"

#include <cmath>

#include "calibration.h"
#include "instance_records.h"

namespace {

constexpr double kHistoryMoveMin = 0.0009;
constexpr double kRatioLow = 0.85;
constexpr double kRatioHigh = 1.15;
constexpr double kSearchSpreadMin = 0.3;
constexpr double kSearchAccept = 0.15;
constexpr double kYawStep = 0.01;
constexpr int kSweeps = 4;
// |A.r| per entry above which the sign of a mean's dot product decides
// without the exact comparison.
constexpr double kSignMargin = 1e-9;

double norm2(const S_QUAT& q) { return q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z; }

// Scaled to length 1 with its sign kept (Norm_Quat_Sign would also turn it
// to w >= 0).
S_QUAT unit(const S_QUAT& q) {
  const double n = std::sqrt(norm2(q));
  if (!(n > 0)) return S_QUAT{};
  return S_QUAT{q.w / n, q.x / n, q.y / n, q.z / n};
}

// The entry index lives in the record; it is only ever used reduced to 0..29.
int entry(int32_t i) { return ((i % kHistoryEntries) + kHistoryEntries) % kHistoryEntries; }

}  // namespace

void Calib_History_Changed(CALIB_HISTORY* h, int slot) {
  for (int k = 0; k < kHistorySensors; ++k) {
    if (slot < 0 || slot == k) h->changes[k]++;
  }
}

bool Add_Calib_History(CALIB_HISTORY* h, const S_QUAT* central, const S_QUAT sensors[kHistorySensors]) {
  if (!quat_finite(*central)) return false;
  for (int k = 0; k < kHistorySensors; ++k) {
    if (!quat_finite(sensors[k])) return false;
  }
  // The counter wraps; it skips 0, which marks an empty entry in the stamps.
  if (++h->count == 0) h->count = 1;
  h->latest = quat_conj(*central);
  const int p = entry(h->index);
  const double e = quat_dist(&h->latest, &h->central[p]);
  if (!(e > kHistoryMoveMin)) return false;
  const int i = (p + 1) % kHistoryEntries;
  Calib_History_Changed(h, -1);
  h->index = i;
  h->central[i] = h->latest;
  h->stamp[i] = h->count;
  h->move[i] = e;
  for (int k = 0; k < kHistorySensors; ++k) {
    h->sensor_dist[i][k] = quat_dist(&sensors[k], &h->sensors[p][k]);
    h->sensors[i][k] = sensors[k];
  }
  return true;
}

namespace {

// The entries of one sensor that count, with what the angle does not change:
// turned by a about the vertical, an entry's orientation relative to the
// palm is central (x) turn(a) (x) s = cos(a/2) (central (x) s) +
// sin(a/2) (central (x) k (x) s), so a search evaluates each angle with two
// scaled sums instead of two products per entry.
struct YawBasis {
  int n = 0;
  double S = 0, P = 0;
  S_QUAT at0[kHistoryEntries];
  S_QUAT quarter[kHistoryEntries];
};

void make_basis(const CALIB_HISTORY* h, int k, YawBasis* b) {
  const int newest = entry(h->index);
  const S_QUAT vertical{0, 0, 0, 1};
  for (int step = 1; step < kHistoryEntries; ++step) {
    const int e = (newest + step) % kHistoryEntries;
    const double sd = h->sensor_dist[e][k];
    if (h->stamp[e] == 0 || sd == 0) continue;
    const double ratio = h->move[e] / sd;
    if (!(ratio >= kRatioLow && ratio <= kRatioHigh)) continue;
    b->S += sd;
    b->P += h->move[e];
    const S_QUAT s = h->sensors[e][k];
    b->at0[b->n] = unit(quat_mul(h->central[e], s));
    b->quarter[b->n] = unit(quat_mul(quat_mul(h->central[e], vertical), s));
    b->n++;
  }
}

double eval_basis(CALIB_HISTORY* h, const YawBasis& b, double a, int* used, double* worst) {
  *used = 0;
  if (b.n == 0 || !(b.S / b.P >= kRatioLow && b.S / b.P <= kRatioHigh)) return 0;
  double c = 1, sn = 0;
  if (a != 0) {
    const S_QUAT turn = yaw_turn(a);
    c = turn.w;
    sn = turn.z;
  }
  S_QUAT A{0, 0, 0, 0};
  for (int n = 0; n < b.n; ++n) {
    const S_QUAT& p = b.at0[n];
    const S_QUAT& q = b.quarter[n];
    // Two orthogonal unit quaternions mixed by a unit pair: r is a unit
    // quaternion already and only takes the sign of Norm_Quat_Sign.
    const double f = c * p.w + sn * q.w < 0 ? -1 : 1;
    const S_QUAT r{f * (c * p.w + sn * q.w), f * (c * p.x + sn * q.x), f * (c * p.y + sn * q.y), f * (c * p.z + sn * q.z)};
    h->rel[n] = r;
    if (n == 0) {
      A = r;
      continue;
    }
    // r and -r are the same orientation: add whichever lies nearer the mean
    // m = A / n. |m + r|^2 - |m - r|^2 is 4 m.r, so a clear sign of A.r
    // decides without the four divisions in the chain from one entry to the
    // next; the rounding of either form is some 1e-14 for quaternions of
    // length up to 1, far below the margin, and near a tie the comparison
    // itself decides.
    const double dot = (A.w * r.w + A.x * r.x) + (A.y * r.y + A.z * r.z);
    double sign;
    if (dot > kSignMargin * n) {
      sign = 1;
    } else if (dot < -kSignMargin * n) {
      sign = -1;
    } else {
      const S_QUAT m{A.w / n, A.x / n, A.y / n, A.z / n};
      const S_QUAT plus{m.w + r.w, m.x + r.x, m.y + r.y, m.z + r.z};
      const S_QUAT minus{m.w - r.w, m.x - r.x, m.y - r.y, m.z - r.z};
      sign = norm2(plus) > norm2(minus) ? 1 : -1;
    }
    A = S_QUAT{A.w + sign * r.w, A.x + sign * r.x, A.y + sign * r.y, A.z + sign * r.z};
  }
  const int n = b.n;
  const S_QUAT m{A.w / n, A.x / n, A.y / n, A.z / n};
  double sum = 0, most = 0;
  for (int j = 0; j < n; ++j) {
    const double d = quat_dist(&m, &h->rel[j]);
    sum += d;
    if (d > most) most = d;
  }
  *used = n;
  *worst = std::sqrt(most);
  return std::sqrt(sum / n);
}

}  // namespace

double Eval_History_Yaw(CALIB_HISTORY* h, double a, int* used, double* worst, int k) {
  *used = 0;
  if (k < 0 || k >= kHistorySensors) return 0;
  YawBasis b;
  make_basis(h, k, &b);
  return eval_basis(h, b, a, used, worst);
}

int Search_History_Yaw(MOTION_DATA* m) {
  CALIB_HISTORY* h = &m->calib_history;
  Add_Calib_History(h, &m->sensor_quat[0], &m->sensor_quat[1]);
  const int slot = static_cast<int>(h->count % kHistorySensors);
  const uint32_t key = h->changes[slot] + 1;
  if (key != 0 && h->searched[slot] == key) {
    if (h->found[slot] >= 0) h->yaw_corr[slot] = h->found_yaw[slot];
    return h->found[slot];
  }
  h->searched[slot] = key;
  h->found[slot] = -1;
  YawBasis basis;
  make_basis(h, slot, &basis);
  double lo = 0, hi = kTwoPi, best = 0, least = 1000, most = 0;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    const double step = (hi - lo) / 7;
    for (double a = lo; a < hi; a += step) {
      int used = 0;
      double worst = 0;
      const double e = eval_basis(h, basis, a, &used, &worst);
      if (used < 3) return -1;
      if (e > most) most = e;
      if (e < least) {
        least = e;
        best = a;
      }
    }
    // Every heading looks alike: the history says nothing about this one.
    if (sweep == 0 && most < kSearchSpreadMin) return -1;
    lo = best - step;
    hi = best + step;
  }
  if (!(least <= kSearchAccept)) return -1;
  h->yaw_corr[slot] = wrap_pi(best);
  h->found[slot] = slot;
  h->found_yaw[slot] = h->yaw_corr[slot];
  return slot;
}

void Apply_Yaw_Correction(MOTION_DATA* m) {
  CALIB_HISTORY* h = &m->calib_history;
  for (int k = 0; k < kHistorySensors; ++k) {
    const double c = h->yaw_corr[k];
    if (!std::isfinite(c)) {
      h->yaw_corr[k] = 0;
      continue;
    }
    if (!(std::fabs(c) > kYawStep)) continue;
    const double s = c > kYawStep ? kYawStep : -kYawStep;
    // One turn for the sensor and all its history entries.
    S_QUAT turn = yaw_turn(s);
    Mult_Quat_Norm(&turn, &m->sensor_quat[k + 1], &m->sensor_quat[k + 1]);
    for (int e = 0; e < kHistoryEntries; ++e) Mult_Quat_Norm(&turn, &h->sensors[e][k], &h->sensors[e][k]);
    Calib_History_Changed(h, k);
    h->yaw_corr[k] = c - s;
  }
}

int Auto_Calibrate(MOTION_DATA* m) {
  Calib_Frame_Start(m);
  if (m->state.calib_state <= 1) return 0;
  INSTANCE_DATA* inst = m->instance;
  if (Search_History_Yaw(m) == 0) {
    // The wrist offset that makes the wrist's calibrated orientation the palm's.
    const S_QUAT target = quat_mul_norm(quat_mul_norm(quat_conj(m->sensor_quat[1]), m->sensor_quat[0]), m->offsets[0]);
    inst->auto_calibration_count++;
    Blend_Quat(&m->wrist_target, &target, inst->auto_calibration_count >= 10 ? 0.05 : 0.5);
  }
  Blend_Quat(&m->offsets[1], &m->wrist_target, inst->auto_calibration_count < 10 ? 0.5 : 0.01);
  Apply_Yaw_Correction(m);
  return 0;
}
