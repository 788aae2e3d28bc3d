// The BlueZ backend against python-dbusmock's BlueZ template on a private
// bus, with the glove's GATT objects added by the mock script.
#include "ble_bluez.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ble_advert.h"
#include "ble_link.h"
#include "clock.h"
#include "instance_records.h"
#include "text.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/strict_json.h"
#include "support/test_instance.h"
#include "support/udp_client.h"

extern char** environ;

namespace {

// The mock script as a child with its standard input and output on pipes.
struct Bluez_Mock {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buf;

  bool Start() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    posix_spawn_file_actions_addclose(&fa, to[1]);
    posix_spawn_file_actions_addclose(&fa, from[0]);
    std::string py = "/usr/bin/python3", script = BLUEZ_MOCK_SCRIPT;
    char* argv[] = {py.data(), script.data(), nullptr};
    const int r = posix_spawn(&pid, py.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
    fcntl(in, F_SETFD, FD_CLOEXEC);
    fcntl(out, F_SETFD, FD_CLOEXEC);
    return r == 0;
  }
  // The next line, or empty after limit_ms.
  std::string Line(int limit_ms = 20000) {
    const uint64_t end = Deadline_Ms(limit_ms);
    for (;;) {
      const size_t at = buf.find('\n');
      if (at != std::string::npos) {
        std::string line = buf.substr(0, at);
        buf.erase(0, at + 1);
        return line;
      }
      pollfd p{out, POLLIN, 0};
      if (monotonic_us() >= end || poll(&p, 1, Ms_Until(end)) <= 0) return {};
      char tmp[4096];
      const ssize_t n = read(out, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return Line();
  }
  void Stop() {
    if (pid <= 0) return;
    Ask("quit");
    close(in);
    int st = 0;
    const uint64_t end = Deadline_Ms(10000);
    while (waitpid(pid, &st, WNOHANG) != pid) {
      if (monotonic_us() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        break;
      }
      real_sleep_ms(10);
    }
    close(out);
    pid = -1;
  }
};

// The service UUID whose bytes, least significant first, are the glove's
// advertisement: marker, right hand, firmware 01 07, battery 85, "B".
constexpr char kGloveUuid[] = "00000000-4255-0701-0201-25bb57dbe164";
constexpr char kRightGlove[] = "C0:FF:EE:00:00:10";
constexpr uint64_t kRightAddress = 0xC0FFEE000010ull;

struct Heard {
  std::mutex m;
  std::vector<BLE_ADVERT> adverts;
  std::vector<std::vector<uint8_t>> notes;
  std::vector<int> status;
  size_t Adverts() {
    std::lock_guard<std::mutex> l(m);
    return adverts.size();
  }
  size_t Notes() {
    std::lock_guard<std::mutex> l(m);
    return notes.size();
  }
  // Every advertisement heard, entered into t as heard at 1 s.
  void Enter_All(BLE_TABLE t) {
    std::lock_guard<std::mutex> l(m);
    for (const BLE_ADVERT& a : adverts) {
      bool glove = false;
      ble_table_update(t, a, 1'000'000, &glove);
    }
  }
};

void On_Advert(void* ctx, const BLE_ADVERT& a) {
  auto* h = static_cast<Heard*>(ctx);
  std::lock_guard<std::mutex> l(h->m);
  h->adverts.push_back(a);
}
void On_Note(void* ctx, const uint8_t* data, int n) {
  auto* h = static_cast<Heard*>(ctx);
  std::lock_guard<std::mutex> l(h->m);
  h->notes.emplace_back(data, data + n);
}
void On_Status(void* ctx, int connected) {
  auto* h = static_cast<Heard*>(ctx);
  std::lock_guard<std::mutex> l(h->m);
  h->status.push_back(connected);
}

class BleBluez : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = new Bluez_Mock;
    if (!mock_->Start()) return;
    const std::string first = mock_->Line(60000);
    if (first.rfind("bus ", 0) != 0) return;
    ble_bluez_use_bus(first.c_str() + 4);
    ready_ = true;
  }
  static void TearDownTestSuite() {
    ble_bluez_use_bus(nullptr);
    mock_->Stop();
    delete mock_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "the BlueZ mock did not start (python3-dbusmock and dbus-daemon)";
    ble_set_backend(&kBleBluezOps);
  }
  void TearDown() override { ble_set_backend(nullptr); }
  static std::string Ask(const std::string& c) { return mock_->Ask(c); }
  static int Calls(const char* addr, const char* method) {
    const std::string r = Ask(std::string("calls ") + addr + " " + method);
    return r.rfind("ok ", 0) == 0 ? atoi(r.c_str() + 3) : -1;
  }
  // A glove added, opened and connected: the count of its characteristics,
  // -1 when a step failed.
  static int Connected_Glove(const char* addr, uint64_t address, Heard* h, BLE_DEV** dev) {
    if (Ask(std::string("glove ") + addr + " QX5").rfind("ok", 0) != 0) return -1;
    if (ble_device_open(address, On_Status, h, dev) != 1) return -1;
    if (ble_device_services(*dev, 5000) != 1) return -1;
    BLE_GUID g[kBleCharacteristicsMax];
    return ble_device_characteristics(*dev, g, kBleCharacteristicsMax);
  }
  static Bluez_Mock* mock_;
  static bool ready_;
};

Bluez_Mock* BleBluez::mock_ = nullptr;
bool BleBluez::ready_ = false;

TEST_F(BleBluez, DiscoveryDeliversTheGloveWithItsMarkerRebuiltAndStopsOnStop) {
  ASSERT_EQ(Ask(std::string("glove ") + kRightGlove + " QX5_R0").rfind("ok", 0), 0u);
  ASSERT_EQ(Ask("glove 11:22:33:44:55:66 Phone").rfind("ok", 0), 0u);
  EXPECT_EQ(ble_adapter_present(), 1);
  Heard h;
  BLE_SCAN* scan = nullptr;
  ASSERT_EQ(ble_scan_start(On_Advert, &h, &scan), 1);
  // Devices the daemon knew before the scan are not heard in it.
  real_sleep_ms(300);
  EXPECT_EQ(h.Adverts(), 0u);
  ASSERT_EQ(Ask(std::string("advert ") + kRightGlove + " -48 " + kGloveUuid), "ok");
  ASSERT_EQ(Ask("advert 11:22:33:44:55:66 -30 0000180f-0000-1000-8000-00805f9b34fb"), "ok");
  ASSERT_TRUE(Eventually([&] { return h.Adverts() >= 2; }, 10000));
  ble_scan_stop(&scan);

  // The adverts as the table reads them: the glove marked, the other not.
  BLE_DEVICE devices[kMaxBleDevices];
  int32_t count = 0;
  BLE_TABLE t{devices, &count};
  h.Enter_All(t);
  ASSERT_EQ(count, 2);
  const BLE_DEVICE& g = devices[0].address == kRightAddress ? devices[0] : devices[1];
  const BLE_DEVICE& o = devices[0].address == kRightAddress ? devices[1] : devices[0];
  EXPECT_EQ(g.marker, 0x42);
  EXPECT_EQ(g.type, 2);
  EXPECT_EQ(g.battery, 85);
  EXPECT_EQ(g.fw[0], 0x01);
  EXPECT_EQ(g.fw[1], 0x07);
  EXPECT_EQ(g.rssi, -48);
  EXPECT_STREQ(g.name, "QX5_R0");  // the name BlueZ keeps for the device
  EXPECT_EQ(o.address, 0x112233445566ull);
  EXPECT_EQ(o.marker, 0xFF);

  // Stopped: the next advertisement reaches nobody.
  const size_t before = h.Adverts();
  ASSERT_EQ(Ask(std::string("advert ") + kRightGlove + " -47 " + kGloveUuid), "ok");
  real_sleep_ms(300);
  EXPECT_EQ(h.Adverts(), before);
}

// A glove named in UTF-8 through the daemon (whose names are UTF-8 text):
// the scan answer carries the name as it was typed, each character whole.
TEST_F(BleBluez, AGloveNamedInUtf8IsAnsweredWithItsName) {
  const char* addr = "C0:FF:EE:00:00:60";
  const std::string name = "Zo\xc3\xab \xe2\x82\xac";   // "Zoë €"
  char hex[64];
  format_hex_pairs(hex, sizeof hex, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  ASSERT_EQ(Ask(std::string("glove ") + addr + " hex:" + hex).rfind("ok", 0), 0u);
  Heard h;
  BLE_SCAN* scan = nullptr;
  ASSERT_EQ(ble_scan_start(On_Advert, &h, &scan), 1);
  ASSERT_EQ(Ask(std::string("advert ") + addr + " -48 " + kGloveUuid), "ok");
  ASSERT_TRUE(Eventually([&] { return h.Adverts() >= 1; }, 10000));
  ble_scan_stop(&scan);
  BLE_DEVICE devices[kMaxBleDevices];
  int32_t count = 0;
  BLE_TABLE t{devices, &count};
  h.Enter_All(t);
  char answer[4096];
  ble_scan_answer(t, 1'000'000, kBleAnswerHead, answer, sizeof answer);
  EXPECT_NE(std::string(answer).find("\"name\":\"" + name + "\""), std::string::npos) << answer;
  EXPECT_EQ(Strict_Json_Faults({answer}), "");
}

// The connector's adapter slot and an in-process instance's link scan at
// once through the one connection: the daemon refuses a second discovery of
// one client and any stop ends it, so the scans share one discovery,
// started by the first and stopped by the last.
TEST_F(BleBluez, TwoScansAtOnceShareOneDiscovery) {
  const char* addr = "C0:FF:EE:00:00:50";
  ASSERT_EQ(Ask(std::string("glove ") + addr + " QX5_R5").rfind("ok", 0), 0u);
  int on = 0, starts = 0, stops = 0;
  const auto discovery = [&] {
    return sscanf(Ask("discovery").c_str(), "ok %d %d %d", &on, &starts, &stops) == 3;
  };
  ASSERT_TRUE(discovery());
  const int starts0 = starts, stops0 = stops;
  Heard first, second;
  BLE_SCAN* a = nullptr;
  BLE_SCAN* b = nullptr;
  ASSERT_EQ(ble_scan_start(On_Advert, &first, &a), 1);
  ASSERT_EQ(ble_scan_start(On_Advert, &second, &b), 1) << "the second scan was refused";
  ASSERT_TRUE(discovery());
  EXPECT_EQ(on, 1);
  EXPECT_EQ(starts - starts0, 1);
  ASSERT_EQ(Ask(std::string("advert ") + addr + " -50 " + kGloveUuid), "ok");
  EXPECT_TRUE(Eventually([&] { return first.Adverts() >= 1 && second.Adverts() >= 1; }, 10000));

  // The first stops: the second goes on hearing, its discovery still on.
  ble_scan_stop(&a);
  ASSERT_TRUE(discovery());
  EXPECT_EQ(on, 1);
  EXPECT_EQ(stops - stops0, 0);
  const size_t heard = second.Adverts();
  const size_t first_heard = first.Adverts();
  ASSERT_EQ(Ask(std::string("advert ") + addr + " -49 " + kGloveUuid), "ok");
  EXPECT_TRUE(Eventually([&] { return second.Adverts() > heard; }, 10000));
  EXPECT_EQ(first.Adverts(), first_heard);

  // A third joins and leaves; the last one out stops the discovery.
  BLE_SCAN* c = nullptr;
  ASSERT_EQ(ble_scan_start(On_Advert, nullptr, &c), 1);
  ble_scan_stop(&c);
  ble_scan_stop(&b);
  ASSERT_TRUE(discovery());
  EXPECT_EQ(on, 0);
  EXPECT_EQ(starts - starts0, 1);
  EXPECT_EQ(stops - stops0, 1);
}

TEST_F(BleBluez, ConnectNotifyWriteAndDisconnectOnClose) {
  const char* addr = "C0:FF:EE:00:00:20";
  Heard h;
  BLE_DEV* dev = nullptr;
  ASSERT_EQ(Connected_Glove(addr, 0xC0FFEE000020ull, &h, &dev), 2);
  EXPECT_EQ(ble_device_connected(dev), 1);
  BLE_GUID g[kBleCharacteristicsMax];
  ASSERT_EQ(ble_device_characteristics(dev, g, kBleCharacteristicsMax), 2);
  int command = -1, data = -1;
  for (int i = 0; i < 2; ++i) {
    char text[37];
    guid_to_text(g[i], text);
    if (strcmp(text, kBleCommandUuid) == 0) command = i;
    if (strcmp(text, kBleDataUuid) == 0) data = i;
  }
  ASSERT_GE(command, 0);
  ASSERT_GE(data, 0);
  EXPECT_EQ(ble_device_subscribe(dev, command, On_Note, &h), 0);
  EXPECT_EQ(ble_device_subscribe(dev, data, On_Note, &h), 0);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(h.m);
    return !h.status.empty() && h.status.back() == 1;
  }));

  ASSERT_EQ(Ask(std::string("notify ") + addr + " ff02 0102ab"), "ok");
  ASSERT_TRUE(Eventually([&] { return h.Notes() >= 1; }, 5000));
  {
    std::lock_guard<std::mutex> l(h.m);
    EXPECT_EQ(h.notes[0], (std::vector<uint8_t>{0x01, 0x02, 0xab}));
  }

  const uint8_t start[] = {0x0a, 0x0b};
  const uint8_t run[] = {0x0c};
  EXPECT_EQ(ble_device_write(dev, command, start, 2, true), 0);
  EXPECT_EQ(ble_device_write(dev, command, run, 1, false), 0);
  EXPECT_EQ(Ask(std::string("writes ") + addr), "ok request:0a0b command:0c");

  ble_device_close(&dev);
  EXPECT_EQ(Calls(addr, "Disconnect"), 1);
  // Closed: a later notification reaches nobody.
  const size_t before = h.Notes();
  ASSERT_EQ(Ask(std::string("notify ") + addr + " ff02 0405"), "ok");
  real_sleep_ms(300);
  EXPECT_EQ(h.Notes(), before);
}

