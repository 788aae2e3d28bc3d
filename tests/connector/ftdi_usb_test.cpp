// The USB backend of the ftdi seam with the real libftdi1 linked and a
// stand-in of libusb under it (tools/usb_chip): a chip that sends packets
// as the real one does, at its baud rate and latency timer, and the
// simulated radio dongle on its serial line. Through the connector's own
// service and device session: scans, text answers longer than many USB
// packets, "BTX" echoes of every length, a stream of "RB" frames, each
// checked against what the dongle sent; for the connector's settings and
// for a slower line and a slower latency timer; and a dongle unplugged and
// plugged in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "connector_rig.h"
#include "device_io.h"
#include "device_session.h"
#include "discovery.h"
#include "ftdi.h"
#include "random.h"
#include "support/chip_dongle.h"
#include "support/udp_client.h"
#include "usb_chip.h"

namespace {

constexpr int kGloves = 12;

int Held_Index(int slot) {
  lock();
  const int i = device_slots[slot].ftdi_index;
  unlock();
  return i;
}

// Every glove of the dongle named once in a scan answer, and nothing else.
int Gloves_In_Scan(const std::string& a) {
  int items = 0;
  for (size_t at = a.find("{\"src\":"); at != std::string::npos; at = a.find("{\"src\":", at + 1)) ++items;
  int named = 0;
  for (int i = 0; i < kGloves; ++i) {
    char item[96];
    snprintf(item, sizeof item, "{\"src\":\"c0:ff:ee:00:00:%02x\",\"device\":\"QX5\",\"name\":\"QX5_G%02d\"", 0x10 + i,
             i);
    if (a.find(item) != std::string::npos) ++named;
  }
  return items == kGloves ? named : 0;
}

// What the connector makes of the dongle's answer lines: each line and a
// zero byte.
std::string Text_Answer_Of(const std::string& sent) {
  std::string out;
  size_t from = 0;
  for (size_t at = sent.find("\r\n"); at != std::string::npos; at = sent.find("\r\n", from)) {
    if (at > from) out += sent.substr(from, at - from) + '\0';
    from = at + 2;
  }
  return out;
}

struct Link_Setting {
  const char* name;
  int latency_ms;
  int baud;
  int rb_stream_ms;
  int gloves = kGloves;
};
void PrintTo(const Link_Setting& s, std::ostream* os) { *os << s.name; }

class Chip_Session : public ::testing::TestWithParam<Link_Setting> {
 protected:
  void SetUp() override {
    Reset_Connector_Rig();
    ftdev_use_sim(false);
    usb_chip_clear();
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(Start_Connector_Service(net_loopback(), port_), 0);
    dongle_ = std::make_unique<Chip_Dongle>(GetParam().gloves);
    dongle_->Plug();
    // The connector's slot thread, with the chip then set as the case asks.
    lock();
    device_slots[0].ftdi_index = 0;
    unlock();
    const Link_Setting setting = GetParam();
    slot_thread_ = std::thread([setting] {
      DEVICE_SLOT& s = device_slots[0];
      int h = Open_FTDI_Device(0);
      if (h >= 0 && Set_Line(h, setting.latency_ms, setting.baud) == kFtdiOk) {
        s.ftdi_handle = h;
        if (Open_Slot_Pipe(0)) Device_Session(0);
        Close_Slot_Pipe(0);
      }
      ftdev_close(&h);
      s.ftdi_handle = -1;
      Free_Device_Slot(0);
    });
    ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 30000));
  }
  void TearDown() override {
    Close_Slot(0);
    if (slot_thread_.joinable()) slot_thread_.join();
    Stop_Connector_Service();
    Close_Slot_Pipe(0);
    Init_Device_Slots();
    if (dongle_) {
      const USB_CHIP_STATE s = usb_chip_state(dongle_->chip);
      // The chip ran as the case set it, and no transfer ever timed out
      // while it was sending.
      EXPECT_EQ(s.latency_ms, GetParam().latency_ms);
      EXPECT_NEAR(s.baud, GetParam().baud, GetParam().baud / 50);
      EXPECT_EQ(s.in_timeouts_with_data, 0u) << "of " << s.in_transfers << " transfers";
    }
    dongle_.reset();
    usb_chip_clear();
    ftdev_use_sim(true);
  }
  // The dongle's answer to a text request, cleared of what came before.
  std::string Text_Request(Test_Udp_Client& udp, const std::string& request, int limit_ms = 15000) {
    dongle_->Forget_Sent();
    udp.Send(request);
    return udp.Receive(limit_ms);
  }
  int port_ = 0;
  std::unique_ptr<Chip_Dongle> dongle_;
  std::thread slot_thread_;
};

