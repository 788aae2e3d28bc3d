// The simulated adapter with the simulated glove behind it: the calls the
// link makes, in its order, and the failures a test can inject.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "ble_advert.h"
#include "ble_glove.h"
#include "ble_sim.h"
#include "support/eventually.h"

using namespace glove_sim;

namespace {

constexpr int64_t kNowFixed = 1'000'000'000;

struct Heard {
  std::mutex m;
  BLE_DEVICE devices[kMaxBleDevices];
  int32_t count = 0;
  std::atomic<int> adverts{0};
  std::atomic<int> statuses{0};
  std::atomic<int> last_status{-1};
  std::atomic<int> frames{0};
  std::atomic<int> answers{0};
};

void OnAdvert(void* ctx, const BLE_ADVERT& a) {
  auto* h = static_cast<Heard*>(ctx);
  bool glove = false;
  ble_table_update(BLE_TABLE{h->devices, &h->count}, a, kNowFixed, &glove);
  h->adverts++;
}

void OnStatus(void* ctx, int connected) {
  auto* h = static_cast<Heard*>(ctx);
  h->statuses++;
  h->last_status = connected;
}

void OnData(void* ctx, const uint8_t* data, int len) {
  // A frame is radio records back to back; its first is the central or
  // hand record of module 0.
  auto* h = static_cast<Heard*>(ctx);
  if (len >= 2 && data[0] + 2 <= len) h->frames++;
}

void OnCommand(void* ctx, const uint8_t*, int) { static_cast<Heard*>(ctx)->answers++; }

class BleSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ble_set_backend(&kBleSimOps);
    GLOVE_CONFIG cfg;
    cfg.hand_kind = 1;
    ble_glove_init(&glove_, cfg, nullptr, "QX5 L", -48);
    slot_ = ble_glove_attach(&glove_);
    ASSERT_GE(slot_, 0);
  }
  void TearDown() override {
    ble_device_close(&dev_);
    ble_sim_clear();
    ble_set_backend(nullptr);
  }
  // Opens, connects and subscribes both characteristics; the command one
  // is index 0.
  int Connect() {
    if (ble_device_open(address_, OnStatus, &heard_, &dev_) != 1) return -100;
    const int s = ble_device_services(dev_, 1000);
    if (s != 1) return s;
    BLE_GUID chars[kBleCharacteristicsMax];
    const int n = ble_device_characteristics(dev_, chars, kBleCharacteristicsMax);
    if (n != 2) return -101;
    char text[37];
    guid_to_text(chars[0], text);
    EXPECT_STREQ(text, kBleCommandUuid);
    guid_to_text(chars[1], text);
    EXPECT_STREQ(text, kBleDataUuid);
    int r = ble_device_subscribe(dev_, 0, OnCommand, &heard_);
    if (r != 0) return r;
    return ble_device_subscribe(dev_, 1, OnData, &heard_);
  }

  BLE_GLOVE glove_;
  int slot_ = -1;
  const uint64_t address_ = 0xC0FFEE000002;
  Heard heard_;
  BLE_DEV* dev_ = nullptr;
  static constexpr uint8_t kDataRequest[2] = {0x00, 21};
};

// The connector's adapter slot and an in-process instance scan at once:
// both hear the glove, and the end of one leaves the other hearing.
TEST_F(BleSim, TwoScansAtOnceHearAndStopApart) {
  Heard other;
  BLE_SCAN* a = nullptr;
  BLE_SCAN* b = nullptr;
  ASSERT_EQ(ble_scan_start(OnAdvert, &heard_, &a), 1);
  ASSERT_EQ(ble_scan_start(OnAdvert, &other, &b), 1);
  ASSERT_TRUE(Eventually([&] { return heard_.adverts.load() >= 1 && other.adverts.load() >= 1; }));
  ble_scan_stop(&a);
  const int stopped_at = heard_.adverts.load();
  const int going = other.adverts.load();
  ASSERT_TRUE(Eventually([&] { return other.adverts.load() >= going + 2; }));
  EXPECT_EQ(heard_.adverts.load(), stopped_at);
  ble_scan_stop(&b);
  EXPECT_EQ(other.count, 1);
}

TEST_F(BleSim, ScanHearsTheGloveUntilStopped) {
  BLE_SCAN* scan = nullptr;
  ASSERT_EQ(ble_scan_start(OnAdvert, &heard_, &scan), 1);
  ASSERT_TRUE(Eventually([&] { return heard_.adverts.load() >= 2; }));
  ble_scan_stop(&scan);
  EXPECT_EQ(scan, nullptr);
  const int after_stop = heard_.adverts.load();
  real_sleep_ms(30);
  EXPECT_EQ(heard_.adverts.load(), after_stop);
  ASSERT_EQ(heard_.count, 1);
  EXPECT_EQ(heard_.devices[0].address, address_);
  EXPECT_EQ(heard_.devices[0].type, 1);
  EXPECT_EQ(heard_.devices[0].rssi, -48);
  EXPECT_STREQ(heard_.devices[0].name, "QX5 L");
  EXPECT_EQ(heard_.devices[0].fw[0], 0x01);
  EXPECT_EQ(heard_.devices[0].fw[1], 0x03);
}

