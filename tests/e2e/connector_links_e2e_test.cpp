// A glove through the connector, with every program a process of its own:
// glove_sim stands as the radio dongle (or the wired device) on a
// pseudo-terminal, connector_host runs the connector's service and slot
// threads on it, Vorta_QX5_processing runs the radio link (/right, mode 0) or
// the USB link (/usb, mode 1), and the test is a UDP client of the instance.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "connector_rig.h"
#include "ipv4.h"
#include "support/text_scan.h"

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

// The glove address a state message reports.
std::string Src_Of(const std::string& state) {
  const size_t at = state.find("\"src\":\"");
  return at == std::string::npos ? std::string() : state.substr(at + 7, 17);
}

// The UDP ports a process holds on 127.0.0.1, other than except: from the
// system's socket table and the process's open sockets.
std::vector<int> Loopback_Udp_Ports(pid_t pid, int except) {
  std::vector<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64];
    const ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (strncmp(target, "socket:[", 8) == 0) inodes.emplace_back(target + 8, strlen(target + 8) - 1);
  }
  std::vector<int> ports;
  std::istringstream table(Read_Text("/proc/net/udp"));
  std::string row;
  std::getline(table, row);  // the head
  while (std::getline(table, row)) {
    std::istringstream f(row);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local.rfind("0100007F:", 0) != 0) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    const int port = static_cast<int>(strtol(local.substr(9).c_str(), nullptr, 16));
    if (port != except) ports.push_back(port);
  }
  return ports;
}

// raw_data messages a second that a raw-data client receives in ms.
double Raw_Rate(const Test_Udp_Client& c, int ms) {
  int n = 0;
  const uint64_t end = Deadline_Ms(ms);
  uint64_t next_ask = 0;
  while (monotonic_us() < end) {
    if (monotonic_us() >= next_ask) {
      c.Send("{\"type\":\"raw\"}");
      next_ask = monotonic_us() + 300000;
    }
    if (c.Receive(50).find("\"type\":\"raw_data\"") != std::string::npos) ++n;
  }
  return n * 1000.0 / ms;
}

// Two people with right gloves in one room: the instance found its glove
// (QX5_R0, -60) while it was the only one on; then a stronger (-40) and a
// weaker (-80) right glove come into range, a second client's "connect"
// empties the address text, and the instance's glove goes out of range for
// 12 s, beyond the link's time-out. No other glove streams meanwhile, and
// once it is back the instance streams its own glove again, found by its
// address without a scan.
TEST_F(Connector_Links_E2E, AfterALossTheInstanceTakesBackItsOwnGloveNotAnotherOfTheHand) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove(
      {"--gloves", "3", "--hands", "RRR", "--rssi", "-60,-40,-80", "--away", "0", "--later", "1,2"}));
  const Test_Udp_Client& client = *client_;
  const std::string own = Src_Of(client.Receive_State());
  ASSERT_EQ(own.size(), 17u) << "the glove found first, the only one in range";
  ASSERT_TRUE(dev_->Signal(SIGUSR2));  // the other two come into range
  ASSERT_TRUE(Eventually([&] { return Log("dongle.log").find("QX5_R2 in range") != std::string::npos; }, 5000));
  Test_Udp_Client second(cport_);
  ASSERT_FALSE(second.Await_State("{\"type\":\"connect\"}").empty());
  ASSERT_GT(Positions(client, 1000), 0);

  ASSERT_TRUE(dev_->Signal(SIGUSR1));  // its own glove goes
  const uint64_t back = Deadline_Ms(12000);
  while (monotonic_us() < back) Positions(client, 500);
  EXPECT_EQ(Positions(client, 1000), 0) << "another glove streams in its place";
  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 30000))
      << Log("processing.log") << Log("dongle.log");
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Src_Of(client.Receive_State()), own);
  EXPECT_EQ(Count(Log("processing.log"), "Resolve MAC via RF"), 1u) << Log("processing.log");
}

