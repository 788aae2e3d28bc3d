#pragma once
// A UDP client of an instance on the loopback address, for the tests that
// talk to a running instance.
#include <chrono>
#include <string>
#include <vector>

#include "net.h"

struct Test_Udp_Client {
  using Clock = std::chrono::steady_clock;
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
  std::string Receive(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    auto end = Clock::now() + limit;
    std::vector<char> buf(70000);
    while (Clock::now() < end) {
      if (net_wait_readable(sock, 20) != 1) continue;
      int n = net_recvfrom(sock, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr);
      if (n > 0) return std::string(buf.data(), static_cast<size_t>(n));
    }
    return {};
  }
  // The next state message, or empty after limit.
  std::string Receive_State(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string m = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (m.find("\"type\":\"state\"") != std::string::npos) return m;
    }
    return {};
  }
};
