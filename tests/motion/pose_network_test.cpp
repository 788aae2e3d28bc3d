// The pose network: the layer's row layout and forward pass against a hand
// computation, the input rules, the trained tables' fixed values, and the
// estimate on hands built with the trainer's kinematic model.
#include "instance_records.h"
#include "pose_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "hand_kinematics.h"
#include "random.h"
#include "support/figures.h"

namespace {

using hand_kin::HAND_JOINTS;
using hand_kin::HAND_READING;

// ---------------------------------------------------------------------------
// One layer
// ---------------------------------------------------------------------------

TEST(NNLayer, InitBuildsArraysAndDrawsScaledUniformWeights) {
  NN_LAYER layer;
  qx5_srand(12345);
  Init_NN_Layer(&layer, 2, 4, 0.25f);
  EXPECT_EQ(layer.input_count, 2);
  EXPECT_EQ(layer.output_count, 4);
  EXPECT_EQ(layer.weight_count, 12);
  EXPECT_EQ(layer.rate, 0.25f);
  ASSERT_EQ(layer.weights.size(), 12u);
  EXPECT_EQ(layer.inputs.size(), 2u);
  EXPECT_EQ(layer.outputs.size(), 4u);

  // Two 15-bit draws per weight, scaled by 1/sqrt(outputs) = 0.5.
  qx5_srand(12345);
  for (int i = 0; i < 12; ++i) {
    const int hi = qx5_rand();
    const int lo = qx5_rand();
    const double u = (hi * 32768.0 + lo) / 1073741824.0;
    EXPECT_NEAR(layer.weights[i], (u - 0.5) * 0.5, 1e-7) << i;
    EXPECT_GE(layer.weights[i], -0.25f);
    EXPECT_LT(layer.weights[i], 0.25f);
  }

  // A second set-up replaces the arrays with the new shape.
  Init_NN_Layer(&layer, 3, 1, 0.5f);
  EXPECT_EQ(layer.weight_count, 4);
  EXPECT_EQ(layer.weights.size(), 4u);
  EXPECT_EQ(layer.inputs.size(), 3u);
  EXPECT_EQ(layer.outputs.size(), 1u);

  Free_NN_Layer(&layer);
  EXPECT_EQ(layer.input_count, 0);
  EXPECT_EQ(layer.output_count, 0);
  EXPECT_EQ(layer.weight_count, 0);
  EXPECT_EQ(layer.rate, 0.0f);
  EXPECT_TRUE(layer.weights.empty() && layer.inputs.empty() && layer.outputs.empty());

  // Nonsense counts leave an empty layer instead of a huge allocation.
  Init_NN_Layer(&layer, -1, 4, 0.5f);
  EXPECT_EQ(layer.input_count, 0);
  EXPECT_TRUE(layer.weights.empty());
}

// Rows in output order; a row is the input weights in input order, then the
// bias.
TEST(NNLayer, ForwardReadsRowsThenBiasAndFeedsTheNextLayer) {
  NN_LAYER a, b;
  Init_NN_Layer(&a, 2, 3, 0);
  Init_NN_Layer(&b, 3, 1, 0);
  const float w[9] = {0.5f, -1.0f, 0.1f,   // unit 0: 0.5 x0 - 1.0 x1 + 0.1
                      2.0f, 0.25f, -0.3f,  // unit 1
                      0.0f, 0.0f, 3.0f};   // unit 2: the bias alone
  for (int i = 0; i < 9; ++i) a.weights[i] = w[i];
  a.inputs[0] = 0.4f;
  a.inputs[1] = -0.2f;
  NN_Layer_Forward(&a, &b);
  const float expect[3] = {std::tanh(0.5f * 0.4f + -1.0f * -0.2f + 0.1f),
                           std::tanh(2.0f * 0.4f + 0.25f * -0.2f + -0.3f), std::tanh(3.0f)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(a.outputs[i], expect[i], 2e-7f) << i;
    EXPECT_EQ(b.inputs[i], a.outputs[i]) << i;
  }

  // The squashing is tanh over its whole range, to a few float ulps, also
  // near zero where it is nearly linear; it saturates at +-1 and keeps NaN.
  NN_LAYER one;
  Init_NN_Layer(&one, 1, 1, 0);
  one.weights[0] = 1.0f;
  one.weights[1] = 0.0f;
  for (float x = -30.0f; x <= 30.0f; x += 0.0137f) {
    for (float v : {x, x * 1e-4f}) {
      one.inputs[0] = v;
      NN_Layer_Forward(&one, nullptr);
      const float want = std::tanh(v);
      ASSERT_NEAR(one.outputs[0], want, 3e-7f * (std::fabs(want) < 0.05f ? 20 * std::fabs(want) : 1.0f)) << v;
    }
  }
  one.inputs[0] = std::nanf("");
  NN_Layer_Forward(&one, nullptr);
  EXPECT_TRUE(std::isnan(one.outputs[0]));

  // Without a next layer only the outputs change.
  b.inputs.assign(3, 7.0f);
  NN_Layer_Forward(&a, nullptr);
  EXPECT_EQ(b.inputs[0], 7.0f);

  // A next layer with fewer inputs takes what fits and nothing more.
  NN_LAYER small;
  Init_NN_Layer(&small, 2, 1, 0);
  NN_Layer_Forward(&a, &small);
  ASSERT_EQ(small.inputs.size(), 2u);
  EXPECT_EQ(small.inputs[0], expect[0]);
  EXPECT_EQ(small.inputs[1], expect[1]);
}

// ---------------------------------------------------------------------------
// Input rules
// ---------------------------------------------------------------------------

float scaled(double v) { return static_cast<float>(v * 0.949999988079071); }

struct SixQuats {
  S_QUAT thumb_base, thumb_rel, fingers[4];
};

void inputs_of(const SixQuats& q, int hand_sign, float in[kPoseInputs]) {
  Pose_Network_Inputs(&q.thumb_base, &q.thumb_rel, q.fingers, hand_sign, in);
}

TEST(PoseInputs, TripletOrderAndScale) {
  SixQuats q;
  q.thumb_base = S_QUAT{0.9, 0.1, 0.2, 0.3};
  q.thumb_rel = S_QUAT{0.9, 0.11, 0.12, 0.13};
  for (int f = 0; f < 4; ++f) q.fingers[f] = S_QUAT{0.8, 0.3 + 0.01 * f, 0.02 * f, -0.04};
  float in[kPoseInputs];
  inputs_of(q, -1, in);  // a left glove's inputs stay as they are
  const S_QUAT* order[6] = {&q.thumb_base, &q.thumb_rel, &q.fingers[0], &q.fingers[1], &q.fingers[2],
                            &q.fingers[3]};
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(in[3 * t], scaled(order[t]->x)) << t;
    EXPECT_EQ(in[3 * t + 1], scaled(order[t]->y)) << t;
    EXPECT_EQ(in[3 * t + 2], scaled(order[t]->z)) << t;
  }
}