// A right and a left glove on one dongle that takes a radio's time (a scan
// holds it for its whole time, a CONNECT to a glove out of range for
// 500 ms). While the right glove is away, its instance's attempts to connect
// it again leave the dongle to the left glove: the left one keeps 90 % of
// its positions a second, against its own rate before in the same run; and
// the right glove, back, streams again.
TEST_F(Connector_Links_E2E, ALostGlovesSearchesLeaveTheSharedDongleToTheOtherHand) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove({"--timed", "--gloves", "2", "--away", "0"}));
  ASSERT_NO_FATAL_FAILURE(Start_Left_Instance());
  const Test_Udp_Client& left = *left_;
  ASSERT_GT(Positions(*client_, 1000), 0) << "the right glove streams beside it";
  // Both rates over the same 15 s: a shorter window before would weigh a
  // loaded machine's slow second more.
  const double before = Positions(left, 15000) / 15.0;
  ASSERT_GT(before, 0);

  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  // Beyond the right link's 10-s time-out: its glove is lost and searched.
  const uint64_t lost = Deadline_Ms(11000);
  while (monotonic_us() < lost) Positions(*client_, 500);
  const double away = Positions(left, 15000) / 15.0;
  EXPECT_GE(away, 0.9 * before) << "left glove: " << before << " positions a second before, " << away
                                << " while the right one was away\n"
                                << Log("processing.log");
  EXPECT_GE(Count(Log("processing.log"), "Try connect glove"), 1u) << Log("processing.log");

  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  EXPECT_TRUE(Eventually([&] { return Positions(*client_, 500) > 0; }, 30000)) << Log("processing.log");
}

// A right and a left glove stream through one dongle whose every 7th data
// exchange answers late, after the connector stopped waiting for it (a radio
// exchange that needed its retries), while a third requester asks the dongle
// for its identity again and again. The dongle answers in order, so each
// late frame comes in front of the next request's answer: no answer holds
// anything but the dongle's own lines, and both gloves stream on.
TEST_F(Connector_Links_E2E, LateFramesOfOneGloveNeverReachAnotherRequestsTextAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove({"--gloves", "2", "--late", "7"}));
  ASSERT_NO_FATAL_FAILURE(Start_Left_Instance());

  Test_Udp_Client requester(sport_);
  const std::string identity("VORTA 00040105\0OK\0", 18);
  int asked = 0, wrong = 0;
  std::string first_wrong;
  for (; asked < 300; ++asked) {
    requester.Send("0 ATI");
    const std::string answer = requester.Receive(3000);
    if (answer == identity) continue;
    if (wrong++ == 0) first_wrong = answer;
  }
  EXPECT_EQ(wrong, 0) << "of " << asked << " answers; the first: " << first_wrong.size() << " bytes \""
                      << first_wrong << "\"";
  EXPECT_GT(Positions(*client_, 1000), 0) << Log("processing.log");
  EXPECT_GT(Positions(*left_, 1000), 0) << Log("left.log");
}

// An instance whose connector does not answer says so once, and once when
// it answers again: on the radio link and on the USB link.
TEST_F(Connector_Links_E2E, AConnectorThatDoesNotAnswerIsLoggedOnceAndItsReturnOnce) {
  struct Row {
    const char* link;
    std::vector<std::string> args;
  };
  const Row rows[] = {{"radio", {"/right"}}, {"USB", {"/usb", "/right"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    const int sport = Free_Port();
    const int cport = Free_Port();
    ASSERT_GT(sport, 0);
    ASSERT_GT(cport, 0);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"/saddr=127.0.0.1", "/sport=" + std::to_string(sport),
                             "/cport=" + std::to_string(cport), "/debug=0"});
    const std::string log = dir_ + row.link + ".log";
    Child proc(QX5_PROCESSING_BIN, args, log);
    ASSERT_TRUE(proc.started());
    Test_Udp_Client client(cport);
    const std::string silent = "the connector at 127.0.0.1:" + std::to_string(sport) + " does not answer\n";
    const std::string again = "the connector at 127.0.0.1:" + std::to_string(sport) + " answers again\n";
    ASSERT_TRUE(Eventually(
        [&] {
          client.Send("{\"type\":\"connect\"}");
          return Read_Text(log).find(silent) != std::string::npos;
        },
        15000))
        << Read_Text(log);
    real_sleep_ms(3000);
    EXPECT_EQ(Count(Read_Text(log), silent), 1u) << Read_Text(log);

    Child conn(CONNECTOR_HOST_BIN, {std::to_string(sport), dir_ + "no_device"}, dir_ + row.link + "_connector.log");
    ASSERT_TRUE(Eventually(
        [&] {
          client.Send("{\"type\":\"connect\"}");
          return Read_Text(log).find(again) != std::string::npos;
        },
        15000))
        << Read_Text(log);
    real_sleep_ms(1000);
    const std::string text = Read_Text(log);
    EXPECT_EQ(Count(text, silent), 1u) << text;
    EXPECT_EQ(Count(text, again), 1u) << text;
  }
}

