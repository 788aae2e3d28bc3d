#pragma once
// MOTION_DATA, the motion model of one glove: per-connection state of the
// pipeline, fusion, calibration and hand model. Its constructor creates and
// links the instance record (instance_records.h).
#include <cstdint>
#include <vector>

#include "quat.h"
#include "sensor_frame.h"

struct INSTANCE_DATA;

// ---------------------------------------------------------------------------
// Sub-records of MOTION_DATA
// ---------------------------------------------------------------------------

constexpr int kCalibPoses = 50;

// One sample of the orientations of all nine sensors for the calibration
// solver.
struct CALIB_POSE {
  S_QUAT q[kSensors];
  uint64_t stamp = 0;
};

// One sample inside an oscillation detector's window.
struct OSC_SAMPLE {
  double value = 0;
  double cos_part = 0;
  double sin_part = 0;
  double time = 0;
};

// The detector's window covers one period plus 10 ms: 0.36 s at its lowest
// frequency (20/7 Hz), that is 144 samples at the highest sensor rate of
// 400 Hz. The pool holds more than three times that, so frames that arrive
// in bursts still fit; the detector never allocates per sample.
constexpr int kOscPoolSamples = 512;

// A sliding single-frequency detector. Its window is a ring inside the pool:
// count samples from index head (the oldest) to index tail (the newest),
// wrapping at kOscPoolSamples. Empty: count 0, head and tail 0.
struct OSC_DETECTOR {
  double frequency = 0;
  uint64_t last_time = 0;
  OSC_SAMPLE pool[kOscPoolSamples];
  int32_t head = 0;
  int32_t tail = 0;
  double sum_sin = 0;
  double sum_cos = 0;
  int32_t count = 0;
  double time = 0;
  double amplitude = 0;
  double amplitude_change = 0;
  double peak_amplitude = 0;
  double peak_phase = 0;
  double peak_time = 0;
  double flag = 0;
  double integral = 0;
};

// Oldest sample of the window, or null when it is empty.
inline OSC_SAMPLE* Osc_Oldest(OSC_DETECTOR* d) {
  return d->count > 0 ? &d->pool[d->head] : nullptr;
}
// Takes the oldest sample out of the window (its parts stay in the sums:
// the caller removes them). Nothing when the window is empty.
inline void Osc_Drop_Oldest(OSC_DETECTOR* d) {
  if (d->count <= 0) return;
  d->count--;
  if (d->count == 0) {
    d->head = d->tail = 0;
  } else {
    d->head = (d->head + 1) % kOscPoolSamples;
  }
}
// A slot for a new newest sample, or null when the pool is full (the caller
// drops the oldest first).
inline OSC_SAMPLE* Osc_Append(OSC_DETECTOR* d) {
  if (d->count >= kOscPoolSamples) return nullptr;
  if (d->count > 0) d->tail = (d->tail + 1) % kOscPoolSamples;
  d->count++;
  d->pool[d->tail] = OSC_SAMPLE{};
  return &d->pool[d->tail];
}

// Empties the window and its sums.
void Clear_Osc_Detector(OSC_DETECTOR* d);

// Palm motion integration.
struct PALM_MOTION {
  S_VECT prev_accel;
  S_VECT velocity;
  S_VECT position;
  uint64_t now = 0;
  uint64_t start = 0;
  int32_t moving = 0;
};

constexpr int kMagCells = 125;  // 5 x 5 x 5 orientation cells

// Magnetometer calibration of one arm module.
struct MAG_CALIB {
  S_VECT box_min;
  S_VECT box_max;
  S_VECT centre;
  S_VECT radius;
  S_VECT cells[kMagCells];
  int32_t step = 0;
  int32_t valid = 0;
  int32_t search_moves = 4;
  float coverage = 0;
  float error = 0;
};

constexpr int kGyroBiasRing = 100;

// Gyro bias estimate of one sensor.
struct GYRO_BIAS {
  S_VECT accel_ring[kGyroBiasRing];
  S_VECT accel_sum;
  S_VECT accel_dev;
  S_VECT rate_ring[kGyroBiasRing];
  S_VECT rate_sum;
  S_VECT rate_dev;
  S_VECT bias;
  uint32_t index = 0;
  uint32_t count = 0;
};

constexpr int kPivotEntries = 40;