TEST(PoseInputs, FingerTripletBelowTheLimitIsNegatedThumbsNever) {
  struct Case {
    double x;
    bool negated;
  };
  // -0.6 scales to -0.57, past -10/19; -0.55 scales to -0.5225, not past.
  const Case cases[] = {{-0.6, true}, {-0.55, false}, {-0.9, true}, {0.6, false}};
  for (const Case& c : cases) {
    for (int slot = 0; slot < 6; ++slot) {
      SixQuats q;
      S_QUAT* target = slot == 0 ? &q.thumb_base : slot == 1 ? &q.thumb_rel : &q.fingers[slot - 2];
      *target = S_QUAT{0.7, c.x, 0.2, -0.1};
      float in[kPoseInputs];
      inputs_of(q, -1, in);
      const float sign = (c.negated && slot >= 2) ? -1.0f : 1.0f;
      EXPECT_EQ(in[3 * slot], sign * scaled(c.x)) << c.x << " slot " << slot;
      EXPECT_EQ(in[3 * slot + 1], sign * scaled(0.2)) << c.x << " slot " << slot;
      EXPECT_EQ(in[3 * slot + 2], sign * scaled(-0.1)) << c.x << " slot " << slot;
      for (int i = 0; i < kPoseInputs; ++i) {
        if (i / 3 != slot) {
          EXPECT_EQ(in[i], 0.0f) << i;
        }
      }
    }
  }
}

