#pragma once

#include <cmath>
// Orientations and vectors shared by the engine, the VR driver and the GUI.
//
// Conventions every caller relies on:
// - S_QUAT is (w, x, y, z), w the scalar part; a new one is the identity.
// - Mult_Quat(a, b, r) is the Hamilton product r = a (x) b.
// - A quaternion rotates a vector actively, v' = q (x) (0, v) (x) q*, so
//   a (x) b applies b first: sensor-frame increments go on the right, turns
//   about the world's vertical (z up) on the left.
// - q and -q are the same rotation; after Norm_Quat_Sign w is not negative,
//   and distances take the nearer of the two.
// - A w below -99 marks a missing w: set() rebuilds it from x, y, z.
//
// Every program must get the same bits from the same inputs: the library
// and every target that links it (through PUBLIC flags) are compiled with
// -ffp-contract=off, so the inline pieces below are not fused into
// multiply-adds in one program and left apart in another.

struct S_QUAT {
  double w = 1;
  double x = 0;
  double y = 0;
  double z = 0;

  // Stores the four values; a w below -99 is rebuilt as
  // sqrt(max(0, 1 - (x^2 + y^2 + z^2))).
  void set(double nw, double nx, double ny, double nz) {
    w = nw;
    x = nx;
    y = ny;
    z = nz;
    if (w < -99) {
      const double rest = 1 - (x * x + y * y + z * z);
      w = std::sqrt(rest > 0 ? rest : 0);
    }
  }
  // Reads "w,x,y,z" in the C locale. Values not present, and values that are
  // not finite, keep their old value. No w rebuild.
  void read(const char* text);
  // W, X, Y, Z give that component; a to z are taken as upper case and the
  // component, if any, is negated; anything else gives fallback as it is.
  double get_value(char letter, double fallback) const;
  // Reorders and re-signs the components by a code of up to four letters
  // ("WXYZ", "WxYz", ...). A null or empty code changes nothing; letters
  // missing from a short code, and letters that are not components, keep the
  // old value of their place.
  void change_order(const char* order);
  // (w / a, a * x, a * y, a * z) through set(); not normalised.
  S_QUAT operator*(double a) const;
};

struct S_VECT {
  double x = 0;
  double y = 0;
  double z = 0;

  // Inline, as the operators below: every stage takes many per frame.
  void set(double nx, double ny, double nz) {
    x = nx;
    y = ny;
    z = nz;
  }
  // Reads "x,y,z" in the C locale; values not present, and values that are
  // not finite, keep their old value.
  void read(const char* text);
  S_VECT operator+(const S_VECT& b) const { return S_VECT{x + b.x, y + b.y, z + b.z}; }
  S_VECT operator-(const S_VECT& b) const { return S_VECT{x - b.x, y - b.y, z - b.z}; }
  S_VECT operator/(double d) const { return S_VECT{x / d, y / d, z / d}; }
};

// r := a (x) b. All of a and b is read before r is written: r may be a or b.
inline void Mult_Quat(S_QUAT* a, S_QUAT* b, S_QUAT* r);
// Mult_Quat, then Norm_Quat_Sign on r.
inline void Mult_Quat_Norm(S_QUAT* a, S_QUAT* b, S_QUAT* r);
// Unit length with w >= 0; a norm below 1e-8 gives the identity. Inline:
// every stage normalises many times per frame.
inline void Norm_Quat_Sign(S_QUAT* q) {
  const double n = std::sqrt(q->w * q->w + q->x * q->x + q->y * q->y + q->z * q->z);
  if (n < 1e-8) {
    *q = S_QUAT();
    return;
  }
  const double f = (q->w < 0 ? -1.0 : 1.0) / n;
  q->w *= f;
  q->x *= f;
  q->y *= f;
  q->z *= f;
}
// v := q (x) (0, v) (x) q*. q is used as it is: norm n scales v by n^2.
inline void Rotate_Vector(S_VECT* v, S_QUAT* q);
void Rotate_Vectors(S_VECT* v, int n, S_QUAT* q);
// v[k] := v[k] + t for k < n.
void Translate_Vectors(S_VECT* v, int n, S_VECT* t);
// Rescales v to the given length; a zero vector stays zero.
void Set_Vect_Length(S_VECT* v, double length);
// Rescales q to the given norm without changing its sign; returns the old
// norm (1 for a zero quaternion, which stays zero).
inline double Scale_Quat(S_QUAT* q, double length) {
  double n = std::sqrt(q->w * q->w + q->x * q->x + q->y * q->y + q->z * q->z);
  if (n == 0) n = 1;
  const double f = length / n;
  q->w *= f;
  q->x *= f;
  q->y *= f;
  q->z *= f;
  return n;
}
// Moves q the fraction f towards target (or -target, whichever is nearer;
// a tie keeps target), then rescales q to unit norm. Returns q's norm before
// that rescale.
double Blend_Quat(S_QUAT* q, const S_QUAT* target, double f);
inline double quat_dist_minus(const S_QUAT& a, const S_QUAT& b) {
  const double dw = a.w - b.w, dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dw * dw + dx * dx + dy * dy + dz * dz;
}
inline double quat_dist_plus(const S_QUAT& a, const S_QUAT& b) {
  const double dw = a.w + b.w, dx = a.x + b.x, dy = a.y + b.y, dz = a.z + b.z;
  return dw * dw + dx * dx + dy * dy + dz * dz;
}
// Squared 4-D distance to the nearer of b and -b. Inline: the heading
// search takes hundreds per frame.
inline double quat_dist(const S_QUAT* a, const S_QUAT* b) {
  const double dm = quat_dist_minus(*a, *b);
  const double dp = quat_dist_plus(*a, *b);
  return dp < dm ? dp : dm;
}
// |a - b|^2 when b is strictly nearer than -b, otherwise -|a + b|^2.
double quat_dist_signed(const S_QUAT* a, const S_QUAT* b);
// q := turn by angle (radians) about the world's vertical (x) q, normalised.
// An angle of exactly 0 leaves q untouched.
void Rotate_Quat_Yaw(double angle, S_QUAT* q);
// q := q (x) dq, normalised, where dq turns by the rotation vector
// scale * rate (radians). Nothing when samples is 0 or the angle is below
// 1e-8.
void Integrate_Gyro(S_QUAT* q, const S_VECT* rate, double scale, int samples);

