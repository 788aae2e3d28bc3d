#include "pose_network.h"

#include <cmath>

#include "instance_records.h"
#include "random.h"

void Free_NN_Layer(NN_LAYER* layer) {
  // swap with empty vectors so the memory really goes, not just the sizes.
  std::vector<float>().swap(layer->weights);
  std::vector<float>().swap(layer->inputs);
  std::vector<float>().swap(layer->outputs);
  layer->rate = 0;
  layer->input_count = 0;
  layer->output_count = 0;
  layer->weight_count = 0;
}

void Init_NN_Layer(NN_LAYER* layer, int inputs, int outputs, float rate) {
  Free_NN_Layer(layer);
  if (inputs < 0 || outputs < 0) return;
  const int count = outputs * (inputs + 1);
  layer->weights.assign(static_cast<size_t>(count), 0.0f);
  layer->outputs.assign(static_cast<size_t>(outputs), 0.0f);
  layer->inputs.assign(static_cast<size_t>(inputs), 0.0f);
  layer->input_count = inputs;
  layer->output_count = outputs;
  layer->weight_count = count;
  layer->rate = rate;
  if (outputs == 0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(outputs)));
  for (int i = 0; i < count; ++i) {
    // Two 15-bit draws make one 30-bit number.
    const int hi = qx5_rand();
    const int lo = qx5_rand();
    const int32_t r = hi * 32768 + lo;
    layer->weights[static_cast<size_t>(i)] =
        (static_cast<float>(r) * 9.31322574615478515625e-10f - 0.5f) * scale;
  }
}

namespace {

// tanh from one exponential (90 of them every frame): a few float ulps from
// the library's. Near zero 1 - e^-2x would cancel, so it takes expm1 there.
float fast_tanh(float x) {
  const float a = std::fabs(x);
  if (!(a < 20.0f)) return std::isnan(x) ? x : std::copysign(1.0f, x);
  if (a < 0.55f) {
    const float e = std::expm1(-2.0f * a);
    return std::copysign(-e / (2.0f + e), x);
  }
  const float t = std::exp(-2.0f * a);
  return std::copysign((1.0f - t) / (1.0f + t), x);
}

// The weighted sums of R rows of a layer (rows `stride` floats apart, each
// n weights and its bias) over the inputs, into sums. Each row keeps four
// running sums the processor can keep going side by side; the order of the
// additions moves a result by a few float ulps at most, and it is the same
// for any R, so R only decides how many rows share each load of the inputs.
template <int R>
inline void row_sums(const float* row, size_t stride, const float* in, int n, float sums[R]) {
  float part[R][4] = {};
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    for (int r = 0; r < R; ++r) {
      for (int l = 0; l < 4; ++l) part[r][l] += row[r * stride + j + l] * in[j + l];
    }
  }
  for (int r = 0; r < R; ++r) {
    float s = (part[r][0] + part[r][1]) + (part[r][2] + part[r][3]);
    for (int k = j; k < n; ++k) s += row[r * stride + k] * in[k];
    sums[r] = s + row[r * stride + n];
  }
}

}  // namespace

void NN_Layer_Forward(NN_LAYER* layer, NN_LAYER* next) {
  const int n = layer->input_count;
  const float* w = layer->weights.data();
  const float* in = layer->inputs.data();
  const size_t stride = static_cast<size_t>(n + 1);
  float* out = layer->outputs.data();
  int i = 0;
  for (; i + 2 <= layer->output_count; i += 2) {
    float s[2];
    row_sums<2>(w + static_cast<size_t>(i) * stride, stride, in, n, s);
    out[i] = fast_tanh(s[0]);
    out[i + 1] = fast_tanh(s[1]);
  }
  for (; i < layer->output_count; ++i) {
    float s[1];
    row_sums<1>(w + static_cast<size_t>(i) * stride, stride, in, n, s);
    out[i] = fast_tanh(s[0]);
  }
  if (next == nullptr) return;
  // A next layer with fewer inputs takes only what fits.
  const int copy = layer->output_count < next->input_count ? layer->output_count : next->input_count;
  for (int i = 0; i < copy; ++i) {
    next->inputs[static_cast<size_t>(i)] = layer->outputs[static_cast<size_t>(i)];
  }
}

namespace {

void put_triplet(const S_QUAT* q, float* out) {
  out[0] = static_cast<float>(q->x * kPoseInputScale);
  out[1] = static_cast<float>(q->y * kPoseInputScale);
  out[2] = static_cast<float>(q->z * kPoseInputScale);
}

bool pose_layers_ready(const MOTION_DATA* m) {
  const NN_LAYER& a = m->nn_layers[0];
  const NN_LAYER& b = m->nn_layers[1];
  return a.input_count == kPoseInputs && a.output_count == kPoseHidden &&
         b.input_count == kPoseHidden && b.output_count == kPoseOutputs;
}

}  // namespace

void Pose_Network_Inputs(const S_QUAT* thumb_base, const S_QUAT* thumb_rel,
                         const S_QUAT fingers[4], int32_t hand_sign, float inputs[kPoseInputs]) {
  put_triplet(thumb_base, inputs + 0);
  put_triplet(thumb_rel, inputs + 3);
  for (int f = 0; f < 4; ++f) {
    float* t = inputs + 6 + 3 * f;
    put_triplet(&fingers[f], t);
    if (static_cast<double>(t[0]) < kPoseFlipLimit) {
      t[0] = -t[0];
      t[1] = -t[1];
      t[2] = -t[2];
    }
  }
  if (hand_sign >= 0) {
    for (int t = 0; t < 6; ++t) {
      inputs[3 * t + 1] = -inputs[3 * t + 1];
      inputs[3 * t + 2] = -inputs[3 * t + 2];
    }
  }
}

void Estimate_Bones(MOTION_DATA* m, S_QUAT bones[kPoseBones]) {
  NN_LAYER* l1 = &m->nn_layers[0];
  NN_LAYER* l2 = &m->nn_layers[1];
  // Built once per record; a layer pair of any other shape is rebuilt
  // rather than read past its arrays.
  if (!pose_layers_ready(m)) {
    Init_NN_Layer(l1, kPoseInputs, kPoseHidden, kPoseRate);
    Init_NN_Layer(l2, kPoseHidden, kPoseOutputs, kPoseRate);
    if (l1->weight_count == kPoseLayer1Size)
      for (int i = 0; i < kPoseLayer1Size; ++i) l1->weights[static_cast<size_t>(i)] = kPoseLayer1Weights[i];
    if (l2->weight_count == kPoseLayer2Size)
      for (int i = 0; i < kPoseLayer2Size; ++i) l2->weights[static_cast<size_t>(i)] = kPoseLayer2Weights[i];
  }
  const S_QUAT fingers[4] = {m->relative_quat[3], m->relative_quat[4], m->relative_quat[5],
                             m->relative_quat[6]};
  Pose_Network_Inputs(&m->relative_quat[7], &m->thumb_rel, fingers, m->instance->hand_sign,
                      l1->inputs.data());
  NN_Layer_Forward(l1, l2);
  NN_Layer_Forward(l2, nullptr);
  const float* out = l2->outputs.data();
  for (int b = 0; b < kPoseBones; ++b) {
    S_QUAT& q = bones[b];
    const bool negative = q.w < 0;
    // The network gives the vector part; set() rebuilds w from it.
    q.set(kQuatMissingW, out[3 * b], out[3 * b + 1], out[3 * b + 2]);
    if (negative) q.w = -q.w;
    Scale_Quat(&q, 1);
  }
}
