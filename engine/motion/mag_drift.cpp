#include "mag_drift.h"

#include <cmath>
#include <cstdint>

#include "instance_records.h"

namespace {

// Orientations nearer than 0.4 (squared, as quat_dist gives it) to the entry
// stored last add nothing the search can use.
constexpr double kMinStoreDist = 0.16000000000000003;
// Entries further apart than this many calls are not compared: the gyro
// drift between them would pass for a wrong pivot.
constexpr uint32_t kGroupCalls = 100;
constexpr int kGroupAdvances = 5;
constexpr int kMaxGroups = kPivotEntries;
constexpr double kMinSpread = 0.3;
// Bounds the grid of one search whatever half width and step a caller passes.
constexpr int kMaxOffsets = 4096;
constexpr float kNoScore = 1000.0f;

int next_entry(int i) { return (i + 1) % kPivotEntries; }

bool valid_entry(int i) { return i >= 0 && i < kPivotEntries; }

}  // namespace

bool Add_Pivot_Sample(ARM_PIVOT* p, const S_QUAT* q, const S_VECT* reading) {
  // A stamp of 0 marks an empty entry, so the counter steps over 0 when it
  // wraps; stamps are only ever compared as unsigned differences.
  if (++p->calls == 0) p->calls = 1;
  if (!vect_finite(*reading) || !quat_finite(*q)) return false;
  if (reading->x == p->last_reading.x && reading->y == p->last_reading.y &&
      reading->z == p->last_reading.z)
    return false;
  p->last_reading = *reading;
  p->latest_quat = *q;

  if (!valid_entry(p->index)) p->index = 0;
  if (quat_dist(q, &p->quats[p->index]) <= kMinStoreDist) return true;

  const int i = next_entry(p->index);
  p->index = i;
  p->quats[i] = *q;
  p->readings[i] = *reading;
  p->stamp[i] = p->calls;
  S_QUAT turn = *q;
  p->axis_x[i].set(1, 0, 0);
  p->axis_y[i].set(0, 1, 0);
  p->axis_z[i].set(0, 0, 1);
  Rotate_Vector(&p->axis_x[i], &turn);
  Rotate_Vector(&p->axis_y[i], &turn);
  Rotate_Vector(&p->axis_z[i], &turn);
  return true;
}

double Search_Pivot(ARM_PIVOT* p, const int starts[], const int ends[], int groups, S_VECT* centre,
                    double half_width, double step) {
  if (!std::isfinite(step) || !(step > 0) || !std::isfinite(half_width)) return kNoScore;
  if (groups < 0) groups = 0;
  if (groups > kMaxGroups) groups = kMaxGroups;

  float best = kNoScore;
  bool found = false;
  const S_VECT c = *centre;
  S_VECT best_k = c;

  // Every candidate sees the same entries: gather them once, each with the
  // matrix of its turn. Turning is linear, so turning (reading - candidate)
  // scaled to length 1 is the matrix times the difference, divided by the
  // difference's length; the matrix's columns are the turned unit axes,
  // which Add_Pivot_Sample stored with the entry.
  // The groups are stretches of the 40-entry ring and never overlap, so 40
  // entries in all is as many as they can name.
  struct Entry {
    double rx, ry, rz;  // the reading
    double m[9];        // row-major
  };
  Entry ent[kPivotEntries];
  int group_end[kMaxGroups];
  int used_groups = 0, n_all = 0;
  for (int g = 0; g < groups; ++g) {
    if (!valid_entry(starts[g]) || !valid_entry(ends[g])) continue;
    int n = 0;
    for (int e = starts[g]; e != ends[g] && n < kPivotEntries && n_all < kPivotEntries; e = next_entry(e)) {
      Entry& en = ent[n_all++];
      ++n;
      en.rx = p->readings[e].x;
      en.ry = p->readings[e].y;
      en.rz = p->readings[e].z;
      const S_VECT* col[3] = {&p->axis_x[e], &p->axis_y[e], &p->axis_z[e]};
      for (int a = 0; a < 3; ++a) {
        en.m[a] = col[a]->x;
        en.m[3 + a] = col[a]->y;
        en.m[6 + a] = col[a]->z;
      }
    }
    if (n > 0) group_end[used_groups++] = n_all;
  }
  if (n_all == 0) return kNoScore;

  double ux[kPivotEntries], uy[kPivotEntries], uz[kPivotEntries];
  for (int i = 0; i < kMaxOffsets; ++i) {
    const double ox = -half_width + i * step;
    if (!(ox < half_width)) break;
    for (int j = 0; j < kMaxOffsets; ++j) {
      const double oy = -half_width + j * step;
      if (!(oy < half_width)) break;
      for (int k = 0; k < kMaxOffsets; ++k) {
        const double oz = -half_width + k * step;
        if (!(oz < half_width)) break;
        S_VECT cand;
        cand.set(c.x + ox, c.y + oy, c.z + oz);

        for (int e = 0; e < n_all; ++e) {
          const Entry& en = ent[e];
          const double dx = en.rx - cand.x, dy = en.ry - cand.y, dz = en.rz - cand.z;
          const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
          const double f = len == 0 ? 1 : 1 / len;
          ux[e] = (en.m[0] * dx + en.m[1] * dy + en.m[2] * dz) * f;
          uy[e] = (en.m[3] * dx + en.m[4] * dy + en.m[5] * dz) * f;
          uz[e] = (en.m[6] * dx + en.m[7] * dy + en.m[8] * dz) * f;
        }
        double total = 0;
        int first = 0;
        for (int g = 0; g < used_groups; ++g) {
          const int last = group_end[g];
          const int n = last - first;
          double sx = 0, sy = 0, sz = 0;
          for (int e = first; e < last; ++e) {
            sx += ux[e];
            sy += uy[e];
            sz += uz[e];
          }
          const double mx = sx / n, my = sy / n, mz = sz / n;
          for (int e = first; e < last; ++e) {
            const double ddx = mx - ux[e], ddy = my - uy[e], ddz = mz - uz[e];
            total += ddx * ddx + ddy * ddy + ddz * ddz;
          }
          first = last;
        }
        const double score = std::sqrt(total / n_all);
        if (static_cast<double>(best) > score) {
          best = static_cast<float>(score);
          best_k = cand;
          found = true;
        }
      }
    }
  }
  if (found) *centre = best_k;
  return best;
}