TEST_P(Chip_Session, ScansAndLongTextAnswersComeWhole) {
  Test_Udp_Client udp(port_);
  constexpr int kRounds = 6;
  int scans_whole = 0, texts_whole = 0;
  size_t longest = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string scan = Text_Request(udp, "{\"type\":\"scan\",\"seq\":7,\"channel\":38,\"timeout\":100}");
    if (Gloves_In_Scan(scan) == kGloves) ++scans_whole;
    // The raw answer lines of a scan: 1.5 kB of text, each line checked
    // against the dongle's own.
    const std::string text = Text_Request(udp, "0 SCAN 37 100");
    const std::string want = Text_Answer_Of(dongle_->Sent());
    longest = std::max(longest, text.size());
    if (text == want && want.size() > 1000) ++texts_whole;
  }
  EXPECT_EQ(scans_whole, kRounds) << "scans with every glove";
  EXPECT_EQ(texts_whole, kRounds) << "text answers whole";
  EXPECT_GT(longest, 1000u);
  EXPECT_LT(longest, 2500u);
}

TEST_P(Chip_Session, BtxEchoesOfEveryLengthComeBackExact) {
  Test_Udp_Client udp(port_);
  // Lengths around the chip's packets of 62 bytes, and the longest block.
  const int lengths[] = {2, 3, 30, 61, 62, 63, 64, 100, 123, 124, 125, 126, 186, 187, 200, 249, 250};
  uint32_t rnd = 7;
  int exact = 0, sent = 0, bare = 0;
  std::string first_wrong;
  for (int round = 0; round < 3; ++round) {
    for (const int n : lengths) {
      std::string req("\x00\x01\x00", 3);
      req += static_cast<char>(40 + n % 50);
      for (int i = 0; i < n; ++i) req += static_cast<char>(qx5_rand_r(&rnd) & 0xFF);
      udp.Send(req);
      ++sent;
      const std::string a = udp.Receive(5000);
      if (a == req) {
        ++exact;
      } else if (a == req.substr(0, 4)) {
        ++bare;
      } else if (first_wrong.empty()) {
        first_wrong = std::to_string(n) + " bytes: " + std::to_string(a.size()) + " came";
      }
    }
  }
  // An echo that missed the exchange's window of 50 ms (a stalled machine)
  // is answered with the header alone; one of them is let pass. A block
  // that comes back other than it went out is never.
  EXPECT_EQ(exact + bare, sent) << first_wrong;
  EXPECT_LE(bare, 1) << "echoes that missed their window";
}

