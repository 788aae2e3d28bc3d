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
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "net.h"
#include "text.h"

// A probe's command line of "--option value" pairs. "--help" or "-h"
// anywhere prints the usage on standard output: 0. A word take refuses (an
// unknown option, a value it does not read) or an option without its value
// is named, with the usage, on standard error: 2. Otherwise -1: run.
inline int Probe_Options(int argc, char** argv, const char* usage,
                         const std::function<bool(const char* option, const char* value)>& take) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      fprintf(stderr, "%s needs a value\n%s", argv[i], usage);
      return 2;
    }
    if (!take(argv[i], argv[i + 1])) {
      fprintf(stderr, "%s %s refused\n%s", argv[i], argv[i + 1], usage);
      return 2;
    }
  }
  return -1;
}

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

// Called for each position message a client receives: its receive time
// and length.
using POSITION_SEEN = std::function<void(int64_t t_ns, int bytes)>;

// Asks the instance on port for positions every 300 ms (and for the glove,
// after the lines in setup, until the first one came) and counts the
// position messages received.
inline void Run_Setup_Position_Client(int sock, int port, std::atomic<bool>* quit,
                                      std::atomic<uint64_t>* positions, std::vector<std::string> setup,
                                      POSITION_SEEN seen) {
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
    const int64_t t = Now_Ns();
    if (n <= 0 || !memmem(buf.data(), static_cast<size_t>(n), "\"type\":\"position\"", 17)) continue;
    ++*positions;
    if (seen) seen(t, n);
  }
}

inline void Run_Position_Client(int sock, int port, std::atomic<bool>* quit, std::atomic<uint64_t>* positions) {
  Run_Setup_Position_Client(sock, port, quit, positions, {}, nullptr);
}

// A latency probe's time stamps: the glove's frame writes and the client's
// position messages, taken while counting is on; the last message's length
// always (for the floor's datagram size).
struct PROBE_STAMPS {
  std::mutex mu;
  std::vector<int64_t> writes, positions;
  std::atomic<bool> counting{false};
  std::atomic<int> message_bytes{0};

  void Write(int64_t t) {
    if (!counting) return;
    std::lock_guard<std::mutex> g(mu);
    writes.push_back(t);
  }
  void Position(int64_t t, int bytes) {
    message_bytes = bytes;
    if (!counting) return;
    std::lock_guard<std::mutex> g(mu);
    positions.push_back(t);
  }
  // Counts until count + 1 writes are stamped (or end_us of the monotonic
  // clock), and a moment more for the last frame's message on its way.
  void Count(size_t count, uint64_t end_us) {
    counting = true;
    while (monotonic_us() < end_us) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (writes.size() >= count + 1) break;
      }
      real_sleep_ms(10);
    }
    real_sleep_ms(100);
    counting = false;
  }
  // The first count writes and every position message.
  void Take(size_t count, std::vector<int64_t>* w, std::vector<int64_t>* p) {
    std::lock_guard<std::mutex> g(mu);
    *w = writes;
    *p = positions;
    if (w->size() > count) w->resize(count);
  }
};

inline void Print_Floor_Ratio(const std::vector<int64_t>& lat, const std::vector<int64_t>& floor) {
  if (lat.empty() || floor.empty() || Percentile_Us(floor, 0.5) <= 0 || Percentile_Us(floor, 0.99) <= 0) return;
  print_c(stdout, "ratio to the floor: p50 %.2f  p99 %.2f\n", Percentile_Us(lat, 0.5) / Percentile_Us(floor, 0.5),
          Percentile_Us(lat, 0.99) / Percentile_Us(floor, 0.99));
}

// A probe's floor, its two ends: the receive time of every datagram on sock
// until quit, and count sends paced at rate_hz, each time-stamped just
// before it (the first failed send ends them).
inline void Stamp_Datagrams(int sock, const std::atomic<bool>* quit, std::vector<int64_t>* receipts) {
  std::vector<char> buf(70000);
  while (!*quit) {
    if (net_wait_readable(sock, 20) != 1) continue;
    if (net_recvfrom(sock, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr) > 0) {
      receipts->push_back(Now_Ns());
    }
  }
}

inline void Paced_Sends(int count, double rate_hz, std::vector<int64_t>* writes, const std::function<bool()>& send) {
  const int64_t period_ns = static_cast<int64_t>(1e9 / rate_hz);
  int64_t next = Now_Ns();
  for (int i = 0; i < count; ++i) {
    while (Now_Ns() < next) real_sleep_ms(1);
    next += period_ns;
    writes->push_back(Now_Ns());
    if (!send()) break;
  }
}