double Estimate_Pivot(ARM_PIVOT* p, S_VECT* centre, double half_width, double step) {
  const int last = p->index;
  if (!valid_entry(last)) return -1;

  // Oldest stored entry; the one written last never starts the scan.
  int c = next_entry(last);
  while (c != last && p->stamp[c] == 0) c = next_entry(c);
  if (c == last) return -1;

  int starts[kMaxGroups];
  int ends[kMaxGroups];
  int groups = 0;
  while (groups < kMaxGroups) {
    int r = next_entry(c);
    if (r == last) break;
    for (int a = 0; a < kGroupAdvances && r != last &&
                    static_cast<uint32_t>(p->stamp[r] - p->stamp[c]) < kGroupCalls;
         ++a)
      r = next_entry(r);
    starts[groups] = c;
    ends[groups] = r;
    ++groups;
    if (r == last) break;
    c = next_entry(r);
    if (c == last) break;
  }
  if (groups == 0) return -2;

  // The pivot is only found when the hand has turned about every axis: each
  // world component must vary by 0.3 in at least one of the sensor's axes.
  double lo[3][3], hi[3][3];  // [sensor axis][world component]
  for (int a = 0; a < 3; ++a)
    for (int w = 0; w < 3; ++w) {
      lo[a][w] = 2;
      hi[a][w] = -2;
    }
  for (int g = 0; g < groups; ++g) {
    for (int e = starts[g]; e != ends[g]; e = next_entry(e)) {
      const S_VECT* axes[3] = {&p->axis_x[e], &p->axis_y[e], &p->axis_z[e]};
      for (int a = 0; a < 3; ++a)
        for (int w = 0; w < 3; ++w) {
          const double v = vect_comp(*axes[a], w);
          if (v < lo[a][w]) lo[a][w] = v;
          if (v > hi[a][w]) hi[a][w] = v;
        }
    }
  }
  for (int w = 0; w < 3; ++w) {
    double s = 0;
    for (int a = 0; a < 3; ++a)
      if (hi[a][w] - lo[a][w] > s) s = hi[a][w] - lo[a][w];
    if (s < kMinSpread) return -3;
  }
  return Search_Pivot(p, starts, ends, groups, centre, half_width, step);
}

void Update_Arm_Pivot(MOTION_DATA* m, double mx, double my, double mz) {
  MOTION_STATE& st = m->state;
  if (st.calib_frames <= kFusionSettleFrames) return;
  if (!std::isfinite(mx) || !std::isfinite(my) || !std::isfinite(mz)) return;
  S_VECT reading;
  reading.set(mx, my, mz);
  Add_Pivot_Sample(&m->arm_pivot, &m->central_smooth, &reading);
  if (st.calib_state <= 1 || !m->instance || m->instance->mag == 0) return;

  ARM_PIVOT& p = m->arm_pivot;
  const double scatter = Estimate_Pivot(&p, &p.centre, 3, 1);
  if (!(scatter > 0 && scatter < 0.2)) return;

  // A reading at the pivot itself has no direction, hence no heading.
  S_VECT v = reading - p.centre;
  if (v.x == 0 && v.y == 0 && v.z == 0) return;
  Set_Vect_Length(&v, 1);
  Rotate_Vector(&v, &m->sensor_quat[0]);
  double g = std::atan2(v.x, v.y);
  if (!std::isfinite(g)) return;

  // A reference that is not a finite number counts as not yet taken.
  if (!std::isfinite(st.mag_heading_ref) || st.mag_heading_ref < -10)
    st.mag_heading_ref = g;
  else
    g -= st.mag_heading_ref;
  st.yaw_correction = wrap_pi(g) / 5;
}
