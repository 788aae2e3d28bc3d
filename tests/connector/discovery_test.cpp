// Discovery: radio dongles from the simulated FTDI list, USB serial devices
// from a fake sysfs tree (the simulated dongle standing on pseudo-terminals
// behind its device names), the Bluetooth LE adapter's slot, and the
// keep-alive and time-out pass on the settable clock.
#include <poll.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ble.h"
#include "ble_slot.h"
#include "clock.h"
#include "connector_rig.h"
#include "discovery.h"
#include "support/fake_sysfs.h"
#include "support/files.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;

// A record waiting in a slot's pipe: its payload (empty for the close
// signal); false when nothing waits.
bool Next_Record(int slot, std::string* payload, int32_t* seq = nullptr, int32_t* address = nullptr,
                 uint32_t* port = nullptr) {
  pollfd p{device_slots[slot].pipe_read, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  static uint8_t buf[kPipeReadBuffer];
  const int n = Read_Pipe_Message(device_slots[slot].pipe_read, seq, address, port, buf);
  if (n < 0) return false;
  payload->assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  return true;
}

// Slots as discovery leaves them; no service, no clients.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_Connector_Rig();
    ble_set_backend(nullptr);
    Set_Discovery_Roots((temp_.path / "sys").c_str(), (temp_.path / "dev").c_str());
    fs::create_directories(temp_.path / "sys/class/tty");
    fs::create_directories(temp_.path / "dev");
  }
  void TearDown() override {
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot(i);
    EXPECT_TRUE(Eventually([] { return Slot_Threads_Running() == 0; }, 10000));
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot_Pipe(i);
    clock_use_real();
    Init_Device_Slots();
    ftdi_sim_clear();
    ble_set_backend(nullptr);
    ble_slot_thread = Thread_QX5_BLE_Scan;
  }
  // A slot that looks like a served device, its pipe read by the test.
  void Fake_Served(int slot, int kind, int ftdi_index, const char* port) {
    lock();
    device_slots[slot].ftdi_index = ftdi_index;
    copy_text(device_slots[slot].port_name, port);
    unlock();
    ASSERT_EQ(Open_Slot_Pipe(slot), 1);
    Set_Slot_Kind(slot, kind);
    Set_Slot_Time(&device_slots[slot].last_rx_time, wall_seconds());
    Set_Slot_Time(&device_slots[slot].last_keepalive_time, wall_seconds());
  }
  // A USB serial device in the fake tree: its tty, its ids, and a device
  // name that leads to the simulated dongle (when given).
  void Usb_Device(const char* tty, const char* vid, const char* pid, Pty_Dongle* dongle) {
    const fs::path dev = temp_.path / "sys/devices/pci0000:00/usb1" / (std::string("1-") + tty);
    Sysfs_Acm(temp_.path / "sys", dev, vid, pid, "0100", nullptr, tty);
    if (dongle) fs::create_symlink(dongle->slave, temp_.path / "dev" / tty);
  }
  std::string Dev(const char* tty) const { return (temp_.path / "dev" / tty).string(); }
  // The port names the slots hold.
  static std::set<std::string> Held_Ports() {
    std::set<std::string> held;
    lock();
    for (const DEVICE_SLOT& s : device_slots) {
      if (s.port_name[0]) held.insert(s.port_name);
    }
    unlock();
    return held;
  }
  static int Held_Index(int slot) {
    lock();
    const int i = device_slots[slot].ftdi_index;
    unlock();
    return i;
  }
  TempDir temp_{"qx5_discovery"};
};

TEST_F(Discovery, RadioDonglesTakeTheFirstFreeSlotsByExactDescriptionOnce) {
  glove_sim::RADIO_DONGLE d[4];
  const char* names[] = {"QX5 RF module", "Other chip", "QX5 RF module", "qx5 rf module"};
  for (int i = 0; i < 4; ++i) {
    glove_sim::radio_dongle_init(&d[i], glove_sim::DONGLE_CONFIG{}, microtime());
    ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&d[i], names[i]), i);
  }
  Discovery_Pass(kLinkRadio);
  EXPECT_EQ(Held_Index(0), 0);
  EXPECT_EQ(Held_Index(1), 2);
  for (int s = 2; s < kDeviceSlots; ++s) EXPECT_EQ(Held_Index(s), -1) << s;
  ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio && Slot_Kind(1) == kKindRadio; }, 10000));
  // Held dongles are not attached a second time.
  Discovery_Pass(kLinkRadio);
  EXPECT_EQ(Held_Index(2), -1);
  // Without the radio bit, no dongle is looked for.
  Close_Slot(0);
  ASSERT_TRUE(Eventually([] { return Held_Index(0) == -1; }, 10000));
  Discovery_Pass(kLinkUsb);
  EXPECT_EQ(Held_Index(0), -1);
}

