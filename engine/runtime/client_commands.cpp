#include "client_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "alignment.h"
#include "ble_link.h"
#include "client_service.h"
#include "clock.h"
#include "config.h"
#include "engine_log.h"
#include "instance_records.h"
#include "json_reader.h"
#include "le_bytes.h"
#include "locks.h"
#include "motion_records.h"
#include "numtext.h"
#include "process.h"
#include "radio_link.h"
#include "text.h"

namespace {

using Guard = std::lock_guard<RecursiveLock>;

// Text values read into fixed buffers: the type names, keyword names and
// values, the small numbers.
constexpr int kValueSize = 100;
constexpr int kVibroCodes = 8;
// Every code read lands in the pattern, and the pattern reads no code past them.
static_assert(kVibroCodes == kVibroPatternLen);
constexpr int kStepMs = 150;
constexpr int kPatternBase = 62;
constexpr int kMaxStrength = 5;
// Hexadecimal text of a native record: two digits a byte, and room for one
// more character so that a text too long for the record is seen, not cut.
constexpr int kNativeHexSize = 2 * kNativeDataLen + 2;
constexpr int kNativeHmdLen = 360;
// The headset position in a native headset record: three floats x, y, z.
constexpr int kNativeHmdPosOffset = 24;
constexpr uint64_t kNativeFreshUs = 1000000;

// A request a client has the instance forward to the connector takes a
// connector link from the glove's cycle for as long as it waits for its
// answer, and a scan the dongle's radio. While a glove is on the link (being
// connected or running), one goes at a time, and after each the glove has
// the links to itself for kForwardRestFactor times as long as the request
// held them, at least kForwardRestMinUs: it keeps three quarters of the time
// or more, however fast clients send. A request in between is answered busy
// at once.
constexpr uint64_t kForwardRestMinUs = 1000000;
constexpr uint64_t kForwardRestFactor = 3;

const char kBusyAnswer[] = "{\"type\":\"error\",\"txt\":\"busy\"}";
const char kBleAdapters[] = "{\"type\":\"adapters_list\",\"data\":[{\"16\":\"BLE\"}]}";

// The Bluetooth LE scan of link mode 3, which answers the clients itself.
// Returns 1 when it ran, 0 when it could not.
int ble_scan_request(INSTANCE_DATA* inst, int64_t scan_ms) { return Scan_BLE(inst, scan_ms); }

// A request to the connector over the link's command channel. The wait for
// the answer must not hold proc_mutex. Returns the length of the answer in
// `answer`, or 0 when there is none.
int connector_request(INSTANCE_DATA* inst, const char* line, int64_t timeout_ms, char* answer, int cap) {
  const int ms = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms);
  if (!Exec_Link_JSON(inst, line, answer, cap, ms)) {
    answer[0] = 0;
    return 0;
  }
  return static_cast<int>(strlen(answer));
}

// A number as strtod reads it in the C locale; no number reads as 0. False
// when the number is not finite (nan, inf, or an overflow): such a message
// is refused.
bool read_finite(const char* text, double* out) {
  NumStatus st = read_leading_double(text, out);
  if (st == kNumRange || st == kNumNotFinite || !std::isfinite(*out)) return false;
  return true;
}

// Reads up to n numbers "a,b,c,..." as a scan of "%lf,%lf,..." does: reading
// stops at the first value or comma that is not there, and values not read
// keep what v held. False when a number read is not finite.
bool read_number_list(const char* text, double* v, int n) {
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      if (*p != ',') break;
      ++p;
    }
    char* end = nullptr;
    double x = strtod_l(p, &end, c_numeric_locale());
    if (end == p) break;
    if (!std::isfinite(x)) return false;
    v[i] = x;
    p = end;
  }
  return true;
}

// The lines a client can repeat at will, and the counts that stand for the
// repeats their bounds hold back (CLIENT_LOG).
const char kNumbersCount[] = "pose messages refused %d more times: a number is not finite\n";
const char kDisconnectCount[] = "Get request for disconnect %d more times\n";
const char kForwardCount[] = "request not forwarded %d more times: not printable ASCII\n";
constexpr int kClientLineLevel = 1;

