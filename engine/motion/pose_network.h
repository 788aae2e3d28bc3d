#pragma once
// The pose network: fifteen bone rotations of the hand estimated from the
// finger orientations the hand model leaves in MOTION_DATA, by two fully
// connected tanh layers (18 -> 45 -> 45) with constant trained weights.
//
// Inputs: the (x, y, z) parts of relative_quat[7], thumb_rel and
// relative_quat[3..6], each times 0.95 in single precision. A finger triplet
// whose x reads below about -10/19 is negated as a whole: past a straight
// 180 degree bend the hand model's w >= 0 rule flips the quaternion's sign,
// and negating brings the triplet back onto the curve it was on. For a right
// (or manga) glove the y and z of every triplet are negated, which mirrors
// the hand across its x axis: the network sees every hand as a left hand.
//
// Bones: bone 3 f + j is joint j (0 the one nearest the palm) of finger f
// (0 thumb, 1 index, 2 middle, 3 ring, 4 little); for the fingers the joints
// are the knuckle, the middle and the last joint, for the thumb its base on
// the wrist, its knuckle and its last joint. Each bone is the rotation of
// its segment against the segment before it (the back of the hand for
// j = 0), in the axes of relative_quat (x across the hand, the bend axis,
// positive when the finger curls; y along the finger towards the wrist; z out
// of the back of the hand), and always for a left hand: negate y and z to
// get a right glove's bones in that hand's own axes. w is rebuilt from x, y
// and z and is never negative.
#include "motion_records.h"

constexpr int kPoseInputs = 18;
constexpr int kPoseHidden = 45;
constexpr int kPoseOutputs = 45;
constexpr int kPoseBones = 15;
constexpr int kPoseLayer1Size = (kPoseInputs + 1) * kPoseHidden;   // 855
constexpr int kPoseLayer2Size = (kPoseHidden + 1) * kPoseOutputs;  // 2070
constexpr float kPoseRate = 0.007f;
// 0.95 in single precision, applied in double precision.
constexpr double kPoseInputScale = 0.949999988079071;
// A finger triplet whose first entry is below this is negated.
constexpr double kPoseFlipLimit = -0.5263157960780771;

// The trained tables in the layout of NN_LAYER::weights: one row per output
// unit, its input weights in input order, then its bias.
extern const float kPoseLayer1Weights[kPoseLayer1Size];
extern const float kPoseLayer2Weights[kPoseLayer2Size];

// (Re)builds the layer with inputs x outputs random weights, uniform in
// [-0.5, 0.5) / sqrt(outputs), drawn from qx5_rand. Negative counts leave
// the layer empty.
void Init_NN_Layer(NN_LAYER* layer, int inputs, int outputs, float rate);
// outputs[i] = tanh(row i . inputs + bias i), in single precision; with next
// given, the outputs are also copied into next's inputs (as many as fit).
void NN_Layer_Forward(NN_LAYER* layer, NN_LAYER* next);
// Frees the arrays and leaves the layer empty.
void Free_NN_Layer(NN_LAYER* layer);

// The network's 18 inputs from the thumb's base orientation relative to the
// palm, the thumb tip relative to its base and the four fingers relative to
// the palm (index to little), with both sign rules applied.
void Pose_Network_Inputs(const S_QUAT* thumb_base, const S_QUAT* thumb_rel,
                         const S_QUAT fingers[4], int32_t hand_sign, float inputs[kPoseInputs]);

// Fills bones[15] from the frame's hand model (nn_layers[0] and [1] are built
// and loaded with the trained tables on first use). A bone whose w was
// negative on entry gets a negative w.
void Estimate_Bones(MOTION_DATA* m, S_QUAT bones[kPoseBones]);
