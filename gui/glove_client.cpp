/*
 * Parses the JSON messages of a processing instance into GLOVE_DATA, sends commands back and
 * formats the values as text. Process_JSON leaves alone the fields a message does not carry; the
 * src and hand it stores later shape the commands, as the address and the finger numbering.
 * Commands read their target and glove data under conf_mutex and send after releasing it. That
 * mutex is not recursive, so the command functions must not be called while it is held.
 */
#include "glove_client.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "json_reader.h"
#include "net.h"
#include "numtext.h"
#include "text.h"

namespace {

constexpr double kMaxSampleCount = 10000;
// The sum is tested before a count is added, so it ends at most at 1073741823 + 10000, well within
// int32_t.
constexpr int32_t kMaxFrameSum = 1 << 30;

// A number list "%lf,%lf,..." read in the C locale: each value present
// replaces its slot, missing ones keep theirs.
int read_numbers(const char* text, double* out, int n) {
  const char* p = text;
  int got = 0;
  for (int i = 0; i < n; ++i) {
    while (*p == ' ' || *p == '[') ++p;
    char* end = nullptr;
    // The fixed locale matters because the comma separates values here: under a decimal-comma
    // locale "1,2" would read as the single number 1.2.
    const double v = strtod_l(p, &end, c_numeric_locale());
    if (end == p) break;
    // A value that is not finite keeps the old one: the views draw from them.
    if (std::isfinite(v)) out[i] = v;
    ++got;
    p = end;
    while (*p == ' ') ++p;
    if (*p != ',') break;
    ++p;
  }
  return got;
}

void read_quat(const char* text, S_QUAT* q) {
  // Starts from the current values in the order w, x, y, z, so a list of two numbers changes w and
  // x and keeps y and z.
  double v[4] = {q->w, q->x, q->y, q->z};
  read_numbers(text, v, 4);
  q->w = v[0];
  q->x = v[1];
  q->y = v[2];
  q->z = v[3];
}

void read_vect(const char* text, S_VECT* p) {
  double v[3] = {p->x, p->y, p->z};
  read_numbers(text, v, 3);
  p->x = v[0];
  p->y = v[1];
  p->z = v[2];
}

// The instance's glove address goes back into commands as their "dst":
// text that could end the JSON string there is not taken.
bool clean_src(const char* s) {
  for (; *s; ++s)
    if (json_unsafe_char(static_cast<unsigned char>(*s)) || static_cast<unsigned char>(*s) > 126) return false;
  return true;
}

void send_text(CONF_DATA* conf, const char* text, bool with_zero) {
  uint32_t ip;
  int port;
  {
    Conf_Guard g(conf->conf_mutex);
    ip = conf->json_ip;
    port = conf->json_port;
  }
  if (ip == 0 || port == 0) return;
  net_sendto(net_load_socket(&conf->sock_client), text, static_cast<int>(strlen(text)) + (with_zero ? 1 : 0), ip,
             port);
}

std::string glove_src(CONF_DATA* conf) {
  Conf_Guard g(conf->conf_mutex);
  return conf->glove.src;
}

}  // namespace