TEST(PoseInputs, RightAndMangaGlovesMirrorYAndZOfEveryTriplet) {
  SixQuats q;
  q.thumb_base = S_QUAT{0.9, 0.1, 0.2, 0.3};
  q.thumb_rel = S_QUAT{0.9, -0.7, 0.12, 0.13};  // a thumb is never negated
  q.fingers[0] = S_QUAT{0.5, -0.8, 0.3, 0.1};   // negated by the finger rule
  q.fingers[1] = S_QUAT{0.8, 0.5, -0.2, 0.25};
  q.fingers[2] = S_QUAT{0.8, 0.1, 0.2, -0.3};
  q.fingers[3] = S_QUAT{0.8, -0.4, 0.05, 0.06};
  float left[kPoseInputs], right[kPoseInputs], manga[kPoseInputs];
  inputs_of(q, -1, left);
  inputs_of(q, 1, right);
  inputs_of(q, 0, manga);
  for (int i = 0; i < kPoseInputs; ++i) {
    const float expect = (i % 3 == 0) ? left[i] : -left[i];
    EXPECT_EQ(right[i], expect) << i;
    EXPECT_EQ(manga[i], expect) << i;
  }
}

// ---------------------------------------------------------------------------
// The trained tables
// ---------------------------------------------------------------------------

TEST(PoseTables, KeepTheFixedValuesExactly) {
  struct Fixed {
    int layer, index;
    float value;
  };
  const Fixed fixed[] = {
      {1, 0, -1.812862f},   {1, 1, -0.0976351f},   {1, 2, -0.09274773f}, {1, 3, 0.04270489f},
      {1, 4, 0.6400942f},   {1, 18, 0.5616117f},   {1, 37, 0.5205166f},  {1, 854, 0.5454381f},
      {2, 0, -0.04509656f}, {2, 1, 0.3181312f},    {2, 2, 0.02778525f},  {2, 3, 0.09453604f},
      {2, 45, 0.3898337f},  {2, 2067, 0.4814618f}, {2, 2068, -0.1823857f}, {2, 2069, -0.6213742f},
  };
  for (const Fixed& f : fixed) {
    const float got = f.layer == 1 ? kPoseLayer1Weights[f.index] : kPoseLayer2Weights[f.index];
    EXPECT_EQ(got, f.value) << "layer " << f.layer << " index " << f.index;
  }
  auto range = [](const float* t, int n, float* lo, float* hi) {
    *lo = *hi = t[0];
    for (int i = 1; i < n; ++i) {
      *lo = std::fmin(*lo, t[i]);
      *hi = std::fmax(*hi, t[i]);
    }
  };
  float lo = 0, hi = 0;
  range(kPoseLayer1Weights, kPoseLayer1Size, &lo, &hi);
  EXPECT_EQ(lo, -2.956965f);
  EXPECT_EQ(hi, 3.112467f);
  range(kPoseLayer2Weights, kPoseLayer2Size, &lo, &hi);
  EXPECT_EQ(lo, -1.295077f);
  EXPECT_EQ(hi, 1.021748f);
}

// ---------------------------------------------------------------------------
// Estimate_Bones
// ---------------------------------------------------------------------------

class EstimateBones : public ::testing::Test {
 protected:
  std::unique_ptr<MOTION_DATA> m = std::make_unique<MOTION_DATA>();

