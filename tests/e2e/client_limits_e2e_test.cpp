// What the clients of a radio instance cannot take from its glove, with
// every program a process of its own (connector_rig.h): the keywords that
// choose the link, and a flood of the scans the instance forwards to the
// connector.
#include <memory>
#include <string>
#include <vector>

#include "connector_rig.h"
#include "support/scan_flood.h"
#include "support/text_scan.h"

namespace {

// What a client received while it waited for positions.
struct Received {
  int positions = 0;
  int raw_with_samples = 0;   // raw_data messages whose central sensor has new samples
  int connector_answers = 0;  // answers of the connector to a scan
};

// Receives everything that comes to the client until it has had want
// position messages or limit_ms passed. It asks for its messages once a
// second, so the instance keeps it however long the wait.
Received Await_Positions(const Test_Udp_Client& c, int want, int limit_ms, const char* request) {
  Received r;
  const uint64_t end = Deadline_Ms(limit_ms);
  uint64_t next_request = 0;
  while (r.positions < want && monotonic_us() < end) {
    if (monotonic_us() >= next_request) {
      c.Send(request);
      next_request = monotonic_us() + 1000000;
    }
    const std::string m = c.Receive(100);
    if (m.find("\"type\":\"position\"") != std::string::npos) ++r.positions;
    if (m.find("{\"type\":\"answer\"") == 0) ++r.connector_answers;
    const size_t imu = m.find("\"type\":\"raw_data\",\"data\":{\"imu_0\":[");
    if (imu != std::string::npos && strtol(m.c_str() + m.find('[', imu) + 1, nullptr, 10) > 0) ++r.raw_with_samples;
  }
  return r;
}

class Client_Limits_E2E : public Connector_Rig {
 protected:
  std::string Logs() { return Log("processing.log") + Log("connector.log"); }
};

// A client's "configure" of the link keywords, each from a client of its
// own: each is refused and logged, and the glove goes on streaming positions
// and raw data with its samples on its radio link.
TEST_F(Client_Limits_E2E, TheLinkKeywordsOfClientsLeaveTheGloveOnItsLink) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove());
  const char kRaw[] = "{\"type\":\"raw\"}";
  const Test_Udp_Client& client = *client_;

  const std::pair<const char*, const char*> keywords[] = {{"usb", "1"}, {"ble", ""}, {"com", "auto"}};
  std::vector<std::unique_ptr<Test_Udp_Client>> askers;
  for (const auto& [key, value] : keywords) {
    askers.push_back(std::make_unique<Test_Udp_Client>(cport_));
    askers.back()->Send(std::string("{\"type\":\"configure\",\"param\":\"") + key + "\",\"value\":\"" + value + "\"}");
  }
  for (const auto& [key, value] : keywords) {
    EXPECT_TRUE(Eventually([&, key = key] {
      return Log("processing.log").find(std::string("configure ") + key + " refused from a client\n") !=
             std::string::npos;
    })) << key;
  }
  const Received r = Await_Positions(client, 300, 30000, kRaw);
  EXPECT_GE(r.positions, 300) << Logs();
  EXPECT_GT(r.raw_with_samples, 0);
}

// What the bystanders of a flood of scans received in a stretch of time:
// the UDP client that asks for positions, and a TCP client that never sends
// a word (a TCP client receives every message).
struct Tally {
  int positions = 0;          // to the UDP client
  int tcp_positions = 0;      // to the TCP client
  int busy = 0;               // "busy" answers to either of them
  int connector_answers = 0;  // the connector's answers to the UDP client
  double seconds = 0;
  double Rate() const { return seconds > 0 ? positions / seconds : 0; }
};

