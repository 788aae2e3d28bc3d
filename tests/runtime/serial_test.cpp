// Serial ports over a real pseudo-terminal: the same kernel paths (open,
// exclusive mode, raw line discipline, poll) that a USB serial device takes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty.h"
#include "serial.h"
#include "support/pty_io.h"

namespace {

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pty_open(&master_, slave_, sizeof slave_), 0); }
  void TearDown() override {
    serial_close(&fd_);
    pty_close(&master_);
  }
  int master_ = -1;
  char slave_[128] = {};
  int fd_ = -1;
};

TEST(SerialNames, MapToDevicePaths) {
  struct Case {
    const char* name;
    int status;
    const char* path;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", kSerialOk, "/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-x-if00", kSerialOk, "/dev/serial/by-id/usb-x-if00"},
      {"ttyACM0", kSerialOk, "/dev/ttyACM0"},
      {"serial/by-id/usb-x", kSerialOk, "/dev/serial/by-id/usb-x"},
      {"\\\\.\\ttyACM1", kSerialOk, "/dev/ttyACM1"},
      {"COM", kSerialOk, "/dev/COM"},
      {"COMX", kSerialOk, "/dev/COMX"},
      {"COM7", kSerialComName, ""},
      {"com12", kSerialComName, ""},
      {"\\\\.\\COM12", kSerialComName, ""},
      {"", kSerialBadName, ""},
      {"\\\\.\\", kSerialBadName, ""},
  };
  for (const Case& c : cases) {
    char path[64] = "junk";
    EXPECT_EQ(serial_device_path(c.name, path, sizeof path), c.status) << c.name;
    EXPECT_STREQ(path, c.path) << c.name;
  }
  char small[8] = {};
  EXPECT_EQ(serial_device_path("ttyUSB0", small, sizeof small), kSerialBadName);
  EXPECT_STREQ(small, "");
}

TEST(SerialOpen, RefusesWhatIsNoSerialDevice) {
  int fd = 123;
  EXPECT_EQ(serial_open("COM3", 2000000, &fd), kSerialComName);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(serial_open("/dev/qx5-no-such-tty", 2000000, &fd), kSerialNotFound);
  EXPECT_EQ(fd, -1);

  char file[] = "/tmp/qx5_serial_file_XXXXXX";
  const int tmp = mkstemp(file);
  ASSERT_GE(tmp, 0);
  close(tmp);
  EXPECT_EQ(serial_open(file, 2000000, &fd), kSerialNotTty);
  EXPECT_EQ(fd, -1);
  unlink(file);

  // A character device that is no terminal.
  EXPECT_EQ(serial_open("/dev/null", 2000000, &fd), kSerialNotTty);
  EXPECT_EQ(fd, -1);
}

TEST_F(SerialPty, OpensAtTheUsersRates) {
  // 2,000,000 (COM link, connector), 921,600 (updater) and a rate outside
  // the standard table; a pseudo-terminal takes them all.
  for (int baud : {2000000, 921600, 250000}) {
    ASSERT_EQ(serial_open(slave_, baud, &fd_), kSerialOk) << baud;
    EXPECT_GE(fd_, 0);
    serial_close(&fd_);
    EXPECT_EQ(fd_, -1);
  }
  EXPECT_EQ(serial_open(slave_, 0, &fd_), kSerialSettings);
  EXPECT_EQ(fd_, -1);
}

TEST_F(SerialPty, MovesEveryByteUnchanged) {
  ASSERT_EQ(serial_open(slave_, 2000000, &fd_), kSerialOk);
  // Bytes a cooked line discipline would translate, swallow or act on:
  // CR, LF, NUL, ^C, ^D, ^Q/^S (flow control), ^Z, DEL, 0xFF.
  const uint8_t bytes[] = {'\r', '\n', 0x00, 0x03, 0x04, 0x11, 0x13, 0x1a, 0x7f, 0xff, 'A', '\r'};
  ASSERT_EQ(write(master_, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  uint8_t got[32] = {};
  int n = 0;
  while (n < static_cast<int>(sizeof bytes)) {
    const int r = serial_read(fd_, got + n, static_cast<int>(sizeof got) - n, 2000);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(n, static_cast<int>(sizeof bytes));
  EXPECT_EQ(memcmp(got, bytes, sizeof bytes), 0);

  EXPECT_EQ(serial_write(fd_, bytes, sizeof bytes, 100), static_cast<int>(sizeof bytes));
  const std::string back = Read_Master(master_, sizeof bytes);
  EXPECT_EQ(back, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

TEST_F(SerialPty, ReadTimesOutAndSeesHangUp) {
  ASSERT_EQ(serial_open(slave_, 2000000, &fd_), kSerialOk);
  uint8_t b[4];
  EXPECT_EQ(serial_read(fd_, b, sizeof b, 20), 0);
  EXPECT_EQ(serial_read(fd_, b, sizeof b, 0), 0);
  ASSERT_EQ(write(master_, "xy", 2), 2);
  EXPECT_EQ(serial_read(fd_, b, 1, 1000), 1);
  EXPECT_EQ(b[0], 'x');
  EXPECT_EQ(serial_read(fd_, b, sizeof b, 1000), 1);
  EXPECT_EQ(b[0], 'y');
  pty_close(&master_);
  EXPECT_EQ(serial_read(fd_, b, sizeof b, 1000), -1);
  EXPECT_EQ(serial_write(fd_, b, 1, 100), -1);
}

TEST_F(SerialPty, OpenIsExclusiveUntilClosed) {
  ASSERT_EQ(serial_open(slave_, 2000000, &fd_), kSerialOk);

  // The exclusive-mode flag is set on the terminal.
  int excl = 0;
  ASSERT_EQ(ioctl(fd_, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1);

  // A second open through the seam fails, for root as well (the flock).
  int second = 77;
  EXPECT_EQ(serial_open(slave_, 2000000, &second), kSerialBusy);
  EXPECT_EQ(second, -1);

  // Any other open of the device fails with EBUSY for a process without
  // CAP_SYS_ADMIN; root is let past TIOCEXCL by the kernel, so as root the
  // check runs in a child that gave up root first.
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(slave_, 0666), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const int fd = open(slave_, O_RDWR | O_NOCTTY | O_NONBLOCK);
      _exit(fd < 0 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unprivileged open got past exclusive mode";
  } else {
    errno = 0;
    const int fd = open(slave_, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EBUSY);
    if (fd >= 0) close(fd);
  }

  // Closing releases it: the port opens again, and a second close is harmless.
  serial_close(&fd_);
  EXPECT_EQ(fd_, -1);
  serial_close(&fd_);
  ASSERT_EQ(serial_open(slave_, 921600, &fd_), kSerialOk);
}

}  // namespace
