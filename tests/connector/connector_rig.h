#pragma once
// The connector's service on a free loopback port with clean slots, and the
// simulated radio dongle behind the simulated FTDI bus or on a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "device_slots.h"
#include "ftdi.h"
#include "ftdi_sim.h"
#include "net.h"
#include "pipe.h"
#include "pty.h"
#include "radio_dongle.h"
#include "service.h"
#include "slot_threads.h"
#include "support/eventually.h"
#include "support/free_port.h"

// Slots free, the log quiet and the FTDI bus simulated and empty.
inline void Reset_Connector_Rig() {
  ignore_broken_pipe();
  debug_level = 0;
  Init_Device_Slots();
  ftdev_use_sim(true);
  ftdi_sim_clear();
}

// The service on its own port; slots free; the FTDI bus simulated.
class Service_Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_Connector_Rig();
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(Start_Connector_Service(net_loopback(), port_), 0);
  }
  void TearDown() override {
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot(i);
    EXPECT_TRUE(Eventually([] { return Slot_Threads_Running() == 0; }, 10000));
    Stop_Connector_Service();
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot_Pipe(i);
    Init_Device_Slots();
    ftdi_sim_clear();
  }
  // A slot that looks attached, its pipe read by the test itself.
  void Fake_Attached(int slot, int kind) {
    ASSERT_EQ(Open_Slot_Pipe(slot), 1);
    Set_Slot_Kind(slot, kind);
  }
  int port_ = 0;
};

// A TCP client of the service.
struct Tcp_Peer {
  int sock = -1;
  std::string buf;
  explicit Tcp_Peer(int port) {
    sock = net_socket(kSockTcp);
    net_connect(sock, net_loopback(), port, 2000);
  }
  ~Tcp_Peer() { net_close(&sock); }
  Tcp_Peer(const Tcp_Peer&) = delete;
  Tcp_Peer& operator=(const Tcp_Peer&) = delete;
  void Send(const std::string& s) const { net_send_all(sock, s.data(), static_cast<int>(s.size()), 1000); }
  // Reads until done(buf) holds or limit_ms passed.
  template <class Done>
  void Fill(Done done, int limit_ms) {
    const uint64_t end = Deadline_Ms(limit_ms);
    while (!done(buf) && monotonic_us() < end) {
      if (net_wait_readable(sock, 20) != 1) continue;
      char tmp[4096];
      const int n = net_recv(sock, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // The next want bytes (fewer when they did not come).
  std::string Receive(size_t want, int limit_ms = 5000) {
    Fill([want](const std::string& b) { return b.size() >= want; }, limit_ms);
    std::string got = buf.substr(0, want);
    buf.erase(0, got.size());
    return got;
  }
  // Bytes up to and including the next CR LF, or empty.
  std::string Line(int limit_ms = 15000) {
    Fill([](const std::string& b) { return b.find("\r\n") != std::string::npos; }, limit_ms);
    const size_t at = buf.find("\r\n");
    if (at == std::string::npos) return {};
    std::string line = buf.substr(0, at + 2);
    buf.erase(0, at + 2);
    return line;
  }
};

// The dongle with two gloves in range (right hand C0:FF:EE:00:00:10, left
// hand C0:FF:EE:00:00:11).
inline void Add_Two_Gloves(glove_sim::RADIO_DONGLE* d) {
  glove_sim::GLOVE_CONFIG r;
  r.hand_kind = 2;
  r.mac[5] = 0x10;
  glove_sim::radio_dongle_add_glove(d, r, "QX5_R0", -55);
  glove_sim::GLOVE_CONFIG l;
  l.hand_kind = 1;
  l.mac[5] = 0x11;
  l.seed = 2;
  glove_sim::radio_dongle_add_glove(d, l, "QX5_L1", -70);
}

// The dongle served on a pseudo-terminal by a thread of its own.
struct Pty_Dongle {
  glove_sim::RADIO_DONGLE dongle;
  int master = -1;
  char slave[128] = {};
  std::atomic<bool> stop{false};
  std::thread pump;

  Pty_Dongle() {
    glove_sim::radio_dongle_init(&dongle, glove_sim::DONGLE_CONFIG{}, microtime());
    Add_Two_Gloves(&dongle);
  }
  bool Start() {
    if (pty_open(&master, slave, sizeof slave) != 0) return false;
    pty_set_nonblocking(master);
    pump = std::thread([this] {
      bool gone = false;
      while (!stop.load()) glove_sim::radio_dongle_serve_fd(&dongle, master, 5, &gone);
    });
    return true;
  }
  ~Pty_Dongle() {
    stop = true;
    if (pump.joinable()) pump.join();
    pty_close(&master);
  }
};
