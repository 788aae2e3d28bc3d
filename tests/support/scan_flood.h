#pragma once
// Clients that send an instance "scan" requests back to back, over UDP and
// over TCP, each on a thread of its own. Each sends its next
// scan as soon as an answer to a scan comes back (the connector's "answer"
// or the "error" the instance gives when it cannot forward it), or after a
// time-out when none comes; everything else it receives is dropped.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "net.h"

class Scan_Flood {
 public:
  Scan_Flood(int instance_port, int udp_clients, int tcp_clients) {
    for (int i = 0; i < udp_clients; ++i) start(instance_port, kSockUdp);
    for (int i = 0; i < tcp_clients; ++i) start(instance_port, kSockTcp);
  }
  ~Scan_Flood() {
    quit_ = true;
    for (std::thread& t : threads_) t.join();
  }
  Scan_Flood(const Scan_Flood&) = delete;
  Scan_Flood& operator=(const Scan_Flood&) = delete;

  // Scans sent so far, the answers of either kind that came back, the
  // connector's answers among them (each client counts those it receives),
  // and the "busy" answers.
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Answered() const { return answered_.load(); }
  uint64_t Forwarded() const { return forwarded_.load(); }
  uint64_t Busy() const { return busy_.load(); }

 private:
  static constexpr int kAnswerWaitMs = 10000;
  static constexpr char kScan[] = "{\"type\":\"scan\",\"timeout\":\"1000\"}\n";

  bool answers_a_scan(const std::string& text) {
    if (text.find("\"type\":\"answer\"") != std::string::npos) {
      ++forwarded_;
      return true;
    }
    if (text.find("\"type\":\"error\"") == std::string::npos) return false;
    if (text.find("\"txt\":\"busy\"") != std::string::npos) ++busy_;
    return true;
  }

  void start(int port, int type) {
    threads_.emplace_back([this, port, type] { run(port, type); });
  }

  void run(int port, int type) {
    int s = net_socket(type);
    if (type == kSockUdp) {
      net_bind(s, net_loopback(), 0);
    } else if (net_connect(s, net_loopback(), port, 2000) != 0) {
      net_close(&s);
      return;
    }
    std::vector<char> buf(70000);
    // A TCP client's stream is cut anywhere: what is left of a message waits
    // for the rest.
    std::string stream;
    bool ended = false;  // the instance closed the TCP connection
    while (!quit_ && !ended) {
      const int len = static_cast<int>(sizeof kScan) - 1;
      const int sent = type == kSockUdp ? net_sendto(s, kScan, len, net_loopback(), port)
                                        : net_send_all(s, kScan, len, 1000);
      if (sent < 0) break;
      ++sent_;
      const uint64_t end = monotonic_us() + kAnswerWaitMs * 1000ull;
      bool answered = false;
      while (!answered && !quit_ && monotonic_us() < end) {
        if (net_wait_readable(s, 20) != 1) continue;
        const int n = type == kSockUdp ? net_recvfrom(s, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr)
                                       : net_recv(s, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
          ended = type == kSockTcp;
          break;
        }
        if (type == kSockUdp) {
          answered = answers_a_scan(std::string(buf.data(), static_cast<size_t>(n)));
          continue;
        }
        stream.append(buf.data(), static_cast<size_t>(n));
        for (size_t nl = stream.find('\n'); nl != std::string::npos; nl = stream.find('\n')) {
          answered = answers_a_scan(stream.substr(0, nl)) || answered;
          stream.erase(0, nl + 1);
        }
      }
      if (answered) ++answered_;
    }
    net_close(&s);
  }

  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> busy_{0};
  std::vector<std::thread> threads_;
};
