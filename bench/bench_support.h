#pragma once
// What the probes and the CPU benches share: time stamps, latency
// percentiles, a process's CPU time from /proc and a client that asks an
// instance for positions and counts them.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "net.h"
#include "text.h"

inline int64_t Now_Ns() { return static_cast<int64_t>(monotonic_ns()); }

inline double Percentile_Us(const std::vector<int64_t>& sorted_ns, double p) {
  if (sorted_ns.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted_ns.size() - 1) + 0.5);
  if (i >= sorted_ns.size()) i = sorted_ns.size() - 1;
  return static_cast<double>(sorted_ns[i]) / 1000.0;
}

// For each write, the time to the first receipt at or after it (sorted).
inline std::vector<int64_t> Latencies(const std::vector<int64_t>& writes, std::vector<int64_t> receipts,
                                      size_t* unanswered) {
  std::sort(receipts.begin(), receipts.end());
  std::vector<int64_t> lat;
  *unanswered = 0;
  for (int64_t w : writes) {
    auto it = std::lower_bound(receipts.begin(), receipts.end(), w);
    if (it == receipts.end()) {
      ++*unanswered;
      continue;
    }
    lat.push_back(*it - w);
  }
  std::sort(lat.begin(), lat.end());
  return lat;
}

// utime + stime of the whole process, in seconds, and utime alone (the
// program's own code, without the system calls it makes).
inline bool Process_Cpu(pid_t pid, double* seconds, double* user_seconds = nullptr) {
  char path[64];
  format_text(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char buf[1024] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // The name in parentheses may hold blanks: count fields after its end.
  const char* p = strrchr(buf, ')');
  if (!p) return false;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return false;
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  *seconds = static_cast<double>(utime + stime) / tick;
  if (user_seconds) *user_seconds = static_cast<double>(utime) / tick;
  return true;
}

// Asks the instance on port for positions every 300 ms (and for the glove,
// after the lines in setup, until the first one came) and counts the
// position messages received.
inline void Run_Setup_Position_Client(int sock, int port, std::atomic<bool>* quit,
                                      std::atomic<uint64_t>* positions, std::vector<std::string> setup) {
  std::vector<char> buf(70000);
  uint64_t last_ask = 0;
  while (!*quit) {
    if (monotonic_us() - last_ask > 300000) {
      static const char kConnect[] = "{\"type\":\"connect\"}";
      static const char kPosition[] = "{\"type\":\"position\"}";
      if (positions->load() == 0) {
        for (const std::string& line : setup) {
          net_sendto(sock, line.data(), static_cast<int>(line.size()), net_loopback(), port);
        }
        net_sendto(sock, kConnect, sizeof kConnect - 1, net_loopback(), port);
      }
      net_sendto(sock, kPosition, sizeof kPosition - 1, net_loopback(), port);
      last_ask = monotonic_us();
    }
    if (net_wait_readable(sock, 20) != 1) continue;
    const int n = net_recvfrom(sock, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr);
    if (n > 0 && memmem(buf.data(), static_cast<size_t>(n), "\"type\":\"position\"", 17)) ++*positions;
  }
}

inline void Run_Position_Client(int sock, int port, std::atomic<bool>* quit, std::atomic<uint64_t>* positions) {
  Run_Setup_Position_Client(sock, port, quit, positions, {});
}
