// A local process that holds every TCP connection the connector takes and
// reopens each one the connector closes, sending nothing, beside a
// processing instance on the radio link and a client whose scan is under
// way: the real connector (connector_host) makes room for both at a bounded
// rate, never closing a connection that waits for an answer.
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector_rig.h"
#include "net.h"
#include "service.h"
#include "support/text_scan.h"

namespace {

struct Connection_Holder {
  Connection_Holder(int port, int count) : socks(static_cast<size_t>(count), -1) {
    run = std::thread([this, port] { Loop(port); });
  }
  ~Connection_Holder() {
    stop = true;
    run.join();
    for (int& s : socks) net_close(&s);
  }
  Connection_Holder(const Connection_Holder&) = delete;
  Connection_Holder& operator=(const Connection_Holder&) = delete;

  void Loop(int port) {
    std::vector<pollfd> p;
    while (!stop.load()) {
      for (int& s : socks) {
        if (s >= 0 || stop.load()) continue;
        s = net_socket(kSockTcp);
        if (net_connect(s, net_loopback(), port, 200) != 0) {
          net_close(&s);
          continue;
        }
        open.fetch_add(1);
      }
      p.clear();
      for (const int s : socks) p.push_back({s, POLLIN, 0});
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char b[64];
        if (net_recv(socks[i], b, sizeof b) > 0) continue;
        net_close(&socks[i]);  // closed by the connector: opened again
        open.fetch_sub(1);
        closed.fetch_add(1);
      }
    }
  }
  std::vector<int> socks;
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::atomic<int> closed{0};
  std::thread run;
};

using Connection_Holder_E2E = Connector_Rig;

TEST_F(Connection_Holder_E2E, AHolderThatReopensWhatIsClosedKeepsNeitherAnInstanceNorAnAnswerOut) {
  ASSERT_NO_FATAL_FAILURE(Start_Dongle_And_Connector());
  Test_Udp_Client udp(sport_);
  ASSERT_TRUE(Eventually([&] {
    udp.Send("LIST");
    return udp.Receive(200).find(std::string("0 0004\0", 7)) == 0;
  }, 20000)) << Log("connector.log");

  Connection_Holder holder(sport_, kTcpConnectionsMax);
  ASSERT_TRUE(Eventually([&] { return holder.open.load() == kTcpConnectionsMax; }, 20000)) << holder.open.load();
  const uint64_t t0 = monotonic_us();

  // A client's scan of 2 s, under way while the holder's connections turn.
  int asker = net_socket(kSockTcp);
  ASSERT_EQ(net_connect(asker, net_loopback(), sport_, 5000), 0);
  const std::string scan = "{\"type\":\"scan\",\"dev\":0,\"seq\":9,\"timeout\":2000}\n";
  ASSERT_EQ(net_send_all(asker, scan.data(), static_cast<int>(scan.size()), 1000), static_cast<int>(scan.size()));

  // The instance scans 2 s for its glove too, connects it and streams.
  ASSERT_NO_FATAL_FAILURE(Start_Radio_Instance(40000));

  std::string answer;
  const uint64_t end = Deadline_Ms(20000);
  while (answer.find("\r\n") == std::string::npos && monotonic_us() < end) {
    if (net_wait_readable(asker, 100) != 1) continue;
    char b[4096];
    const int n = net_recv(asker, b, sizeof b);
    if (n <= 0) break;
    answer.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer.rfind("{\"type\":\"answer\",\"seq\":9,\"data\":[{\"src\":", 0), 0u) << answer;
  EXPECT_NE(answer.find(std::string("]}\0\r\n", 5)), std::string::npos) << answer;

  // Still streaming while the holder goes on.
  EXPECT_GT(Positions(*client_, 2000), 0) << Log("processing.log");
  const double seconds = static_cast<double>(monotonic_us() - t0) / 1e6;
  const int closed = holder.closed.load();
  net_close(&asker);

  // Room was made for the instance and the client, from the holder's
  // connections alone, at no more than the bounded rate; the lines saying so
  // are bounded to about one a second.
  EXPECT_GE(closed, 2);
  EXPECT_LE(closed, kTcpRoomBurst + kTcpRoomPerSecond * (seconds + 1)) << "in " << seconds << " s";
  const std::string log = Log("connector.log");
  EXPECT_LE(Count(log, "Too many TCP connections"), static_cast<size_t>(2 * (seconds + 2))) << "in " << seconds << " s";
  EXPECT_EQ(Count(log, "all waiting for answers"), 0u);
}

}  // namespace
