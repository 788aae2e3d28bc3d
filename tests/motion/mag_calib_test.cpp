#include "mag_calib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "instance_records.h"
#include "motion_records.h"
#include "support/random_orientation.h"

namespace {

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

double len(const S_VECT& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

bool finite(const S_VECT& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

S_QUAT Q(double w, double x, double y, double z) {
  S_QUAT q;
  q.set(w, x, y, z);
  return q;
}

// The earth's field as the module sees it in the given orientation, put on
// an ellipsoid with known centre and radii, in whole raw units as the glove
// sends them.
S_VECT reading_on(const S_VECT& centre, const S_VECT& radius, S_QUAT q) {
  S_VECT u = V(0.6, 0, -0.8);
  S_QUAT inv = Q(q.w, -q.x, -q.y, -q.z);
  Rotate_Vector(&u, &inv);
  return V(std::round(centre.x + radius.x * u.x), std::round(centre.y + radius.y * u.y),
           std::round(centre.z + radius.z * u.z));
}

int cells_filled(const MAG_CALIB& c) {
  int n = 0;
  for (const S_VECT& v : c.cells) n += (v.x != 0 || v.y != 0 || v.z != 0);
  return n;
}

TEST(MagCalib, FitsTheCentreAndRadiiOfASphere) {
  const S_VECT centre = V(120, -80, 200);
  const S_VECT radius = V(400, 350, 300);
  MAG_CALIB c;
  uint32_t state = 7;
  S_VECT out;
  for (int i = 0; i < 4000; ++i) {
    const S_QUAT q = random_orientation(&state);
    const S_VECT m = reading_on(centre, radius, q);
    Update_Mag_Calib(&c, &out, &m, &q);
    ASSERT_TRUE(finite(out));
  }
  EXPECT_EQ(c.valid, 1);
  EXPECT_GT(c.coverage, 0.5f);
  EXPECT_LT(c.error, 1e-4f);
  EXPECT_NEAR(c.centre.x, centre.x, 3);
  EXPECT_NEAR(c.centre.y, centre.y, 3);
  EXPECT_NEAR(c.centre.z, centre.z, 3);
  EXPECT_NEAR(c.radius.x, radius.x, 3);
  EXPECT_NEAR(c.radius.y, radius.y, 3);
  EXPECT_NEAR(c.radius.z, radius.z, 3);
  // Corrected readings lie on the unit sphere.
  for (int i = 0; i < 20; ++i) {
    const S_QUAT q = random_orientation(&state);
    const S_VECT m = reading_on(centre, radius, q);
    Update_Mag_Calib(&c, &out, &m, &q);
    EXPECT_NEAR(len(out), 1, 0.01);
  }
}

// The search also finds the fit when the readings' box is a poor start: the
// cells hold readings of only some directions, so the box is smaller than
// the ellipsoid on every axis.
TEST(MagCalib, SearchMovesAnOffStartTowardsTheFit) {
  const S_VECT centre = V(-150, 60, 40);
  const S_VECT radius = V(320, 380, 340);
  MAG_CALIB c;
  uint32_t state = 11;
  S_VECT out;
  int taken = 0;
  while (taken < 6000) {
    const S_QUAT q = random_orientation(&state);
    const S_VECT m = reading_on(centre, radius, q);
    // Keep only readings away from the extremes of x: the box misses them.
    if (std::fabs(m.x - centre.x) > 0.8 * radius.x) continue;
    Update_Mag_Calib(&c, &out, &m, &q);
    taken++;
  }
  // Truth evaluated by the same measure beats the box start, and the fit
  // got within a few units of it.
  MAG_CALIB probe = c;
  const S_VECT box_half = (c.box_max - c.box_min) / 2;
  const S_VECT box_mid = (c.box_min + c.box_max) / 2;
  const float at_box = Eval_Mag_Calib(&probe, &box_mid, &box_half);
  const float at_fit = Eval_Mag_Calib(&probe, &c.centre, &c.radius);
  EXPECT_LT(at_fit, at_box / 10);
  EXPECT_NEAR(c.radius.x, radius.x, 6);
  EXPECT_NEAR(c.centre.x, centre.x, 6);
  EXPECT_EQ(c.valid, 1);
}

// The measure itself, on readings of a known sphere: 0 at the truth; a
// candidate radius of twice the truth normalises every cell to length 1/2,
// an error of exactly 1/4; a radius not above 0 normalises to 0 (error 1).
TEST(MagCalib, EvalMeasuresTheDistanceFromTheUnitSphere) {
  MAG_CALIB c;
  const S_VECT C = V(10, 20, 30);
  const S_VECT dirs[] = {V(1, 0, 0), V(-1, 0, 0), V(0, 1, 0), V(0, -1, 0), V(0, 0, 1), V(0.6, 0.8, 0)};
  int k = 0;
  for (const S_VECT& d : dirs) c.cells[k++ * 7] = V(C.x + 200 * d.x, C.y + 200 * d.y, C.z + 200 * d.z);
  const struct {
    S_VECT radius;
    float error;
  } cases[] = {
      {V(200, 200, 200), 0.0f},
      {V(400, 400, 400), 0.25f},
      {V(200, 0, 200), 1.0f},
      {V(200, 200, -200), 1.0f},
  };
  for (const auto& t : cases) {
    EXPECT_FLOAT_EQ(Eval_Mag_Calib(&c, &C, &t.radius), t.error);
    EXPECT_FLOAT_EQ(c.coverage, 6.0f / 125);
    EXPECT_EQ(c.valid, 0);  // too few cells, whatever the error
  }
  EXPECT_EQ(c.box_min.x, -190);
  EXPECT_EQ(c.box_max.x, 210);
  EXPECT_EQ(c.box_min.z, 30);
  EXPECT_EQ(c.box_max.z, 230);

  // No filled cell: 0, and error, valid and the box keep their values.
  MAG_CALIB empty;
  empty.error = 0.5f;
  empty.box_max = V(1, 2, 3);
  EXPECT_EQ(Eval_Mag_Calib(&empty, &C, &C), 0.0f);
  EXPECT_EQ(empty.error, 0.5f);
  EXPECT_EQ(empty.box_max.y, 2);
  EXPECT_EQ(empty.coverage, 0.0f);
}

TEST(MagCalib, RejectedReadingsGiveZero) {
  const S_QUAT q = Q(1, 0, 0, 0);
  const S_VECT bad[] = {V(0, 0, 0), V(3000, 1, 0), V(2000, 2000, 2000), V(1e300, 0, 0),
                        V(-1e200, 1e200, 0), V(1e-170, 0, 0)};
  for (const S_VECT& m : bad) {
    MAG_CALIB c;
    S_VECT out = V(9, 9, 9);
    Update_Mag_Calib(&c, &out, &m, &q);
    EXPECT_EQ(out.x, 0);
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.z, 0);
    EXPECT_EQ(cells_filled(c), 0);
    EXPECT_EQ(c.coverage, 0.0f);
  }
  // Exactly 3000 long is still taken.
  MAG_CALIB c;
  S_VECT out;
  const S_VECT edge = V(1800, 0, 2400);
  Update_Mag_Calib(&c, &out, &edge, &q);
  EXPECT_EQ(cells_filled(c), 1);
}

TEST(MagCalib, OneOrientationFillsOneCellAndNeverValidates) {
  MAG_CALIB c;
  const S_QUAT q = Q(0.5, 0.5, -0.5, 0.5);
  S_VECT out;
  for (int i = 0; i < 50; ++i) {
    const S_VECT m = V(300 + i, -200 - 2 * i, 100 + 3 * i);  // spreads the box
    Update_Mag_Calib(&c, &out, &m, &q);
  }
  EXPECT_EQ(cells_filled(c), 1);
  EXPECT_FLOAT_EQ(c.coverage, 1.0f / 125);
  EXPECT_EQ(c.valid, 0);
  // Only the latest reading stays: the box has no extent, so the radius
  // never reaches 50 and every output is zero.
  EXPECT_EQ(out.x, 0);
  EXPECT_EQ(out.y, 0);
  EXPECT_EQ(out.z, 0);
}

// Orientation components choose the cell trunc((c + 1) * 2.5), clamped to
// 0 .. 4 while still a double, so no value can index outside the cells; a
// NaN component chooses no cell.
TEST(MagCalib, OrientationChoosesTheCell) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x, y, z;
    int cell;
  } cases[] = {
      {1, 1, 1, 124},      {-1, -1, -1, 0},        {0, 0, 0, 2 + 10 + 50},
      {0.39, -0.61, 0.2, 3 + 5 * 0 + 25 * 3},     {1e300, -1e300, 2, 4 + 0 + 25 * 4},
      {inf, -inf, -2, 4},  {-0.999, 0.999, -0.2, 0 + 5 * 4 + 25 * 2},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.cell);
    MAG_CALIB c;
    S_QUAT q;
    q.w = 0;
    q.x = t.x;
    q.y = t.y;
    q.z = t.z;
    const S_VECT m = V(100, 200, 300);
    S_VECT out;
    Update_Mag_Calib(&c, &out, &m, &q);
    EXPECT_EQ(cells_filled(c), 1);
    EXPECT_EQ(c.cells[t.cell].y, 200);
  }

  const double nan = std::numeric_limits<double>::quiet_NaN();
  MAG_CALIB c;
  S_QUAT q;
  q.x = nan;
  const S_VECT m = V(100, 200, 300);
  S_VECT out = V(5, 5, 5);
  Update_Mag_Calib(&c, &out, &m, &q);
  EXPECT_EQ(cells_filled(c), 0);
  EXPECT_TRUE(finite(out));
  EXPECT_TRUE(finite(c.centre) && finite(c.radius));
}

