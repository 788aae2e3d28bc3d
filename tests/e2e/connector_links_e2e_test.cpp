// A glove through the connector, with every program a process of its own:
// glove_sim stands as the radio dongle (or the wired device) on a
// pseudo-terminal, connector_host runs the connector's service and slot
// threads on it, Vorta_QX5_processing runs the radio link (/right, mode 0) or
// the USB link (/usb, mode 1), and the test is a UDP client of the instance.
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

namespace {

using Child = Logged_Child;

bool Wait_Path(const std::string& path) {
  struct stat st {};
  return Eventually([&] { return lstat(path.c_str(), &st) == 0; }, 5000);
}

// Position messages the client receives within limit_ms.
int Positions(const Test_Udp_Client& c, int limit_ms) {
  int n = 0;
  const uint64_t end = Deadline_Ms(limit_ms);
  while (monotonic_us() < end) {
    c.Send("{\"type\":\"position\"}");
    const std::string m = c.Receive(100);
    if (m.find("\"type\":\"position\"") != std::string::npos) ++n;
  }
  return n;
}

class Connector_Links_E2E : public ::testing::Test {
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
  TempDir temp_;
  std::string dir_;
  int sport_ = 0;
  int cport_ = 0;
};

TEST_F(Connector_Links_E2E, RadioGloveStreamsAndComesBackAfterTheDongleAndConnectorGo) {
  const std::string dongle = dir_ + "dongle";
  auto dev = Device({"dongle", "--link", dongle, "--gloves", "2"}, "dongle");
  auto conn = Connector(dongle);
  Child proc(QX5_PROCESSING_BIN,
             {"/right", "/saddr=127.0.0.1", "/sport=" + std::to_string(sport_), "/cport=" + std::to_string(cport_), "/debug=2"},
             dir_ + "processing.log");
  ASSERT_TRUE(proc.started());
  Test_Udp_Client client(cport_);
  ASSERT_FALSE(client.Await_State("{\"type\":\"position\"}", 15000).empty());
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");
  EXPECT_NE(Log("processing.log").find("Glove is connected"), std::string::npos);

  // The dongle is unplugged while the glove streams, and the connector goes
  // with it; both come back.
  dev.reset();
  conn.reset();
  Positions(client, 1000);
  EXPECT_EQ(Positions(client, 1000), 0) << "positions without a glove";
  dev = Device({"dongle", "--link", dongle, "--gloves", "2"}, "dongle");
  conn = Connector(dongle);
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 40000))
      << Log("processing.log") << Log("connector.log");

  // With daemon value 0 the end of the connection ends the program.
  client.Send("{\"type\":\"disconnect\"}");
  EXPECT_EQ(proc.Exit_Status(5000), 0) << Log("processing.log");
}

TEST_F(Connector_Links_E2E, WiredGloveThroughTheUsbLink) {
  const std::string wired = dir_ + "wired";
  auto dev = Device({"wired", "--link", wired, "--rate", "0", "--mac", "C0:FF:EE:00:00:20"}, "wired");
  auto conn = Connector(wired);
  Child proc(QX5_PROCESSING_BIN,
             {"/usb", "/right", "/saddr=127.0.0.1", "/sport=" + std::to_string(sport_), "/cport=" + std::to_string(cport_), "/debug=2"},
             dir_ + "processing.log");
  ASSERT_TRUE(proc.started());
  Test_Udp_Client client(cport_);
  client.Send("{\"type\":\"connect\"}");
  ASSERT_TRUE(Eventually([&] { return Log("processing.log").find("Found MAC 20:00:00:ee:ff:c0") != std::string::npos; },
                         20000))
      << Log("processing.log") << Log("connector.log");
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");

  // The device is unplugged and the connector goes with it; both come back.
  dev.reset();
  conn.reset();
  Positions(client, 1000);
  EXPECT_EQ(Positions(client, 1000), 0) << "positions without a glove";
  dev = Device({"wired", "--link", wired, "--rate", "0", "--mac", "C0:FF:EE:00:00:20"}, "wired");
  conn = Connector(wired);
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 40000))
      << Log("processing.log") << Log("connector.log");
}

}  // namespace
