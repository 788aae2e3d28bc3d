#include "quat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

S_QUAT Q(double w, double x, double y, double z) {
  S_QUAT q;
  q.w = w;
  q.x = x;
  q.y = y;
  q.z = z;
  return q;
}

S_VECT V(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

// Unit quaternion for a turn by angle about a unit axis.
S_QUAT axis_angle(const S_VECT& u, double angle) {
  const double s = std::sin(angle / 2);
  return Q(std::cos(angle / 2), s * u.x, s * u.y, s * u.z);
}

// Independent truth for an active rotation: Rodrigues' formula.
S_VECT rodrigues(const S_VECT& u, double angle, const S_VECT& v) {
  const double c = std::cos(angle), s = std::sin(angle);
  const double dot = u.x * v.x + u.y * v.y + u.z * v.z;
  const S_VECT cross = V(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
  return V(v.x * c + cross.x * s + u.x * dot * (1 - c), v.y * c + cross.y * s + u.y * dot * (1 - c),
           v.z * c + cross.z * s + u.z * dot * (1 - c));
}

S_QUAT sign_normalised(S_QUAT q) {
  if (q.w < 0) q = Q(-q.w, -q.x, -q.y, -q.z);
  return q;
}

void expect_quat_near(const S_QUAT& got, const S_QUAT& want, double tol) {
  EXPECT_NEAR(got.w, want.w, tol);
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

void expect_quat_eq(const S_QUAT& got, const S_QUAT& want) {
  EXPECT_EQ(got.w, want.w);
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.z, want.z);
}

void expect_vect_near(const S_VECT& got, const S_VECT& want, double tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

TEST(QuatRecord, DefaultsAreIdentityAndZero) {
  expect_quat_eq(S_QUAT(), Q(1, 0, 0, 0));
  S_VECT v;
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(v.y, 0);
  EXPECT_EQ(v.z, 0);
}

TEST(QuatRecord, SetRebuildsOnlyAMarkedW) {
  struct Case {
    S_QUAT in;
    S_QUAT want;
  };
  const Case cases[] = {
      {Q(-100, 0.6, 0, 0), Q(0.8, 0.6, 0, 0)},
      {Q(-100, 1, 1, 0), Q(0, 1, 1, 0)},       // more than unit: w 0, no failure
      {Q(-99, 0, 0, 0), Q(-99, 0, 0, 0)},      // the marker is strictly below -99
      {Q(-99.5, 0, 0.6, 0), Q(0.8, 0, 0.6, 0)},
      {Q(-1, 0, 0, 0), Q(-1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    S_QUAT q;
    q.set(c.in.w, c.in.x, c.in.y, c.in.z);
    SCOPED_TRACE(testing::Message() << c.in.w << "," << c.in.x << "," << c.in.y << "," << c.in.z);
    expect_quat_near(q, c.want, 1e-15);
  }
}

TEST(QuatRecord, ScalarProductDividesWAndMultipliesTheRest) {
  const S_QUAT q = Q(0.5, 0.1, 0.2, 0.3) * 2;
  expect_quat_near(q, Q(0.25, 0.2, 0.4, 0.6), 1e-15);
  // The w rule of set() applies to the result.
  const S_QUAT m = Q(-300, 0.3, 0, 0) * 2;
  expect_quat_near(m, Q(0.8, 0.6, 0, 0), 1e-15);
}

TEST(VectRecord, Arithmetic) {
  const S_VECT a = V(1, 2, 3), b = V(0.5, -1, 4);
  const S_VECT s = a + b, d = a - b, q = a / 4;
  expect_vect_near(s, V(1.5, 1, 7), 0);
  expect_vect_near(d, V(0.5, 3, -1), 0);
  expect_vect_near(q, V(0.25, 0.5, 0.75), 0);
}

TEST(QuatNorm, NormQuatSignCases) {
  struct Case {
    S_QUAT in;
    S_QUAT want;
  };
  const Case cases[] = {
      {Q(-2, 0, 0, 0), Q(1, 0, 0, 0)},
      {Q(0, 0, 0, 1e-9), Q(1, 0, 0, 0)},          // below the norm floor
      {Q(0, 0, 0, 0), Q(1, 0, 0, 0)},
      {Q(3, 0, 4, 0), Q(0.6, 0, 0.8, 0)},
      {Q(-3, 0, 4, 0), Q(0.6, 0, -0.8, 0)},
      {Q(0, 0, -0.6, -0.8), Q(0, 0, -0.6, -0.8)},  // w exactly 0 keeps the sign
      {Q(-0.0, 0, 0, -2), Q(0, 0, 0, -1)},          // so does a negative zero
      {Q(1e-8, 0, 0, 0), Q(1, 0, 0, 0)},            // at the floor: normalised
  };
  for (const Case& c : cases) {
    S_QUAT q = c.in;
    Norm_Quat_Sign(&q);
    SCOPED_TRACE(testing::Message() << c.in.w << "," << c.in.x << "," << c.in.y << "," << c.in.z);
    expect_quat_near(q, c.want, 1e-15);
    EXPECT_GE(q.w, 0);
  }
}

TEST(QuatNorm, ScaleQuatKeepsSignAndReturnsNorm) {
  S_QUAT q = Q(-2, 0, 0, 0);
  EXPECT_DOUBLE_EQ(Scale_Quat(&q, 1), 2);
  expect_quat_eq(q, Q(-1, 0, 0, 0));

  q = Q(0, 3, 0, 4);
  EXPECT_DOUBLE_EQ(Scale_Quat(&q, 10), 5);
  expect_quat_near(q, Q(0, 6, 0, 8), 1e-14);

  q = Q(0, 0, 0, 0);
  EXPECT_EQ(Scale_Quat(&q, 1), 1);  // zero is divided by 1 and stays zero
  expect_quat_eq(q, Q(0, 0, 0, 0));
}

TEST(QuatNorm, SetVectLength) {
  S_VECT v = V(3, 4, 0);
  Set_Vect_Length(&v, 10);
  expect_vect_near(v, V(6, 8, 0), 1e-14);
  Set_Vect_Length(&v, -1);
  expect_vect_near(v, V(-0.6, -0.8, 0), 1e-15);
  S_VECT zero;
  Set_Vect_Length(&zero, 5);
  expect_vect_near(zero, V(0, 0, 0), 0);
}

TEST(QuatProduct, HamiltonHandComputed) {
  S_QUAT a = Q(1, 2, 3, 4), b = Q(5, 6, 7, 8), r;
  Mult_Quat(&a, &b, &r);
  expect_quat_eq(r, Q(-60, 12, 30, 24));
  Mult_Quat(&b, &a, &r);
  expect_quat_eq(r, Q(-60, 20, 14, 32));  // not commutative

  // Unit basis: i j = k, j k = i, k i = j, j i = -k, i i = -1.
  S_QUAT i = Q(0, 1, 0, 0), j = Q(0, 0, 1, 0), k = Q(0, 0, 0, 1);
  Mult_Quat(&i, &j, &r);
  expect_quat_eq(r, Q(0, 0, 0, 1));
  Mult_Quat(&j, &k, &r);
  expect_quat_eq(r, Q(0, 1, 0, 0));
  Mult_Quat(&k, &i, &r);
  expect_quat_eq(r, Q(0, 0, 1, 0));
  Mult_Quat(&j, &i, &r);
  expect_quat_eq(r, Q(0, 0, 0, -1));
  Mult_Quat(&i, &i, &r);
  expect_quat_eq(r, Q(-1, 0, 0, 0));
}

TEST(QuatProduct, ResultMayBeAnInput) {
  const S_QUAT a0 = Q(0.3, -0.5, 0.7, 0.1), b0 = Q(-0.2, 0.4, 0.9, -0.6);
  S_QUAT a = a0, b = b0, want;
  Mult_Quat(&a, &b, &want);

  Mult_Quat(&a, &b, &a);
  expect_quat_eq(a, want);
  a = a0;
  Mult_Quat(&a, &b, &b);
  expect_quat_eq(b, want);

  S_QUAT sq_want, sq = a0;
  a = a0;
  Mult_Quat(&a, &a, &sq_want);
  Mult_Quat(&sq, &sq, &sq);
  expect_quat_eq(sq, sq_want);

  // Mult_Quat_Norm: same product, then unit length with w >= 0.
  a = a0;
  b = b0;
  Mult_Quat_Norm(&a, &b, &a);
  S_QUAT n = want;
  Norm_Quat_Sign(&n);
  expect_quat_eq(a, n);
  EXPECT_GE(a.w, 0);
}

TEST(QuatRotation, QuarterTurnAboutZ) {
  S_VECT v = V(1, 0, 0);
  S_QUAT q = Q(std::cos(kPi / 4), 0, 0, std::sin(kPi / 4));
  Rotate_Vector(&v, &q);
  expect_vect_near(v, V(0, 1, 0), 1e-15);
}

TEST(QuatRotation, ActiveRotationMatchesRodrigues) {
  const S_VECT u = V(1.0 / 3, 2.0 / 3, -2.0 / 3);
  const S_VECT axes[] = {V(1, 0, 0), V(0, 1, 0), V(0, 0, 1), u};
  const double angles[] = {0.3, -1.2, kPi / 2, 2.9, 5.5};
  const S_VECT v0 = V(0.4, -1.5, 2.2);
  for (const S_VECT& axis : axes) {
    for (double angle : angles) {
      S_QUAT q = axis_angle(axis, angle);
      S_VECT v = v0;
      Rotate_Vector(&v, &q);
      SCOPED_TRACE(testing::Message() << "axis " << axis.x << "," << axis.y << "," << axis.z
                                      << " angle " << angle);
      expect_vect_near(v, rodrigues(axis, angle, v0), 1e-14);
      // -q is the same rotation.
      S_QUAT mq = Q(-q.w, -q.x, -q.y, -q.z);
      S_VECT w = v0;
      Rotate_Vector(&w, &mq);
      expect_vect_near(w, v, 1e-14);
    }
  }
}

TEST(QuatRotation, ProductAppliesRightFactorFirst) {
  S_QUAT a = axis_angle(V(0, 0, 1), kPi / 2), b = axis_angle(V(1, 0, 0), kPi / 2), ab;
  Mult_Quat(&a, &b, &ab);
  S_VECT v = V(0, 0, 1);
  Rotate_Vector(&v, &ab);
  // b turns z to -y, then a turns -y to +x.
  expect_vect_near(v, V(1, 0, 0), 1e-15);

  S_VECT seq = V(0.2, 0.7, -0.4), once = seq;
  Rotate_Vector(&seq, &b);
  Rotate_Vector(&seq, &a);
  Rotate_Vector(&once, &ab);
  expect_vect_near(once, seq, 1e-15);
}

TEST(QuatRotation, UnnormalisedQuaternionScalesBySquaredNorm) {
  S_QUAT q = axis_angle(V(0, 1, 0), 0.8);
  q = Q(2 * q.w, 2 * q.x, 2 * q.y, 2 * q.z);
  S_VECT v = V(1, 2, 3);
  Rotate_Vector(&v, &q);
  const S_VECT r = rodrigues(V(0, 1, 0), 0.8, V(1, 2, 3));
  expect_vect_near(v, V(4 * r.x, 4 * r.y, 4 * r.z), 1e-13);
}

TEST(QuatRotation, RotateAndTranslateArrays) {
  S_QUAT q = axis_angle(V(0, 0, 1), kPi / 2);
  S_VECT v[3] = {V(1, 0, 0), V(0, 1, 0), V(0, 0, 1)};
  Rotate_Vectors(v, 2, &q);
  expect_vect_near(v[0], V(0, 1, 0), 1e-15);
  expect_vect_near(v[1], V(-1, 0, 0), 1e-15);
  expect_vect_near(v[2], V(0, 0, 1), 0);  // beyond n: untouched

  Rotate_Vectors(v, 0, &q);
  Rotate_Vectors(v, -3, &q);
  expect_vect_near(v[0], V(0, 1, 0), 1e-15);

  S_VECT t = V(1, 2, 3);
  Translate_Vectors(v, 3, &t);
  expect_vect_near(v[0], V(1, 3, 3), 1e-15);
  expect_vect_near(v[2], V(1, 2, 4), 0);
  Translate_Vectors(v, 0, &t);
  Translate_Vectors(v, -1, &t);
  expect_vect_near(v[0], V(1, 3, 3), 1e-15);

  // The offset is the one given, even when it is one of the vectors moved.
  S_VECT w[2] = {V(1, 1, 1), V(5, 0, 0)};
  Translate_Vectors(w, 2, &w[0]);
  expect_vect_near(w[0], V(2, 2, 2), 0);
  expect_vect_near(w[1], V(6, 1, 1), 0);
}

TEST(QuatDistance, NearerOfQAndMinusQ) {
  const S_QUAT q = Q(0.5, 0.5, -0.5, 0.5), mq = Q(-0.5, -0.5, 0.5, -0.5);
  EXPECT_EQ(quat_dist(&q, &mq), 0);
  const double s = quat_dist_signed(&q, &mq);
  EXPECT_EQ(s, 0);
  EXPECT_TRUE(std::signbit(s));  // a tie goes to the negative branch

  const S_QUAT a = Q(1, 0, 0, 0), b = Q(0.6, 0.8, 0, 0), mb = Q(-0.6, -0.8, 0, 0);
  // |a - b|^2 = 0.16 + 0.64, |a + b|^2 = 2.56 + 0.64.
  EXPECT_NEAR(quat_dist(&a, &b), 0.8, 1e-15);
  EXPECT_NEAR(quat_dist(&a, &mb), 0.8, 1e-15);
  EXPECT_NEAR(quat_dist_signed(&a, &b), 0.8, 1e-15);
  EXPECT_NEAR(quat_dist_signed(&a, &mb), -0.8, 1e-15);

  // Orthogonal in 4-D: both distances are 2, the tie is negative.
  const S_QUAT i = Q(0, 1, 0, 0);
  EXPECT_EQ(quat_dist(&a, &i), 2);
  EXPECT_EQ(quat_dist_signed(&a, &i), -2);
}

TEST(QuatBlend, Cases) {
  // Towards -q (the same rotation): q's rotation stays.
  const S_QUAT q0 = axis_angle(V(0, 0.6, 0.8), 1.1);
  S_QUAT q = q0;
  const S_QUAT target = Q(-q0.w, -q0.x, -q0.y, -q0.z);
  EXPECT_NEAR(Blend_Quat(&q, &target, 0.5), 1, 1e-15);
  expect_quat_near(q, q0, 1e-15);
  expect_quat_eq(target, Q(-q0.w, -q0.x, -q0.y, -q0.z));  // target unchanged

  // The nearer sign of the target is used; f = 1 gives its unit form.
  q = Q(1, 0, 0, 0);
  const S_QUAT far = Q(-0.6, 0.8, 0, 0);
  Blend_Quat(&q, &far, 1);
  expect_quat_near(q, Q(0.6, -0.8, 0, 0), 1e-15);

  // A tie keeps the target as given.
  q = Q(1, 0, 0, 0);
  const S_QUAT tie = Q(0, 0, 0, -2);
  EXPECT_NEAR(Blend_Quat(&q, &tie, 1), 2, 1e-15);
  expect_quat_near(q, Q(0, 0, 0, -1), 1e-15);

  // f = 0 only renormalises, keeping the sign.
  q = Q(-2, 0, 0, 0);
  const S_QUAT id = Q(1, 0, 0, 0);
  EXPECT_NEAR(Blend_Quat(&q, &id, 0), 2, 1e-15);
  expect_quat_eq(q, Q(-1, 0, 0, 0));

  // Halfway between two yaws is the mean yaw.
  q = axis_angle(V(0, 0, 1), 0.2);
  const S_QUAT yaw = axis_angle(V(0, 0, 1), 1.0);
  Blend_Quat(&q, &yaw, 0.5);
  expect_quat_near(q, axis_angle(V(0, 0, 1), 0.6), 1e-15);

  // The blended value goes through set(): a w below -99 is rebuilt.
  q = Q(-150, 0.6, 0, 0);
  const S_QUAT same = Q(-150, 0.6, 0, 0);
  Blend_Quat(&q, &same, 0.5);
  expect_quat_near(q, Q(0.8, 0.6, 0, 0), 1e-15);
}

TEST(QuatYaw, TurnsAboutWorldVertical) {
  S_QUAT q;
  Rotate_Quat_Yaw(0.7, &q);
  expect_quat_near(q, axis_angle(V(0, 0, 1), 0.7), 1e-15);

  // A yaw is applied on the left: after a body roll the turn is still about
  // world z. z -> (roll 90 about x) -> -y -> (yaw 90) -> +x.
  q = axis_angle(V(1, 0, 0), kPi / 2);
  Rotate_Quat_Yaw(kPi / 2, &q);
  S_VECT v = V(0, 0, 1);
  Rotate_Vector(&v, &q);
  expect_vect_near(v, V(1, 0, 0), 1e-15);

  // A turn past half a circle still ends with w >= 0.
  q = S_QUAT();
  Rotate_Quat_Yaw(4.0, &q);
  EXPECT_GE(q.w, 0);
  expect_quat_near(q, sign_normalised(axis_angle(V(0, 0, 1), 4.0)), 1e-15);
}

TEST(QuatYaw, ZeroAngleLeavesQuaternionExactly) {
  S_QUAT q = Q(-2, 0.5, 0, 0);
  Rotate_Quat_Yaw(0, &q);
  expect_quat_eq(q, Q(-2, 0.5, 0, 0));
  Rotate_Quat_Yaw(-0.0, &q);
  expect_quat_eq(q, Q(-2, 0.5, 0, 0));

  // Any other angle also renormalises and fixes the sign.
  Rotate_Quat_Yaw(1e-12, &q);
  EXPECT_GE(q.w, 0);
  EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1, 1e-15);
  expect_quat_near(q, sign_normalised(Q(-2 / std::sqrt(4.25), 0.5 / std::sqrt(4.25), 0, 0)), 1e-11);
}

TEST(QuatGyro, ConstantYawRateMatchesClosedForm) {
  // 1000 samples of 0.005 rad about z: a yaw of 5 rad.
  const double scale = 0.001;
  const S_VECT rate = V(0, 0, 5);
  S_QUAT q;
  for (int k = 0; k < 1000; ++k) {
    Integrate_Gyro(&q, &rate, scale, 1);
    ASSERT_GE(q.w, 0);
  }
  expect_quat_near(q, sign_normalised(axis_angle(V(0, 0, 1), 5.0)), 1e-12);
}

TEST(QuatGyro, ConstantRateAboutTiltedAxisMatchesRodrigues) {
  const S_VECT u = V(2.0 / 7, -3.0 / 7, 6.0 / 7);
  const double step = 0.0123;
  const S_VECT rate = V(u.x * step * 100, u.y * step * 100, u.z * step * 100);
  S_QUAT q;
  const int n = 400;
  for (int k = 0; k < n; ++k) Integrate_Gyro(&q, &rate, 0.01, 3);
  const S_VECT v0 = V(1, 0.5, -0.25);
  S_VECT v = v0;
  Rotate_Vector(&v, &q);
  expect_vect_near(v, rodrigues(u, n * step, v0), 1e-11);
}

TEST(QuatGyro, StepIsInTheSensorFrame) {
  // Heading 90 deg, then a 90 deg step about the sensor's own x axis, which
  // by now points along world y: world z goes to +x.
  S_QUAT q = axis_angle(V(0, 0, 1), kPi / 2);
  const S_VECT rate = V(kPi / 2, 0, 0);
  Integrate_Gyro(&q, &rate, 1, 1);
  S_VECT v = V(0, 0, 1);
  Rotate_Vector(&v, &q);
  expect_vect_near(v, V(1, 0, 0), 1e-15);
}

TEST(QuatGyro, RateIsTheSumOverSamples) {
  const S_VECT rate = V(0.3, -0.2, 0.1);
  S_QUAT one, four;
  Integrate_Gyro(&one, &rate, 0.5, 1);
  Integrate_Gyro(&four, &rate, 0.5, 4);
  expect_quat_eq(four, one);
}

TEST(QuatGyro, GuardsLeaveQuaternionExactly) {
  const S_QUAT q0 = Q(-2, 0.1, 0, 0);  // not normalised: would show a renormalise
  S_QUAT q = q0;
  const S_VECT big = V(1, 2, 3);
  Integrate_Gyro(&q, &big, 0.01, 0);
  expect_quat_eq(q, q0);

  const S_VECT tiny = V(0, 0, 0.99e-8);
  Integrate_Gyro(&q, &tiny, 1, 1);
  expect_quat_eq(q, q0);
  const S_VECT zero;
  Integrate_Gyro(&q, &zero, 1, 1);
  expect_quat_eq(q, q0);

  // Just above the floor the step is applied and q renormalised.
  const S_VECT small = V(0, 0, 1.01e-8);
  Integrate_Gyro(&q, &small, 1, 1);
  EXPECT_GE(q.w, 0);
  EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1, 1e-15);
}

TEST(QuatOrder, GetValue) {
  const S_QUAT q = Q(0.1, 0.2, 0.3, 0.4);
  struct Case {
    char letter;
    double want;
  };
  const Case cases[] = {
      {'W', 0.1}, {'X', 0.2}, {'Y', 0.3}, {'Z', 0.4},
      {'w', -0.1}, {'x', -0.2}, {'y', -0.3}, {'z', -0.4},
      {'Q', 9}, {'q', 9},  // not a component: the fallback, never negated
      {'1', 9}, {' ', 9}, {'\0', 9}, {static_cast<char>(0xE9), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "letter " << static_cast<int>(c.letter));
    EXPECT_EQ(q.get_value(c.letter, 9), c.want);
  }
}

TEST(QuatOrder, ChangeOrderCases) {
  const S_QUAT q0 = Q(0.5, -0.5, 0.5, 0.5);
  struct Case {
    const char* order;
    S_QUAT want;
  };
  const Case cases[] = {
      {"WXYZ", q0},
      {"WxYz", Q(0.5, 0.5, 0.5, -0.5)},
      {"WYXZ", Q(0.5, 0.5, -0.5, 0.5)},
      {"wxyz", Q(-0.5, 0.5, -0.5, -0.5)},
      {"ZYXW", Q(0.5, 0.5, -0.5, 0.5)},
      {"WQYZ", q0},                      // Q is no component: old x stays
      {"WqYZ", q0},                      // nor is q, and it is not negated
      {"", q0},
      {nullptr, q0},
      {"WY", Q(0.5, 0.5, 0.5, 0.5)},     // short code: y and z keep their values
      {"y", Q(-0.5, -0.5, 0.5, 0.5)},    // w := -y, the rest unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order ? c.order : "(null)");
    S_QUAT q = q0;
    q.change_order(c.order);
    expect_quat_eq(q, c.want);
  }
}

TEST(QuatOrder, ShortCodeStopsAtItsEnd) {
  // Letters left behind the NUL from an earlier, longer code are not read.
  char code[5] = {'W', 'Z', '\0', 'x', 'w'};
  S_QUAT q = Q(0.1, 0.2, 0.3, 0.4);
  q.change_order(code);
  expect_quat_eq(q, Q(0.1, 0.4, 0.3, 0.4));

  char one[4] = {'z', '\0', 'X', 'X'};
  q = Q(0.1, 0.2, 0.3, 0.4);
  q.change_order(one);
  expect_quat_eq(q, Q(-0.4, 0.2, 0.3, 0.4));
}

TEST(QuatOrder, ChangeOrderRebuildsMarkedW) {
  S_QUAT q = Q(0.8, 0.6, 0, -150);
  q.change_order("ZXYW");  // w := -150 (marker), z := 0.8
  EXPECT_NEAR(q.w, 0, 1e-7);
  EXPECT_EQ(q.x, 0.6);
  EXPECT_EQ(q.y, 0);
  EXPECT_EQ(q.z, 0.8);
}

TEST(QuatRead, Cases) {
  const S_QUAT old = Q(9, 8, 7, 6);
  struct Case {
    const char* text;
    S_QUAT want;
  };
  const Case cases[] = {
      {"0.5,-0.5,0.25,1e-3", Q(0.5, -0.5, 0.25, 0.001)},
      {"0.1,0.2", Q(0.1, 0.2, 7, 6)},
      {" 1, 2,\t3,\n4", Q(1, 2, 3, 4)},     // white space before a number
      {"1 ,2,3,4", Q(1, 8, 7, 6)},          // the comma must follow directly
      {"1;2;3;4", Q(1, 8, 7, 6)},
      {"1,,3,4", Q(1, 8, 7, 6)},
      {"", old},
      {"abc", old},
      {nullptr, old},
      {"1,2,3,4,5", Q(1, 2, 3, 4)},
      {"-100,0.6,0,0", Q(-100, 0.6, 0, 0)},  // no w rebuild when reading
      {"0x1p-1,2", Q(0.5, 2, 7, 6)},
      {"1e-400,2", Q(0, 2, 7, 6)},           // underflow is a finite zero
      // Not finite: that value keeps its old value, the rest are read.
      {"nan,0.2,0.3,0.4", Q(9, 0.2, 0.3, 0.4)},
      {"0.1,inf,0.3,-infinity", Q(0.1, 8, 0.3, 6)},
      {"1e999,-1e999,NAN(123),0.4", Q(9, 8, 7, 0.4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    S_QUAT q = old;
    q.read(c.text);
    expect_quat_eq(q, c.want);
  }
}

TEST(QuatRead, VectorCases) {
  S_VECT v = V(9, 8, 7);
  v.read("1.5,-2,3e1");
  expect_vect_near(v, V(1.5, -2, 30), 0);
  v.read("4");
  expect_vect_near(v, V(4, -2, 30), 0);
  v.read("nan,5,inf");
  expect_vect_near(v, V(4, 5, 30), 0);
  v.read(nullptr);
  expect_vect_near(v, V(4, 5, 30), 0);
}

TEST(QuatRead, IndependentOfDecimalCommaLocale) {
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  const std::string restore = saved ? saved : "C";
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"};
  const char* got = nullptr;
  for (const char* n : names) {
    got = std::setlocale(LC_NUMERIC, n);
    if (got) break;
  }
  if (!got || std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
    std::setlocale(LC_NUMERIC, restore.c_str());
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  S_QUAT q;
  q.read("0.5,0.25,-0.75,0.125");
  S_VECT v;
  v.read("1.5,2.5,3.5");
  std::setlocale(LC_NUMERIC, restore.c_str());
  expect_quat_eq(q, Q(0.5, 0.25, -0.75, 0.125));
  expect_vect_near(v, V(1.5, 2.5, 3.5), 0);
}

}  // namespace
