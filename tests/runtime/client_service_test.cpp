// The client service against real peers on loopback: UDP and TCP clients,
// the client table, the messages and their masks, and the client threads'
// start and stop. Commands are dispatched by the real command handler.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_service.h"
#include "frame_codec.h"
#include "clock.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "support/eventually.h"
#include "support/radio_frames.h"

namespace {

const uint32_t kLo = net_loopback();
// 2024-01-01 00:00:00 UTC as a file time in microseconds.
constexpr uint64_t kFakeStartUs = kFileTimeEpochUs + 1704067200ull * 1000000ull;

using Guard = std::lock_guard<RecursiveLock>;

// Waits (real time, bounded) until ready() holds; ready runs under proc_mutex.
bool eventually(const std::function<bool()>& ready) {
  return Eventually(
      [&] {
        Guard g(proc_mutex);
        return ready();
      },
      5000, 1);
}

int udp_peer() {
  int s = net_socket(kSockUdp);
  EXPECT_EQ(net_bind(s, kLo, 0), 0);
  return s;
}

// The next datagram on s, or "<none>" when none arrives in time.
std::string next_datagram(int s, int timeout_ms = 2000) {
  if (net_wait_readable(s, timeout_ms) != 1) return "<none>";
  std::vector<char> buf(70000);
  int n = net_recvfrom(s, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr);
  return n < 0 ? "<none>" : std::string(buf.data(), static_cast<size_t>(n));
}

// Loopback delivery may lag the send a little: absence is judged after a
// short wait.
bool nothing_queued(int s) { return net_wait_readable(s, 30) == 0; }

// An instance with its client UDP socket bound on loopback and no threads:
// enough for the table and the sending functions.
struct BareInstance : ::testing::Test {
  std::unique_ptr<MOTION_DATA> md = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = md->instance;

  void SetUp() override {
    inst->caddr = kLo;
    ASSERT_EQ(CreateAndBind(kLo, 0, &inst->udp_socket, kSockUdp), 0);
  }
  void TearDown() override {
    clock_use_real();
    net_close(&inst->udp_socket);
  }
  // A UDP client entry for peer socket s with the given flags.
  int add_udp(int s, int flags) {
    int i = Add_Client(inst, inst->udp_socket, kLo, net_local_port(s));
    EXPECT_GE(i, 0);
    if (i >= 0) inst->clients[i].flags = flags;
    return i;
  }
};

// A running client service: both sockets bound on a free loopback port and
// the UDP and TCP threads started. TearDown stops it the way a host does:
// stop flag, sockets shut down, wait until nt is 0, close.
struct LiveInstance : BareInstance {
  int port = 0;

  void SetUp() override {
    inst->caddr = kLo;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      ASSERT_EQ(CreateAndBind(kLo, 0, &inst->tcp_socket, kSockTcp), 0);
      int p = net_local_port(inst->tcp_socket);
      if (CreateAndBind(kLo, p, &inst->udp_socket, kSockUdp) == 0) {
        port = p;
      } else {
        net_close(&inst->tcp_socket);
      }
    }
    ASSERT_NE(port, 0);
    inst->cport = port;
    ASSERT_EQ(Start_Client_Threads(inst), 1);
  }

  void TearDown() override {
    EXPECT_TRUE(stop_instance()) << "threads left: " << Instance_Threads(inst);
    clock_use_real();
  }

  bool stop_instance() {
    {
      Guard g(proc_mutex);
      net_shutdown(__atomic_load_n(&inst->udp_socket, __ATOMIC_ACQUIRE));
      net_shutdown(__atomic_load_n(&inst->tcp_socket, __ATOMIC_ACQUIRE));
      for (const CLIENT_ENTRY& c : inst->clients) {
        if (c.socket >= 0 && c.socket != inst->udp_socket) net_shutdown(c.socket);
      }
      __atomic_store_n(&inst->stop, uint8_t{1}, __ATOMIC_RELEASE);
    }
    bool ended = eventually([&] { return Instance_Threads(inst) == 0; });
    if (ended) {
      net_close(&inst->udp_socket);
      net_close(&inst->tcp_socket);
    }
    return ended;
  }

  void send(int s, const std::string& text) {
    ASSERT_EQ(net_sendto(s, text.data(), static_cast<int>(text.size()), kLo, port), static_cast<int>(text.size()));
  }

