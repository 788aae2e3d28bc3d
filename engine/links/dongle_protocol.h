#pragma once
// The text protocol of the radio dongle and the glove's wired USB device:
// command lines, answer lines, and counted raw blocks announced by a line.
// The COM link of a processing instance, the connector's device exchange and
// the firmware updater all speak it through these functions, over a small
// byte stream (a serial port, the connector's USB serial chip, a test fake).
//
// Two line readers, because the programs differ:
//  - dongle_read_line (engine, connector): a line ends at CR, LF is dropped,
//    empty lines are skipped; gives up when the caller's time-out has passed.
//  - dongle_read_line_lf (updater): a line ends at LF, CR is dropped; gives
//    up at the first read that brings no byte within the port's time-out.
// Either way a line holds at most kDongleLineMax characters; a longer one is
// cut there and the rest comes as the next line.
//
// Blocks:
//  "RB n"      + n bytes   -> the dongle answers a length byte L and L bytes
//  "BTX t n"   + n bytes   -> the device answers nothing, or "BRX" blocks
//  "BRX a n"   + n bytes   (from the device, no line end after the bytes)
// The engine's and the connector's reader ends the "BRX" line at its CR, and
// the next byte already belongs to the block: a device sends "BRX a n", CR
// and the raw bytes (a LF after that CR would be read as the first byte).
// A received block becomes the record [a][n - 1][n bytes] that the frame
// decoder reads; n - 1 must fit one byte, so a record carries 1 to 256 bytes.
#include <cstddef>
#include <cstdint>

// Characters in one line; line buffers hold kDongleLineMax + 1.
constexpr int kDongleLineMax = 200;
// Most bytes one "BRX" block may announce: what a 1,024-byte record buffer
// holds behind its address and count bytes. A larger count is taken as
// garbage and none of the following bytes are consumed for it.
constexpr int kDongleBlockMax = 1022;
// Most bytes a record [address][count - 1][bytes] can carry.
constexpr int kDongleRecordBytesMax = 256;
// Most lines the updater's answer reader takes before the deciding one (and
// drops after an "ERROR"): a device that keeps talking cannot hold it.
constexpr int kDongleAnswerLinesMax = 1000;

enum DongleStatus {
  kDongleOk = 1,
  kDongleTimeout = 0,     // nothing (complete) within the time-out
  kDongleFailed = -1,     // a read or write of the device failed
  kDongleDropped = -2,    // a block that cannot be taken: bad count, or not all bytes came
  kDongleBadArg = -3      // the caller's buffer or record is unusable
};

// How an answer ended (positive), as the end-line rules classify a line.
enum DongleEnd {
  kDongleNotEnd = 0,
  kDongleEndOk = 1,     // "OK"
  kDongleEndResp = 2,   // a "RESP" line (engine, connector) / "<WORD>_RESP" (updater)
  kDongleEndError = 3   // "ERROR": the answer ends as a failure
};

// Bytes one read of the device may bring: a "BRX" line and the largest
// block behind it, with room for the next line.
constexpr int kDongleReadBuffer = 2048;

// A byte stream to a device. read waits at most timeout_ms for the first
// byte and returns the count read (> 0), 0 when none came, -1 on failure;
// write returns count when all bytes went out, anything else is a failure.
//
// The readers below take what the device has in one read and keep what
// they did not use in rx, so lines and block bytes come from one buffer:
// a stream keeps its place between calls and must live as long as the
// reading does (one stream per connection, not one per call).
struct DONGLE_STREAM {
  int (*read)(DONGLE_STREAM* s, uint8_t* buf, int cap, int timeout_ms) = nullptr;
  int (*write)(DONGLE_STREAM* s, const uint8_t* buf, int count) = nullptr;
  void* ctx = nullptr;        // the backend's own state
  int fd = -1;                // serial backend: the open port
  int port_timeout_ms = 15;   // how long one read of the port waits
  // 0: one byte a read, leaving the rest on the device, for a stream made
  // for one call only.
  uint8_t read_ahead = 1;
  int rx_pos = 0;             // next unused byte in rx
  int rx_len = 0;             // bytes in rx
  uint8_t rx[kDongleReadBuffer] = {};
};

// A stream over an open serial port (platform/serial.h); reads and writes
// wait at most port_timeout_ms each. Both threads of a full-duplex link may
// use streams over the same fd, one reading and one writing.
void dongle_stream_serial(DONGLE_STREAM* s, int fd, int port_timeout_ms);

// Bytes read from the device that no reader has taken yet.
int dongle_buffered(const DONGLE_STREAM* s);

// ---- lines ----

// Writes text unchanged and one CR. kDongleOk or kDongleFailed.
int dongle_write_line(DONGLE_STREAM* s, const char* text);

// Engine and connector line reader. Returns the line's length (1..200, also
// cut to cap - 1), kDongleTimeout when no complete line came within
// timeout_ms since the call began (a partial line is dropped), kDongleFailed
// on a failed read; a null stream has no device and gives kDongleTimeout.
// A line under way is finished, not cut by the time-out; time only runs out
// between reads that bring no character of a line.
int dongle_read_line(DONGLE_STREAM* s, char* line, size_t cap, int timeout_ms);

