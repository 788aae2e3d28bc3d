#pragma once
// The radio dongle on a byte stream: text command lines in (each ended by
// CR; LF is ignored), answer lines out (each ended by CR LF), and the "RB"
// data exchange with the glove it is connected to. Several simulated gloves
// can be in range at once; each is heard by a scan.
//
// Commands:
//   "AT"                    "OK"
//   "ATE0"                  "OK", and lines are no longer echoed (echoed
//                           with CR LF from power-on until then)
//   "ATI"                   "VORTA %08x" (kind 4 in the upper 16 bits,
//                           firmware in the lower), then "OK"
//   "SCAN ch ms"            one line per glove in range (channel 37..39):
//                           "MAC=.. UUID=.. DEVICE=QX5 NAME=.. FLAGS=..
//                           RSSI=.. BATTERY=.. FW=.. TYPE=..", the address
//                           last byte first; then "OK"
//   "SET_RF ..", "SET_CH ..", "SET_TM .."   "OK"
//   "CONNECT mac", "ATTACH mac"   "OK" when a glove in range has that
//                           address (either byte order), else "ERROR";
//                           the dongle keeps every glove it was connected
//                           to, and an addressed "RB" reaches the one named
//   "RB n" + n raw bytes    the bytes are the host's radio records for the
//                           connected glove; the answer is one block: a
//                           length byte L and L bytes, the glove's answer
//                           records and its current frame (L = 0 when no
//                           glove is connected); when the n bytes start
//                           with the glove's address (last byte first)
//                           and the check byte (XOR of the address and the
//                           records), the answer is the radio link's frame:
//                           L, the address (first byte first), a spare
//                           byte, the link status records (tag 9 of 8
//                           bytes, tag 8 of 2), the records and a check
//                           byte (XOR of the bytes after L)
//   "BTX a n" + n raw bytes with btx_echo set: "BRX a n" CR and the same n
//                           bytes back, as a radio target that echoes
//                           would answer (a test rig for blocks of any
//                           length); without it "ERROR"
//   anything else           "ERROR"
// A glove out of range (silent) is heard by no scan, "CONNECT" and "ATTACH"
// to it answer "ERROR", and an exchange with it gets an empty block (L = 0).
// Answers are ready at once (a dongle without latency); a scan answers at
// once too, whatever its time. A timed dongle (DONGLE_CONFIG::timed) takes
// the time a radio does: its scan answers after the scan's time, and a
// "CONNECT" or "ATTACH" to a glove out of range after connect_ms; the
// answers of what comes meanwhile follow them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glove_device.h"
#include "glove_sim.h"

namespace glove_sim {

struct DONGLE_CONFIG {
  uint16_t kind = 4;
  uint16_t firmware = 0x0105;
  bool btx_echo = false;
  bool timed = false;
  // Every late_every-th "RB" answer (0: none) comes kLateAnswerMs late, as
  // a radio exchange that needed its retries does; the answers to what
  // comes meanwhile follow it.
  int late_every = 0;
  // How long a timed dongle tries to reach a glove out of range.
  int connect_ms = 500;
};

constexpr int kLateAnswerMs = 120;


struct HEARD_GLOVE {
  GLOVE_SIM sim;
  GLOVE_DEVICE device;
  std::string name;
  int rssi = -60;
  std::string flags = "06";
  // Out of range: the glove goes on moving and sending, but the dongle
  // hears nothing of it.
  uint8_t silent = 0;
};

struct RADIO_DONGLE {
  DONGLE_CONFIG cfg;
  std::vector<std::unique_ptr<HEARD_GLOVE>> gloves;
  uint64_t start_us = 0;
  uint8_t echo = 1;
  char line[201] = {};
  int line_len = 0;
  int rb_need = 0;  // raw bytes of an "RB" (or an echoed "BTX") still to come
  int btx_target = -1;  // the echoed "BTX" being received, -1 an "RB"
  std::vector<uint8_t> rb;
  int connected = -1;  // index into gloves
  std::vector<int> attached;  // every glove connected or attached so far
  std::vector<uint8_t> out;
  size_t out_pos = 0;
  // A timed dongle's answers from out[held_from] on wait until held_until
  // (microtime; 0: nothing is held).
  uint64_t held_until = 0;
  size_t held_from = 0;
  // Every command line received, kept only when a test asks (keep_log 1):
  // a dongle that serves a streaming glove for hours would hold them all.
  uint8_t keep_log = 0;
  std::vector<std::string> commands;
  uint64_t rb_exchanges = 0;
  // "CONNECT" and "ATTACH" to a glove out of range so far.
  uint64_t missed_connects = 0;
};

void radio_dongle_init(RADIO_DONGLE* d, const DONGLE_CONFIG& cfg, uint64_t now_us);
// Puts a glove in range; returns its index.
int radio_dongle_add_glove(RADIO_DONGLE* d, const GLOVE_CONFIG& cfg, const char* name, int rssi);
void radio_dongle_input(RADIO_DONGLE* d, const uint8_t* data, size_t n, uint64_t now_us);
// Bytes ready to be read; a timed dongle's answers whose time has come are
// released first.
size_t radio_dongle_pending(RADIO_DONGLE* d);
// Copies and consumes up to cap pending bytes.
size_t radio_dongle_take(RADIO_DONGLE* d, uint8_t* buf, size_t cap);
// One step of serving the dongle on the master side of a pseudo-terminal
// (non-blocking), as wired_device_serve_fd does for the wired device.
int radio_dongle_serve_fd(RADIO_DONGLE* d, int fd, int timeout_ms, bool* host_gone);

// The dongle behind the simulated FTDI bus with the given description. The
// dongle must outlive the registration; calls reach it one at a time.
int radio_dongle_attach_ftdi(RADIO_DONGLE* d, const char* description);

// "glove_sim dongle ..." (radio_dongle_main.cpp).
int radio_dongle_main(int argc, char** argv);

}  // namespace glove_sim
