#pragma once
// A scripted connector service on a free loopback port: TCP lines in, the
// script's answer lines out (each sent as the connector does: the text, its
// zero byte, CR LF), and UDP datagrams in, the script's datagrams back to
// the sender. Every request is kept for the test to look at.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "net.h"
#include "support/free_port.h"

class Fake_Connector {
 public:
  // TCP: (connection number, line) -> answers (raw bytes each; empty: none).
  using Tcp_Script = std::function<std::vector<std::string>(int, const std::string&)>;
  // UDP: (datagram, arrived on) -> datagrams to send back.
  using Udp_Script = std::function<std::vector<std::string>(const std::string&)>;

  Fake_Connector() {
    port_ = Free_Port();
    listen_ = net_socket(kSockTcp);
    udp_ = net_socket(kSockUdp);
    net_set_reuse(listen_);
    net_bind(listen_, net_loopback(), port_);
    net_listen(listen_, 8);
    net_bind(udp_, net_loopback(), port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Fake_Connector() {
    stop_ = true;
    thread_.join();
    for (Conn& c : conns_) net_close(&c.s);
    net_close(&listen_);
    net_close(&udp_);
  }
  Fake_Connector(const Fake_Connector&) = delete;
  Fake_Connector& operator=(const Fake_Connector&) = delete;

  int Port() const { return port_; }
  void On_Tcp(Tcp_Script s) {
    std::lock_guard<std::mutex> g(mu_);
    tcp_ = std::move(s);
  }
  void On_Udp(Udp_Script s) {
    std::lock_guard<std::mutex> g(mu_);
    udp_script_ = std::move(s);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> g(mu_);
    return datagrams_;
  }
  // Sends raw bytes on connection n (the answer the way the test wants it).
  void Send_Raw(int n, const std::string& bytes) {
    std::lock_guard<std::mutex> g(mu_);
    if (n < static_cast<int>(conns_.size())) net_send_all(conns_[n].s, bytes.data(), static_cast<int>(bytes.size()), 1000);
  }
  int Connections() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(conns_.size());
  }
  // An answer line as the connector sends it to a TCP client.
  static std::string Line(const std::string& text) { return text + std::string("\0\r\n", 3); }
  // A radio answer frame as a dongle gives it for the glove with stored
  // address mac: the address, a link status record (data flag, signal), a
  // glove-side signal record, the records, the check byte.
  static std::string Answer_Frame(const uint8_t mac[6], const std::string& records, int flag = 1,
                                  int8_t h_rssi = -60) {
    std::string f(1, '\0');
    for (int k = 5; k >= 0; --k) f += static_cast<char>(mac[k]);
    f += '\0';
    f += std::string("\x08\x09\0\0\0\0\0", 7) + static_cast<char>(flag) + static_cast<char>(h_rssi) + '\x03';
    f += std::string("\x02\x08", 2) + static_cast<char>(-50) + '\x01';
    f += records;
    uint8_t x = 0;
    for (size_t k = 1; k < f.size(); ++k) x ^= static_cast<uint8_t>(f[k]);
    f += static_cast<char>(x);
    f[0] = static_cast<char>(f.size() - 1);
    return f;
  }
  // Bytes as two lower-case hexadecimal digits each.
  static std::string Hex(const std::string& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) {
      h += kDigits[c >> 4];
      h += kDigits[c & 15];
    }
    return h;
  }

 private:
  struct Conn {
    int s = -1;
    std::string buf;
  };

  void Serve() {
    while (!stop_) {
      if (net_wait_readable(listen_, 0) == 1) {
        int c = net_accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          std::lock_guard<std::mutex> g(mu_);
          conns_.push_back(Conn{c, {}});
        }
      }
      if (net_wait_readable(udp_, 0) == 1) {
        char d[70000];
        uint32_t ip = 0;
        uint16_t port = 0;
        const int n = net_recvfrom(udp_, d, sizeof d, &ip, &port);
        if (n > 0) {
          std::vector<std::string> out;
          {
            std::lock_guard<std::mutex> g(mu_);
            datagrams_.emplace_back(d, static_cast<size_t>(n));
            if (udp_script_) out = udp_script_(datagrams_.back());
          }
          for (const std::string& a : out) net_sendto(udp_, a.data(), static_cast<int>(a.size()), ip, port);
        }
      }
      const size_t count = Connections();
      for (size_t k = 0; k < count; ++k) Read_Conn(static_cast<int>(k));
      real_sleep_ms(1);
    }
  }

  void Read_Conn(int k) {
    int s;
    {
      std::lock_guard<std::mutex> g(mu_);
      s = conns_[k].s;
    }
    if (s < 0 || net_wait_readable(s, 0) != 1) return;
    char tmp[8192];
    const int n = net_recv(s, tmp, sizeof tmp);
    std::lock_guard<std::mutex> g(mu_);
    if (n <= 0) {
      net_close(&conns_[k].s);
      return;
    }
    std::string& b = conns_[k].buf;
    b.append(tmp, static_cast<size_t>(n));
    size_t at;
    while ((at = b.find('\n')) != std::string::npos) {
      std::string line = b.substr(0, at);
      b.erase(0, at + 1);
      lines_.push_back(line);
      if (!tcp_) continue;
      for (const std::string& a : tcp_(k, line)) net_send_all(s, a.data(), static_cast<int>(a.size()), 1000);
    }
  }

  int port_ = -1;
  int listen_ = -1;
  int udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<std::string> lines_;
  std::vector<std::string> datagrams_;
  Tcp_Script tcp_;
  Udp_Script udp_script_;
};