TEST_P(Chip_Session, RbStreamFramesAreTheDonglesEveryOne) {
  Test_Udp_Client udp(port_);
  static const char kOk[] = "OK";
  ASSERT_EQ(Text_Request(udp, "0 CONNECT C0:FF:EE:00:00:10"), std::string(kOk, sizeof kOk));
  dongle_->Forget_Sent();
  const std::string rb("\x00\x00\x00\x00", 4);
  struct Rb_Answer {
    size_t block;  // the dongle's answer it should be
    std::string frame;
  };
  std::vector<Rb_Answer> answered;
  size_t requests = 0;
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(GetParam().rb_stream_ms) * 1000;
  while (monotonic_us() < end) {
    udp.Send(rb);
    ++requests;
    const std::string a = udp.Receive(2000);
    if (a.size() > 4 && a.compare(0, 4, rb) == 0) answered.push_back({dongle_->Rb_Count() - 1, a.substr(4)});
  }
  const std::vector<std::string> blocks = dongle_->Rb_Blocks();
  EXPECT_EQ(blocks.size(), requests);
  size_t exact = 0;
  for (const Rb_Answer& a : answered) {
    if (a.block < blocks.size() && blocks[a.block] == a.frame) ++exact;
  }
  // Every frame a client got is the one the dongle sent for its request,
  // byte for byte. A frame that missed the session's read step (a stalled
  // machine) goes unanswered, and the client asks again; one in two
  // hundred may.
  EXPECT_EQ(exact, answered.size()) << "frames exact of " << answered.size() << " in "
                                    << GetParam().rb_stream_ms << " ms";
  EXPECT_LE(requests - answered.size(), std::max<size_t>(1, requests / 200)) << "of " << requests << " unanswered";
  EXPECT_GT(answered.size(), 10u);
  RecordProperty("rb_frames", static_cast<int>(answered.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Chip_Session,
    ::testing::Values(Link_Setting{"Latency1_2M", 1, 2000000, 10000}, Link_Setting{"Latency16_2M", 16, 2000000, 2500},
                      Link_Setting{"Latency1_921k", 1, 921600, 2500},
                      Link_Setting{"Latency16_921k", 16, 921600, 2500}),
    [](const auto& info) { return std::string(info.param.name); });

// A dongle whose line brings a little more than one 62-byte packet per
// latency period of 16 ms, so that the chip sends full packets back to back,
// each nearly a latency period after the one before, and an answer longer
// than the library's default read chunk of 64 packets (a transfer of which
// would take more than a second, and hold the answer's first line back
// beyond the line's time-out).
using Chip_Trickle = Chip_Session;

TEST_P(Chip_Trickle, AnAnswerTricklingAtTheLatencyTimersPaceComesBackWhole) {
  Test_Udp_Client udp(port_);
  const std::string text = Text_Request(udp, "0 SCAN 37 100", 30000);
  const std::string want = Text_Answer_Of(dongle_->Sent());
  EXPECT_GT(want.size(), 4700u);
  EXPECT_EQ(text.size(), want.size());
  EXPECT_TRUE(text == want) << "the first bytes that came: " << text.substr(0, 60);
}

// The same long answer from a chip whose latency timer runs at 255 ms (one
// whose setting failed runs at its own, which can be this slow): the last
// packet of the answer, with the end of its last line, comes a whole
// latency period after the packets before it, beyond a line's wait.
INSTANTIATE_TEST_SUITE_P(Trickle, Chip_Trickle,
                         ::testing::Values(Link_Setting{"Latency16_39k", 16, 39000, 0, 38},
                                           Link_Setting{"Latency255_2M", 255, 2000000, 0, 38}),
                         [](const auto& info) { return std::string(info.param.name); });

class Ftdi_Usb : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_Connector_Rig();
    ftdev_use_sim(false);
    usb_chip_clear();
  }
  void TearDown() override {
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot(i);
    EXPECT_TRUE(Eventually([] { return Slot_Threads_Running() == 0; }, 15000));
    for (int i = 0; i < kDeviceSlots; ++i) Close_Slot_Pipe(i);
    Init_Device_Slots();
    usb_chip_clear();
    ftdev_use_sim(true);
    clock_use_real();
  }
  // The service on a free port, and the dongles on the bus found and
  // attached to their slots, the first one in slot 0: the port.
  static int Serve_The_Bus() {
    const int port = Free_Port();
    EXPECT_GT(port, 0);
    EXPECT_EQ(Start_Connector_Service(net_loopback(), port), 0);
    Discovery_Pass(kLinkRadio);
    EXPECT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 30000));
    return port;
  }
  static void End_Service() {
    Close_Slot(0);
    EXPECT_TRUE(Eventually([] { return Slot_Threads_Running() == 0; }, 15000));
    Stop_Connector_Service();
  }
};

