#include "calib_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "calibration.h"
#include "instance_records.h"
#include "motion_records.h"
#include "sim_hand.h"
#include "support/figures.h"

using namespace glove_sim;

namespace {

constexpr double kPi = 3.14159265358979323846;

S_QUAT Rz(double a) { return sim_quat_axis(0, 0, 1, a); }
double Angle(const S_QUAT& a, const S_QUAT& b) {
  double d = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
  return 2 * std::acos(d > 1 ? 1 : d);
}
// Largest component difference to the nearer of b and -b.
double Gap(const S_QUAT& a, const S_QUAT& b) {
  double plus = 0, minus = 0;
  const double pa[4] = {a.w, a.x, a.y, a.z}, pb[4] = {b.w, b.x, b.y, b.z};
  for (int i = 0; i < 4; ++i) {
    plus = std::fmax(plus, std::fabs(pa[i] - pb[i]));
    minus = std::fmax(minus, std::fabs(pa[i] + pb[i]));
  }
  return std::fmin(plus, minus);
}
double Wrap(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a < -kPi) a += 2 * kPi;
  return a;
}

// The palm turning about all three axes, as a hand waved about does.
S_QUAT Palm(double t) {
  return sim_quat_mul(
      sim_quat_mul(Rz(1.2 * std::sin(0.7 * t)), sim_quat_axis(1, 0, 0, 0.8 * std::sin(1.1 * t))),
      sim_quat_axis(0, 1, 0, 0.9 * std::sin(0.5 * t + 1)));
}

// Mountings of sensors 1 to 8 and the heading each sensor's fusion got
// wrong; the search must find the turn that undoes it, -heading.
const S_QUAT kMount[kHistorySensors] = {sim_quat_axis(1, 2, 0, 0.3),  sim_quat_axis(0, 1, 1, 1.9),
                                        sim_quat_axis(1, 0, 0, 0.1),  sim_quat_axis(0, 0, 1, 2.5),
                                        sim_quat_axis(1, 1, 1, 0.7),  sim_quat_axis(2, 0, 1, 0.4),
                                        sim_quat_axis(0, 1, -1, 2.0), sim_quat_axis(1, -1, 0, 0.2)};
const double kHeading[kHistorySensors] = {0.5, -2.0, 2.78, 1.0, -0.3, 3.0, -1.4, 0.05};

// One frame: every sensor rigid with the palm, seen through its heading.
void Set_Rigid(MOTION_DATA* m, double t, const double* heading) {
  const S_QUAT p = Palm(t);
  m->sensor_quat[0] = p;
  for (int k = 0; k < kHistorySensors; ++k)
    m->sensor_quat[k + 1] = sim_quat_mul(sim_quat_mul(Rz(heading[k]), p), kMount[k]);
}

TEST(HeadingSearch, RecoversEachSensorsHeadingError) {
  auto m = std::make_unique<MOTION_DATA>();
  bool found[kHistorySensors] = {};
  for (int f = 1; f <= 400; ++f) {
    Set_Rigid(m.get(), f * 0.01, kHeading);
    const int slot = Search_History_Yaw(m.get());
    if (slot >= 0) found[slot] = true;
  }
  for (int k = 0; k < kHistorySensors; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(found[k]);
    const double c = m->calib_history.yaw_corr[k];
    // The found turn lies in -pi .. pi: 2.78 is found as 3.50 and stored as
    // 3.50 - 2 pi.
    EXPECT_LE(std::fabs(c), 3.14159265359);
    EXPECT_NEAR(Wrap(c + kHeading[k]), 0, 0.03) << c;
    // Turned by the exact correction the sensor agrees with the palm in
    // every entry; unturned it does not.
    int used = 0;
    double worst = 0;
    EXPECT_LT(Eval_History_Yaw(&m->calib_history, -kHeading[k], &used, &worst, k), 1e-6);
    EXPECT_GE(used, 3);
    EXPECT_LT(worst, 1e-6);
    if (std::fabs(kHeading[k]) > 0.2) {
      EXPECT_GT(Eval_History_Yaw(&m->calib_history, 0, &used, &worst, k), 0.02);
    }
  }
  EXPECT_GT(m->calib_history.yaw_corr[2], 0 - 3.14159265359);
  EXPECT_LT(m->calib_history.yaw_corr[2], -2.7);
}

