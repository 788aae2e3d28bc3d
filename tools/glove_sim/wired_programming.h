#pragma once
// The programming side of the glove's wired USB device: what the firmware
// updater talks to. It answers on the wired device's line (wired_device.h),
// by chain position (the module at a position as wired_module_at gives it):
//
//   "UPTIME n"      "UPTIME_RESP n MS": the device's time in milliseconds
//   "PROG p HEX"    one upload record (address LE32, checksum LE16, 64 data
//   "prog p hex"    bytes) as 140 hex digits: "PROG_RESP p HEX" echoing the
//                   digits in upper case once the checksum holds, else
//                   "ERROR". The lower-case form at address 0xFF00 (0x1FF00
//                   for a module of kind 0x506) with data 01 t sets the glove
//                   type t of that position.
//   "APPLY p"       activates what the records of position p hold, read from
//                   the module's address base (0x20000 for kinds 0x506 and
//                   0x505, else 0x10000): an image of the module's own kind
//                   sets its firmware version; a glove image (kind 5 or
//                   0x505) sets the version of the glove module behind it
//                   (the next position) and brings it back when it was dead;
//                   any other image is kept as a part by kind. Answers
//                   "APPLY_RESP p 1", or "APPLY_RESP p 0" when nothing or no
//                   usable image was staged.
//   "RESET p"       "OK"; the module at p does not answer "SCAN" for
//                   reset_down_s seconds (for ever with never_back), and with
//                   replug_on_reset the device asks its transport to leave
//                   and come back under another port name.
//   "SCAN p"        "ERROR" while the module at p is dead or away after a
//                   reset; otherwise the wired device's own answer.
//
// Failures to inject: no answer (silent) or "ERROR" (error) for the next n
// commands of a word (-1: every one), a device that leaves its transport
// instead of answering the next n commands of a word (leave_on), answers to
// "APPLY" that are a plain "OK", and "PROG_RESP" answers that echo other
// digits.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace glove_sim {

struct WIRED_DEVICE;

constexpr int kProgPositions = 8;

struct WIRED_PROGRAMMING {
  // ---- failures and delays to inject ----
  std::map<std::string, int> silent;  // command word (upper case) -> commands left unanswered
  std::map<std::string, int> error;   // command word -> commands answered "ERROR"
  std::map<std::string, int> leave_on;  // command word -> commands that make the device leave unanswered
  int apply_status = 1;               // status of an "APPLY" of a usable image (0 refuses)
  int apply_plain_ok = 0;             // the next n "APPLY" answers are a plain "OK"
  int prog_wrong_echo = 0;            // the next n "PROG_RESP" echo other digits
  double reset_down_s = 2.0;
  uint8_t never_back = 0;
  uint8_t replug_on_reset = 0;
  uint8_t dead[kProgPositions] = {};  // the module at that position does not answer "SCAN"

  // ---- what the device went through ----
  std::map<uint32_t, std::array<uint8_t, 64>> staged[kProgPositions];  // records by address
  double down_until[kProgPositions] = {};
  uint8_t gone[kProgPositions] = {};
  int glove_type[kProgPositions] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::map<uint32_t, uint32_t> parts;  // part kind -> version activated
  int records = 0;                     // "PROG" records taken
  int applies = 0;                     // images activated
  int resets = 0;
  uint8_t replug_pending = 0;          // the transport is to leave and come back
};

// Serves a command line of the programming side, or an injected failure of
// any command. True when the line was dealt with; false leaves it to the
// wired device.
bool wired_programming_line(WIRED_DEVICE* dev, const char* line, double t);

}  // namespace glove_sim
