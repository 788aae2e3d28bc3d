#pragma once
// Quaternions and vectors written out in a test, through the records' own
// setters.
#include <cmath>

#include "quat.h"

inline S_QUAT quat(double w, double x, double y, double z) {
  S_QUAT q;
  q.set(w, x, y, z);
  return q;
}

inline S_VECT vect(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

// A turn by a radians about the x axis.
inline S_QUAT about_x(double a) { return quat(std::cos(a / 2), std::sin(a / 2), 0, 0); }