// A pose message refused; bounded by the client's record when there is one.
void log_refused(INSTANCE_DATA* inst, LOG_BOUND* numbers, const char* type) {
  if (!numbers) {
    print_debug(inst, kClientLineLevel, "%s refused: a number is not finite\n", type);
    return;
  }
  print_client_bounded(inst, kClientLineLevel, numbers, &inst->clients_log.numbers, kNumbersCount,
                       "%s refused: a number is not finite\n", type);
}

// Value of a quoted key in line, or empty; the position behind it, 0 when absent.
int read_value(const char* line, const char* quoted_key, char (&buf)[kValueSize]) {
  return x_json(line, quoted_key, buf, kValueSize - 1);
}

// Checks that text is whole pairs of hexadecimal digits, at most max_bytes of
// them; returns the byte count or -1.
int hex_length(const char* text, int max_bytes) {
  const size_t len = strlen(text);
  if (len % 2 != 0 || len / 2 > static_cast<size_t>(max_bytes)) return -1;
  for (size_t i = 0; i < len; ++i) {
    if (hex_digit(static_cast<unsigned char>(text[i])) < 0) return -1;
  }
  return static_cast<int>(len / 2);
}

// Decodes n bytes from text that hex_length has checked.
void hex_decode(const char* text, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(hex_digit(static_cast<unsigned char>(text[2 * i])) << 4 |
                                  hex_digit(static_cast<unsigned char>(text[2 * i + 1])));
  }
}

int actuator_by_name(const char* name) {
  static const char* const kNames[kVibroSlots] = {"thumb", "index",  "middle",  "third",
                                                  "little", "wrist", "shoulder"};
  for (int i = 0; i < kVibroSlots; ++i) {
    if (text_equal_nocase(name, kNames[i])) return i;
  }
  return -1;
}

bool vibro_for_this_glove(const INSTANCE_DATA* inst, const char* dst) {
  if (dst[0] == 0) return true;
  if (text_equal_nocase(dst, inst->mac_typed) || text_equal_nocase(dst, inst->mac_text)) return true;
  if (strcmp(dst, "lh") == 0 && inst->hand_sign == -1) return true;
  if (strcmp(dst, "rh") == 0 && inst->hand_sign == 1) return true;
  return false;
}

void store_vibration(INSTANCE_DATA* inst, const VIBRO_CMD& cmd) {
  // The sequencer reads the slots under udp_mutex; proc_mutex is already held.
  Udp_Guard udp;
  VIBRO_SLOT& slot = inst->vibro[cmd.actuator];
  memcpy(slot.pattern, cmd.pattern, sizeof slot.pattern);
  slot.hold = 0;
  slot.sent = 0;
}

// Whether a client's request may go to the connector now (see
// kForwardRestMinUs); when it may, it counts as under way until
// end_forward_turn. A clock set back ends the glove's turn.
bool take_forward_turn(INSTANCE_DATA* inst, uint64_t now) {
  Guard g(proc_mutex);
  const bool glove_on_link = inst->connect_state != 0;
  const bool glove_rests = now >= inst->forward_rest_from && now - inst->forward_rest_from < inst->forward_rest_us;
  if (glove_on_link && (inst->forward_busy > 0 || glove_rests)) {
    print_debug(inst, 5, "request not forwarded: the glove's turn on the link\n");
    return false;
  }
  ++inst->forward_busy;
  return true;
}

void end_forward_turn(INSTANCE_DATA* inst, uint64_t started) {
  const uint64_t now = microtime();
  const uint64_t held = now > started ? now - started : 0;
  Guard g(proc_mutex);
  --inst->forward_busy;
  inst->forward_rest_from = now;
  inst->forward_rest_us = std::max(kForwardRestMinUs, kForwardRestFactor * held);
}

