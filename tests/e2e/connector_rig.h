#pragma once
// The end-to-end rig of the links through the connector: the simulated
// device (glove_sim) on a pseudo-terminal, connector_host serving it, the
// processing program, and the test as a client of the instance, each
// program a process of its own with its log in the test's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/udp_client.h"

using Child = Logged_Child;

inline bool Wait_Path(const std::string& path) {
  struct stat st {};
  return Eventually([&] { return lstat(path.c_str(), &st) == 0; }, 5000);
}

// Position messages the client receives within limit_ms. Those that waited
// in its socket from before (while the test read another client, up to the
// socket's room) are dropped first: counted, they would add to a short
// window's rate more than to a long one's.
inline int Positions(const Test_Udp_Client& c, int limit_ms) {
  while (net_wait_readable(c.sock, 0) == 1) c.Receive(1);
  int n = 0;
  const uint64_t end = Deadline_Ms(limit_ms);
  while (monotonic_us() < end) {
    c.Send("{\"type\":\"position\"}");
    const std::string m = c.Receive(100);
    if (m.find("\"type\":\"position\"") != std::string::npos) ++n;
  }
  return n;
}

class Connector_Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    dir_ = temp_.Slash();
    sport_ = Free_Port();
    cport_ = Free_Port();
    ASSERT_GT(sport_, 0);
    ASSERT_GT(cport_, 0);
  }
  std::unique_ptr<Child> Device(const std::vector<std::string>& args, const char* name) {
    auto c = std::make_unique<Child>(GLOVE_SIM_BIN, args, dir_ + name + ".log");
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(Wait_Path(dir_ + name)) << "the simulated device made no link";
    return c;
  }
  std::unique_ptr<Child> Connector(const std::string& device) {
    return std::make_unique<Child>(CONNECTOR_HOST_BIN, std::vector<std::string>{std::to_string(sport_), device},
                                   dir_ + "connector.log");
  }
  std::string Log(const char* name) { return Read_Text(dir_ + name); }
  // A radio instance of hand ("/right", "/left") through the connector on
  // client port cport, its log in name.log.
  std::unique_ptr<Child> Radio_Instance(const char* hand, int cport, const char* name) {
    auto c = std::make_unique<Child>(
        QX5_PROCESSING_BIN,
        std::vector<std::string>{hand, "/saddr=127.0.0.1", "/sport=" + std::to_string(sport_),
                                 "/cport=" + std::to_string(cport), "/debug=2"},
        dir_ + name + ".log");
    EXPECT_TRUE(c->started());
    return c;
  }
  // The radio glove (/right, mode 0) through the simulated dongle at
  // dongle_ (with the gloves dongle_args put in range), the connector and
  // the processing program, streaming positions to client_.
  void Start_Radio_Glove(const std::vector<std::string>& dongle_args = {"--gloves", "2"}) {
    Start_Dongle_And_Connector(dongle_args);
    Start_Radio_Instance();
  }
  void Start_Dongle_And_Connector(const std::vector<std::string>& dongle_args = {"--gloves", "2"}) {
    dongle_ = dir_ + "dongle";
    std::vector<std::string> args{"dongle", "--link", dongle_};
    args.insert(args.end(), dongle_args.begin(), dongle_args.end());
    dev_ = Device(args, "dongle");
    conn_ = Connector(dongle_);
  }
  // The processing program on the radio link through the connector, until
  // its client gets positions.
  void Start_Radio_Instance(int limit_ms = 30000) {
    proc_ = Radio_Instance("/right", cport_, "processing");
    ASSERT_TRUE(proc_->started());
    client_ = std::make_unique<Test_Udp_Client>(cport_);
    ASSERT_FALSE(client_->Await_State("{\"type\":\"position\"}", 15000).empty());
    ASSERT_TRUE(Eventually([&] { return Positions(*client_, 500) > 0; }, limit_ms))
        << Log("processing.log") << Log("connector.log");
  }
  // The wired glove (right hand, C0:FF:EE:00:00:20) at dir_/wired and the
  // connector on it.
  void Start_Wired_Device() {
    const std::string wired = dir_ + "wired";
    dev_ = Device({"wired", "--link", wired, "--rate", "0", "--mac", "C0:FF:EE:00:00:20"}, "wired");
    conn_ = Connector(wired);
  }
  // The same with the processing program on the USB link (/usb /right), its
  // log in processing.log.
  void Start_Wired_Glove() {
    Start_Wired_Device();
    proc_ = std::make_unique<Child>(QX5_PROCESSING_BIN,
                                    std::vector<std::string>{"/usb", "/right", "/saddr=127.0.0.1",
                                                             "/sport=" + std::to_string(sport_),
                                                             "/cport=" + std::to_string(cport_), "/debug=2"},
                                    dir_ + "processing.log");
    ASSERT_TRUE(proc_->started());
  }
  // The left glove's instance beside the right one, on a client port of its
  // own, until its client (left_) gets positions.
  void Start_Left_Instance() {
    const int port = Free_Port();
    ASSERT_GT(port, 0);
    left_proc_ = Radio_Instance("/left", port, "left");
    left_ = std::make_unique<Test_Udp_Client>(port);
    ASSERT_FALSE(left_->Await_State("{\"type\":\"position\"}", 15000).empty());
    ASSERT_TRUE(Eventually([&] { return Positions(*left_, 500) > 0; }, 30000)) << Log("left.log");
  }
  TempDir temp_;
  std::string dir_;
  int sport_ = 0;
  int cport_ = 0;
  std::string dongle_;
  std::unique_ptr<Child> dev_, conn_, proc_, left_proc_;
  std::unique_ptr<Test_Udp_Client> client_, left_;
};
