#pragma once
// Helpers shared by the tests that bind real sockets.
#include <cstdio>
#include <random>

#include "net.h"

// A port that is free for both UDP and TCP on the loopback address. It is
// taken below the range the system hands out for outgoing connections, so a
// client socket of a test running beside this one cannot take it meanwhile.
inline int Free_Port() {
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  if (low <= 11000) low = 65536;  // no room below: take one above 11000
  std::random_device rd;
  std::uniform_int_distribution<int> pick(10000, low - 1 < 65535 ? low - 1 : 65535);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rd);
    int t = net_socket(kSockTcp);
    int u = net_socket(kSockUdp);
    bool free = t >= 0 && u >= 0 && net_bind(t, net_loopback(), port) == 0 &&
                net_bind(u, net_loopback(), port) == 0;
    net_close(&t);
    net_close(&u);
    if (free) return port;
  }
  return -1;
}