TEST(HeadingSearch, CorrectionDrainsAtOneHundredthRadianPerFrame) {
  for (double c : {0.025, -0.025}) {
    SCOPED_TRACE(c);
    auto m = std::make_unique<MOTION_DATA>();
    const S_QUAT q = sim_quat_axis(1, 2, 3, 0.8);
    m->sensor_quat[3] = q;
    for (int e = 0; e < kHistoryEntries; ++e) m->calib_history.sensors[e][2] = q;
    m->calib_history.yaw_corr[2] = c;
    const double left[] = {0.015, 0.005, 0.005};
    for (double l : left) {
      Apply_Yaw_Correction(m.get());
      EXPECT_NEAR(m->calib_history.yaw_corr[2], std::copysign(l, c), 1e-12);
    }
    const S_QUAT want = sim_quat_mul(Rz(std::copysign(0.02, c)), q);
    EXPECT_LT(Gap(m->sensor_quat[3], want), 1e-12);
    EXPECT_LT(Gap(m->calib_history.sensors[29][2], want), 1e-12);
    // The other sensors are left alone.
    EXPECT_EQ(m->sensor_quat[4].w, 1);
  }
}

TEST(HeadingSearch, NoResultWithoutEvidence) {
  // Fewer than three usable entries: no result, while a pending correction
  // still drains through the frame's refinement.
  {
    auto m = std::make_unique<MOTION_DATA>();
    m->state.calib_state = 2;
    m->calib_history.yaw_corr[5] = 0.5;
    for (int f = 1; f <= 3; ++f) {
      Set_Rigid(m.get(), f * 0.3, kHeading);
      Run_Calibration(m.get());
    }
    EXPECT_NEAR(m->calib_history.yaw_corr[5], 0.47, 1e-12);
    for (int k = 0; k < kHistorySensors; ++k) {
      if (k != 5) {
        EXPECT_EQ(m->calib_history.yaw_corr[k], 0);
      }
    }
  }
  // A palm that only turns about the vertical says nothing about headings:
  // every angle of the first sweep looks alike.
  {
    auto m = std::make_unique<MOTION_DATA>();
    for (int f = 1; f <= 300; ++f) {
      const S_QUAT p = Rz(0.02 * f);
      m->sensor_quat[0] = p;
      for (int k = 0; k < kHistorySensors; ++k)
        m->sensor_quat[k + 1] = sim_quat_mul(sim_quat_mul(Rz(kHeading[k]), p), kMount[k]);
      EXPECT_EQ(Search_History_Yaw(m.get()), -1);
    }
    EXPECT_GT(m->calib_history.count, 0u);
  }
}

TEST(HeadingSearch, RepeatedSearchOfUnchangedEntriesFindsWhatAFreshOneFinds) {
  // Two records fed alike; the second forgets every earlier search before
  // each new one. The palm moves only every fifth frame, so most searches
  // meet entries that have not changed since that sensor's last search;
  // the corrections turn the entries in between.
  auto kept = std::make_unique<MOTION_DATA>();
  auto fresh = std::make_unique<MOTION_DATA>();
  int found = 0;
  for (int f = 1; f <= 800; ++f) {
    const double t = (f / 5) * 0.05;
    Set_Rigid(kept.get(), t, kHeading);
    Set_Rigid(fresh.get(), t, kHeading);
    const int a = Search_History_Yaw(kept.get());
    Calib_History_Changed(&fresh->calib_history, -1);
    const int b = Search_History_Yaw(fresh.get());
    ASSERT_EQ(a, b) << "frame " << f;
    found += a >= 0 ? 1 : 0;
    for (int k = 0; k < kHistorySensors; ++k) {
      ASSERT_EQ(kept->calib_history.yaw_corr[k], fresh->calib_history.yaw_corr[k]) << "frame " << f;
    }
    Apply_Yaw_Correction(kept.get());
    Apply_Yaw_Correction(fresh.get());
  }
  EXPECT_GT(found, 8);
}

TEST(HeadingSearch, NewestEntryIsNeverUsed) {
  auto m = std::make_unique<MOTION_DATA>();
  for (int f = 1; f <= 200; ++f) {
    Set_Rigid(m.get(), f * 0.01, kHeading);
    Add_Calib_History(&m->calib_history, &m->sensor_quat[0], &m->sensor_quat[1]);
  }
  CALIB_HISTORY* h = &m->calib_history;
  int used = 0, used2 = 0;
  double worst = 0, worst2 = 0;
  const double before = Eval_History_Yaw(h, 0.3, &used, &worst, 4);
  h->sensors[h->index][4] = sim_quat_axis(1, 0, 0, 2.0);
  const double after = Eval_History_Yaw(h, 0.3, &used2, &worst2, 4);
  EXPECT_EQ(before, after);
  EXPECT_EQ(used, used2);
  EXPECT_GE(used, 3);
}

