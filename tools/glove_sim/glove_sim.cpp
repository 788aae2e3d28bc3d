/*
 * Builds a glove of simulated sensors from a configuration and moves it through time.
 * glove_sim_init sets up the fitted sensors and draws their errors from the seed;
 * glove_sim_advance then brings all slots to one common time, leaving the states the records are
 * made from. glove_sim_truth works from the script and the mountings, not from the samples, so
 * asking for it disturbs nothing.
 */
#include "glove_sim.h"

#include <cmath>

namespace glove_sim {

// Sensors 0 and 1 have the same slots on both hands; the other four run in opposite order, so
// sensor 2 is slot 3 on a left hand and slot 6 otherwise. A j out of range gives -1, which must
// not be used as an index.
int glove_finger_slot(int hand_kind, int j) {
  static const int kLeft[6] = {2, 7, 3, 4, 5, 6};
  static const int kRight[6] = {2, 7, 6, 5, 4, 3};
  if (j < 0 || j > 5) return -1;
  return hand_kind == 1 ? kLeft[j] : kRight[j];
}

int glove_chip_kind(uint8_t code) {
  if (code == kChipCode1) return 1;
  if (code == kChipCode2) return 2;
  return 0;
}

namespace {

// Needs seed, slot and rate_hz set beforehand. The draws form one sequence, so adding, removing or
// reordering one changes the errors after it; the braces fix the order x, y, z, which function
// arguments would not.
void draw_errors(SENSOR_MODEL* sp, const SENSOR_ERRORS& e) {
  sim_reseed(sp->seed, sp->slot, 0, kDrawSetup);
  if (e.mount_deg > 0) {
    S_VECT axis{sim_gauss(), sim_gauss(), sim_gauss()};
    // A draw of -1 gives half of mount_deg, a draw of 1 the whole.
    const double angle = sim_deg(e.mount_deg) * (0.75 + 0.25 * sim_uniform());
    sp->mount_error = sim_quat_axis(axis.x, axis.y, axis.z, angle);
  }
  sp->gyro_bias = S_VECT{e.gyro_bias * sim_uniform(), e.gyro_bias * sim_uniform(),
                         e.gyro_bias * sim_uniform()};
  sp->gyro_noise = e.gyro_noise;
  sp->acc_offset = S_VECT{e.acc_offset * sim_uniform(), e.acc_offset * sim_uniform(),
                          e.acc_offset * sim_uniform()};
  sp->acc_scale = S_VECT{1 + e.acc_scale * sim_uniform(), 1 + e.acc_scale * sim_uniform(),
                         1 + e.acc_scale * sim_uniform()};
  sp->acc_noise = e.acc_noise;
  sp->mag_offset = S_VECT{e.mag_offset * sim_uniform(), e.mag_offset * sim_uniform(),
                          e.mag_offset * sim_uniform()};
  sp->mag_noise = e.mag_noise;
  // Sensors do not sample in step with each other.
  sp->phase = (sim_uniform() + 1) / 2 / sp->rate_hz;
}

}  // namespace

void glove_sim_init(GLOVE_SIM* sim, const GLOVE_CONFIG& cfg, const HAND_SCENARIO* scenario) {
  *sim = GLOVE_SIM{};
  sim->cfg = cfg;
  // Corrected in sim->cfg only, so the fitting of the arm sensors below has to read that copy and
  // not cfg.
  if (sim->cfg.shoulder && !sim->cfg.wrist) sim->cfg.shoulder = 0;
  if (scenario)
    sim->scenario = *scenario;
  else
    hand_scenario_default(&sim->scenario);

  SENSOR_MODEL& c = sim->model[kSlotHand];
  c.present = 1;
  c.rate_hz = cfg.central_rate;
  if (cfg.central_raw) {
    c.gyro_unit = 0.00127;
    c.axes = kAxesCentral;
    c.mag_axes = kAxesBody;
  } else {
    c.axes = kAxesOnboard;
    c.mag_axes = kAxesBody;
  }

  for (int j = 0; j < 6; ++j) {
    SENSOR_MODEL& f = sim->model[glove_finger_slot(cfg.hand_kind, j)];
    f.present = 1;
    switch (glove_chip_kind(cfg.finger_chip[j])) {
      case 1:
        f.rate_hz = 208;
        f.gyro_unit = 0.00127;
        f.axes = kAxesFlip;
        f.mag_axes = kAxesFlip;
        break;
      case 2:
        f.rate_hz = 143;
        f.gyro_unit = 0.00107;
        break;
      default:
        f.rate_hz = 200;
        f.gyro_unit = 0.001062;
        break;
    }
  }
  // Designed mountings: the finger chips of kind 1 sit upside down on their
  // fingers; the thumb sensors sit turned on the thumb so that the glove
  // lies flat on it, mirrored between the hands.
  for (int k = kSlotIndex; k <= kSlotLittle; ++k)
    if (sim->model[k].axes == kAxesFlip) sim->model[k].mount_nominal = S_QUAT{0, 0, 1, 0};
  {
    const double s = cfg.hand_kind == 1 ? 1 : -1;
    // The squares of the four parts sum to 0.99, hence the scaling to unit length. s flips the
    // signs of y and z, which mirrors the turn between the hands.
    const S_QUAT o = sim_quat_conj(sim_quat_unit(S_QUAT{0.55, -0.25, 0.25 * s, 0.75 * s}));
    sim->model[kSlotThumbTip].mount_nominal = o;
    sim->model[kSlotThumbBase].mount_nominal = o;
  }

  if (sim->cfg.wrist) {
    sim->model[kSlotWrist].present = 1;
    sim->model[kSlotWrist].rate_hz = cfg.arm_rate;
  }
  if (sim->cfg.shoulder) {
    sim->model[kSlotShoulder].present = 1;
    sim->model[kSlotShoulder].rate_hz = cfg.arm_rate;
  }

  for (int k = 0; k < kSimSlots; ++k) {
    SENSOR_MODEL& sp = sim->model[k];
    sp.seed = cfg.seed;
    sp.slot = k;
    // Runs after the rates are set, since the phase divides by rate_hz. Each sensor reseeds with
    // its own slot, so leaving out the arm modules does not change the finger sensors' errors.
    if (sp.present) draw_errors(&sp, cfg.errors);
    SENSOR_STATE& st = sim->state[k];
    st.count_base = cfg.counter_start;
    for (int i = 0; i < 3; ++i) st.gyro_sum[i] = cfg.gyro_sum_start;
  }
}

void glove_sim_advance(GLOVE_SIM* sim, double t) {
  if (t < sim->t) return;
  sim->t = t;
  for (int k = 0; k < kSimSlots; ++k)
    sensor_advance(&sim->model[k], &sim->state[k], &sim->scenario, k, t);
}

void glove_sim_truth(const GLOVE_SIM* sim, double t, GLOVE_TRUTH* out) {
  HAND_TRUTH h;
  hand_truth_at(&sim->scenario, t, &h);
  out->t = t;
  out->pose = h.pose;
  out->lin_accel = h.lin_accel;
  for (int k = 0; k < kSimSlots; ++k) {
    out->segment[k] = h.segment[k];
    const SENSOR_MODEL& sp = sim->model[k];
    // Read from right to left: the drawn mounting error, the designed mounting, then the segment's
    // orientation. The result is the sensor as it really sits, error included.
    out->sensor[k] = sim_quat_mul(sim_quat_mul(h.segment[k], sp.mount_nominal), sp.mount_error);
  }
}

uint8_t glove_battery(const GLOVE_SIM* sim, double t, uint16_t* v_b, uint16_t* v_p) {
  // From 90 at t = 650 s, 650 / 300 is cut to 2, which gives 88 and a v_b of 3500 + 616 = 4116.
  int level = sim->cfg.battery_start - static_cast<int>(t > 0 ? t / 300 : 0);
  if (level < 1) level = 1;
  if (level > 100) level = 100;
  if (v_b) *v_b = static_cast<uint16_t>(3500 + 7 * level);
  if (v_p) *v_p = 5000;
  return static_cast<uint8_t>(level);
}

// At 300 s this is 25 + 5 * (1 - 0.368) = 28.16, returned as 28; a time before 0 counts as 0.
int8_t glove_temperature(const GLOVE_SIM* sim, double t) {
  (void)sim;
  // Warms from 25 towards 30 degrees after switching on.
  const double c = 25 + 5 * (1 - std::exp(-(t > 0 ? t : 0) / 300));
  return static_cast<int8_t>(std::lround(c));
}

}  // namespace glove_sim
