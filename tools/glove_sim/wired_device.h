#pragma once
// The glove's wired USB device on a byte stream: text command lines in (each
// ended by CR; LF is ignored), answer lines out (each ended by CR LF), "BTX"
// records in and "BRX" blocks out. The transport is the caller's: it feeds
// the bytes it read to wired_device_input, calls wired_device_tick as time
// passes, and writes what wired_device_pending holds (the program puts this
// on a pseudo-terminal; tests call the functions directly).
//
// Commands:
//   "AT"             "OK"
//   "ATE0"           "OK", and command lines are no longer echoed (they are
//                    echoed, with CR LF, from power-on until then)
//   "ATI"            "VORTA %08x" (device kind in the upper 16 bits,
//                    firmware in the lower), then "OK"
//   "SCAN n"         "SCAN_RESP n %08x %016llx": the module at chain
//                    position n, its version word with the four bytes in
//                    memory order (the kind lands in hex digits 5 and 6),
//                    and its identifier; "ERROR" for an empty position
//   "DEVICE n"       "DEVICE_RESP %f %f %f %d": battery level in percent,
//                    battery and supply voltage in mV, hand kind (1 left,
//                    2 right, 3 manga); "ERROR" for an empty position
//   "POWER n xx"     "POWER n XX", then "OK" ("ERROR" for an empty position)
//   "UPTIME", "PROG", "APPLY", "RESET" and failures to inject: the
//                    programming side (wired_programming.h), when prog is set
//   "BTX a n"        then exactly n raw bytes: one record, tag byte first,
//                    for the module at chain position a; no answer line.
//                    The glove's answers come back as blocks
//   anything else    "ERROR"
// A received block is "BRX a n" CR and then n raw bytes (tag byte first).
//
// Chain positions: the modules sit at positions top - m, top being the
// highest position (3 with wrist and shoulder modules, 2 with the wrist
// only, 1 with neither), so the hand module is at the top and the shoulder
// module, when fitted, at 0.
//
// Data: with rate_hz above 0 the glove streams a frame (module 0's records
// and the arm records) every 1 / rate_hz s while the host keeps asking
// (glove_device.h); a frame is skipped while more than backlog_limit bytes
// wait to be read, as a device whose buffer is full drops data (the running
// counters and sums carry over). Answers and echoes are lost once more than
// 16 backlogs wait. With rate_hz 0 every data request and poll
// is answered with one set of data instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "glove_device.h"

namespace glove_sim {

struct WIRED_PROGRAMMING;

struct WIRED_CONFIG {
  uint16_t kind = 3;           // device kind reported by "ATI": 3 or 259
  uint16_t firmware = 0x0200;
  double rate_hz = 100;        // stream rate; 0 answers each request instead
  size_t backlog_limit = 4096;
  double btx_timeout_s = 0.1;  // a BTX whose bytes stop coming is dropped
};

struct WIRED_DEVICE {
  GLOVE_DEVICE* glove = nullptr;
  WIRED_CONFIG cfg;
  uint64_t start_us = 0;
  uint8_t echo = 1;
  char line[201] = {};
  int line_len = 0;
  // A BTX record being received.
  int raw_address = -1;
  int raw_need = 0;
  std::vector<uint8_t> raw;
  double raw_deadline = 0;
  // Bytes waiting for the transport.
  std::vector<uint8_t> out;
  size_t out_pos = 0;
  double next_frame_t = 0;
  uint64_t frames_sent = 0;
  uint64_t blocks_sent = 0;       // "BRX" blocks put out for the transport
  uint64_t block_bytes_sent = 0;  // and their bytes
  uint64_t frames_dropped = 0;
  std::vector<std::string> commands;  // every command line received (glove->keep_log)
  WIRED_PROGRAMMING* prog = nullptr;  // the programming side (wired_programming.h), when set
};

// now_us is the transport's clock; the glove's time starts there.
void wired_device_init(WIRED_DEVICE* dev, GLOVE_DEVICE* glove, const WIRED_CONFIG& cfg,
                       uint64_t now_us);
double wired_device_time(const WIRED_DEVICE* dev, uint64_t now_us);

void wired_device_input(WIRED_DEVICE* dev, const uint8_t* data, size_t n, uint64_t now_us);
// Streams a frame when one is due; drops a BTX record whose bytes stopped.
void wired_device_tick(WIRED_DEVICE* dev, uint64_t now_us);
// Time of the next frame on the transport's clock, or 0 when not streaming.
uint64_t wired_device_next_us(const WIRED_DEVICE* dev);

size_t wired_device_pending(const WIRED_DEVICE* dev);
const uint8_t* wired_device_pending_data(const WIRED_DEVICE* dev);
void wired_device_consume(WIRED_DEVICE* dev, size_t n);
// Copies and consumes up to cap pending bytes.
size_t wired_device_take(WIRED_DEVICE* dev, uint8_t* buf, size_t cap);
// The host closed the port: pending output and a half-received line or
// record are dropped, and the stream stops.
void wired_device_host_gone(WIRED_DEVICE* dev);
// One step of serving the device on fd, the master side of a pseudo-terminal
// (non-blocking): waits up to timeout_ms for input or room to write, feeds
// what it read and writes what is pending. *host_gone says whether no program
// has the device open; when that starts, wired_device_host_gone runs. Time
// and streaming stay with the caller (wired_device_tick). before_write (when
// given) runs with ctx just before bytes are written, for a caller that
// time-stamps what it sends. Returns 1 when it wrote, 0 when not, -1 when
// waiting failed.
int wired_device_serve_fd(WIRED_DEVICE* dev, int fd, int timeout_ms, bool* host_gone,
                          void (*before_write)(void* ctx) = nullptr, void* ctx = nullptr);

// Puts an answer line (CR LF added) out, unless the output is full.
void wired_device_answer(WIRED_DEVICE* dev, const char* text);

// Chain position of module m (-1 when not fitted) and module at a position.
int wired_address_of(const WIRED_DEVICE* dev, int m);
int wired_module_at(const WIRED_DEVICE* dev, int address);

}  // namespace glove_sim
