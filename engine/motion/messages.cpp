#include "messages.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "motion_records.h"
#include "pose_network.h"
#include "random.h"
#include "text.h"

namespace {

constexpr uint8_t kLoggedNonFinite = 1;
constexpr uint8_t kLoggedOverflow = 2;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Most numbers are small with few decimals: scaled to a whole number they
// round the same way as the exact value unless the product lies within its
// rounding error of a half. Below 2^40 that error is under 2^-13, so anything
// farther than 1/1024 from a half is decided here, into *r; the rest, and
// everything large, is left to to_chars (false).
inline bool round_scaled(double v, double scale, uint64_t* r) {
  const double scaled = std::fabs(v) * scale;
  if (!(scaled < 0x1p40)) return false;
  // (Conversions, not floor(): on the baseline instruction set floor is a
  // library call; and through a signed integer, which the processor
  // converts in one instruction, unlike an unsigned one.)
  const int64_t whole = static_cast<int64_t>(scaled);
  const double frac = scaled - static_cast<double>(whole);
  if (!(std::fabs(frac - 0.5) > 0x1p-10)) return false;
  *r = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
  return true;
}

// v as "%.*f" writes it with `precision` in the C locale, into [first, last):
// the digits are correctly rounded (ties to even on exact halves) and the sign
// of a negative zero or of a negative value that rounds to zero is kept, both
// as glibc does. Returns the end, or nullptr when it does not fit.
char* write_fixed(char* first, char* last, double v, int precision) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  uint64_t r = 0;
  if (precision <= 9 && round_scaled(v, kPow10[precision], &r)) {
    // Written backwards from the last decimal, two digits at a time.
    char tmp[40];
    char* const end = tmp + sizeof tmp;
    char* p = end;
    int prec = precision;
    while (prec >= 2) {
      const unsigned d = static_cast<unsigned>(r % 100);
      r /= 100;
      p -= 2;
      p[0] = kDigitPairs[2 * d];
      p[1] = kDigitPairs[2 * d + 1];
      prec -= 2;
    }
    if (prec == 1) {
      *--p = static_cast<char>('0' + r % 10);
      r /= 10;
    }
    if (precision > 0) *--p = '.';
    do {
      *--p = static_cast<char>('0' + r % 10);
      r /= 10;
    } while (r != 0);
    if (std::signbit(v)) *--p = '-';
    const size_t n = static_cast<size_t>(end - p);
    if (n > static_cast<size_t>(last - first)) return nullptr;
    std::memcpy(first, p, n);
    return first + n;
  }
  const auto r2 = std::to_chars(first, last, v, std::chars_format::fixed, precision);
  if (r2.ec != std::errc()) return nullptr;
  return r2.ptr;
}

constexpr uint64_t pow10_int(int p) { return p == 0 ? 1 : 10 * pow10_int(p - 1); }

// The P decimals of lo (< 10^P), leading zeros included, two at a time with
// divisions by constants.
template <int P>
inline void put_decimals(char* p, uint32_t lo) {
  if constexpr (P >= 2) {
    constexpr uint32_t kRest = static_cast<uint32_t>(pow10_int(P - 2));
    const uint32_t top = lo / kRest;
    std::memcpy(p, kDigitPairs + 2 * top, 2);
    put_decimals<P - 2>(p + 2, lo - top * kRest);
  } else if constexpr (P == 1) {
    *p = static_cast<char>('0' + lo);
  }
}

// Room write_fixed_at needs after first: the longest text of its road (13
// whole digits, 9 decimals, a point and a sign) with a margin.
constexpr size_t kFixedRoom = 32;

