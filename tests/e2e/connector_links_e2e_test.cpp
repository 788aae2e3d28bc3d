// A glove through the connector, with every program a process of its own:
// glove_sim stands as the radio dongle (or the wired device) on a
// pseudo-terminal, connector_host runs the connector's service and slot
// threads on it, Vorta_QX5_processing runs the radio link (/right, mode 0) or
// the USB link (/usb, mode 1), and the test is a UDP client of the instance.
#include "connector_rig.h"

namespace {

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