  void set_reading(const HAND_READING& r) {
    m->relative_quat[7] = r.thumb_base;
    m->thumb_rel = r.thumb_rel;
    for (int f = 0; f < 4; ++f) m->relative_quat[3 + f] = r.fingers[f];
  }
  // Largest bone error in degrees for a left hand with these joints.
  double worst_error(const HAND_JOINTS& j, int* worst_bone = nullptr) {
    HAND_READING r;
    S_QUAT truth[kPoseBones], bones[kPoseBones];
    hand_kin::hand_pose(j, &r, truth);
    m->instance->hand_sign = -1;
    set_reading(r);
    Estimate_Bones(m.get(), bones);
    double worst = 0;
    for (int b = 0; b < kPoseBones; ++b) {
      const double e = hand_kin::angle_between(bones[b], truth[b]);
      if (e > worst) {
        worst = e;
        if (worst_bone) *worst_bone = b;
      }
    }
    return worst;
  }
};

TEST_F(EstimateBones, FirstCallLoadsTheTablesLaterCallsKeepTheLayers) {
  S_QUAT bones[kPoseBones];
  Estimate_Bones(m.get(), bones);
  const NN_LAYER& l1 = m->nn_layers[0];
  const NN_LAYER& l2 = m->nn_layers[1];
  EXPECT_EQ(l1.input_count, 18);
  EXPECT_EQ(l1.output_count, 45);
  EXPECT_EQ(l2.input_count, 45);
  EXPECT_EQ(l2.output_count, 45);
  EXPECT_EQ(l1.rate, 0.007f);
  for (int i = 0; i < kPoseLayer1Size; ++i) ASSERT_EQ(l1.weights[i], kPoseLayer1Weights[i]) << i;
  for (int i = 0; i < kPoseLayer2Size; ++i) ASSERT_EQ(l2.weights[i], kPoseLayer2Weights[i]) << i;
  EXPECT_EQ(m->nn_layers[2].input_count, 0);
  EXPECT_EQ(m->nn_layers[3].input_count, 0);

  // All-identity inputs are zeros: the first layer gives tanh of its biases.
  for (int i = 0; i < kPoseHidden; ++i)
    EXPECT_NEAR(l1.outputs[i], std::tanh(kPoseLayer1Weights[i * 19 + 18]), 2e-7f) << i;

  // Later calls reuse the arrays and leave the weights alone.
  const float* w1 = l1.weights.data();
  const float* in1 = l1.inputs.data();
  m->nn_layers[0].weights[5] = 0.125f;
  Estimate_Bones(m.get(), bones);
  EXPECT_EQ(l1.weights.data(), w1);
  EXPECT_EQ(l1.inputs.data(), in1);
  EXPECT_EQ(l1.weights[5], 0.125f);
}

TEST_F(EstimateBones, LayersOfAnotherShapeAreRebuiltNotOverrun) {
  Init_NN_Layer(&m->nn_layers[0], 8, 45, 0.007f);  // some other network's shape
  S_QUAT bones[kPoseBones];
  Estimate_Bones(m.get(), bones);
  EXPECT_EQ(m->nn_layers[0].input_count, 18);
  EXPECT_EQ(m->nn_layers[1].output_count, 45);
  EXPECT_EQ(m->nn_layers[0].weights[0], kPoseLayer1Weights[0]);
}

TEST_F(EstimateBones, WIsRebuiltFromTheOutputsAndKeepsANegativeSign) {
  // Hand-set second layer: bone 0 saturates (x, y, z near 1, sum of squares
  // above 1), bone 1 reads (0.6, 0, 0), all else 0.
  Init_NN_Layer(&m->nn_layers[0], 18, 45, 0.007f);
  Init_NN_Layer(&m->nn_layers[1], 45, 45, 0.007f);
  std::fill(m->nn_layers[1].weights.begin(), m->nn_layers[1].weights.end(), 0.0f);
  auto bias = [&](int out) -> float& { return m->nn_layers[1].weights[out * 46 + 45]; };
  bias(0) = bias(1) = bias(2) = 20.0f;
  bias(3) = std::atanh(0.6f);
  S_QUAT bones[kPoseBones];
  bones[2].w = -1;  // a caller's previous bone with negative w
  Estimate_Bones(m.get(), bones);
  EXPECT_EQ(bones[0].w, 0.0);
  EXPECT_NEAR(bones[0].x, 1 / std::sqrt(3.0), 1e-7);
  EXPECT_NEAR(bones[0].y, 1 / std::sqrt(3.0), 1e-7);
  EXPECT_NEAR(bones[0].z, 1 / std::sqrt(3.0), 1e-7);
  EXPECT_NEAR(bones[1].w, 0.8, 1e-6);
  EXPECT_NEAR(bones[1].x, 0.6, 1e-6);
  EXPECT_EQ(bones[2].w, -1.0);
  EXPECT_EQ(bones[3].w, 1.0);
  for (const S_QUAT& q : bones) EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-12);
}

