#include "frame_codec.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "le_bytes.h"
#include "locks.h"
#include "motion_records.h"
#include "pipeline.h"
#include "text.h"

namespace {

// ---------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------

// The low bits of v as a signed number of that width.
int32_t sign_extend(uint32_t v, int bits) {
  const uint32_t mask = (1u << bits) - 1;
  const uint32_t sign = 1u << (bits - 1);
  v &= mask;
  return static_cast<int32_t>(v ^ sign) - static_cast<int32_t>(sign);
}
int32_t rd_i24(const uint8_t* p) {
  return sign_extend(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16),
                     24);
}

// Check byte over the first n payload bytes; it stands at offset n.
bool check_byte_ok(const uint8_t* p, int n) {
  uint8_t x = 0;
  for (int k = 0; k < n; ++k) x ^= static_cast<uint8_t>(k + p[k]);
  return x == p[n];
}

// ---------------------------------------------------------------------------
// Record decoders
// ---------------------------------------------------------------------------

constexpr int kFingers = 6;
constexpr uint16_t kRefFingers = static_cast<uint16_t>(((1u << kFingers) - 1) * kRefFinger0);
constexpr int kCentralLen = 24;
constexpr int kFingerLen = 17;
constexpr int kArmLen = 25;
constexpr int kGloveLen = kCentralLen + kFingers * kFingerLen;  // 126
constexpr int kBatteryLen = 6;
constexpr int kScanMinLen = 12;
constexpr int kScanChipsLen = 18;

// Slot of each finger sensor: left hand, then right hand and manga.
constexpr int kFingerSlotLeft[kFingers] = {2, 7, 3, 4, 5, 6};
constexpr int kFingerSlotRight[kFingers] = {2, 7, 6, 5, 4, 3};

}  // namespace

int finger_slot(const INSTANCE_DATA* inst, int sensor) {
  return inst->hand_sign < 0 ? kFingerSlotLeft[sensor] : kFingerSlotRight[sensor];
}

