// Device input and output on the FTDI path, against a scripted device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "clock.h"
#include "device_peer.h"
#include "pty.h"
#include "serial.h"
#include "text.h"

namespace {

class Device_IO : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_level = 0;
    Init_Device_Slots();
    ftdi_sim_clear();
    ASSERT_TRUE(Put_In_Slot(&dev_));
  }
  void TearDown() override {
    ftdev_close(&device_slots[0].ftdi_handle);
    Init_Device_Slots();
    ftdi_sim_clear();
  }
  Scripted_Device dev_;
  char line_[kDeviceLineMax + 1] = {};
};

TEST_F(Device_IO, LinesEndAtCrAndSkipLineFeedsAndEmptyLines) {
  dev_.Send("\r\nOK\r\n");
  EXPECT_EQ(Read_Device_Line(0, line_, 200), 2);
  EXPECT_STREQ(line_, "OK");
  dev_.Send(std::string(250, 'a') + "\r");
  EXPECT_EQ(Read_Device_Line(0, line_, 200), 200);
  EXPECT_EQ(Read_Device_Line(0, line_, 200), 50);
}

TEST_F(Device_IO, SilenceAndLineFeedFloodEndAtTheTimeOut) {
  EXPECT_EQ(Read_Device_Line(0, line_, 100), 0);
  dev_.Send("partial");
  EXPECT_EQ(Read_Device_Line(0, line_, 100), 0);
  EXPECT_STREQ(line_, "");
  {
    std::lock_guard<std::mutex> g(dev_.m);
    dev_.lf_flood = true;
  }
  EXPECT_EQ(Read_Device_Line(0, line_, 100), 0);
}

TEST_F(Device_IO, ReadsTakeWhatThePortHasInOneCall) {
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "LINE " + std::to_string(i) + "\r\n";
  dev_.Send(burst);
  const uint64_t before = ftdi_sim_read_calls();
  for (int i = 0; i < 100; ++i) ASSERT_GT(Read_Device_Line(0, line_, 200), 0);
  EXPECT_STREQ(line_, "LINE 99");
  EXPECT_LE(ftdi_sim_read_calls() - before, 2u);
}

