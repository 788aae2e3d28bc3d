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

// One UDP client and three TCP clients send scans back to back while the
// glove streams: the instance forwards them one at a time with a pause
// after each and answers the others busy, so positions keep coming, and a
// scan still reaches the connector now and then.
TEST_F(Client_Limits_E2E, ClientsFloodingScansLeaveTheGloveItsCycles) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove());
  const char kPosition[] = "{\"type\":\"position\"}";
  const Test_Udp_Client& client = *client_;

  Scan_Flood flood(cport_, 1, 3);
  ASSERT_TRUE(Eventually([&] { return flood.Answered() >= 4; }, 20000)) << flood.Sent() << " sent\n" << Logs();
  const uint64_t t0 = monotonic_us();
  const Received r = Await_Positions(client, 300, 30000, kPosition);
  const double seconds = static_cast<double>(monotonic_us() - t0) / 1e6;
  EXPECT_GE(r.positions, 300) << flood.Sent() << " sent\n" << Logs();
  // A second or more between two scans that reach the connector.
  EXPECT_LE(r.connector_answers, 2 + seconds) << flood.Sent() << " sent in " << seconds << " s";
  EXPECT_TRUE(Eventually([&] { return flood.Forwarded() >= 2; }, 30000)) << Logs();
}

}  // namespace