namespace {

void decode_finger(SENSOR_FRAME* f, int i, const uint8_t* p) {
  for (int k = 0; k < 3; ++k) f->finger_gyro[i][k] = rd_i24(p + 3 * k);
  for (int k = 0; k < 3; ++k) f->finger_accel[i][k] = le_i16(p + 9 + 2 * k);
  f->finger_count[i] = le_u16(p + 15);
}

// Arm record: bytes 0-10 are one 88-bit little-endian string of bit fields.
void decode_arm(ARM_SAMPLE* a, const uint8_t* p) {
  unsigned __int128 bits = 0;
  for (int i = 10; i >= 0; --i) bits = (bits << 8) | p[i];
  auto field = [&bits](int from, int width) {
    return static_cast<uint32_t>(bits >> from) & ((1u << width) - 1);
  };
  for (int k = 0; k < 3; ++k) a->gyro[k] = sign_extend(field(22 * k, 22), 22);
  a->aux_bits = static_cast<uint8_t>(field(66, 6));
  a->mag_status = static_cast<uint8_t>(field(72, 4));
  a->count = static_cast<uint16_t>(field(76, 12));
  for (int k = 0; k < 3; ++k) a->accel[k] = le_i16(p + 11 + 2 * k);
  for (int k = 0; k < 3; ++k) a->mag[k] = le_i16(p + 17 + 2 * k);
}

// The central part of a central or full-glove record. Returns false when a
// quaternion-form record carries the all-zero orientation: the rest of the
// record is then not decoded.
bool decode_central(SENSOR_FRAME* f, const uint8_t* p, uint8_t form, bool glove) {
  f->valid = 0;
  if (form == 0) {
    int16_t q[4];
    for (int k = 0; k < 4; ++k) {
      q[k] = le_i16(p + 2 * k);
      f->central_quat[k] = static_cast<float>(q[k]);
    }
    for (int k = 0; k < 3; ++k) f->central_lia[k] = static_cast<float>(le_i16(p + 8 + 2 * k)) / 100.0f;
    for (int k = 0; k < 3; ++k) f->central_acc[k] = static_cast<float>(le_i16(p + 14 + 2 * k)) / 100.0f;
    f->temperature = static_cast<int8_t>(p[20]);
    f->status = p[21];
    // Four squares of -32768 add up to exactly 2^32: the sum needs 64 bits.
    int64_t len2 = 0;
    for (int16_t v : q) len2 += static_cast<int64_t>(v) * v;
    if (len2 == 0) return false;
    f->valid = 1;
    f->central_count = le_u16(p + 22);
    f->quat_form = 1;
    if (glove) {
      for (int32_t& v : f->central_mag) v = 0;
    }
  } else {
    for (int k = 0; k < 3; ++k) f->central_accel[k] = le_i16(p + 2 * k);
    for (int k = 0; k < 3; ++k) f->central_mag[k] = le_i16(p + 6 + 2 * k);
    for (int k = 0; k < 3; ++k) f->central_gyro[k] = rd_i24(p + 12 + 3 * k);
    f->valid = 1;
    f->central_count = le_u16(p + 22);
    f->quat_form = 0;
    f->temperature = static_cast<int8_t>(p[21]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Trace text
// ---------------------------------------------------------------------------

constexpr int kTraceText = 5000;

struct TraceText {
  char buf[kTraceText];
  int len = 0;
  TraceText() { buf[0] = 0; }
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vformat_text(buf + len, sizeof buf - len, fmt, ap);
    va_end(ap);
    if (n > 0) len += n;
  }
};

// ---------------------------------------------------------------------------
// Frame differences
// ---------------------------------------------------------------------------

constexpr int32_t kGyroWrap24 = 16777216;
constexpr int32_t kGyroHalf24 = 8000000;
constexpr uint16_t kArmCountMask = 4095;
constexpr int kArmRestart = 100;
constexpr int kMaxCentralStep = 100;
// A finger counter this far from its reference, either way, restarted.
constexpr int kMaxSensorStep = 100;
constexpr int kMaxDrops = 5;
constexpr int kSignalFresh = 50000;
constexpr int kNoSignal = -99;

int32_t gyro_diff24(int32_t now_sum, int32_t ref_sum) {
  int64_t d = static_cast<int64_t>(now_sum) - ref_sum;
  if (d > kGyroHalf24) d -= kGyroWrap24;
  if (d < -kGyroHalf24) d += kGyroWrap24;
  return static_cast<int32_t>(d);
}

bool signed16_negative(uint16_t v) { return v >= 32768; }

// Microseconds between the reference's central decode and this frame's. A
// reference without a decode time of the current connection (none yet, or
// one from before the link started) gives no usable interval, nor does a
// system clock that stepped back: those frames carry 0, as a frame without a
// central record does, so later stages never see a span of years.
uint64_t central_interval(const INSTANCE_DATA* inst, uint64_t t, uint64_t ref) {
  if (ref == 0 || t < ref) return 0;
  if (inst->link_start_time > 0 && ref < static_cast<uint64_t>(inst->link_start_time)) return 0;
  return t - ref;
}

void clear_vibro_slot(VIBRO_SLOT* s) {
  s->pattern[0] = 0;
  s->hold = 0;
  s->sent = 0;
}

void trace_differences(INSTANCE_DATA* inst, const SENSOR_FRAME& f, const SENSOR_FRAME& ref,
                       const bool arm_seen[2]) {
  TraceText t;
  t.add("Central : %3d ", f.central_count);
  t.add("BMI cnt : ");
  for (int i = 0; i < kFingers; ++i) t.add(" %2d ", f.finger_count[i]);
  if (inst->debug > 5) {
    for (int i = 0; i < kFingers; ++i) {
      for (int k = 0; k < 3; ++k) t.add(" %5d ", f.finger_gyro[i][k]);
    }
  }
  for (int a = 0; a < 2; ++a) {
    t.add(" MOD%d (%d) %d %d %d  ", a, arm_seen[a] ? 1 : 0, f.arm[a].aux_bits, f.arm[a].count,
          ref.arm[a].count);
  }
  t.add(" (%ld)\n", static_cast<long>(f.time_us));
  fwrite(t.buf, 1, static_cast<size_t>(t.len), inst->log_stream);
}

}  // namespace

// ---------------------------------------------------------------------------

void set_xor_checksum(uint8_t* buf, int n) {
  if (!buf || n < 7) return;
  uint8_t x = 0;
  for (int i = 0; i < n; ++i) {
    if (i != 6) x ^= buf[i];
  }
  buf[6] = x;
}

void Decode_Central_Packet(SENSOR_FRAME* f, const uint8_t* payload, uint8_t form) {
  if (!decode_central(f, payload, form, false)) return;
  f->time_us = microtime();
}

void Decode_Glove_Packet(SENSOR_FRAME* f, const uint8_t* payload, uint8_t form) {
  if (!decode_central(f, payload, form, true)) return;
  for (int i = 0; i < kFingers; ++i) decode_finger(f, i, payload + kCentralLen + kFingerLen * i);
  f->time_us = microtime();
}

void Process_Scan_Resp(INSTANCE_DATA* inst, unsigned len, const uint8_t* p, int m) {
  if (!inst || !p || len < kScanMinLen) return;
  if (m < 0 || m >= kModules) {
    print_debug(inst, 3, "scan resp of module %d ignored\n", m);
    return;
  }
  if (m == 0) inst->step++;
  inst->hw_info[m] = le_u32(p);
  inst->module_id[m] = le_u64(p + 4);

  char chips[32] = "";
  int recognised = 0;
  if (m == 0) {
    if (len < kScanChipsLen) {
      recognised = kFingers;
    } else {
      const uint8_t* c = p + kScanMinLen;
      format_text(chips, sizeof chips, "%02x %02x %02x %02x %02x %02x", c[0], c[1], c[2], c[3], c[4],
                  c[5]);
      for (int j = 0; j < kFingers; ++j) {
        int kind = -1;
        if (c[j] == 0x68) kind = 0;
        if (c[j] == 0x6A) kind = 1;
        if (c[j] == 0xE8) kind = 2;
        if (kind < 0) continue;
        inst->chip_kind[finger_slot(inst, j)] = static_cast<uint8_t>(kind);
        recognised++;
      }
    }
  } else if (m == 1) {
    inst->chip_kind[0] = (inst->hw_info[1] >> 16) == 0x0006 ? 0 : 1;
  }
  // A glove answers a few scans at a connection; a device that sends them
  // without end gets its lines counted.
  print_bounded(inst, 1, &inst->scan_log, "Scan resp %d more times\n", "Scan resp (%d) %d %08x %016llx %s\n",
                inst->step, m, inst->hw_info[m], static_cast<unsigned long long>(inst->module_id[m]), chips);

  if (inst->phase != 0) return;
  if (inst->link_mode == 1 || inst->link_mode == 2) {
    // Wired modules are counted by device number: wired_devices - m + 1 is
    // at most wired_devices + 1, since m is a checked module index.
    const int64_t device = static_cast<int64_t>(inst->wired_devices) - m;
    if (inst->modules <= device && device < INT32_MAX) inst->modules = static_cast<int32_t>(device + 1);
  } else if (m == 0) {
    if (recognised == kFingers || inst->step > 100 || (inst->hand_kind == kHandKindManga && inst->step > 10)) {
      inst->modules = 1;
      inst->step = 0;
    }
  } else if (inst->modules <= m) {
    inst->modules = m + 1;
  }
}

void process_rx(INSTANCE_DATA* inst, const uint8_t* data, unsigned len) {
  if (!inst) return;
  // Only the first n bytes are ever read.
  const unsigned n = data == nullptr ? 0 : (len <= kFrameMax ? len : kFrameMax - 1);
  const uint64_t now = microtime();
  print_debug(inst, 8, "(%6lld) process_rx %d\n",
              static_cast<long long>((static_cast<int64_t>(now) - inst->link_start_time) / 1000),
              static_cast<int>(n));

  SENSOR_FRAME f = inst->last_frame;
  if (inst->link_mode == 3) inst->last_data_time = static_cast<int64_t>(now);

  const bool wired = inst->link_mode == 1 || inst->link_mode == 2;
  const unsigned head = wired ? 3 : 2;
  bool arm_seen[2] = {false, false};
  bool central = false;
  bool finger = false;
  // Sensors whose counters this frame carries (frame_refs bits).
  uint16_t decoded = 0;

  unsigned pos = 0;
  while (pos < n) {
    // The whole header, then the whole payload, must lie inside the frame.
    if (n - pos < head) break;
    const unsigned L = data[pos + head - 2];
    if (L > n - pos - head) break;
    const uint8_t tag_byte = data[pos + head - 1];
    const int tag = tag_byte & 0x3F;
    const int device = data[pos];
    const int64_t module = wired ? static_cast<int64_t>(inst->wired_devices) - device : tag_byte >> 6;
    const uint8_t* p = data + pos + head;
    pos += head + L;

    // A device byte that names no module would index the per-module tables
    // out of range.
    if (module < 0 || module >= kModules) {
      print_debug(inst, 3, "tag %02x from device %d: no module %lld, ignored\n", tag, device,
                  static_cast<long long>(module));
      continue;
    }
    const int m = static_cast<int>(module);

    int shown = static_cast<int>(L);
    switch (tag) {
      case kTagScanResp:
        Process_Scan_Resp(inst, L, p, m);
        break;
      case kTagIrAck:
        for (unsigned i = 0; i < L; ++i) {
          if (m <= 1) {
            inst->ir_ack[p[i] % 3] = 1;
          } else {
            inst->ir_ack[m + 1] = 1;
          }
        }
        break;
      case kTagAck:
        print_debug(inst, 3, "got vibro resp %d\n", m);
        if (m >= 1) inst->ack_count[m]++;
        {
          // The slots are the client commands' and the sequencer's too.
          Udp_Guard udp;
          if (m == 2) {
            clear_vibro_slot(&inst->vibro[5]);
          } else if (m == 3) {
            clear_vibro_slot(&inst->vibro[6]);
          } else {
            for (int s = 0; s < 5; ++s) clear_vibro_slot(&inst->vibro[s]);
          }
        }
        break;
      case kTagGlove:
        if (L == kGloveLen) {
          Decode_Glove_Packet(&f, p, inst->chip_kind[0]);
          central = true;
          finger = true;
          if (f.valid) decoded |= kRefCentral | kRefFingers;
        }
        break;
      case kTagCentral:
        if (L >= kCentralLen) {
          if (L == kCentralLen + 1) {
            if (!check_byte_ok(p, kCentralLen)) break;
            shown = kCentralLen;
          }
          Decode_Central_Packet(&f, p, inst->chip_kind[0]);
          central = true;
          if (f.valid) decoded |= kRefCentral;
        }
        break;
      case kTagArm:
        if (L == kArmLen || (L == kArmLen + 1 && check_byte_ok(p, kArmLen))) {
          ARM_SAMPLE* a = &f.arm[m & 1];
          decode_arm(a, p);
          a->seen = 1;
          a->time_us = now;
          inst->arm_poll_time = 0;
          arm_seen[m & 1] = true;
          decoded |= static_cast<uint16_t>(kRefArm0 << (m & 1));
          shown = kArmLen;
        }
        break;
      case kTagBattery:
        if (L == kBatteryLen) {
          inst->battery = p[0];
          inst->v_b = le_u16(p + 1);
          inst->v_p = le_u16(p + 3);
        }
        break;
      default:
        if (tag >= kTagFinger0 && tag < kTagFinger0 + kFingers &&
            (L == kFingerLen || (L == kFingerLen + 1 && check_byte_ok(p, kFingerLen)))) {
          decode_finger(&f, tag - kTagFinger0, p);
          finger = true;
          decoded |= static_cast<uint16_t>(kRefFinger0 << (tag - kTagFinger0));
          shown = kFingerLen;
        }
        break;
    }

    if (log_wanted(inst, 8)) {
      TraceText t;
      t.add("tag %02x (%3d) : ", tag, shown);
      for (int i = 0; i < shown; ++i) t.add("%02x ", p[i]);
      print_debug(inst, 8, "%s\n", t.buf);
    }
  }

  print_debug(inst, 8, "ok %d %d , %d %d %d\n", arm_seen[0] ? 1 : 0, arm_seen[1] ? 1 : 0, central ? 1 : 0,
              finger ? 1 : 0, f.valid);

  if (central) {
    inst->temperature = f.temperature;
  } else if (!finger && inst->link_mode != 2) {
    return;
  }

  // c is the frame as decoded: it becomes the reference when it is accepted.
  const SENSOR_FRAME c = f;
  const SENSOR_FRAME& ref = inst->last_frame;

  // Records that only become their sensor's reference: the first of each
  // sensor (its counters and sums ran long before; a zero reference would
  // take the whole running sum as one frame's turn) and those of a finger
  // sensor that restarted. With a central record in the frame a restart
  // shows in the central counter, whose jump rule below drops the frame.
  uint16_t fresh = decoded & static_cast<uint16_t>(~inst->frame_refs);
  if (!central) {
    for (int i = 0; i < kFingers; ++i) {
      const uint16_t bit = static_cast<uint16_t>(kRefFinger0 << i);
      if (!(decoded & bit)) continue;
      const int16_t step = static_cast<int16_t>(c.finger_count[i] - ref.finger_count[i]);
      if (step >= kMaxSensorStep || step <= -kMaxSensorStep) fresh |= bit;
    }
  }

  // The first frame after the link missed some: when its counters lie
  // within what the jump rule below takes, the glove's sums carry the motion
  // over the gap as one step; beyond it, the gap starts new references at
  // once, rather than a run of dropped frames.
  const int32_t gap = inst->gap_frames;
  inst->gap_frames = 0;
  if (gap > 0) {
    bool bridged = true;
    if ((decoded & ~fresh) & kRefCentral) {
      bridged = static_cast<uint16_t>(c.central_count - ref.central_count) < kMaxCentralStep;
    }
    for (int i = 0; i < kFingers; ++i) {
      if (!((decoded & ~fresh) & (kRefFinger0 << i))) continue;
      bridged = bridged && !signed16_negative(static_cast<uint16_t>(c.finger_count[i] - ref.finger_count[i]));
    }
    if (!bridged) fresh |= decoded;
    print_debug(inst, 2, bridged ? "answers again after %d frames without: the glove's counters bridge them\n"
                                 : "answers again after %d frames without: new references\n",
                gap);
  }

  // The glove's counters and sums run and wrap; only their differences from
  // the reference mean anything.
  if (fresh & kRefCentral) {
    f.central_count = 0;
    for (int32_t& g : f.central_gyro) g = 0;
    f.time_us = 0;
  } else {
    f.central_count = static_cast<uint16_t>(f.central_count - ref.central_count);
    for (int k = 0; k < 3; ++k) f.central_gyro[k] = gyro_diff24(f.central_gyro[k], ref.central_gyro[k]);
    f.time_us = central_interval(inst, f.time_us, ref.time_us);
  }
  for (int i = 0; i < kFingers; ++i) {
    if (fresh & (kRefFinger0 << i)) {
      f.finger_count[i] = 0;
      for (int32_t& g : f.finger_gyro[i]) g = 0;
      continue;
    }
    f.finger_count[i] = static_cast<uint16_t>(f.finger_count[i] - ref.finger_count[i]);
    for (int k = 0; k < 3; ++k) f.finger_gyro[i][k] = gyro_diff24(f.finger_gyro[i][k], ref.finger_gyro[i][k]);
  }
  for (int a = 0; a < 2; ++a) {
    ARM_SAMPLE& s = f.arm[a];
    const ARM_SAMPLE& r = ref.arm[a];
    s.count = static_cast<uint16_t>((s.count - r.count) & kArmCountMask);
    for (int k = 0; k < 3; ++k) {
      s.gyro[k] = sign_extend(static_cast<uint32_t>(s.gyro[k]) - static_cast<uint32_t>(r.gyro[k]), 22);
    }
    // A jump this large means the module restarted: its sums start afresh.
    if ((fresh & (kRefArm0 << a)) || s.count > kArmRestart) {
      s.count = 0;
      for (int32_t& g : s.gyro) g = 0;
    }
  }

  if (log_wanted(inst, 5)) trace_differences(inst, f, ref, arm_seen);

  bool reject = f.central_count >= kMaxCentralStep;
  for (int i = 0; i < kFingers; ++i) reject = reject || signed16_negative(f.finger_count[i]);
  if (reject) {
    inst->drop_count++;
    if (inst->drop_count <= kMaxDrops) return;
    // After six jumps in a row the glove has moved on: take its counters as
    // the new reference.
    inst->prev_frame = inst->last_frame;
    inst->last_frame = c;
    inst->frame_refs |= decoded;
    inst->drop_count = 0;
    return;
  }

  // Without a central record the orientation goes on along its last step.
  const SENSOR_FRAME& prev = inst->prev_frame;
  if (!central && prev.valid && ref.valid && (prev.status & 3) == 3) {
    for (int k = 0; k < 4; ++k) f.central_quat[k] = 2.0f * ref.central_quat[k] - prev.central_quat[k];
  }

  inst->prev_frame = inst->last_frame;
  inst->last_frame = c;
  inst->frame_refs |= decoded;
  // The direct COM port hands over every record as a frame of its own, so
  // the finger, arm and battery records between two central records would
  // end every run of rejected central records: a central counter that
  // jumped (a glove that restarted) would then be dropped for good, and its
  // orientation with it. There only a frame with central data ends the run.
  if (inst->link_mode != 2 || central) inst->drop_count = 0;

  f.h_rssi = kNoSignal;
  f.g_rssi = 0;
  f.g_gain = 0;
  f.h_gain = 0;
  const int links = inst->link_count < 0 ? 0 : (inst->link_count > kMaxLinks ? kMaxLinks : inst->link_count);
  for (int k = 0; k < links; ++k) {
    const SERVER_LINK& l = inst->links[k];
    if (l.last_data_time + kSignalFresh > static_cast<int64_t>(now) && l.h_rssi > f.h_rssi) {
      f.h_rssi = l.h_rssi;
      f.h_gain = l.h_gain;
      f.g_rssi = l.g_rssi;
      f.g_gain = l.g_gain;
    }
  }

  if (inst->test_vibro != 0) return;

  if (inst->link_mode == 2) {
    // The direct COM port carries the wrist module in place of the central sensor.
    for (int k = 0; k < 3; ++k) {
      f.central_accel[k] = f.arm[0].accel[k];
      f.central_gyro[k] = f.arm[0].gyro[k];
    }
    f.valid = f.arm[0].seen;
    f.central_count = f.arm[0].count;
  }

  MOTION_DATA* motion = inst->motion;
  if (!motion) return;
  // A central record that only became the reference (the first after a gap
  // its counters do not bridge) brings none of the glove's orientation to
  // the pipeline: only one with new samples shows the glove as it is now.
  if (central && !(fresh & kRefCentral)) motion->state.central_record_time = now;
  if (inst->save_calibration != 0) {
    Process_Frame(motion, &f);
  } else {
    Process_Frame_Auto(motion, &f);
  }
}
