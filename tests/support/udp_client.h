#pragma once
// A UDP client of an instance on the loopback address, for the tests that
// talk to a running instance.
#include <string>
#include <vector>

#include "net.h"
#include "support/eventually.h"

struct Test_Udp_Client {
  int sock = -1;
  int port = 0;
  explicit Test_Udp_Client(int server_port) : port(server_port) {
    sock = net_socket(kSockUdp);
    net_bind(sock, net_loopback(), 0);
  }
  ~Test_Udp_Client() { net_close(&sock); }
  Test_Udp_Client(const Test_Udp_Client&) = delete;
  Test_Udp_Client& operator=(const Test_Udp_Client&) = delete;

  void Send(const std::string& text) const {
    net_sendto(sock, text.data(), static_cast<int>(text.size()), net_loopback(), port);
  }
  // The next datagram, or empty after limit.
  std::string Receive(int limit_ms = 5000) const {
    const uint64_t end = Deadline_Ms(limit_ms);
    while (monotonic_us() < end) {
      if (net_wait_readable(sock, 20) != 1) continue;
      int n = net_recvfrom(sock, buf_.data(), static_cast<int>(buf_.size()), nullptr, nullptr);
      if (n > 0) return std::string(buf_.data(), static_cast<size_t>(n));
    }
    return {};
  }
  // The next state message, or empty after limit.
  std::string Receive_State(int limit_ms = 5000) const {
    const uint64_t end = Deadline_Ms(limit_ms);
    while (monotonic_us() < end) {
      std::string m = Receive(Ms_Until(end));
      if (m.find("\"type\":\"state\"") != std::string::npos) return m;
    }
    return {};
  }
  // Sends request, waiting up to each for a state message after every send,
  // until one comes (the instance binds its sockets a moment after it
  // starts). The first state message, or empty after limit.
  std::string Await_State(const std::string& request = "{\"type\":\"position\"}",
                          int limit_ms = 10000, int each_ms = 500) const {
    const uint64_t end = Deadline_Ms(limit_ms);
    while (monotonic_us() < end) {
      Send(request);
      std::string m = Receive_State(each_ms);
      if (!m.empty()) return m;
    }
    return {};
  }
  // State messages until one satisfies pred; that one, or empty.
  template <class Pred>
  std::string State_Until(Pred pred, int limit_ms = 5000) const {
    const uint64_t end = Deadline_Ms(limit_ms);
    while (monotonic_us() < end) {
      std::string m = Receive_State(Ms_Until(end));
      if (!m.empty() && pred(m)) return m;
    }
    return {};
  }
  // The client's own port, where the instance's answers arrive.
  int Local_Port() const { return net_local_port(sock); }

 private:
  // One datagram's room, made once: a client that keeps up with a stream
  // must not clear 70 kB for every message.
  mutable std::vector<char> buf_ = std::vector<char>(70000);
};
