// The USB backend of the ftdi seam (libftdi1) against a stand-in of the
// library: set-up, listing, and reads that find bytes, nothing (as a libusb
// time-out or as a status-only packet) or a chip that is gone; then the
// dongle's slot reading through it.
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>

#include "clock.h"
#include "device_io.h"
#include "device_slots.h"
#include "fake_libftdi.h"
#include "ftdi.h"

namespace {

class Ftdi_Usb : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_level = 0;
    Init_Device_Slots();
    ftdev_use_sim(false);
  }
  void TearDown() override {
    ftdev_close(&device_slots[0].ftdi_handle);
    Init_Device_Slots();
    clock_use_real();
  }
  // The chip in slot 0, opened without the set-up pauses.
  void Chip_In_Slot(const FAKE_CHIP& chip) {
    fake_ftdi_plug(chip);
    DEVICE_SLOT& s = device_slots[0];
    s.ftdi_index = 0;
    ASSERT_EQ(ftdev_open(0, &s.ftdi_handle), kFtdiOk);
    ASSERT_EQ(ftdev_set_timeouts(s.ftdi_handle, kFtdiReadTimeoutMs, 0), kFtdiOk);
  }
  char line_[kDeviceLineMax + 1] = {};
};

TEST_F(Ftdi_Usb, TheDongleIsListedAndSetUpAsTheChipNeedsIt) {
  fake_ftdi_plug(FAKE_CHIP{});
  int count = 0;
  ASSERT_EQ(ftdev_count(&count), kFtdiOk);
  EXPECT_EQ(count, 1);
  char desc[4][kFtdiDescriptionSize];
  ASSERT_EQ(ftdev_descriptions(desc, 4, &count), kFtdiOk);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(desc[0], "QX5 RF module");
  // The set-up pauses run on the settable clock.
  clock_use_fake(kFileTimeEpochUs);
  int h = Open_FTDI_Device(0);
  ASSERT_GE(h, 0);
  const FAKE_SETTINGS s = fake_ftdi_settings();
  EXPECT_EQ(s.resets, 1);
  EXPECT_EQ(s.baud, 2000000);
  EXPECT_EQ(s.bits, 8);
  EXPECT_EQ(s.stop_bits, 0);  // one stop bit
  EXPECT_EQ(s.parity, 0);
  EXPECT_EQ(s.latency, 1);
  EXPECT_EQ(s.bit_modes, "fb/20 ff/20 ");
  EXPECT_EQ(ftdev_close(&h), kFtdiOk);
  EXPECT_EQ(Open_FTDI_Device(1), -1);  // no chip at that index
}

struct Read_Case {
  const char* name;
  bool timeout_when_empty;
  int failure;  // libusb status of every call from the start, 0 none
  int status;   // of the seam's read and queue
};

TEST_F(Ftdi_Usb, AnEmptyReadIsNothingReadAndOnlyARealErrorFails) {
  const Read_Case cases[] = {
      {"libusb time-out when empty", true, 0, kFtdiOk},
      {"status packets when empty", false, 0, kFtdiOk},
      {"unplugged", true, LIBUSB_ERROR_NO_DEVICE, kFtdiFailed},
      {"bus failure", false, LIBUSB_ERROR_IO, kFtdiFailed},
  };
  for (const Read_Case& c : cases) {
    FAKE_CHIP chip;
    chip.timeout_when_empty = c.timeout_when_empty;
    Chip_In_Slot(chip);
    if (c.failure) fake_ftdi_fail(c.failure);
    const int h = device_slots[0].ftdi_handle;
    int waiting = -1, got = -1;
    uint8_t buf[16];
    EXPECT_EQ(ftdev_queue(h, &waiting), c.status) << c.name;
    EXPECT_EQ(waiting, 0) << c.name;
    EXPECT_EQ(ftdev_read(h, buf, sizeof buf, &got), c.status) << c.name;
    EXPECT_EQ(got, 0) << c.name;
    // Through the slot: a silent chip is a line that did not come, a gone
    // one a failed read.
    EXPECT_EQ(Read_Device_Line(0, line_, 60), c.status == kFtdiOk ? 0 : -1) << c.name;
    if (!c.failure) {
      fake_ftdi_send("OK\r", 0);
      EXPECT_EQ(ftdev_queue(h, &waiting), kFtdiOk) << c.name;
      EXPECT_EQ(waiting, 3) << c.name;
      EXPECT_EQ(ftdev_read(h, buf, 2, &got), kFtdiOk) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "OK") << c.name;
      // More than one USB transfer holds comes whole, the byte left over
      // from before first.
      std::string block(5000, 0);
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
      fake_ftdi_send(block, 0);
      std::string whole(5001, 0);
      got = 0;
      EXPECT_EQ(ftdev_read(h, reinterpret_cast<uint8_t*>(whole.data()), 5001, &got), kFtdiOk) << c.name;
      EXPECT_EQ(got, 5001) << c.name;
      EXPECT_EQ(whole, "\r" + block) << c.name;
    }
    ftdev_close(&device_slots[0].ftdi_handle);
  }
}

TEST_F(Ftdi_Usb, ADongleThatAnswersAfterTwentyMillisecondsIsHeard) {
  for (const bool timeout_when_empty : {true, false}) {
    SCOPED_TRACE(timeout_when_empty ? "libusb time-out when empty" : "status packets when empty");
    FAKE_CHIP chip;
    chip.timeout_when_empty = timeout_when_empty;
    chip.command = "ATI";
    chip.answer = "VORTA 00040105\r\nOK\r\n";
    chip.answer_delay_ms = 20;
    Chip_In_Slot(chip);
    char ident[kDeviceLineMax + 1] = {};
    EXPECT_EQ(Device_AT_Command(0, "ATI", "VORTA%", ident), 1);
    EXPECT_STREQ(ident, "VORTA 00040105");
    EXPECT_EQ(fake_ftdi_written(), "ATI\r");

    // A scan's answer lines, and a frame whose bytes follow its line late.
    Purge_Device(0);
    fake_ftdi_send("SCAN 1 C0:FF:EE:00:00:01\r\n", 20);
    EXPECT_EQ(Read_Device_Line(0, line_, 200), 24);
    EXPECT_STREQ(line_, "SCAN 1 C0:FF:EE:00:00:01");
    Purge_Device(0);
    fake_ftdi_send(std::string("\x04" "ab", 3), 20);
    fake_ftdi_send("cd", 40);
    uint8_t frame[16];
    EXPECT_EQ(Read_Device_Frame(0, frame, 0, sizeof frame), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 5), "\x04" "abcd");
    ftdev_close(&device_slots[0].ftdi_handle);
  }
}

}  // namespace