// A module that only ever turns about its vertical sees readings in one
// plane: the box has no extent on z and the z radius starts at 0. That axis
// reads 0 instead of dividing by zero, and nothing in the record becomes
// NaN or infinite.
TEST(MagCalib, FlatReadingsGiveZeroOnTheAxisWithoutRadius) {
  MAG_CALIB c;
  c.search_moves = 0;  // keeps the radius exactly where the box put it
  S_VECT out;
  for (int i = 0; i < 200; ++i) {
    const double a = 6.28318530718 * i / 200;
    S_QUAT q = Q(std::cos(a / 2), 0, 0, std::sin(a / 2));
    const S_VECT m = V(std::round(50 + 300 * std::cos(a)), std::round(-20 + 300 * std::sin(a)), 150);
    Update_Mag_Calib(&c, &out, &m, &q);
    ASSERT_TRUE(finite(out));
  }
  EXPECT_EQ(c.radius.z, 0);
  EXPECT_GT(len(c.radius), 50);
  EXPECT_EQ(out.z, 0);
  EXPECT_NE(out.x, 0);  // x and y are still corrected
  EXPECT_NE(out.y, 0);
  EXPECT_FLOAT_EQ(c.error, 1.0f);  // a zero radius makes every cell count as 0
  EXPECT_EQ(c.valid, 0);

  // With the search on, the z radius wanders in half steps around 0.
  MAG_CALIB s;
  for (int i = 0; i < 2000; ++i) {
    const double a = 6.28318530718 * (i % 200) / 200;
    S_QUAT q = Q(std::cos(a / 2), 0, 0, std::sin(a / 2));
    const S_VECT m = V(std::round(50 + 300 * std::cos(a)), std::round(-20 + 300 * std::sin(a)), 150);
    Update_Mag_Calib(&s, &out, &m, &q);
    ASSERT_TRUE(finite(out));
    ASSERT_TRUE(std::isfinite(s.error));
    if (!(s.radius.z > 0)) {
      ASSERT_EQ(out.z, 0);
    }
  }
}