// The spread as the search defines it, written out plainly: each entry's
// orientation relative to the palm, oldest first, added to a running sum
// on the side of +r or -r nearer the running mean, then the root mean
// square of the distances to the mean.
double Plain_Spread(const CALIB_HISTORY& h, int k, double a, double* worst) {
  S_QUAT rel[kHistoryEntries];
  S_QUAT A{0, 0, 0, 0};
  int n = 0;
  for (int step = 1; step < kHistoryEntries; ++step) {
    const int e = (h.index + step) % kHistoryEntries;
    const S_QUAT turned = sim_quat_mul(sim_quat_mul(h.central[e], Rz(a)), h.sensors[e][k]);
    const double len = std::sqrt(turned.w * turned.w + turned.x * turned.x + turned.y * turned.y +
                                 turned.z * turned.z);
    const double f = (turned.w < 0 ? -1 : 1) / len;
    const S_QUAT r{f * turned.w, f * turned.x, f * turned.y, f * turned.z};
    rel[n] = r;
    double sign = 1;
    if (n > 0) {
      const S_QUAT m{A.w / n, A.x / n, A.y / n, A.z / n};
      const double plus = (m.w + r.w) * (m.w + r.w) + (m.x + r.x) * (m.x + r.x) +
                          (m.y + r.y) * (m.y + r.y) + (m.z + r.z) * (m.z + r.z);
      const double minus = (m.w - r.w) * (m.w - r.w) + (m.x - r.x) * (m.x - r.x) +
                           (m.y - r.y) * (m.y - r.y) + (m.z - r.z) * (m.z - r.z);
      sign = plus > minus ? 1 : -1;
    }
    A = S_QUAT{A.w + sign * r.w, A.x + sign * r.x, A.y + sign * r.y, A.z + sign * r.z};
    n++;
  }
  const S_QUAT m{A.w / n, A.x / n, A.y / n, A.z / n};
  double sum = 0;
  *worst = 0;
  for (int j = 0; j < n; ++j) {
    const double d = quat_dist(&m, &rel[j]);
    sum += d;
    *worst = std::fmax(*worst, std::sqrt(d));
  }
  return std::sqrt(sum / n);
}

TEST(HeadingSearch, EntriesAtRightAnglesToTheMeanTakeTheNearerSide) {
  // Every other entry's orientation stands at right angles to the running
  // mean but for +-1e-11: which of r and -r lies nearer the mean hangs on
  // that sliver, and the wrong side would move the mean far. The rest lie
  // at ordinary angles to it.
  CALIB_HISTORY h;
  const int k = 3;
  S_QUAT A{0, 0, 0, 0};
  h.index = kHistoryEntries - 1;
  for (int e = 0; e < kHistoryEntries; ++e) {
    double angle = 0.3 * std::sin(1.7 * e);
    if (e % 2 == 1) {
      // Turns about x only: the mean lies in the (w, x) plane, and the
      // turn whose quaternion is perpendicular to it is a quarter of a
      // circle (in the quaternion's angle) away; then tipped by the sliver.
      const double mean_angle = 2 * std::atan2(A.x, A.w);
      const double sliver = (e % 4 == 1 ? 1 : -1) * 1e-11 / std::hypot(A.w, A.x);
      angle = mean_angle + kPi + 2 * sliver;
    }
    const S_QUAT palm = sim_quat_axis(0.3, 1, 0.2, 0.05 * e);
    h.central[e] = palm;
    h.sensors[e][k] = sim_quat_mul(S_QUAT{palm.w, -palm.x, -palm.y, -palm.z}, sim_quat_axis(1, 0, 0, angle));
    h.stamp[e] = static_cast<uint32_t>(e + 1);
    h.move[e] = h.sensor_dist[e][k] = 0.01;
    if (e < kHistoryEntries - 1) {
      // The running sum as the search forms it, to aim the next entry.
      S_QUAT r = sim_quat_axis(1, 0, 0, angle);
      if (r.w < 0) r = S_QUAT{-r.w, -r.x, -r.y, -r.z};
      const double dot = A.w * r.w + A.x * r.x + A.y * r.y + A.z * r.z;
      const double sign = e == 0 || dot > 0 ? 1 : -1;
      A = S_QUAT{A.w + sign * r.w, A.x + sign * r.x, A.y + sign * r.y, A.z + sign * r.z};
    }
  }
  for (double a : {0.0, 0.7, -2.1}) {
    SCOPED_TRACE(a);
    int used = 0;
    double worst = 0, plain_worst = 0;
    const double e = Eval_History_Yaw(&h, a, &used, &worst, k);
    EXPECT_EQ(used, kHistoryEntries - 1);
    EXPECT_NEAR(e, Plain_Spread(h, k, a, &plain_worst), 1e-9);
    EXPECT_NEAR(worst, plain_worst, 1e-9);
  }
}

