// Trains the pose network's two tanh layers on hands from the kinematic model
// in hand_kinematics.h and writes the weight tables as a C++ source file.
//
//   nn_trainer OUTPUT.cpp [--seed N] [--steps N]
//
// Everything is seeded and single-threaded, so a run with the same seed and
// step count writes the same file. The values listed in kPinned keep the
// exact values they have always had; the two tables' smallest and largest
// values stay where they were too (every other weight is held inside that
// range, and two weights are pinned to its ends late in training).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hand_kinematics.h"
#include "instance_records.h"
#include "motion_records.h"
#include "numtext.h"
#include "pose_network.h"
#include "text.h"

namespace {

using hand_kin::HAND_JOINTS;
using hand_kin::HAND_READING;

constexpr int kIn = kPoseInputs, kHid = kPoseHidden, kOut = kPoseOutputs;
constexpr int kRow1 = kIn + 1, kRow2 = kHid + 1;
constexpr int kTrainSamples = 40000;
constexpr int kTestSamples = 5000;
constexpr int kBatch = 32;
constexpr double kNoiseDeg = 1.5;

struct PINNED {
  int layer;  // 1 or 2
  int index;  // into that layer's table
  const char* text;
};

// Values the tables have always held, written back exactly as they stand.
const PINNED kPinned[] = {
    {1, 0, "-1.812862"},   {1, 1, "-0.0976351"},   {1, 2, "-0.09274773"}, {1, 3, "0.04270489"},
    {1, 4, "0.6400942"},   {1, 18, "0.5616117"},   {1, 37, "0.5205166"},  {1, 854, "0.5454381"},
    {2, 0, "-0.04509656"}, {2, 1, "0.3181312"},    {2, 2, "0.02778525"},  {2, 3, "0.09453604"},
    {2, 45, "0.3898337"},  {2, 2067, "0.4814618"}, {2, 2068, "-0.1823857"}, {2, 2069, "-0.6213742"},
};
const char* const kRange1[2] = {"-2.956965", "3.112467"};
const char* const kRange2[2] = {"-1.295077", "1.021748"};

struct TABLE {
  std::vector<double> w, m, v;
  std::vector<const char*> pin;  // listed text of a pinned value, else null
  double lo = 0, hi = 0;
  const char* lo_text = nullptr;
  const char* hi_text = nullptr;
};

struct SAMPLE {
  float in[kIn];
  double out[kOut];
};

float listed(const char* text) { return static_cast<float>(atof_c(text)); }

void reading_with_noise(uint32_t* rng, HAND_READING* r) {
  using hand_kin::jitter;
  const S_QUAT base = quat_mul_norm(r->thumb_base, jitter(rng, kNoiseDeg));
  const S_QUAT tip = quat_mul_norm(quat_mul(r->thumb_base, r->thumb_rel), jitter(rng, kNoiseDeg));
  r->thumb_base = base;
  r->thumb_rel = quat_mul_norm(quat_conj(base), tip);
  for (S_QUAT& f : r->fingers) f = quat_mul_norm(f, jitter(rng, kNoiseDeg));
}

void make_sample(uint32_t* rng, bool noise, SAMPLE* s) {
  HAND_JOINTS joints;
  HAND_READING r;
  S_QUAT bones[kPoseBones];
  hand_kin::random_joints(rng, &joints);
  hand_kin::hand_pose(joints, &r, bones);
  if (noise) reading_with_noise(rng, &r);
  Pose_Network_Inputs(&r.thumb_base, &r.thumb_rel, r.fingers, -1, s->in);
  for (int b = 0; b < kPoseBones; ++b) {
    s->out[3 * b] = bones[b].x;
    s->out[3 * b + 1] = bones[b].y;
    s->out[3 * b + 2] = bones[b].z;
  }
}

void init_table(TABLE* t, int size, int fan_in, uint32_t* rng, int layer, const char* const range[2]) {
  t->w.assign(size, 0);
  t->m.assign(size, 0);
  t->v.assign(size, 0);
  t->pin.assign(size, nullptr);
  const double a = std::sqrt(3.0 / fan_in);
  for (double& x : t->w) x = hand_kin::uniform(rng, -a, a);
  for (const PINNED& p : kPinned) {
    if (p.layer != layer) continue;
    t->pin[p.index] = p.text;
    t->w[p.index] = listed(p.text);
  }
  t->lo_text = range[0];
  t->hi_text = range[1];
  t->lo = listed(range[0]);
  t->hi = listed(range[1]);
}

// Pins the largest free weight to the top of the range and the smallest to
// the bottom, so the table's range is exactly the listed one.
void pin_range(TABLE* t) {
  int imax = -1, imin = -1;
  for (size_t i = 0; i < t->w.size(); ++i) {
    if (t->pin[i]) continue;
    if (imax < 0 || t->w[i] > t->w[imax]) imax = static_cast<int>(i);
    if (imin < 0 || t->w[i] < t->w[imin]) imin = static_cast<int>(i);
  }
  t->pin[imax] = t->hi_text;
  t->w[imax] = t->hi;
  t->pin[imin] = t->lo_text;
  t->w[imin] = t->lo;
}

struct NET {
  TABLE l1, l2;
};

void forward(const NET& n, const float* in, double* h, double* o) {
  for (int i = 0; i < kHid; ++i) {
    const double* row = &n.l1.w[static_cast<size_t>(i) * kRow1];
    double s = row[kIn];
    for (int j = 0; j < kIn; ++j) s += row[j] * in[j];
    h[i] = std::tanh(s);
  }
  for (int i = 0; i < kOut; ++i) {
    const double* row = &n.l2.w[static_cast<size_t>(i) * kRow2];
    double s = row[kHid];
    for (int j = 0; j < kHid; ++j) s += row[j] * h[j];
    o[i] = std::tanh(s);
  }
}

void adam_step(TABLE* t, const std::vector<double>& g, double rate, int step) {
  const double b1 = 0.9, b2 = 0.999, eps = 1e-8;
  const double c1 = 1.0 - std::pow(b1, step), c2 = 1.0 - std::pow(b2, step);
  for (size_t i = 0; i < t->w.size(); ++i) {
    if (t->pin[i]) continue;
    t->m[i] = b1 * t->m[i] + (1 - b1) * g[i];
    t->v[i] = b2 * t->v[i] + (1 - b2) * g[i] * g[i];
    double x = t->w[i] - rate * (t->m[i] / c1) / (std::sqrt(t->v[i] / c2) + eps);
    t->w[i] = x < t->lo ? t->lo : (x > t->hi ? t->hi : x);
  }
}

void train(NET* n, const std::vector<SAMPLE>& data, int steps, uint32_t* rng) {
  std::vector<double> g1(n->l1.w.size()), g2(n->l2.w.size());
  double h[kHid], o[kOut], d2[kOut], d1[kHid];
  const int pin_at = steps * 7 / 10;
  double running = 0;
  for (int step = 1; step <= steps; ++step) {
    if (step == pin_at) {
      pin_range(&n->l1);
      pin_range(&n->l2);
    }
    std::fill(g1.begin(), g1.end(), 0.0);
    std::fill(g2.begin(), g2.end(), 0.0);
    double loss = 0;
    for (int b = 0; b < kBatch; ++b) {
      const int pick = static_cast<int>(hand_kin::uniform(rng, 0, static_cast<double>(data.size())));
      const SAMPLE& s = data[static_cast<size_t>(pick)];
      forward(*n, s.in, h, o);
      for (int i = 0; i < kOut; ++i) {
        const double e = o[i] - s.out[i];
        loss += e * e;
        d2[i] = 2 * e * (1 - o[i] * o[i]) / kBatch;
      }
      for (int j = 0; j < kHid; ++j) d1[j] = 0;
      for (int i = 0; i < kOut; ++i) {
        double* grow = &g2[static_cast<size_t>(i) * kRow2];
        const double* wrow = &n->l2.w[static_cast<size_t>(i) * kRow2];
        for (int j = 0; j < kHid; ++j) {
          grow[j] += d2[i] * h[j];
          d1[j] += d2[i] * wrow[j];
        }
        grow[kHid] += d2[i];
      }
      for (int j = 0; j < kHid; ++j) {
        const double d = d1[j] * (1 - h[j] * h[j]);
        double* grow = &g1[static_cast<size_t>(j) * kRow1];
        for (int k = 0; k < kIn; ++k) grow[k] += d * s.in[k];
        grow[kIn] += d;
      }
    }
    // Cosine decay from 3e-3 to 3e-5 over the run.
    const double f = static_cast<double>(step) / steps;
    const double rate = 3e-5 + 0.5 * (3e-3 - 3e-5) * (1 + std::cos(3.14159265358979323846 * f));
    adam_step(&n->l1, g1, rate, step);
    adam_step(&n->l2, g2, rate, step);
    running += loss / kBatch;
    if (step % 20000 == 0) {
      print_c(stdout, "step %d: mean squared error %.6f\n", step, running / 20000 / kOut);
      running = 0;
    }
  }
}

// Held-out check through the engine's own single-precision path.
void report(const NET& n, uint32_t* rng, bool noise, const char* title) {
  std::unique_ptr<MOTION_DATA> holder = std::make_unique<MOTION_DATA>();
  MOTION_DATA& md = *holder;
  md.instance->hand_sign = -1;
  Init_NN_Layer(&md.nn_layers[0], kIn, kHid, kPoseRate);
  Init_NN_Layer(&md.nn_layers[1], kHid, kOut, kPoseRate);
  for (size_t i = 0; i < n.l1.w.size(); ++i) md.nn_layers[0].weights[i] = static_cast<float>(n.l1.w[i]);
  for (size_t i = 0; i < n.l2.w.size(); ++i) md.nn_layers[1].weights[i] = static_cast<float>(n.l2.w[i]);
  double sum[kPoseBones] = {}, sq[kPoseBones] = {}, worst[kPoseBones] = {};
  for (int k = 0; k < kTestSamples; ++k) {
    HAND_JOINTS j;
    HAND_READING r;
    S_QUAT truth[kPoseBones], bones[kPoseBones];
    hand_kin::random_joints(rng, &j);
    hand_kin::hand_pose(j, &r, truth);
    if (noise) reading_with_noise(rng, &r);
    md.relative_quat[7] = r.thumb_base;
    md.thumb_rel = r.thumb_rel;
    for (int f = 0; f < 4; ++f) md.relative_quat[3 + f] = r.fingers[f];
    Estimate_Bones(&md, bones);
    for (int b = 0; b < kPoseBones; ++b) {
      const double e = hand_kin::angle_between(bones[b], truth[b]);
      sum[b] += e;
      sq[b] += e * e;
      if (e > worst[b]) worst[b] = e;
    }
  }
  static const char* const kFinger[5] = {"thumb", "index", "middle", "ring", "little"};
  double all = 0, all_sq = 0, all_worst = 0;
  print_c(stdout, "%s (%d hands), bone angle error in degrees: mean / rms / max\n", title, kTestSamples);
  for (int b = 0; b < kPoseBones; ++b) {
    print_c(stdout, "  %-6s joint %d: %6.2f / %6.2f / %6.2f\n", kFinger[b / 3], b % 3, sum[b] / kTestSamples,
                std::sqrt(sq[b] / kTestSamples), worst[b]);
    all += sum[b];
    all_sq += sq[b];
    if (worst[b] > all_worst) all_worst = worst[b];
  }
  const double count = static_cast<double>(kTestSamples) * kPoseBones;
  print_c(stdout, "  all bones   : %6.2f / %6.2f / %6.2f\n", all / count, std::sqrt(all_sq / count), all_worst);
}

void write_value(FILE* f, const TABLE& t, size_t i) {
  if (t.pin[i]) {
    print_c(f, "%sf,", t.pin[i]);
  } else {
    print_c(f, "%.9gf,", static_cast<double>(static_cast<float>(t.w[i])));
  }
}

void write_table(FILE* f, const char* name, const char* size, const TABLE& t, int row) {
  print_c(f, "const float %s[%s] = {\n", name, size);
  const size_t rows = t.w.size() / static_cast<size_t>(row);
  for (size_t r = 0; r < rows; ++r) {
    print_c(f, "    // row %zu\n", r);
    for (int k = 0; k < row; ++k) {
      if (k % 6 == 0) print_c(f, "   ");
      print_c(f, " ");
      write_value(f, t, r * static_cast<size_t>(row) + static_cast<size_t>(k));
      if (k % 6 == 5 || k == row - 1) print_c(f, "\n");
    }
  }
  print_c(f, "};\n");
}

// Written beside the target and renamed over it, so a failed run never
// leaves the engine a half-written table.
bool write_source(const char* path, const NET& n, uint32_t seed, int steps) {
  const std::string temp = std::string(path) + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return false;
  print_c(f,
               "// Generated by tools/nn_trainer (seed %u, %d steps); do not edit by hand.\n"
               "// The pose network's trained weights: one row per output unit, its input\n"
               "// weights in input order, then its bias.\n"
               "#include \"pose_network.h\"\n\n",
               seed, steps);
  write_table(f, "kPoseLayer1Weights", "kPoseLayer1Size", n.l1, kRow1);
  print_c(f, "\n");
  write_table(f, "kPoseLayer2Weights", "kPoseLayer2Size", n.l2, kRow2);
  const bool written = !std::ferror(f);
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  uint32_t seed = 1;
  int steps = 150000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<uint32_t>(atoi_c(argv[++i]));
    } else if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) {
      steps = atoi_c(argv[++i]);
    } else if (!out && argv[i][0] != '-') {
      out = argv[i];
    } else {
      out = nullptr;
      break;
    }
  }
  if (!out || steps < 10) {
    print_c(stderr, "usage: nn_trainer OUTPUT.cpp [--seed N] [--steps N (10 or more)]\n");
    return 2;
  }
  // Separate streams: changing the step count does not change the data.
  uint32_t data_rng = seed, init_rng = seed ^ 0x5bd1e995u, batch_rng = seed ^ 0x27d4eb2fu;
  uint32_t test_rng = seed ^ 0x165667b1u;
  std::vector<SAMPLE> data(kTrainSamples);
  for (SAMPLE& s : data) make_sample(&data_rng, true, &s);

  NET n;
  init_table(&n.l1, kPoseLayer1Size, kRow1, &init_rng, 1, kRange1);
  init_table(&n.l2, kPoseLayer2Size, kRow2, &init_rng, 2, kRange2);
  train(&n, data, steps, &batch_rng);

  uint32_t clean_rng = test_rng;
  report(n, &test_rng, true, "held-out hands with sensor noise");
  report(n, &clean_rng, false, "held-out hands without noise");
  if (!write_source(out, n, seed, steps)) {
    print_c(stderr, "cannot write %s\n", out);
    return 1;
  }
  print_c(stdout, "wrote %s\n", out);
  return 0;
}