TEST_F(Device_IO, FramesByLengthByteOrByGivenLength) {
  uint8_t buf[300];
  dev_.Send(std::string("\x05" "abcde" "xyz", 9));
  EXPECT_EQ(Read_Device_Frame(0, buf, 0, sizeof buf), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "\x05" "abcde");
  EXPECT_EQ(Read_Device_Frame(0, buf, 3, sizeof buf), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
  dev_.Send("\x09" "abc");  // does not arrive whole
  EXPECT_EQ(Read_Device_Frame(0, buf, 0, sizeof buf), 0);
  dev_.Send("\x09" "123456789");  // does not fit the caller's room
  EXPECT_EQ(Read_Device_Frame(0, buf, 0, 5), 0);
}

// The device answers in order: what a reader gave up on comes in front of
// the next answer, and is read and dropped there, never taken as that
// answer or a line of it.
TEST_F(Device_IO, WhatCameTooLateIsDroppedInFrontOfTheNextAnswer) {
  uint8_t buf[300];
  EXPECT_EQ(Read_Device_Frame(0, buf, 0, sizeof buf), 0);  // nothing came
  Purge_Device(0);  // the next request
  dev_.Send(std::string("\x03" "a\rc" "OK\r\n", 8));
  EXPECT_EQ(Read_Device_Line(0, line_, 200), 2);
  EXPECT_STREQ(line_, "OK");

  Purge_Device(0);
  dev_.Send("\x05" "ab");  // the rest comes after the wait
  EXPECT_EQ(Read_Device_Frame(0, buf, 0, sizeof buf), 0);
  Purge_Device(0);
  dev_.Send("cde" "\x02" "xy");
  EXPECT_EQ(Read_Device_Frame(0, buf, 0, sizeof buf), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "\x02" "xy");

  // A line whose end comes long after its start is given up on, and its
  // end is no line.
  Purge_Device(0);
  dev_.Send("SCAN_RE");
  std::thread late([&] {
    real_sleep_ms(400);
    dev_.Send("SP 1\r\nOK\r\n");
  });
  EXPECT_EQ(Read_Device_Line(0, line_, 100), 0);
  late.join();
  EXPECT_EQ(Read_Device_Line(0, line_, 200), 2);
  EXPECT_STREQ(line_, "OK");
}

TEST_F(Device_IO, AtCommandKeepsTheMatchingLine) {
  dev_.answers["ATI"] = "ATI\r\nVORTA 00040105\r\nOK\r\n";
  char out[kDeviceLineMax + 1] = "junk";
  EXPECT_EQ(Device_AT_Command(0, "ATI", "VORTA%", out), 1);
  EXPECT_STREQ(out, "VORTA 00040105");
  EXPECT_EQ(dev_.Written(), "ATI\r");

  dev_.answers["AT"] = "ERROR\r\n";
  EXPECT_EQ(Device_AT_Command(0, "AT", "OK", out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(dev_.Written(), "ATI\rAT\rAT\rAT\rAT\rAT\r");
}

TEST_F(Device_IO, WritesReachTheDevice) {
  EXPECT_EQ(Write_Device_Line(0, "RB 2"), 1);
  const uint8_t bytes[] = {0, 0xFF};
  EXPECT_EQ(Write_Device_Binary(0, bytes, 2), 2);
  EXPECT_EQ(Write_Device_Line(0, ""), 1);
  EXPECT_EQ(dev_.Written(), std::string("RB 2\r\0\xff\r", 8));
  // A command and its bytes in one write: the same stream.
  EXPECT_EQ(Write_Device_Command(0, "RB 2", bytes, 2), 1);
  EXPECT_EQ(Write_Device_Command(0, "AT", nullptr, 0), 1);
  EXPECT_EQ(dev_.Written(), std::string("RB 2\r\0\xff\rRB 2\r\0\xff" "AT\r", 18));
  EXPECT_EQ(Write_Device_Command(5, "RB 2", bytes, 2), 0);
  EXPECT_EQ(Write_Device_Line(5, "AT"), 0);  // a slot without a device
  EXPECT_EQ(Read_Device_Line(5, line_, 10), 0);
}

// The serial path: a device on a pseudo-terminal, the test at its master.
TEST(Device_IO_Serial, FrameBytesComeWithinThePortsTimeOut) {
  debug_level = 0;
  Init_Device_Slots();
  int master = -1;
  char slave[128];
  ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);
  DEVICE_SLOT& s = device_slots[0];
  copy_text(s.port_name, slave);
  ASSERT_GE(serial_open(slave, kFtdiBaud, &s.com_handle), kSerialOk);
  auto send = [&](const std::string& b) {
    ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  };
  uint8_t buf[16];
  send("abcde");
  EXPECT_EQ(Read_Device_Frame(0, buf, 5, sizeof buf), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "abcde");
  // The rest of a block three times the port's time-out late: the block is
  // dropped, as the port's read would have given up on it.
  send("abc");
  std::thread late([&] {
    real_sleep_ms(3 * kComTimeoutMs);
    send("de");
  });
  EXPECT_EQ(Read_Device_Frame(0, buf, 5, sizeof buf), 0);
  late.join();
  serial_close(&s.com_handle);
  pty_close(&master);
  Init_Device_Slots();
}

struct Open_Case {
  const char* name;
  uint32_t fail;
  bool opens;
};

TEST(Open_FTDI, OnlyTheFinalBitModeDecides) {
  const Open_Case cases[] = {
      {"all settings taken", 0, true},
      {"baud rate refused", kFtdiSimFailBaud, true},
      {"latency refused", kFtdiSimFailLatency, true},
      {"final bit mode refused", kFtdiSimFailFinalBitMode, false},
      {"open refused", kFtdiSimFailOpen, false},
  };
  ftdev_use_sim(true);
  for (const Open_Case& c : cases) {
    ftdi_sim_clear();
    FTDI_SIM_PEER p;
    p.fail_mask = c.fail;
    ftdi_sim_add("QX5 RF module", p);
    int h = Open_FTDI_Device(0);
    EXPECT_EQ(h >= 0, c.opens) << c.name;
    ftdev_close(&h);
  }
  ftdi_sim_clear();
}

TEST(Ftdi_Sim, ListsNeverMoreThanTheCallerHolds) {
  ftdev_use_sim(true);
  ftdi_sim_clear();
  for (int i = 0; i < 5; ++i) ftdi_sim_add(i == 3 ? "other" : "QX5 RF module", FTDI_SIM_PEER{});
  int count = 0;
  ASSERT_EQ(ftdev_count(&count), kFtdiOk);
  EXPECT_EQ(count, 5);
  char desc[3][kFtdiDescriptionSize];
  ASSERT_EQ(ftdev_descriptions(desc, 3, &count), kFtdiOk);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(desc[2], "QX5 RF module");
  ftdi_sim_clear();
}

}  // namespace