TEST_F(Discovery, AShiftedDongleWaitsForTheSlotHoldingItsNewIndex) {
  glove_sim::RADIO_DONGLE a, b;
  glove_sim::radio_dongle_init(&a, glove_sim::DONGLE_CONFIG{}, microtime());
  glove_sim::radio_dongle_init(&b, glove_sim::DONGLE_CONFIG{}, microtime());
  ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&a, "QX5 RF module"), 0);
  ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&b, "QX5 RF module"), 1);
  Discovery_Pass(kLinkRadio);
  ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio && Slot_Kind(1) == kKindRadio; }, 10000));
  // The first is unplugged: the second is listed at index 0 now.
  ftdi_sim_clear();
  glove_sim::RADIO_DONGLE c;
  glove_sim::radio_dongle_init(&c, glove_sim::DONGLE_CONFIG{}, microtime());
  ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&c, "QX5 RF module"), 0);
  Discovery_Pass(kLinkRadio);
  for (int s = 2; s < kDeviceSlots; ++s) EXPECT_EQ(Held_Index(s), -1) << s;
  // Once the slot of index 0 has ended (time-out), the next pass attaches
  // the dongle at that index, once.
  Close_Slot(0);
  ASSERT_TRUE(Eventually([] { return Held_Index(0) == -1; }, 10000));
  Discovery_Pass(kLinkRadio);
  EXPECT_EQ(Held_Index(0), 0);
  EXPECT_EQ(Held_Index(2), -1);
  EXPECT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
}

TEST_F(Discovery, UsbSerialDevicesByHardwareIdAndComFilter) {
  Pty_Dongle d5, d12, dx;
  ASSERT_TRUE(d5.Start() && d12.Start() && dx.Start());
  Usb_Device("ttyACM5", "319e", "0301", &d5);
  Usb_Device("ttyACM12", "319E", "0301", &d12);
  Usb_Device("ttyGS", "319e", "0301", &dx);  // no number at the end
  Usb_Device("ttyUSB3", "0403", "6001", nullptr);
  Usb_Device("ttyACM7", "319e", "0302", nullptr);

  struct Case {
    int flags;
    std::set<std::string> held;
  };
  const Case cases[] = {
      {kLinkUsb | 12, {Dev("ttyACM12")}},
      {kLinkUsb | 5, {Dev("ttyACM5")}},
      {kLinkUsb | 3, {}},  // the port of that number is no glove device
      {kLinkUsb | 99, {}},
      {kLinkRadio, {}},
      {kLinkUsb, {Dev("ttyACM5"), Dev("ttyACM12"), Dev("ttyGS")}},
  };
  for (const Case& c : cases) {
    Discovery_Pass(c.flags);
    EXPECT_EQ(Held_Ports(), c.held) << std::hex << c.flags;
    // Held ports are not attached twice.
    Discovery_Pass(c.flags);
    EXPECT_EQ(Held_Ports(), c.held) << std::hex << c.flags;
    // Identified (its pipe open) before it is told to close.
    const size_t n = c.held.size();
    ASSERT_TRUE(Eventually(
        [n] {
          size_t radios = 0;
          for (int i = 0; i < kDeviceSlots; ++i) radios += Slot_Kind(i) == kKindRadio;
          return radios == n;
        },
        10000));
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot(i);
    ASSERT_TRUE(Eventually([] { return Slot_Threads_Running() == 0; }, 10000));
  }
}

TEST_F(Discovery, AnUnpluggedUsbDeviceIsNotAttachedAgainUntilItIsBack) {
  Pty_Dongle d;
  ASSERT_TRUE(d.Start());
  Usb_Device("ttyACM0", "319e", "0301", &d);
  Discovery_Pass(kLinkUsb);
  ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
  // Unplugged: its tty leaves the tree; its slot ends (here by the signal
  // the time-out pass would write) and stays free.
  fs::remove(temp_.path / "sys/class/tty/ttyACM0");
  Close_Slot(0);
  ASSERT_TRUE(Eventually([] { return Held_Ports().empty() && Slot_Threads_Running() == 0; }, 10000));
  Discovery_Pass(kLinkUsb);
  EXPECT_TRUE(Held_Ports().empty());
  // Plugged in again.
  fs::create_directory_symlink(fs::relative(
                                   temp_.path / "sys/devices/pci0000:00/usb1/1-ttyACM0/1-ttyACM0:1.0/tty/ttyACM0",
                                   temp_.path / "sys/class/tty"),
                               temp_.path / "sys/class/tty/ttyACM0");
  Discovery_Pass(kLinkUsb);
  EXPECT_EQ(Held_Ports(), std::set<std::string>{Dev("ttyACM0")});
}

