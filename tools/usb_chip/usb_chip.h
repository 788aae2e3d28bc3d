#pragma once
// A stand-in for libusb-1.0 with USB serial chips on its bus, for judging
// code that reaches the chips through libftdi1: the library stays real and
// this takes libusb's place under it (a program links this shared library,
// whose libusb calls come first in symbol lookup).
//
// Only the calls libftdi1 makes exist. Each one behaves as libusb documents
// it, and the chip behind it as the chip's documents describe an FT232R on a
// full-speed bus:
// - every bulk IN packet starts with two modem-status bytes and holds at
//   most 64 bytes;
// - the chip sends a full packet as soon as it holds 62 bytes; otherwise,
//   when its latency timer runs out (counted from its last packet), a short
//   one with the status bytes and whatever it holds (possibly nothing);
// - it sends only while an IN transfer is pending; a transfer ends on a
//   short packet or a full buffer, and one whose time-out passes first
//   returns LIBUSB_ERROR_TIMEOUT with what arrived in *transferred;
// - bytes cross the serial line both ways at the baud rate the host set
//   (decoded from the divisor of the set-baud request), start, data, parity
//   and stop bits each a bit time;
// - an OUT transfer returns once all but the chip's 128-byte transmit
//   buffer went out on the line;
// - the purge requests empty the chip's buffers (value 1 what waits for the
//   line, 2 what waits for the host, 0 both);
// - once unplugged, every call on the chip gives LIBUSB_ERROR_NO_DEVICE and
//   it leaves the device list.
// Time is the monotonic clock. The device on the chip's serial line is a
// peer; it is called with the bus lock held, so it must not call back.
#include <cstddef>
#include <cstdint>
#include <string>

struct USB_CHIP_PEER {
  void* ctx = nullptr;
  // Bytes that arrived from the chip's transmit line.
  void (*input)(void* ctx, const uint8_t* data, size_t n) = nullptr;
  // Up to cap bytes the device puts on the line now.
  size_t (*take)(void* ctx, uint8_t* buf, size_t cap) = nullptr;
};

struct USB_CHIP_CONFIG {
  std::string manufacturer = "FTDI";
  std::string description = "QX5 RF module";
  std::string serial = "QX5RF001";
};

// What the host set and what the chip did, since it was plugged in.
struct USB_CHIP_STATE {
  bool plugged = false;
  bool open = false;  // some handle holds it
  uint32_t baud = 9600;
  int bits_per_char = 10;  // on the line: start, data, parity, stop
  int latency_ms = 16;
  std::string bit_modes;  // "mask/mode " for each set-bit-mode request
  int resets = 0;
  int purges_to_line = 0;  // value 1: what waits for the line
  int purges_to_host = 0;  // value 2: what waits for the host
  uint64_t in_transfers = 0;
  uint64_t in_timeouts = 0;            // of them, ended by their time-out
  uint64_t in_timeouts_with_data = 0;  // ... after data had arrived
  uint64_t in_failed = 0;              // ... by usb_chip_fail_in's error
  uint64_t bytes_to_host = 0;          // data bytes in IN packets
  uint64_t bytes_from_host = 0;
};

// Puts a chip on the bus (at the end of the device list); its id.
int usb_chip_plug(const USB_CHIP_CONFIG& config, const USB_CHIP_PEER& peer);
// Takes the chip off the bus: pending and later calls on it fail with
// LIBUSB_ERROR_NO_DEVICE.
void usb_chip_unplug(int id);
// A hung chip (true): it stops sending packets, so pending IN transfers run
// into their time-outs; false makes it send again, what it held included.
void usb_chip_stall(int id, bool stalled);
// libusb's code of an input/output error (LIBUSB_ERROR_IO): a bus hiccup.
constexpr int kUsbChipErrorIo = -1;
// One IN transfer fails with error (a libusb error code): the one pending now, else the next one, at once, with
// what it had collected counted in *transferred. What the chip still holds
// goes out in later transfers; the chip stays on the bus.
void usb_chip_fail_in(int id, int error);
USB_CHIP_STATE usb_chip_state(int id);
// Unplugs every chip and forgets them.
void usb_chip_clear();
// Calls made on this stand-in since the process started (a program that
// reached the real libusb would show none).
uint64_t usb_chip_calls();
