#include "joint_constraints.h"

#include <algorithm>
#include <cstdint>

#include "instance_records.h"

// ---------------------------------------------------------------------------
// Thumb reference poses
// ---------------------------------------------------------------------------

constexpr S_QUAT thumb_snap_left[kThumbSnapLeft] = {
    {0.81140693, 0.37725434, -0.22926384, 0.38306141},
    {0.89503555, 0.2909717, -0.16364676, 0.29574748},
    {0.95002189, 0.20722483, -0.11063201, 0.20561334},
    {0.98884616, 0.10132536, -0.03821141, 0.10225616},
    {0.9912255, 0.08434687, -0.03767309, 0.09454285},
    {1, 0, 0, 0},
};

constexpr S_QUAT thumb_snap_right[kThumbSnapRight] = {
    {0.8943787, 0.3149671, 0.02032427, -0.31696906},
    {0.95321174, 0.20644331, 0.00715749, -0.22071997},
    {0.96155064, 0.19732789, 0.0170344, -0.19024171},
    {0.98841267, 0.09166847, -0.00128143, -0.12097787},
    {0.99003331, 0.07402065, -0.02305368, -0.11757349},
    {0.99124397, 0.10090632, -0.02061744, -0.08263309},
    {1, 0, 0, 0},
};

constexpr S_QUAT thumb_short_left[kThumbShort] = {
    {1, 0, 0, 0},
    {0.97947943, 0.12921288, -0.07356277, -0.13606102},
    {0.94292136, 0.19095198, -0.25598762, -0.09437689},
    {0.98420711, 0.03181564, -0.17378356, -0.01110828},
    {0.9697799, 0.08521124, -0.11850872, -0.19550362},
    {0.93717714, 0.19769284, -0.2642953, -0.1129803},
    {0.9872007, 0.09190306, -0.09813662, -0.08577769},
};

constexpr S_QUAT thumb_short_right[kThumbShort] = {
    {1, 0, 0, 0},
    {0.97985605, 0.17088221, 0.00933486, 0.10292837},
    {0.94511295, 0.29342135, 0.14295963, 0.01509887},
    {0.98057532, 0.11934773, 0.13412371, -0.07898728},
    {0.97903075, 0.17966228, 0.03964529, 0.08745569},
    {0.92985303, 0.3375286, 0.14286112, 0.03222541},
    {0.96761158, 0.22587164, 0.00249505, 0.11271027},
};

