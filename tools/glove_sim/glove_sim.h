#pragma once
// The simulated glove: a hand that moves by a script (sim_hand.h), the
// glove's nine sensor places (sensors.h), its battery and temperature. This
// is the truth a test compares the engine with; glove_frames.h turns it into
// the glove's records, glove_device.h answers the host, and a transport
// (wired_device.h, later the radio dongle and Bluetooth LE) carries the
// bytes.
//
// Time is the glove's own, in seconds from its start; a transport maps its
// clock onto it. The glove only moves forward: glove_sim_advance takes the
// samples due up to t. The truth can be asked for at any t.
//
// A test gets the truth at time t with glove_sim_truth (segment and sensor
// orientations, pose angles, linear acceleration); the exact time of the
// last sample a sensor reported is state[slot].last_t.
#include <cstdint>

#include "sensors.h"
#include "sim_hand.h"

namespace glove_sim {

// Chip codes the glove reports for its finger sensors.
constexpr uint8_t kChipCode0 = 0x68;  // gyro 0.001062 rad/s per unit, 200 Hz
constexpr uint8_t kChipCode1 = 0x6A;  // 0.00127, 208 Hz, axes flipped
constexpr uint8_t kChipCode2 = 0xE8;  // 0.00107, 143 Hz

struct GLOVE_CONFIG {
  int hand_kind = 2;  // 1 left, 2 right, 3 manga
  // The glove's address as its identifier carries it (first byte first).
  uint8_t mac[6] = {0xC0, 0xFF, 0xEE, 0x00, 0x00, 0x02};
  uint32_t seed = 1;
  // 0: the central module sends the orientation of its own fusion (module
  // kind 6); 1: raw accelerometer, magnetometer and gyro sums (kind 0x106).
  uint8_t central_raw = 0;
  uint8_t wrist = 1;     // wrist module (module 2)
  uint8_t shoulder = 1;  // shoulder module (module 3); needs the wrist module
  uint8_t arm_mag = 1;   // the arm modules report valid magnetometer values
  uint8_t finger_chip[6] = {kChipCode0, kChipCode0, kChipCode0,
                            kChipCode0, kChipCode0, kChipCode0};
  double central_rate = 208;
  double arm_rate = 416;
  uint16_t counter_start = 0;  // every sample counter starts here
  int32_t gyro_sum_start = 0;  // every gyro sum starts here
  SENSOR_ERRORS errors;
  uint8_t fusion_run = 1;        // identity of the central fusion run, 0..63
  double onboard_heading = 0;    // heading of the central fusion's world, radians
  S_VECT mag_field{0, 300, -400};  // world field, raw magnetometer units
  uint8_t full_glove_record = 0; // one tag 22 record in place of tags 13 to 19
  uint8_t check_bytes = 1;       // central, finger and arm records carry check bytes
  uint16_t firmware = 0x0103;    // firmware half of every module version
  uint8_t battery_start = 90;    // percent; falls 1 % every 300 s
};

struct GLOVE_SIM {
  GLOVE_CONFIG cfg;
  HAND_SCENARIO scenario;
  SENSOR_MODEL model[kSimSlots];
  SENSOR_STATE state[kSimSlots];
  double t = 0;
};

struct GLOVE_TRUTH {
  double t = 0;
  HAND_POSE pose;
  S_QUAT segment[kSimSlots];  // segment frames to world
  S_QUAT sensor[kSimSlots];   // sensor body frames to world (mounting included)
  S_VECT lin_accel;           // world, m/s^2, every sensor alike
};

// scenario null: the default script. Draws every sensor's errors from seed.
void glove_sim_init(GLOVE_SIM* sim, const GLOVE_CONFIG& cfg, const HAND_SCENARIO* scenario);
// Takes every sensor's samples up to t.
void glove_sim_advance(GLOVE_SIM* sim, double t);
void glove_sim_truth(const GLOVE_SIM* sim, double t, GLOVE_TRUTH* out);

// Slot of the glove's finger sensor j (0..5) on this hand.
int glove_finger_slot(int hand_kind, int j);
// Chip kind of a chip code: 0x68 0, 0x6A 1, 0xE8 2; others 0.
int glove_chip_kind(uint8_t code);
// Battery level in percent and the two voltages in mV at time t.
uint8_t glove_battery(const GLOVE_SIM* sim, double t, uint16_t* v_b, uint16_t* v_p);
int8_t glove_temperature(const GLOVE_SIM* sim, double t);

}  // namespace glove_sim