// Known hands from the kinematic model the tables were trained on. The
// tolerances are the measured worst bone error of each pose plus a margin;
// across 5,000 random held-out hands the mean bone error is about 1.7
// degrees and the worst about 12.5 (the trainer prints the full figures).
TEST_F(EstimateBones, KnownHandsComeOutCloseToTheModel) {
  struct Pose {
    const char* name;
    HAND_JOINTS joints;
    double tolerance_deg;
  };
  HAND_JOINTS straight;
  HAND_JOINTS fist;
  fist.thumb_spread = 0.3;
  fist.thumb_curl = 1.0;
  fist.thumb_tip = 60;
  for (double& c : fist.curl) c = 1.0;
  HAND_JOINTS index_bent;
  index_bent.curl[0] = 0.6;
  HAND_JOINTS spread_hand;
  spread_hand.thumb_spread = 1.0;
  spread_hand.spread[0] = -15;
  spread_hand.spread[3] = 15;
  // Measured with the tables in nn_weights.cpp: straight 2.9, fist 6.9 (near a
  // 180 degree bend a finger sensor's x, y and z hardly change, so the last
  // degrees of a fist are the hardest to tell apart), index bent 2.2,
  // spread 3.0.
  const Pose poses[] = {{"straight", straight, 4.0},
                        {"fist", fist, 9.0},
                        {"index bent", index_bent, 4.0},
                        {"spread", spread_hand, 4.0}};
  for (const Pose& p : poses) {
    int bone = -1;
    const double e = worst_error(p.joints, &bone);
    EXPECT_LT(e, p.tolerance_deg) << p.name << " bone " << bone;
    Record_Figure(std::string(p.name) + "_worst_bone", bone);
    Record_Figure(std::string(p.name) + "_worst_deg", e);
  }
}

TEST_F(EstimateBones, ARightGloveGivesTheBonesOfItsMirroredLeftHand) {
  HAND_JOINTS j;
  j.thumb_spread = 0.5;
  j.thumb_curl = 0.4;
  j.thumb_tip = 30;
  j.curl[0] = 0.7;
  j.curl[2] = 0.2;
  j.spread[1] = 10;
  HAND_READING r;
  S_QUAT truth[kPoseBones], left[kPoseBones], right[kPoseBones];
  hand_kin::hand_pose(j, &r, truth);
  m->instance->hand_sign = -1;
  set_reading(r);
  Estimate_Bones(m.get(), left);
  HAND_READING mirrored = r;
  mirrored.thumb_base = hand_kin::mirror(r.thumb_base);
  mirrored.thumb_rel = hand_kin::mirror(r.thumb_rel);
  for (S_QUAT& f : mirrored.fingers) f = hand_kin::mirror(f);
  m->instance->hand_sign = 1;
  set_reading(mirrored);
  Estimate_Bones(m.get(), right);
  for (int b = 0; b < kPoseBones; ++b) {
    EXPECT_EQ(right[b].w, left[b].w) << b;
    EXPECT_EQ(right[b].x, left[b].x) << b;
    EXPECT_EQ(right[b].y, left[b].y) << b;
    EXPECT_EQ(right[b].z, left[b].z) << b;
  }
}

}  // namespace