TEST_F(Discovery, ADongleOnASerialPortIsReleasedWhenUnpluggedAndAttachedWhenBack) {
  auto d = std::make_unique<Pty_Dongle>();
  ASSERT_TRUE(d->Start());
  Usb_Device("ttyACM0", "319e", "0301", d.get());
  Discovery_Pass(kLinkUsb);
  ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
  EXPECT_EQ(Held_Index(0), -1);  // no FTDI index: the serial path
  // Unplugged: the tty leaves the tree and the device stops answering. From
  // here the passes run on the settable clock.
  clock_use_fake(microtime());
  fs::remove(temp_.path / "sys/class/tty/ttyACM0");
  fs::remove(temp_.path / "dev/ttyACM0");
  d.reset();
  for (int t = 1; t <= kSilenceSeconds + 1; ++t) {
    clock_advance_ms(1000);
    Discovery_Pass(kLinkUsb);
  }
  ASSERT_TRUE(Eventually([] { return Held_Ports().empty() && Slot_Threads_Running() == 0; }, 10000))
      << "the unplugged dongle keeps its slot";
  clock_use_real();
  // Plugged in again, under the same name.
  d = std::make_unique<Pty_Dongle>();
  ASSERT_TRUE(d->Start());
  fs::create_directory_symlink(fs::relative(
                                   temp_.path / "sys/devices/pci0000:00/usb1/1-ttyACM0/1-ttyACM0:1.0/tty/ttyACM0",
                                   temp_.path / "sys/class/tty"),
                               temp_.path / "sys/class/tty/ttyACM0");
  fs::create_symlink(d->slave, temp_.path / "dev/ttyACM0");
  Discovery_Pass(kLinkUsb);
  EXPECT_EQ(Held_Ports(), std::set<std::string>{Dev("ttyACM0")});
  EXPECT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
}

// A stand-in for the adapter's scan thread that keeps its slot.
void Hold_Slot(void*) {}

TEST_F(Discovery, TheBleAdapterTakesSlot16AndDonglesPassOverIt) {
  ble_slot_thread = Hold_Slot;
  ble_set_backend(&kBleSimOps);
  ASSERT_EQ(Attach_BLE_Adapter(), 1);
  EXPECT_EQ(Slot_Kind(BLE_ADAPTER_SLOT), kKindBle);
  EXPECT_STREQ(device_descriptions[BLE_ADAPTER_SLOT].text, "BLE adapter");
  EXPECT_STREQ(balloon_text, "Attached BLE adapter\n");
  // Slots 0..15 taken (as if by devices not listed now).
  for (int s = 0; s < BLE_ADAPTER_SLOT; ++s) {
    lock();
    device_slots[s].ftdi_index = 100 + s;
    unlock();
  }
  glove_sim::RADIO_DONGLE d;
  glove_sim::radio_dongle_init(&d, glove_sim::DONGLE_CONFIG{}, microtime());
  ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&d, "QX5 RF module"), 0);
  Discovery_Pass(kLinkRadio);
  EXPECT_EQ(Held_Index(BLE_ADAPTER_SLOT), -1);
  EXPECT_EQ(Held_Index(17), 0);
  EXPECT_TRUE(Eventually([] { return Slot_Kind(17) == kKindRadio; }, 10000));
  for (int s = 0; s < BLE_ADAPTER_SLOT; ++s) Free_Device_Slot(s);
}

TEST_F(Discovery, NoAdapterLeavesSlot16ToDevices) {
  ble_slot_thread = Hold_Slot;
  EXPECT_EQ(Attach_BLE_Adapter(), 0);
  EXPECT_EQ(Slot_Kind(BLE_ADAPTER_SLOT), kKindNone);
  EXPECT_STREQ(balloon_text, "");
}