  // The accept thread listens once it runs: until then a connection is
  // refused, so the first one is tried again for a while.
  int connect_to_service() {
    for (int i = 0; i < 2000; ++i) {
      int s = net_socket(kSockTcp);
      if (net_connect(s, kLo, port, 2000) == 0) return s;
      net_close(&s);
      real_sleep_ms(1);
    }
    ADD_FAILURE() << "no connection";
    return -1;
  }

  // A TCP client connected to the instance, once its entry is in the table.
  int connect_tcp() {
    int before = tcp_entries();
    int s = connect_to_service();
    EXPECT_TRUE(eventually([&] { return count_tcp() > before; }));
    return s;
  }

  // Under proc_mutex.
  int find_udp(int peer) const {
    for (int i = 0; i < kMaxClients; ++i) {
      const CLIENT_ENTRY& c = inst->clients[i];
      if (c.socket == inst->udp_socket && c.port == net_local_port(peer)) return i;
    }
    return -1;
  }
  int flags_of(int peer) const {
    int i = find_udp(peer);
    return i < 0 ? -1 : inst->clients[i].flags;
  }
  int count_tcp() const {
    int n = 0;
    for (const CLIENT_ENTRY& c : inst->clients) n += c.socket >= 0 && c.socket != inst->udp_socket;
    return n;
  }
  int tcp_entries() {
    Guard g(proc_mutex);
    return count_tcp();
  }
  int tcp_index() const {
    for (int i = 0; i < kMaxClients; ++i) {
      const CLIENT_ENTRY& c = inst->clients[i];
      if (c.socket >= 0 && c.socket != inst->udp_socket) return i;
    }
    return -1;
  }
};

// Reads a TCP stream on its own thread until the instance closes it.
struct StreamReader {
  int sock;
  std::string data;
  std::mutex m;
  std::thread t;
  explicit StreamReader(int s) : sock(s) {
    t = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        int r = net_wait_readable(sock, 10000);
        if (r != 1) break;
        int n = net_recv(sock, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(m);
        data.append(buf.data(), static_cast<size_t>(n));
      }
    });
  }
  bool has(const std::string& piece) {
    return Eventually(
        [&] {
          std::lock_guard<std::mutex> g(m);
          return data.find(piece) != std::string::npos;
        },
        5000, 1);
  }
  // Occurrences of piece so far; one piece per reader, counted as the data
  // grows.
  size_t count(const std::string& piece) {
    std::lock_guard<std::mutex> g(m);
    for (size_t at = data.find(piece, scanned); at != std::string::npos; at = data.find(piece, scanned)) {
      ++found;
      scanned = at + piece.size();
    }
    return found;
  }
  ~StreamReader() {
    net_shutdown(sock);
    t.join();
  }

 private:
  size_t scanned = 0;
  size_t found = 0;
};

// ---------------------------------------------------------------------------
// The state message
// ---------------------------------------------------------------------------

struct StateMessage : BareInstance {
  int peer = -1;
  void SetUp() override {
    BareInstance::SetUp();
    peer = udp_peer();
    add_udp(peer, kClientCommand);
    const uint8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    memcpy(inst->mac, mac, 6);
    inst->hand_kind = 2;
    inst->connect_state = 2;
    md->state.calib_state = 0;
    md->state.max_fit_error = 0.25;
    inst->frames_rx = 100;
    inst->frames_tx = 7;
    inst->battery = 80;
    inst->v_b = 3900;
    inst->v_p = 4100;
    inst->temperature = 31;
    const uint32_t hw[4] = {0x00010203u, 0xabcdef01u, 0u, 0xffffffffu};
    memcpy(inst->hw_info, hw, sizeof hw);
  }
  void TearDown() override {
    net_close(&peer);
    BareInstance::TearDown();
  }
  std::string state(int timeout_ms = 2000) {
    Send_State(inst);
    return next_datagram(peer, timeout_ms);
  }
};

TEST_F(StateMessage, FullText) {
  EXPECT_EQ(state(),
            "{\"src\":\"66:55:44:33:22:11\",\"version\":\"3.1\",\"type\":\"state\",\"glove\":\"rh\",\"mode\":2,"
            "\"calibrated\":0.7500,\"frames_rx\":100,\"frames_tx\":7,\"battery\":80,\"v_b\":3900,\"v_p\":4100,"
            "\"temperature\":31,\"hw_info\":\"00010203 abcdef01 00000000 ffffffff \"}");
}

