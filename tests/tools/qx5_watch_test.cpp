// qx5_watch, the demo's client, run as a subprocess against a fake instance
// on a loopback socket: it asks for the connection again while no frames
// flow, says when it waits for the glove and when no instance answers, and
// says what is wrong with its arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"
#include "net.h"
#include "numtext.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace {

struct Watch : Child_Process {
  bool start(const std::vector<std::string>& args) { return Start(QX5_WATCH_PROGRAM, args); }
  // Every line until it ends (or limit_ms passes).
  std::vector<std::string> Lines(int limit_ms) {
    std::vector<std::string> lines;
    const uint64_t end = monotonic_us() + static_cast<uint64_t>(limit_ms) * 1000;
    while (monotonic_us() < end) {
      pollfd f{out, POLLIN, 0};
      if (poll(&f, 1, 50) <= 0) continue;
      std::string line = Read_Line(1000);
      // An empty result alone is ambiguous, so it ends the loop only once the child has exited
      // too; a blank line from a running child is kept.
      if (line.empty() && Wait_Exit(0) >= 0) break;
      lines.push_back(line);
    }
    return lines;
  }
};

bool Any_Starts(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines) {
    // Searching backwards from position 0 can match only there, which makes this a prefix test. An
    // empty list gives false, so an EXPECT_FALSE on the result means little without an EXPECT_TRUE
    // on the same lines.
    if (l.rfind(start, 0) == 0) return true;
  }
  return false;
}

TEST(Qx5Watch, HelpAndBadArguments) {
  Watch help;
  ASSERT_TRUE(help.start({"--help"}));
  const std::string first = help.Read_Line(5000);
  EXPECT_EQ(first.rfind("qx5_watch: ", 0), 0u) << first;
  EXPECT_EQ(help.Wait_Exit(5000), 0);
  // 99999 lies above the largest port, 65535, and 999 above the largest address octet, 255. Each
  // case needs its own process, because a refusal ends the program.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--port", "abc"}, {"--port", "99999"}, {"--seconds", "x"},
                                             {"--addr", "nowhere"}, {"--addr", "999.1.1.1"}, {"--what"},
                                             {"--port"}}) {
    Watch w;
    ASSERT_TRUE(w.start(args));
    EXPECT_EQ(w.Wait_Exit(5000), 2) << args[0];
  }
}

TEST(Qx5Watch, FreePortIsFreeForUdpAndTcp) {
  Watch w;
  ASSERT_TRUE(w.start({"--free-port", "--addr", "localhost"}));
  int32_t port = 0;
  ASSERT_EQ(read_leading_int(w.Read_Line(5000).c_str(), &port), kNumOk);
  EXPECT_EQ(w.Wait_Exit(5000), 0);
  // UDP and TCP number their ports separately, so both sockets can hold the same one at once.
  // Waiting for the child's exit first keeps its own sockets out of the way.
  int u = net_socket(kSockUdp), t = net_socket(kSockTcp);
  EXPECT_EQ(net_bind(u, net_loopback(), port), 0);
  EXPECT_EQ(net_bind(t, net_loopback(), port), 0);
  net_close(&u);
  net_close(&t);
}

TEST(Qx5Watch, AsksForTheConnectionWhileNoFramesFlowAndSaysItWaits) {
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  int inst = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(inst, net_loopback(), port), 0);
  Watch w;
  ASSERT_TRUE(w.start({"--port", std::to_string(port), "--seconds", "4"}));

  // An instance whose glove sends nothing: every answer says no frames flow.
  int connects = 0, others = 0;
  // The fake instance answers for 3.5 s of the child's 4 s run; Lines then gathers what was
  // printed meanwhile and waits out the rest.
  const uint64_t end = monotonic_us() + 3'500'000;
  char buf[512];
  while (monotonic_us() < end) {
    if (net_wait_readable(inst, 50) != 1) continue;
    uint32_t ip = 0;
    uint16_t from = 0;
    // One byte is held back for the terminator: n is at most 511, so buf[n] stays inside.
    const int n = net_recvfrom(inst, buf, sizeof buf - 1, &ip, &from);
    if (n <= 0) continue;
    buf[n] = 0;
    if (std::string(buf) == "{\"type\":\"connect\"}") {
      ++connects;
    } else {
      ++others;
    }
    const std::string state =
        "{\"src\":\"00:00:00:00:00:00\",\"type\":\"state\",\"mode\":2,\"calibrated\":0.5,\"frames_rx\":0}";
    net_sendto(inst, state.data(), static_cast<int>(state.size()), ip, from);
  }
  const std::vector<std::string> lines = w.Lines(3000);
  net_close(&inst);
  // A single request at the start would count 1; three show that it is repeated although every
  // request was answered.
  EXPECT_GE(connects, 3);
  EXPECT_EQ(others, 0);
  EXPECT_TRUE(Any_Starts(lines, "waiting for the glove (the instance receives no frames)"));
  EXPECT_FALSE(Any_Starts(lines, "no instance answers"));
}

TEST(Qx5Watch, SaysWhenNoInstanceAnswers) {
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Watch w;
  ASSERT_TRUE(w.start({"--port", std::to_string(port), "--seconds", "5"}));
  // Nothing here binds the port, so requests go unanswered. The 8 s limit outlasts the 5 s run,
  // which lets the child's exit end the reading.
  const std::vector<std::string> lines = w.Lines(8000);
  EXPECT_TRUE(Any_Starts(lines, "no instance answers at 127.0.0.1:" + std::to_string(port))) << lines.size();
}

}  // namespace