// The engine's angle constants, with the digits its tables were made with.
constexpr double kPi = 3.14159265359;
constexpr double kTwoPi = 6.28318530718;

// A w that marks a missing w: S_QUAT::set rebuilds it from x, y and z.
constexpr double kQuatMissingW = -1000;

// An angle brought into -kPi .. kPi by whole turns, at most eight of them
// (farther angles are left where eight turns bring them).
inline double wrap_pi(double a) {
  for (int i = 0; i < 8 && a > kPi; ++i) a -= kTwoPi;
  for (int i = 0; i < 8 && a < -kPi; ++i) a += kTwoPi;
  return a;
}

inline bool vect_finite(const S_VECT& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
inline double vect_length2(const S_VECT& v) { return v.x * v.x + v.y * v.y + v.z * v.z; }
// Component k of v: 0 x, 1 y, anything else z.
inline double vect_comp(const S_VECT& v, int k) { return k == 0 ? v.x : (k == 1 ? v.y : v.z); }
inline double& vect_comp(S_VECT& v, int k) { return k == 0 ? v.x : (k == 1 ? v.y : v.z); }

// Value forms the motion algorithms compose with.
inline S_QUAT quat_conj(const S_QUAT& q) { return S_QUAT{q.w, -q.x, -q.y, -q.z}; }
// a (x) b, the Hamilton product, not normalised.
inline S_QUAT quat_mul(const S_QUAT& a, const S_QUAT& b) {
  S_QUAT r;
  r.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
  r.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
  r.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
  r.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
  return r;
}
inline void Mult_Quat(S_QUAT* a, S_QUAT* b, S_QUAT* r) { *r = quat_mul(*a, *b); }
inline void Mult_Quat_Norm(S_QUAT* a, S_QUAT* b, S_QUAT* r) {
  *r = quat_mul(*a, *b);
  Norm_Quat_Sign(r);
}
// Norm_Quat_Sign(a (x) b).
inline S_QUAT quat_mul_norm(S_QUAT a, S_QUAT b) {
  S_QUAT r;
  Mult_Quat_Norm(&a, &b, &r);
  return r;
}
inline S_QUAT quat_norm(S_QUAT q) {
  Norm_Quat_Sign(&q);
  return q;
}
// The turn by angle about the vertical, as Rotate_Quat_Yaw applies it.
inline S_QUAT yaw_turn(double angle) {
  S_QUAT r;
  r.set(std::cos(angle / 2), 0, 0, std::sin(angle / 2));
  Norm_Quat_Sign(&r);
  return r;
}
inline bool quat_finite(const S_QUAT& q) {
  return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}
inline void Rotate_Vector(S_VECT* v, S_QUAT* q) {
  // Built member by member: set() would take a w below -99 for a marker.
  const S_QUAT p{0, v->x, v->y, v->z};
  const S_QUAT r = quat_mul(quat_mul(*q, p), quat_conj(*q));
  v->set(r.x, r.y, r.z);
}
