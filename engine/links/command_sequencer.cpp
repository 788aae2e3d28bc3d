/*
 * Fills the caller's buffer with the next records for the glove, one batch per call.
 * Prepare_Commands picks a handler by the instance's phase: finding modules, infrared patterns,
 * actuator programs, then running; nothing here leaves the running phase. The handlers keep their
 * progress in the instance (step, phase_count, ack_count, ir_ack), so a request is simply built
 * again on the next call until the counters they read have moved. Wired records are
 * [target][L][tag][L bytes], radio records [L][module * 64 + tag][L bytes]. Calls are made under
 * proc_mutex, while the vibration slots are read and emptied under Udp_Guard.
 */
#include "command_sequencer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "locks.h"
#include "text.h"

namespace {

// Record tags the sequencer sends.
constexpr uint8_t kTagEnd = 3;
// On the radio links a tag shares its byte with the module number in the top two bits, so a tag
// has to stay below 64.
constexpr uint8_t kTagScanRequest = 4;
constexpr uint8_t kTagProgram = 6;
constexpr uint8_t kTagPoll = 11;
constexpr uint8_t kTagDataRequest = 21;
constexpr uint8_t kTagKeepAlive = 23;
constexpr uint8_t kTagIrSelect = 34;
constexpr uint8_t kTagIrPattern = 36;
constexpr uint8_t kTagCentralRate = 42;

// Module kinds, the upper half of a module's version word.
constexpr uint32_t kKindHand = 5;
// For the central and arm modules, kinds with a nonzero high byte (0x103, 0x106, 0x506) set
// chip_kind to 1, the plain ones to 0.
constexpr uint32_t kKindArm = 3;
constexpr uint32_t kKindArmRaw = 0x103;
constexpr uint32_t kKindCentral = 6;
constexpr uint32_t kKindCentralRaw = 0x106;
constexpr uint32_t kKindCentralRaw5 = 0x506;

constexpr int kFingerSlots = 5;
// The vibration slot after the five fingers; the shoulder's is the next one, kWristSlot + 1.
constexpr int kWristSlot = 5;
constexpr int kActuators = 7;  // five fingers, wrist, shoulder
constexpr int kIrStepLimit = 50;
// Counts calls over the whole configuration, not per actuator: step is not reset when the next
// actuator begins.
constexpr int kConfigStepLimit = 500;
constexpr uint64_t kArmPollUs = 20000;
constexpr uint64_t kKeepAliveUs = 500000;
constexpr uint64_t kRateUs = 600000;

// Second of the last test vibration, for every instance of the process. Only
// touched under proc_mutex.
int64_t g_last_test_second = 0;

// Decides the record layout: these modes put a device number in front of the record, the others
// put the module into the tag byte.
bool wired_mode(const INSTANCE_DATA* inst) { return inst->link_mode == 1 || inst->link_mode == 2; }

uint32_t module_kind(const INSTANCE_DATA* inst, int module) { return inst->hw_info[module] >> 16; }

// The sequencer's counters run for as long as the glove does; past the top
// they start again at 0 (alternation by parity survives: the top is odd).
int32_t count_up(int32_t v) { return v < INT32_MAX ? v + 1 : 0; }

// Whether more than `us` microseconds passed since `since`. A clock that was
// set back below `since` counts as passed, so no timer stalls until the
// clock catches up.
bool passed(uint64_t now, uint64_t since, uint64_t us) { return now - since > us; }

// A device number on the wired device must fit the target byte.
bool target_ok(int64_t target) { return target >= 0 && target <= 255; }

// The batch being filled: records go in whole or not at all.
struct BATCH {
  // len is what has been filled so far, limit how far it may grow. running_radio lowers limit for
  // a while to reserve room at the end.
  uint8_t* buf = nullptr;
  int len = 0;
  int limit = 0;
};

// Clamped at 0, since a lowered limit may lie below len and the callers do arithmetic with the
// result.
int room_left(const BATCH& b) { return b.limit > b.len ? b.limit - b.len : 0; }

// On false the batch is unchanged. Callers stamp their timers after a true result, so a record
// that found no room is due again at the next call.
bool put(BATCH* b, const uint8_t* bytes, int n) {
  if (n > room_left(*b)) return false;
  memcpy(b->buf + b->len, bytes, static_cast<size_t>(n));
  b->len += n;
  return true;
}

bool put(BATCH* b, std::initializer_list<uint8_t> bytes) {
  return put(b, bytes.begin(), static_cast<int>(bytes.size()));
}

uint8_t low_byte(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Pattern bytes up to and including the first 0 or 127, all 8 when neither
// comes.
int pattern_length(const uint8_t* p) {
  // The end byte belongs to the pattern and is sent with it: 20, 5, 0 gives length 3.
  for (int i = 0; i < kVibroPatternLen; ++i)
    if (p[i] == 0 || p[i] == 127) return i + 1;
  return kVibroPatternLen;
}

// A zero first byte is what marks a slot as empty; the remaining pattern bytes may stay.
void clear_slot(VIBRO_SLOT* s) {
  s->pattern[0] = 0;
  s->hold = 0;
  s->sent = 0;
}

// The actuator that drives finger slot i (0 thumb .. 4 little).
int finger_actuator(int hand_sign, int i) {
  // The left branch mirrors the order (thumb 4, little finger 0); the other rotates it (thumb 4,
  // index 0, little finger 3). With a sign of 0 all the fingers map to actuator 0.
  if (hand_sign < 0) return 4 - i;
  if (hand_sign > 0) return (i + 4) % 5;
  return 0;
}

void to_running(INSTANCE_DATA* inst) {
  inst->phase = 3;
  inst->step = 0;
  inst->phase_count = 0;
}

// ---- phase 0: find the modules ----

void take_module_kinds(INSTANCE_DATA* inst) {
  // Turns the version words gathered in phase 0 into the sensors to expect. It only sets
  // sensor_expected flags and clears none, and an unknown kind leaves chip_kind as it was.
  for (int m = 0; m < kModules; ++m)
    print_debug(inst, 2, "Connected %08x : %016llx\n", inst->hw_info[m],
                static_cast<unsigned long long>(inst->module_id[m]));
  if (module_kind(inst, 0) == kKindHand) {
    inst->sensor_expected[0] = 1;
    for (int s = 2; s <= 7; ++s) inst->sensor_expected[s] = 1;
  }
  const uint32_t central = module_kind(inst, 1);
  if (central == kKindCentral) inst->chip_kind[0] = 0;
  if (central == kKindCentralRaw || central == kKindCentralRaw5) inst->chip_kind[0] = 1;
  // The arm modules: wrist (module 2, sensor 1) and shoulder (module 3, sensor 8).
  const int arm_sensor[2] = {1, 8};
  for (int a = 0; a < 2; ++a) {
    const uint32_t kind = module_kind(inst, 2 + a);
    const int s = arm_sensor[a];
    if (kind == kKindArm) {
      inst->sensor_expected[s] = 1;
      inst->chip_kind[s] = 0;
    } else if (kind == kKindArmRaw) {
      inst->sensor_expected[s] = 1;
      inst->chip_kind[s] = 1;
    }
  }
}

// Asks for the module numbered inst->modules until enough have answered. Leaving the phase clears
// step and modules and returns an empty batch; the next call starts phase 1.
int startup_phase(INSTANCE_DATA* inst, BATCH* b, int* count) {
  print_debug(inst, 4, "startup %d %d %d\n", 0, inst->modules, inst->step);
  inst->phase_count = 0;
  // Counting starts once a first module is there, so the wait for that one has no limit.
  if (inst->modules != 0) inst->step = count_up(inst->step);
  const int32_t step = inst->step;
  const int32_t modules = inst->modules;
  const bool wired = wired_mode(inst);
  // Three modules suffice from step 11, two after step 50, which gives slow modules time to
  // appear. A wired device is done as soon as modules exceeds wired_devices: with 3 devices, at 4.
  if ((step >= 11 && step <= 50 && modules >= 3) || (step > 50 && modules >= 2) ||
      (wired && inst->wired_devices < modules)) {
    inst->phase = 1;
    inst->step = 0;
    inst->modules = 0;
    take_module_kinds(inst);
    return 0;
  }
  if (wired) {
    if (!target_ok(modules)) return 0;
    if (!put(b, {low_byte(modules), 1, kTagScanRequest, low_byte(step)})) return 0;
  } else {
    // The sub-device bits name modules 0 to 3 only: once all four answered
    // there is no module left to ask, and a wrapped tag byte would ask
    // module 0 again and restart the discovery. The calls still count.
    if (modules < 0 || modules >= kModules) return 0;
    // The two records below take 6 + 3 bytes and go out together or not at all.
    if (room_left(*b) < 9) return 0;
    put(b, {4, kTagCentralRate, 0, 0, 0, 0});
    print_debug(inst, 5, "Set central FPS = %d %d %d %d\n", 0, 0, 0, 0);
    put(b, {1, static_cast<uint8_t>(modules * 64 + kTagScanRequest), low_byte(step + 1)});
  }
  ++*count;
  return b->len;
}

// ---- phase 1: infrared patterns ----

bool ir_module_kind(uint32_t kind) {
  return kind == kKindArm || kind == kKindCentral || kind == kKindArmRaw ||
         kind == kKindCentralRaw;
}

// Sends one pattern per call, that of the first code not yet acknowledged, and repeats it until
// its ir_ack is set or the step limit is reached.
int infrared_phase(INSTANCE_DATA* inst, BATCH* b, int* count) {
  if (wired_mode(inst)) {
    inst->phase = 2;
    return 0;
  }
  // Codes 0 to 2 belong to the finger module, 3 to the wrist, 4 to the shoulder.
  static const int kIrModule[kIrCodes] = {1, 1, 1, 2, 3};
  // A code that is unset, or whose module is not of a suitable kind, is marked acknowledged so the
  // search below passes over it.
  for (int i = 0; i < kIrCodes; ++i)
    if (inst->ir_code[i] == 0 || !ir_module_kind(module_kind(inst, kIrModule[i])))
      inst->ir_ack[i] = 1;
  int i = 0;
  while (i < kIrCodes && inst->ir_ack[i] != 0) ++i;

  uint8_t rec[3 + 2 + kIrPatternLen];
  int n = 0;
  if (i < 3) {
    rec[n++] = kIrPatternLen;
    rec[n++] = 1 * 64 + kTagIrPattern;
    n += Build_IR_Pattern(i, inst->ir_code[i], rec + n);
  } else if (i < kIrCodes) {
    // Code 3 goes to module 2 and code 4 to module 3. The select record and the pattern record
    // share one buffer, so they enter the batch together.
    const int s = i - 1;
    rec[n++] = 1;
    rec[n++] = static_cast<uint8_t>(s * 64 + kTagIrSelect);
    rec[n++] = 0x85;
    rec[n++] = kIrPatternLen;
    rec[n++] = static_cast<uint8_t>(s * 64 + kTagIrPattern);
    n += Build_IR_Pattern(0, inst->ir_code[i], rec + n);
  }
  if (n > 0 && put(b, rec, n)) ++*count;
  // The step counts even when the record found no room, so the phase ends after at most 51 calls.
  // With all the codes acknowledged, i equals kIrCodes and it ends at once.
  inst->step = count_up(inst->step);
  if (inst->step > kIrStepLimit || i >= kIrCodes) {
    inst->phase = 2;
    inst->step = 0;
  }
  return b->len;
}

// ---- phase 2: actuator programs ----

int configure_phase(INSTANCE_DATA* inst, BATCH* b, int* count) {
  // phase_count is the actuator being set up, and ack_count of its module selects the program: the
  // short one first, then the long one from the second acknowledgement on an arm module and from
  // the first on the central one. The fourth acknowledgement moves to the next actuator.
  const int32_t m = inst->phase_count;
  if (m < 0 || m >= kActuators) {
    to_running(inst);
    return 0;
  }
  const int module = m < 5 ? 1 : (m == 5 ? 2 : 3);
  if (inst->ack_count[module] > 3) {
    // The five finger actuators share module 1, so without this reset the next finger would count
    // as acknowledged already.
    inst->ack_count[module] = 0;
    inst->phase_count = m + 1;
    return 0;
  }
  const uint32_t kind = module_kind(inst, module);
  // The actuator number sits in the top three bits: for actuator 2, e is 64 and e + 0x1A is 90.
  const uint8_t e = static_cast<uint8_t>(m * 32);
  const int32_t c = inst->ack_count[module];
  uint8_t prog[10];
  int n = 0;
  if (kind == kKindArm || kind == kKindArmRaw) {
    if (c < 2) {
      const uint8_t p[] = {0x41, 0x80};
      n = sizeof p;
      memcpy(prog, p, sizeof p);
    } else {
      const uint8_t p[] = {0x41, 0x00, 0x1A, 0xFF, 0x04, 0x46, 0x00, 0x1D, 0x00};
      n = sizeof p;
      memcpy(prog, p, sizeof p);
    }
  } else if (kind == kKindCentral || kind == kKindCentralRaw || kind == kKindCentralRaw5) {
    if (c < 1) {
      const uint8_t p[] = {0x3F, static_cast<uint8_t>(e + 1), 0x80};
      n = sizeof p;
      memcpy(prog, p, sizeof p);
    } else {
      const uint8_t p[] = {0x3F,
                           static_cast<uint8_t>(e + 1),
                           0x00,
                           static_cast<uint8_t>(e + 0x1A),
                           0xFF,
                           static_cast<uint8_t>(e + 0x04),
                           0x46,
                           0x00,
                           static_cast<uint8_t>(e + 0x1D),
                           0x00};
      n = sizeof p;
      memcpy(prog, p, sizeof p);
    }
  }
  const bool wired = wired_mode(inst);
  // Device numbers run opposite to module numbers: with 3 wired devices, module 1 is device 2 and
  // module 3 is device 0.
  const int64_t target = static_cast<int64_t>(inst->wired_devices) - module;
  // A module that is not there, or that no device number reaches, ends the
  // configuration.
  if (n == 0 || (wired && !target_ok(target))) {
    to_running(inst);
    return 0;
  }
  inst->step = count_up(inst->step);
  if (inst->step > kConfigStepLimit) {
    to_running(inst);
    return 0;
  }
  // Sized for the wired header of three bytes; the radio header takes two.
  uint8_t rec[3 + sizeof prog];
  int r = 0;
  if (wired) {
    rec[r++] = low_byte(target);
    rec[r++] = static_cast<uint8_t>(n);
    rec[r++] = kTagProgram;
  } else {
    char text[3 * sizeof prog + 1];
    format_hex_bytes(text, sizeof text, prog, static_cast<size_t>(n));
    print_debug(inst, 2, "Send vibro %d %d= %s\n", inst->step, m, text);
    rec[r++] = static_cast<uint8_t>(n);
    rec[r++] = static_cast<uint8_t>(module * 64 + kTagProgram);
  }
  memcpy(rec + r, prog, static_cast<size_t>(n));
  if (put(b, rec, r + n)) ++*count;
  return b->len;
}

// ---- phase 3: running ----

// The finger record behind a target byte: [target][L][6][program].
bool put_wired_fingers(INSTANCE_DATA* inst, BATCH* b, int64_t target) {
  // The checks come before the build because Build_Vibro_Command empties the slots it takes; a
  // refusal afterwards would lose those patterns.
  if (!target_ok(target) || room_left(*b) < 1 + 2) return false;
  const int n = Build_Vibro_Command(inst, b->buf + b->len + 1, room_left(*b) - 1);
  if (n == 0) return false;
  b->buf[b->len] = low_byte(target);
  b->len += 1 + n;
  return true;
}

int running_com(INSTANCE_DATA* inst, BATCH* b, int* count) {
  inst->connect_state = 2;
  inst->step = count_up(inst->step);
  // The poll alternates between devices 1 and 0 with the parity of step.
  put(b, {static_cast<uint8_t>(inst->step & 1), 2, kTagPoll, 0x3C, 0x32});
  if (put_wired_fingers(inst, b, static_cast<int64_t>(inst->wired_devices) - 1)) *count = 1;
  return b->len;
}

// Works down the device numbers. With 3 devices it polls 3, sends the finger program or a due
// keep-alive to 2, then polls 1 and 0.
int running_usb(INSTANCE_DATA* inst, BATCH* b, int* count) {
  inst->connect_state = 2;
  const int64_t devices = inst->wired_devices;
  if (target_ok(devices)) {
    const uint8_t t = low_byte(devices);
    const bool ok = inst->imu_flag != 0 ? put(b, {t, 1, kTagPoll, low_byte(inst->imu_flag)})
                                        : put(b, {t, 0, kTagPoll});
    if (ok) *count += 8;
  }
  if (put_wired_fingers(inst, b, devices - 1)) {
    ++*count;
  } else {
    const uint64_t now = microtime();
    if (target_ok(devices - 1) && passed(now, inst->keepalive_time, kKeepAliveUs) &&
        put(b, {low_byte(devices - 1), 0, kTagKeepAlive}))
      inst->keepalive_time = now;
  }
  // The start is capped at 255, the highest number a target byte holds, and the loop ends at the
  // first poll that does not fit.
  for (int64_t n = std::min<int64_t>(devices - 2, 255); n >= 0; --n) {
    if (!put(b, {low_byte(n), 0, kTagPoll})) break;
    ++*count;
  }
  return b->len;
}

// Builds the batch in order of precedence: test vibration, arm module, fingers or keep-alive, then
// the end record or the data request. What comes later gets the room that is left.
int running_radio(INSTANCE_DATA* inst, BATCH* b, int* count) {
  const bool ble = inst->link_mode == 3;
  // The end record always gets its place, however full the batch is.
  const int end_room = inst->end_request ? 2 : 0;
  const int limit = b->limit;
  b->limit = limit >= end_room ? limit - end_room : 0;

  if (inst->test_vibro != 0) {
    const int64_t second = wall_seconds();
    if (second != g_last_test_second) {
      // Walks through the five actuators, one per second. Adding 5 keeps the remainder positive
      // for a negative clock: -1 gives 4.
      const uint8_t k = static_cast<uint8_t>(((second % 5) + 5) % 5);
      const uint8_t k32 = static_cast<uint8_t>(k * 32);
      if (put(b, {8, 1 * 64 + kTagProgram, 0x01, static_cast<uint8_t>(k32 + 1), 0x00,
                  static_cast<uint8_t>(k32 + 4), static_cast<uint8_t>(118 + k), 0x00,
                  static_cast<uint8_t>(k32 + 12), 0x01}))
        g_last_test_second = second;
    }
  }

  inst->step = count_up(inst->step);

  // One arm module per turn: the shoulder on odd turns when it is there.
  int arm = -1;
  if (inst->hw_info[3] != 0 && (inst->poll_counter & 1) != 0) {
    arm = 1;
  } else if (inst->hw_info[2] != 0) {
    arm = 0;
  }
  if (arm >= 0) {
    // Returns 0 and keeps the slot when the pattern does not fit, so len can be advanced without a
    // check.
    b->len += Build_Vibro_Request(inst, b->buf + b->len, arm, room_left(*b));
    const uint64_t now = microtime();
    if (passed(now, inst->arm_poll_time, kArmPollUs)) {
      bool polled = true;
      // Over Bluetooth LE no poll is written, yet the turn still counts, so that the two arm
      // modules take turns with their vibrations.
      if (!ble) {
        polled = arm == 1 ? put(b, {0, 3 * 64 + kTagPoll})
                          : put(b, {2, 2 * 64 + kTagPoll, 0x96, 0x05});
      }
      if (polled) {
        inst->poll_counter = count_up(inst->poll_counter);
        inst->arm_poll_time = now;
      }
    }
  }

  const int vibro_limit = ble ? kBleWriteMax : kRadioVibroRoom;
  // The vibration limit covers the whole batch, so what is already in it is subtracted: with a
  // limit of 20 and 13 bytes used, 7 are left, or fewer if the batch has less room.
  const int finger_room = std::min(room_left(*b), std::max(vibro_limit - b->len, 0));
  const int finger = Build_Vibro_Command(inst, b->buf + b->len, finger_room);
  b->len += finger;
  if (finger == 0) {
    const uint64_t now = microtime();
    if (passed(now, inst->keepalive_time, kKeepAliveUs) && put(b, {0, 1 * 64 + kTagKeepAlive})) {
      ++*count;
      inst->keepalive_time = now;
    }
    if (ble && passed(now, inst->rate_time, kRateUs) &&
        put(b, {4, kTagCentralRate, 0x55, 0x03, 0x46, 0x32})) {
      ++*count;
      inst->rate_time = now;
      print_debug(inst, 2, "Set central FPS = %d %d %d %d\n", 85, 3, 70, 50);
    }
  }

  // Gives back the reserved two bytes, which the end record then takes; no data request follows
  // it.
  b->limit = limit;
  if (inst->end_request) {
    put(b, {0, kTagEnd});
    return b->len;
  }
  if (!ble) {
    const uint8_t imu = low_byte(inst->imu_flag);
    if (inst->hand_kind == kHandKindManga) {
      put(b, {2, kTagPoll, imu, 1});
    } else if (inst->imu_flag != 0) {
      put(b, {1, kTagDataRequest, imu});
    } else {
      put(b, {0, kTagDataRequest});
    }
  }
  return b->len;
}

}  // namespace

// Returns the bytes written, 0 for nothing to send. Go by that and not by *count: a radio batch
// that holds just a data request has a count of 0.
int Prepare_Commands(INSTANCE_DATA* inst, uint8_t* buf, int cap, int* count) {
  int dummy = 0;
  if (!count) count = &dummy;
  *count = 0;
  if (!inst || !buf || cap <= 0) return 0;
  print_debug(inst, 7, "prepare commands for %d %d\n", inst->phase, inst->step);
  if (inst->link_mode < 0 || inst->link_mode > 3) return 0;

  BATCH b;
  b.buf = buf;
  b.limit = cap;
  // Bluetooth LE writes a batch in one go or not at all: outside the
  // infrared phase, whose records can never fit, a batch stays within one
  // write so that nothing taken from a queue is dropped with it.
  if (inst->link_mode == 3 && inst->phase != 1) b.limit = std::min(cap, kBleWriteMax);

  switch (inst->phase) {
    case 0:
      return startup_phase(inst, &b, count);
    case 1:
      return infrared_phase(inst, &b, count);
    case 2:
      return configure_phase(inst, &b, count);
    case 3:
      if (inst->link_mode == 2) return running_com(inst, &b, count);
      if (inst->link_mode == 1) return running_usb(inst, &b, count);
      return running_radio(inst, &b, count);
    default:
      return 0;
  }
}

// Joins the waiting finger patterns into one program, [L][tag][program]. Slots that do not fit
// stay filled for a later call. With 20 bytes of room the program may take 18: a first pattern of
// 8 bytes needs 12, and a second one would make 23, so it waits.
int Build_Vibro_Command(INSTANCE_DATA* inst, uint8_t* out, int room) {
  if (!inst || !out || room <= 2) return 0;
  // The length byte caps the program at 255 bytes; five fingers take 56.
  const int max_program = std::min(room - 2, 255);
  uint8_t* prog = out + 2;
  int n = 0;
  {
    // Held from reading a slot to clearing it, so a pattern stored in between cannot be wiped
    // unsent.
    Udp_Guard udp;
    for (int i = 0; i < kFingerSlots; ++i) {
      VIBRO_SLOT* s = &inst->vibro[i];
      if (s->pattern[0] == 0) continue;
      const int act = finger_actuator(inst->hand_sign, i);
      const int plen = pattern_length(s->pattern);
      // The lead byte 0x3F is charged to the first finger alone; the others cost their pattern
      // plus 3.
      const int part = (n == 0 ? 1 : 0) + 1 + plen + 2;
      if (n + part > max_program) break;
      if (n == 0) prog[n++] = 0x3F;
      prog[n++] = static_cast<uint8_t>(act * 32 + 4);
      memcpy(prog + n, s->pattern, static_cast<size_t>(plen));
      n += plen;
      prog[n++] = static_cast<uint8_t>(act * 32 + 12);
      prog[n++] = 1;
      clear_slot(s);
    }
  }
  if (n == 0) return 0;
  out[0] = static_cast<uint8_t>(n);
  out[1] = wired_mode(inst) ? kTagProgram : 1 * 64 + kTagProgram;
  return n + 2;
}

// The radio counterpart for one arm module: which 0 is slot 5 on module 2, which 1 is slot 6 on
// module 3. A pattern of 8 bytes makes a record of 13.
int Build_Vibro_Request(INSTANCE_DATA* inst, uint8_t* out, int which, int room) {
  if (!inst || !out || (which != 0 && which != 1)) return 0;
  int len = 0;
  {
    Udp_Guard udp;
    VIBRO_SLOT* s = &inst->vibro[kWristSlot + which];
    if (s->pattern[0] != 0) {
      const int plen = pattern_length(s->pattern);
      const int n = 1 + plen + 2;
      if (n + 2 <= room) {
        out[0] = static_cast<uint8_t>(n);
        out[1] = static_cast<uint8_t>((2 + which) * 64 + kTagProgram);
        out[2] = 0x44;
        memcpy(out + 3, s->pattern, static_cast<size_t>(plen));
        out[3 + plen] = 0x0C;
        out[4 + plen] = 1;
        len = n + 2;
        clear_slot(s);
      }
    }
  }
  if (len > 0) print_debug(inst, 3, "send vibro req to %d (%d)\n", which, 0);
  return len;
}

// Writes 43 bytes (9 head, 32 data, 2 tail) with no size check, so out must have that room. Only
// the low 12 bits of code are used.
int Build_IR_Pattern(int index, int code, uint8_t* out) {
  if (!out) return 0;
  const uint32_t c = static_cast<uint32_t>(code) & 0xFFF;
  uint32_t w = 0;
  uint32_t all = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t nibble = (c >> (4 * k)) & 0xF;
    const uint32_t parity = (nibble ^ (nibble >> 1) ^ (nibble >> 2) ^ (nibble >> 3)) & 1;
    // Each nibble becomes a group of five bits with an even number of ones. Code 0x123 gives the
    // groups 3, 18 and 17, so w is 0x4643.
    w |= (nibble | (parity << 4)) << (5 * k);
    all ^= parity;
  }
  // The top bit is the parity of the three parity bits: 0 for code 0x123, 1 for code 0x001, whose
  // word is 0x8011.
  w |= all << 15;
  const uint8_t head[] = {0x64, 0x00, 0xFF, 0xFF, 0x00, 0x80, low_byte(index), 0xD1, 0x88};
  int n = 0;
  for (uint8_t h : head) out[n++] = h;
  // Lowest bit first, two bytes per bit.
  for (int k = 0; k < 16; ++k) {
    out[n++] = ((w >> k) & 1) != 0 ? 0x54 : 0x08;
    out[n++] = 0x88;
  }
  out[n++] = 0xD1;
  out[n++] = 0x00;
  return n;
}