// Passes a client's request on to the connector and its answer to the
// clients, or "busy" when there is none to the client that asked alone: a
// client that floods requests must not flood the others with its answers. The answer lives on this thread's stack:
// the wait for it does not hold proc_mutex, so another request may run
// meanwhile, unless a glove is on the link.
void answer_from_connector(INSTANCE_DATA* inst, const CLIENT_ID& requester, const char* line, int64_t timeout_ms) {
  if (!Link_Line_Forwardable(line)) {
    // The connector would take it as something else than the client sent;
    // the line that says so is the client's to bound.
    {
      Guard g(proc_mutex);
      if (CLIENT_ENTRY* c = Client_Entry(inst, requester)) {
        print_client_bounded(inst, kClientLineLevel, &c->log.forward, &inst->clients_log.forward, kForwardCount,
                             "request not forwarded: not printable ASCII within %d characters\n", kConnectorLineMax);
      }
    }
    Send_To_Client(inst, requester, kBusyAnswer);
    return;
  }
  const uint64_t started = microtime();
  if (!take_forward_turn(inst, started)) {
    Send_To_Client(inst, requester, kBusyAnswer);
    return;
  }
  char answer[kLinkAnswerSize];
  const int len = connector_request(inst, line, timeout_ms, answer, kLinkAnswerSize - 1);
  end_forward_turn(inst, started);
  const bool answered = len > 0;
  if (!answered) {
    Send_To_Client(inst, requester, kBusyAnswer);
    return;
  }
  answer[len < kLinkAnswerSize - 1 ? len : kLinkAnswerSize - 1] = 0;
  Send_To_Clients(inst, answer, kClientCommand);
}

void answer_scan(INSTANCE_DATA* inst, const DEFERRED_REQUEST& r) {
  if (r.link_mode != 3) {
    answer_from_connector(inst, r.requester, r.line, Scan_Answer_Timeout_Ms(r.scan_ms));
  } else if (!ble_scan_request(inst, Scan_Time_Ms(r.scan_ms))) {
    Send_To_Client(inst, r.requester, kBusyAnswer);
  }
}

void answer_adapters(INSTANCE_DATA* inst, const DEFERRED_REQUEST& r) {
  if (r.link_mode != 3) {
    answer_from_connector(inst, r.requester, r.line, kAdaptersTimeoutMs);
  } else {
    Send_To_Clients(inst, kBleAdapters, kClientCommand);
  }
}

// The pose message handlers take the line's top-level type, its first
// "type" as find_json_tag sees it, which Process_Client_JSON has read
// already. Each returns as its Process_ form does.

int orientation_message(INSTANCE_DATA* inst, const char* line, const char* type, LOG_BOUND* numbers) {
  if (strcmp(type, "orientation") != 0) return 0;
  char buf[kJsonTagSize];
  char kind[kJsonTagSize];
  if (!find_json_tag(line, "data:type", kind, "11")) return 0;
  MOTION_DATA* m = inst->motion;

  if (strcmp(kind, "hmd") == 0) {
    static const char* const kPaths[3] = {"data:px", "data:py", "data:pz"};
    double p[3] = {};
    for (int i = 0; i < 3; ++i) {
      if (find_json_tag(line, kPaths[i], buf, "11") && !read_finite(buf, &p[i])) {
        log_refused(inst, numbers, "orientation");
        return 1;
      }
    }
    m->hmd_pos.set(p[0], p[2], p[1]);
    return 1;
  }

  if (strcmp(kind, "RightHand") == 0) {
    double v[7] = {1, 0, 0, 0, 0, 0, 0};
    const bool has_pose = find_json_tag(line, "data:hs", buf, "11") != 0;
    if (has_pose && !read_number_list(buf, v, 7)) {
      log_refused(inst, numbers, "orientation");
      return 1;
    }
    if (find_json_tag(line, "data:cf", buf, "11")) {
      m->controller_flag = text_equal_nocase(buf, "false") ? 0 : 1;
    }
    if (has_pose && m->controller_flag) {
      S_QUAT q;
      q.w = v[0];
      q.x = v[1];
      q.y = v[2];
      q.z = v[3];
      S_VECT pos;
      pos.set(v[4], v[6], v[5]);
      Align_To_Controller(m, &q, &pos);
    }
    return 1;
  }
  return 1;
}