// write_fixed with its precision known when compiled, written forwards in
// place: the whole part, then the decimals. Needs kFixedRoom bytes at
// first. Returns nullptr, having written nothing, for what only to_chars
// decides (see round_scaled), so that the caller takes write_fixed.
// Inlined into the loop over an array's numbers: a call per number costs a
// fifth of the number.
template <int P>
[[gnu::always_inline]] inline char* write_fixed_at(char* first, double v) {
  static_assert(P >= 0 && P <= 9);
  constexpr uint64_t kUnit = pow10_int(P);
  uint64_t r = 0;
  if (!round_scaled(v, static_cast<double>(kUnit), &r)) return nullptr;
  char* p = first;
  if (std::signbit(v)) *p++ = '-';
  const uint64_t whole = r / kUnit;
  if (whole < 10) {
    *p++ = static_cast<char>('0' + whole);
  } else if (whole < 100) {
    std::memcpy(p, kDigitPairs + 2 * whole, 2);
    p += 2;
  } else {
    p = std::to_chars(p, p + 16, whole).ptr;
  }
  if constexpr (P > 0) {
    *p++ = '.';
    put_decimals<P>(p, static_cast<uint32_t>(r - whole * kUnit));
    p += P;
  }
  return p;
}

// Writes one message into a bounded buffer. Nothing is written past cap;
// once something does not fit, the rest is dropped and the message refused.
// The text gets its NUL in finish() (len stays below cap), not after every
// piece.
// A number that is not finite always goes through num(), so it is caught
// before it is spelled "nan" or "inf", which is not JSON.
struct JsonOut {
  char* buf;
  size_t cap;
  size_t len = 0;
  bool overflow = false;
  bool nonfinite = false;

  JsonOut(char* b, size_t c) : buf(b), cap(c) {
    if (cap > 0) buf[0] = 0;
  }

  void put(const char* s, size_t n) {
    if (overflow) return;
    if (len + n >= cap) {
      overflow = true;
      return;
    }
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }

  // One number with `precision` decimals, as "%.*f" writes it in the C
  // locale, written in place (no locale, no varargs: this is most of the
  // cost of a message).
  void num(int precision, double v) {
    if (!std::isfinite(v)) {
      nonfinite = true;
      v = 0;
    }
    if (overflow) return;
    // A number is at least one character, and the NUL must still fit.
    if (len + 1 >= cap) {
      overflow = true;
      return;
    }
    char* end = write_fixed(buf + len, buf + cap - 1, v, precision);
    if (!end) {
      overflow = true;
      return;
    }
    len = static_cast<size_t>(end - buf);
  }
  // num() with the precision known when compiled: in place, without a
  // scratch copy, while the buffer has room to spare.
  template <int P>
  void num_at(double v) {
    if (!overflow && std::isfinite(v) && cap - len > kFixedRoom) {
      if (char* end = write_fixed_at<P>(buf + len, v)) {
        len = static_cast<size_t>(end - buf);
        return;
      }
    }
    num(P, v);
  }
  template <int P>
  void numbers_at(const double* v, int n) {
    // With room for all of them and their commas, the text goes through a
    // local pointer: a store through char* could change any member, so
    // the compiler would reload them after every character.
    if (overflow || cap - len <= static_cast<size_t>(n) * (kFixedRoom + 1)) {
      for (int i = 0; i < n; ++i) {
        if (i > 0) put(",", 1);
        num_at<P>(v[i]);
      }
      return;
    }
    char* p = buf + len;
    for (int i = 0; i < n; ++i) {
      if (i > 0) *p++ = ',';
      char* end = std::isfinite(v[i]) ? write_fixed_at<P>(p, v[i]) : nullptr;
      if (!end) {
        len = static_cast<size_t>(p - buf);
        num(P, v[i]);
        if (overflow) return;
        end = buf + len;
      }
      p = end;
    }
    len = static_cast<size_t>(p - buf);
  }
  template <typename Int>
  void whole(Int v) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(tmp, static_cast<size_t>(r.ptr - tmp));
  }
  void integer(long long v) { whole(v); }
  // A count of samples, rounded to the nearest whole number (halves away
  // from zero).
  void count(double v) {
    if (!std::isfinite(v)) {
      nonfinite = true;
      v = 0;
    }
    double r = std::round(v);
    if (r > INT_MAX) r = INT_MAX;
    if (r < INT_MIN) r = INT_MIN;
    integer(static_cast<long long>(r));
  }
  // The precisions the messages use get a writer of their own.
  void numbers(int precision, const double* v, int n) {
    switch (precision) {
      case 0:
        return numbers_at<0>(v, n);
      case 3:
        return numbers_at<3>(v, n);
      case 4:
        return numbers_at<4>(v, n);
      case 5:
        return numbers_at<5>(v, n);
      case 6:
        return numbers_at<6>(v, n);
      case 8:
        return numbers_at<8>(v, n);
      default:
        for (int i = 0; i < n; ++i) {
          if (i > 0) put(",", 1);
          num(precision, v[i]);
        }
    }
  }
  void array(int precision, const double* v, int n) {
    put("[", 1);
    numbers(precision, v, n);
    put("]", 1);
  }
  void quat(int precision, double w, double x, double y, double z) {
    const double v[4] = {w, x, y, z};
    array(precision, v, 4);
  }
  void vect(int precision, const S_VECT& s) {
    const double v[3] = {s.x, s.y, s.z};
    array(precision, v, 3);
  }
  // Text from the configuration inside a quoted string: the messages carry
  // no escapes, so quotes, backslashes and control characters are left out
  // rather than let them end the string.
  void clean(const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
      if (json_unsafe_char(*p)) continue;
      put(reinterpret_cast<const char*>(p), 1);
    }
  }
  // The glove address in the order it was typed (stored reversed), as
  // "%02x:%02x:...".
  void address(const uint8_t mac[6]) {
    static constexpr char kHex[] = "0123456789abcdef";
    char tmp[17];
    for (int i = 0; i < 6; ++i) {
      const uint8_t b = mac[5 - i];
      tmp[i * 3] = kHex[b >> 4];
      tmp[i * 3 + 1] = kHex[b & 15];
      if (i < 5) tmp[i * 3 + 2] = ':';
    }
    put(tmp, sizeof tmp);
  }
};

