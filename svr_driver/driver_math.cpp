/*
 * Builds a half-angle quaternion for one axis and multiplies it onto the left of the given
 * rotation.
 */
#include "driver_math.h"

#include <cmath>

namespace {

void rotate_axis(double angle, int axis, S_QUAT* q) {
  if (angle == 0) return;
  S_QUAT r{std::cos(angle / 2), 0, 0, 0};
  const double s = std::sin(angle / 2);
  if (axis == 0) r.x = s;
  if (axis == 1) r.y = s;
  if (axis == 2) r.z = s;
  Norm_Quat_Sign(&r);
  *q = quat_mul_norm(r, *q);
}

}  // namespace

void Rotate_Quat_X(double angle, S_QUAT* q) { rotate_axis(angle, 0, q); }
void Rotate_Quat_Y(double angle, S_QUAT* q) { rotate_axis(angle, 1, q); }
void Rotate_Quat_Z(double angle, S_QUAT* q) { rotate_axis(angle, 2, q); }

// 3.5 pi takes two steps to -0.5 pi; the bound ends the loops even for an infinite angle.
double Wrap_Angle(double a) {
  for (int i = 0; i < 4 && a > kPi; ++i) a -= kTwoPi;
  for (int i = 0; i < 4 && a <= -kPi; ++i) a += kTwoPi;
  return a;
}
