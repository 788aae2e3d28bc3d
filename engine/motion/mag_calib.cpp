#include "mag_calib.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
    const S_VECT& v = c->cells[i];
    // Most cells are empty: three zeros of either sign (all bits but the
    // signs clear) give a length of 0 without the sum.
    uint64_t bits[3];
    memcpy(bits, &v.x, sizeof(double));
    memcpy(bits + 1, &v.y, sizeof(double));
    memcpy(bits + 2, &v.z, sizeof(double));
    if (((bits[0] | bits[1] | bits[2]) << 1) == 0) continue;
    if (vect_length2(v) > 0) f->at[f->n++] = static_cast<uint8_t>(i);
  }
}

// The filled cells normalised by one estimate, axis by axis: a search move
// changes one axis of the centre or the radius, so only that axis is worked
// out again.
struct Normalised {
  double axis[3][kMagCells];
};

void normalise_axis(const MAG_CALIB* c, const FilledCells& f, int k, double centre, double radius, double* out) {
  for (int i = 0; i < f.n; ++i) out[i] = normalise(vect_comp(c->cells[f.at[i]], k), centre, radius);
}

void normalise_all(const MAG_CALIB* c, const FilledCells& f, const S_VECT& centre, const S_VECT& radius,
                   Normalised* n) {
  for (int k = 0; k < 3; ++k) normalise_axis(c, f, k, vect_comp(centre, k), vect_comp(radius, k), n->axis[k]);
}

// Judges an estimate from its normalised cells (null when the radius is not
// above 0 on every axis: every cell then deviates by 1) and refreshes the
// record's box, coverage, error and valid.
float judge(MAG_CALIB* c, const FilledCells& f, const double* x, const double* y, const double* z) {
  double sum = 0;
  for (int i = 0; i < f.n; ++i) {
    double dev = 1;
    if (x) dev = 1 - std::sqrt(x[i] * x[i] + y[i] * y[i] + z[i] * z[i]);
    sum += dev * dev;
  }
  const int counted = f.n;
  c->coverage = static_cast<float>(counted) / kMagCells;
  if (counted == 0) return 0;
  S_VECT lo = c->cells[f.at[0]];
  S_VECT hi = lo;
  for (int i = 1; i < f.n; ++i) {
    const S_VECT& v = c->cells[f.at[i]];
    for (int k = 0; k < 3; ++k) {
      if (vect_comp(v, k) < vect_comp(lo, k)) vect_comp(lo, k) = vect_comp(v, k);
      if (vect_comp(v, k) > vect_comp(hi, k)) vect_comp(hi, k) = vect_comp(v, k);
    }
  }
  c->box_min = lo;
  c->box_max = hi;
  double mean = sum / counted;
  // A deviation the float cannot hold is simply a very bad fit.
  if (!(mean <= 3.0e38)) mean = 3.0e38;
  c->error = static_cast<float>(mean);
  c->valid = (c->coverage > kValidCoverage && c->error < kValidError) ? 1 : 0;
  return c->error;
}

bool usable(const S_VECT& radius) { return radius.x > 0 && radius.y > 0 && radius.z > 0; }

float eval_filled(MAG_CALIB* c, const FilledCells& f, const S_VECT* centre, const S_VECT* radius) {
  if (!usable(*radius)) return judge(c, f, nullptr, nullptr, nullptr);
  Normalised n;
  normalise_all(c, f, *centre, *radius, &n);
  return judge(c, f, n.axis[0], n.axis[1], n.axis[2]);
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
  Normalised base;
  if (usable(c->radius)) normalise_all(c, filled, c->centre, c->radius, &base);
  float e = judge(c, filled, usable(c->radius) ? base.axis[0] : nullptr, base.axis[1], base.axis[2]);
  if (std::sqrt(vect_length2(c->radius)) < kMinRadius) {
    c->valid = 0;
    *out = S_VECT{};
    return;
  }

  // Coordinate search: each move is judged against the previous move's
  // result, and the cycle carries on from one update to the next. base
  // holds the cells normalised by the record's centre and radius; a move
  // works out its one axis afresh and, when taken, keeps it.
  bool base_ready = usable(c->radius);
  double moved_axis[kMagCells];
  for (int i = 0; i < c->search_moves; ++i) {
    c->step = (c->step + 1) % kSearchCycle;
    if (c->step < 0) c->step += kSearchCycle;
    S_VECT centre = c->centre;
    S_VECT radius = c->radius;
    S_VECT& moved = (c->step % 2) ? centre : radius;
    const int k = (c->step / 2) % 3;
    vect_comp(moved, k) += (c->step >= 6) ? kSearchStep : -kSearchStep;
    float e2;
    if (!usable(radius)) {
      e2 = judge(c, filled, nullptr, nullptr, nullptr);
    } else {
      if (!base_ready) normalise_all(c, filled, c->centre, c->radius, &base);
      base_ready = true;
      normalise_axis(c, filled, k, vect_comp(centre, k), vect_comp(radius, k), moved_axis);
      const double* axis[3] = {base.axis[0], base.axis[1], base.axis[2]};
      axis[k] = moved_axis;
      e2 = judge(c, filled, axis[0], axis[1], axis[2]);
    }
    if (e > e2) {
      c->centre = centre;
      c->radius = radius;
      if (usable(radius)) {
        for (int j = 0; j < filled.n; ++j) base.axis[k][j] = moved_axis[j];
      } else {
        base_ready = false;
      }
    }
    e = e2;
  }

  out->set(normalise(m.x, c->centre.x, c->radius.x), normalise(m.y, c->centre.y, c->radius.y),
           normalise(m.z, c->centre.z, c->radius.z));
}