const char* glove_type(int hand_kind) {
  switch (hand_kind) {
    case 1:
      return "lh";
    case 2:
      return "rh";
    case kHandKindManga:
      return "m";
    default:
      return "";
  }
}

// Ends the message: refuses it when it did not fit, logs the first fault of
// each kind for the instance.
int finish(INSTANCE_DATA* inst, JsonOut& out, const char* kind) {
  if (out.nonfinite && !(inst->message_faults_logged & kLoggedNonFinite)) {
    inst->message_faults_logged |= kLoggedNonFinite;
    print_debug_line(inst, 0, "%s message: a value that is not finite was written as 0\n", kind);
  }
  if (out.overflow) {
    if (out.cap > 0) out.buf[0] = 0;
    if (!(inst->message_faults_logged & kLoggedOverflow)) {
      inst->message_faults_logged |= kLoggedOverflow;
      print_debug_line(inst, 0, "%s message does not fit its buffer of %zu bytes: not sent\n", kind,
                       out.cap);
    }
    return 0;
  }
  out.buf[out.len] = 0;
  return static_cast<int>(out.len);
}

void head(JsonOut& out, INSTANCE_DATA* inst) {
  out.put("{\"src\":\"");
  out.address(inst->mac);
  out.put("\",\"version\":\"3.1\",\"name\":\"");
  out.clean(inst->name);
  out.put("\",");
}

// asin of a direction's vertical part; a unit quaternion that rounding left
// a hair long must not make the tilt "nan".
double tilt_of(double z) {
  if (z > 1) z = 1;
  if (z < -1) z = -1;
  return std::asin(z);
}

struct ArmPart {
  S_QUAT q;
  S_VECT grv;
  S_VECT lia;
  double delta = 0;
  double tilt = 0;
};