TEST_F(StateMessage, NoBatteryKeysWhileBatteryUnknown) {
  inst->battery = -1;
  EXPECT_EQ(state(),
            "{\"src\":\"66:55:44:33:22:11\",\"version\":\"3.1\",\"type\":\"state\",\"glove\":\"rh\",\"mode\":2,"
            "\"calibrated\":0.7500,\"frames_rx\":100,\"frames_tx\":7,"
            "\"temperature\":31,\"hw_info\":\"00010203 abcdef01 00000000 ffffffff \"}");
}

TEST_F(StateMessage, NoneBeforeAnAddressExceptOnTheComLink) {
  memset(inst->mac, 0, sizeof inst->mac);
  for (int mode : {0, 1, 3}) {
    inst->link_mode = mode;
    EXPECT_EQ(state(30), "<none>") << "link mode " << mode;
  }
  inst->link_mode = 2;
  EXPECT_EQ(state().rfind("{\"src\":\"00:00:00:00:00:00\",\"version\":\"3.1\",", 0), 0u);
}

TEST_F(StateMessage, CalibratedValue) {
  struct Case {
    int calib_state;
    double max_fit_error;
    bool file_exists;
    const char* text;
  };
  const Case cases[] = {
      {0, 0.25, false, "\"calibrated\":0.7500,"},  // 1 - fit error
      {0, 1.0, false, "\"calibrated\":0.0000,"},   // the reset value of the fit error
      {0, 1.5, false, "\"calibrated\":-0.5000,"},
      {0, 0.00001, false, "\"calibrated\":1.0000,"},
      {1, 0.25, false, "\"calibrated\":1.0000,"},  // the state wins over the fit error
      {2, 0.25, false, "\"calibrated\":2.0000,"},
      {0, 0.25, true, "\"calibrated\":0.0000,"},  // with a calibration file only 2 counts
      {1, 0.25, true, "\"calibrated\":0.0000,"},
      {2, 0.25, true, "\"calibrated\":2.0000,"},
  };
  for (const Case& c : cases) {
    md->state.calib_state = c.calib_state;
    md->state.max_fit_error = c.max_fit_error;
    md->state.calib_file_exists = c.file_exists ? 1 : 0;
    EXPECT_NE(state().find(c.text), std::string::npos)
        << c.calib_state << " " << c.max_fit_error << " " << c.file_exists;
  }
}

TEST_F(StateMessage, GloveKind) {
  const char* expected[] = {"\"glove\":\"\",", "\"glove\":\"lh\",", "\"glove\":\"rh\",", "\"glove\":\"m\",",
                            "\"glove\":\"\","};
  for (int kind = 0; kind <= 4; ++kind) {
    inst->hand_kind = kind;
    EXPECT_NE(state().find(expected[kind]), std::string::npos) << kind;
  }
}

// ---------------------------------------------------------------------------
// Table, masks, mirror, purge (no threads)
// ---------------------------------------------------------------------------

TEST_F(BareInstance, MasksAndMirrorPeers) {
  int position = udp_peer(), raw = udp_peer(), mirror = udp_peer(), silent = udp_peer();
  add_udp(position, kClientCommand);
  add_udp(mirror, kClientCommand | kClientMirror | kClientRaw);
  add_udp(silent, 0);
  // Whether a message has any taker at all (a mirror peer takes only copies).
  EXPECT_TRUE(Clients_Want(inst, kClientCommand));
  EXPECT_FALSE(Clients_Want(inst, kClientRaw));
  add_udp(raw, kClientCommand | kClientRaw);
  EXPECT_TRUE(Clients_Want(inst, kClientRaw));

  Send_To_Clients(inst, "{\"type\":\"position\"}  \r\n", kClientCommand);
  EXPECT_EQ(next_datagram(position), "{\"type\":\"position\"}");  // trailing blanks and line end go
  EXPECT_EQ(next_datagram(raw), "{\"type\":\"position\"}");
  Send_To_Clients(inst, "{\"type\":\"raw_data\"}", kClientRaw);
  EXPECT_EQ(next_datagram(raw), "{\"type\":\"raw_data\"}");
  EXPECT_TRUE(nothing_queued(position));
  EXPECT_TRUE(nothing_queued(mirror));
  EXPECT_TRUE(nothing_queued(silent));
  for (int* s : {&position, &raw, &mirror, &silent}) net_close(s);
}