// The long tables sample the range of the thumb's base joint more densely.
// In the hand frame (x across the hand, y along the fingers, z normal to
// the palm) the x, y and z of a thumb pose are close to the sines of
// half its tilt about the hand's cross axis (flexion/extension), half its
// turn about the hand's long axis (the thumb swinging down under the palm,
// which carries the thumb's own roll in opposition) and half its swing in
// the plane of the palm (radial abduction/adduction). The left table spans
// tilts of -16 to +19 degrees, turns of -56 to +35 degrees and swings of
// -41 to +19 degrees; these are ordinary ranges of that joint. Its rows run
// along two coupled arcs out of the rest pose, as a thumb moves:
//   1-6   opening: turn +y with the swing -z away from the index finger,
//   7-13  opposing: turn -y under the palm with flexion +x and swing +z
//         towards the little finger,
//   14-20 poses between the arcs and near rest, so that no plausible pose
//         is far from an entry (neighbours lie 0.06 to 0.15 apart, as
//         rows 1-3 and 20 do).
// Rows 4-19 (right: 4-15) have x, y, z on a 0.01 grid, except the
// components that reach the edges of the range (rows 4, 10, 11, 12), and w
// makes them unit length; no row turns the thumb by more than about 60
// degrees. The right table is the same design mirrored (y and z change
// sign) within the right hand's own, somewhat different, range: tilts of
// -25 to +43 degrees, turns of -32 to +37 degrees, swings of -17 to +34
// degrees.
constexpr S_QUAT thumb_long_left[kThumbLongLeft] = {
    {1, 0, 0, 0},
    {0.97990498, -0.0779134, 0.1835747, 0.0040088},
    {0.93233256, -0.13952035, 0.30439859, -0.13649752},  // smallest x, largest y
    {0.91937241, -0.07813931, 0.22790624, -0.31097806},
    {0.93132636, -0.03, 0.1, -0.3489},  // widest swing away: smallest z
    {0.97529483, 0, 0.02, -0.22},
    {0.99398189, 0.02, -0.04, -0.1},
    {0.98807894, 0.05, -0.14, 0.04},
    {0.96072889, 0.09, -0.25, 0.08},
    {0.9186403, 0.12, -0.36, 0.11},
    {0.88336076, 0.1624, -0.42, 0.13},  // most flexed: largest x
    {0.86448236, 0.13, -0.4705, 0.12},  // deepest under the palm: smallest y
    {0.88362231, 0.09, -0.43, 0.1619},  // closest to the little finger: largest z
    {0.95120976, 0.04, -0.3, 0.06},
    {0.97672924, 0.1, -0.18, -0.06},
    {0.93760333, 0.13, -0.28, -0.16},
    {0.98366661, -0.06, 0.12, -0.12},
    {0.94841974, -0.11, 0.2, -0.22},
    {0.99493718, 0.09, 0.04, 0.02},
    {0.99413279, -0.08, 0.02, 0.07},
    {0.98402372, -0.03858692, -0.16950743, 0.03841355},
};

constexpr S_QUAT thumb_long_right[kThumbLongRight] = {
    {1, 0, 0, 0},
    {0.97940407, -0.10130276, -0.17444844, -0.00855325},
    {0.92980041, -0.21658842, -0.27603869, 0.11119037},  // smallest x
    {0.93016256, -0.04732421, -0.27866962, 0.23431021},  // smallest y
    {0.94582559, -0.03, -0.14, 0.2914},  // widest swing away: largest z
    {0.98239503, 0, -0.05, 0.18},
    {0.99589156, 0.03, 0.03, 0.08},
    {0.98873657, 0.08, 0.12, -0.04},
    {0.96161323, 0.17, 0.2, -0.08},
    {0.92341757, 0.26, 0.26, -0.11},
    {0.89043261, 0.3676, 0.24, -0.12},  // most flexed: largest x
    {0.89344222, 0.3, 0.319, -0.1},     // deepest under the palm: largest y
    {0.94315394, 0.21, 0.21, -0.1492},  // closest to the little finger: smallest z
    {0.9901515, 0.12, 0.06, 0.04},
    {0.98264948, -0.12, -0.1, 0.1},
    {0.97339612, 0.2, 0.1, 0.05},
    {0.9927362, 0.0050829, -0.11697899, 0.02765711},
};

