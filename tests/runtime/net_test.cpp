// The socket seam against real sockets on loopback, including the Linux
// address-reuse rules the client service relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "support/eventually.h"

namespace {

const uint32_t kLo = net_loopback();

// A socket of the given type bound to loopback (port 0 = any free one).
int bound(int type, int port, bool reuse) {
  int s = net_socket(type);
  EXPECT_GE(s, 0);
  if (reuse) {
    EXPECT_EQ(net_set_reuse(s), 0);
  }
  if (net_bind(s, kLo, port) != 0) {
    net_close(&s);
    return -1;
  }
  return s;
}

// Reads what is queued on a datagram socket right now.
std::string take_datagram(int s) {
  char buf[256];
  int n = net_recvfrom(s, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A connected TCP pair on loopback: client and the accepted server side.
struct TcpPair {
  int listener = -1;
  int client = -1;
  int server = -1;
  TcpPair() {
    listener = bound(kSockTcp, 0, false);
    EXPECT_EQ(net_listen(listener, 4), 0);
    client = net_socket(kSockTcp);
    EXPECT_EQ(net_connect(client, kLo, net_local_port(listener), 2000), 0);
    EXPECT_EQ(net_wait_readable(listener, 2000), 1);
    server = net_accept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
  }
  ~TcpPair() {
    net_close(&server);
    net_close(&client);
    net_close(&listener);
  }
};

TEST(NetDatagram, SenderAddressAndNoBlockingWhenEmpty) {
  int a = bound(kSockUdp, 0, false);
  int b = bound(kSockUdp, 0, false);
  char buf[16];
  EXPECT_EQ(net_recvfrom(a, buf, sizeof buf, nullptr, nullptr), -1);  // nothing queued: no wait
  EXPECT_EQ(net_wait_readable(a, 0), 0);

  ASSERT_EQ(net_sendto(b, "hi", 2, kLo, net_local_port(a)), 2);
  ASSERT_EQ(net_wait_readable(a, 2000), 1);
  uint32_t ip = 0;
  uint16_t port = 0;
  EXPECT_EQ(net_recvfrom(a, buf, sizeof buf, &ip, &port), 2);
  EXPECT_EQ(ip, kLo);
  EXPECT_EQ(port, net_local_port(b));

  char text[20];
  net_ipv4_text(ip, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  net_close(&a);
  net_close(&b);
}

// Two UDP sockets with address reuse share one address and port, and the
// one bound last gets the unicast datagrams; the earlier one hears again
// only once the later one is closed. Without reuse the port stays taken.
TEST(NetReuse, SecondUdpBindStealsTheDatagrams) {
  int first = bound(kSockUdp, 0, true);
  ASSERT_GE(first, 0);
  int port = net_local_port(first);
  int second = bound(kSockUdp, port, true);
  ASSERT_GE(second, 0) << "a second UDP bind with address reuse must succeed";
  EXPECT_EQ(bound(kSockUdp, port, false), -1);
  EXPECT_EQ(net_last_error(), EADDRINUSE);

  int sender = bound(kSockUdp, 0, false);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(net_sendto(sender, "x", 1, kLo, port), 1);
  ASSERT_EQ(net_wait_readable(second, 2000), 1);
  int got = 0;
  while (take_datagram(second) == "x") ++got;
  EXPECT_EQ(got, 5);
  EXPECT_EQ(net_wait_readable(first, 0), 0) << "the first socket hears nothing";

  net_close(&second);
  ASSERT_EQ(net_sendto(sender, "y", 1, kLo, port), 1);
  ASSERT_EQ(net_wait_readable(first, 2000), 1);
  EXPECT_EQ(take_datagram(first), "y");
  net_close(&first);
  net_close(&sender);
}

// TCP: address reuse lets a second socket bind a port only while nobody
// listens on it, and only one of them can then listen.
TEST(NetReuse, SecondTcpListenerFailsEvenWithReuse) {
  int first = bound(kSockTcp, 0, true);
  ASSERT_GE(first, 0);
  int port = net_local_port(first);
  ASSERT_EQ(net_listen(first, 4), 0);
  EXPECT_EQ(bound(kSockTcp, port, true), -1);
  EXPECT_EQ(net_last_error(), EADDRINUSE);
  net_close(&first);

  int a = bound(kSockTcp, 0, true);
  port = net_local_port(a);
  int b = bound(kSockTcp, port, true);
  ASSERT_GE(b, 0) << "two binds succeed while neither listens";
  EXPECT_EQ(net_listen(a, 4), 0);
  EXPECT_EQ(net_listen(b, 4), -1);
  EXPECT_EQ(net_last_error(), EADDRINUSE);
  net_close(&a);
  net_close(&b);
}

// A thread blocked in a long wait wakes with -1 when another thread shuts
// the socket down: datagram, listening and connected sockets alike.
TEST(NetShutdown, WakesAWaitingThread) {
  TcpPair pair;
  int udp = bound(kSockUdp, 0, false);
  int listener = bound(kSockTcp, 0, false);
  ASSERT_EQ(net_listen(listener, 4), 0);

  for (int s : {udp, listener, pair.server}) {
    std::atomic<int> result{2};
    std::atomic<bool> waiting{false};
    std::thread t([&] {
      waiting = true;
      result = net_wait_readable(s, 20000);  // a time-out would give 0
    });
    while (!waiting) real_sleep_ms(0);
    real_sleep_ms(20);
    net_shutdown(s);
    t.join();
    EXPECT_EQ(result.load(), -1) << "socket " << s;
  }
  char buf[8];
  EXPECT_EQ(net_recvfrom(udp, buf, sizeof buf, nullptr, nullptr), -1) << net_last_error();
  EXPECT_EQ(net_accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(net_recv(pair.server, buf, sizeof buf), 0);
  net_close(&udp);
  net_close(&listener);
}

TEST(NetShutdown, PeerCloseReadsAsEndOfStream) {
  TcpPair pair;
  net_close(&pair.client);
  EXPECT_EQ(net_wait_readable(pair.server, 2000), 1);
  char buf[8];
  EXPECT_EQ(net_recv(pair.server, buf, sizeof buf), 0);
}

TEST(NetSendAll, TimesOutAgainstAPeerThatDoesNotRead) {
  TcpPair pair;
  std::vector<char> big(64u << 20, 'a');  // more than any socket buffer holds
  EXPECT_EQ(net_send_all(pair.server, big.data(), static_cast<int>(big.size()), 300), -1);
  EXPECT_EQ(net_last_error(), ETIMEDOUT);
}

TEST(NetSendAll, DeliversEverythingToAReadingPeer) {
  TcpPair pair;
  std::vector<char> data(8u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::vector<char> got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < data.size() && net_wait_readable(pair.client, 5000) == 1) {
      int n = net_recv(pair.client, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_EQ(net_send_all(pair.server, data.data(), static_cast<int>(data.size()), 10000),
            static_cast<int>(data.size()));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(NetSendAll, FailsOnAClosedPeerWithoutSignal) {
  TcpPair pair;
  net_close(&pair.client);
  std::vector<char> data(1u << 20, 'b');
  int r = 0;
  // The first send may still be queued before the reset arrives.
  for (int i = 0; i < 50 && r >= 0; ++i) r = net_send_all(pair.server, data.data(), static_cast<int>(data.size()), 500);
  EXPECT_EQ(r, -1);  // and the process is still here: no SIGPIPE
}

TEST(NetConnect, RefusedWithoutListener) {
  int spot = bound(kSockTcp, 0, false);  // holds a port nobody listens on
  int c = net_socket(kSockTcp);
  EXPECT_EQ(net_connect(c, kLo, net_local_port(spot), 2000), -1);
  net_close(&c);
  net_close(&spot);
}

// net_close takes the handle once: a second close of the same variable does
// not close whatever socket got the freed number meanwhile.
TEST(NetClose, ClosesOnceAndClearsTheHandle) {
  int s = net_socket(kSockUdp);
  ASSERT_GE(s, 0);
  int number = s;
  net_close(&s);
  EXPECT_EQ(s, -1);
  int reused = net_socket(kSockUdp);
  ASSERT_EQ(reused, number) << "the lowest free number comes back";
  net_close(&s);
  EXPECT_EQ(net_bind(reused, kLo, 0), 0) << "the new socket is still open";
  net_close(&reused);

  int shared = net_socket(kSockUdp);
  std::thread t1([&] { net_close(&shared); });
  std::thread t2([&] { net_close(&shared); });
  t1.join();
  t2.join();
  EXPECT_EQ(shared, -1);
}

TEST(NetSocket, RejectsAnUnknownType) {
  EXPECT_EQ(net_socket(3), -1);
  EXPECT_EQ(net_last_error(), EINVAL);
}

}  // namespace