// The frame path finds a message's takers once and sends to that set: the
// set names exactly the entries Send_To_Clients would reach, and an entry
// that stopped taking the message since is passed over.
TEST_F(BareInstance, TakersFoundOnceThenSentTo) {
  int position = udp_peer(), raw = udp_peer(), mirror = udp_peer();
  add_udp(position, kClientCommand);
  add_udp(mirror, kClientCommand | kClientMirror | kClientRaw);
  add_udp(raw, kClientCommand | kClientRaw);
  EXPECT_EQ(Client_Takers(inst, kClientCommand), CLIENT_SET{0b101});
  EXPECT_EQ(Client_Takers(inst, kClientRaw), CLIENT_SET{0b100});

  const char text[] = "{\"type\":\"position\"}\nand what lies past the length";
  const CLIENT_SET takers = kClientServiceOutput.takers(inst, kClientCommand);
  inst->clients[0].flags = kClientRaw;  // changed its mind in between
  kClientServiceOutput.send(inst, text, 20, kClientCommand, takers);
  EXPECT_EQ(next_datagram(raw), "{\"type\":\"position\"}");
  EXPECT_TRUE(nothing_queued(position));
  EXPECT_TRUE(nothing_queued(mirror));
  for (int* s : {&position, &raw, &mirror}) net_close(s);
}

// An entry that names a sender address but not the instance's UDP socket is
// left over from a closed socket whose number may belong to anything now:
// it is neither a UDP nor a TCP client, and nothing is written to it.
TEST_F(BareInstance, LeftOverUdpEntryIsNotTreatedAsTcp) {
  int listener = net_socket(kSockTcp);
  ASSERT_EQ(net_bind(listener, kLo, 0), 0);
  ASSERT_EQ(net_listen(listener, 1), 0);
  int client = net_socket(kSockTcp);
  ASSERT_EQ(net_connect(client, kLo, net_local_port(listener), 2000), 0);
  ASSERT_EQ(net_wait_readable(listener, 2000), 1);
  int reused = net_accept(listener, nullptr, nullptr);
  int i = Add_Client(inst, reused, kLo, 4000);
  inst->clients[i].flags = kClientCommand;

  Send_To_Clients(inst, "{\"type\":\"position\"}", kClientCommand);
  EXPECT_FALSE(Clients_Want(inst, kClientCommand));
  EXPECT_TRUE(nothing_queued(client));
  EXPECT_EQ(inst->clients[i].socket, reused);
  for (int* s : {&reused, &client, &listener}) net_close(s);
}

TEST_F(BareInstance, TableHoldsThirtyTwoClients) {
  for (int i = 0; i < kMaxClients; ++i) EXPECT_EQ(Add_Client(inst, inst->udp_socket, kLo, 1000 + i), i);
  EXPECT_EQ(Add_Client(inst, inst->udp_socket, kLo, 2000), -1);
  inst->clients[7].socket = -1;
  EXPECT_EQ(Add_Client(inst, inst->udp_socket, kLo, 2000), 7);
  EXPECT_EQ(inst->clients[7].port, 2000);
  EXPECT_EQ(inst->clients[7].flags, 0);
}

TEST_F(BareInstance, PurgeRemovesSilentUdpClientsOnly) {
  clock_use_fake(kFakeStartUs);
  const int64_t t0 = wall_seconds();
  int a = Add_Client(inst, inst->udp_socket, kLo, 1001);
  int b = Add_Client(inst, inst->udp_socket, kLo, 1002);
  int tcp = net_socket(kSockTcp);
  int t = Add_Client(inst, tcp, 0, 0);
  inst->clients[a].flags = kClientCommand | kClientRaw;
  EXPECT_EQ(inst->clients[a].last_time, t0);

  clock_advance_ms(30000);
  inst->clients[b].last_time = wall_seconds();  // b was heard just now
  Purge_Clients(inst);
  EXPECT_EQ(inst->clients[a].socket, inst->udp_socket) << "30 s of silence is not yet too long";

  clock_advance_ms(1000);
  Purge_Clients(inst);
  EXPECT_EQ(inst->clients[a].socket, -1);
  EXPECT_EQ(inst->clients[a].ip, 0u);
  EXPECT_EQ(inst->clients[a].port, 0);
  EXPECT_EQ(inst->clients[a].flags, 0);
  EXPECT_EQ(inst->clients[b].socket, inst->udp_socket);

  clock_advance_ms(1000000);
  Purge_Clients(inst);
  EXPECT_EQ(inst->clients[t].socket, tcp) << "TCP clients are never purged";
  net_close(&tcp);
}