TEST_F(BleBluez, FailedConnectDisconnectsAndFailedStepsReportAStatus) {
  struct Case {
    const char* addr;
    uint64_t address;
    const char* fail;
  } cases[] = {{"C0:FF:EE:00:00:31", 0xC0FFEE000031ull, "connect"},
               {"C0:FF:EE:00:00:32", 0xC0FFEE000032ull, "resolve"}};
  for (const Case& k : cases) {
    ASSERT_EQ(Ask(std::string("glove ") + k.addr + " QX5").rfind("ok", 0), 0u);
    ASSERT_EQ(Ask(std::string("fail ") + k.addr + " " + k.fail), "ok");
    Heard h;
    BLE_DEV* dev = nullptr;
    ASSERT_EQ(ble_device_open(k.address, On_Status, &h, &dev), 1) << k.fail;
    // Services never resolved: the wait ends at its bound.
    EXPECT_LT(ble_device_services(dev, 300), 0) << k.fail;
    EXPECT_EQ(Calls(k.addr, "Disconnect"), 1) << k.fail;
    ble_device_close(&dev);
  }

  const char* addr = "C0:FF:EE:00:00:33";
  Heard h;
  BLE_DEV* dev = nullptr;
  ASSERT_EQ(Connected_Glove(addr, 0xC0FFEE000033ull, &h, &dev), 2);
  ASSERT_EQ(Ask(std::string("fail ") + addr + " notify"), "ok");
  ASSERT_EQ(Ask(std::string("fail ") + addr + " write"), "ok");
  EXPECT_GT(ble_device_subscribe(dev, 0, On_Note, &h), 0);
  const uint8_t b[] = {1};
  EXPECT_GT(ble_device_write(dev, 0, b, 1, true), 0);
  EXPECT_GT(ble_device_write(dev, 0, b, 1, false), 0);
  ble_device_close(&dev);
  EXPECT_EQ(Calls(addr, "Disconnect"), 1);
}

