// The share of one radio dongle among its requesters, from outside: the
// simulated dongle takes a radio's time (a scan holds it for its whole time,
// a CONNECT to a glove out of range for --connect-ms), connector_host serves
// it, processing programs run the radio link, and the test's own clients
// scan or hold connections. How fast a glove comes back is measured by
// bench/glove_return_probe; these tests wait for events, with limits far
// beyond what the share allows and far below what a rest on the wrong clock
// took.
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector_rig.h"
#include "net.h"
#include "support/text_scan.h"

namespace {

using Shared_Dongle_E2E = Connector_Rig;

// Stops a helper thread of the test and waits for it, also when an assertion
// leaves the test early.
struct Stop_And_Join {
  std::atomic<bool>& quit;
  std::thread& t;
  ~Stop_And_Join() {
    quit = true;
    if (t.joinable()) t.join();
  }
};

// A glove alone on its dongle, lost beyond the link's time-out (a CONNECT to
// it holds the dongle 1 s) or switched on only after its program started:
// with nobody else on the dongle nothing holds the searches back, so they
// follow one another on the link's own spacing (three while a rest of
// nineteen times the hold would allow one), and the glove, back, streams.
struct Alone_Case {
  const char* name;
  std::vector<std::string> dongle;
  bool streams_first;  // lost after streaming, or switched on late
  const char* log;
  const char* search;
};

class Alone_On_Its_Dongle : public Connector_Rig, public ::testing::WithParamInterface<Alone_Case> {};

TEST_P(Alone_On_Its_Dongle, TheGloveIsSearchedOnTheLinksOwnSpacing) {
  const Alone_Case& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start_Dongle_And_Connector(row.dongle));
  if (row.streams_first) {
    ASSERT_NO_FATAL_FAILURE(Start_Radio_Instance());
    ASSERT_TRUE(dev_->Signal(SIGUSR1));
  } else {
    // It says nothing to clients until it has found a glove.
    proc_ = Radio_Instance("/right", cport_, "processing");
    client_ = std::make_unique<Test_Udp_Client>(cport_);
  }
  // The link's 10-s time-out, then three searches about 3 s apart.
  const bool searched = Eventually(
      [&] {
        client_->Send("{\"type\":\"position\"}");  // a client stays
        const std::string log = Log(row.log);
        return row.streams_first ? log.find(row.search) != std::string::npos : Count(log, row.search) >= 3;
      },
      35000, 100);
  EXPECT_TRUE(searched) << Log("processing.log") << Log("dongle.log");
  ASSERT_TRUE(dev_->Signal(row.streams_first ? SIGUSR1 : SIGUSR2));
  EXPECT_TRUE(Eventually([&] { return Positions(*client_, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");
}

INSTANTIATE_TEST_SUITE_P(
    Shared_Dongle_E2E, Alone_On_Its_Dongle,
    ::testing::Values(Alone_Case{"Lost", {"--gloves", "1", "--connect-ms", "1000"}, true, "dongle.log",
                                 "CONNECT missed 3\n"},
                      Alone_Case{"SwitchedOnLate", {"--gloves", "1", "--later", "0", "--timed"}, false,
                                 "processing.log", "Resolve MAC via RF"}),
    [](const ::testing::TestParamInfo<Alone_Case>& i) { return std::string(i.param.name); });

// A client that scans the dongle 8 s at a time, one scan after another,
// while the glove is away: the glove's CONNECT takes its turn between two
// scans, so the glove, back, streams again after one scan at most, not after
// minutes of rests that counted the scans.
TEST_F(Shared_Dongle_E2E, AGloveComesBackBetweenTheScansOfAnotherClient) {
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Glove({"--gloves", "1", "--timed"}));
  std::atomic<bool> quit{false};
  std::atomic<int> answered{0};
  std::thread scanner;
  const Stop_And_Join join{quit, scanner};
  scanner = std::thread([&] {
    Test_Udp_Client gui(sport_);
    while (!quit) {
      gui.Send("{\"type\":\"scan\",\"dev\":0,\"timeout\":8000}");
      const std::string a = gui.Receive(20000);
      if (a.find("\"type\":\"answer\"") != std::string::npos) {
        ++answered;
      } else {
        real_sleep_ms(300);  // refused: asked again on the next turn
      }
    }
  });
  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  // Lost beyond the link's time-out, and searched for between the scans.
  const bool searched = Eventually(
      [&] {
        client_->Send("{\"type\":\"position\"}");
        return Log("dongle.log").find("CONNECT missed 2\n") != std::string::npos;
      },
      40000, 100);
  EXPECT_TRUE(searched) << Log("processing.log");
  ASSERT_TRUE(dev_->Signal(SIGUSR1));
  EXPECT_TRUE(Eventually([&] { return Positions(*client_, 500) > 0; }, 30000))
      << Log("processing.log") << Log("connector.log");
  quit = true;
  scanner.join();
  EXPECT_GT(answered.load(), 0) << "the other client's scans are answered too";
}

// One local process keeps a raw request ("0 ATI", again as soon as it is
// answered) queued on each of 64 TCP connections to the connector. It holds
// one place in the dongle's queue per connection and no more: two instances
// started beside it get their gloves and stream, and the process's own
// requests are still answered.
TEST_F(Shared_Dongle_E2E, AProcessWithARequestOnEveryConnectionLeavesTheInstancesTheirGloves) {
  ASSERT_NO_FATAL_FAILURE(Start_Dongle_And_Connector({"--gloves", "2"}));
  constexpr int kHeld = 64;
  std::atomic<bool> quit{false};
  std::atomic<int> open{0};
  std::atomic<long> answers{0};
  std::thread holder;
  const Stop_And_Join join{quit, holder};
  holder = std::thread([&] {
    // The connector takes a moment to listen and to attach the dongle.
    std::vector<int> socks;
    const uint64_t end = Deadline_Ms(10000);
    while (static_cast<int>(socks.size()) < kHeld && monotonic_us() < end && !quit) {
      int s = net_socket(kSockTcp);
      if (net_connect(s, net_loopback(), sport_, 2000) != 0) {
        net_close(&s);
        real_sleep_ms(50);
        continue;
      }
      net_send_all(s, "0 ATI\n", 6, 1000);
      socks.push_back(s);
    }
    open = static_cast<int>(socks.size());
    std::vector<pollfd> p;
    for (const int s : socks) p.push_back({s, POLLIN, 0});
    while (!quit) {
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (pollfd& f : p) {
        if (!(f.revents & POLLIN)) continue;
        char b[256];
        if (net_recv(f.fd, b, sizeof b) <= 0) {
          f.fd = -1;
          continue;
        }
        ++answers;
        net_send_all(f.fd, "0 ATI\n", 6, 1000);
      }
    }
    for (int& s : socks) net_close(&s);
  });
  ASSERT_TRUE(Eventually([&] { return open.load() == kHeld && answers.load() > kHeld; }, 10000));

  proc_ = Radio_Instance("/right", cport_, "processing");
  const int left_port = Free_Port();
  ASSERT_GT(left_port, 0);
  auto left_proc = Radio_Instance("/left", left_port, "left");
  Test_Udp_Client right(cport_), left(left_port);
  EXPECT_TRUE(Eventually([&] { return Positions(right, 500) > 0; }, 30000)) << Log("processing.log");
  EXPECT_TRUE(Eventually([&] { return Positions(left, 500) > 0; }, 30000)) << Log("left.log");
  const long before = answers.load();
  EXPECT_TRUE(Eventually([&] { return answers.load() > before + kHeld; }, 10000))
      << "the holding process's requests are answered too";
  quit = true;
  holder.join();
}

}  // namespace
