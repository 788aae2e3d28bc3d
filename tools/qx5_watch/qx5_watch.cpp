// qx5_watch: a tiny client of a processing instance.
//
//   qx5_watch [--addr A.B.C.D] [--port N] [--seconds N]
//
// Sends {"type":"connect"} every second until the first state message comes
// (the instance may still be starting), then {"type":"position"} every
// second (so the instance keeps it as a client and goes on polling the
// glove). Prints the first state message, then one line a second of the live
// pose stream: position messages in that second, the calibration state of
// the last state message, and the finger bends (index, middle, ring,
// little) and thumb bend of the last position message, in degrees. Runs for
// N seconds (0, the default: until Ctrl-C or SIGTERM). Defaults:
// 127.0.0.1:53450. Datagrams from anywhere but that address and port are
// ignored.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "ipv4.h"
#include "json_reader.h"
#include "net.h"
#include "numtext.h"
#include "text.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  print_c(stderr, "usage: qx5_watch [--addr A.B.C.D] [--port N] [--seconds N]\n");
  return 2;
}

void send_text(int sock, const char* text, uint32_t ip, int port) {
  net_sendto(sock, text, static_cast<int>(strlen(text)), ip, port);
}

// The number after the first key in text; false when missing. *end, when
// given, points where the value ends.
bool number_after(const char* text, const char* key, double* out, const char** end = nullptr) {
  const char* at = strstr(text, key);
  if (!at) return false;
  at += strlen(key);
  while (*at == '[' || *at == ' ') ++at;
  if (read_leading_double(at, out) != kNumOk) return false;
  if (end) {
    while (*at && *at != ',' && *at != ']' && *at != '}') ++at;
    *end = at;
  }
  return true;
}

constexpr double kToDeg = 180.0 / 3.14159265359;

// The pose as the watcher shows it.
struct POSE_LINE {
  double bend[4] = {};  // index, middle, ring, little
  double thumb = 0;
  bool ok = false;
};

POSE_LINE read_pose(const char* msg) {
  POSE_LINE p;
  const char* at = strstr(msg, "\"fingers\":[");
  if (!at) return p;
  if (!number_after(at, "\"bend\":", &p.thumb, &at)) return p;
  for (double& b : p.bend) {
    if (!number_after(at, "{\"ang\":", &b, &at)) return p;
  }
  p.ok = true;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t ip = net_loopback();
  int32_t port = 53450;
  int32_t seconds = 0;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const char* opt = argv[i];
    const char* val = argv[i + 1];
    if (strcmp(opt, "--addr") == 0) {
      ip = parse_ipv4(val);
      if (ip == 0 || ip == 0xFFFFFFFFu) return usage();
    } else if (strcmp(opt, "--port") == 0) {
      if (read_leading_int(val, &port) != kNumOk || port < 1 || port > 65535) return usage();
    } else if (strcmp(opt, "--seconds") == 0) {
      if (read_leading_int(val, &seconds) != kNumOk || seconds < 0) return usage();
    } else {
      return usage();
    }
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int sock = net_socket(kSockUdp);
  if (sock < 0 || net_bind(sock, 0, 0) != 0) {
    print_c(stderr, "qx5_watch: cannot make a UDP socket\n");
    return 1;
  }

  const int64_t end = seconds > 0 ? wall_seconds() + seconds : 0;
  int64_t next_send = 0;
  bool connected = false;
  static char buf[70000];
  static char last_position[70000];
  int positions = 0;
  double calibrated = -1;
  int64_t next_line = wall_seconds() + 1;
  while (!g_stop && (end == 0 || wall_seconds() < end)) {
    const int64_t now = wall_seconds();
    if (connected && now >= next_line) {
      const POSE_LINE p = read_pose(last_position);
      if (p.ok) {
        print_c(stdout,
                "%3d position msgs/s  calibrated %.2f  bend index %5.1f middle %5.1f ring %5.1f"
                " little %5.1f  thumb %5.1f deg\n",
                positions, calibrated, p.bend[0] * kToDeg, p.bend[1] * kToDeg, p.bend[2] * kToDeg,
                p.bend[3] * kToDeg, p.thumb * kToDeg);
      } else {
        print_c(stdout, "%3d position msgs/s  calibrated %.2f  (no pose yet)\n", positions, calibrated);
      }
      fflush(stdout);
      positions = 0;
      next_line = now + 1;
    }
    if (now >= next_send) {
      send_text(sock, connected ? "{\"type\":\"position\"}" : "{\"type\":\"connect\"}", ip, port);
      next_send = now + 1;
    }
    if (net_wait_readable(sock, 100) != 1) continue;
    uint32_t from_ip = 0;
    uint16_t from_port = 0;
    const int n = net_recvfrom(sock, buf, sizeof buf - 1, &from_ip, &from_port);
    if (n <= 0 || from_ip != ip || from_port != port) continue;
    buf[n] = 0;
    char type[16];
    if (!x_json(buf, "\"type\"", type, sizeof type - 1)) continue;
    if (strcmp(type, "state") == 0) {
      if (!connected) {
        print_c(stdout, "%s\n", buf);
        fflush(stdout);
        next_line = now + 1;
      }
      connected = true;
      char value[32];
      if (x_json(buf, "\"calibrated\"", value, sizeof value - 1)) calibrated = atof_c(value);
    } else if (strcmp(type, "position") == 0) {
      positions++;
      copy_text(last_position, buf);
    }
  }
  net_close(&sock);
  return 0;
}
