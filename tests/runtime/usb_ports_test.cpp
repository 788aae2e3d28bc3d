// USB serial device search over a fake sysfs tree laid out like the
// kernel's: class links into /sys/devices, a "device" link from each tty to
// its parent, and the USB device a few levels above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_sysfs.h"
#include "support/files.h"
#include "text.h"
#include "usb_ports.h"

namespace fs = std::filesystem;

namespace {

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    root_ = temp_.path;
    const fs::path hub = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
    Sysfs_Attr(hub, "idVendor", "1d6b");
    Sysfs_Attr(hub, "idProduct", "0002");

    // CDC ACM: device link to the interface, the USB device one above.
    acm(hub / "1-2", "319e", "0301", "0100", "QX5-00017", "ttyACM0");
    acm(hub / "1-4", "319e", "0301", nullptr, nullptr, "ttyACM10");
    acm(hub / "1-5", "1a86", "7523", "0264", nullptr, "ttyACM2");

    // USB serial converter: device link to the port, two levels below.
    const fs::path ftdi = hub / "1-3";
    Sysfs_Attr(ftdi, "idVendor", "0403");
    Sysfs_Attr(ftdi, "idProduct", "6001");
    Sysfs_Attr(ftdi, "bcdDevice", "0600");
    const fs::path port = ftdi / "1-3:1.0/ttyUSB0";
    tty(port / "tty/ttyUSB0", "../../../ttyUSB0", "ttyUSB0");

    // Not USB: a platform UART and a virtual console.
    const fs::path uart = root_ / "devices/platform/serial8250";
    fs::create_directories(uart);
    tty(uart / "tty/ttyS0", "../../../serial8250", "ttyS0");
    const fs::path vt = root_ / "devices/virtual/tty/tty0";
    fs::create_directories(vt);
    fs::create_directory_symlink(fs::relative(vt, root_ / "class/tty"), root_ / "class/tty/tty0");
    // A device link that leaves the tree must not be followed out of it.
    const fs::path stray = root_ / "devices/virtual/tty/ttyX9";
    fs::create_directories(stray);
    fs::create_directory_symlink("/", stray / "device");
    fs::create_directory_symlink(fs::relative(stray, root_ / "class/tty"),
                                 root_ / "class/tty/ttyX9");
  }

  void acm(const fs::path& dev, const char* vid, const char* pid, const char* rev,
           const char* serial, const char* name) {
    Sysfs_Acm(root_, dev, vid, pid, rev, serial, name);
  }
  void tty(const fs::path& dir, const std::string& device_target, const char* name) {
    Sysfs_Tty(root_, dir, device_target, name);
  }

  TempDir temp_{"qx5_sysfs"};
  fs::path root_;
};

TEST_F(FakeSysfs, ListsUsbSerialDevicesInNaturalOrder) {
  USB_SERIAL_PORT ports[8];
  ASSERT_EQ(usb_serial_ports(root_.c_str(), ports, 8), 4);
  struct Want {
    const char* path;
    const char* hwid;
    const char* serial;
    uint16_t vid, pid;
  };
  const Want want[] = {
      {"/dev/ttyACM0", "USB\\VID_319E&PID_0301&REV_0100", "QX5-00017", 0x319e, 0x0301},
      {"/dev/ttyACM2", "USB\\VID_1A86&PID_7523&REV_0264", "", 0x1a86, 0x7523},
      {"/dev/ttyACM10", "USB\\VID_319E&PID_0301", "", 0x319e, 0x0301},
      {"/dev/ttyUSB0", "USB\\VID_0403&PID_6001&REV_0600", "", 0x0403, 0x6001},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(ports[i].port_path, want[i].path) << i;
    EXPECT_STREQ(ports[i].hardware_id, want[i].hwid) << i;
    EXPECT_STREQ(ports[i].serial, want[i].serial) << i;
    EXPECT_EQ(ports[i].vendor_id, want[i].vid) << i;
    EXPECT_EQ(ports[i].product_id, want[i].pid) << i;
  }
  // The device search's prefix match, as it compares ids.
  EXPECT_TRUE(text_starts_nocase(ports[0].hardware_id, "USB\\VID_319E&PID_0301"));
  EXPECT_TRUE(text_starts_nocase(ports[2].hardware_id, "usb\\vid_319e&pid_0301"));
  EXPECT_FALSE(text_starts_nocase(ports[1].hardware_id, "USB\\VID_319E&PID_0301"));
}

TEST_F(FakeSysfs, StoresOnlyWhatTheCallerHasRoomFor) {
  USB_SERIAL_PORT ports[3];
  ports[2].vendor_id = 0xbeef;
  EXPECT_EQ(usb_serial_ports(root_.c_str(), ports, 2), 4);
  EXPECT_STREQ(ports[1].port_path, "/dev/ttyACM2");
  EXPECT_EQ(ports[2].vendor_id, 0xbeef);
  EXPECT_EQ(usb_serial_ports(root_.c_str(), nullptr, 0), 4);
}

TEST_F(FakeSysfs, ByIndex) {
  USB_SERIAL_PORT p;
  EXPECT_EQ(usb_serial_port_at(root_.c_str(), 0, &p), 1);
  EXPECT_STREQ(p.port_path, "/dev/ttyACM0");
  EXPECT_EQ(usb_serial_port_at(root_.c_str(), 3, &p), 1);
  EXPECT_STREQ(p.port_path, "/dev/ttyUSB0");
  EXPECT_EQ(usb_serial_port_at(root_.c_str(), 4, &p), -1);
  EXPECT_EQ(usb_serial_port_at(root_.c_str(), -1, &p), -1);
  EXPECT_EQ(usb_serial_port_at((root_ / "nowhere").c_str(), 0, &p), -1);
  EXPECT_EQ(usb_serial_ports((root_ / "nowhere").c_str(), &p, 1), -1);
}

TEST_F(FakeSysfs, ConcurrentSearchesKeepTheirOwnResults) {
  // Each search writes only its caller's storage: searches on several
  // threads at once all see the whole, correct list.
  constexpr int kThreads = 4;
  std::vector<std::vector<USB_SERIAL_PORT>> results(kThreads, std::vector<USB_SERIAL_PORT>(8));
  std::vector<int> counts(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) counts[t] = usb_serial_ports(root_.c_str(), results[t].data(), 8);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(counts[t], 4);
    EXPECT_STREQ(results[t][0].hardware_id, "USB\\VID_319E&PID_0301&REV_0100");
    EXPECT_STREQ(results[t][3].port_path, "/dev/ttyUSB0");
  }
}

TEST(UsbPorts, RealSysfsCanBeListed) {
  // Whatever is plugged in here, the walk of the real tree must work.
  EXPECT_GE(usb_serial_ports(nullptr, nullptr, 0), 0);
}

}  // namespace