void arm_object(JsonOut& out, const char* key, const ArmPart& a) {
  out.put("\"");
  out.put(key);
  out.put("\":{\"quat\":");
  out.quat(6, a.q.w, a.q.x, a.q.y, a.q.z);
  out.put(",\"grv\":");
  out.vect(3, a.grv);
  out.put(",\"lia\":");
  out.vect(3, a.lia);
  out.put(",\"delta\":");
  out.num_at<6>(a.delta);
  out.put(",\"tilt\":");
  out.num_at<6>(a.tilt);
  out.put("}");
}

bool mag_entry_kind(uint32_t hw_info) {
  const uint32_t kind = hw_info >> 16;
  return kind == 3 || kind == 0x103;
}

// ",\"m1\":[...]" and ",\"m2\":[...]" for the arm modules with a magnetometer.
void module_entries(JsonOut& out, MOTION_DATA* m) {
  const INSTANCE_DATA* inst = m->instance;
  for (int e = 1; e <= 2; ++e) {
    if (!mag_entry_kind(inst->hw_info[e + 1])) continue;
    out.put(e == 1 ? ",\"m1\":" : ",\"m2\":");
    out.vect(0, m->mag_raw[e - 1]);
  }
}

void signal_values(JsonOut& out, const MOTION_STATE& st) {
  out.put(",\"h_rssi\":");
  out.integer(st.h_rssi);
  out.put(",\"h_gain\":");
  out.integer(st.h_gain);
  out.put(",\"g_rssi\":");
  out.integer(st.g_rssi);
  out.put(",\"g_gain\":");
  out.integer(st.g_gain);
}

}  // namespace

int Build_Raw_Data_JSON(MOTION_DATA* m, const S_VECT gyro[9], const S_VECT accel[9],
                        const double counts[9], const S_QUAT orientations[9], char* text,
                        size_t cap) {
  INSTANCE_DATA* inst = m->instance;
  JsonOut out(text, cap);
  head(out, inst);
  out.put("\"glove\":\"");
  out.put(glove_type(inst->hand_kind));
  out.put("\",\"fullname\":\"");
  out.clean(inst->name);
  out.put("\",\"type\":\"raw_data\",\"data\":{\"imu_0\":[");
  out.count(counts[0]);
  out.put(",");
  if (inst->chip_kind[0] == 1) {
    const double v[4] = {0, gyro[0].x / 1000, gyro[0].y / 1000, gyro[0].z / 1000};
    out.numbers(8, v, 4);
  } else {
    const S_QUAT& q = orientations[0];
    const double v[4] = {q.w, q.x, q.y, q.z};
    out.numbers(8, v, 4);
  }
  out.put(",");
  const double a0[3] = {accel[0].x * 9.81, accel[0].y * 9.81, accel[0].z * 9.81};
  out.numbers(8, a0, 3);
  out.put("]");

  const int last = inst->hand_kind == kHandKindManga ? 1 : 8;
  for (int k = 1; k <= last; ++k) {
    out.put(",\"imu_");
    out.integer(k);
    out.put("\":[");
    out.count(counts[k]);
    out.put(",");
    const double g[3] = {gyro[k].x, gyro[k].y, gyro[k].z};
    out.numbers(8, g, 3);
    out.put(",-1,");
    const double a[3] = {accel[k].x * 2000, accel[k].y * 2000, accel[k].z * 2000};
    out.numbers(8, a, 3);
    out.put("]");
  }
  out.put("}}\n");

  const int n = finish(inst, out, "raw_data");
  if (n > 0 && qx5_rand() % 100 == 0) print_debug(inst, 3, "%s\n", text);
  return n;
}

void Position_Stand_Ins(MOTION_DATA* m, double counts[9]) {
  INSTANCE_DATA* inst = m->instance;
  MOTION_STATE& st = m->state;
  if (st.sensor_alive[8] || inst->hand_kind != kHandKindManga) return;
  m->accel_ms2[8] = m->accel_ms2[0];
  m->lin_accel[8] = m->lin_accel[0];
  inst->shoulder_simulation = 1;
  counts[8] = counts[0];
  st.rate_hz[8] = st.rate_hz[0];
}

