// End to end: clients over UDP and TCP, the service, a slot thread and its
// session, and the simulated radio dongle with two gloves, behind the
// simulated FTDI bus and on a pseudo-terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "connector_rig.h"
#include "support/udp_client.h"

namespace {

enum class Path { kFtdi, kPty };

class Connector_E2E : public Service_Rig, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    Service_Rig::SetUp();
    if (GetParam() == Path::kFtdi) {
      glove_sim::radio_dongle_init(&dongle_, glove_sim::DONGLE_CONFIG{}, microtime());
      Add_Two_Gloves(&dongle_);
      ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&dongle_, "QX5 RF module"), 0);
      slot_ = Attach_FTDI_Device(0);
    } else {
      ASSERT_TRUE(pty_.Start());
      slot_ = Attach_COM_Device(pty_.slave);
    }
    ASSERT_EQ(slot_, 0);
    ASSERT_TRUE(Eventually([&] { return Slot_Kind(slot_) == kKindRadio; }, 10000));
  }
  glove_sim::RADIO_DONGLE dongle_;
  Pty_Dongle pty_;
  int slot_ = -1;
};

TEST_P(Connector_E2E, ScanListsTheGlovesInRangeOverUdpAndTcp) {
  Test_Udp_Client udp(port_);
  udp.Send("{\"type\":\"scan\",\"seq\":7,\"channel\":38,\"timeout\":100}");
  const std::string a = udp.Receive(15000);
  EXPECT_EQ(a.back(), '\0');
  EXPECT_EQ(a.rfind("{\"type\":\"answer\",\"seq\":7,\"data\":[", 0), 0u) << a;
  EXPECT_NE(a.find("{\"src\":\"c0:ff:ee:00:00:10\",\"device\":\"QX5\",\"name\":\"QX5_R0\",\"rssi\":\"-55\","
                   "\"type\":\"R\",\"flags\":\"06\",\"battery\":\"90\",\"fw\":\"0103\"}"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("\"src\":\"c0:ff:ee:00:00:11\",\"device\":\"QX5\",\"name\":\"QX5_L1\",\"rssi\":\"-70\","
                   "\"type\":\"L\""),
            std::string::npos)
      << a;

  Tcp_Peer tcp(port_);
  tcp.Send("{\"type\":\"scan\",\"seq\":8}\r\n");
  const std::string t = tcp.Line();
  EXPECT_EQ(t.rfind("{\"type\":\"answer\",\"seq\":8,\"data\":[{\"src\":\"c0:ff:ee:00:00:10\"", 0), 0u) << t;
  EXPECT_EQ(t.substr(t.size() - 4), std::string("]}\0\r\n", 5).substr(1));
  // Answered, the connection no longer waits on the slot: it could be
  // closed again to make room.
  EXPECT_TRUE(Eventually([] { return Tcp_Requesters_Under_Way().empty(); }, 5000));
}

TEST_P(Connector_E2E, MmlRequestReachesTheDongleAndJoinsTheAnswers) {
  Test_Udp_Client udp(port_);
  udp.Send("{\"type\":\"mml_req\",\"seq\":3,\"txt\":\"SET_CH 5|CONNECT C0:FF:EE:00:00:10\"}");
  static const char kMml[] = "{\"type\":\"mml_resp\",\"seq\":3,\"txt\":\"OK|OK\"}";
  EXPECT_EQ(udp.Receive(15000), std::string(kMml, sizeof kMml));
  // Answered means released: the next request is taken at once.
  udp.Send("0 ATI");
  static const char kAti[] = "VORTA 00040105\0OK";
  EXPECT_EQ(udp.Receive(15000), std::string(kAti, sizeof kAti));
}

TEST_P(Connector_E2E, BytesThatCameBeforeARequestAnswerNothing) {
  if (GetParam() != Path::kPty) GTEST_SKIP() << "the simulated FTDI bus has no late bytes to give";
  // A late line sits in the port when the next request comes: it must not be
  // taken as that request's answer.
  static const char kLate[] = "LATE\r\n";
  ASSERT_EQ(write(pty_.master, kLate, sizeof kLate - 1), static_cast<ssize_t>(sizeof kLate - 1));
  const int watch = open(pty_.slave, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(watch, 0);
  EXPECT_TRUE(Eventually(
      [&] {
        int waiting = 0;
        return ioctl(watch, FIONREAD, &waiting) == 0 && waiting > 0;
      },
      5000));
  close(watch);
  Test_Udp_Client udp(port_);
  udp.Send("0 ATI");
  static const char kAti[] = "VORTA 00040105\0OK";
  EXPECT_EQ(udp.Receive(15000), std::string(kAti, sizeof kAti));
}

TEST_P(Connector_E2E, ReqDataRoundTripsAFrameOfTheConnectedGlove) {
  Test_Udp_Client udp(port_);
  udp.Send("{\"type\":\"mml_req\",\"txt\":\"CONNECT C0:FF:EE:00:00:10\"}");
  ASSERT_NE(udp.Receive(15000).find("OK"), std::string::npos);
  // A binary datagram: RB with one keep-alive record for module 0.
  const std::string rb("\x00\x00\x00\x00\x00\x17", 6);
  // A frame that did not arrive within the read step is not answered: the
  // client asks again, as the radio link does.
  std::string a;
  for (int i = 0; i < 20 && (a.empty() || a == std::string("ERROR", 6)); ++i) {
    udp.Send(rb);
    a = udp.Receive(1000);
  }
  ASSERT_GT(a.size(), 5u);
  EXPECT_EQ(a.substr(0, 4), rb.substr(0, 4));
  EXPECT_EQ(static_cast<uint8_t>(a[4]) + 5u, a.size());
  // Module 0's central record leads the glove's frame: [L][tag 13].
  EXPECT_EQ(static_cast<uint8_t>(a[6]), 13) << ::testing::PrintToString(a);

  Tcp_Peer tcp(port_);
  std::string t;
  for (int i = 0; i < 20 && (t.empty() || t.find("error") != std::string::npos); ++i) {
    tcp.Send("{\"type\":\"req_data\",\"dev\":0,\"seq\":5,\"binary\":\"0000000000\"}\n");
    t = tcp.Line(1000);
  }
  EXPECT_EQ(t.rfind("{\"type\":\"send_data\",\"dev\":0,\"seq\":5,\"binary\":\"", 0), 0u) << t;
  EXPECT_NE(t.find("\"}"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, Connector_E2E, ::testing::Values(Path::kFtdi, Path::kPty),
                         [](const auto& info) { return info.param == Path::kFtdi ? "Ftdi" : "Pty"; });

}  // namespace
