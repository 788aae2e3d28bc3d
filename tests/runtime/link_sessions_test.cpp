// Every way a link opens the glove's session again, each on its own link's
// path. The glove's counters and sums ran on meanwhile, so the first record
// of a sensor after the reopening only becomes its reference (it reaches the
// pipeline as a step of nothing) and the next one is the first real step. The
// first record after each reopening here lies 32 samples and a turn of
// 2,000,100 (1,000,000 on the wrist module's 22-bit sums) past the last one
// before it: differenced against the old reference, that gap would reach the
// pipeline as one frame's turn.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble_link.h"
#include "ble_sim.h"
#include "clock.h"
#include "config.h"
#include "fake_connector.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "pipeline.h"
#include "radio_link.h"
#include "run.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/pty_io.h"
#include "support/test_instance.h"
#include "support/text_scan.h"
#include "support/udp_client.h"
#include "text.h"
#include "usb_link.h"

namespace {

using Bytes = std::string;

// ---- the glove's records ----

constexpr int kGapCount = 32;
constexpr int kGapTurn = 2000100;
constexpr int kArmGapTurn = 1000000;
constexpr int kStepTurn = 10;

void put(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A central record in the raw form: accelerations, field, 24-bit gyro sums,
// temperature, 16-bit counter.
Bytes Central(int gyro_x, int count) {
  Bytes b;
  for (int v : {1, 2, 3, 4, 5, 6}) put(b, static_cast<uint32_t>(v), 2);
  put(b, static_cast<uint32_t>(gyro_x), 3);
  put(b, 0, 3);
  put(b, 0, 3);
  b += '\x19';
  put(b, static_cast<uint32_t>(count), 2);
  return b;
}

// A wrist module record: three 22-bit gyro sums, the 12-bit counter at bit
// 76, accelerations and field.
Bytes Arm(int gyro_x, int count) {
  uint8_t bits[11] = {};
  auto put_bits = [&](int from, int width, uint32_t v) {
    for (int i = 0; i < width; ++i) {
      if (v >> i & 1u) bits[(from + i) / 8] |= static_cast<uint8_t>(1u << ((from + i) % 8));
    }
  };
  put_bits(0, 22, static_cast<uint32_t>(gyro_x) & 0x3FFFFF);
  put_bits(76, 12, static_cast<uint32_t>(count));
  Bytes b(reinterpret_cast<const char*>(bits), sizeof bits);
  for (int v : {10, 20, 30, 0, 0, 0, 0x5A5A}) put(b, static_cast<uint32_t>(v), 2);
  return b;
}

Bytes Radio_Record(const Bytes& payload) {
  return Bytes(1, static_cast<char>(payload.size())) + static_cast<char>(kTagCentral) + payload;
}

// The glove's running counter and sum: each record one sample and a turn of
// kStepTurn on; Gap() makes the next record lie the gap on.
class Glove_Counters {
 public:
  // The next record's counter and sum.
  void Next(int* count, int* turn) {
    std::lock_guard<std::mutex> g(mu_);
    *count = count_;
    *turn = turn_;
    count_ += 1;
    turn_ += kStepTurn;
  }
  void Gap(int turn, int count = kGapCount) {
    std::lock_guard<std::mutex> g(mu_);
    count_ += count - 1;
    turn_ += turn - kStepTurn;
  }

 private:
  std::mutex mu_;
  int count_ = 1000;
  int turn_ = 100;
};

// ---- what the pipeline sees ----

std::mutex g_seen_mu;
std::vector<SENSOR_FRAME> g_seen;
std::atomic<bool> g_keep{false};

void Keep_Frame(MOTION_DATA*, const SENSOR_FRAME* f, int) {
  std::lock_guard<std::mutex> g(g_seen_mu);
  if (g_keep && g_seen.size() < 10000) g_seen.push_back(*f);
}
size_t Seen() {
  std::lock_guard<std::mutex> g(g_seen_mu);
  return g_seen.size();
}
// From here on the frames count as the new session's.
void Mark_Reopened() {
  std::lock_guard<std::mutex> g(g_seen_mu);
  g_seen.clear();
  g_keep = true;
}

// The new session's first record is a step of nothing, the next one a step
// of one sample; no frame carries the gap. (Over the direct COM port the
// wrist module's record stands in for the central one.)
void Expect_Only_References_Then_Steps() {
  std::lock_guard<std::mutex> g(g_seen_mu);
  ASSERT_GE(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].central_count, 0);
  EXPECT_EQ(g_seen[0].central_gyro[0], 0);
  EXPECT_EQ(g_seen[1].central_count, 1);
  EXPECT_EQ(g_seen[1].central_gyro[0], kStepTurn);
  for (const SENSOR_FRAME& f : g_seen) {
    EXPECT_LT(f.central_gyro[0], kArmGapTurn / 2);
    EXPECT_LT(f.central_count, kGapCount);
  }
}

// A gap the glove's counters bridge: the first record after it carries the
// whole gap as one step (its samples and its turn), and the next one a step
// of one sample.
void Expect_The_Gap_As_One_Step() {
  std::lock_guard<std::mutex> g(g_seen_mu);
  ASSERT_GE(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].central_count, kGapCount);
  EXPECT_EQ(g_seen[0].central_gyro[0], kGapTurn);
  EXPECT_EQ(g_seen[1].central_count, 1);
  EXPECT_EQ(g_seen[1].central_gyro[0], kStepTurn);
}