class Timeouts : public Discovery {
 protected:
  void SetUp() override {
    Discovery::SetUp();
    clock_use_fake(kFileTimeEpochUs + 1'700'000'000'000'000ull);
    Fake_Served(2, kKindRadio, 0, "");
    Fake_Served(3, kKindUsb, -1, "/dev/ttyACM0");
    Fake_Served(4, kKindUsbAlt, -1, "/dev/ttyACM1");
    Fake_Served(5, kKindRadio, -1, "/dev/ttyACM2");  // a dongle on a serial port
    Fake_Served(6, kKindBle, -1, "");
  }
  // The slots whose pipes got a record, with it ("" for the close signal).
  static std::vector<std::pair<int, std::string>> Records() {
    std::vector<std::pair<int, std::string>> got;
    for (int s = 0; s < kDeviceSlots; ++s) {
      std::string p;
      int32_t seq = 0, address = 1;
      uint32_t port = 1;
      while (device_slots[s].pipe_read >= 0 && Next_Record(s, &p, &seq, &address, &port)) {
        got.emplace_back(s, p);
        if (!p.empty()) {
          EXPECT_EQ(seq, -1);
          EXPECT_EQ(address, 0);
          EXPECT_EQ(port, 0u);
        }
      }
    }
    return got;
  }
  using Got = std::vector<std::pair<int, std::string>>;
};

TEST_F(Timeouts, KeepAliveAfterFiveSecondsCloseAfterThirtySilent) {
  clock_advance_ms(5000);
  Check_Device_Timeouts();
  EXPECT_EQ(Records(), Got{});
  clock_advance_ms(1000);
  Check_Device_Timeouts();
  EXPECT_EQ(Records(), (Got{{2, "AT"}, {3, "AT"}, {4, "AT"}, {5, "AT"}}));
  // Nothing answers: a keep-alive every 6 s, the close signal after 31 s.
  for (int t = 7; t <= 30; ++t) {
    clock_advance_ms(1000);
    Check_Device_Timeouts();
  }
  EXPECT_EQ(Records().size(), 16u);
  clock_advance_ms(1000);
  Check_Device_Timeouts();
  EXPECT_EQ(Records(), (Got{{2, ""}, {3, ""}, {4, ""}, {5, ""}}));
}

TEST_F(Timeouts, ADeviceThatAnswersTheKeepAliveIsNeverClosed) {
  for (int t = 1; t <= 120; ++t) {
    clock_advance_ms(1000);
    Check_Device_Timeouts();
    for (const auto& [slot, payload] : Records()) {
      if (slot != 3) continue;  // the silent ones are closed at 31 s
      ASSERT_EQ(payload, "AT") << "closed at " << t << " s";
      Set_Slot_Time(&device_slots[3].last_rx_time, wall_seconds());
    }
  }
}

TEST_F(Timeouts, AFullPipeNeitherBlocksThePassNorLosesTheClose) {
  // Slot 3's device is busy: its pipe is full of queued requests.
  const uint8_t req[kPipeBufferBytes - kPipeHeaderBytes] = {'x'};
  int queued = 0;
  while (Try_Write_Slot_Pipe(3, 1, 1, 1, req, sizeof req) == 1) ++queued;
  ASSERT_GT(queued, 0);
  clock_advance_ms(31000);
  auto pass = std::async(std::launch::async, [] { Check_Device_Timeouts(); });
  const bool done = pass.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::string p;
  while (Next_Record(3, &p)) {
  }
  ASSERT_TRUE(done) << "the pass waited for room in a full pipe";
  pass.get();
  // The other slots got theirs; slot 3's close comes on a later pass.
  EXPECT_EQ(Records(), (Got{{2, "AT"}, {2, ""}, {4, "AT"}, {4, ""}, {5, "AT"}, {5, ""}}));
  clock_advance_ms(500);
  Check_Device_Timeouts();
  EXPECT_EQ(Records(), (Got{{3, ""}}));
}

}  // namespace

namespace {

TEST_F(Discovery, ADongleAnswersTheKeepAliveThroughItsSessionAndStaysAttached) {
  glove_sim::RADIO_DONGLE d;
  glove_sim::radio_dongle_init(&d, glove_sim::DONGLE_CONFIG{}, microtime());
  ASSERT_EQ(glove_sim::radio_dongle_attach_ftdi(&d, "QX5 RF module"), 0);
  Discovery_Pass(kLinkRadio);
  ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
  // From here the passes run on the settable clock; the session's answer
  // to each keep-alive sets the slot's times to that clock's now.
  clock_use_fake(microtime());
  for (int t = 1; t <= 70; ++t) {
    clock_advance_ms(1000);
    Discovery_Pass(kLinkRadio);
    if (t % 6 == 0) {
      const int64_t sent = wall_seconds();
      ASSERT_TRUE(Eventually([&] { return Slot_Time(device_slots[0].last_rx_time) == sent; }, 10000))
          << "no answer to the keep-alive at " << t << " s";
    }
  }
  EXPECT_EQ(Slot_Kind(0), kKindRadio);
  EXPECT_EQ(Held_Index(0), 0);
}

}  // namespace
