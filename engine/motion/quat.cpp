#include "quat.h"

#include <cmath>
#include <cstdlib>

#include "numtext.h"

namespace {

// Below this a norm counts as zero and a rotation step as no step.
constexpr double kTiny = 1e-8;

// Reads up to n comma-separated numbers the way "%lf,%lf,..." scans them
// (white space before a number is skipped, the comma must follow the number
// directly), but in the C locale whatever the process locale. A value that
// is not finite is skipped and its slot keeps the old value: nan or inf would
// otherwise spread through every product that touches it.
void read_doubles(const char* text, double* const* out, int n) {
  if (!text) return;
  const char* p = text;
  for (int k = 0; k < n; ++k) {
    if (k > 0) {
      if (*p != ',') return;
      ++p;
    }
    char* end = nullptr;
    const double v = strtod_l(p, &end, c_numeric_locale());
    if (end == p) return;
    if (std::isfinite(v)) *out[k] = v;
    p = end;
  }
}

}  // namespace

void S_QUAT::read(const char* text) {
  double* const slots[4] = {&w, &x, &y, &z};
  read_doubles(text, slots, 4);
}

double S_QUAT::get_value(char letter, double fallback) const {
  double sign = 1;
  if (letter >= 'a' && letter <= 'z') {
    letter = static_cast<char>(letter - 'a' + 'A');
    sign = -1;
  }
  switch (letter) {
    case 'W': return sign * w;
    case 'X': return sign * x;
    case 'Y': return sign * y;
    case 'Z': return sign * z;
    default: return fallback;
  }
}

void S_QUAT::change_order(const char* order) {
  if (!order || order[0] == '\0') return;
  const double old[4] = {w, x, y, z};
  double now[4] = {w, x, y, z};
  // Codes shorter than four letters end at their NUL; what lies behind it is
  // not part of the code.
  for (int k = 0; k < 4 && order[k] != '\0'; ++k) now[k] = get_value(order[k], old[k]);
  set(now[0], now[1], now[2], now[3]);
}

S_QUAT S_QUAT::operator*(double a) const {
  S_QUAT r;
  r.set(w / a, a * x, a * y, a * z);
  return r;
}

void S_VECT::read(const char* text) {
  double* const slots[3] = {&x, &y, &z};
  read_doubles(text, slots, 3);
}

void Rotate_Vectors(S_VECT* v, int n, S_QUAT* q) {
  for (int k = 0; k < n; ++k) Rotate_Vector(&v[k], q);
}

void Translate_Vectors(S_VECT* v, int n, S_VECT* t) {
  // Copied first: t may be one of the vectors being moved.
  const S_VECT d = *t;
  for (int k = 0; k < n; ++k) v[k] = v[k] + d;
}

void Set_Vect_Length(S_VECT* v, double length) {
  double n = std::sqrt(v->x * v->x + v->y * v->y + v->z * v->z);
  if (n == 0) n = 1;
  const double f = length / n;
  v->set(v->x * f, v->y * f, v->z * f);
}

double Blend_Quat(S_QUAT* q, const S_QUAT* target, double f) {
  S_QUAT t = *target;
  if (quat_dist_minus(*q, t) > quat_dist_plus(*q, t)) {
    t.w = -t.w;
    t.x = -t.x;
    t.y = -t.y;
    t.z = -t.z;
  }
  q->set(q->w + f * (t.w - q->w), q->x + f * (t.x - q->x), q->y + f * (t.y - q->y),
         q->z + f * (t.z - q->z));
  return Scale_Quat(q, 1);
}

double quat_dist_signed(const S_QUAT* a, const S_QUAT* b) {
  const double dm = quat_dist_minus(*a, *b);
  const double dp = quat_dist_plus(*a, *b);
  return dp > dm ? dm : -dp;
}

void Rotate_Quat_Yaw(double angle, S_QUAT* q) {
  if (angle == 0) return;
  S_QUAT r = yaw_turn(angle);
  Mult_Quat_Norm(&r, q, q);
}

void Integrate_Gyro(S_QUAT* q, const S_VECT* rate, double scale, int samples) {
  if (samples == 0) return;
  const double tx = scale * rate->x, ty = scale * rate->y, tz = scale * rate->z;
  const double a = std::sqrt(tx * tx + ty * ty + tz * tz);
  if (a < kTiny) return;
  const double k = std::sin(a / 2) / a;
  S_QUAT dq;
  dq.set(std::cos(a / 2), k * tx, k * ty, k * tz);
  Mult_Quat_Norm(q, &dq, q);
}