// ---- the rigs ----

// An instance built here; its link functions are called by the row.
struct Own_Instance {
  MOTION_DATA* motion = new MOTION_DATA();
  INSTANCE_DATA* inst = motion->instance;
  FILE* log = tmpfile();
  explicit Own_Instance(int link_mode) {
    char a0[] = "p", a1[] = "/right";
    char* argv[] = {a0, a1};
    Load_Config(2, argv, inst);
    inst->log_stream = log;
    inst->debug = 3;
    inst->link_mode = link_mode;
    inst->chip_kind[0] = 1;  // raw central records
  }
  ~Own_Instance() {
    // As a host does before it destroys the records: every thread of the
    // instance has ended. Records whose threads did not end stay alive.
    const bool ended = Stop_Instance(inst, 5000) == 1;
    EXPECT_TRUE(ended) << "threads left: " << Instance_Threads(inst);
    if (!ended) return;
    for (int k = 0; k < kMaxLinks; ++k) Close_Link_Sockets(inst, k, 0);
    inst->log_stream = nullptr;
    delete motion;
    fclose(log);
  }
  void Point_Links_At(int port, int count) {
    for (int k = 0; k < count; ++k) {
      inst->links[k].ip = net_loopback();
      inst->links[k].port = port;
      inst->links[k].slot = k;
    }
    inst->link_count = count;
  }
  void Rx(const Bytes& frame) {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    process_rx(inst, reinterpret_cast<const uint8_t*>(frame.data()), static_cast<unsigned>(frame.size()));
  }
  std::string Log() { return Stream_Text(log); }
};

const char kMmlOk[] = "{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|OK\"}";

