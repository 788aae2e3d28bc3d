#include "client_commands.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alignment.h"
#include "client_service.h"
#include "clock.h"
#include "config.h"
#include "engine_log.h"
#include "json_reader.h"
#include "locks.h"
#include "numtext.h"
#include "records.h"
#include "text.h"

namespace {

// Text values read into fixed buffers: the type names, keyword names and
// values, the small numbers.
constexpr int kValueSize = 100;
constexpr int kVibroCodes = 8;
constexpr int kStepMs = 150;
constexpr int kPatternBase = 62;
constexpr int kMaxStrength = 5;
// Hexadecimal text of a native record: two digits a byte, and room for one
// more character so that a text too long for the record is seen, not cut.
constexpr int kNativeHexSize = 2 * kNativeDataLen + 2;
constexpr int kNativeHmdLen = 360;
constexpr uint64_t kNativeFreshUs = 1000000;

const char kBusyAnswer[] = "{\"type\":\"error\",\"txt\":\"busy\"}";
const char kBleAdapters[] = "{\"type\":\"adapters_list\",\"data\":[{\"16\":\"BLE\"}]}";

// The Bluetooth LE scan of link mode 3, which answers the clients itself.
// Returns 1 when it ran, 0 when it could not.
int ble_scan_request(INSTANCE_DATA* /*inst*/, int64_t /*scan_ms*/) {
  // No Bluetooth LE adapter is reachable from this instance.
  return 0;
}

// A request to the connector over the link's command channel. The wait for
// the answer must not hold proc_mutex. Returns the length of the answer in
// `answer`, or 0 when there is none.
int connector_request(INSTANCE_DATA* /*inst*/, const char* /*line*/, int64_t /*timeout_ms*/,
                      char* answer, int /*cap*/) {
  // No connector channel carries requests from this instance.
  answer[0] = 0;
  return 0;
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

void log_refused(INSTANCE_DATA* inst, const char* type) {
  print_debug(inst, 1, "%s refused: a number is not finite\n", type);
}

// Value of a quoted key in line, or empty; the position behind it, 0 when absent.
int read_value(const char* line, const char* quoted_key, char (&buf)[kValueSize]) {
  return x_json(line, quoted_key, buf, kValueSize - 1);
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks that text is whole pairs of hexadecimal digits, at most max_bytes of
// them; returns the byte count or -1.
int hex_length(const char* text, int max_bytes) {
  const size_t len = strlen(text);
  if (len % 2 != 0 || len / 2 > static_cast<size_t>(max_bytes)) return -1;
  for (size_t i = 0; i < len; ++i) {
    if (hex_value(static_cast<unsigned char>(text[i])) < 0) return -1;
  }
  return static_cast<int>(len / 2);
}

float le_float(const uint8_t* p) {
  uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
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
  lock_udp();
  VIBRO_SLOT& slot = inst->vibro[cmd.actuator];
  memcpy(slot.pattern, cmd.pattern, sizeof slot.pattern);
  slot.hold = 0;
  slot.sent = 0;
  unlock_udp();
}

void answer_scan(INSTANCE_DATA* inst, const char* line, int64_t requested_ms) {
  if (inst->link_mode == 3) {
    if (!ble_scan_request(inst, Scan_Time_Ms(requested_ms))) {
      Send_To_Clients(inst, kBusyAnswer, kClientCommand);
    }
    return;
  }
  std::vector<char> answer(kLinkAnswerSize, 0);
  const bool answered = connector_request(inst, line, Scan_Answer_Timeout_Ms(requested_ms),
                                          answer.data(), kLinkAnswerSize) > 0;
  Send_To_Clients(inst, answered ? answer.data() : kBusyAnswer, kClientCommand);
}

void answer_adapters(INSTANCE_DATA* inst, const char* line) {
  if (inst->link_mode == 3) {
    Send_To_Clients(inst, kBleAdapters, kClientCommand);
    return;
  }
  std::vector<char> answer(kLinkAnswerSize, 0);
  const bool answered =
      connector_request(inst, line, kAdaptersTimeoutMs, answer.data(), kLinkAnswerSize) > 0;
  Send_To_Clients(inst, answered ? answer.data() : kBusyAnswer, kClientCommand);
}

}  // namespace

int64_t Scan_Time_Ms(int64_t requested_ms) {
  if (requested_ms < 1) return 1;
  return requested_ms < kScanTimeoutMaxMs ? requested_ms : kScanTimeoutMaxMs;
}

int64_t Scan_Answer_Timeout_Ms(int64_t requested_ms) {
  return Scan_Time_Ms(requested_ms) + kScanAnswerGraceMs;
}

void Process_Client_JSON(INSTANCE_DATA* inst, int index, const char* line) {
  if (index < 0 || index >= kMaxClients || line == nullptr) return;
  CLIENT_ENTRY& client = inst->clients[index];
  client.last_time = wall_seconds();
  print_debug(inst, 5, "in %d: %s\n", index, line);
  const int32_t old_flags = client.flags;
  client.flags |= kClientCommand;

  char type[kValueSize];
  const int behind_type = read_value(line, "\"type\"", type);
  const char* rest = line + behind_type;

  if (strcmp(type, "disconnect") == 0 && inst->daemon < 2) {
    print_debug(inst, 1, "Get request for disconnect (%d)\n", inst->end_request);
    inst->end_request = 1;
    client.flags = 0;
    inst->connect_request = 0;
    return;
  }
  if (Process_Orientation(line, inst) || Process_Wrist_Quat(line, inst)) return;
  if (strcmp(type, "exit") == 0 && inst->daemon == 0) exit(0);
  if (Process_Native_Hex(line, inst)) {
    client.flags |= kClientNative;
    return;
  }
  if (Process_Hand_Pose(line, inst)) return;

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
      // The address bytes stay; the link searches the glove again.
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
      answer_scan(inst, line, ms);
      return;
    }
  } else if (strcmp(type, "adapters") == 0) {
    answer_adapters(inst, line);
    return;
  } else if (strcmp(type, "configure") == 0) {
    char param[kValueSize], value[kValueSize];
    read_value(rest, "\"param\"", param);
    read_value(rest, "\"value\"", value);
    char keyword_line[2 * kValueSize];
    format_text(keyword_line, sizeof keyword_line, "%s %s", param, value);
    Set_Client_Keyword(inst, keyword_line, param, value);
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

int Process_Orientation(const char* line, INSTANCE_DATA* inst) {
  // The top-level type is the first "type" of the line, as find_json_tag sees it.
  char type[kValueSize];
  read_value(line, "\"type\"", type);
  if (strcmp(type, "orientation") != 0) return 0;
  std::vector<char> buf(kJsonTagSize);
  std::vector<char> kind(kJsonTagSize);
  if (!find_json_tag(line, "data:type", kind.data(), "11")) return 0;
  MOTION_DATA* m = inst->motion;

  if (strcmp(kind.data(), "hmd") == 0) {
    static const char* const kPaths[3] = {"data:px", "data:py", "data:pz"};
    double p[3] = {};
    for (int i = 0; i < 3; ++i) {
      if (find_json_tag(line, kPaths[i], buf.data(), "11") && !read_finite(buf.data(), &p[i])) {
        log_refused(inst, "orientation");
        return 1;
      }
    }
    m->hmd_pos.set(p[0], p[2], p[1]);
    return 1;
  }

  if (strcmp(kind.data(), "RightHand") == 0) {
    double v[7] = {1, 0, 0, 0, 0, 0, 0};
    const bool has_pose = find_json_tag(line, "data:hs", buf.data(), "11") != 0;
    if (has_pose && !read_number_list(buf.data(), v, 7)) {
      log_refused(inst, "orientation");
      return 1;
    }
    if (find_json_tag(line, "data:cf", buf.data(), "11")) {
      m->controller_flag = text_equal_nocase(buf.data(), "false") ? 0 : 1;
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

int Process_Wrist_Quat(const char* line, INSTANCE_DATA* inst) {
  char type[kValueSize];
  read_value(line, "\"type\"", type);
  if (strcmp(type, "wrist_quat") != 0) return 0;
  std::vector<char> buf(kJsonTagSize);
  if (!find_json_tag(line, "data", buf.data(), "1")) return 0;
  MOTION_DATA* m = inst->motion;
  double v[5] = {1, 0, 0, 0, m->state.yaw_correction};
  if (!read_number_list(buf.data(), v, 5)) {
    log_refused(inst, "wrist_quat");
    return 1;
  }
  m->ext_wrist_quat.w = v[0];
  m->ext_wrist_quat.x = v[1];
  m->ext_wrist_quat.y = v[2];
  m->ext_wrist_quat.z = v[3];
  m->state.yaw_correction = v[4];
  return 1;
}

int Process_Native_Hex(const char* line, INSTANCE_DATA* inst) {
  char value[kValueSize];
  read_value(line, "\"type\"", value);
  NATIVE_RECORD* record;
  if (strcmp(value, "oculus_native_hmd_hex") == 0) {
    record = &inst->native_hmd;
  } else if (strcmp(value, "oculus_native_hand_hex") == 0) {
    record = &inst->native_hand;
  } else {
    return 0;
  }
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

  std::vector<char> hex(kNativeHexSize, 0);
  x_json(line, "\"data\"", hex.data(), kNativeHexSize - 1);
  const int n = hex_length(hex.data(), kNativeDataLen);
  if (n < 0) return 0;

  MOTION_DATA* m = inst->motion;
  const bool is_hmd = record == &inst->native_hmd;
  const uint64_t now = microtime();
  uint8_t head[kNativeHmdLen];
  if (is_hmd && n == kNativeHmdLen) {
    // The headset position must be finite before anything is stored.
    for (int i = 0; i < kNativeHmdLen; ++i) {
      head[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    }
    for (int off : {24, 28, 32}) {
      if (!std::isfinite(le_float(head + off))) {
        log_refused(inst, "oculus_native_hmd_hex");
        return 1;
      }
    }
  }

  for (int i = 0; i < n; ++i) {
    record->data[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  }
  record->len = n;
  record->time_us = now;

  if (!is_hmd) {
    Align_To_Native_Hand(m);
    return 1;
  }
  if (record->len == kNativeHmdLen && microtime() - record->time_us <= kNativeFreshUs) {
    const double x = le_float(record->data + 24);
    const double y = le_float(record->data + 28);
    const double z = le_float(record->data + 32);
    m->hmd_pos.set(x, z, y);
  }
  return 1;
}

int Process_Hand_Pose(const char* line, INSTANCE_DATA* inst) {
  char value[kValueSize];
  read_value(line, "\"type\"", value);
  if (strcmp(value, "unreal_oculus_hand_tracking") != 0) return 0;
  static const char* const kKeys[7] = {"\"x\"", "\"y\"", "\"z\"", "\"qx\"", "\"qy\"", "\"qz\"", "\"qw\""};
  double v[7] = {};
  for (int i = 0; i < 7; ++i) {
    if (read_value(line, kKeys[i], value) != 0 && !read_finite(value, &v[i])) {
      log_refused(inst, "unreal_oculus_hand_tracking");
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
