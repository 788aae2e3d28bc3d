#include "mag_calib.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMaxReading = 3000;   // raw units; longer readings are disturbed
constexpr double kMinRadius = 50;      // a shorter radius vector is no estimate yet
constexpr int kCellsPerAxis = 5;
constexpr int kSearchCycle = 12;
constexpr double kSearchStep = 0.5;
constexpr float kValidCoverage = 0.2f;
constexpr float kValidError = 0.2f;
// The limits around the readings' box are single-precision constants.
constexpr double kCentreSlack = static_cast<double>(0.2f);
constexpr double kRadiusLow = static_cast<double>(0.6f);
constexpr double kRadiusHigh = static_cast<double>(1.4f);

// A quotient that is finite or 0: an axis without a usable radius reads 0.
double normalise(double value, double centre, double radius) {
  if (!(radius > 0)) return 0;
  const double r = (value - centre) / radius;
  return std::isfinite(r) ? r : 0;
}

// Cell of one orientation component in -1 .. 1. The value is clamped while it
// is still a double, so no component can make an index outside 0 .. 4; a NaN
// gives -1 (no cell).
int cell_index(double component) {
  const double k = (component + 1.0) * 0.5 * kCellsPerAxis;
  if (std::isnan(k)) return -1;
  if (k <= 0) return 0;
  if (k >= kCellsPerAxis - 1) return kCellsPerAxis - 1;
  return static_cast<int>(k);
}

}  // namespace

namespace {

// The filled cells in cell order, gathered once for the several estimates
// that one update judges: the empty ones would only be skipped each time.
struct FilledCells {
  int n = 0;
  uint8_t at[kMagCells];
};

void gather(const MAG_CALIB* c, FilledCells* f) {
  f->n = 0;
  for (int i = 0; i < kMagCells; ++i) {
    if (vect_length2(c->cells[i]) > 0) f->at[f->n++] = static_cast<uint8_t>(i);
  }
}

float eval_filled(MAG_CALIB* c, const FilledCells& f, const S_VECT* centre, const S_VECT* radius) {
  const S_VECT C = *centre;
  const S_VECT R = *radius;
  const bool usable = R.x > 0 && R.y > 0 && R.z > 0;
  double sum = 0;
  S_VECT lo;
  S_VECT hi;
  for (int i = 0; i < f.n; ++i) {
    const S_VECT& v = c->cells[f.at[i]];
    double dev = 1;
    if (usable) {
      S_VECT n;
      n.set(normalise(v.x, C.x, R.x), normalise(v.y, C.y, R.y), normalise(v.z, C.z, R.z));
      dev = 1 - std::sqrt(vect_length2(n));
    }
    sum += dev * dev;
    if (i == 0) {
      lo = v;
      hi = v;
    } else {
      for (int k = 0; k < 3; ++k) {
        if (vect_comp(v, k) < vect_comp(lo, k)) vect_comp(lo, k) = vect_comp(v, k);
        if (vect_comp(v, k) > vect_comp(hi, k)) vect_comp(hi, k) = vect_comp(v, k);
      }
    }
  }
  const int counted = f.n;
  c->coverage = static_cast<float>(counted) / kMagCells;
  if (counted == 0) return 0;
  c->box_min = lo;
  c->box_max = hi;
  double mean = sum / counted;
  // A deviation the float cannot hold is simply a very bad fit.
  if (!(mean <= 3.0e38)) mean = 3.0e38;
  c->error = static_cast<float>(mean);
  c->valid = (c->coverage > kValidCoverage && c->error < kValidError) ? 1 : 0;
  return c->error;
}

}  // namespace

float Eval_Mag_Calib(MAG_CALIB* c, const S_VECT* centre, const S_VECT* radius) {
  FilledCells f;
  gather(c, &f);
  return eval_filled(c, f, centre, radius);
}

void Update_Mag_Calib(MAG_CALIB* c, S_VECT* out, const S_VECT* reading, const S_QUAT* orientation) {
  const S_VECT m = *reading;
  // Each component is checked first so that the length of a huge reading is
  // never formed; a zero vector would read as an empty cell.
  if (!(std::fabs(m.x) <= kMaxReading && std::fabs(m.y) <= kMaxReading &&
        std::fabs(m.z) <= kMaxReading)) {
    *out = S_VECT{};
    return;
  }
  const double m2 = vect_length2(m);
  if (m2 > kMaxReading * kMaxReading || !(m2 > 0)) {
    *out = S_VECT{};
    return;
  }

  const int kx = cell_index(orientation->x);
  const int ky = cell_index(orientation->y);
  const int kz = cell_index(orientation->z);
  if (kx >= 0 && ky >= 0 && kz >= 0) {
    c->cells[kx + kCellsPerAxis * ky + kCellsPerAxis * kCellsPerAxis * kz] = m;
  }

  const S_VECT half = (c->box_max - c->box_min) / 2;
  const S_VECT mid = (c->box_min + c->box_max) / 2;
  if (std::sqrt(vect_length2(c->radius)) < kMinRadius) {
    c->radius = half;
    c->centre = mid;
  }
  for (int k = 0; k < 3; ++k) {
    const double H = vect_comp(half, k);
    if (!(H > 0)) continue;
    const double B = vect_comp(mid, k);
    vect_comp(c->centre, k) = std::clamp(vect_comp(c->centre, k), B - kCentreSlack * H, B + kCentreSlack * H);
    vect_comp(c->radius, k) = std::clamp(vect_comp(c->radius, k), kRadiusLow * H, kRadiusHigh * H);
  }

  FilledCells filled;
  gather(c, &filled);
  float e = eval_filled(c, filled, &c->centre, &c->radius);
  if (std::sqrt(vect_length2(c->radius)) < kMinRadius) {
    c->valid = 0;
    *out = S_VECT{};
    return;
  }

  // Coordinate search: each move is judged against the previous move's
  // result, and the cycle carries on from one update to the next.
  for (int i = 0; i < c->search_moves; ++i) {
    c->step = (c->step + 1) % kSearchCycle;
    if (c->step < 0) c->step += kSearchCycle;
    S_VECT centre = c->centre;
    S_VECT radius = c->radius;
    S_VECT& moved = (c->step % 2) ? centre : radius;
    vect_comp(moved, (c->step / 2) % 3) += (c->step >= 6) ? kSearchStep : -kSearchStep;
    const float e2 = eval_filled(c, filled, &centre, &radius);
    if (e > e2) {
      c->centre = centre;
      c->radius = radius;
    }
    e = e2;
  }

  out->set(normalise(m.x, c->centre.x, c->radius.x), normalise(m.y, c->centre.y, c->radius.y),
           normalise(m.z, c->centre.z, c->radius.z));
}