// Takes no lock: a caller passing conf->glove must hold conf_mutex. A return of 0 does not mean
// glove is unchanged, since src is stored before the type is looked at and hand before the palm is
// found.
int Process_JSON(GLOVE_DATA* glove, const char* str) {
  static thread_local char tag[kJsonTagSize];
  if (find_json_tag(str, "src", tag, "1") && strlen(tag) < kGloveSrcSize && clean_src(tag)) copy_text(glove->src, tag);
  char type[kJsonTagSize];
  if (!find_json_tag(str, "type", type, "1")) return 0;
  if (strcmp(type, "position") == 0) {
    if (!find_json_tag(str, "data:type", tag, "11")) return 0;
    glove->hand = strcmp(tag, "lh") == 0 ? -1 : 1;
    if (!find_json_tag(str, "data:palm:quat", tag, "111")) return 0;
    read_quat(tag, &glove->palm_rot);
    if (find_json_tag(str, "data:wrist:quat", tag, "111")) read_quat(tag, &glove->wrist_rot);
    // The finger rotations are read only when bend is present; without it the last ones stay.
    if (find_json_tag(str, "data:fingers:bend", tag, "111")) {
      read_numbers(tag, &glove->bend, 1);
      for (int k = 1; k <= 5; ++k) {
        // Each digit picks an occurrence at one level of the path. For k = 3 this is "113", the
        // third "quat" within fingers, which goes to finger_rot[2].
        char amount[4] = {'1', '1', static_cast<char>('0' + k), 0};
        if (find_json_tag(str, "data:fingers:quat", tag, amount)) read_quat(tag, &glove->finger_rot[k - 1]);
      }
      if (find_json_tag(str, "data:fingers:quat2", tag, "111")) read_quat(tag, &glove->finger_rot[5]);
    }
    if (find_json_tag(str, "data:grv", tag, "11")) read_vect(tag, &glove->grv);
    if (find_json_tag(str, "data:lia", tag, "11")) read_vect(tag, &glove->lia);
    if (find_json_tag(str, "data:m1", tag, "11")) read_vect(tag, &glove->m1);
    if (find_json_tag(str, "data:m2", tag, "11")) read_vect(tag, &glove->m2);
    if (find_json_tag(str, "data:h_rssi", tag, "11")) glove->h_rssi = atoi_c(tag);
    if (find_json_tag(str, "data:h_gain", tag, "11")) glove->h_gain = atoi_c(tag);
    if (find_json_tag(str, "data:g_rssi", tag, "11")) glove->g_rssi = atoi_c(tag);
    if (find_json_tag(str, "data:g_gain", tag, "11")) glove->g_gain = atoi_c(tag);
    return kMessagePosition;
  }
  if (strcmp(type, "raw_data") == 0) {
    for (int s = 0; s <= 8; ++s) {
      char path[16];
      format_text(path, sizeof path, "data:imu_%d", s);
      if (!find_json_tag(str, path, tag, "11")) continue;
      // Starts at zero, not at the stored values: a short list gives zeros for the numbers it
      // lacks.
      double v[8] = {};
      read_numbers(tag, v, 8);
      // A sample count is a small whole number; anything else counts as
      // none, and the sums stay within their range.
      const int n = v[0] >= 1 && v[0] <= kMaxSampleCount ? static_cast<int>(v[0]) : 0;
      if (n == 0) continue;
      if (glove->imu_frames[s] < kMaxFrameSum) glove->imu_frames[s] += n;
      if (s == 0) {
        glove->imu0_quat.set(v[1], v[2], v[3], v[4]);
        glove->imu0_vect.set(v[5], v[6], v[7]);
      } else {
        // Sensors 1 to 8 fill two vectors and leave v[4] unused, where sensor 0 needs it for its
        // quaternion.
        glove->imu_a[s].set(v[1], v[2], v[3]);
        glove->imu_b[s].set(v[5], v[6], v[7]);
      }
    }
    return kMessageRaw;
  }
  if (strcmp(type, "state") == 0) {
    printf("%s\n", str);
    if (find_json_tag(str, "mode", tag, "1")) glove->mode = atoi_c(tag);
    if (find_json_tag(str, "calibrated", tag, "1")) glove->calibrated = atof_c(tag);
    if (find_json_tag(str, "battery", tag, "1")) glove->battery = atoi_c(tag);
    if (find_json_tag(str, "temperature", tag, "1")) glove->temperature = atoi_c(tag);
    // Sent in thousandths: 3712 is stored as 3.712.
    if (find_json_tag(str, "v_b", tag, "1")) glove->v_b = atoi_c(tag) / 1000.0;
    if (find_json_tag(str, "v_p", tag, "1")) glove->v_p = atoi_c(tag) / 1000.0;
    if (find_json_tag(str, "frames_rx", tag, "1")) glove->frames_rx = atoi_c(tag);
    if (find_json_tag(str, "frames_tx", tag, "1")) glove->frames_tx = atoi_c(tag);
    return kMessageState;
  }
  return 0;
}

