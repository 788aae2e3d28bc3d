/*
 * Packs the sensors' latest readings into the glove's records and frames records for a transport.
 * glove_hand_records and glove_arm_record take the readings, encode them and set each record's
 * length; glove_radio_frame runs both and lays the framed records end to end. The payload builders
 * use the last sample kept in the simulator, so glove_sim_advance has to come first. The encoders
 * check no capacity: the caller's buffer must hold the whole layout and, when asked for, the check
 * byte.
 */
#include "glove_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "text.h"

namespace glove_sim {

namespace {

// Keeps the low 16 bits, so a negative value goes out in two's complement (-2 as FE FF) and a
// counter of 65537 goes out as 1.
void put16(uint8_t* p, int64_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void put24(uint8_t* p, int64_t v) {
  for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
void put32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

// Writes the low `width` bits of v at bit position pos of a little-endian
// bit string (bit 0 is the lowest bit of byte 0).
void put_bits(uint8_t* p, int pos, int width, uint64_t v) {
  // Both branches write, so old bits in the field are replaced while neighbouring fields that
  // share a byte stay as they are.
  for (int i = 0; i < width; ++i) {
    const int b = pos + i;
    if ((v >> i) & 1)
      p[b / 8] = static_cast<uint8_t>(p[b / 8] | (1u << (b % 8)));
    else
      p[b / 8] = static_cast<uint8_t>(p[b / 8] & ~(1u << (b % 8)));
  }
}

// Rounds, then saturates: 40000 becomes 32767, where keeping the low 16 bits would turn it
// negative.
int16_t to16(double v) {
  const double r = std::nearbyint(v);
  if (r > 32767) return 32767;
  if (r < -32768) return -32768;
  return static_cast<int16_t>(r);
}

int with_check(uint8_t* out, int n, bool check) {
  if (!check) return n;
  out[n] = glove_check_byte(out, n);
  return n + 1;
}

uint32_t counter(const SENSOR_STATE& st) {
  return static_cast<uint32_t>(st.count_base + st.samples);
}

// Central payload (24 bytes, no check byte) at the sensor's last sample.
void central_payload(GLOVE_SIM* sim, uint8_t* out) {
  const SENSOR_MODEL& sp = sim->model[kSlotHand];
  SENSOR_STATE& st = sim->state[kSlotHand];
  sensor_readings(&sp, &st, &sim->scenario, sim->cfg.mag_field);
  // Taken at the sample's time, not at sim->t, so it belongs to the same moment as the readings
  // beside it.
  const int8_t temp = glove_temperature(sim, st.last_t);
  if (sim->cfg.central_raw) {
    // check is false here and in the quaternion form because glove_hand_records adds the check
    // byte itself, and the full-glove record has none.
    encode_central_raw(out, st.accel, st.mag, st.gyro_sum, temp, counter(st), false);
    return;
  }
  // The module's own fusion: the true orientation in a world turned by its
  // own heading, in the module's axes.
  S_QUAT q = sim_quat_mul(sim_quat_axis(0, 0, 1, sim->cfg.onboard_heading), st.last_q);
  // q and -q are the same rotation; the form whose w is not negative is sent.
  if (q.w < 0) q = S_QUAT{-q.w, -q.x, -q.y, -q.z};
  double v[3];
  sim_axes_from_body(kAxesOnboard, S_VECT{q.x, q.y, q.z}, v);
  const int16_t quat[4] = {to16(q.w * 16383), to16(v[0] * 16383), to16(v[1] * 16383),
                           to16(v[2] * 16383)};
  // Acceleration as its accelerometer reads it, in 0.01 m/s^2; the linear
  // part as its fusion estimates it (the true one).
  int16_t acc_c[3];
  for (int i = 0; i < 3; ++i) acc_c[i] = to16(st.accel[i] / 2000.0 * kSimGravity * 100);
  S_VECT lin_w;
  hand_motion_at(&sim->scenario, st.last_t, nullptr, &lin_w);
  double lin[3];
  // The conjugate takes the world vector into the sensor's own frame. onboard_heading plays no
  // part, since turning the world does not change the acceleration along the module's axes.
  sim_axes_from_body(kAxesOnboard, sim_rotate(sim_quat_conj(st.last_q), lin_w), lin);
  const int16_t lin_c[3] = {to16(lin[0] * 100), to16(lin[1] * 100), to16(lin[2] * 100)};
  // The run number sits above two set bits: run 1 gives (1 << 2) | 3 = 7, run 63 gives 255.
  const uint8_t status = static_cast<uint8_t>(((sim->cfg.fusion_run & 0x3F) << 2) | 3);
  encode_central_quat(out, quat, lin_c, acc_c, temp, status, counter(st), false);
}

void finger_payload(GLOVE_SIM* sim, int j, uint8_t* out, bool check) {
  const int slot = glove_finger_slot(sim->cfg.hand_kind, j);
  const SENSOR_MODEL& sp = sim->model[slot];
  SENSOR_STATE& st = sim->state[slot];
  sensor_readings(&sp, &st, &sim->scenario, sim->cfg.mag_field);
  encode_finger(out, st.gyro_sum, st.accel, counter(st), check);
}

}  // namespace

// The caller still has to set len, which is 0 in the new record. A full array leaves *n as it was.
GLOVE_RECORD* glove_add_record(GLOVE_RECORD* out, int cap, int* n, int m, uint8_t tag) {
  if (*n >= cap) return nullptr;
  GLOVE_RECORD* r = &out[(*n)++];
  *r = GLOVE_RECORD{};
  r->module = static_cast<uint8_t>(m);
  r->tag = tag;
  return r;
}

uint8_t glove_check_byte(const uint8_t* p, int n) {
  uint8_t x = 0;
  // Adding the position makes the order count: bytes 1, 2 give 1 ^ 3 = 2, while 2, 1 give 2 ^ 2 =
  // 0.
  for (int k = 0; k < n; ++k) x = static_cast<uint8_t>(x ^ static_cast<uint8_t>(k + p[k]));
  return x;
}

int encode_central_quat(uint8_t* out, const int16_t quat[4], const int16_t lin[3],
                        const int16_t acc[3], int8_t temperature, uint8_t status, uint32_t count,
                        bool check) {
  for (int i = 0; i < 4; ++i) put16(out + 2 * i, quat[i]);
  for (int i = 0; i < 3; ++i) put16(out + 8 + 2 * i, lin[i]);
  for (int i = 0; i < 3; ++i) put16(out + 14 + 2 * i, acc[i]);
  out[20] = static_cast<uint8_t>(temperature);
  out[21] = status;
  put16(out + 22, count);
  return with_check(out, 24, check);
}

int encode_central_raw(uint8_t* out, const int16_t acc[3], const int16_t mag[3],
                       const int64_t gyro[3], int8_t temperature, uint32_t count, bool check) {
  for (int i = 0; i < 3; ++i) put16(out + 2 * i, acc[i]);
  for (int i = 0; i < 3; ++i) put16(out + 6 + 2 * i, mag[i]);
  for (int i = 0; i < 3; ++i) put24(out + 12 + 3 * i, gyro[i]);
  out[21] = static_cast<uint8_t>(temperature);
  put16(out + 22, count);
  return with_check(out, 24, check);
}

int encode_finger(uint8_t* out, const int64_t gyro[3], const int16_t acc[3], uint32_t count,
                  bool check) {
  for (int i = 0; i < 3; ++i) put24(out + 3 * i, gyro[i]);
  for (int i = 0; i < 3; ++i) put16(out + 9 + 2 * i, acc[i]);
  put16(out + 15, count);
  return with_check(out, 17, check);
}

int encode_arm(uint8_t* out, const int64_t gyro[3], uint8_t aux, uint8_t mag_status,
               uint32_t count, const int16_t acc[3], const int16_t mag[3], bool check) {
  // Clears bytes 23 and 24, which no field below writes but the check byte covers.
  std::fill_n(out, 25, uint8_t{0});
  // The three sums fill bits 0 to 65, the second starting at bit 6 of byte 2. With the 6, 4 and 12
  // bits after them the packed part is 88 bits, so the whole-byte fields start at byte 11.
  for (int i = 0; i < 3; ++i) put_bits(out, 22 * i, 22, static_cast<uint64_t>(gyro[i]));
  put_bits(out, 66, 6, aux);
  put_bits(out, 72, 4, mag_status);
  put_bits(out, 76, 12, count);
  for (int i = 0; i < 3; ++i) put16(out + 11 + 2 * i, acc[i]);
  for (int i = 0; i < 3; ++i) put16(out + 17 + 2 * i, mag[i]);
  return with_check(out, 25, check);
}

int encode_scan_resp(uint8_t* out, uint32_t version, uint64_t id, const uint8_t* chips) {
  put32(out, version);
  put64(out + 4, id);
  if (!chips) return 12;
  memcpy(out + 12, chips, 6);
  return 18;
}

// Level 90 with 4130 and 5000 mV gives the bytes 5A 22 10 88 13 00.
int encode_battery(uint8_t* out, uint8_t level, uint16_t v_b, uint16_t v_p) {
  out[0] = level;
  put16(out + 1, v_b);
  put16(out + 3, v_p);
  out[5] = 0;
  return 6;
}

int frame_radio_record(const GLOVE_RECORD& r, uint8_t* out, int cap) {
  if (cap < r.len + 2) return 0;
  out[0] = r.len;
  // Module 2 with tag 12 gives 0x8C. The length byte before it counts the payload alone, without
  // these two bytes.
  out[1] = static_cast<uint8_t>(((r.module & 3) << 6) | (r.tag & 0x3F));
  memcpy(out + 2, r.payload, r.len);
  return r.len + 2;
}

int frame_brx_block(const GLOVE_RECORD& r, int address, uint8_t* out, int cap) {
  char head[32];
  // The head line ends with CR alone: the reader ends a line at CR and then
  // reads the counted bytes, so a line feed would be taken as the first one.
  const int n = format_text(head, sizeof head, "BRX %d %d\r", address, r.len + 1);
  // The count in the head takes in the tag byte, so an 18-byte finger payload is announced as 19.
  if (n <= 0 || cap < n + 1 + r.len) return 0;
  memcpy(out, head, static_cast<size_t>(n));
  out[n] = static_cast<uint8_t>(r.tag & 0x3F);
  memcpy(out + n + 1, r.payload, r.len);
  return n + 1 + r.len;
}

int glove_hand_records(GLOVE_SIM* sim, GLOVE_RECORD* out, int cap) {
  int n = 0;
  const bool check = sim->cfg.check_bytes != 0;
  auto next = [&](uint8_t tag) { return glove_add_record(out, cap, &n, 0, tag); };
  if (sim->cfg.full_glove_record) {
    if (GLOVE_RECORD* r = next(kTagFullGlove)) {
      central_payload(sim, r->payload);
      // The last finger block starts at 24 + 17 * 5 = 109 and ends at 126, the record's length.
      // The blocks go without check bytes whatever check_bytes says.
      for (int j = 0; j < 6; ++j) finger_payload(sim, j, r->payload + 24 + 17 * j, false);
      r->len = 126;
    }
  } else {
    if (GLOVE_RECORD* r = next(kTagCentral)) {
      central_payload(sim, r->payload);
      r->len = static_cast<uint8_t>(with_check(r->payload, 24, check));
    }
    for (int j = 0; j < 6; ++j) {
      if (GLOVE_RECORD* r = next(static_cast<uint8_t>(kTagFinger0 + j))) {
        finger_payload(sim, j, r->payload, check);
        r->len = static_cast<uint8_t>(check ? 18 : 17);
      }
    }
  }
  if (GLOVE_RECORD* r = next(kTagBattery)) {
    uint16_t v_b = 0, v_p = 0;
    const uint8_t level = glove_battery(sim, sim->t, &v_b, &v_p);
    r->len = static_cast<uint8_t>(encode_battery(r->payload, level, v_b, v_p));
  }
  return n;
}

// There is no capacity to test, so out must have room for one record. When the module is not
// fitted, out is left untouched.
int glove_arm_record(GLOVE_SIM* sim, int arm, GLOVE_RECORD* out) {
  const int slot = arm == 0 ? kSlotWrist : kSlotShoulder;
  const SENSOR_MODEL& sp = sim->model[slot];
  if (!sp.present) return 0;
  SENSOR_STATE& st = sim->state[slot];
  sensor_readings(&sp, &st, &sim->scenario, sim->cfg.mag_field);
  *out = GLOVE_RECORD{};
  out->module = static_cast<uint8_t>(arm == 0 ? 2 : 3);
  out->tag = kTagArm;
  out->len = static_cast<uint8_t>(encode_arm(out->payload, st.gyro_sum, 0, sim->cfg.arm_mag ? 1 : 0,
                                             counter(st), st.accel, st.mag,
                                             sim->cfg.check_bytes != 0));
  return 1;
}

int glove_radio_frame(GLOVE_SIM* sim, uint8_t* out, int cap) {
  GLOVE_RECORD rec[10];
  int n = glove_hand_records(sim, rec, 8);
  n += glove_arm_record(sim, 0, &rec[n]);
  n += glove_arm_record(sim, 1, &rec[n]);
  int len = 0;
  // A record that does not fit adds 0, so a shorter one after it may still go in. With check
  // bytes, separate records and both arms a frame takes 27 + 6 * 20 + 8 + 2 * 28 = 211 bytes.
  for (int r = 0; r < n; ++r) len += frame_radio_record(rec[r], out + len, cap - len);
  return len;
}

}  // namespace glove_sim