TEST_F(BleSim, ConnectedGloveAnswersAndStreams) {
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(ble_device_connected(dev_), 1);
  ASSERT_TRUE(Eventually([&] { return heard_.last_status.load() == 1; }));
  // A scan request of module 0 is answered on the command characteristic.
  const uint8_t scan_request[2] = {0x00, 4};
  ASSERT_EQ(ble_device_write(dev_, 0, scan_request, 2, true), 0);
  EXPECT_TRUE(Eventually([&] { return heard_.answers.load() >= 1; }));
  ASSERT_EQ(ble_device_write(dev_, 0, kDataRequest, 2, false), 0);
  EXPECT_TRUE(Eventually([&] { return heard_.frames.load() >= 5; }));
  {
    std::lock_guard<std::mutex> l(glove_.m);
    EXPECT_EQ(glove_.writes_with_response, 1);
    EXPECT_EQ(glove_.writes_without_response, 1);
  }
  uint8_t big[21] = {};
  EXPECT_LT(ble_device_write(dev_, 0, big, 21, true), 0);
}

TEST_F(BleSim, DropIsReportedAndEndsTheStream) {
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(ble_device_write(dev_, 0, kDataRequest, 2, true), 0);
  ASSERT_TRUE(Eventually([&] { return heard_.frames.load() >= 2; }));
  ble_sim_drop(slot_);
  ASSERT_TRUE(Eventually([&] { return heard_.last_status.load() == 0; }));
  EXPECT_EQ(ble_device_connected(dev_), 0);
  EXPECT_NE(ble_device_write(dev_, 0, kDataRequest, 2, true), 0);
  const int frames = heard_.frames.load();
  real_sleep_ms(20);
  EXPECT_EQ(heard_.frames.load(), frames);
  // A new device on the same glove connects again.
  ble_device_close(&dev_);
  EXPECT_EQ(Connect(), 0);
}

TEST_F(BleSim, InjectedFailures) {
  ble_sim_set_fail(slot_, kBleSimFailServices);
  EXPECT_LT(Connect(), 0);
  ble_device_close(&dev_);
  ble_sim_set_fail(slot_, kBleSimFailSubscribe);
  EXPECT_GT(Connect(), 0);
  ble_device_close(&dev_);
  ble_sim_set_fail(slot_, kBleSimFailWrite);
  ASSERT_EQ(Connect(), 0);
  EXPECT_NE(ble_device_write(dev_, 0, kDataRequest, 2, true), 0);
  ble_device_close(&dev_);
  // Notifications stop while the link stays up.
  ble_sim_set_fail(slot_, 0);
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(ble_device_write(dev_, 0, kDataRequest, 2, true), 0);
  ASSERT_TRUE(Eventually([&] { return heard_.frames.load() >= 2; }));
  // A notification the adapter took before the failure may still be
  // delivered, however late; then none comes (one every 10 ms before).
  ble_sim_set_fail(slot_, kBleSimFailNotify);
  EXPECT_TRUE(Eventually([&] {
    const int frames = heard_.frames.load();
    real_sleep_ms(30);
    return heard_.frames.load() == frames;
  }, 5000));
  EXPECT_EQ(ble_device_connected(dev_), 1);
  // No device at an unknown address; no adapter without a backend.
  BLE_DEV* none = nullptr;
  EXPECT_EQ(ble_device_open(0x112233445566, OnStatus, &heard_, &none), 0);
  ble_set_backend(nullptr);
  EXPECT_LT(ble_device_open(address_, OnStatus, &heard_, &none), 0);
  EXPECT_EQ(none, nullptr);
  ble_set_backend(&kBleSimOps);
}

TEST_F(BleSim, NoCallbackAfterClose) {
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(ble_device_write(dev_, 0, kDataRequest, 2, true), 0);
  ASSERT_TRUE(Eventually([&] { return heard_.frames.load() >= 2; }));
  ble_device_close(&dev_);
  const int frames = heard_.frames.load();
  const int statuses = heard_.statuses.load();
  real_sleep_ms(20);
  EXPECT_EQ(heard_.frames.load(), frames);
  EXPECT_EQ(heard_.statuses.load(), statuses);
}

}  // namespace
