#pragma once
// A decoded glove frame, as the frame codec hands it to the pipeline and
// the instance keeps its last two.
#include <cstdint>

// Sensors of a glove (central unit, fingers, arm modules) and its modules.
constexpr int kSensors = 9;
constexpr int kModules = 4;

// One arm module's reading. Gyro sums and the counter become per-frame
// differences once the frame codec has compared them with the reference.
struct ARM_SAMPLE {
  int32_t accel[3] = {};
  int32_t mag[3] = {};
  int32_t gyro[3] = {};
  uint8_t aux_bits = 0;
  uint8_t mag_status = 0;
  uint16_t count = 0;
  uint8_t seen = 0;
  uint64_t time_us = 0;
};

// One decoded frame: the last records of every sensor the glove sent.
struct SENSOR_FRAME {
  float central_quat[4] = {};
  float central_lia[3] = {};
  float central_acc[3] = {};
  int32_t central_gyro[3] = {};
  int32_t central_accel[3] = {};
  int32_t central_mag[3] = {};
  uint8_t quat_form = 0;
  int32_t finger_gyro[6][3] = {};
  uint16_t finger_count[6] = {};
  uint16_t central_count = 0;
  int32_t finger_accel[6][3] = {};
  int8_t temperature = 0;
  uint8_t status = 0;
  uint8_t valid = 0;
  uint64_t time_us = 0;
  ARM_SAMPLE arm[2];
  int32_t g_rssi = 0;
  int32_t h_rssi = 0;
  int32_t g_gain = 0;
  int32_t h_gain = 0;
};