// Magnetometer readings and the search for their centre. The call counter
// and the stamps taken from it are unsigned: they count frames for the life
// of the instance and are only ever compared as differences.
struct ARM_PIVOT {
  uint32_t calls = 0;
  uint32_t stamp[kPivotEntries] = {};
  S_VECT last_reading;
  S_VECT readings[kPivotEntries];
  S_VECT axis_x[kPivotEntries];
  S_VECT axis_y[kPivotEntries];
  S_VECT axis_z[kPivotEntries];
  S_QUAT latest_quat;
  S_QUAT quats[kPivotEntries];
  S_VECT centre;
  int32_t index = 0;
};

constexpr int kHistoryEntries = 30;
constexpr int kHistorySensors = 8;  // sensors 1 to 8

// History of orientations for the heading refinement. count grows with every
// frame once calibrated, so it and the stamps taken from it are unsigned and
// wrap instead of overflowing.
struct CALIB_HISTORY {
  uint32_t count = 0;
  uint32_t stamp[kHistoryEntries] = {};
  S_QUAT latest;
  S_QUAT central[kHistoryEntries];
  S_QUAT rel[kHistoryEntries];
  double move[kHistoryEntries] = {};
  int32_t index = 0;
  double yaw_corr[kHistorySensors] = {};
  S_QUAT sensors[kHistoryEntries][kHistorySensors];
  double sensor_dist[kHistoryEntries][kHistorySensors] = {};
  // What the last search of each sensor found, good while the entries it
  // read stay as they were: a frame that leaves them alone (most records
  // of the direct COM port) would find the same again. changes counts the
  // writes to a sensor's entries; searched holds changes + 1 at its last
  // search (0: none yet).
  uint32_t changes[kHistorySensors] = {};
  uint32_t searched[kHistorySensors] = {};
  int32_t found[kHistorySensors] = {};
  double found_yaw[kHistorySensors] = {};
};

// One fully connected tanh layer. It owns its arrays; an empty layer has
// none and all counts and the rate 0.
struct NN_LAYER {
  std::vector<float> weights;
  std::vector<float> inputs;
  std::vector<float> outputs;
  float rate = 0;
  int32_t input_count = 0;
  int32_t output_count = 0;
  int32_t weight_count = 0;
};

constexpr int kNNLayers = 4;

constexpr double kVertOscHz = 20.0 / 7.0;
constexpr double kSecondOscHz = 20.0;

// ---------------------------------------------------------------------------
// MOTION_DATA
// ---------------------------------------------------------------------------

// MOTION_STATE::calib_frames at which the glove's fusion counts as settled.
constexpr int32_t kFusionSettleFrames = 600;

// Per-connection state of the pipeline, fusion, calibration and hand model.
// A default-constructed block is the state after a motion reset.
struct MOTION_STATE {
  int64_t stats_second = 0;
  int32_t smooth_window[kSensors] = {6, 6, 2, 2, 2, 2, 2, 2, 10};
  double pending_count[kSensors] = {};
  uint64_t sensor_time[kSensors] = {};
  uint8_t sensor_alive[kSensors] = {};
  int32_t g_rssi = 0;
  int32_t h_rssi = 0;
  int32_t g_gain = 0;
  int32_t h_gain = 0;
  int32_t calib_state = 0;
  int32_t aligned[kSensors] = {};
  double angle_speed[kSensors] = {};
  double angle_prev[kSensors] = {};
  uint8_t calib_file_exists = 0;
  // The line about a shared file of an address-less glove was written.
  uint8_t shared_calib_told = 0;
  int32_t central_changes = 0;
  // Central samples since the connection. From kFusionSettleFrames on the
  // glove's own orientation is only followed by its increments; calibration
  // and the pivot search start once past it.
  int32_t calib_frames = 0;
  int32_t arm_samples = 0;
  int32_t pose_write = 0;
  int32_t pose_start = 0;
  int32_t second_samples[kSensors] = {};
  uint64_t stats_time = 0;
  double rate_hz[kSensors] = {208, 400, 200, 200, 200, 200, 200, 200, 400};
  uint64_t central_time = 0;
  // When the last frame that carried the glove's own central record reached
  // the pipeline (frames without one go on along the last step).
  uint64_t central_record_time = 0;
  uint64_t fusion_time = 0;
  uint64_t hand_time = 0;
  double rot_activity = 0;
  double rest_level[kSensors] = {};
  double fit_error[kSensors] = {};
  // Last usable half-range of each accelerometer axis, raw units per g: an
  // axis whose two bounds meet keeps dividing by this instead of by zero.
  // Starts at the half-range of the reset bounds.
  S_VECT accel_scale[kSensors] = {{2000, 2000, 2000}, {2000, 2000, 2000}, {2000, 2000, 2000},
                                  {2000, 2000, 2000}, {2000, 2000, 2000}, {2000, 2000, 2000},
                                  {2000, 2000, 2000}, {2000, 2000, 2000}, {2000, 2000, 2000}};
  double max_fit_error = 1.0;
  double gests[10] = {};
  int32_t mag_present[2] = {};
  uint8_t central_id = 0;
  int32_t recalibrate_count = 0;
  double yaw_correction = 0;
  double mag_heading_ref = -1000.0;
};