Tally Listen(const Test_Udp_Client& udp, int tcp, std::string* tcp_stream, int ms) {
  Tally t;
  std::vector<char> buf(70000);
  const uint64_t t0 = monotonic_us();
  const uint64_t end = t0 + static_cast<uint64_t>(ms) * 1000;
  uint64_t next_request = 0;
  auto count = [&t](const std::string& m, bool over_tcp) {
    if (m.find("\"txt\":\"busy\"") != std::string::npos) ++t.busy;
    if (m.find("\"type\":\"position\"") != std::string::npos) ++(over_tcp ? t.tcp_positions : t.positions);
    if (!over_tcp && m.find("{\"type\":\"answer\"") == 0) ++t.connector_answers;
  };
  while (monotonic_us() < end) {
    if (monotonic_us() >= next_request) {
      udp.Send("{\"type\":\"position\"}");
      next_request = monotonic_us() + 1000000;
    }
    count(udp.Receive(20), false);
    // The TCP client keeps up with its stream, so the instance keeps it.
    while (net_wait_readable(tcp, 0) == 1) {
      const int n = net_recv(tcp, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      tcp_stream->append(buf.data(), static_cast<size_t>(n));
    }
    for (size_t nl = tcp_stream->find('\n'); nl != std::string::npos; nl = tcp_stream->find('\n')) {
      count(tcp_stream->substr(0, nl), true);
      tcp_stream->erase(0, nl + 1);
    }
  }
  t.seconds = static_cast<double>(monotonic_us() - t0) / 1e6;
  return t;
}

// One UDP client and three TCP clients send scans back to back while the
// glove streams: the instance forwards them one at a time with a pause
// after each and answers the others "busy", each the client that asked
// alone. The glove keeps most of its rate, measured against its own rate in
// the same run before the flood (bench/bench_scan_flood with one UDP and
// three TCP flooders: 90 to 100 % on a loaded machine, where "busy" to every
// client had left about half); the clients that never asked receive no
// "busy"; and a scan still reaches the connector now and then.
TEST_F(Client_Limits_E2E, ClientsFloodingScansLeaveTheGloveItsCycles) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove());
  int tcp = net_socket(kSockTcp);
  ASSERT_EQ(net_connect(tcp, net_loopback(), cport_, 2000), 0);
  std::string stream;
  const Tally quiet = Listen(*client_, tcp, &stream, 5000);
  ASSERT_GT(quiet.positions, 0) << Logs();

  Scan_Flood flood(cport_, 1, 3);
  int bystander_busy = 0;
  for (int i = 0; i < 20 && flood.Answered() < 4; ++i) bystander_busy += Listen(*client_, tcp, &stream, 1000).busy;
  ASSERT_GE(flood.Answered(), 4u) << flood.Sent() << " sent\n" << Logs();
  const Tally flooded = Listen(*client_, tcp, &stream, 5000);
  const std::string figures = std::to_string(quiet.Rate()) + " positions a second before the flood, " +
                              std::to_string(flooded.Rate()) + " during it, " + std::to_string(flood.Sent()) +
                              " scans sent, " + std::to_string(flood.Busy()) + " answered busy";
  EXPECT_GE(flooded.Rate(), 2.0 / 3.0 * quiet.Rate()) << figures << "\n" << Logs();
  EXPECT_GT(flooded.tcp_positions, 0) << figures;
  EXPECT_GT(flood.Busy(), 0u) << figures;
  EXPECT_EQ(bystander_busy + flooded.busy, 0) << figures;
  // A second or more between two scans that reach the connector.
  EXPECT_LE(flooded.connector_answers, 2 + flooded.seconds) << figures;
  for (int i = 0; i < 30 && flood.Forwarded() < 2; ++i) bystander_busy += Listen(*client_, tcp, &stream, 1000).busy;
  EXPECT_GE(flood.Forwarded(), 2u) << Logs();
  EXPECT_EQ(bystander_busy, 0);
  net_close(&tcp);
}

// A host name serves as the connector's and the clients' address: the
// instance resolves "localhost" and reaches its glove through the connector
// as with the dotted address. Text that is no address is refused with a
// line that names it, never taken as 255.255.255.255: the program ends
// with the usage before it touches a socket, and the instance that runs
// streams on.
TEST_F(Client_Limits_E2E, AHostNameServesAsAnAddressAndAnythingElseIsRefusedByName) {
  dongle_ = dir_ + "dongle";
  dev_ = Device({"dongle", "--link", dongle_, "--gloves", "1"}, "dongle");
  conn_ = Connector(dongle_);
  proc_ = std::make_unique<Child>(
      QX5_PROCESSING_BIN,
      std::vector<std::string>{"/right", "/saddr=localhost", "/sport=" + std::to_string(sport_), "/caddr=localhost",
                               "/cport=" + std::to_string(cport_), "/debug=1"},
      dir_ + "processing.log");
  ASSERT_TRUE(proc_->started());
  client_ = std::make_unique<Test_Udp_Client>(cport_);
  const Received r = Await_Positions(*client_, 50, 30000, "{\"type\":\"position\"}");
  EXPECT_GE(r.positions, 50) << Logs();

  Child refused(QX5_PROCESSING_BIN,
                std::vector<std::string>{"/right", "/saddr=localhost", "/sport=" + std::to_string(sport_),
                                         "/cport=" + std::to_string(cport_), "/maddr=999.1.1.1", "/mport=9"},
                dir_ + "refused.log");
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(refused.Exit_Status(10000), 2) << Log("refused.log");
  EXPECT_NE(Log("refused.log").find("Keyword maddr: value 999.1.1.1 refused (not a dotted IPv4 address"),
            std::string::npos)
      << Log("refused.log");
  const Received after = Await_Positions(*client_, 50, 30000, "{\"type\":\"position\"}");
  EXPECT_GE(after.positions, 50) << Logs();
}

}  // namespace