TEST_F(Ftdi_Usb, TheDongleIsListedAndSetUpAsTheChipNeedsIt) {
  Chip_Dongle d(1);
  d.Plug();
  int count = 0;
  ASSERT_EQ(ftdev_count(&count), kFtdiOk);
  EXPECT_EQ(count, 1);
  EXPECT_GT(usb_chip_calls(), 0u) << "libftdi1 reached the real libusb";
  char desc[4][kFtdiDescriptionSize];
  ASSERT_EQ(ftdev_descriptions(desc, 4, &count), kFtdiOk);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(desc[0], "QX5 RF module");
  int h = Open_FTDI_Device(0);
  ASSERT_GE(h, 0);
  const USB_CHIP_STATE s = usb_chip_state(d.chip);
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.baud, 2000000u);
  EXPECT_EQ(s.bits_per_char, 10);  // 8 data bits, no parity, one stop bit
  EXPECT_EQ(s.latency_ms, 1);
  EXPECT_EQ(s.bit_modes, "fb/20 ff/20 ");
  EXPECT_GE(s.resets, 1);
  // A slower line, through the divisor the library works out for it.
  ASSERT_EQ(Set_Line(h, 1, 921600), kFtdiOk);
  EXPECT_NEAR(usb_chip_state(d.chip).baud, 921600, 921600 / 50);
  EXPECT_EQ(ftdev_close(&h), kFtdiOk);
  EXPECT_FALSE(usb_chip_state(d.chip).open);
  EXPECT_EQ(Open_FTDI_Device(1), -1);  // no chip at that index
}

TEST_F(Ftdi_Usb, ReadsWaitOnlyTheirTimeOutAndAGoneChipFailsAfterItsLastBytes) {
  Chip_Dongle d(1);
  d.Plug();
  int h = -1;
  ASSERT_EQ(ftdev_open(0, &h), kFtdiOk);
  ASSERT_EQ(ftdev_set_latency(h, 16), kFtdiOk);
  ASSERT_EQ(ftdev_set_timeouts(h, 30, 0), kFtdiOk);
  int waiting = -1, got = -1;
  uint8_t buf[64];
  // A silent chip: the queue says nothing waits without waiting itself, and
  // a read gives nothing after its time-out.
  const uint64_t t0 = monotonic_us();
  EXPECT_EQ(ftdev_queue(h, &waiting), kFtdiOk);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(ftdev_read(h, buf, sizeof buf, &got), kFtdiOk);
  EXPECT_EQ(got, 0);
  EXPECT_GE(monotonic_us() - t0, 30000u);
  // An answer comes; the queue tells it whole once it is in.
  int written = 0;
  ASSERT_EQ(ftdev_write(h, reinterpret_cast<const uint8_t*>("ATI\r"), 4, &written), kFtdiOk);
  EXPECT_EQ(written, 4);
  static const char kAnswer[] = "ATI\r\nVORTA 00040105\r\nOK\r\n";  // echo on since power-on
  const int n = static_cast<int>(sizeof kAnswer - 1);
  ASSERT_TRUE(Eventually([&] { return ftdev_queue(h, &waiting) == kFtdiOk && waiting == n; }, 5000));
  // Unplugged with the answer still unread: the bytes come first, then the
  // failure.
  d.Unplug();
  std::string text;
  ASSERT_EQ(ftdev_read(h, buf, 10, &got), kFtdiOk);
  text.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
  ASSERT_EQ(ftdev_read(h, buf, sizeof buf, &got), kFtdiOk);
  text.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
  EXPECT_EQ(text, kAnswer);
  EXPECT_EQ(ftdev_queue(h, &waiting), kFtdiNoDevice);
  EXPECT_EQ(ftdev_read(h, buf, sizeof buf, &got), kFtdiNoDevice);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ftdev_close(&h), kFtdiOk);
}

std::mutex g_logged_lock;
std::vector<std::pair<int, std::string>> g_logged;

// One dongle open on the bus with a read time-out of 50 ms, the backend's
// log lines collected.
class Ftdi_Usb_Logged : public Ftdi_Usb {
 protected:
  void SetUp() override {
    Ftdi_Usb::SetUp();
    {
      std::lock_guard<std::mutex> g(g_logged_lock);
      g_logged.clear();
    }
    ftdev_set_log([](int level, const char* line) {
      std::lock_guard<std::mutex> g(g_logged_lock);
      g_logged.emplace_back(level, line);
    });
    d_.Plug();
    ASSERT_EQ(ftdev_open(0, &h_), kFtdiOk);
    ASSERT_EQ(ftdev_set_timeouts(h_, 50, 0), kFtdiOk);
  }
  void TearDown() override {
    EXPECT_EQ(ftdev_close(&h_), kFtdiOk);
    ftdev_set_log(nullptr);
    Ftdi_Usb::TearDown();
  }
  // The first line logged, once there is one (empty if none came).
  static std::pair<int, std::string> First_Logged() {
    Eventually(
        [] {
          std::lock_guard<std::mutex> g(g_logged_lock);
          return !g_logged.empty();
        },
        10000);
    std::lock_guard<std::mutex> g(g_logged_lock);
    return g_logged.empty() ? std::pair<int, std::string>{} : g_logged[0];
  }
  Chip_Dongle d_{1};
  int h_ = -1;
};

