#pragma once
// A stand-in for the few libftdi1 calls the USB backend of the ftdi seam
// makes, linked into a test program in place of the library. One chip at a
// time sits on its bus; what its reads return is what the library returns:
// bytes, 0 (a status-only packet: nothing yet), a libusb time-out after the
// context's read time-out, or a libusb error once the chip is gone. Its read
// takes the library's own course: it goes on transferring until it has the
// size asked for, and a transfer that times out after an earlier one brought
// bytes returns the time-out, those bytes lost.
#include <cstdint>
#include <string>

struct FAKE_CHIP {
  std::string description = "QX5 RF module";
  // How an empty read ends: true a LIBUSB_ERROR_TIMEOUT after
  // usb_read_timeout ms, false a 0 after about a millisecond.
  bool timeout_when_empty = true;
  // A command line (CR-ended) the chip answers, the answer and its delay.
  std::string command;
  std::string answer;
  int answer_delay_ms = 0;
};

// Puts the chip on the fake bus (replacing any) with nothing to send.
void fake_ftdi_plug(const FAKE_CHIP& chip);
// Bytes the chip sends after delay_ms.
void fake_ftdi_send(const std::string& bytes, int delay_ms);
// From now every read and write fails with this libusb status (the chip was
// unplugged: LIBUSB_ERROR_NO_DEVICE).
void fake_ftdi_fail(int libusb_status);
// What the host wrote.
std::string fake_ftdi_written();

struct FAKE_SETTINGS {
  int baud = 0;
  int bits = -1, stop_bits = -1, parity = -1;  // the library's enum values
  int latency = -1;
  std::string bit_modes;  // "mask/mode " for each bit mode set, in order
  int resets = 0;
  int flushes = 0;
};
FAKE_SETTINGS fake_ftdi_settings();