namespace {

// ---------------------------------------------------------------------------
// Boxes
// ---------------------------------------------------------------------------

struct POSE_BOX {
  double xmin, xmax, ymin, ymax, zmin, zmax;
};

// A component that is not a number fails every comparison and so counts as
// inside.
bool outside_box(const S_QUAT& q, const POSE_BOX& b) {
  return q.x < b.xmin || q.x > b.xmax || q.y < b.ymin || q.y > b.ymax || q.z < b.zmin ||
         q.z > b.zmax;
}

// The range a thumb table spans, widened by 0.1 on every side: a thumb
// beyond it is further from every reference pose than any real one gets.
template <int N>
constexpr POSE_BOX table_box(const S_QUAT (&t)[N]) {
  POSE_BOX b{t[0].x, t[0].x, t[0].y, t[0].y, t[0].z, t[0].z};
  for (int i = 1; i < N; ++i) {
    b.xmin = std::min(b.xmin, t[i].x);
    b.xmax = std::max(b.xmax, t[i].x);
    b.ymin = std::min(b.ymin, t[i].y);
    b.ymax = std::max(b.ymax, t[i].y);
    b.zmin = std::min(b.zmin, t[i].z);
    b.zmax = std::max(b.zmax, t[i].z);
  }
  constexpr double kMargin = 0.1;
  return POSE_BOX{b.xmin - kMargin, b.xmax + kMargin, b.ymin - kMargin,
                  b.ymax + kMargin, b.zmin - kMargin, b.zmax + kMargin};
}

constexpr POSE_BOX kSnapLeftBox = table_box(thumb_snap_left);
constexpr POSE_BOX kSnapRightBox = table_box(thumb_snap_right);
constexpr POSE_BOX kLongLeftBox = table_box(thumb_long_left);
constexpr POSE_BOX kLongRightBox = table_box(thumb_long_right);
constexpr POSE_BOX kShortLeftBox = table_box(thumb_short_left);
constexpr POSE_BOX kShortRightBox = table_box(thumb_short_right);

// ---------------------------------------------------------------------------
// Shared steps
// ---------------------------------------------------------------------------

// t := parent (x) pose (x) quat_conj(offset), normalised after each product: the
// sensor orientation whose calibrated form sits at pose relative to parent.
S_QUAT sensor_target(const S_QUAT& parent, const S_QUAT& pose, const S_QUAT& offset) {
  return quat_mul_norm(quat_mul_norm(parent, pose), quat_conj(offset));
}

// Moves the sensor the fraction g towards t, on t's side of the sensor (or
// -t's) so the blend never passes near zero. A target or sensor that is not
// finite changes nothing. Returns whether the sensor was written.
bool pull_sensor(S_QUAT* s, S_QUAT t, double g) {
  if (!quat_finite(t) || !quat_finite(*s)) return false;
  if (quat_dist_signed(&t, s) < 0) t = S_QUAT{-t.w, -t.x, -t.y, -t.z};
  s->w += g * (t.w - s->w);
  s->x += g * (t.x - s->x);
  s->y += g * (t.y - s->y);
  s->z += g * (t.z - s->z);
  Norm_Quat_Sign(s);
  return true;
}

// One joint of the box family: rel is the joint's relative quaternion,
// parent (x) pose (x) quat_conj(offsets[s]) the orientation of sensor s that would
// produce the pose, back the backward limit of x.
bool constrain_box(MOTION_DATA* m, S_QUAT q, double back, const S_QUAT& parent, int s,
                   const POSE_BOX& box, double g_out, double g_in) {
  const double g = outside_box(q, box) ? g_out : g_in;
  // Only the bend is kept: y and z of a real finger joint stay near 0.
  q.y = 0;
  q.z = 0;
  // Bent backwards this far, the sensor most likely flipped over a fully
  // bent joint.
  if (q.x < back) {
    q.x = box.xmax;
  } else if (q.x < box.xmin) {
    q.x = box.xmin;
  }
  if (q.x > box.xmax) q.x = box.xmax;
  Norm_Quat_Sign(&q);
  // A relative pose that is not a number gives no bend to aim at (and must
  // not reach the integer conversion below).
  if (!quat_finite(q)) return false;
  // Both lie in [-1, 1] here, so the conversion cannot overflow.
  q.w = static_cast<int32_t>(q.w * 15) / 15.0;
  q.x = static_cast<int32_t>(q.x * 15) / 15.0;
  Norm_Quat_Sign(&q);
  return pull_sensor(&m->sensor_quat[s], sensor_target(parent, q, m->offsets[s]), g);
}

// The relative pose with w >= 0, the side every table entry lies on, for
// the box test; its length is left alone.
S_QUAT w_positive(const S_QUAT& q) { return q.w < 0 ? S_QUAT{-q.w, -q.x, -q.y, -q.z} : q; }

// Thumb sensor 2 towards the nearest snapping pose relative to thumb sensor 7.
void snap_thumb(MOTION_DATA* m, const S_QUAT* table, int count, const POSE_BOX& box,
                double g_out, double g_in) {
  const S_QUAT t = quat_mul_norm(quat_conj(m->calibrated_quat[7]), m->calibrated_quat[2]);
  if (!quat_finite(t)) return;
  S_QUAT c = table[Nearest_Pose(table, count, &t)];
  Norm_Quat_Sign(&c);
  const double g = outside_box(t, box) ? g_out : g_in;
  pull_sensor(&m->sensor_quat[2], sensor_target(m->calibrated_quat[7], c, m->offsets[2]), g);
}

// Thumb sensor 7 towards the nearest reference pose relative to the palm.
void constrain_thumb(MOTION_DATA* m, const S_QUAT* table, int count, const POSE_BOX& box,
                     double g_out, double g_in) {
  const S_QUAT r = m->relative_quat[7];
  if (!quat_finite(r)) return;
  S_QUAT c = table[Nearest_Pose(table, count, &r)];
  Norm_Quat_Sign(&c);
  const double g = outside_box(w_positive(r), box) ? g_out : g_in;
  pull_sensor(&m->sensor_quat[7], sensor_target(m->calibrated_quat[0], c, m->offsets[7]), g);
}

bool long_thumb_tables(const MOTION_DATA* m) {
  return m->instance == nullptr || m->instance->finger_correction <= 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

int Nearest_Pose(const S_QUAT* table, int count, const S_QUAT* q) {
  if (count <= 0) return -1;
  int best = 0;
  double best_dist = quat_dist(&table[0], q);
  for (int i = 1; i < count; ++i) {
    const double d = quat_dist(&table[i], q);
    if (d < best_dist) {
      best = i;
      best_dist = d;
    }
  }
  return best;
}

void Constrain_Finger(MOTION_DATA* m, int k, double xmin, double xmax, double ymin, double ymax,
                      double zmin, double zmax, double g_out, double g_in) {
  if (k < 3 || k > 6) return;
  constrain_box(m, m->relative_quat[k], -0.5, m->calibrated_quat[0], k,
                POSE_BOX{xmin, xmax, ymin, ymax, zmin, zmax}, g_out, g_in);
}

void Constrain_Palm(MOTION_DATA* m, double xmin, double xmax, double ymin, double ymax,
                    double zmin, double zmax, double g_out, double g_in) {
  constrain_box(m, m->relative_quat[1], -0.8, m->calibrated_quat[0], 1,
                POSE_BOX{xmin, xmax, ymin, ymax, zmin, zmax}, g_out, g_in);
}

void Constrain_Central(MOTION_DATA* m, double xmin, double xmax, double ymin, double ymax,
                       double zmin, double zmax, double g_out, double g_in) {
  const S_QUAT before = m->sensor_quat[0];
  if (!constrain_box(m, m->relative_quat[0], -0.8, m->ext_wrist_quat, 0,
                     POSE_BOX{xmin, xmax, ymin, ymax, zmin, zmax}, g_out, g_in)) {
    return;
  }
  // The change as a turn in the world frame, applied on the left of every
  // hand sensor: quat_conj(palm) (x) sensor is the same before and after, so the
  // fingers and the thumb keep their pose on the hand.
  S_QUAT change = quat_mul_norm(m->sensor_quat[0], quat_conj(before));
  if (!quat_finite(change)) return;
  for (int i = 2; i < kSensors; ++i) Mult_Quat_Norm(&change, &m->sensor_quat[i], &m->sensor_quat[i]);
}

void Snap_Thumb_Left(MOTION_DATA* m, double g_out, double g_in) {
  snap_thumb(m, thumb_snap_left, kThumbSnapLeft, kSnapLeftBox, g_out, g_in);
}

void Snap_Thumb_Right(MOTION_DATA* m, double g_out, double g_in) {
  snap_thumb(m, thumb_snap_right, kThumbSnapRight, kSnapRightBox, g_out, g_in);
}

void Constrain_Thumb_Left(MOTION_DATA* m, double g_out, double g_in) {
  if (long_thumb_tables(m)) {
    constrain_thumb(m, thumb_long_left, kThumbLongLeft, kLongLeftBox, g_out, g_in);
  } else {
    constrain_thumb(m, thumb_short_left, kThumbShort, kShortLeftBox, g_out, g_in);
  }
}

void Constrain_Thumb_Right(MOTION_DATA* m, double g_out, double g_in) {
  if (long_thumb_tables(m)) {
    constrain_thumb(m, thumb_long_right, kThumbLongRight, kLongRightBox, g_out, g_in);
  } else {
    constrain_thumb(m, thumb_short_right, kThumbShort, kShortRightBox, g_out, g_in);
  }
}

void Apply_Joint_Constraints(MOTION_DATA* m, int mode, int hand_kind) {
  if (mode < 1 || mode > 3) return;
  if (hand_kind != 1 && hand_kind != 2) return;
  const bool left = hand_kind == 1;
  auto thumbs = [&](double g_out, double g_in) {
    if (left) {
      Constrain_Thumb_Left(m, g_out, g_in);
      Snap_Thumb_Left(m, g_out, g_in);
    } else {
      Constrain_Thumb_Right(m, g_out, g_in);
      Snap_Thumb_Right(m, g_out, g_in);
    }
  };

  if (mode == 2) {
    Constrain_Palm(m, -0.6, 0.6, -0.1, 0.1, -0.1, 0.1, 0.01, 0.003);
    thumbs(0.01, 0.003);
    Constrain_Finger(m, 4, -0.1, 1, -0.2, 0.2, -0.15, 0.15, 0.01, 0.003);
    Constrain_Finger(m, 5, -0.1, 1, -0.2, 0.2, -0.15, 0.15, 0.01, 0.003);
    Constrain_Finger(m, 3, -0.1, 1, -0.2, 0.2, -0.1, 0.1, 0.01, 0.003);
    Constrain_Finger(m, 6, -0.1, 1, -0.2, 0.2, -0.1, 0.1, 0.01, 0.003);
    return;
  }

  if (mode == 1) {
    Constrain_Palm(m, -0.6, 0.6, -0.2, 0.2, -0.2, 0.2, 0.01, 0.001);
  } else {
    Constrain_Central(m, -0.6, 0.6, -0.2, 0.2, -0.2, 0.2, 0.01, 0.001);
  }
  thumbs(0.01, 0.001);
  Constrain_Finger(m, 4, -0.2, 1, -0.2, 0.2, -0.15, 0.15, 0.01, 0.001);
  Constrain_Finger(m, 5, -0.2, 1, -0.2, 0.2, -0.15, 0.15, 0.01, 0.001);
  // The index finger may not cross the middle finger's spread by more than
  // 0.1, nor the little finger the ring finger's; the side is mirrored
  // between the hands. The fixed bound comes first so that a spread that is
  // not a number leaves it in force.
  const double z4 = m->relative_quat[4].z;
  const double z5 = m->relative_quat[5].z;
  if (left) {
    Constrain_Finger(m, 3, -0.2, 1, -0.2, 0.2, -0.2, std::min(0.2, z4 + 0.1), 0.01, 0.001);
    Constrain_Finger(m, 6, -0.2, 1, -0.2, 0.2, std::max(-0.2, z5 - 0.1), 0.2, 0.01, 0.001);
  } else {
    Constrain_Finger(m, 3, -0.2, 1, -0.2, 0.2, std::max(-0.2, z4 - 0.1), 0.2, 0.01, 0.001);
    Constrain_Finger(m, 6, -0.2, 1, -0.2, 0.2, -0.2, std::min(0.2, z5 + 0.1), 0.01, 0.001);
  }
}