TEST_F(BareInstance, MirrorGetsAnnouncementThenTextWithTheirNuls) {
  int mirror = udp_peer();
  Send_Mirror(inst, "{\"type\":\"position\"}");
  EXPECT_TRUE(nothing_queued(mirror)) << "no mirror configured";

  inst->maddr = kLo;
  Send_Mirror(inst, "x");
  EXPECT_TRUE(nothing_queued(mirror)) << "no mirror port";

  inst->mport = net_local_port(mirror);
  Send_Mirror(inst, "{\"type\":\"position\"}");
  EXPECT_EQ(next_datagram(mirror), std::string("{\"type\":\"mirror\"}\0", 18));
  EXPECT_EQ(next_datagram(mirror), std::string("{\"type\":\"position\"}\0", 20));
  EXPECT_TRUE(nothing_queued(mirror));
  // The frame path asks once and then hands the message over the same way.
  ASSERT_TRUE(kClientServiceOutput.mirror_wanted(inst));
  kClientServiceOutput.mirror(inst, "{\"type\":\"position\"}");
  EXPECT_EQ(next_datagram(mirror), std::string("{\"type\":\"mirror\"}\0", 18));
  EXPECT_EQ(next_datagram(mirror), std::string("{\"type\":\"position\"}\0", 20));
  net_close(&mirror);
}