// Radio: a session of records, the reopening, then the records of the new
// one as the radio cycle hands them over.
void Radio_Row(const std::function<void(Own_Instance&, Fake_Connector&)>& reopen,
               void (*expect)() = Expect_Only_References_Then_Steps) {
  Fake_Connector fake;
  fake.On_Tcp([](int, const std::string&) { return std::vector<std::string>{Fake_Connector::Line(kMmlOk)}; });
  Own_Instance in(0);
  in.Point_Links_At(fake.Port(), 2);
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    const uint8_t stored[6] = {0xc0, 0xff, 0xee, 0x00, 0x00, 0x10};
    Set_Glove_Address(in.inst, stored);
  }
  // The settable clock from now on, so the links' connect spacing holds.
  clock_use_fake(microtime());
  struct Real_Again {
    ~Real_Again() { clock_use_real(); }
  } real_again;
  ASSERT_TRUE(Eventually([&] {
    Connect_Link(in.inst, 0);
    Connect_Link(in.inst, 1);
    return in.inst->links[0].socket != -1 && in.inst->links[1].socket != -1;
  }));
  Glove_Counters glove;
  auto record = [&] {
    int c, t;
    glove.Next(&c, &t);
    clock_advance_ms(10);
    in.Rx(Radio_Record(Central(t, c)));
  };
  for (int i = 0; i < 3; ++i) record();
  reopen(in, fake);
  glove.Gap(kGapTurn);
  Mark_Reopened();
  record();
  record();
  expect();
}

// The USB link's loop against the scripted connector, whose frame answers
// carry the glove's records.
struct Usb_Rig {
  Fake_Connector fake;
  Own_Instance in{1};
  Glove_Counters glove;
  std::atomic<bool> silent{false};
  std::thread loop;
  Usb_Rig() {
    in.Point_Links_At(fake.Port(), 1);
    in.inst->connect_request = 1;
    fake.On_Udp([this](const std::string& d) -> std::vector<std::string> {
      auto z = [](const char* s, size_t n) { return std::vector<std::string>{std::string(s, n)}; };
      if (d == "LIST") return z("5 0003\0OK", 10);
      if (d == "5 SCAN 0") return z("SCAN_RESP 0 03010500 c0ffee0000100000", 36);
      if (d == "5 DEVICE -1") return z("DEVICE_RESP 80.000000 3900.000000 5000.000000 2", 47);
      if (d.empty() || d[0] != 0 || silent) return {};
      int c, t;
      glove.Next(&c, &t);
      // The glove module is device 0 of the chain: wired_devices 0.
      const Bytes central = Central(t, c);
      return {std::string("\0\x02\x05\x01", 4) + '\0' + static_cast<char>(central.size()) +
              static_cast<char>(kTagCentral) + central};
    });
    loop = std::thread([this] { Run_USB_Link(in.inst); });
  }
  ~Usb_Rig() {
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      in.inst->end_request = 1;
    }
    loop.join();
  }
  // The connector silent for five frames.
  void Silent_For_Frames() {
    auto frames = [&] {
      int n = 0;
      for (const std::string& d : fake.Datagrams()) n += !d.empty() && d[0] == 0;
      return n;
    };
    const int before = frames();
    silent = true;
    ASSERT_TRUE(Eventually([&] { return frames() >= before + 5; }, 20000));
  }
  template <class F>
  auto Locked(F f) {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    return f(in.inst);
  }
};

void Usb_Row(const std::function<void(Usb_Rig&)>& reopen, void (*expect)() = Expect_Only_References_Then_Steps) {
  Usb_Rig rig;
  g_keep = true;
  ASSERT_TRUE(Eventually([] { return Seen() >= 3; }, 10000)) << rig.in.Log();
  reopen(rig);
  ASSERT_TRUE(Eventually([] { return Seen() >= 2; }, 20000)) << rig.in.Log();
  expect();
}