// A local process binds the connector's port on another loopback address
// and sends forged frame answers to the USB instance's link sockets, one
// every 5 ms and then as fast as it can: the glove streams on at the rate
// it had before the flood.
TEST_F(Connector_Links_E2E, AFloodFromAnotherLoopbackAddressLeavesTheWiredGloveItsRate) {
  ASSERT_NO_FATAL_FAILURE(Start_Wired_Glove());
  Test_Udp_Client client(cport_);
  ASSERT_TRUE(Eventually([&] { return Raw_Rate(client, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");
  const double before = Raw_Rate(client, 5000);
  ASSERT_GT(before, 0);
  const std::vector<int> ports = Loopback_Udp_Ports(proc_->pid(), cport_);
  ASSERT_GE(ports.size(), 2u) << "the link's frame and command sockets";

  int impostor = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(impostor, parse_ipv4("127.0.0.2"), sport_), 0);
  const std::string frame = std::string("\0\x02\x00\x01", 4) + std::string("\x01\x02\x17\x0d\x0d\x0d\x0d", 7);
  struct Row {
    const char* name;
    int pause_ms;
  };
  for (const Row row : {Row{"every 5 ms", 5}, Row{"as fast as it can", 0}}) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
      while (!stop) {
        for (const int port : ports) net_sendto(impostor, frame.data(), static_cast<int>(frame.size()), net_loopback(), port);
        sent += ports.size();
        if (row.pause_ms > 0) real_sleep_ms(row.pause_ms);
      }
    });
    const double during = Raw_Rate(client, 5000);
    stop = true;
    flood.join();
    EXPECT_GE(during, 2.0 / 3.0 * before) << row.name << ": " << before << " raw_data a second before, " << during
                                          << " during the flood of " << sent.load() << " datagrams\n"
                                          << Log("processing.log");
  }
  net_close(&impostor);
}

TEST_F(Connector_Links_E2E, WiredGloveThroughTheUsbLink) {
  ASSERT_NO_FATAL_FAILURE(Start_Wired_Glove());
  Test_Udp_Client client(cport_);
  client.Send("{\"type\":\"connect\"}");
  ASSERT_TRUE(Eventually([&] { return Log("processing.log").find("Found MAC 20:00:00:ee:ff:c0") != std::string::npos; },
                         20000))
      << Log("processing.log") << Log("connector.log");
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");

  // The connector goes away while the glove streams, and comes back: said as
  // the radio link says it (the connector does not answer, once, and once
  // when it answers again), not as its wired device, which it still holds.
  const std::string silent = "the connector at 127.0.0.1:" + std::to_string(sport_) + " does not answer\n";
  const std::string again = "the connector at 127.0.0.1:" + std::to_string(sport_) + " answers again\n";
  conn_.reset();
  ASSERT_TRUE(Eventually(
      [&] {
        Positions(client, 200);
        return Log("processing.log").find(silent) != std::string::npos;
      },
      20000))
      << Log("processing.log");
  conn_ = Connector(dir_ + "wired");
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");
  ASSERT_TRUE(Eventually([&] { return Log("processing.log").find(again) != std::string::npos; }, 10000))
      << Log("processing.log");
  const std::string text = Log("processing.log");
  EXPECT_EQ(Count(text, silent), 1u) << text;
  EXPECT_EQ(Count(text, again), 1u) << text;
  EXPECT_EQ(Count(text, "the wired device does not answer"), 0u) << text;

  // The device is unplugged and the connector goes with it; both come back.
  dev_.reset();
  conn_.reset();
  Positions(client, 1000);
  EXPECT_EQ(Positions(client, 1000), 0) << "positions without a glove";
  Start_Wired_Device();
  ASSERT_TRUE(Eventually([&] { return Positions(client, 500) > 0; }, 40000))
      << Log("processing.log") << Log("connector.log");
}

}  // namespace
