#include "alignment.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "clock.h"
#include "instance_records.h"
#include "le_bytes.h"
#include "motion_records.h"
#include "text.h"

namespace {

// One hundredth of the remaining turn per external pose, in the float the
// controller side was tuned with.
constexpr double kTurnFraction = 0.009999999776482582;
// What stays of the last jump of the arm base per external pose.
constexpr double kJumpFade = 0.8999999761581421;
// An external pose older than this starts a new jump of the arm base.
constexpr uint64_t kJumpGapUs = 50000;
constexpr uint64_t kNativeMaxAgeUs = 1000000;
constexpr uint64_t kHandPoseMaxAgeUs = 300000;
constexpr int kNativeHandLen = 480;

// A zero (or not finite) quaternion is no orientation: normalising it would
// quietly turn it into the identity and pull the glove towards that.
bool usable_orientation(const S_QUAT& q) {
  if (!quat_finite(q)) return false;
  return q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z >= 1e-12;
}

// Turns every sensor a small step towards the palm orientation e.
void orientation_step(MOTION_DATA* m, const S_QUAT& e) {
  if (!usable_orientation(e)) return;
  const S_QUAT ext = quat_mul_norm(e, quat_conj(m->offsets[0]));
  const S_QUAT t = quat_mul_norm(quat_conj(m->sensor_quat[0]), ext);
  if (!quat_finite(t)) return;  // a broken sensor_quat[0] must not spread to the others

  S_QUAT d;
  d.x = kTurnFraction * t.x;
  d.y = kTurnFraction * t.y;
  d.z = kTurnFraction * t.z;
  const double rest = 1.0 - d.x * d.x - d.y * d.y - d.z * d.z;
  d.w = std::sqrt(rest > 0 ? rest : 0.0);
  for (int i = 0; i < kSensors; ++i) {
    m->sensor_quat[i] = quat_mul_norm(m->sensor_quat[i], d);
  }
}

// Places the arm's root so that the modelled hand ends at p.
void position_step(MOTION_DATA* m, const S_VECT& p, double sy, double sz, uint64_t now) {
  const INSTANCE_DATA* inst = m->instance;
  m->ext_pos = p;
  const uint64_t gap = now - m->ext_time;
  m->ext_time = now;

  S_VECT a;
  a.set(0, inst->palm_len, 0);
  Rotate_Vector(&a, &m->calibrated_quat[0]);
  S_VECT b;
  b.set(0, inst->elbow_len, 0);
  Rotate_Vector(&b, &m->calibrated_quat[1]);

  S_VECT o;
  o.x = p.x - m->hmd_pos.x - (a.x + b.x);
  o.y = p.y - m->hmd_pos.y + sy * (a.y + b.y);
  o.z = p.z - m->hmd_pos.z + sz * (a.z + b.z);
  if (gap > kJumpGapUs) m->ext_jump = m->ext_offset - o;
  m->ext_offset = o;
  m->ext_jump.x *= kJumpFade;
  m->ext_jump.y *= kJumpFade;
  m->ext_jump.z *= kJumpFade;
}

// One of the record's further orientations, stored (x, y, z, w).
S_QUAT record_xyzw(const uint8_t* data, int offset) {
  S_QUAT q;
  q.set(le_f32(data + offset + 12), le_f32(data + offset), le_f32(data + offset + 4),
        le_f32(data + offset + 8));
  return q;
}

}  // namespace

void Align_To_Controller(MOTION_DATA* m, S_QUAT* q, const S_VECT* pos) {
  if (m->state.calib_state < 2) return;
  const uint64_t now = microtime();
  q->change_order(m->instance->ext_palm_order);
  // Checked before the yaw turn, which would make a zero quaternion the identity.
  const bool usable = usable_orientation(*q);
  Rotate_Quat_Yaw(1.570796326795, q);
  if (usable) orientation_step(m, *q);
  position_step(m, *pos, -1.0, 1.0, now);
}

void Align_To_Native_Hand(MOTION_DATA* m) {
  const INSTANCE_DATA* inst = m->instance;
  const NATIVE_RECORD& rec = inst->native_hand;
  const uint64_t now = microtime();
  if (rec.len != kNativeHandLen) return;
  if (rec.time_us + kNativeMaxAgeUs < now) return;
  const uint8_t* data = rec.data;
  if (le_i32(data + 16) != 1) return;
  if (le_f32(data + 448) != 1.0f) return;

  const double a = le_f32(data + 20), b = le_f32(data + 24);
  const double c = le_f32(data + 28), d = le_f32(data + 32);
  S_VECT p;
  p.set(le_f32(data + 36), le_f32(data + 44), le_f32(data + 40));
  // The record comes from a client as raw bytes: nothing has checked these.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return;

  S_QUAT e;
  S_QUAT r;
  if (inst->hand_sign < 0) {
    e.w = a; e.x = -b; e.y = d; e.z = -c;
    r.w = -0.7; r.x = -0.06; r.y = 0; r.z = 0.7;
  } else {
    e.w = d; e.x = c; e.y = a; e.z = b;
    r.w = -0.7; r.x = -0.06; r.y = 0; r.z = -0.7;
  }
  if (!usable_orientation(e)) return;
  Scale_Quat(&r, 1.0);
  e = quat_mul_norm(r, e);

  if (m->state.calib_state < 2) return;

  S_QUAT f[3] = {record_xyzw(data, 80), record_xyzw(data, 96), record_xyzw(data, 112)};
  S_QUAT prod;
  Mult_Quat(&f[0], &f[1], &prod);
  Scale_Quat(&prod, 1.0);
  const S_QUAT& h = m->relative_quat[7];
  print_c(stdout,
          "(%5.3lf  %5.3lf  %5.3lf  %5.3lf)  (%5.3lf  %5.3lf  %5.3lf  %5.3lf)  (%5.3lf  %5.3lf  "
          "%5.3lf  %5.3lf)  (%5.3lf  %5.3lf  %5.3lf  %5.3lf)  (%5.3lf  %5.3lf  %5.3lf  %5.3lf)\n",
          f[0].w, f[0].x, f[0].y, f[0].z, f[1].w, f[1].x, f[1].y, f[1].z, f[2].w, f[2].x, f[2].y,
          f[2].z, h.w, h.x, h.y, h.z, prod.w, prod.x, prod.y, prod.z);

  orientation_step(m, e);
  position_step(m, p, 1.0, 1.0, now);
}

void Align_To_Hand_Pose(MOTION_DATA* m) {
  if (m->hand_pose_time + kHandPoseMaxAgeUs < microtime()) return;
  orientation_step(m, m->hand_pose);
}