// Updater line reader. Returns the line's length (an empty line gives 0, as
// silence does), 0 when one read brought no byte within the port's time-out
// (a partial line is dropped), kDongleFailed on a failed read and on a device
// that sends more than 200 carriage returns within one line (each one is
// dropped; that many is a fault of the device, not a line end).
int dongle_read_line_lf(DONGLE_STREAM* s, char* line, size_t cap);

// ---- answers ----

// Engine and connector end-line rule: exactly "OK", exactly "ERROR", or a
// line containing "RESP" (pattern "%RESP%"). Returns a DongleEnd.
int dongle_end_line(const char* line);

// Updater end-line rule for an answer to `command`: the line's first word is
// "OK", "ERROR" or the command's first word followed by "_RESP", compared
// ignoring case. Returns a DongleEnd.
int dongle_end_line_updater(const char* line, const char* command);

// Called with every answer line as it comes; a non-zero return stops the
// reading (the reader then returns kDongleTimeout: no end line was seen).
using DONGLE_LINE_FN = int (*)(void* ctx, const char* line, int len);

// Engine and connector answer: reads lines, each with up to line_timeout_ms,
// until an end line, or until total_timeout_ms have passed since the call
// (checked between lines; below 0: no overall limit). Every line, the end
// line included, goes to on_line when it is set. Returns the DongleEnd of
// the end line, kDongleTimeout when none came, kDongleFailed on a failed read.
int dongle_read_answer(DONGLE_STREAM* s, int line_timeout_ms, int total_timeout_ms,
                       DONGLE_LINE_FN on_line, void* ctx);

// Updater answer to `command`, after it was written: waits through up to
// silent_reads silent reads in a row for a non-empty line (the count starts
// again after every line that does not end the answer). The deciding line is
// copied into answer (when set; emptied first). "ERROR" reads and drops the
// lines that follow until a read is silent. Returns kDongleEndOk,
// kDongleEndResp, kDongleEndError, kDongleTimeout or kDongleFailed.
int dongle_read_answer_updater(DONGLE_STREAM* s, const char* command, int silent_reads,
                               char* answer, size_t cap);

// The updater's whole command: read and drop one pending line, write the
// command line, then dongle_read_answer_updater.
int dongle_command_updater(DONGLE_STREAM* s, const char* command, int silent_reads, char* answer,
                           size_t cap);

// ---- blocks ----

// Reads exactly count bytes, looping over short reads. Returns count, or
// kDongleTimeout when a read brought nothing before all came, kDongleFailed
// on a failed read. A count of 0 or below reads nothing and returns 0.
int dongle_read_exact(DONGLE_STREAM* s, uint8_t* buf, int count);

// "RB n" and the n bytes. kDongleOk, kDongleFailed, kDongleBadArg.
int dongle_write_rb(DONGLE_STREAM* s, const uint8_t* bytes, int count);

// The dongle's answer to "RB": a length byte L, then L bytes, stored with
// the length byte first. Returns L + 1, kDongleTimeout when the block did not
// arrive whole, kDongleFailed on a failed read, kDongleDropped when L + 1
// does not fit cap (its L bytes are read and dropped).
int dongle_read_rb_block(DONGLE_STREAM* s, uint8_t* buf, int cap);

// "BTX target count" and the count bytes. kDongleOk, kDongleFailed,
// kDongleBadArg (negative count or target).
int dongle_write_btx(DONGLE_STREAM* s, int target, const uint8_t* bytes, int count);

// A record the sequencer prepared: target t, length byte L, then L + 1
// bytes; sent as "BTX t L+1" and those L + 1 bytes. kDongleBadArg when the
// record is shorter than L + 3 bytes.
int dongle_write_btx_record(DONGLE_STREAM* s, const uint8_t* record, int len);

// Whether a line announces a received block: it begins with "BRX" (capital
// letters) and a blank, and after that holds the source address and the
// byte count as decimal numbers. Returns 1 with both numbers stored, 0 when
// the line is no "BRX" line ("brx 1 2", "BRXX 1 2" and "BRX" alone are
// other lines), -1 when it is one whose numbers are missing or do not fit
// an int.
int dongle_parse_brx(const char* line, int* address, int* count);
// The connector's rule for the same: the first three characters are "BRX"
// in any letter case, and the numbers are read from the fifth character on
// ("brx 1 2" is a "BRX" line here).
int dongle_parse_brx_any_case(const char* line, int* address, int* count);

// Reads the raw bytes of a received block announced by `line` into buf.
// Returns the count read, 0 when the line is no "BRX" line, kDongleFailed on
// a failed read, kDongleDropped when the block is not taken: a missing,
// zero or negative count, or one above kDongleBlockMax (nothing more is
// read), an address outside 0..255 or a count above cap (the announced bytes
// are read and dropped), or bytes that did not all arrive.
int dongle_read_brx_bytes(DONGLE_STREAM* s, const char* line, int* address, uint8_t* buf,
                          int cap);

// As dongle_read_brx_bytes, into the record [address][count - 1][bytes];
// returns the record's length (count + 2). A count above
// kDongleRecordBytesMax or above cap - 2 cannot be represented: dropped.
int dongle_read_brx_record(DONGLE_STREAM* s, const char* line, uint8_t* record, int cap);