TEST(HeadingHistory, EntriesCountersAndBadInput) {
  CALIB_HISTORY h;
  S_QUAT sensors[kHistorySensors];
  // Below the minimum turn nothing is stored, but the call is counted.
  const S_QUAT small = Rz(0.05);  // quat_dist about 0.000625
  EXPECT_FALSE(Add_Calib_History(&h, &small, sensors));
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.index, 0);
  const S_QUAT big = Rz(0.1);
  EXPECT_TRUE(Add_Calib_History(&h, &big, sensors));
  EXPECT_EQ(h.index, 1);
  EXPECT_EQ(h.stamp[1], 2u);
  EXPECT_NEAR(h.move[1], 2 - 2 * std::cos(0.05), 1e-12);
  // Orientations that are not finite are neither counted nor stored.
  S_QUAT bad = Rz(1.0);
  bad.x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Add_Calib_History(&h, &bad, sensors));
  sensors[6].z = std::numeric_limits<double>::infinity();
  const S_QUAT far = Rz(1.0);
  EXPECT_FALSE(Add_Calib_History(&h, &far, sensors));
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(h.index, 1);
  // The counter wraps past 0, which would mark the stored entry empty.
  sensors[6] = S_QUAT{};
  h.count = UINT32_MAX;
  EXPECT_TRUE(Add_Calib_History(&h, &far, sensors));
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.stamp[2], 1u);
  // An index out of range in the record is taken modulo the entries.
  h.index = 30 * 1000 + 2;
  const S_QUAT back = Rz(-1.0);
  EXPECT_TRUE(Add_Calib_History(&h, &back, sensors));
  EXPECT_EQ(h.index, 3);
  int used = 0;
  double worst = 0;
  h.index = -7;
  Eval_History_Yaw(&h, 0.1, &used, &worst, 0);
  EXPECT_EQ(Eval_History_Yaw(&h, 0.1, &used, &worst, 8), 0);
  EXPECT_EQ(used, 0);
}

// ---------------------------------------------------------------------------
// Automatic calibration
// ---------------------------------------------------------------------------

TEST(AutoCalibrate, BeforeCalibratedOnlyRecordsPoses) {
  auto m = std::make_unique<MOTION_DATA>();
  for (int i = 0; i < kSensors; ++i) {
    m->sensor_quat[i] = sim_quat_axis(1, i, 2, 0.1 * i + 0.2);
    m->offsets[i] = sim_quat_axis(i, 1, 0, 0.3);
    m->state.fit_error[i] = 0.01 * i;
  }
  m->state.calib_state = 1;
  Auto_Calibrate(m.get());
  EXPECT_EQ(Calib_Pose_Count(m.get()), 1);
  EXPECT_EQ(m->calib_history.count, 0u);
  EXPECT_DOUBLE_EQ(m->state.max_fit_error, 0.08);
  for (int i = 0; i < kSensors; ++i) {
    EXPECT_LT(Gap(m->calibrated_quat[i], sim_quat_mul(m->sensor_quat[i], m->offsets[i])), 1e-12);
    EXPECT_LT(Gap(m->offsets[i], sim_quat_axis(i, 1, 0, 0.3)), 1e-15);
  }
}

TEST(AutoCalibrate, WristOffsetFollowsThePalm) {
  // The wrist module sits rigidly behind the palm with its own mounting and
  // a heading error; the palm's offset is the identity. Once its heading is
  // refined, the wrist's calibrated orientation must be the palm's.
  auto m = std::make_unique<MOTION_DATA>();
  m->state.calib_state = 2;
  const S_QUAT palm_mount = sim_quat_axis(0, 1, 0, 0.2);
  double heading[kHistorySensors] = {0.6, 0, 0, 0, 0, 0, 0, 0};
  S_QUAT prev[kSensors];
  for (int f = 1; f <= 3000; ++f) {
    const double t = f * 0.01;
    const S_QUAT p = Palm(t);
    S_QUAT want[kSensors];
    want[0] = sim_quat_mul(p, palm_mount);
    for (int k = 0; k < kHistorySensors; ++k)
      want[k + 1] = sim_quat_mul(sim_quat_mul(Rz(heading[k]), p), kMount[k]);
    // The sensors turn by the true increment in their own frame, so the
    // engine's heading turns from the left stay.
    for (int i = 0; i < kSensors; ++i) {
      m->sensor_quat[i] =
          f == 1 ? want[i]
                 : sim_quat_mul(m->sensor_quat[i], sim_quat_mul(sim_quat_conj(prev[i]), want[i]));
      Norm_Quat_Sign(&m->sensor_quat[i]);
      prev[i] = want[i];
    }
    Auto_Calibrate(m.get());
  }
  EXPECT_GE(m->instance->auto_calibration_count, 10);
  const double e = Angle(m->calibrated_quat[1], m->calibrated_quat[0]);
  Record_Figure("wrist_against_palm_deg", e * 180 / kPi);
  Record_Figure("wrist_results", m->instance->auto_calibration_count);
  EXPECT_LT(e, 2 * kPi / 180);
}

}  // namespace