// A right glove on the simulated Bluetooth LE adapter whose notifications
// are the glove's records, one every 10 ms while it streams. Its data
// characteristic is listed first, so a refused command characteristic
// leaves it subscribed through the attempt's retries.
struct Ble_Glove {
  Glove_Counters counters;
  std::atomic<bool> streaming{true};
  uint64_t next_us = 0;
  int slot = -1;
  static BLE_GUID Characteristic(uint32_t id) {
    BLE_GUID g;
    g.data1 = id;
    g.data3 = 0x1000;
    const uint8_t tail[8] = {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    memcpy(g.data4, tail, sizeof tail);
    return g;
  }
  static int Take(void* ctx, int* index, uint8_t* buf, int cap) {
    auto* g = static_cast<Ble_Glove*>(ctx);
    const uint64_t now = monotonic_us();
    if (!g->streaming || now < g->next_us) return 0;
    g->next_us = now + 10000;
    int c, t;
    g->counters.Next(&c, &t);
    const Bytes r = Radio_Record(Central(t, c));
    if (static_cast<int>(r.size()) > cap) return 0;
    memcpy(buf, r.data(), r.size());
    *index = 0;
    return static_cast<int>(r.size());
  }
  static int Write(void*, int, const uint8_t*, int, bool) { return 0; }
  Ble_Glove() {
    BLE_SIM_PERIPHERAL p;
    p.ctx = this;
    p.advert.address = 0xC0FFEE000010ull;
    p.advert.rssi = -50;
    const uint8_t uuid[16] = {0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01, 2, 1, 7, 80, 0x42, 0, 0, 0, 0};
    p.advert.sections[0].type = 0x07;
    p.advert.sections[0].len = 16;
    memcpy(p.advert.sections[0].data, uuid, 16);
    p.advert.section_count = 1;
    p.char_count = 2;
    p.chars[0] = Characteristic(0xff02);
    p.chars[1] = Characteristic(0xff01);
    p.take = Take;
    p.on_write = Write;
    slot = ble_sim_add(p);
  }
};

void Ble_Row(const std::function<void(Ble_Glove&, Test_Instance&)>& reopen) {
  ble_set_backend(&kBleSimOps);
  Ble_Glove glove;
  struct Clear {
    ~Clear() {
      ble_sim_clear();
      ble_set_backend(nullptr);
    }
  } clear;
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  auto in = std::make_unique<Test_Instance>(std::vector<std::string>{
      "p", "/caddr=127.0.0.1", "/cport=" + std::to_string(port), "/ble", "/daemon=2", "/right", "/debug=3",
      "/mac=c0:ff:ee:00:00:10"});
  ASSERT_TRUE(in->loaded());
  in->Locked([](INSTANCE_DATA* i) { return i->chip_kind[0] = 1; });
  g_keep = true;
  in->Start();
  ASSERT_TRUE(Eventually([] { return Seen() >= 3; }, 20000)) << in->Log();
  reopen(glove, *in);
  ASSERT_TRUE(Eventually([] { return Seen() >= 2; }, 20000)) << in->Log();
  g_keep = false;
  Expect_Only_References_Then_Steps();
  ASSERT_TRUE(in->Stop()) << in->Log();
}

// A scripted wired device on a pseudo-terminal; the wrist module's records
// stand in for the central sensor on this link.
void Com_Row(const std::function<void(Test_Instance&, Test_Udp_Client&)>& reopen) {
  int master = -1;
  char slave[128];
  ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);
  pty_set_nonblocking(master);
  struct Close {
    int* fd;
    ~Close() { pty_close(fd); }
  } close_master{&master};
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Test_Instance in({"p", "/caddr=127.0.0.1", "/cport=" + std::to_string(port), "/com=" + std::string(slave),
                    "/daemon=1", "/right", "/debug=3"});
  ASSERT_TRUE(in.loaded());
  in.Start();
  Test_Udp_Client client(port);
  ASSERT_FALSE(client.Await_State("{\"type\":\"connect\"}").empty()) << in.Log();
  ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0; }));
  Glove_Counters glove;
  // Module 2 (device 1 of the chain of three) is the wrist module.
  auto record = [&] {
    int c, t;
    glove.Next(&c, &t);
    const Bytes a = Arm(t, c & 0xFFF);
    const size_t before = Seen();
    Write_All(master, "BRX 1 " + std::to_string(a.size() + 1) + "\r" + static_cast<char>(kTagArm) + a);
    ASSERT_TRUE(Eventually([&] {
      char drop[4096];
      while (read(master, drop, sizeof drop) > 0) {
      }
      return Seen() > before;
    })) << in.Log();
  };
  g_keep = true;
  for (int i = 0; i < 3; ++i) record();
  reopen(in, client);
  glove.Gap(kArmGapTurn);
  Mark_Reopened();
  record();
  record();
  Expect_Only_References_Then_Steps();
  ASSERT_TRUE(in.Stop()) << in.Log();
}