int Build_Position_JSON(MOTION_DATA* m, char* text, double counts[9], size_t cap) {
  INSTANCE_DATA* inst = m->instance;
  MOTION_STATE& st = m->state;
  const bool manga = inst->hand_kind == kHandKindManga;
  Position_Stand_Ins(m, counts);

  S_QUAT palm, wrist, shoulder;
  if (st.calib_state == 2) {
    const S_QUAT* src = inst->smooth_movements >= 2 ? m->smoothed_quat : m->calibrated_quat;
    palm = src[0];
    wrist = src[1];
    shoulder = src[8];
  }

  // Directions and tilts always follow the calibrated orientations, smoothed or not.
  S_VECT p, w, s;
  p.set(0, 1, 0);
  w.set(0, 1, 0);
  s.set(0, 1, 0);
  Rotate_Vector(&p, &m->calibrated_quat[0]);
  Rotate_Vector(&w, &m->calibrated_quat[1]);
  Rotate_Vector(&s, &m->calibrated_quat[8]);
  const double palm_tilt = tilt_of(p.z);
  const double wrist_tilt = tilt_of(w.z);
  const double shoulder_tilt = tilt_of(s.z);

  const S_VECT base = m->ext_offset + m->hmd_pos + m->ext_jump;
  const double pl = inst->palm_len, el = inst->elbow_len, sl = inst->shoulder_len;
  S_VECT pos;
  pos.x = base.x + pl * p.x + el * w.x + sl * s.x;
  pos.y = base.y + pl * p.y + el * w.y + sl * s.y;
  pos.z = base.z - (pl * p.z + el * w.z + sl * s.z);

  shoulder.change_order(inst->shoulder_order);
  wrist.change_order(inst->elbow_order);
  palm.change_order(inst->palm_order);

  S_QUAT bones[15];
  Estimate_Bones(m, bones);

  // The shoulder: its own module, a manga glove's palm standing in for it,
  // or the simulated one.
  bool has_shoulder = false;
  ArmPart sh;
  if (st.sensor_alive[8]) {
    has_shoulder = true;
    sh = {shoulder, m->accel_ms2[8], m->lin_accel[8], counts[8] / st.rate_hz[8], shoulder_tilt};
  } else if (manga) {
    has_shoulder = true;
    sh = {palm, m->accel_ms2[8], m->lin_accel[8], counts[0] / st.rate_hz[0], palm_tilt};
  } else if (inst->shoulder_simulation) {
    has_shoulder = true;
    sh = {shoulder, m->accel_ms2[8], m->lin_accel[8], counts[8] / st.rate_hz[8], shoulder_tilt};
  }
  const bool has_wrist = st.sensor_alive[1] || inst->wrist_simulation;
  const ArmPart wr{wrist, m->accel_ms2[1], m->lin_accel[1], counts[1] / st.rate_hz[1], wrist_tilt};

  JsonOut out(text, cap);
  head(out, inst);
  out.put("\"fullname\":\"");
  out.clean(inst->name);
  out.put("\",\"type\":\"position\",\"data\":{\"type\":\"");
  out.put(glove_type(inst->hand_kind));
  out.put("\",\"ts\":\"");
  out.whole(static_cast<unsigned long long>(microtime() / 1000));
  out.put("\",\"palm\":{\"pos\":");
  out.vect(3, pos);
  out.put(",\"spd\":");
  out.vect(3, m->palm_speed);
  out.put(",\"quat\":");
  out.quat(6, palm.w, palm.x, palm.y, palm.z);
  out.put(",\"grv\":");
  out.vect(3, m->accel_ms2[0]);
  out.put(",\"lia\":");
  out.vect(3, m->lin_accel[0]);
  out.put(",\"delta\":");
  out.num_at<6>(counts[0] / st.rate_hz[0]);
  out.put(",\"tilt\":");
  out.num_at<6>(palm_tilt);
  out.put("}");

  if (manga) {
    module_entries(out, m);
    signal_values(out, st);
    if (has_wrist) {
      out.put(",");
      arm_object(out, "wrist", wr);
    }
    if (has_shoulder) {
      out.put(",");
      arm_object(out, "shoulder", sh);
    }
    out.put("}}\n");
    return finish(inst, out, "position");
  }

  out.put(",\"gests\":");
  out.array(5, st.gests, 10);
  out.put(",");
  if (has_wrist) {
    arm_object(out, "wrist", wr);
    out.put(",");
  }
  if (has_shoulder) {
    arm_object(out, "shoulder", sh);
    out.put(",");
  }

  out.put("\"bones\":{\"bone_0\":");
  if (inst->hand_sign < 0) {
    out.quat(6, palm.w, palm.y, -palm.z, -palm.x);
  } else {
    out.quat(6, palm.w, -palm.y, palm.z, -palm.x);
  }
  for (int i = 1; i <= 15; ++i) {
    out.put(",\"bone_");
    out.integer(i);
    out.put("\":");
    const S_QUAT& b = bones[i - 1];
    out.quat(5, b.w, b.x, b.y, b.z);
  }
  out.put("},\"fingers\":[");

  // The thumb: its second sensor relative to the palm, and the two sensors
  // relative to each other.
  const S_QUAT& t = m->relative_quat[7];
  const double ts = inst->hand_sign > 0 ? -1.0 : 1.0;
  const double ang2[2] = {m->joint_angles[2].z, m->joint_angles[2].y};
  out.put("{\"ang\":");
  out.array(6, ang2, 2);
  out.put(",\"quat\":");
  out.quat(4, t.w, ts * t.y, ts * t.z, t.x);
  out.put(",\"q\":");
  out.quat(6, t.w, t.x, t.y, t.z);
  out.put(",\"bend\":");
  out.num_at<3>(m->joint_angles[2].x);
  out.put(",\"quat2\":");
  out.quat(6, m->thumb_rel.w, m->thumb_rel.x, m->thumb_rel.y, m->thumb_rel.z);
  out.put(",\"spd\":");
  out.num_at<4>(st.angle_speed[2]);
  out.put(",\"grv\":");
  out.vect(3, m->accel_ms2[7]);
  out.put(",\"lia\":");
  out.vect(3, m->hand_accel[7]);
  out.put(",\"grv2\":");
  out.vect(3, m->accel_ms2[2]);
  out.put(",\"lia2\":");
  out.vect(3, m->hand_accel[2]);
  out.put("}");

  for (int k = 3; k <= 6; ++k) {
    const double ang[2] = {m->joint_angles[k].z, m->joint_angles[k].y};
    const S_QUAT& q = m->relative_quat[k];
    out.put(",{\"ang\":");
    out.array(6, ang, 2);
    out.put(",\"quat\":");
    out.quat(6, q.w, q.x, q.y, q.z);
    out.put(",\"spd\":");
    out.num_at<4>(st.angle_speed[k]);
    out.put(",\"grv\":");
    out.vect(3, m->accel_ms2[k]);
    out.put(",\"lia\":");
    out.vect(3, m->hand_accel[k]);
    out.put("}");
  }
  out.put("]");
  module_entries(out, m);
  signal_values(out, st);
  out.put("}}\n");
  return finish(inst, out, "position");
}

int Format_Fixed(char* out, size_t cap, double v, int precision) {
  if (cap == 0 || precision < 0) return -1;
  if (!std::isfinite(v)) {
    char* end = write_fixed(out, out + cap - 1, v, precision);
    if (!end) return -1;
    *end = 0;
    return static_cast<int>(end - out);
  }
  // The messages' own road: in place when the buffer has room to spare,
  // through the scratch copy near its end.
  JsonOut o(out, cap);
  o.numbers(precision, &v, 1);
  if (o.overflow) return -1;
  out[o.len] = 0;
  return static_cast<int>(o.len);
}
