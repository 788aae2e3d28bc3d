// qx5_watch: a tiny client of a processing instance.
//
//   qx5_watch [--addr A.B.C.D] [--port N] [--seconds N]
//
// Sends {"type":"connect"} every second until the first state message comes
// (the instance may still be starting), then {"type":"position"} every
// second (so the instance keeps it as a client and goes on polling the
// glove), and prints every state message it receives, one a line. Runs for N seconds
// (0, the default: until Ctrl-C or SIGTERM). Defaults: 127.0.0.1:53450.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "ipv4.h"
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
  while (!g_stop && (end == 0 || wall_seconds() < end)) {
    const int64_t now = wall_seconds();
    if (now >= next_send) {
      send_text(sock, connected ? "{\"type\":\"position\"}" : "{\"type\":\"connect\"}", ip, port);
      next_send = now + 1;
    }
    if (net_wait_readable(sock, 100) != 1) continue;
    const int n = net_recvfrom(sock, buf, sizeof buf - 1, nullptr, nullptr);
    if (n <= 0) continue;
    buf[n] = 0;
    if (strstr(buf, "\"type\":\"state\"") != nullptr) {
      connected = true;
      print_c(stdout, "%s\n", buf);
      fflush(stdout);
    }
  }
  net_close(&sock);
  return 0;
}
