#pragma once
// The glove as the host sees it: four modules, the answers they give to the
// host's records, and the data they send. Independent of the transport: a
// transport turns its bytes into (module, tag byte, payload) and frames the
// answer records back (wired_device.h; the radio dongle and Bluetooth LE
// carry the same records in the radio form of glove_frames.h).
//
// Modules: 0 the hand module (kind 5: central and finger sensors, battery),
// 1 the central module with the finger actuators and infrared (kind 6 when it
// sends its own orientation, 0x106 when raw), 2 the wrist module and 3 the
// shoulder module (kind 3). Version words: kind in the upper 16 bits,
// firmware in the lower. Identifiers: the glove's address in the upper 48
// bits (first byte highest), the module number in the lower 16.
//
// Answers:
//   scan request (4)         a scan response (5) of that module; module 0
//                            adds the six finger chip codes
//   actuator program (6)     an acknowledgement (7) of that module; the
//                            program is read as register writes and every
//                            actuator started is remembered (VIBRATION)
//   infrared pattern (36)    an infrared acknowledgement (37) carrying the
//                            pattern's index byte
//   data request (21),       data: module 0 the hand records, modules 2 and
//   poll (11)                3 their arm record; module 1 sends none.
//                            While streaming (the default) these start or
//                            keep up the stream instead of being answered
//   end (3)                  the stream stops
//   keep-alive (23), infrared select (34), central rate (42): no answer
// Every record the host sent is remembered (HOST_RECORD), answered or not,
// and every actuator started (VIBRATION), unless keep_log is 0.
// The stream stops on its own when the host has sent nothing for
// watchdog_s seconds.
#include <cstdint>
#include <vector>

#include "glove_frames.h"
#include "glove_sim.h"

namespace glove_sim {

constexpr int kGloveModules = 4;

struct GLOVE_MODULE {
  uint8_t present = 0;
  uint32_t version = 0;
  uint64_t id = 0;
};

struct HOST_RECORD {
  double t = 0;
  int module = -1;  // -1: addressed to no module of this glove
  uint8_t tag = 0;
  std::vector<uint8_t> payload;
};

// An actuator started by a program: its pattern register (register 4) as
// last written, then register 12 set to 1.
struct VIBRATION {
  double t = 0;
  int module = 0;
  int actuator = 0;  // 0 .. 7 (address byte / 32)
  std::vector<uint8_t> pattern;
};

struct GLOVE_DEVICE {
  GLOVE_SIM* sim = nullptr;
  GLOVE_MODULE module[kGloveModules];
  uint8_t answer_polls = 0;  // 1: answer each data request and poll, no stream
  uint8_t keep_log = 1;      // 0: remember nothing (a glove that serves for hours)
  double watchdog_s = 1.0;
  uint8_t streaming = 0;
  double last_host_t = 0;
  std::vector<HOST_RECORD> received;
  std::vector<VIBRATION> vibrations;
  uint8_t pattern[kGloveModules][8][8] = {};
  uint8_t pattern_len[kGloveModules][8] = {};
};

void glove_device_init(GLOVE_DEVICE* dev, GLOVE_SIM* sim);

// A record from the host for module m at time t: rec is the tag byte (its
// sub-device bits are ignored here) followed by the payload. The answer
// records are written to out; returns their number.
int glove_device_receive(GLOVE_DEVICE* dev, double t, int m, const uint8_t* rec, int n,
                         GLOVE_RECORD* out, int cap);

// Whether the stream runs at time t (the watchdog is applied here).
bool glove_device_streaming(GLOVE_DEVICE* dev, double t);

// Advances the glove to t and writes the data module m sends (module 0 up to
// 8 records, modules 2 and 3 one, others none). Returns the count.
int glove_device_data(GLOVE_DEVICE* dev, double t, int m, GLOVE_RECORD* out, int cap);
// One frame of the stream: module 0's records, then the arm records.
int glove_device_frame(GLOVE_DEVICE* dev, double t, GLOVE_RECORD* out, int cap);

// Finger an actuator of the finger module drives: 0 thumb .. 4 little, -1
// none. Left hand: actuator 4 - finger; right hand: actuator (finger + 4)
// mod 5; manga: actuator 0 for all.
int glove_actuator_finger(int hand_kind, int actuator);

}  // namespace glove_sim
