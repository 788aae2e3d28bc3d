#pragma once
// The configuration GUI's picture of the system: the connector's adapter
// slots, the gloves its scans found, the choices for the configuration file
// and the glove as the watched processing instance reports it.
//
// Three threads share CONF_DATA: the window thread, the connector worker and
// the glove client. Every field below `conf_mutex` is read and written only
// while holding it; the window paints from a copy of GLOVE_DATA taken under
// the lock, so no paint sees a glove half-way through an update. The two
// counters the threads coordinate with are atomics of their own.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "quat.h"

constexpr int kAdapterSlots = 32;
constexpr int kMaxDevices = 64;
constexpr int kDeviceTextSize = 32;  // 31 characters and the terminator
constexpr int kGloveSrcSize = 20;    // 19 characters and the terminator
constexpr int kConfigPathSize = 1000;
constexpr int kTrailLength = 20;

constexpr int kAdapterRadio = 4;
constexpr int kAdapterBle = 11;

struct GLOVE_DATA {
  S_QUAT palm_rot;
  S_QUAT wrist_rot;
  S_QUAT finger_rot[6];
  S_VECT grv;
  S_VECT lia;
  S_VECT m1;
  S_VECT m2;
  S_QUAT imu0_quat;
  S_VECT imu0_vect;
  S_VECT imu_a[9];
  S_VECT imu_b[9];
  int32_t imu_frames[9] = {};
  int32_t imu_frames_last[9] = {};
  S_VECT tip_filtered;
  double bend = 0;
  int32_t hand = -1;
  int32_t mode = 0;
  double calibrated = 0;
  int32_t battery = 0;
  int32_t frames_rx = 0;
  int32_t frames_tx = 0;
  int32_t temperature = 0;
  double v_b = 0;
  double v_p = 0;
  int32_t h_rssi = 0;
  int32_t h_gain = 0;
  int32_t g_rssi = 0;
  int32_t g_gain = 0;
  S_VECT tip_trail[kTrailLength];
  char src[kGloveSrcSize] = {};
};

struct CONF_DATA {
  struct ADAPTER {
    int32_t type = 0;  // kAdapterRadio, kAdapterBle, or 0
  };
  struct DEVICE {
    int32_t fw = 0;
    char src[kDeviceTextSize] = {};
    char name[kDeviceTextSize] = {};
    uint64_t found_time = 0;
    int32_t rssi = 0;
    int32_t adapter = 0;
    int32_t type = 0;  // 0 unknown, 1 L, 2 R, 3 M
    int32_t battery = 0;
    bool ble = false;
    // Descending order puts the strongest signal first, a cable (rssi 0)
    // before any radio, then unknown, L, R, M, then the lower slot. Taken
    // in 64 bits: rssi is whatever number the connector sent.
    int64_t order() const { return (static_cast<int64_t>(rssi) * 10 - type) * 10 - adapter; }
  };

  int sock_connector = -1;
  int sock_client = -1;
  // 1 while the GUI runs; the window sets 0 when it closes and each worker
  // takes 1 off as it ends, so -2 means both have ended.
  std::atomic<int32_t> run_counter{1};
  // -1 before the glove client starts, 0 while the instance is silent, 1
  // while it answers.
  std::atomic<int32_t> client_active{-1};

  mutable std::mutex conf_mutex;
  uint32_t connector_ip = 0;
  int32_t connector_port = 0;
  uint32_t json_ip = 0;
  int32_t json_port = 0;
  ADAPTER adapter_slots[kAdapterSlots];
  DEVICE devices[kMaxDevices];
  bool has_rf = false;
  bool has_ble = false;
  int32_t channel_1 = 0;
  int32_t channel_2 = 0;
  int32_t band = 863;
  int32_t adapter_count = 0;
  int32_t device_count = 0;
  int32_t selected_device = -1;
  char config_path[kConfigPathSize] = {};
  int32_t last_channel = -100;
  bool band_868 = true;
  GLOVE_DATA glove;
};

using Conf_Guard = std::lock_guard<std::mutex>;

// Sorts devices[0..count) by DEVICE::order, largest first; equal keys keep
// the order in which they were found.
void Sort_Devices(CONF_DATA::DEVICE* devices, int count);

// The device list's line for one glove ("%s (%c) %s rssi=%d bat=%d fw=%04x
// (%s) (%d)"), cut to 99 characters; adapter_type is the type of the slot it
// was found through.
void Device_Line(const CONF_DATA::DEVICE& d, int adapter_type, char* line, int cap);