int wrist_quat_message(INSTANCE_DATA* inst, const char* line, const char* type, LOG_BOUND* numbers) {
  if (strcmp(type, "wrist_quat") != 0) return 0;
  char buf[kJsonTagSize];
  if (!find_json_tag(line, "data", buf, "1")) return 0;
  MOTION_DATA* m = inst->motion;
  double v[5] = {1, 0, 0, 0, m->state.yaw_correction};
  if (!read_number_list(buf, v, 5)) {
    log_refused(inst, numbers, "wrist_quat");
    return 1;
  }
  m->ext_wrist_quat.w = v[0];
  m->ext_wrist_quat.x = v[1];
  m->ext_wrist_quat.y = v[2];
  m->ext_wrist_quat.z = v[3];
  m->state.yaw_correction = v[4];
  return 1;
}

int native_hex_message(INSTANCE_DATA* inst, const char* line, const char* type, LOG_BOUND* numbers) {
  NATIVE_RECORD* record;
  if (strcmp(type, "oculus_native_hmd_hex") == 0) {
    record = &inst->native_hmd;
  } else if (strcmp(type, "oculus_native_hand_hex") == 0) {
    record = &inst->native_hand;
  } else {
    return 0;
  }
  char value[kValueSize];
  read_value(line, "\"glove\"", value);
  int side;
  if (strcmp(value, "rh") == 0) {
    side = 1;
  } else if (strcmp(value, "lh") == 0) {
    side = -1;
  } else {
    return 0;
  }
  if (side != inst->hand_sign) return 0;

  char hex[kNativeHexSize];
  x_json(line, "\"data\"", hex, kNativeHexSize - 1);
  const int n = hex_length(hex, kNativeDataLen);
  if (n < 0) return 0;

  MOTION_DATA* m = inst->motion;
  const bool is_hmd = record == &inst->native_hmd;
  const bool has_position = is_hmd && n == kNativeHmdLen;
  const uint64_t now = microtime();
  float position[3] = {};
  if (has_position) {
    // The headset position must be finite before anything is stored.
    uint8_t bytes[sizeof position];
    hex_decode(hex + 2 * kNativeHmdPosOffset, bytes, static_cast<int>(sizeof bytes));
    for (int i = 0; i < 3; ++i) {
      position[i] = le_f32(bytes + 4 * i);
      if (!std::isfinite(position[i])) {
        log_refused(inst, numbers, "oculus_native_hmd_hex");
        return 1;
      }
    }
  }

  hex_decode(hex, record->data, n);
  record->len = n;
  record->time_us = now;

  if (!is_hmd) {
    Align_To_Native_Hand(m);
    return 1;
  }
  // Only a record that is still fresh moves the headset: the clock may have
  // been set since `now` was taken.
  if (has_position && microtime() - now <= kNativeFreshUs) {
    m->hmd_pos.set(position[0], position[2], position[1]);
  }
  return 1;
}

int hand_pose_message(INSTANCE_DATA* inst, const char* line, const char* type, LOG_BOUND* numbers) {
  if (strcmp(type, "unreal_oculus_hand_tracking") != 0) return 0;
  static const char* const kKeys[7] = {"\"x\"", "\"y\"", "\"z\"", "\"qx\"", "\"qy\"", "\"qz\"", "\"qw\""};
  char value[kValueSize];
  double v[7] = {};
  for (int i = 0; i < 7; ++i) {
    if (read_value(line, kKeys[i], value) != 0 && !read_finite(value, &v[i])) {
      log_refused(inst, numbers, "unreal_oculus_hand_tracking");
      return 1;
    }
  }
  MOTION_DATA* m = inst->motion;
  m->hand_pose_pos.set(v[0], v[1], v[2]);
  m->hand_pose.x = v[3];
  m->hand_pose.y = v[4];
  m->hand_pose.z = v[5];
  m->hand_pose.w = v[6];
  m->hand_pose_time = microtime();
  Align_To_Hand_Pose(m);
  return 1;
}

