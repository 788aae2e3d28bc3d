// qx5_watch: a tiny client of a processing instance.
//
//   qx5_watch [--addr A.B.C.D] [--port N] [--seconds N]
//   qx5_watch --free-port [--addr A.B.C.D]
//   qx5_watch --help
//
// Every second it asks the instance for something: {"type":"connect"} while
// no state message came yet or the last one says no frames flow (the
// instance may be starting, or may have lost or not yet opened its glove),
// {"type":"position"} otherwise (so the instance keeps it as a client and
// goes on polling the glove). It prints a legend, the first state message,
// then one line a second: the position messages in that second, the
// calibration state in words and the finger bends (index, middle, ring,
// little) and thumb bend of the last position message, in degrees. Without
// position messages in that second it says it is waiting for the glove,
// and when nothing has come from the instance for a few seconds, that no
// instance answers. Datagrams from anywhere but that address and port are
// ignored.
//
// --free-port prints a port on the address that no UDP or TCP socket holds
// (for a demo that must not meet another instance), and ends.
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

constexpr int kDefaultPort = 53450;
// Seconds without a datagram from the instance after which it is said not
// to answer.
constexpr int64_t kSilentSeconds = 3;

constexpr char kUsage[] =
    "usage: qx5_watch [--addr A.B.C.D] [--port N] [--seconds N]\n"
    "       qx5_watch --free-port [--addr A.B.C.D]\n";

int usage() {
  print_c(stderr, "%s", kUsage);
  return 2;
}

void help() {
  print_c(stdout,
          "qx5_watch: a tiny client of a processing instance (Vorta_QX5_processing). It asks\n"
          "the instance to connect its glove, then for the pose stream, and prints one line\n"
          "a second: position messages a second, the calibration state and the bends.\n\n"
          "%s\n"
          "  --addr A.B.C.D  the instance's client address, or a host name (default 127.0.0.1)\n"
          "  --port N        the instance's client port, its /cport (default %d)\n"
          "  --seconds N     end after N seconds (default 0: until Ctrl-C)\n"
          "  --free-port     print a port on the address that no UDP or TCP socket holds,\n"
          "                  and end\n"
          "  --help          this text\n",
          kUsage, kDefaultPort);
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

// What the state message's "calibrated" says: its whole part is the step of
// the calibration (2 done); below 1 it counts the hand's stillness up.
const char* calibration_words(double calibrated) {
  if (calibrated >= 2) return "calibrated";
  if (calibrated >= 1) return "calibrating: raise the hand";
  return "calibrating: hold the hand flat and still";
}

// A port that neither a UDP nor a TCP socket on ip holds now: the system's
// pick for UDP, taken only when TCP can have it too.
int free_port(uint32_t ip) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = net_socket(kSockUdp);
    if (udp < 0) return -1;
    int port = -1;
    if (net_bind(udp, ip, 0) == 0) port = net_local_port(udp);
    int tcp = port > 0 ? net_socket(kSockTcp) : -1;
    const bool ok = tcp >= 0 && net_bind(tcp, ip, port) == 0;
    net_close(&tcp);
    net_close(&udp);
    if (ok) return port;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t ip = net_loopback();
  int32_t port = kDefaultPort;
  int32_t seconds = 0;
  bool want_free_port = false;
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    if (strcmp(opt, "--help") == 0 || strcmp(opt, "-h") == 0) {
      help();
      return 0;
    }
    if (strcmp(opt, "--free-port") == 0) {
      want_free_port = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* val = argv[++i];
    if (strcmp(opt, "--addr") == 0) {
      const char* why = nullptr;
      if (!resolve_ipv4(val, &ip, &why) || ip == 0) {
        print_c(stderr, "qx5_watch: --addr takes a dotted IPv4 address or a host name, not %s (%s)\n", val,
                why ? why : "any address");
        return usage();
      }
    } else if (strcmp(opt, "--port") == 0) {
      if (read_leading_int(val, &port) != kNumOk || port < 1 || port > 65535) {
        print_c(stderr, "qx5_watch: --port takes 1 to 65535, not %s\n", val);
        return usage();
      }
    } else if (strcmp(opt, "--seconds") == 0) {
      if (read_leading_int(val, &seconds) != kNumOk || seconds < 0) {
        print_c(stderr, "qx5_watch: --seconds takes a whole number of seconds, not %s\n", val);
        return usage();
      }
    } else {
      return usage();
    }
  }

  if (want_free_port) {
    const int p = free_port(ip);
    if (p <= 0) {
      print_c(stderr, "qx5_watch: no free port found\n");
      return 1;
    }
    print_c(stdout, "%d\n", p);
    return 0;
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

  char where[32];
  net_ipv4_text(ip, where, sizeof where);
  print_c(stdout,
          "qx5_watch: asking %s:%d. One line a second: position messages a second (in COM mode "
          "one for every block the device sends, about ten per glove frame), the calibration "
          "state, and the bends of the index, middle, ring and little finger and of the thumb, "
          "in degrees.\n",
          where, port);
  fflush(stdout);

  const int64_t start = wall_seconds();
  const int64_t end = seconds > 0 ? start + seconds : 0;
  int64_t next_send = 0;
  int64_t last_heard = 0;  // 0: nothing came from the instance yet
  bool have_state = false;
  bool frames_flow = false;
  static char buf[70000];
  static char last_position[70000];
  int positions = 0;
  double calibrated = 0;
  int64_t next_line = start + 1;
  while (!g_stop && (end == 0 || wall_seconds() < end)) {
    const int64_t now = wall_seconds();
    if (now >= next_line) {
      const POSE_LINE p = read_pose(last_position);
      const int64_t quiet_since = last_heard ? last_heard : start;
      if (now - quiet_since >= kSilentSeconds) {
        print_c(stdout, "no instance answers at %s:%d (is Vorta_QX5_processing running with /cport=%d?)\n",
                where, port, port);
      } else if (positions == 0 || !p.ok) {
        print_c(stdout, "waiting for the glove (%s)\n",
                !have_state ? "no state message yet"
                            : (frames_flow ? "no pose yet" : "the instance receives no frames"));
      } else {
        print_c(stdout,
                "%4d position msgs/s  %-42s  bend index %5.1f middle %5.1f ring %5.1f"
                " little %5.1f  thumb %5.1f deg\n",
                positions, calibration_words(calibrated), p.bend[0] * kToDeg, p.bend[1] * kToDeg,
                p.bend[2] * kToDeg, p.bend[3] * kToDeg, p.thumb * kToDeg);
      }
      fflush(stdout);
      positions = 0;
      last_position[0] = 0;
      next_line = now + 1;
    }
    if (now >= next_send) {
      // Asked again and again: an instance that started later, lost its
      // glove or closed its port connects again.
      const bool ask_connect = !have_state || !frames_flow;
      send_text(sock, ask_connect ? "{\"type\":\"connect\"}" : "{\"type\":\"position\"}", ip, port);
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
    last_heard = wall_seconds();
    if (strcmp(type, "state") == 0) {
      if (!have_state) {
        print_c(stdout, "%s\n", buf);
        fflush(stdout);
      }
      have_state = true;
      char value[32];
      if (x_json(buf, "\"calibrated\"", value, sizeof value - 1)) calibrated = atof_c(value);
      frames_flow = x_json(buf, "\"frames_rx\"", value, sizeof value - 1) && atoi_c(value) > 0;
    } else if (strcmp(type, "position") == 0) {
      positions++;
      copy_text(last_position, buf);
    }
  }
  net_close(&sock);
  return 0;
}
