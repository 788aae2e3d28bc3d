// A glove through the connector, with every program a process of its own:
// glove_sim stands as the radio dongle (or the wired device) on a
// pseudo-terminal, connector_host runs the connector's service and slot
// threads on it, Vorta_QX5_processing runs the radio link (/right, mode 0) or
// the USB link (/usb, mode 1), and the test is a UDP client of the instance.
#include "connector_rig.h"

namespace {

using Connector_Links_E2E = Connector_Rig;

TEST_F(Connector_Links_E2E, RadioGloveStreamsAndComesBackAfterTheDongleAndConnectorGo) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove());
  const Test_Udp_Client& client = *client_;
  EXPECT_NE(Log("processing.log").find("Glove is connected"), std::string::npos);

  // The dongle is unplugged while the glove streams, and the connector goes
  // with it; both come back.
  dev_.reset();
  conn_.reset();
  Positions(client, 1000);
  EXPECT_EQ(Positions(client, 1000), 0) << "positions without a glove";
  dev_ = Device({"dongle", "--link", dongle_, "--gloves", "2"}, "dongle");
  conn_ = Connector(dongle_);
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 40000))
      << Log("processing.log") << Log("connector.log");

  // With daemon value 0 the end of the connection ends the program.
  client.Send("{\"type\":\"disconnect\"}");
  EXPECT_EQ(proc_->Exit_Status(5000), 0) << Log("processing.log");
}

// Any program that starts beside a running one (the GUI, the plug-in, a
// script) sends "connect", which empties the glove's address so that the
// link finds it again. The glove then goes out of range for 12 s, beyond the
// link's own 10-s time-out (real processes: no settable clock here), and
// comes back: it is found and connected again, and positions flow.
TEST_F(Connector_Links_E2E, AGloveLostAfterASecondClientsConnectComesBack) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove());
  const Test_Udp_Client& client = *client_;

  Test_Udp_Client second(cport_);
  ASSERT_FALSE(second.Await_State("{\"type\":\"connect\"}").empty());
  ASSERT_GT(Positions(client, 1000), 0) << "the running glove goes on";

  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  const uint64_t back = Deadline_Ms(12000);
  while (monotonic_us() < back) Positions(client, 500);
  EXPECT_EQ(Positions(client, 500), 0) << "positions while the glove is out of range";
  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  EXPECT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 20000))
      << Log("processing.log") << Log("connector.log") << Log("dongle.log");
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