// The public forms read the type themselves.
int with_type(const char* line, INSTANCE_DATA* inst,
              int (*handle)(INSTANCE_DATA*, const char*, const char*, LOG_BOUND*)) {
  char type[kValueSize];
  read_value(line, "\"type\"", type);
  return handle(inst, line, type, nullptr);
}

}  // namespace

int64_t Scan_Time_Ms(int64_t requested_ms) {
  if (requested_ms < 1) return 1;
  return requested_ms < kScanTimeoutMaxMs ? requested_ms : kScanTimeoutMaxMs;
}

int64_t Scan_Answer_Timeout_Ms(int64_t requested_ms) {
  return Scan_Time_Ms(requested_ms) + kScanAnswerGraceMs;
}

namespace {

void process_command(INSTANCE_DATA* inst, int index, const char* line, DEFERRED_REQUEST* req) {
  CLIENT_ENTRY& client = inst->clients[index];
  client.last_time = wall_seconds();
  print_debug(inst, 5, "in %d: %s\n", index, line);
  const int32_t old_flags = client.flags;
  client.flags |= kClientCommand;

  char type[kValueSize];
  const int behind_type = read_value(line, "\"type\"", type);
  const char* rest = line + behind_type;

  if (strcmp(type, "disconnect") == 0 && inst->daemon < 2) {
    print_client_bounded(inst, kClientLineLevel, &client.log.disconnect, &inst->clients_log.disconnect,
                         kDisconnectCount, "Get request for disconnect (%d)\n", inst->end_request);
    inst->end_request = 1;
    client.flags = 0;
    inst->connect_request = 0;
    return;
  }
  LOG_BOUND* numbers = &client.log.numbers;
  if (orientation_message(inst, line, type, numbers) || wrist_quat_message(inst, line, type, numbers)) return;
  if (strcmp(type, "exit") == 0 && inst->daemon == 0) {
    req->kind = kDeferExit;
    return;
  }
  if (native_hex_message(inst, line, type, numbers)) {
    client.flags |= kClientNative;
    return;
  }
  if (hand_pose_message(inst, line, type, numbers)) return;

  if (strcmp(type, "raw") == 0) {
    client.flags |= kClientRaw;
    return;
  }
  if (strcmp(type, "mirror") == 0) {
    client.flags |= kClientMirror;
    return;
  }
  if (strcmp(type, "position") == 0) return;
  if (strcmp(type, "connect") == 0) {
    inst->connect_request = 1;
    inst->end_request = 0;
    if (!inst->mac_bound) {
      // The address bytes stay: the links connect the glove found last by
      // them, and search only when no glove was ever found.
      inst->mac_text[0] = 0;
      inst->mac_typed[0] = 0;
    }
    return;
  }
  if (strcmp(type, "scan") == 0) {
    char value[kValueSize];
    int64_t ms = 1000;
    if (read_value(rest, "\"timeout\"", value) != 0) read_leading_int64(value, &ms);
    if (ms >= 1) {
      req->kind = kDeferScan;
      req->line = line;
      req->scan_ms = ms;
      req->link_mode = inst->link_mode;
      req->requester = Client_Id(inst, index);
      return;
    }
  } else if (strcmp(type, "adapters") == 0) {
    req->kind = kDeferAdapters;
    req->line = line;
    req->link_mode = inst->link_mode;
    req->requester = Client_Id(inst, index);
    return;
  } else if (strcmp(type, "configure") == 0) {
    char param[kValueSize], value[kValueSize];
    read_value(rest, "\"param\"", param);
    read_value(rest, "\"value\"", value);
    char keyword_line[2 * kValueSize];
    format_text(keyword_line, sizeof keyword_line, "%s %s", param, value);
    Set_Client_Keyword(inst, keyword_line, param, value, &client.log);
    return;
  }

  VIBRO_CMD cmd;
  if (!Parse_Vibration(line, &cmd)) return;
  if (vibro_for_this_glove(inst, cmd.dst)) {
    print_debug(inst, 3, "get vibro %s\n", line);
    store_vibration(inst, cmd);
  } else if (!(old_flags & kClientMirror)) {
    Send_Mirror(inst, line);
  }
}

}  // namespace

