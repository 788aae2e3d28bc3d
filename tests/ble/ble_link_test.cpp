// Link mode 3 end to end: an instance runs Run_Processing on a thread of the
// test and its Bluetooth LE link reaches simulated gloves through the
// simulated adapter. A UDP client on the loopback address talks to the
// instance as any client would.
#include "ble_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble_glove.h"
#include "ble_sim.h"
#include "clock.h"
#include "glove_device.h"
#include "instance_records.h"
#include "pipeline.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/test_instance.h"
#include "support/udp_client.h"

using namespace glove_sim;

namespace {

std::atomic<int> g_frames_with_fingers{0};
void Count_Frame(MOTION_DATA*, const SENSOR_FRAME* f, int) {
  if (f->finger_count[0] != 0) g_frames_with_fingers++;
}

struct Glove {
  BLE_GLOVE g;
  Glove(int hand, uint8_t last_mac_byte, int16_t rssi, const char* name) {
    GLOVE_CONFIG cfg;
    cfg.hand_kind = hand;
    cfg.mac[5] = last_mac_byte;
    ble_glove_init(&g, cfg, nullptr, name, rssi);
    ble_glove_attach(&g);
  }
  int Writes(bool with_response) {
    std::lock_guard<std::mutex> l(g.m);
    return with_response ? g.writes_with_response : g.writes_without_response;
  }
  size_t Longest_Write() {
    std::lock_guard<std::mutex> l(g.m);
    size_t n = 0;
    for (const auto& w : g.writes) n = w.size() > n ? w.size() : n;
    return n;
  }
  std::vector<VIBRATION> Vibrations() {
    std::lock_guard<std::mutex> l(g.m);
    return g.device.vibrations;
  }
};

class BleLink : public testing::Test {
 protected:
  void SetUp() override {
    g_frames_with_fingers = 0;
    Set_Frame_Observer(Count_Frame);
    ble_set_backend(&kBleSimOps);
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    Set_Frame_Observer(nullptr);
    ble_sim_clear();
    ble_set_backend(nullptr);
  }
  std::unique_ptr<Test_Instance> Instance(int daemon, const std::string& extra = "/name=test") {
    return std::make_unique<Test_Instance>(std::vector<std::string>{
        "ble_link_test", "/caddr=127.0.0.1", "/cport=" + std::to_string(port_), "/name=test", "/ble",
        "/daemon=" + std::to_string(daemon), "/right", "/debug=" + std::to_string(getenv("BLE_DEBUG") ? atoi(getenv("BLE_DEBUG")) : 3),
        extra});
  }
  int port_ = -1;
};

// A message of the given type from the client's socket, or empty.
std::string Await_Type(const Test_Udp_Client& c, const std::string& type, int limit_ms = 10000) {
  const uint64_t end = Deadline_Ms(limit_ms);
  while (Ms_Until(end) > 0) {
    const std::string m = c.Receive(Ms_Until(end));
    if (m.find("\"type\":\"" + type + "\"") != std::string::npos) return m;
  }
  return "";
}

TEST_F(BleLink, ConnectsTheNearestGloveOfTheHandStreamsVibratesAndReconnects) {
  // The nearest glove is a left one; of the two right ones the nearer wins.
  Glove far_right(2, 0x01, -70, "far");
  Glove near_right(2, 0x02, -50, "near");
  Glove left(1, 0x03, -40, "left");
  auto in = Instance(1);
  ASSERT_TRUE(in->loaded());
  in->Start();
  ASSERT_TRUE(in->Serving());
  Test_Udp_Client client(port_);
  client.Send("{\"type\":\"connect\"}");

  const std::string connected = Await_Type(client, "connected", 20000);
  ASSERT_EQ(connected, "{\"src\":\"c0:ff:ee:00:00:02\",\"type\":\"connected\"}") << in->Log();
  EXPECT_TRUE(in->Locked([](INSTANCE_DATA* i) { return std::string(i->mac_text) == "02:00:00:ee:ff:c0"; }))
      << in->Log();

  // Start-up with response, then the running glove without; decoded frames
  // with finger samples reach the pipeline.
  ASSERT_TRUE(Eventually([&] { return g_frames_with_fingers.load() > 20; }, 20000)) << in->Log();
  ASSERT_TRUE(Eventually([&] { return in->Locked([](INSTANCE_DATA* i) { return i->phase == 3; }); }, 20000));
  ASSERT_TRUE(Eventually([&] { return near_right.Writes(false) > 0; }));
  EXPECT_GT(near_right.Writes(true), 0);
  EXPECT_EQ(far_right.Writes(true) + far_right.Writes(false) + left.Writes(true), 0);

  // The index finger's vibration reaches the finger module within 20 bytes
  // a write.
  client.Send("{\"dst\":\"\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":0,\"code\":\"40\"}}");
  std::vector<VIBRATION> v;
  ASSERT_TRUE(Eventually([&] {
    v = near_right.Vibrations();
    return !v.empty();
  })) << in->Log();
  EXPECT_EQ(v[0].module, 1);
  EXPECT_EQ(glove_actuator_finger(2, v[0].actuator), 1);
  ASSERT_FALSE(v[0].pattern.empty());
  EXPECT_EQ(v[0].pattern[0], 40);
  EXPECT_LE(near_right.Longest_Write(), 20u);

  // The link drops: the link ends the connection, connects the glove again
  // and it streams again. (Read from the log: a client busy with 200
  // positions a second on a slow machine may lose datagrams.)
  ble_sim_drop(near_right.g.slot);
  const auto again = [&] {
    const std::string log = in->Log();
    const size_t dropped = log.find("c0:ff:ee:00:00:02 disconnected");
    return dropped != std::string::npos && log.find("c0:ff:ee:00:00:02 connected", dropped) != std::string::npos;
  };
  EXPECT_TRUE(Eventually(again, 20000)) << in->Log();
  const int frames = g_frames_with_fingers.load();
  EXPECT_TRUE(Eventually([&] { return g_frames_with_fingers.load() > frames + 20; }, 20000)) << in->Log();

  ASSERT_TRUE(in->Stop()) << in->Log();
  EXPECT_TRUE(in->Locked([](INSTANCE_DATA* i) { return i->ble_link == nullptr; }));
}

TEST_F(BleLink, ScanAnswersWithTheGlovesHeardAndEndsOnDisconnectWithoutDaemon) {
  Glove right(2, 0x02, -50, "QX5 right");
  ble_sim_set_fail(right.g.slot, kBleSimFailServices);
  auto in = Instance(0);
  ASSERT_TRUE(in->loaded());
  in->Start();
  ASSERT_TRUE(in->Serving());
  Test_Udp_Client client(port_);
  // Services keep failing: no connection, the loop tries again.
  EXPECT_TRUE(Eventually([&] { return in->Log().find("Can't connect") != std::string::npos; }, 20000));
  // A scan while the link's own scan runs is answered "busy".
  std::string answer;
  for (int i = 0; i < 20 && answer.empty(); ++i) {
    client.Send("{\"type\":\"scan\",\"data\":{\"timeout\":200}}");
    const std::string m = client.Receive(3000);
    if (m.find("\"type\":\"answer\"") != std::string::npos) answer = m;
  }
  EXPECT_NE(answer.find("{\"src\":\"c0:ff:ee:00:00:02\",\"device\":\"QX5\",\"name\":\"QX5 right\",\"rssi\":\"-50\","
                        "\"type\":\"R\",\"flags\":\"42\""),
            std::string::npos)
      << answer;
  EXPECT_EQ(right.Writes(true), 0);
  client.Send("{\"type\":\"disconnect\"}");
  EXPECT_TRUE(in->Returned(20000)) << in->Log();
}

// The glove's address as configured: c0:ff:ee:00:00:05.
constexpr char kMac[] = "/mac=c0:ff:ee:00:00:05";

// The link record freed as the loop frees it, the device closed first.
void Free_Link(INSTANCE_DATA* inst) {
  if (BLE_LINK* l = inst->ble_link) {
    ble_device_close(&l->device);
    delete l;
    inst->ble_link = nullptr;
  }
}

// On an adapter whose every connect step is slow and whose subscriptions
// are refused, an attempt would run for its whole 30 s, twice the wait of a
// stop: the stop ends it after the step under way.
TEST_F(BleLink, AStopEndsAConnectAttemptAfterTheStepUnderWay) {
  Glove g(2, 0x05, -50, "QX5");
  ble_sim_set_fail(g.g.slot, kBleSimFailSubscribe);
  ble_sim_set_call_ms(g.g.slot, 400);
  auto in = Instance(2, kMac);
  ASSERT_TRUE(in->loaded());
  in->Start();
  ASSERT_TRUE(Eventually([&] { return in->Log().find("Exception (0) (3)") != std::string::npos; }, 20000))
      << in->Log();
  ASSERT_TRUE(in->Stop()) << in->Log();
  EXPECT_NE(in->Log().find("Can't connect"), std::string::npos) << in->Log();
}

// Connect_BLE's steps on the settable clock, so 50 checks 100 ms apart take
// no time.
class BleConnect : public BleLink {
 protected:
  void SetUp() override {
    BleLink::SetUp();
    clock_use_fake(kFileTimeEpochUs + 1'000'000'000'000ull);
  }
  void TearDown() override {
    clock_use_real();
    BleLink::TearDown();
  }
};

TEST_F(BleConnect, EachFailingStepFailsTheAttemptWithoutWritingToTheGlove) {
  struct Case {
    const char* what;
    uint8_t mac_byte;
    uint32_t fail;
    int chars;
    bool device_kept;  // the device stays in the link record
    bool link_kept;
    const char* log;
  } cases[] = {
      {"unknown address", 0x06, 0, 2, false, false, "no BLE device found"},
      {"services", 0x05, kBleSimFailServices, 2, true, true, "GATT request error 3"},
      {"characteristics", 0x05, kBleSimFailCharacteristics, 2, false, true, ""},
      {"subscription refused", 0x05, kBleSimFailSubscribe, 2, false, true, "Exception (0) (3)"},
      {"only ff01", 0x05, 0, 1, false, true, ""},
  };
  for (const Case& k : cases) {
    Glove g(2, k.mac_byte, -50, "QX5");
    ble_sim_set_fail(g.g.slot, k.fail);
    ble_sim_set_char_count(g.g.slot, k.chars);
    auto in = Instance(1, kMac);
    ASSERT_TRUE(in->loaded());
    INSTANCE_DATA* inst = in->inst();
    EXPECT_EQ(Connect_BLE(inst), 0) << k.what;
    EXPECT_EQ(inst->ble_connected, 0) << k.what;
    EXPECT_EQ(inst->ble_link != nullptr, k.link_kept) << k.what;
    if (inst->ble_link) {
      EXPECT_EQ(inst->ble_link->device != nullptr, k.device_kept) << k.what;
    }
    EXPECT_NE(in->Log().find(k.log), std::string::npos) << k.what << in->Log();
    EXPECT_EQ(in->Log().find("connected\n"), std::string::npos) << k.what << in->Log();
    // A second attempt goes the same way (the loop's next pass).
    EXPECT_EQ(Connect_BLE(inst), 0) << k.what;
    EXPECT_EQ(g.Writes(true) + g.Writes(false), 0) << k.what;
    Free_Link(inst);
    ble_sim_clear();
  }
}

TEST_F(BleConnect, WritesOfMoreThanTwentyBytesAreNotMade) {
  Glove g(2, 0x05, -50, "QX5");
  auto in = Instance(1, kMac);
  ASSERT_TRUE(in->loaded());
  INSTANCE_DATA* inst = in->inst();
  ASSERT_EQ(Connect_BLE(inst), 1) << in->Log();
  uint8_t batch[21] = {};
  EXPECT_EQ(Write_BLE(inst, batch, 21), 0);
  EXPECT_EQ(Write_BLE_No_Response(inst, batch, 21), 0);
  EXPECT_EQ(g.Writes(true) + g.Writes(false), 0);
  EXPECT_EQ(Write_BLE(inst, batch, 20), 1);
  EXPECT_EQ(Write_BLE_No_Response(inst, batch, 20), 1);
  EXPECT_EQ(g.Writes(true), 1);
  EXPECT_EQ(g.Writes(false), 1);
  EXPECT_EQ(g.Longest_Write(), 20u);
  Free_Link(inst);
}

TEST_F(BleConnect, SilenceForTheLinkTimeoutEndsTheConnection) {
  // Connected and subscribed, but no notification ever comes.
  Glove g(2, 0x05, -50, "QX5");
  ble_sim_set_fail(g.g.slot, kBleSimFailNotify);
  auto in = Instance(0, kMac);
  ASSERT_TRUE(in->loaded());
  const uint64_t start = microtime();
  in->Start();
  ASSERT_TRUE(Eventually([&] { return in->Log().find("c0:ff:ee:00:00:05 disconnected") != std::string::npos; },
                         20000))
      << in->Log();
  const std::string log = in->Log();
  const size_t connected = log.find("c0:ff:ee:00:00:05 connected");
  const size_t timeout = log.find("No BLE data, timeout, break");
  ASSERT_NE(connected, std::string::npos) << log;
  ASSERT_NE(timeout, std::string::npos) << log;
  EXPECT_LT(connected, timeout);
  EXPECT_LT(timeout, log.find("c0:ff:ee:00:00:05 disconnected"));
  // Not before the link's time-out (10 s on the settable clock).
  EXPECT_GE(microtime() - start, 10'000'000u);
  EXPECT_GT(g.Writes(true), 0);  // start-up records went out meanwhile
  ASSERT_TRUE(in->Stop()) << in->Log();
}

}  // namespace
