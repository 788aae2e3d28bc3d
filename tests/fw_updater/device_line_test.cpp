// The updater's device line on a real pseudo-terminal: the test writes the
// device's bytes on the master side and reads what the updater sent.
#include "device_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "clock.h"
#include "pty.h"
#include "support/pty_io.h"
#include "text.h"

namespace {

class DeviceLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pty_open(&master_, slave_, sizeof slave_), 0);
    copy_text(u_.port_path, slave_);
    u_.limits.port_timeout_ms = 20;
    out_ = tmpfile();
    u_.out = out_;
    ASSERT_EQ(Open_Dongle_Port(&u_), 1);
  }
  void TearDown() override {
    Close_Dongle_Port(&u_);
    pty_close(&master_);
    if (out_) fclose(out_);
  }
  // The device's lines, then what the updater sent (up to want bytes).
  std::string Exchange(const char* command, const std::string& device, int n, char* answer,
                       int* result) {
    Write_All(master_, device);
    *result = Send_Dongle_Command(&u_, command, answer, n);
    return Read_Master(master_, strlen(command) + 1, 100);
  }

  int master_ = -1;
  char slave_[128] = {};
  FILE* out_ = nullptr;
  UPDATER u_;
};

TEST_F(DeviceLine, RawAndExclusive) {
  // A carriage return reaches the reader as it is (dropped there), never as
  // a line feed that would end the line early.
  Write_All(master_, "A\rB\nC\r\n");
  char line[kAnswerSize];
  EXPECT_EQ(read_dongle_line(&u_, line), 2);
  EXPECT_STREQ(line, "AB");
  EXPECT_EQ(read_dongle_line(&u_, line), 1);
  EXPECT_STREQ(line, "C");
  EXPECT_EQ(read_dongle_line(&u_, line), 0);
  EXPECT_EQ(u_.line_failed, 0);
  // The command goes out with its carriage return untranslated.
  EXPECT_EQ(write_dongle_line(&u_, "ATE0"), 1);
  EXPECT_EQ(Read_Master(master_, 5, 500), "ATE0\r");
  // A second open of the same port is refused while the first holds it.
  UPDATER other;
  copy_text(other.port_path, slave_);
  EXPECT_EQ(Open_Dongle_Port(&other), 0);
  EXPECT_EQ(other.port_handle, -1);
}

TEST_F(DeviceLine, AnswerRules) {
  struct Case {
    const char* command;
    const char* device;
    int result;
    const char* answer;
  } cases[] = {
      // The first line is the pending one, read and dropped before the command.
      {"ATE0", "stale\r\n", 0, ""},
      {"ATE0", "stale\r\nATE0\r\nOK\r\n", 1, "OK"},
      {"ATE0", "stale\r\nok\r\n", 1, "ok"},
      {"SCAN 1", "x\r\nSCAN_RESP 1 03010600 1\r\n", 1, "SCAN_RESP 1 03010600 1"},
      {"PROG 1 00", "x\r\nProg_Resp 1 00\r\n", 1, "Prog_Resp 1 00"},
      {"PROG 1 00", "x\r\nSCAN_RESP 1\r\n", 0, "SCAN_RESP 1"},
      {"APPLY 2", "x\r\nerror\r\nmore\r\nAPPLY_RESP 2 1\r\n", 0, "error"},
  };
  for (const Case& c : cases) {
    char answer[kAnswerSize] = "junk";
    int result = -1;
    const std::string sent = Exchange(c.command, c.device, 3, answer, &result);
    EXPECT_EQ(result, c.result) << c.command << " / " << c.device;
    EXPECT_STREQ(answer, c.answer) << c.command << " / " << c.device;
    EXPECT_EQ(sent, std::string(c.command) + "\r");
    // "ERROR" drains the rest of the answer: nothing is left for the next command.
    char line[kAnswerSize];
    EXPECT_EQ(read_dongle_line(&u_, line), 0) << c.device;
  }
}

TEST_F(DeviceLine, ChatteringDeviceCannotHoldACommand) {
  std::atomic<bool> stop{false};
  pty_set_nonblocking(master_);
  std::thread talker([&] {
    static const char kNoise[] = "BRX noise that never ends\r\n";
    while (!stop) {
      if (write(master_, kNoise, sizeof kNoise - 1) < 0) real_sleep_ms(0);
    }
  });
  char answer[kAnswerSize];
  EXPECT_EQ(Send_Dongle_Command(&u_, "ATE0", answer, 3), 0);
  EXPECT_EQ(u_.line_failed, 0);
  stop = true;
  talker.join();
}

TEST_F(DeviceLine, LostDeviceIsTold) {
  pty_close(&master_);
  EXPECT_EQ(Send_Dongle_Command(&u_, "ATE0", nullptr, 3), 0);
  EXPECT_EQ(u_.line_failed, 1);
  // Reopening gives up after its tries: the device does not come back (and
  // its name, which another pseudo-terminal may take over, is gone).
  copy_text(u_.port_path, "/dev/qx5_no_such_port");
  u_.limits.reopen_tries = 2;
  u_.limits.reopen_delay_ms = 1;
  EXPECT_EQ(Reopen_Dongle_Port(&u_), 0);
  EXPECT_EQ(u_.port_handle, -1);
}

}  // namespace