void Ping_Client(CONF_DATA* conf) { send_text(conf, "{\"type\":\"raw\"}", false); }

// For a left hand finger 0 becomes 4 and 2 stays 2; numbers from 5 up are not mirrored.
int Vibro_Finger(int hand, int finger) { return hand < 0 && finger < 5 ? 4 - finger : finger; }

void Send_Vibro(CONF_DATA* conf, int finger, int effect) {
  int hand;
  {
    // The lock ends with this block because glove_src below takes the same mutex and would
    // deadlock on it.
    Conf_Guard g(conf->conf_mutex);
    hand = conf->glove.hand;
  }
  char text[200];
  format_text(text, sizeof text, "{\"dst\":\"%s\",\"type\":\"vibration\",\"data\":{\"type\":%d,\"dur\":0,\"code\":\"%d\"}}",
              glove_src(conf).c_str(), Vibro_Finger(hand, finger), effect);
  send_text(conf, text, true);
}

void Send_Exit(CONF_DATA* conf) {
  // Taken once so both datagrams name the same glove even if a message changes src in between.
  const std::string src = glove_src(conf);
  char text[200];
  format_text(text, sizeof text, "{\"dst\":\"%s\",\"type\":\"disconnect\"}", src.c_str());
  send_text(conf, text, true);
  format_text(text, sizeof text, "{\"dst\":\"%s\",\"type\":\"exit\"}", src.c_str());
  send_text(conf, text, true);
}

void Send_Recalibrate(CONF_DATA* conf) {
  char text[200];
  format_text(text, sizeof text, "{\"dst\":\"%s\",\"type\":\"configure\",\"param\":\"recalibrate\",\"value\":\"1\"}",
              glove_src(conf).c_str());
  send_text(conf, text, true);
}

std::string Info_Line_1(const GLOVE_DATA& g) {
  char t[300];
  format_text(t, sizeof t, "rssi=%d/%d, temp=%d C, Vb=%0.3lfV Vp=%0.3lfV (%d/%d)", g.g_rssi, g.h_rssi, g.temperature,
              g.v_b, g.v_p, g.frames_rx, g.frames_tx);
  return t;
}

std::string Info_Line_2(const GLOVE_DATA& g) {
  char t[300];
  format_text(t, sizeof t, "mag=[%4.0lf,%4.0lf,%4.0lf] grv=[%4.1lf,%4.1lf,%4.1lf] lia=[%4.1lf,%4.1lf,%4.1lf]", g.m1.x,
              g.m1.y, g.m1.z, g.grv.x, g.grv.y, g.grv.z, g.lia.x, g.lia.y, g.lia.z);
  return t;
}

std::string Sensor_Row(const GLOVE_DATA& g, int r) {
  if (r == 0)
    return "      Central     Wrist   Thumb_1       Fn1       Fn2       Fn3       Fn4   Thumb_2  Shoulder";
  auto comp = [](const S_VECT& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; };
  char t[64];
  std::string row;
  if (r <= 3) {
    const int a = r - 1;
    // Scales sensor 0 so that 9.81 shows as 2000; the other sensors' values are shown as they
    // came.
    format_text(t, sizeof t, "A%d: %9.0lf ", a, comp(g.imu0_vect, a) * 2000 / 9.81);
    row = t;
    for (int s = 1; s <= 8; ++s) {
      format_text(t, sizeof t, "%9.0lf ", comp(g.imu_b[s], a));
      row += t;
    }
  } else {
    const int a = r - 4;
    // Sensor 0 has no second vector, so its quaternion's x, y and z fill this column, times 1000:
    // 0.5 shows as 500.0. Row 5 has a = 1 and is labelled G4.
    const double q = a == 0 ? g.imu0_quat.x : a == 1 ? g.imu0_quat.y : g.imu0_quat.z;
    format_text(t, sizeof t, "G%d: %9.1lf ", a + 3, q * 1000);
    row = t;
    for (int s = 1; s <= 8; ++s) {
      format_text(t, sizeof t, "%9.1lf ", comp(g.imu_a[s], a));
      row += t;
    }
  }
  return row;
}