TEST(CreateAndBind, ResultsAndReuse) {
  int tcp = -1;
  ASSERT_EQ(CreateAndBind(kLo, 0, &tcp, kSockTcp), 0);
  ASSERT_GE(tcp, 0);
  ASSERT_EQ(net_listen(tcp, 4), 0);
  int port = net_local_port(tcp);
  int other = 5;
  EXPECT_EQ(CreateAndBind(kLo, port, &other, kSockTcp), 1) << "the port has a listener";
  EXPECT_EQ(other, -1);

  // A UDP port is never shared: not with a socket bound to port 0, nor
  // between two binds to a given port, nor with a socket that sets reuse.
  int udp0 = -1, udp1 = -1, udp2 = -1;
  ASSERT_EQ(CreateAndBind(kLo, 0, &udp0, kSockUdp), 0);
  port = net_local_port(udp0);
  EXPECT_EQ(CreateAndBind(kLo, port, &udp1, kSockUdp), 1);
  net_close(&udp0);
  ASSERT_EQ(CreateAndBind(kLo, port, &udp1, kSockUdp), 0);
  EXPECT_EQ(CreateAndBind(kLo, port, &udp2, kSockUdp), 1) << "a second UDP socket on the port";
  int squatter = net_socket(kSockUdp);
  ASSERT_EQ(net_set_reuse(squatter), 0);
  EXPECT_NE(net_bind(squatter, kLo, port), 0) << "a UDP socket with reuse beside ours";
  net_close(&squatter);

  int bad = 5;
  EXPECT_EQ(CreateAndBind(kLo, 0, &bad, 7), EINVAL) << "the socket error code";
  EXPECT_EQ(bad, -1);
  for (int* s : {&tcp, &udp1, &udp2}) net_close(s);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

TEST_F(LiveInstance, ClientsGetWhatTheyAskedFor) {
  int raw = udp_peer(), position = udp_peer(), mirror = udp_peer();
  send(raw, "{\"type\":\"raw\"}");
  send(position, "{\"type\":\"position\"}");
  send(mirror, "{\"type\":\"mirror\"}");
  ASSERT_TRUE(eventually([&] {
    return flags_of(raw) == (kClientCommand | kClientRaw) && flags_of(position) == kClientCommand &&
           flags_of(mirror) == (kClientCommand | kClientMirror);
  }));
  int tcp = connect_tcp();
  StreamReader reader(tcp);

  inst->mac[0] = 1;
  Send_To_Clients(inst, "{\"type\":\"raw_data\"}", kClientRaw);
  Send_State(inst);
  EXPECT_EQ(next_datagram(raw), "{\"type\":\"raw_data\"}");
  EXPECT_EQ(next_datagram(raw).rfind("{\"src\":\"00:00:00:00:00:01\",\"version\":\"3.1\",\"type\":\"state\"", 0), 0u);
  EXPECT_EQ(next_datagram(position).rfind("{\"src\":\"00:00:00:00:00:01\",\"version\":\"3.1\",\"type\":\"state\"", 0), 0u);
  EXPECT_TRUE(nothing_queued(position));
  EXPECT_TRUE(nothing_queued(mirror)) << "a mirror peer gets no UDP messages";
  EXPECT_TRUE(reader.has("{\"type\":\"raw_data\"}\n{\"src\":\"00:00:00:00:00:01\""));
  EXPECT_TRUE(reader.has("\"hw_info\":\"00000000 00000000 00000000 00000000 \"}\n"));
  for (int* s : {&raw, &position, &mirror}) net_close(s);
}

TEST_F(LiveInstance, OneDatagramCarriesSeveralCommands) {
  int peer = udp_peer();
  send(peer, std::string("\r\n{\"type\":\"raw\"}\0\x01{\"type\":\"mirror\"}\n", 36));
  ASSERT_TRUE(eventually([&] { return flags_of(peer) == (kClientCommand | kClientRaw | kClientMirror); }));

  // Bytes of 128 and above belong to the line; only control bytes split.
  int other = udp_peer();
  send(other, "{\"type\":\"raw\",\"name\":\"\xc3\xa9\"}\t{\"type\":\"position\"}");
  ASSERT_TRUE(eventually([&] { return flags_of(other) == (kClientCommand | kClientRaw); }));
  net_close(&peer);
  net_close(&other);
}

TEST_F(LiveInstance, LargestDatagramIsRead) {
  int peer = udp_peer();
  std::string big(65507 - 14, '\n');
  big += "{\"type\":\"raw\"}";
  ASSERT_EQ(big.size(), 65507u);  // the largest IPv4 datagram
  send(peer, big);
  ASSERT_TRUE(eventually([&] { return flags_of(peer) == (kClientCommand | kClientRaw); }));
  net_close(&peer);
}

TEST_F(LiveInstance, ThirtyThirdSenderWaitsForAFreeEntry) {
  clock_use_fake(kFakeStartUs);
  std::vector<int> peers;
  for (int i = 0; i < kMaxClients + 1; ++i) peers.push_back(udp_peer());
  for (int i = 0; i < kMaxClients; ++i) send(peers[i], "{\"type\":\"position\"}");
  ASSERT_TRUE(eventually([&] { return flags_of(peers[kMaxClients - 1]) == kClientCommand; }));

  int late = peers[kMaxClients];
  send(late, "{\"type\":\"position\"}");
  send(peers[0], "{\"type\":\"raw\"}");  // handled after the late one: a marker
  ASSERT_TRUE(eventually([&] { return flags_of(peers[0]) == (kClientCommand | kClientRaw); }));
  {
    Guard g(proc_mutex);
    EXPECT_EQ(find_udp(late), -1);
  }
  inst->mac[0] = 1;
  Send_State(inst);
  EXPECT_TRUE(nothing_queued(late));

  // 31 s later every client but peers[5] has spoken again: the purge frees
  // its entry, and the late sender gets it with its next datagram.
  clock_advance_ms(31000);
  for (int i = 0; i < kMaxClients; ++i) {
    if (i != 5) send(peers[i], "{\"type\":\"raw\"}");
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kMaxClients; ++i) {
      if (i == 5) continue;
      int k = find_udp(peers[i]);
      if (k < 0 || inst->clients[k].last_time != wall_seconds()) return false;
    }
    return true;
  }));
  int freed;
  {
    Guard g(proc_mutex);
    freed = find_udp(peers[5]);
  }
  Purge_Clients(inst);
  send(late, "{\"type\":\"position\"}");
  ASSERT_TRUE(eventually([&] { return find_udp(late) == freed && find_udp(peers[5]) == -1; }));

  // And the purged one comes back with its next datagram once there is room.
  clock_advance_ms(31000);
  Purge_Clients(inst);
  send(peers[5], "{\"type\":\"position\"}");
  ASSERT_TRUE(eventually([&] { return flags_of(peers[5]) == kClientCommand; }));
  {
    Guard g(proc_mutex);
    EXPECT_EQ(inst->clients[find_udp(peers[5])].last_time, wall_seconds());
  }
  for (int& s : peers) net_close(&s);
}

TEST_F(LiveInstance, TcpClientGetsEveryMessageAsALine) {
  clock_use_fake(kFakeStartUs);
  int tcp = connect_tcp();
  StreamReader reader(tcp);
  clock_advance_ms(5000);
  EXPECT_TRUE(Clients_Want(inst, kClientRaw));
  Send_To_Clients(inst, "one", 0);  // TCP clients get every mask
  {
    Guard g(proc_mutex);
    EXPECT_EQ(inst->last_client_time, wall_seconds());
  }
  Send_To_Clients(inst, "two\n", kClientRaw);
  Send_To_Clients(inst, "", kClientCommand);
  std::string longer(80000, 'L');
  Send_To_Clients(inst, longer.c_str(), kClientCommand);
  Send_To_Clients(inst, "end", kClientCommand);
  std::string expected = "one\ntwo\n\n" + std::string(kMaxTcpText, 'L') + "\nend\n";
  ASSERT_TRUE(reader.has("end\n"));
  std::lock_guard<std::mutex> g(reader.m);
  EXPECT_TRUE(reader.data == expected) << reader.data.size() << " bytes";
}