TEST(MagCalib, ShortRadiusGivesZeroAndInvalid) {
  MAG_CALIB c;
  uint32_t state = 3;
  S_VECT out;
  // A tiny sphere: readings of about 40 units around (500, 0, 0).
  for (int i = 0; i < 300; ++i) {
    const S_QUAT q = random_orientation(&state);
    const S_VECT m = reading_on(V(500, 0, 0), V(20, 20, 20), q);
    Update_Mag_Calib(&c, &out, &m, &q);
    EXPECT_EQ(out.x, 0);
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.z, 0);
  }
  EXPECT_LT(len(c.radius), 50);
  EXPECT_EQ(c.valid, 0);
}

// The estimate to the bit.
void Expect_Estimate(const MAG_CALIB& c, const S_VECT& centre, const S_VECT& radius) {
  EXPECT_EQ(c.centre.x, centre.x);
  EXPECT_EQ(c.centre.y, centre.y);
  EXPECT_EQ(c.centre.z, centre.z);
  EXPECT_EQ(c.radius.x, radius.x);
  EXPECT_EQ(c.radius.y, radius.y);
  EXPECT_EQ(c.radius.z, radius.z);
}

// With one move per update the search is a plain coordinate descent, which
// shows the order of the twelve moves: radius x -, centre x -, radius y -,
// centre y -, radius z -, centre z -, then the same six with +. Cells on the
// axes of a sphere of radius 300 around 0; the start is off by +2 on the
// centre's x, +1 on the radius' y and -1.5 on the centre's z, so exactly the
// moves towards the truth are taken.
TEST(MagCalib, SearchTakesOnlyImprovingMovesInCycleOrder) {
  MAG_CALIB c;
  c.cells[64] = V(300, 0, 0);  // the cell of orientation (0, 1, 0, 0)
  c.cells[60] = V(-300, 0, 0);
  c.cells[70] = V(0, 300, 0);
  c.cells[50] = V(0, -300, 0);
  c.cells[110] = V(0, 0, 300);
  c.cells[10] = V(0, 0, -300);
  c.centre = V(2, 0, -1.5);
  c.radius = V(300, 301, 300);
  c.search_moves = 1;
  const S_QUAT q = Q(0, 1, 0, 0);
  const S_VECT m = V(300, 0, 0);
  S_VECT out;
  struct Expect {
    int step;
    S_VECT centre;
    S_VECT radius;
  };
  const Expect expected[] = {
      {1, V(1.5, 0, -1.5), V(300, 301, 300)},     // centre x - taken
      {2, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // radius y - taken
      {3, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // centre y -
      {4, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // radius z -
      {5, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // centre z -
      {6, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // radius x +
      {7, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // centre x +
      {8, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // radius y +
      {9, V(1.5, 0, -1.5), V(300, 300.5, 300)},   // centre y +
      {10, V(1.5, 0, -1.5), V(300, 300.5, 300)},  // radius z +
      {11, V(1.5, 0, -1), V(300, 300.5, 300)},    // centre z + taken
      {0, V(1.5, 0, -1), V(300, 300.5, 300)},     // radius x -
      {1, V(1, 0, -1), V(300, 300.5, 300)},       // centre x - taken
      {2, V(1, 0, -1), V(300, 300, 300)},         // radius y - taken
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.step);
    Update_Mag_Calib(&c, &out, &m, &q);
    EXPECT_EQ(c.step, e.step);
    Expect_Estimate(c, e.centre, e.radius);
  }
  EXPECT_EQ(out.x, (300 - 1) / 300.0);
  EXPECT_EQ(c.valid, 0);  // 6 of 125 cells
}

// Several moves in one update: each candidate is judged in full by
// Eval_Mag_Calib here and compared with the previous move's result, as the
// update does; the update reworks only the moved axis of the cells, so a
// taken move it failed to keep, on that axis or for the moves on the others
// after it, would judge later candidates differently. The reading's cell
// already holds it and the estimate lies inside the box's limits, so the
// update changes nothing before its moves.
TEST(MagCalib, ManyMovesInOneUpdateJudgeEachCandidateInFull) {
  MAG_CALIB start;
  start.cells[64] = V(300, 0, 0);
  start.cells[60] = V(-300, 0, 0);
  start.cells[70] = V(0, 300, 0);
  start.cells[50] = V(0, -300, 0);
  start.cells[110] = V(0, 0, 300);
  start.cells[10] = V(0, 0, -300);
  start.cells[7] = V(90, -250, 170);
  start.centre = V(2.5, -1, -1.5);
  start.radius = V(298.5, 301, 300.5);
  const S_QUAT q = Q(0, 1, 0, 0);
  const S_VECT m = V(300, 0, 0);
  for (int moves : {4, 12, 30}) {
    SCOPED_TRACE(moves);
    MAG_CALIB ref = start;
    int taken = 0;
    float e = Eval_Mag_Calib(&ref, &ref.centre, &ref.radius);
    for (int i = 0; i < moves; ++i) {
      ref.step = (ref.step + 1) % 12;
      S_VECT centre = ref.centre, radius = ref.radius;
      S_VECT& moved = ref.step % 2 ? centre : radius;
      const int k = (ref.step / 2) % 3;
      (k == 0 ? moved.x : k == 1 ? moved.y : moved.z) += ref.step >= 6 ? 0.5 : -0.5;
      const float e2 = Eval_Mag_Calib(&ref, &centre, &radius);
      if (e > e2) {
        ref.centre = centre;
        ref.radius = radius;
        taken++;
      }
      e = e2;
    }
    MAG_CALIB c = start;
    c.search_moves = moves;
    S_VECT out;
    Update_Mag_Calib(&c, &out, &m, &q);
    EXPECT_GE(taken, 2);
    EXPECT_EQ(c.step, ref.step);
    Expect_Estimate(c, ref.centre, ref.radius);
    EXPECT_EQ(c.error, ref.error);
  }
}

}  // namespace