void Run_Deferred_Request(INSTANCE_DATA* inst, DEFERRED_REQUEST* req) {
  const DEFERRED_REQUEST r = *req;
  *req = DEFERRED_REQUEST{};
  switch (r.kind) {
    case kDeferScan:
      answer_scan(inst, r);
      break;
    case kDeferAdapters:
      answer_adapters(inst, r);
      break;
    case kDeferExit:
      // Other threads may still be running: the process ends without
      // destroying anything under them, its log on disk.
      print_debug(inst, 1, "exit request\n");
      process_exit_now(0);
    default:
      break;
  }
}

void Process_Client_JSON(INSTANCE_DATA* inst, int index, const char* line, DEFERRED_REQUEST* deferred) {
  if (index < 0 || index >= kMaxClients || line == nullptr) return;
  DEFERRED_REQUEST now;
  DEFERRED_REQUEST* req = deferred ? deferred : &now;
  process_command(inst, index, line, req);
  if (!deferred) Run_Deferred_Request(inst, &now);
}

int Parse_Vibration(const char* line, VIBRO_CMD* cmd) {
  int pos = x_json(line, "\"dst\"", cmd->dst, static_cast<int>(sizeof cmd->dst) - 1);
  char value[kValueSize];
  const int behind = read_value(line + pos, "\"type\"", value);
  if (strcmp(value, "vibration") != 0) return 0;
  pos += behind;
  const char* rest = line + pos;

  read_value(rest, "\"dur\"", value);
  int32_t steps = atoi_c(value) / kStepMs;
  if (steps < 1) steps = 1;
  if (steps > kVibroPatternLen) steps = kVibroPatternLen;

  read_value(rest, "\"str\"", value);
  int32_t strength = atoi_c(value);
  if (strength < 0) strength = 0;
  if (strength > kMaxStrength) strength = kMaxStrength;
  cmd->strength = strength;

  // Up to eight whole numbers separated by white space; missing ones are 0.
  int64_t codes[kVibroCodes] = {};
  read_value(rest, "\"code\"", value);
  const char* p = value;
  for (int i = 0; i < kVibroCodes; ++i) {
    char* end = nullptr;
    long long n = strtoll_l(p, &end, 10, c_numeric_locale());
    if (end == p) break;
    codes[i] = n;
    p = end;
  }
  for (int i = 0; i < kVibroPatternLen; ++i) cmd->pattern[i] = static_cast<uint8_t>(codes[i] & 0xff);
  if (strength > 0 && codes[0] == 0) {
    for (int i = 0; i < steps; ++i) cmd->pattern[i] = static_cast<uint8_t>(kPatternBase - strength);
    if (steps < kVibroPatternLen) cmd->pattern[steps] = 0;
  }

  // The actuator is the type inside the command's data.
  if (read_value(rest, "\"type\"", value) == 0) return 0;
  int actuator;
  if (value[0] >= '0' && value[0] <= '7') {
    actuator = atoi_c(value);
    if (actuator < 0 || actuator >= kVibroSlots) return 0;
  } else {
    actuator = actuator_by_name(value);
    if (actuator < 0) return 0;
  }
  cmd->actuator = actuator;
  return 1;
}

void Log_Due_Client_Lines(CLIENT_LOG* log) {
  // A client's own bounds hold no count to write (all clients' bounds do):
  // what they hold is only let go, so that a quiet second starts a new run.
  const int64_t now = static_cast<int64_t>(microtime());
  for (LOG_BOUND* b : {&log->refusals, &log->configure, &log->numbers, &log->disconnect, &log->forward}) {
    Log_Bound_Due(b, now);
  }
}

int Process_Orientation(const char* line, INSTANCE_DATA* inst) {
  return with_type(line, inst, orientation_message);
}

int Process_Wrist_Quat(const char* line, INSTANCE_DATA* inst) {
  return with_type(line, inst, wrist_quat_message);
}

int Process_Native_Hex(const char* line, INSTANCE_DATA* inst) {
  return with_type(line, inst, native_hex_message);
}

int Process_Hand_Pose(const char* line, INSTANCE_DATA* inst) {
  return with_type(line, inst, hand_pose_message);
}
