#pragma once
// Uniformly spread unit quaternions from a caller-owned stream, so a rig's
// orientations do not depend on what else in the process draws numbers.
#include <cmath>
#include <cstdint>

#include "quat.h"
#include "random.h"

inline S_QUAT random_orientation(uint32_t* state) {
  for (;;) {
    double c[4];
    double n2 = 0;
    for (double& v : c) {
      v = 2.0 * qx5_rand_r(state) / kRandMax - 1;
      n2 += v * v;
    }
    if (n2 > 1 || n2 < 1e-4) continue;
    const double n = std::sqrt(n2);
    S_QUAT q;
    q.set(c[0] / n, c[1] / n, c[2] / n, c[3] / n);
    return q;
  }
}