TEST_F(LiveInstance, TcpLinesFromChunksAndTheOverlongCut) {
  int tcp = connect_tcp();
  auto put = [&](const std::string& s) {
    ASSERT_EQ(net_send_all(tcp, s.data(), static_cast<int>(s.size()), 5000), static_cast<int>(s.size()));
  };
  // A line much longer than one receive chunk, sent in pieces.
  std::string mirror = "\r\n\r\n{\"type\":\"mirror\",\"pad\":\"" + std::string(600, 'p') + "\"}\r\n";
  for (size_t i = 0; i < mirror.size(); i += 100) {
    put(mirror.substr(i, 100));
    real_sleep_ms(1);
  }
  ASSERT_TRUE(eventually([&] {
    int i = tcp_index();
    return i >= 0 && inst->clients[i].flags == (kClientCommand | kClientMirror);
  }));

  // A line is cut at 69,999 characters, and what follows up to its end is
  // not read as a command of its own.
  put(std::string(kMaxClientLine, 'x') + "{\"type\":\"raw\"}\n{\"type\":\"connect\"}\n");
  ASSERT_TRUE(eventually([&] { return inst->connect_request == 1; }));
  Guard g(proc_mutex);
  EXPECT_EQ(inst->clients[tcp_index()].flags, kClientCommand | kClientMirror);
  net_close(&tcp);
}

TEST_F(LiveInstance, ClosedTcpClientLeavesTheTable) {
  int tcp = connect_tcp();
  net_close(&tcp);
  ASSERT_TRUE(eventually([&] { return count_tcp() == 0 && Instance_Threads(inst) == 2; }));
}

TEST_F(LiveInstance, FullTableClosesANewConnection) {
  for (int i = 0; i < kMaxClients; ++i) ASSERT_GE(Add_Client(inst, inst->udp_socket, kLo, 1000 + i), 0);
  int tcp = connect_to_service();
  ASSERT_EQ(net_wait_readable(tcp, 5000), 1);
  char c;
  EXPECT_EQ(net_recv(tcp, &c, 1), 0) << "the instance closed the connection";
  EXPECT_TRUE(eventually([&] { return Instance_Threads(inst) == 2; }));
  net_close(&tcp);
}

// One client that stops reading fills its outbox and is dropped: its entry
// is freed, its threads end and close it, and the others keep receiving.
TEST_F(LiveInstance, TcpClientThatStopsReadingIsDropped) {
  int stalled = connect_tcp();
  int stalled_index, stalled_sock;
  {
    Guard g(proc_mutex);
    stalled_index = tcp_index();
    stalled_sock = inst->clients[stalled_index].socket;
  }
  int reading = connect_tcp();
  StreamReader reader(reading);
  int udp = udp_peer();
  send(udp, "{\"type\":\"position\"}");
  ASSERT_TRUE(eventually([&] { return flags_of(udp) == kClientCommand; }));
  // Two client threads, and a reading and a writing thread per TCP client.
  ASSERT_EQ(Instance_Threads(inst), 6);

  // Each block is awaited by the reading client, so only the stalled one
  // falls behind.
  std::string block(60000, 'b');
  bool dropped = false;
  for (size_t i = 1; i <= 4000 && !dropped; ++i) {
    Send_To_Clients(inst, block.c_str(), kClientRaw);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(reader.m);
      return reader.data.size() >= i * (block.size() + 1);
    }));
    Guard g(proc_mutex);
    dropped = inst->clients[stalled_index].socket != stalled_sock;
  }
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(eventually([&] { return Instance_Threads(inst) == 4; })) << "the stalled client's threads ended";

  Send_To_Clients(inst, "{\"type\":\"state\",\"n\":\"end\"}", kClientCommand);
  EXPECT_EQ(next_datagram(udp), "{\"type\":\"state\",\"n\":\"end\"}");
  EXPECT_TRUE(reader.has("{\"type\":\"state\",\"n\":\"end\"}\n"));

  // The stalled side finds its stream ended once it reads again.
  std::vector<char> buf(1 << 16);
  int n = 1;
  while (n > 0 && net_wait_readable(stalled, 5000) == 1) n = net_recv(stalled, buf.data(), static_cast<int>(buf.size()));
  EXPECT_LE(n, 0);
  net_close(&stalled);
  net_close(&udp);
}