struct MOTION_DATA {
  INSTANCE_DATA* instance = nullptr;
  CALIB_POSE calib_poses[kCalibPoses];
  S_QUAT central_prev;
  S_QUAT central_smooth;
  S_QUAT smooth_quat[kSensors];
  S_QUAT sensor_quat[kSensors];
  S_QUAT calibrated_quat[kSensors];
  S_QUAT smoothed_quat[kSensors];
  S_QUAT offsets[kSensors];
  S_QUAT wrist_target;
  S_QUAT relative_quat[kSensors];
  S_QUAT thumb_rel;
  S_QUAT ext_wrist_quat;
  S_QUAT bend_ref_quat[kSensors];
  S_QUAT hand_base_quat;
  S_VECT ext_pos;
  S_VECT ext_offset;
  S_VECT ext_jump;
  S_VECT hmd_pos;  // stored as (x, z, y)
  uint64_t ext_time = 0;
  uint8_t controller_flag = 0;
  S_QUAT finger_prev[kSensors];
  S_VECT accel_min[kSensors];
  S_VECT accel_max[kSensors];
  S_VECT accel_prev[kSensors];
  // 1 once the sensor delivered an accelerometer reading. Until then its
  // slot in a frame holds zeros that no accelerometer measured, and they
  // must not pass for a hand falling freely. Lives as long as the reference
  // frames of the frame codec, which a motion reset keeps as well.
  uint8_t accel_heard[kSensors] = {};
  S_VECT file_vectors[kSensors];
  S_VECT accel_ms2[kSensors];
  S_VECT lin_accel[kSensors];
  S_VECT hand_accel[kSensors];
  S_VECT pending_gyro[kSensors];
  OSC_DETECTOR vert_osc;
  double osc_flag = 0;
  PALM_MOTION palm_motion;
  OSC_DETECTOR second_osc;
  S_VECT palm_position;
  S_VECT palm_speed;
  S_VECT joint_angles[kSensors];
  S_VECT mag_raw[2];
  MAG_CALIB mag_calib[2];
  MOTION_STATE state;
  GYRO_BIAS gyro_bias[kSensors];
  S_VECT hand_pose_pos;
  S_QUAT hand_pose;
  uint64_t hand_pose_time = 0;
  ARM_PIVOT arm_pivot;
  CALIB_HISTORY calib_history;
  NN_LAYER nn_layers[kNNLayers];

  // Creates and links the instance record and resets the motion state.
  MOTION_DATA();
  // The same around an instance record the caller hands over, which this
  // record then owns (Reset_Records).
  explicit MOTION_DATA(INSTANCE_DATA* own);
  // Frees the instance record; closes its log stream only when the instance
  // opened it itself. Sockets and other handles stay as they are.
  ~MOTION_DATA();
  MOTION_DATA(const MOTION_DATA&) = delete;
  MOTION_DATA& operator=(const MOTION_DATA&) = delete;
};

// Puts a motion record and its instance record back to what new ones hold,
// in place: the same addresses, every member as its initialiser has it,
// padding zeroed, a log stream the instance opened itself closed. Nothing may
// use the records meanwhile (no thread, no link, no socket of theirs runs).
// A host that runs input after input through the records (a fuzz harness)
// saves building them afresh each time.
void Reset_Records(MOTION_DATA* m);

// Per-connection reset of the motion model: the state block, the gyro bias,
// the hand-tracking pose, the calibration offsets, the accelerometer bounds
// and the detector frequencies.
void Reset_Motion_State(MOTION_DATA* m);
