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
    while (Clock::now() < end) {
      if (net_wait_readable(sock, 20) != 1) continue;
      int n = net_recvfrom(sock, buf_.data(), static_cast<int>(buf_.size()), nullptr, nullptr);
      if (n > 0) return std::string(buf_.data(), static_cast<size_t>(n));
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
  // Sends request, waiting up to each for a state message after every send,
  // until one comes (the instance binds its sockets a moment after it
  // starts). The first state message, or empty after limit.
  std::string Await_State(const std::string& request = "{\"type\":\"position\"}",
                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                          std::chrono::milliseconds each = std::chrono::milliseconds(500)) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      Send(request);
      std::string m = Receive_State(each);
      if (!m.empty()) return m;
    }
    return {};
  }
  // State messages until one satisfies pred; that one, or empty.
  template <class Pred>
  std::string State_Until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string m = Receive_State(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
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
