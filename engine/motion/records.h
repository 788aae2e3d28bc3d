#pragma once
// The two records of a processing instance: MOTION_DATA, the motion model of
// one glove, and INSTANCE_DATA, the instance's configuration, link state,
// client table, vibration slots and output state. The host creates the
// MOTION_DATA; its constructor creates and links the INSTANCE_DATA, and every
// engine function reaches one record from the other through that link.
//
// Every member starts at its default below; the configuration loader fills
// the rest. Invalid sockets and descriptors are -1 (descriptor 0 is a real one).
#include <cstdint>
#include <cstdio>
#include <vector>

#include "quat.h"

struct MOTION_DATA;
struct INSTANCE_DATA;

// ---------------------------------------------------------------------------
// Decoded glove frames
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Clients, vibration, links
// ---------------------------------------------------------------------------

constexpr int kMaxClients = 32;
constexpr int kClientChunk = 256;

// Client flags.
constexpr int kClientCommand = 1;  // has sent a command
constexpr int kClientMirror = 2;   // mirror peer
constexpr int kClientRaw = 4;      // wants raw_data
constexpr int kClientNative = 8;   // has sent native hand or headset data

// One client of an instance; socket -1 marks a free entry.
struct CLIENT_ENTRY {
  int socket = -1;
  uint32_t ip = 0;
  uint16_t port = 0;
  char chunk[kClientChunk] = {};
  int32_t chunk_pos = 0;
  int32_t chunk_len = 0;
  int64_t last_time = 0;
  int32_t flags = 0;
};

constexpr int kVibroPatternLen = 8;

// One parsed vibration command.
struct VIBRO_CMD {
  char dst[20] = {};
  int32_t actuator = 0;
  int32_t strength = 0;
  uint8_t pattern[kVibroPatternLen] = {};
};

// The pending pattern of one actuator; a first pattern byte of 0 means
// nothing is pending.
struct VIBRO_SLOT {
  uint8_t pattern[kVibroPatternLen] = {};
  int32_t hold = 0;
  int32_t sent = 0;
};

// Actuators, the index of INSTANCE_DATA::vibro.
constexpr int kVibroSlots = 7;  // thumb, index, middle, third, little, wrist, shoulder

constexpr int kMaxLinks = 4;
constexpr int kLinkBuffer = 70000;

// One link to a connector service.
struct SERVER_LINK {
  uint32_t ip = 0;
  int32_t port = 0;
  int socket = -1;
  int command_socket = -1;
  int32_t slot = 0;
  int32_t h_rssi = 0;
  int32_t g_rssi = 0;
  int32_t g_gain = 0;
  int32_t h_gain = 0;
  int32_t state = 0;
  uint8_t answer[kLinkBuffer] = {};
  int32_t answer_len = 0;
  uint8_t stream[kLinkBuffer] = {};
  int32_t stream_len = 0;
  int32_t stream_pos = 0;
  int64_t answer_time = 0;
  int64_t answer_deadline = 0;
  int64_t last_data_time = 0;
  int64_t last_try_time = 0;
  int32_t text_pending = 0;
  int32_t list_slot = -1;
};

constexpr int kMaxBleDevices = 256;

// One advertising Bluetooth LE device.
struct BLE_DEVICE {
  uint64_t address = 0;
  int64_t last_seen = 0;
  int32_t rssi = 0;
  int32_t battery = 0;
  uint8_t type = 0;
  uint8_t marker = 0;
  char name[32] = {};
  uint8_t fw[2] = {};
};

// The connected glove of a Bluetooth LE instance; it holds the platform's
// device and characteristic objects, so only its link code knows its layout.
struct BLE_LINK;

constexpr int kNativeDataLen = 8192;

// The last native headset or hand-tracking record a client sent.
struct NATIVE_RECORD {
  uint8_t data[kNativeDataLen] = {};
  int32_t len = 0;
  uint64_t time_us = 0;
};

// ---------------------------------------------------------------------------
// INSTANCE_DATA
// ---------------------------------------------------------------------------

constexpr int kSensors = 9;
constexpr int kModules = 4;
constexpr int kIrCodes = 5;

// INSTANCE_DATA::hand_kind of a manga glove (1 is a left, 2 a right glove).
constexpr int32_t kHandKindManga = 3;

