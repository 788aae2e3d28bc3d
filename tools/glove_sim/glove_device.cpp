/*
 * Answers host records as a four-module glove and supplies the data it streams. glove_device_init
 * binds the device to a simulator and must run first. glove_device_receive notes a record's time,
 * then answers it or switches the stream; glove_device_streaming measures the host's silence from
 * that time. Data leaves through glove_device_data, which moves the simulator to the asked time
 * before the sensors are encoded.
 */
#include "glove_device.h"

namespace glove_sim {

namespace {

// Reads an actuator program as register writes: an address byte (actuator
// times 32 plus register) and its data; register 4 holds a pattern that ends
// with its first 0 or 127 (at most 8 bytes), every other register one byte.
// A program starts with "?" (0x3F) on the finger module, or with 0x40 plus
// the first register on a single-actuator module.
void read_program(GLOVE_DEVICE* dev, double t, int m, const uint8_t* p, int n) {
  int i = 0;
  int addr = -1;
  if (n > 0 && p[0] == 0x3F) {
    i = 1;
  } else if (n > 0 && (p[0] & 0xC0) == 0x40) {
    // The low six bits are a whole first address, so 0x44 opens at register 4 of actuator 0 and
    // the bytes after it are that register's data.
    addr = p[0] & 0x3F;
    i = 1;
  } else {
    return;
  }
  for (;;) {
    if (addr < 0) {
      if (i >= n) return;
      addr = p[i++];
    }
    const int act = (addr >> 5) & 7;
    const int reg = addr & 31;
    addr = -1;
    if (reg == 4) {
      int len = 0;
      // The limit of 8 is the size of the pattern array. The ending byte is stored and counted
      // too; after 8 bytes without one, the next byte is read as an address.
      while (i < n && len < 8) {
        const uint8_t b = p[i++];
        dev->pattern[m][act][len++] = b;
        if (b == 0 || b == 127) break;
      }
      dev->pattern_len[m][act] = static_cast<uint8_t>(len);
      continue;
    }
    if (i >= n) return;
    const uint8_t value = p[i++];
    if (reg == 12 && value == 1) {
      VIBRATION v;
      v.t = t;
      v.module = m;
      v.actuator = act;
      v.pattern.assign(dev->pattern[m][act], dev->pattern[m][act] + dev->pattern_len[m][act]);
      if (dev->keep_log) dev->vibrations.push_back(v);
    }
  }
}

}  // namespace

// Resets every field, keep_log and answer_polls included, so a caller sets its options after this
// call.
void glove_device_init(GLOVE_DEVICE* dev, GLOVE_SIM* sim) {
  *dev = GLOVE_DEVICE{};
  dev->sim = sim;
  const GLOVE_CONFIG& c = sim->cfg;
  uint64_t mac = 0;
  for (int i = 0; i < 6; ++i) mac = (mac << 8) | c.mac[i];
  const uint32_t kinds[kGloveModules] = {5u, c.central_raw ? 0x106u : 6u, 3u, 3u};
  for (int m = 0; m < kGloveModules; ++m) {
    GLOVE_MODULE& mod = dev->module[m];
    mod.present = m < 2 || (m == 2 && c.wrist) || (m == 3 && c.wrist && c.shoulder);
    mod.version = (kinds[m] << 16) | c.firmware;
    mod.id = (mac << 16) | static_cast<uint64_t>(m);
  }
}

int glove_device_receive(GLOVE_DEVICE* dev, double t, int m, const uint8_t* rec, int n,
                         GLOVE_RECORD* out, int cap) {
  if (n < 1) return 0;
  const uint8_t tag = rec[0] & 0x3F;
  const uint8_t* p = rec + 1;
  const int len = n - 1;
  const bool known = m >= 0 && m < kGloveModules && dev->module[m].present;

  if (dev->keep_log) {
    HOST_RECORD h;
    h.t = t;
    h.module = known ? m : -1;
    h.tag = tag;
    h.payload.assign(p, p + len);
    dev->received.push_back(h);
  }
  // Set before the module check, so a record for an absent module also holds off the watchdog.
  dev->last_host_t = t;
  if (!known) return 0;

  int count = 0;
  switch (tag) {
    case kTagScanRequest: {
      if (GLOVE_RECORD* r = glove_add_record(out, cap, &count, m, kTagScanResp)) {
        const GLOVE_MODULE& mod = dev->module[m];
        r->len = static_cast<uint8_t>(encode_scan_resp(r->payload, mod.version, mod.id,
                                                       m == 0 ? dev->sim->cfg.finger_chip : nullptr));
      }
      break;
    }
    case kTagProgram:
      read_program(dev, t, m, p, len);
      if (GLOVE_RECORD* r = glove_add_record(out, cap, &count, m, kTagAck)) {
        r->len = 1;
        r->payload[0] = 0;
      }
      break;
    case kTagIrPattern:
      if (len >= 7) {
        if (GLOVE_RECORD* r = glove_add_record(out, cap, &count, m, kTagIrAck)) {
          r->len = 1;
          r->payload[0] = p[6];
        }
      }
      break;
    case kTagPoll:
    case kTagDataRequest: {
      // A data request means the hand module, whichever fitted module it was sent to. A poll means
      // the module addressed, and a poll of module 1 neither answers nor starts the stream.
      const int from = tag == kTagDataRequest ? 0 : m;
      if (from == 1) break;
      if (dev->answer_polls) {
        count = glove_device_data(dev, t, from, out, cap);
      } else {
        dev->streaming = 1;
      }
      break;
    }
    case kTagEnd:
      dev->streaming = 0;
      break;
    default:
      break;
  }
  return count;
}

bool glove_device_streaming(GLOVE_DEVICE* dev, double t) {
  // Clearing the flag makes the stop last: a later keep-alive renews last_host_t, but it takes a
  // poll or data request to set streaming again. A watchdog_s of 0 or less turns the check off.
  if (dev->streaming && dev->watchdog_s > 0 && t - dev->last_host_t > dev->watchdog_s)
    dev->streaming = 0;
  return dev->streaming != 0;
}

int glove_device_data(GLOVE_DEVICE* dev, double t, int m, GLOVE_RECORD* out, int cap) {
  glove_sim_advance(dev->sim, t);
  if (m == 0) return glove_hand_records(dev->sim, out, cap);
  // glove_arm_record takes no capacity, so room for its one record is checked here.
  if ((m == 2 || m == 3) && dev->module[m].present && cap > 0)
    return glove_arm_record(dev->sim, m - 2, out);
  return 0;
}

int glove_device_frame(GLOVE_DEVICE* dev, double t, GLOVE_RECORD* out, int cap) {
  int n = glove_device_data(dev, t, 0, out, cap);
  for (int m = 2; m < kGloveModules; ++m) n += glove_device_data(dev, t, m, out + n, cap - n);
  return n;
}

int glove_actuator_finger(int hand_kind, int actuator) {
  if (actuator < 0 || actuator > 4) return -1;
  if (hand_kind == 1) return 4 - actuator;
  // Actuator 4 gives (4 + 1) % 5 = 0, the thumb, and actuator 0 gives 1.
  if (hand_kind == 2) return (actuator + 1) % 5;
  return actuator == 0 ? 0 : -1;
}

}  // namespace glove_sim