TEST_F(Ftdi_Usb_Logged, AReadThatTimedOutIsLoggedAndReadingGoesOn) {
  // The chip hangs with an answer in it: the reader's transfer runs into
  // its time-out, which is logged, and the handle stays usable.
  usb_chip_stall(d_.chip, true);
  int written = 0;
  ASSERT_EQ(ftdev_write(h_, reinterpret_cast<const uint8_t*>("AT\r"), 3, &written), kFtdiOk);
  const std::pair<int, std::string> logged = First_Logged();
  EXPECT_EQ(logged.first, 3);
  EXPECT_NE(logged.second.find("timed out"), std::string::npos) << logged.second;
  EXPECT_GE(usb_chip_state(d_.chip).in_timeouts, 1u);
  int waiting = -1;
  EXPECT_EQ(ftdev_queue(h_, &waiting), kFtdiOk);
  EXPECT_EQ(waiting, 0);
  // Going again, it sends what it held.
  usb_chip_stall(d_.chip, false);
  static const char kAnswer[] = "AT\r\nOK\r\n";
  const int n = static_cast<int>(sizeof kAnswer - 1);
  ASSERT_TRUE(Eventually([&] { return ftdev_queue(h_, &waiting) == kFtdiOk && waiting == n; }, 5000));
  uint8_t buf[16];
  int got = 0;
  ASSERT_EQ(ftdev_read(h_, buf, n, &got), kFtdiOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(got)), kAnswer);
}

TEST_F(Ftdi_Usb_Logged, AFailedTransferFailsTheOneReadThatReachesItAndReadingGoesOn) {
  static const char kAnswer[] = "AT\r\nOK\r\n";  // echo on since power-on
  const int n = static_cast<int>(sizeof kAnswer - 1);
  int written = 0, waiting = -1, got = -1;
  uint8_t buf[64];
  ASSERT_EQ(ftdev_write(h_, reinterpret_cast<const uint8_t*>("AT\r"), 3, &written), kFtdiOk);
  ASSERT_TRUE(Eventually([&] { return ftdev_queue(h_, &waiting) == kFtdiOk && waiting == n; }, 5000));
  // The bus fails the transfer the reader has pending.
  usb_chip_fail_in(d_.chip, kUsbChipErrorIo);
  const std::pair<int, std::string> logged = First_Logged();
  EXPECT_NE(logged.second.find("read failed"), std::string::npos) << logged.second;
  // The bytes before it come whole, then one read fails, and no more.
  EXPECT_EQ(ftdev_queue(h_, &waiting), kFtdiOk);
  EXPECT_EQ(waiting, n);
  ASSERT_EQ(ftdev_read(h_, buf, sizeof buf, &got), kFtdiOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(got)), kAnswer);
  EXPECT_EQ(ftdev_read(h_, buf, sizeof buf, &got), kFtdiFailed);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(ftdev_queue(h_, &waiting), kFtdiOk);
  ASSERT_EQ(ftdev_write(h_, reinterpret_cast<const uint8_t*>("AT\r"), 3, &written), kFtdiOk);
  ASSERT_TRUE(Eventually([&] { return ftdev_queue(h_, &waiting) == kFtdiOk && waiting == n; }, 5000));
  ASSERT_EQ(ftdev_read(h_, buf, sizeof buf, &got), kFtdiOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(got)), kAnswer);
}