class Link_Sessions : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_seen_mu);
      g_seen.clear();
    }
    g_keep = false;
    Set_Frame_Observer(Keep_Frame);
  }
  void TearDown() override {
    Set_Frame_Observer(nullptr);
    g_keep = false;
  }
};

TEST_F(Link_Sessions, TheFirstRecordOfEachReopenedSessionOnlyBecomesTheReference) {
  // Radio: the glove not heard for link_timeout is connected again.
  auto reconnect = [](Own_Instance& in, Fake_Connector&) {
    clock_advance_ms(in.inst->link_timeout / 1000 + 10);
    EXPECT_GT(Connect_Glove_Via_RF(in.inst), 0) << in.Log();
  };
  // The connector restarted: it closed the connections, and the links open
  // them again.
  auto restart = [](Own_Instance& in, Fake_Connector& fake) {
    // Link 0 carried the glove.
    in.inst->links[0].last_data_time = static_cast<int64_t>(microtime());
    for (int k = 0; k < 2; ++k) net_close(&in.inst->links[k].socket);
    clock_advance_ms(kConnectSpacingUs / 1000);
    ASSERT_TRUE(Eventually([&] {
      Connect_Link(in.inst, 0);
      Connect_Link(in.inst, 1);
      return in.inst->links[0].socket != -1 && in.inst->links[1].socket != -1;
    }));
    EXPECT_TRUE(Eventually([&] { return fake.Connections() >= 4; })) << fake.Connections();
  };
  struct Row {
    const char* reopening;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"radio: connect",
       [&] {
         Radio_Row([](Own_Instance& in, Fake_Connector&) {
           in.inst->last_data_time = 0;  // not heard yet
           EXPECT_GT(Connect_Glove_Via_RF(in.inst), 0) << in.Log();
         });
       }},
      {"radio: CONNECT again within the connection, after the glove's time-out", [&] { Radio_Row(reconnect); }},
      {"radio: the connector restarted",
       [&] {
         Radio_Row([&](Own_Instance& in, Fake_Connector& fake) {
           restart(in, fake);
           reconnect(in, fake);
         });
       }},
      {"radio: the connector restarted within the glove's time-out",
       [&] {
         Radio_Row([&](Own_Instance& in, Fake_Connector& fake) {
           // The glove stays heard: no CONNECT, only the links made again.
           restart(in, fake);
           EXPECT_TRUE(fake.Lines().empty());
         });
       }},
      {"radio: a link that never carried the glove connected again: its records bridge nothing new",
       [&] {
         Radio_Row(
             [&](Own_Instance& in, Fake_Connector& fake) {
               net_close(&in.inst->links[1].socket);
               clock_advance_ms(kConnectSpacingUs / 1000);
               ASSERT_TRUE(Eventually([&] {
                 Connect_Link(in.inst, 1);
                 return in.inst->links[1].socket != -1;
               }));
               EXPECT_TRUE(Eventually([&] { return fake.Connections() >= 3; })) << fake.Connections();
             },
             Expect_The_Gap_As_One_Step);
       }},
      {"USB: the connector away for a few frames, the glove's counters beyond the decoder's bridge",
       [&] {
         Usb_Row([](Usb_Rig& rig) {
           ASSERT_NO_FATAL_FAILURE(rig.Silent_For_Frames());
           // The glove restarted meanwhile: its counter stands below the
           // last one heard.
           rig.glove.Gap(kGapTurn, -500);
           Mark_Reopened();
           rig.silent = false;
           ASSERT_TRUE(Eventually([] { return Seen() >= 2; }, 20000)) << rig.in.Log();
           EXPECT_EQ(rig.in.Log().find("searching for it again"), std::string::npos);
           EXPECT_NE(rig.in.Log().find("frames without: new references"), std::string::npos);
         });
       }},
      {"USB: the connector away for a few frames that the glove's counters bridge",
       [&] {
         Usb_Row(
             [](Usb_Rig& rig) {
               ASSERT_NO_FATAL_FAILURE(rig.Silent_For_Frames());
               rig.glove.Gap(kGapTurn);
               Mark_Reopened();
               rig.silent = false;
               ASSERT_TRUE(Eventually([] { return Seen() >= 2; }, 20000)) << rig.in.Log();
               EXPECT_NE(rig.in.Log().find("frames without: the glove's counters bridge them"), std::string::npos);
             },
             Expect_The_Gap_As_One_Step);
       }},
      {"USB: exchanges again after the idle minute",
       [&] {
         Usb_Row([](Usb_Rig& rig) {
           rig.Locked([](INSTANCE_DATA* i) { return i->last_client_time = wall_seconds() - 61; });
           ASSERT_TRUE(Eventually([&] { return rig.Locked([](INSTANCE_DATA* i) { return i->connect_state == 0; }); },
                                  5000));
           rig.glove.Gap(kGapTurn);
           Mark_Reopened();
           rig.Locked([](INSTANCE_DATA* i) { return i->last_client_time = wall_seconds(); });
         });
       }},
      {"USB: the device searched for again after its silence",
       [&] {
         Usb_Row([](Usb_Rig& rig) {
           rig.silent = true;
           ASSERT_TRUE(Eventually([&] { return rig.in.Log().find("searching for it again") != std::string::npos; },
                                  20000));
           rig.glove.Gap(kGapTurn);
           Mark_Reopened();
           rig.silent = false;
         });
       }},
      {"Bluetooth LE: connected again after the link dropped",
       [&] {
         Ble_Row([](Ble_Glove& glove, Test_Instance& in) {
           glove.streaming = false;
           const size_t connects = Count(in.Log(), "c0:ff:ee:00:00:10 connected\n");
           ble_sim_drop(glove.slot);
           ASSERT_TRUE(Eventually([&] { return in.Log().find("disconnected\n") != std::string::npos; }, 10000));
           glove.counters.Gap(kGapTurn);
           Mark_Reopened();
           glove.streaming = true;
           ASSERT_TRUE(Eventually([&] { return Count(in.Log(), "c0:ff:ee:00:00:10 connected\n") > connects; },
                                  20000))
               << in.Log();
         });
       }},
      {"Bluetooth LE: connected after an attempt that failed half-way",
       [&] {
         Ble_Row([](Ble_Glove& glove, Test_Instance& in) {
           // The next attempt subscribes the data characteristic, takes
           // records while the command characteristic is refused, and fails.
           ble_sim_set_fail(glove.slot, kBleSimFailSubscribeLast);
           ble_sim_drop(glove.slot);
           ASSERT_TRUE(Eventually([&] { return in.Log().find("Exception") != std::string::npos; }, 20000))
               << in.Log();
           const size_t seen = Seen();
           ASSERT_TRUE(Eventually([&] { return Seen() >= seen + 3; }, 5000)) << in.Log();
           glove.streaming = false;
           glove.counters.Gap(kGapTurn);
           Mark_Reopened();
           ASSERT_TRUE(Eventually([&] { return in.Log().find("Can't connect") != std::string::npos; }, 20000))
               << in.Log();
           ble_sim_set_fail(glove.slot, 0);
           glove.streaming = true;
         });
       }},
      {"COM: the port opened again",
       [&] {
         Com_Row([](Test_Instance& in, Test_Udp_Client& client) {
           client.Send("{\"type\":\"disconnect\"}");
           ASSERT_TRUE(Eventually([&] { return in.Com_Handle() == -1; }));
           client.Send("{\"type\":\"connect\"}");
           ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0; }));
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reopening);
    SetUp();
    row.run();
  }
}

}  // namespace
