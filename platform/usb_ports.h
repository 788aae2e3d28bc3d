#pragma once
// USB serial devices present on the system, found through sysfs: every
// /sys/class/tty/<name> whose "device" link leads to a USB device (an
// ancestor directory holding idVendor and idProduct). Each is reported with
// the device path to open (/dev/<name>) and a hardware id in the form the
// device search matches by prefix:
//   "USB\VID_319E&PID_0301&REV_0100"   (upper-case hex; "&REV_xxxx" only
//                                       when the device reports bcdDevice)
// The list is ordered by tty name in natural order (ttyACM2 before ttyACM10,
// ttyACM* before ttyUSB*), so a device index is stable while the same
// devices stay plugged in.
//
// Results go only into storage the caller owns, so any number of threads
// may search at the same time.
#include <cstddef>
#include <cstdint>

struct USB_SERIAL_PORT {
  char port_path[128] = {};    // "/dev/ttyACM0"
  char hardware_id[64] = {};   // "USB\VID_319E&PID_0301&REV_0100"
  char serial[128] = {};       // the device's serial number text, empty when it has none
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// Default sysfs mount point; tests pass the root of a fake tree instead.
constexpr const char* kSysfsRoot = "/sys";

// Lists the USB serial devices under sysfs_root (null: kSysfsRoot) into
// ports[0..cap). Returns the number of devices present (which may be more
// than cap: only the first cap are stored), or -1 when the tty class cannot
// be read.
int usb_serial_ports(const char* sysfs_root, USB_SERIAL_PORT* ports, int cap);

// The device of the given index in that order: 1 when it exists (*port
// filled), -1 when there is none of that index or the list cannot be had.
int usb_serial_port_at(const char* sysfs_root, int index, USB_SERIAL_PORT* port);
