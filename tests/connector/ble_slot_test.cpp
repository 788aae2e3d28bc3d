// The Bluetooth LE adapter slot answering a UDP client of the connector
// service, with peripherals of the simulated adapter in range.
#include "ble_slot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ble_glove.h"
#include "ble_sim.h"
#include "clock.h"
#include "connector_rig.h"
#include "support/strict_json.h"
#include "support/udp_client.h"
#include "sync.h"

namespace {

// The advertisement bytes of a right glove, firmware 01 07, battery 85.
BLE_SIM_PERIPHERAL Raw_Peripheral(uint64_t address, int16_t rssi, const char* name, bool marked) {
  static const uint8_t kGlove[16] = {0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01, 0x02,
                                     0x01, 0x07, 0x55, 0x42, 0, 0, 0, 0};
  BLE_SIM_PERIPHERAL p;
  p.advert.address = address;
  p.advert.rssi = rssi;
  BLE_SECTION& u = p.advert.sections[p.advert.section_count++];
  u.type = 0x07;
  u.len = 16;
  memcpy(u.data, kGlove, 16);
  if (!marked) u.data[11] = 0x41;
  BLE_SECTION& n = p.advert.sections[p.advert.section_count++];
  n.type = 0x09;
  n.len = static_cast<uint8_t>(strlen(name));
  memcpy(n.data, name, n.len);
  return p;
}

class BleSlot : public Service_Rig {
 protected:
  void SetUp() override {
    Service_Rig::SetUp();
    ble_set_backend(&kBleSimOps);
    ASSERT_TRUE(start_thread(Thread_QX5_BLE_Scan, reinterpret_cast<void*>(intptr_t{BLE_ADAPTER_SLOT}), 0));
    ASSERT_TRUE(Eventually([] { return Slot_Kind(BLE_ADAPTER_SLOT) == kKindBle; }));
  }
  void TearDown() override {
    Close_Slot(BLE_ADAPTER_SLOT);
    // The slot is freed last, under crt_mutex, after its pipe is closed.
    EXPECT_TRUE(Eventually([] {
      lock();
      const bool free = Slot_Kind(BLE_ADAPTER_SLOT) == kKindNone;
      unlock();
      return free;
    }));
    ble_sim_clear();
    ble_set_backend(nullptr);
    clock_use_real();
    Service_Rig::TearDown();
  }
  std::string Scan(const Test_Udp_Client& c, int seq, int timeout_ms) const {
    c.Send("{\"type\":\"scan\",\"dev\":\"ble\",\"seq\":" + std::to_string(seq) +
           ",\"timeout\":" + std::to_string(timeout_ms) + "}");
    return c.Receive(15000);
  }
};

TEST_F(BleSlot, ScanListsTheMarkedGlovesHeardWithTheirExactElement) {
  ASSERT_GE(ble_sim_add(Raw_Peripheral(0xC0FFEE000010ull, -55, "QX5\"R0", true)), 0);
  ASSERT_GE(ble_sim_add(Raw_Peripheral(0xC0FFEE000020ull, -40, "Phone", false)), 0);
  Test_Udp_Client c(port_);
  const std::string a = Scan(c, 7, 0);
  const std::string want =
      "{\"type\":\"answer\",\"seq\":7,\"data\":[{\"src\":\"c0:ff:ee:00:00:10\",\"device\":\"QX5\","
      "\"name\":\"QX5_R0\",\"rssi\":\"-55\",\"type\":\"R\",\"flags\":\"42\",\"battery\":\"85\","
      "\"fw\":\"0107\"}]}";
  // The answer datagram carries the text's zero byte.
  EXPECT_EQ(a, want + std::string(1, '\0'));
}

// A name's whole UTF-8 characters stay as they are ("Zoë €", an emoji); a
// byte that starts or ends no character (a stray 0xFF, a character cut at
// the name's end) is escaped alone, a control character of its own by its
// code point, and a backslash becomes '_'.
TEST_F(BleSlot, ANameKeepsItsUtf8CharactersAndEscapesTheRestIntoStrictJson) {
  ASSERT_GE(ble_sim_add(Raw_Peripheral(0xC0FFEE000010ull, -55,
                                       "Zo\xc3\xab \xe2\x82\xac\xf0\x9f\x91\x8b\xff\xc2\x85\\\xe2\x82", true)),
            0);
  Test_Udp_Client c(port_);
  std::string a = Scan(c, 7, 0);
  EXPECT_NE(a.find("\"name\":\"Zo\xc3\xab \xe2\x82\xac\xf0\x9f\x91\x8b\\u00ff\\u0085_\\u00e2\\u0082\""),
            std::string::npos)
      << a;
  a.pop_back();  // the zero byte
  EXPECT_EQ(Strict_Json_Faults({a}), "");
}

// 256 gloves whose names hold only bytes from 0x80 up (six characters each
// once escaped): not all fit one datagram. The answer comes as one, whole
// entries only, and closes.
TEST_F(BleSlot, ManyGlovesWithHighByteNamesGiveOneWholeDatagram) {
  for (int i = 0; i < 256; ++i) {
    char name[32];
    for (int k = 0; k < 31; ++k) name[k] = static_cast<char>(0x80 + (i + k) % 128);
    name[31] = 0;
    ASSERT_GE(ble_sim_add(Raw_Peripheral(0xC0FFEE000100ull + i, -55, name, true)), 0) << i;
  }
  Test_Udp_Client c(port_);
  std::string a = Scan(c, 9, 0);
  ASSERT_FALSE(a.empty()) << "no answer";
  EXPECT_LE(a.size(), 65507u);
  ASSERT_EQ(a.back(), '\0');
  a.pop_back();
  EXPECT_EQ(a.rfind("{\"type\":\"answer\",\"seq\":9,\"data\":[", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 2), "]}");
  int entries = 0;
  for (size_t at = a.find("{\"src\":"); at != std::string::npos; at = a.find("{\"src\":", at + 1)) ++entries;
  EXPECT_GT(entries, 150);
  EXPECT_LT(entries, 256);
  EXPECT_EQ(Strict_Json_Faults({a}), "");
}

TEST_F(BleSlot, SecondScanListsOnlyTheGlovesHeardInIt) {
  glove_sim::BLE_GLOVE left;
  glove_sim::GLOVE_CONFIG cfg;
  cfg.hand_kind = 1;
  cfg.mac[5] = 0x11;
  glove_sim::ble_glove_init(&left, cfg, nullptr, "QX5_L1", -70);
  const int left_slot = glove_sim::ble_glove_attach(&left);
  ASSERT_GE(left_slot, 0);
  ASSERT_GE(ble_sim_add(Raw_Peripheral(0xC0FFEE000010ull, -55, "QX5_R0", true)), 0);
  Test_Udp_Client c(port_);
  const std::string first = Scan(c, 1, 0);
  EXPECT_NE(first.find("\"type\":\"L\""), std::string::npos) << first;
  EXPECT_NE(first.find("c0:ff:ee:00:00:10"), std::string::npos) << first;

  ble_sim_set_fail(left_slot, kBleSimSilent);
  const std::string second = Scan(c, 2, 0);
  EXPECT_EQ(second.find("\"type\":\"L\""), std::string::npos) << second;
  EXPECT_NE(second.find("c0:ff:ee:00:00:10"), std::string::npos) << second;
  ble_sim_clear();
}

// The scan's length, read off the settable clock that the slot sleeps on.
TEST_F(BleSlot, ScanLengthIsClampedToTwoToThirtySeconds) {
  struct Case {
    int requested, expect_ms;
  } cases[] = {{0, 2000}, {-5, 2000}, {1, 1}, {30000, 30000}, {60000, 30000}};
  Test_Udp_Client c(port_);
  for (const Case& k : cases) {
    clock_use_fake(kFileTimeEpochUs + 1'000'000'000'000ull);
    const uint64_t start = microtime();
    const std::string a = Scan(c, 3, k.requested);
    EXPECT_EQ(a, std::string("{\"type\":\"answer\",\"seq\":3,\"data\":[]}") + '\0') << k.requested;
    EXPECT_EQ(microtime() - start, static_cast<uint64_t>(k.expect_ms) * 1000) << k.requested;
    clock_use_real();
  }
}

TEST_F(BleSlot, EveryOtherRequestIsAnsweredError) {
  Test_Udp_Client c(port_);
  const char* requests[] = {"{\"type\":\"mml_req\",\"dev\":\"ble\",\"txt\":\"ATI\"}", "16 ATI", "16 {SCANX 1 2"};
  for (const char* r : requests) {
    c.Send(r);
    EXPECT_EQ(c.Receive(5000), std::string("ERROR") + '\0') << r;
  }
  // Each was released: a scan is still taken afterwards.
  EXPECT_EQ(Scan(c, 4, 1), std::string("{\"type\":\"answer\",\"seq\":4,\"data\":[]}") + '\0');
}

TEST_F(BleSlot, NoAdapterStillAnswersEachScan) {
  ble_set_backend(nullptr);
  Test_Udp_Client c(port_);
  EXPECT_EQ(Scan(c, 5, 1), std::string("{\"type\":\"answer\",\"seq\":5,\"data\":[]}") + '\0');
}

}  // namespace