// Twenty TCP clients that never read while the simulated glove's frames go
// through the pipeline: every frame's position message still reaches the
// UDP client, and a TCP client that reads gets every one as a line. (The
// time the frame path holds proc_mutex meanwhile is measured by
// bench/stall_probe.)
TEST_F(LiveInstance, StalledTcpClientsHoldUpNoFrame) {
  constexpr int kFrames = 1500;
  const glove_sim::GLOVE_CONFIG cfg;
  const Radio_Frames frames = Make_Radio_Frames(cfg, kFrames, 5);
  Set_Up_For_Glove(inst, cfg);
  inst->save_calibration = 0;
  inst->output = &kClientServiceOutput;

  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(connect_tcp());
  int reading = connect_tcp();
  StreamReader reader(reading);
  int udp = udp_peer();
  send(udp, "{\"type\":\"position\"}");
  ASSERT_TRUE(eventually([&] { return flags_of(udp) == kClientCommand; }));

  // Frame by frame: each frame's message is awaited by both readers before
  // the next goes in, so a slow machine changes how long this takes, not
  // what arrives.
  const std::string kPosition = "\"type\":\"position\"";
  size_t positions = 0, frames_with_position = 0;
  for (size_t i = 0; i < frames.count(); ++i) {
    {
      Guard g(proc_mutex);
      process_rx(inst, frames.data(i), frames.size(i));
    }
    // The connection wait sends nothing; from its end on, every frame sends.
    if (positions > 0 || net_wait_readable(udp, 0) == 1) {
      ++frames_with_position;
      const std::string m = next_datagram(udp, 5000);
      positions += m.find(kPosition) != std::string::npos;
      ASSERT_TRUE(Eventually([&] { return reader.count(kPosition) >= positions; }, 5000, 0)) << "frame " << i;
    }
  }
  EXPECT_GT(frames_with_position, static_cast<size_t>(kFrames / 2));
  EXPECT_EQ(positions, frames_with_position);
  EXPECT_EQ(reader.count(kPosition), positions);
  for (int& s : stalled) net_close(&s);
  net_close(&udp);
}

TEST_F(LiveInstance, StopFlagAloneEndsEveryThread) {
  int tcp = connect_tcp();
  ASSERT_EQ(Instance_Threads(inst), 4);
  __atomic_store_n(&inst->stop, uint8_t{1}, __ATOMIC_RELEASE);
  EXPECT_TRUE(eventually([&] { return Instance_Threads(inst) == 0; }));
  {
    Guard g(proc_mutex);
    EXPECT_EQ(count_tcp(), 0);
  }
  EXPECT_EQ(__atomic_load_n(&inst->tcp_socket, __ATOMIC_ACQUIRE), -1) << "the accept thread closed it";
  net_close(&tcp);
}

TEST_F(BareInstance, ClientThreadWithNothingToTakeEnds) {
  inst->accepted_socket = -1;
  ASSERT_EQ(Start_Instance_Thread(inst, Thread_QX5_TCP_in, inst, 0), 1);
  EXPECT_TRUE(eventually([&] { return Instance_Threads(inst) == 0; }));
  for (const CLIENT_ENTRY& c : inst->clients) EXPECT_EQ(c.socket, -1);
}

TEST_F(BareInstance, ListenFailureIsLoggedAndCounted) {
  char log[512] = {};
  FILE* f = fmemopen(log, sizeof log - 1, "w");
  inst->log_stream = f;
  inst->debug = 0;
  ASSERT_EQ(CreateAndBind(kLo, 0, &inst->tcp_socket, kSockUdp), 0);  // cannot listen on a datagram socket
  ASSERT_EQ(Start_Instance_Thread(inst, Thread_QX5_TCP, inst, 0), 1);
  EXPECT_TRUE(eventually([&] { return Instance_Threads(inst) == 0; }));
  EXPECT_EQ(__atomic_load_n(&inst->tcp_socket, __ATOMIC_ACQUIRE), -1);
  inst->log_stream = nullptr;
  fclose(f);
  EXPECT_STREQ(log, "Can't listen socket\n");
}

}  // namespace