TEST_F(Ftdi_Usb, AFailedTransferLeavesTheDongleInItsSlotAndTheNextRequestIsAnswered) {
  Chip_Dongle d(3);
  d.Plug();
  Test_Udp_Client udp(Serve_The_Bus());
  ASSERT_EQ(Slot_Kind(0), kKindRadio);
  static const char kAti[] = "VORTA 00040105\0OK";
  const std::string ati(kAti, sizeof kAti);
  udp.Send("0 ATI");
  ASSERT_EQ(udp.Receive(5000), ati);
  const USB_CHIP_STATE before = usb_chip_state(d.chip);
  for (int i = 0; i < 3; ++i) {
    // The failure ends the read pending now, or else the next one: the
    // request goes once it has, or its own answer's read may be the one.
    const uint64_t failed = usb_chip_state(d.chip).in_failed;
    usb_chip_fail_in(d.chip, kUsbChipErrorIo);
    ASSERT_TRUE(Eventually([&] { return usb_chip_state(d.chip).in_failed > failed; }, 5000)) << i;
    udp.Send("0 ATI");
    EXPECT_EQ(udp.Receive(5000), ati) << i;
  }
  // The same session on the same open chip: nothing was closed or reset.
  EXPECT_EQ(Slot_Kind(0), kKindRadio);
  EXPECT_EQ(usb_chip_state(d.chip).resets, before.resets);
  EXPECT_TRUE(usb_chip_state(d.chip).open);
  End_Service();
}

TEST_F(Ftdi_Usb, AHandleClosedOnOneThreadWhileAnotherReadsIsFreedAfterTheRead) {
  Chip_Dongle d(1);
  d.Plug();
  int h = -1;
  ASSERT_EQ(ftdev_open(0, &h), kFtdiOk);
  ASSERT_EQ(ftdev_set_timeouts(h, 200, 0), kFtdiOk);
  std::atomic<int> reads{0};
  std::atomic<int> last{kFtdiOk};
  std::thread reader([&reads, &last, h] {
    uint8_t buf[16];
    int got = 0;
    int r = kFtdiOk;
    while ((r = ftdev_read(h, buf, sizeof buf, &got)) == kFtdiOk) reads.fetch_add(1);
    last = r;
  });
  ASSERT_TRUE(Eventually([&] { return reads.load() > 0; }, 5000));
  int closing = h;
  EXPECT_EQ(ftdev_close(&closing), kFtdiOk);
  reader.join();
  EXPECT_EQ(last.load(), kFtdiNoDevice);
  EXPECT_FALSE(usb_chip_state(d.chip).open);
}

// Whatever request first meets the chip gone (a text command, a data
// exchange, a BTX exchange) ends the session: the slot is free at once,
// with no wait for the silence pass, and the dongle, plugged in again, is
// found on the next pass and served as before.
TEST_F(Ftdi_Usb, AnUnpluggedDongleLeavesItsSlotAndIsServedAgainWhenPluggedBackIn) {
  auto d = std::make_unique<Chip_Dongle>(3);
  d->Plug();
  Test_Udp_Client udp(Serve_The_Bus());
  ASSERT_EQ(Slot_Kind(0), kKindRadio);
  udp.Send("{\"type\":\"scan\",\"seq\":1}");
  EXPECT_NE(udp.Receive(15000).find("\"name\":\"QX5_G02\""), std::string::npos);

  const std::string btx("\x00\x01\x00\x05xy", 6);
  struct Row {
    const char* name;
    std::string request;
    std::string answer;  // what the requester gets from the gone chip
  };
  const Row rows[] = {
      {"BTX exchange", btx, btx.substr(0, 4)},  // no "BRX" came
      {"text command", "0 ATI", ""},
      {"data exchange", std::string("\x00\x00\x00\x00\x01\x02", 6), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d->Unplug();
    udp.Send(row.request);
    EXPECT_EQ(udp.Receive(row.answer.empty() ? 500 : 15000), row.answer);
    EXPECT_TRUE(Eventually([] { return Slot_Threads_Running() == 0 && Held_Index(0) < 0; }, 15000));
    Discovery_Pass(kLinkRadio);  // nothing on the bus
    EXPECT_EQ(Held_Index(0), -1);

    // Plugged in again: found on the next pass and served as before.
    d = std::make_unique<Chip_Dongle>(3);
    d->Plug();
    Discovery_Pass(kLinkRadio);
    ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 30000));
    udp.Send(btx);
    EXPECT_EQ(udp.Receive(5000), btx);
    udp.Send("{\"type\":\"scan\",\"seq\":2}");
    EXPECT_NE(udp.Receive(15000).find("\"name\":\"QX5_G02\""), std::string::npos);
  }
  End_Service();
}

}  // namespace