TEST_F(BleBluez, UnknownAddressIsNoDevice) {
  BLE_DEV* dev = nullptr;
  EXPECT_EQ(ble_device_open(0x010203040506ull, nullptr, nullptr, &dev), 0);
  EXPECT_EQ(dev, nullptr);
}

// Link mode 3 through the daemon: the glove heard in the link's scan is
// connected, started with writes with response, and its drop is heard.
TEST_F(BleBluez, LinkConnectsTheHeardGloveStartsItAndHearsTheDrop) {
  const char* addr = "C0:FF:EE:00:00:40";
  ASSERT_EQ(Ask(std::string("glove ") + addr + " QX5_R4").rfind("ok", 0), 0u);
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  Test_Instance in({"ble_bluez_test", "/caddr=127.0.0.1", "/cport=" + std::to_string(port), "/name=test", "/ble",
                    "/daemon=1", "/right", "/debug=3"});
  ASSERT_TRUE(in.loaded());
  in.Start();
  ASSERT_TRUE(in.Serving());
  Test_Udp_Client client(port);
  client.Send("{\"type\":\"connect\"}");
  // The glove advertises until the link has connected it.
  std::string connected;
  const uint64_t end = Deadline_Ms(30000);
  while (connected.empty() && monotonic_us() < end) {
    Ask(std::string("advert ") + addr + " -50 " + kGloveUuid);
    const std::string m = client.Receive(300);
    if (m.find("\"type\":\"connected\"") != std::string::npos) connected = m;
  }
  ASSERT_EQ(connected, "{\"src\":\"c0:ff:ee:00:00:40\",\"type\":\"connected\"}") << in.Log();
  // Start-up records go out with response (the glove never answers here).
  EXPECT_TRUE(Eventually([&] { return Ask(std::string("writes ") + addr).find("request:") != std::string::npos; },
                         10000));
  ASSERT_EQ(Ask(std::string("drop ") + addr), "ok");
  std::string dropped;
  const uint64_t until = Deadline_Ms(15000);
  while (dropped.empty() && monotonic_us() < until) {
    const std::string m = client.Receive(Ms_Until(until));
    if (m.find("\"type\":\"disconnected\"") != std::string::npos) dropped = m;
  }
  EXPECT_EQ(dropped, "{\"src\":\"c0:ff:ee:00:00:40\",\"type\":\"disconnected\"}") << in.Log();
  EXPECT_NE(in.Log().find("BLE callback status 0"), std::string::npos) << in.Log();
  ASSERT_TRUE(in.Stop()) << in.Log();
}

// The daemon without an adapter: no scan.
TEST_F(BleBluez, NoAdapterMeansNoScan) {
  ASSERT_EQ(Ask("adapter off"), "ok");
  EXPECT_EQ(ble_adapter_present(), 0);
  BLE_SCAN* scan = nullptr;
  EXPECT_LT(ble_scan_start(On_Advert, nullptr, &scan), 0);
  EXPECT_EQ(scan, nullptr);
  ASSERT_EQ(Ask("adapter on"), "ok");
  EXPECT_EQ(ble_adapter_present(), 1);
}

}  // namespace
