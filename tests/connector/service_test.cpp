// The service: request forms, their answers and the records they queue.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>

#include <cstring>
#include <string>
#include <vector>

#include "connector_rig.h"
#include "support/udp_client.h"

namespace {

std::string Bytes(const char* s, size_t n) { return std::string(s, n); }
template <size_t N>
std::string Z(const char (&s)[N]) {  // the text and its zero byte
  return std::string(s, N);
}

struct Record {
  int length = -100;
  int32_t seq = 0;
  int32_t address = 0;
  uint32_t port = 0;
  std::string payload;
};

// The next record on a slot's pipe, or length -100 when none came.
Record Next_Record(int slot, int limit_ms = 300) {
  Record r;
  pollfd p{device_slots[slot].pipe_read, POLLIN, 0};
  if (poll(&p, 1, limit_ms) != 1) return r;
  std::vector<uint8_t> buf(kPipeReadBuffer);
  r.length = Read_Pipe_Message(device_slots[slot].pipe_read, &r.seq, &r.address, &r.port, buf.data());
  if (r.length > 0) r.payload.assign(buf.begin(), buf.begin() + r.length);
  // The test stands in for the slot thread.
  Release_Slot_Requester(slot, r.address, static_cast<uint16_t>(r.port));
  return r;
}

class Service : public Service_Rig {
 protected:
  void SetUp() override {
    Service_Rig::SetUp();
    Fake_Attached(0, kKindRadio);
    Fake_Attached(3, kKindUsb);
    Fake_Attached(16, kKindBle);
  }
};

struct Answer_Case {
  const char* name;
  std::string request;
  std::string reply;  // empty: no answer
};

TEST_F(Service, UdpRequestsAnsweredAtOnce) {
  const Answer_Case cases[] = {
      {"list", "LIST", Z("0 0004\0" "3 0003\0" "16 000b\0" "OK")},
      {"list in any case", "list", Z("0 0004\0" "3 0003\0" "16 000b\0" "OK")},
      {"not a request", "hello", Z("ERROR")},
      {"slot out of range", "40 AT", Z("ERROR")},
      {"slot number that overflows", "99999999999999999999 AT", Z("ERROR")},
      {"empty slot", "5 AT", Z("ERROR")},
      {"slot without command", "0", ""},
      {"slot and blank without command", "0 ", ""},
      {"adapters", "{\"type\":\"adapters\",\"seq\":4}",
       Z("{\"type\":\"adapters_list\",\"seq\":4,\"data\":[{\"0\":\"RF\"},{\"3\":\"USB\"},{\"16\":\"BLE\"}]}")},
      {"json without type", "{\"seq\":9}", Z("{\"type\":\"error\",\"seq\":9}")},
      {"json to a usb slot", "{\"type\":\"scan\",\"dev\":3,\"seq\":1}", Z("{\"type\":\"error\",\"seq\":1}")},
      {"json of an unknown type", "{\"type\":\"dance\",\"seq\":2}", Z("{\"type\":\"error\",\"seq\":2}")},
      {"req_data without binary", "{\"type\":\"req_data\",\"seq\":3}", Z("{\"type\":\"error\",\"seq\":3}")},
      {"req_data shorter than its header", "{\"type\":\"req_data\",\"seq\":5,\"binary\":\"000000\"}",
       Z("{\"type\":\"error\",\"seq\":5}")},
      {"binary of three bytes", Bytes("\0\0\0", 3), Z("ERROR")},
      {"binary of one byte", Bytes("\0", 1), Z("ERROR")},
      {"binary for slot 40", Bytes("\0\0\x28\0x", 5), Z("ERROR")},
      {"binary for an empty slot", Bytes("\0\0\x05\0x", 5), Z("ERROR")},
      {"datagram too long", std::string(59999, 'L'), ""},
  };
  Test_Udp_Client udp(port_);
  for (const Answer_Case& c : cases) {
    udp.Send(c.request);
    EXPECT_EQ(udp.Receive(c.reply.empty() ? 300 : 5000), c.reply) << c.name;
    EXPECT_EQ(Next_Record(0, 0).length, -100) << c.name;
  }
}

struct Queue_Case {
  const char* name;
  std::string request;
  int slot;
  int32_t seq;
  std::string payload;
};

TEST_F(Service, UdpRequestsQueuedOnTheirSlot) {
  const Queue_Case cases[] = {
      {"command lines", "0 AT|ATI", 0, -1, Z("AT\nATI")},
      {"command after several blanks", "3   AT", 3, -1, Z("AT")},
      {"scan with channel 1", "{\"type\":\"scan\",\"seq\":2,\"channel\":1}", 0, 2, Z("{SCAN 37 2000")},
      {"scan with channel 38", "{\"type\":\"scan\",\"channel\":38,\"timeout\":50}", 0, -1, Z("{SCAN 38 50")},
      {"negative channel", "{\"type\":\"scan\",\"channel\":-1}", 0, -1, Z("{SCAN 38 2000")},
      {"negative channel -3", "{\"type\":\"scan\",\"channel\":-3}", 0, -1, Z("{SCAN 39 2000")},
      {"huge channel", "{\"type\":\"scan\",\"channel\":99999999999}", 0, -1, Z("{SCAN 39 2000")},
      {"largest channel", "{\"type\":\"scan\",\"channel\":9223372036854775807}", 0, -1, Z("{SCAN 37 2000")},
      {"smallest channel", "{\"type\":\"scan\",\"channel\":-9223372036854775808}", 0, -1,
       Z("{SCAN 37 2000")},
      {"scan on the adapter", "{\"type\":\"scan\",\"dev\":\"ble\",\"seq\":6}", 16, 6, ""},
      {"mml_req", "{\"type\":\"mml_req\",\"seq\":8,\"txt\":\"A|B\"}", 0, 8, "{MA\nB"},
      {"mml_req without txt", "{\"type\":\"mml_req\"}", 0, -1, "{M"},
      {"req_data", "{\"type\":\"req_data\",\"dev\":0,\"seq\":4,\"binary\":\"00000000410\"}", 0, 4,
       Bytes("\0\0\0\0\x41\x00", 6)},
      {"binary datagram", Bytes("\0\x01\0\x02\x99", 5), 0, -1, Bytes("\0\x01\0\x02\x99", 5)},
  };
  Test_Udp_Client udp(port_);
  for (const Queue_Case& c : cases) {
    udp.Send(c.request);
    const Record r = Next_Record(c.slot, 5000);
    if (c.payload.empty()) {
      // The channel of a scan without one is drawn at random.
      EXPECT_EQ(r.payload.rfind("{SCAN 3", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(r.payload, c.payload) << c.name;
    }
    EXPECT_EQ(r.seq, c.seq) << c.name;
    EXPECT_EQ(r.address, static_cast<int32_t>(net_loopback())) << c.name;
    EXPECT_EQ(r.port, static_cast<uint32_t>(udp.Local_Port())) << c.name;
    EXPECT_EQ(udp.Receive(0), "") << c.name;
  }
}

TEST_F(Service, SecondRequestWhileTheFirstWaitsIsRefused) {
  Test_Udp_Client udp(port_);
  udp.Send("{\"type\":\"scan\",\"seq\":1}");
  udp.Send("{\"type\":\"scan\",\"seq\":2}");
  EXPECT_EQ(udp.Receive(), Z("{\"type\":\"error\",\"seq\":2}"));
  EXPECT_EQ(Next_Record(0).seq, 1);
  udp.Send("{\"type\":\"scan\",\"seq\":3}");
  EXPECT_EQ(Next_Record(0, 5000).seq, 3);
}

TEST_F(Service, RequestsForABusySlotAreRefusedAtOnce) {
  // Slot 0's thread is busy: a long request waits in its pipe.
  const std::vector<uint8_t> waiting(1000, 'w');
  ASSERT_EQ(Try_Write_Slot_Pipe(0, -1, 1, 1, waiting.data(), static_cast<int>(waiting.size())), 1);
  const Answer_Case cases[] = {
      {"command line", "0 AT", Z("ERROR")},
      {"binary datagram", Bytes("\0\0\0\0x", 5), Z("ERROR")},
      {"json scan", "{\"type\":\"scan\",\"seq\":5}", Z("{\"type\":\"error\",\"seq\":5}")},
      {"the service itself is not held up", "LIST", Z("0 0004\0" "3 0003\0" "16 000b\0" "OK")},
  };
  Test_Udp_Client udp(port_);
  Tcp_Peer tcp(port_);
  for (const Answer_Case& c : cases) {
    udp.Send(c.request);
    EXPECT_EQ(udp.Receive(), c.reply) << c.name;
    if (c.request[0] == 0) continue;  // binary requests come as datagrams only
    tcp.Send(c.request + "\n");
    EXPECT_EQ(tcp.Receive(c.reply.size() + 2), c.reply + "\r\n") << c.name;
  }
  // Nobody is left recorded as waiting, and only the first record is queued.
  EXPECT_EQ(device_slots[0].pending, 0);
  EXPECT_EQ(Next_Record(0).length, 1000);
  EXPECT_EQ(Next_Record(0, 0).length, -100);
  // An idle slot takes even the longest datagram whole.
  std::string big(kDatagramLimit - 1, 'b');
  big[0] = 0;
  big[2] = 3;
  udp.Send(big);
  EXPECT_EQ(Next_Record(3, 5000).payload, big);
}

TEST_F(Service, TcpLinesAndAnswers) {
  Tcp_Peer tcp(port_);
  tcp.Send("LIST\r\n");
  EXPECT_EQ(tcp.Receive(30), Z("0 0004\0" "3 0003\0" "16 000b\0" "OK") + "\r\n");
  // A zero byte ends a line as well as CR or LF.
  tcp.Send(Z("{\"type\":\"x\",\"seq\":11}"));
  EXPECT_EQ(tcp.Receive(28), Z("{\"type\":\"error\",\"seq\":11}") + "\r\n");
  // A line of 12,000 characters is taken as its first 10,000.
  tcp.Send("0 " + std::string(11998, 'A') + "\n");
  const Record r = Next_Record(0, 5000);
  EXPECT_EQ(r.length, 9999);
  EXPECT_EQ(r.port, 0u);
  EXPECT_TRUE(Tcp_Connection_Live(r.address));
}

TEST_F(Service, AnswerToAClosedConnectionReachesNobody) {
  int32_t first_id = 0;
  {
    Tcp_Peer a(port_);
    a.Send("0 AT\n");
    first_id = Next_Record(0, 5000).address;
    ASSERT_TRUE(Tcp_Connection_Live(first_id));
  }
  ASSERT_TRUE(Eventually([&] { return !Tcp_Connection_Live(first_id); }));
  Tcp_Peer b(port_);
  b.Send("0 AT\n");
  const int32_t second_id = Next_Record(0, 5000).address;
  EXPECT_NE(second_id, first_id);
  Send_Server_Reply("late answer", -1, first_id, 0);
  Send_Server_Reply("OK", -1, second_id, 0);
  EXPECT_EQ(b.Receive(5), Z("OK") + "\r\n");
}

TEST_F(Service, AClientThatDoesNotReadIsDroppedAndHoldsUpNoSlot) {
  Tcp_Peer stalled(port_);
  const int small = 4096;
  setsockopt(stalled.sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.Send("0 AT\n");
  const int32_t id = Next_Record(0, 5000).address;
  ASSERT_TRUE(Tcp_Connection_Live(id));
  // A slot thread answers it again and again while it reads nothing: no
  // answer waits for the client.
  auto answers = std::async(std::launch::async, [id] {
    const std::string scan(4000, 's');
    for (int i = 0; i < 2000; ++i) Send_Server_Reply(scan.c_str(), -1, id, 0);
  });
  ASSERT_EQ(answers.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Its answers filled its outbox: the connection is dropped.
  EXPECT_TRUE(Eventually([id] { return !Tcp_Connection_Live(id); }, 10000));
  // Everyone else is still served.
  Tcp_Peer next(port_);
  next.Send("LIST\n");
  EXPECT_EQ(next.Receive(27), Z("0 0004\0" "3 0003\0" "16 000b\0" "OK") + "\r\n");
}

TEST_F(Service, AtTheCapTheConnectionIdleLongestMakesRoom) {
  const std::string kList = Z("0 0004\0" "3 0003\0" "16 000b\0" "OK") + "\r\n";
  // One process holds every connection the service takes, all idle but
  // the first and the last, which asked something.
  std::vector<std::unique_ptr<Tcp_Peer>> peers;
  for (int i = 0; i < kTcpConnectionsMax; ++i) {
    peers.push_back(std::make_unique<Tcp_Peer>(port_));
    if (i == 0) {
      peers[0]->Send("LIST\n");
      ASSERT_EQ(peers[0]->Receive(27), kList);
    }
  }
  peers.back()->Send("LIST\n");  // all are accepted once this is answered
  ASSERT_EQ(peers.back()->Receive(27), kList);
  peers[0]->Send("LIST\n");
  ASSERT_EQ(peers[0]->Receive(27), kList);
  // New clients are served; each closes the connection idle longest: the
  // idle ones in the order they came, never the ones that asked.
  for (int n = 1; n <= 3; ++n) {
    Tcp_Peer fresh(port_);
    fresh.Send("LIST\n");
    EXPECT_EQ(fresh.Receive(27), kList) << n;
    const int idle = peers[static_cast<size_t>(n)]->sock;
    char b[8];
    ASSERT_EQ(net_wait_readable(idle, 10000), 1) << n;
    EXPECT_EQ(net_recv(idle, b, sizeof b), 0) << n;  // closed
    peers.push_back(std::make_unique<Tcp_Peer>(port_));  // holds the room again
  }
  // The clients that asked are still served on their connections.
  for (const size_t i : {size_t{0}, size_t{kTcpConnectionsMax - 1}}) {
    peers[i]->Send("LIST\n");
    EXPECT_EQ(peers[i]->Receive(27), kList) << i;
  }
}

TEST_F(Service, AConnectionWaitingForItsAnswerIsNeverClosedToMakeRoom) {
  const std::string kList = Z("0 0004\0" "3 0003\0" "16 000b\0" "OK") + "\r\n";
  // Every connection has asked something; the first one asked first, and
  // its request still waits in the slot's pipe.
  std::vector<std::unique_ptr<Tcp_Peer>> peers;
  peers.push_back(std::make_unique<Tcp_Peer>(port_));
  peers[0]->Send("0 ATI\n");
  ASSERT_TRUE(Eventually([] { return !Tcp_Requesters_Under_Way().empty(); }, 5000));
  for (int i = 1; i < kTcpConnectionsMax; ++i) {
    peers.push_back(std::make_unique<Tcp_Peer>(port_));
    peers.back()->Send("LIST\n");
    ASSERT_EQ(peers.back()->Receive(27), kList) << i;
  }
  // A new client takes the place of the one idle longest of the others.
  Tcp_Peer fresh(port_);
  fresh.Send("LIST\n");
  EXPECT_EQ(fresh.Receive(27), kList);
  char b[8];
  ASSERT_EQ(net_wait_readable(peers[1]->sock, 10000), 1);
  EXPECT_EQ(net_recv(peers[1]->sock, b, sizeof b), 0);
  // The first one gets its answer once the slot has executed the request.
  const Record r = Next_Record(0);
  EXPECT_EQ(r.payload, Z("ATI"));
  Send_Server_Reply("VORTA", -1, r.address, 0);
  Slot_Request_Done(0, r.address, 0);
  EXPECT_EQ(peers[0]->Receive(8), Z("VORTA") + "\r\n");
  EXPECT_TRUE(Tcp_Requesters_Under_Way().empty());
}

TEST_F(Service, WhenEveryOpenConnectionWaitsForAnAnswerNoneIsClosed) {
  Tcp_Peer a(port_), b(port_);
  a.Send("0 ATI\n");
  ASSERT_TRUE(Eventually([] { return Tcp_Requesters_Under_Way().size() == 1; }, 5000));
  b.Send("{\"type\":\"scan\",\"dev\":0,\"seq\":4}\n");
  ASSERT_TRUE(Eventually([] { return Tcp_Requesters_Under_Way().size() == 2; }, 5000));
  EXPECT_EQ(Drop_Idlest_Tcp_Connection(3), 0);   // room left
  EXPECT_EQ(Drop_Idlest_Tcp_Connection(2), -1);  // none may go: a new one is refused
  // The slot has executed the first request and answered it: that
  // connection no longer waits, and is the one closed.
  const Record first = Next_Record(0);
  Send_Server_Reply("VORTA", -1, first.address, 0);
  Slot_Request_Done(0, first.address, 0);
  EXPECT_EQ(a.Receive(8), Z("VORTA") + "\r\n");
  EXPECT_EQ(Drop_Idlest_Tcp_Connection(2), 1);
  char c[8];
  ASSERT_EQ(net_wait_readable(a.sock, 10000), 1);
  EXPECT_EQ(net_recv(a.sock, c, sizeof c), 0);
  EXPECT_TRUE(Tcp_Connection_Live(Next_Record(0).address));  // the scan's
}

struct Line_Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

TEST(TcpLines, SplitByTheServiceRules) {
  const Line_Case cases[] = {
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"leading enders skipped", "\r\n\n\x01x\n", {"x"}},
      {"high bytes end a line", "ab\x80" "cd\xff", {"ab", "cd"}},
      {"no end yet", "abc", {}},
      {"long line ends and is cut", std::string(kTcpLineEnd + 5, 'q'), {std::string(kTcpLineCut, 'q')}},
  };
  for (const Line_Case& c : cases) {
    auto r = std::make_unique<TCP_LINE_READER>();
    std::vector<std::string> got;
    Tcp_Line_Feed(r.get(), reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<int>(c.bytes.size()),
                  [](void* ctx, char* line) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(line); },
                  &got);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

}  // namespace
