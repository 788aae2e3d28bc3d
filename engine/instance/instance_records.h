#pragma once
// INSTANCE_DATA, the record of one processing instance: its configuration,
// link state, client table, vibration slots and output state. Its motion
// model, MOTION_DATA (motion_records.h), creates it and links it; every
// engine function reaches one record from the other through that link.
//
// Every member starts at its default below; the configuration loader fills
// the rest. Invalid sockets and descriptors are -1 (descriptor 0 is a real one).
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "client_records.h"
#include "sensor_frame.h"

struct MOTION_DATA;
struct MOTION_OUTPUT;

constexpr int kIrCodes = 5;

// INSTANCE_DATA::hand_kind of a manga glove (1 is a left, 2 a right glove).
constexpr int32_t kHandKindManga = 3;

struct INSTANCE_DATA {
  int32_t daemon = 0;
  // Read by every thread of the instance, written by "configure".
  std::atomic<int32_t> debug{0};
  // The debug value the owner gave (command line, keyword file): a client's
  // "configure" may lower the log level, never raise it above this.
  int32_t owner_debug = 0;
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
  // Clients' requests forwarded to the connector: how many are under way,
  // and the glove's turn on the links after the last one ended (from, and
  // how long), which the next waits out while a glove is on the link.
  int32_t forward_busy = 0;
  uint64_t forward_rest_from = 0;
  uint64_t forward_rest_us = 0;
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
  // The sensors whose reference last_frame holds (frame_codec.h names the
  // bits). A sensor without one takes its next record as its reference and
  // adds no difference: a glove's running counters and sums never start at
  // zero when the host starts, connects again or sees it restart.
  uint16_t frame_refs = 0;
  // Frames the link sent without an answer right before the next answer
  // (0: none to speak of): that answer's counters say whether the glove's
  // sums bridge the gap or its records start new references at once.
  int32_t gap_frames = 0;
  uint8_t end_request = 0;
  uint8_t stop = 0;
  CLIENT_ENTRY clients[kMaxClients];
  // Faults of the output messages already logged for this instance (bit 1 a
  // value that is not finite, bit 2 a message larger than its buffer), so
  // that a stuck fault writes one line, not one per frame.
  uint8_t message_faults_logged = 0;
  // Lines that outside input can repeat at will, each bounded (LOG_BOUND):
  // the clients' TCP connections (under proc_mutex), and a glove's scan
  // answers and restarts of its fusion (under proc_mutex, with the frame
  // decoding). A glove's few scan answers at a connection stay whole.
  LOG_BOUND tcp_log;
  LOG_BOUND scan_log{0, 0, 0, 8};
  LOG_BOUND central_log{0, 0, 0, 4};
  // The clients' lines of each kind together (Client_Bound_Count, under
  // proc_mutex): a few clients' first lines stay whole, and every count is
  // of all clients.
  CLIENT_LOG clients_log{{0, 0, 0, kClientsFirstLines}, {0, 0, 0, kClientsFirstLines},
                         {0, 0, 0, kClientsFirstLines}, {0, 0, 0, kClientsFirstLines},
                         {0, 0, 0, kClientsFirstLines}};
  // Where the pipeline's messages go, set by the instance's host (the run
  // sets the client service's); none: they go nowhere.
  const MOTION_OUTPUT* output = nullptr;
};

// Start of a glove connection: clears the link and sequencer state and the
// frame codec's sensor references, and stamps link_start_time. A standing connect request survives when daemon
// is 1 or more.
void Reset_Link_Session(INSTANCE_DATA* inst);
// The glove's session opened again within a connection (a new "CONNECT", a
// wired device found again, a Bluetooth LE connect attempt): its counters
// and sums ran on meanwhile, so the next record of each sensor only becomes
// its reference. Nothing else of the session changes.
void Forget_Frame_References(INSTANCE_DATA* inst);
