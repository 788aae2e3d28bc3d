#pragma once
// The glove's records in their byte layouts, and the two ways a transport
// frames them: the radio form [L][module * 64 + tag][payload] (the radio
// dongle's data blocks and Bluetooth LE notifications) and the wired device's
// received block "BRX a n" CR followed by the tag byte and the payload.
//
// Multi-byte fields are little-endian. Running counters and gyro sums are
// kept unwrapped by the sensors; the encoders keep only the bits the glove
// sends (16-bit counters and 24-bit sums, 12-bit counters and 22-bit sums in
// the arm record), so they wrap exactly as the glove's do.
#include <cstdint>

#include "glove_sim.h"

namespace glove_sim {

enum GloveTag {
  kTagEnd = 3,
  kTagScanRequest = 4,
  kTagScanResp = 5,
  kTagProgram = 6,
  kTagAck = 7,
  kTagPoll = 11,
  kTagArm = 12,
  kTagCentral = 13,
  kTagFinger0 = 14,  // 14 .. 19: finger sensors 0 .. 5
  kTagDataRequest = 21,
  kTagFullGlove = 22,
  kTagKeepAlive = 23,
  kTagBattery = 24,
  kTagIrSelect = 34,
  kTagIrPattern = 36,
  kTagIrAck = 37,
  kTagCentralRate = 42
};

constexpr int kRecordPayloadMax = 255;

// One record as the glove sends it, before a transport frames it.
struct GLOVE_RECORD {
  uint8_t module = 0;  // 0 .. 3
  uint8_t tag = 0;     // 0 .. 63
  uint8_t len = 0;     // payload length
  uint8_t payload[kRecordPayloadMax] = {};
};

// Appends an empty record of module m with the tag to out, which holds *n
// of cap records; null when it is full.
GLOVE_RECORD* glove_add_record(GLOVE_RECORD* out, int cap, int* n, int m, uint8_t tag);

// Check byte over the first n payload bytes: XOR of (k + byte[k]) mod 256.
uint8_t glove_check_byte(const uint8_t* p, int n);

// Payload encoders; each returns the payload length. With check set the
// check byte follows the covered bytes.
int encode_central_quat(uint8_t* out, const int16_t quat[4], const int16_t lin[3],
                        const int16_t acc[3], int8_t temperature, uint8_t status, uint32_t count,
                        bool check);
int encode_central_raw(uint8_t* out, const int16_t acc[3], const int16_t mag[3],
                       const int64_t gyro[3], int8_t temperature, uint32_t count, bool check);
int encode_finger(uint8_t* out, const int64_t gyro[3], const int16_t acc[3], uint32_t count,
                  bool check);
int encode_arm(uint8_t* out, const int64_t gyro[3], uint8_t aux, uint8_t mag_status,
               uint32_t count, const int16_t acc[3], const int16_t mag[3], bool check);
// chips null: the 12-byte form without chip codes.
int encode_scan_resp(uint8_t* out, uint32_t version, uint64_t id, const uint8_t* chips);
int encode_battery(uint8_t* out, uint8_t level, uint16_t v_b, uint16_t v_p);

// Transport framing; each returns the bytes written, 0 when cap is too small.
int frame_radio_record(const GLOVE_RECORD& r, uint8_t* out, int cap);
int frame_brx_block(const GLOVE_RECORD& r, int address, uint8_t* out, int cap);

// The glove's data at the simulator's current time (call glove_sim_advance
// first). Hand records come from module 0: the central record and the six
// finger records (or one full-glove record), then the battery record.
// Returns the number of records written (at most 8).
int glove_hand_records(GLOVE_SIM* sim, GLOVE_RECORD* out, int cap);
// Arm record of the wrist (arm 0, module 2) or the shoulder (arm 1,
// module 3); 0 when that module is not fitted, else 1.
int glove_arm_record(GLOVE_SIM* sim, int arm, GLOVE_RECORD* out);
// One radio frame of everything above (hand records, then wrist and
// shoulder) at the simulator's current time, framed back to back into out.
// Returns the bytes written; records that do not fit are left out.
int glove_radio_frame(GLOVE_SIM* sim, uint8_t* out, int cap);

}  // namespace glove_sim