struct INSTANCE_DATA {
  int32_t daemon = 0;
  int32_t debug = 0;
  uint8_t mac[6] = {};
  char mac_text[32] = {};
  char mac_typed[32] = {};
  uint8_t mac_bound = 0;
  char port_name[256] = {};
  char name[32] = {};
  int32_t hand_kind = 0;
  uint32_t caddr = 0;
  int32_t cport = 0;
  int32_t capture = 0;
  int udp_socket = -1;
  int tcp_socket = -1;
  int accepted_socket = -1;
  int32_t test = 0;
  int64_t last_client_time = 0;
  int64_t last_data_time = 0;
  int64_t link_timeout = 0;
  int32_t connect_state = 0;
  int32_t connect_request = 0;
  int32_t imu_flag = 8;
  int32_t smooth_movements = 1;
  int32_t enable_thumbstick = 0;
  int32_t best_link = -1;
  int32_t just_connected = 1;
  int32_t link_mode = 0;
  int32_t phase = 0;
  int32_t step = 0;
  int32_t modules = 0;
  int32_t phase_count = 0;
  int32_t save_calibration = 0;
  int32_t finger_correction = 1;
  int32_t wired_devices = 0;
  char calibration_file[1000] = {};
  char calibration_path[1000] = {};
  uint8_t wrist_simulation = 0;
  uint8_t shoulder_simulation = 0;
  uint8_t mag = 0;
  int32_t auto_calibration_count = 0;
  int32_t ir_code[kIrCodes] = {};
  int32_t ir_ack[kIrCodes] = {};
  // Indexed by module (0..3); the frame codec counts modules 1 to 3.
  int32_t ack_count[kModules] = {};
  uint32_t hw_info[kModules] = {};
  uint64_t module_id[kModules] = {};
  uint8_t sensor_expected[kSensors] = {};
  uint8_t chip_kind[kSensors] = {};
  int32_t rf_timeout_ms = 30;
  int64_t link_start_time = 0;
  int32_t ble_connected = 0;
  int32_t temperature = -1;
  int32_t battery = -1;
  int32_t v_b = 0;
  int32_t v_p = 0;
  uint64_t arm_poll_time = 0;
  uint64_t keepalive_time = 0;
  uint64_t rate_time = 0;
  int32_t poll_counter = 0;
  int32_t req_seq = 0;
  FILE* log_stream = nullptr;
  // Set by whoever opened log_stream on the instance's behalf ("debug_file");
  // only then does the instance close it when it is destroyed.
  bool log_owned = false;
  BLE_DEVICE ble_devices[kMaxBleDevices];
  int32_t ble_device_count = 0;
  BLE_LINK* ble_link = nullptr;
  int32_t nt = 0;
  double elbow_len = 0;
  double palm_len = 0;
  double shoulder_len = 0;
  char ext_palm_order[5] = {};
  int com_handle = -1;
  NATIVE_RECORD native_hmd;
  NATIVE_RECORD native_hand;
  SERVER_LINK links[kMaxLinks];
  int32_t link_count = 0;
  int32_t status_link = 0;
  int32_t connect_rotation = 0;
  int32_t request_rotation = 0;
  int32_t link_rssi = 0;
  int32_t scan_channel = 0;
  int32_t frames_tx = 0;
  int32_t frames_rx = 0;
  int32_t frame_count = 0;
  int32_t rx_count = 0;
  int32_t hand_sign = 0;
  int32_t test_vibro = 0;
  float min_frame_delay = 0;
  char set_tm[50] = {};
  char set_rf[50] = {};
  char set_ch[50] = {};
  char palm_order[5] = {};
  char elbow_order[5] = {};
  char shoulder_order[5] = {};
  float pause_ms = 0;
  SENSOR_FRAME last_frame;
  SENSOR_FRAME prev_frame;
  MOTION_DATA* motion = nullptr;
  VIBRO_SLOT vibro[kVibroSlots];
  uint32_t maddr = 0;
  int32_t mport = 0;
  int32_t frequency = 0;
  int32_t channel = -1;
  int32_t channel2 = -1;
  int32_t drop_count = 0;
  uint8_t end_request = 0;
  uint8_t stop = 0;
  CLIENT_ENTRY clients[kMaxClients];
  // Faults of the output messages already logged for this instance (bit 1 a
  // value that is not finite, bit 2 a message larger than its buffer), so
  // that a stuck fault writes one line, not one per frame.
  uint8_t message_faults_logged = 0;
};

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
  // Frees the instance record; closes its log stream only when the instance
  // opened it itself. Sockets and other handles stay as they are.
  ~MOTION_DATA();
  MOTION_DATA(const MOTION_DATA&) = delete;
  MOTION_DATA& operator=(const MOTION_DATA&) = delete;
};

// Per-connection reset of the motion model: the state block, the gyro bias,
// the hand-tracking pose, the calibration offsets, the accelerometer bounds
// and the detector frequencies.
void Reset_Motion_State(MOTION_DATA* m);
// Start of a glove connection: clears the link and sequencer state and
// stamps link_start_time. A standing connect request survives when daemon
// is 1 or more.
void Reset_Link_Session(INSTANCE_DATA* inst);
