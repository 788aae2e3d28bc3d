/*
 * Frames text commands, answer lines and counted byte blocks over a DONGLE_STREAM. Incoming bytes
 * pass through the stream's rx buffer, which line readers and block readers share, so a block can
 * be taken directly after the line that announces it. That order matters: unread block bytes would
 * be parsed as the next line. There are two reading styles: one ends lines at CR under a clock,
 * the other ends them at LF and counts silent reads. Oversized blocks are still consumed to keep
 * the stream in step.
 */
#include "dongle_protocol.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

#include "clock.h"
#include "like_mask.h"
#include "serial.h"
#include "text.h"

namespace {

// A line and its raw bytes go out in one write when they fit this buffer,
// so the device (and a reader on the other side of a pseudo-terminal) sees
// them together.
constexpr int kJoinedWriteMax = 1100;
// The longest command line the block writers build ("BTX -2147483648 ...").
constexpr int kBlockLineMax = 40;
// Carriage returns the updater's reader drops within one line. A device that
// sends more is faulty: the reader reports it as a failed read rather than
// make up a line boundary the device never sent, and cannot be held by it.
constexpr int kDroppedCrMax = kDongleLineMax;

int serial_stream_read(DONGLE_STREAM* s, uint8_t* buf, int cap, int timeout_ms) {
  return serial_read(s->fd, buf, cap, timeout_ms);
}

int serial_stream_write(DONGLE_STREAM* s, const uint8_t* buf, int count) {
  return serial_write(s->fd, buf, count, s->port_timeout_ms);
}

// Reads what the device has into the empty buffer: 1 when bytes came, 0
// when none did within the port's time-out, -1 on a failed read.
int fill(DONGLE_STREAM* s) {
  if (!s || !s->read) return 0;
  // Without read_ahead a single byte is requested at a time, so nothing beyond what the caller
  // consumes is taken from the port.
  const int cap = s->read_ahead ? kDongleReadBuffer : 1;
  const int r = s->read(s, s->rx, cap, s->port_timeout_ms);
  if (r <= 0) return r < 0 ? -1 : 0;
  s->rx_pos = 0;
  // The clamp keeps rx_len inside what was asked for even if the read function reports more.
  s->rx_len = std::min(r, cap);
  return 1;
}

int read_byte(DONGLE_STREAM* s, uint8_t* b) {
  if (!s) return 0;
  if (s->rx_pos >= s->rx_len) {
    const int r = fill(s);
    if (r <= 0) return r;
  }
  *b = s->rx[s->rx_pos++];
  return 1;
}

// A short write counts as failure and is not resumed; a count of zero succeeds without calling the
// write function.
bool write_all(DONGLE_STREAM* s, const uint8_t* bytes, int count) {
  if (!s || !s->write) return false;
  if (count <= 0) return true;
  return s->write(s, bytes, count) == count;
}

// The line (with its CR) and the block bytes, as one write when they fit.
int write_line_and_bytes(DONGLE_STREAM* s, const char* text, const uint8_t* bytes, int count) {
  if (!text) text = "";
  const size_t tlen = strlen(text);
  // The CR counts too: "RB 1092" with its block is 7 + 1 + 1092 = 1100 bytes and goes out joined,
  // while one byte more takes the path of separate writes below.
  if (tlen + 1 + static_cast<size_t>(count) <= static_cast<size_t>(kJoinedWriteMax)) {
    uint8_t buf[kJoinedWriteMax];
    memcpy(buf, text, tlen);
    buf[tlen] = '\r';
    // The guard matters because memcpy must not be given a null pointer, even for zero bytes, and
    // dongle_write_line passes one.
    if (count > 0) memcpy(buf + tlen + 1, bytes, static_cast<size_t>(count));
    return write_all(s, buf, static_cast<int>(tlen + 1) + count) ? kDongleOk : kDongleFailed;
  }
  if (tlen > static_cast<size_t>(INT_MAX - 1)) return kDongleBadArg;
  if (!write_all(s, reinterpret_cast<const uint8_t*>(text), static_cast<int>(tlen))) {
    return kDongleFailed;
  }
  const uint8_t cr = '\r';
  if (!write_all(s, &cr, 1)) return kDongleFailed;
  return write_all(s, bytes, count) ? kDongleOk : kDongleFailed;
}

// A cap of 0 would wrap around in the subtraction, so both line readers refuse it before calling
// this.
size_t line_room(size_t cap) {
  return std::min(cap - 1, static_cast<size_t>(kDongleLineMax));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first blank-separated word of text, as "%s" would read it.
const char* first_word(const char* text, size_t* len) {
  while (*text && is_space(*text)) ++text;
  size_t n = 0;
  while (text[n] && !is_space(text[n])) ++n;
  *len = n;
  return text;
}

bool word_is(const char* w, size_t n, const char* expected) {
  return strlen(expected) == n && strncasecmp(w, expected, n) == 0;
}

// Whether the answer word is the command word followed by "_RESP".
bool word_is_resp(const char* w, size_t n, const char* command) {
  size_t cn = 0;
  const char* cw = first_word(command ? command : "", &cn);
  static constexpr char kSuffix[] = "_RESP";
  const size_t sn = sizeof kSuffix - 1;
  // The length test comes first, which keeps w + cn inside the word. For the command "RB 64" the
  // command word is "RB", so the answer word must have 2 + 5 = 7 characters, as "RB_RESP" or
  // "rb_resp" has.
  return n == cn + sn && strncasecmp(w, cw, cn) == 0 && strncasecmp(w + cn, kSuffix, sn) == 0;
}

// A decimal int as "%d" reads it: leading white space, a sign, digits.
// Returns the text after it, or null when there is none or it overflows.
const char* read_decimal(const char* p, int* out) {
  while (*p && is_space(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return nullptr;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    // Checked after each digit so v cannot overflow, however many digits follow. One above INT_MAX
    // is let through because -2147483648 needs it; without the minus sign the range test below
    // rejects that value.
    if (v > static_cast<long long>(INT_MAX) + 1) return nullptr;
    ++p;
  }
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return nullptr;
  *out = static_cast<int>(v);
  return p;
}

// Reads and drops n announced bytes so the stream stays in step with the
// device; the block is dropped either way.
int discard_bytes(DONGLE_STREAM* s, int n) {
  uint8_t scratch[256];
  while (n > 0) {
    const int r = dongle_read_exact(s, scratch, std::min(n, static_cast<int>(sizeof scratch)));
    if (r < 0) return kDongleFailed;
    // Zero ends the drop early, and the result is still kDongleDropped although some announced
    // bytes never came.
    if (r == 0) break;
    n -= r;
  }
  return kDongleDropped;
}

}  // namespace

// Resets the whole stream first, so bytes still buffered from earlier use are lost. The descriptor
// is only stored: it is neither opened nor closed here.
void dongle_stream_serial(DONGLE_STREAM* s, int fd, int port_timeout_ms) {
  if (!s) return;
  *s = DONGLE_STREAM{};
  s->read = serial_stream_read;
  s->write = serial_stream_write;
  s->fd = fd;
  s->port_timeout_ms = port_timeout_ms;
}

int dongle_buffered(const DONGLE_STREAM* s) { return s ? s->rx_len - s->rx_pos : 0; }

int dongle_write_line(DONGLE_STREAM* s, const char* text) {
  return write_line_and_bytes(s, text, nullptr, 0) == kDongleOk ? kDongleOk : kDongleFailed;
}

int dongle_read_line(DONGLE_STREAM* s, char* line, size_t cap, int timeout_ms) {
  if (!line || cap == 0) return kDongleBadArg;
  line[0] = 0;
  if (!s || !s->read) return kDongleTimeout;
  const size_t room = line_room(cap);
  // With a limit of zero or less, the first silent read or leading line break already ends the
  // wait.
  const uint64_t limit_us = timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms) * 1000u : 0u;
  const uint64_t start = microtime();
  size_t len = 0;
  for (;;) {
    uint8_t b = 0;
    const int r = read_byte(s, &b);
    if (r < 0) {
      line[0] = 0;
      return kDongleFailed;
    }
    if (r > 0) {
      if (b == '\r') {
        // A CR before any text is skipped, so blank lines are not reported as lines.
        if (len > 0) break;
      } else if (b != '\n') {
        line[len++] = static_cast<char>(b);
        // A full line is returned without waiting for its CR; the rest of the text becomes the
        // next line.
        if (len >= room) break;
      }
      // While text keeps arriving the clock is not consulted, so a line in progress is cut off
      // only when a read comes back silent after the limit. Leading line breaks do reach the
      // check, so a run of them cannot hold the reader forever.
      if (len > 0) continue;
    }
    const uint64_t now = microtime();
    // A clock that stepped backwards ends the wait too. Characters already taken for an unfinished
    // line are given up.
    if (now < start || now - start >= limit_us) {
      line[0] = 0;
      return kDongleTimeout;
    }
  }
  line[len] = 0;
  return static_cast<int>(len);
}

// Returns 0 both for an empty line and for a silent read, which discards any partial line. There
// is no clock here: each wait is bounded only by the port's time-out.
int dongle_read_line_lf(DONGLE_STREAM* s, char* line, size_t cap) {
  if (!line || cap == 0) return kDongleBadArg;
  line[0] = 0;
  const size_t room = line_room(cap);
  size_t len = 0;
  int dropped = 0;
  for (;;) {
    uint8_t b = 0;
    const int r = read_byte(s, &b);
    if (r < 0) {
      line[0] = 0;
      return kDongleFailed;
    }
    if (r == 0) {
      line[0] = 0;
      return 0;
    }
    if (b == '\n') break;
    if (b == '\r') {
      if (++dropped > kDroppedCrMax) {
        line[0] = 0;
        return kDongleFailed;
      }
      continue;
    }
    line[len++] = static_cast<char>(b);
    if (len >= room) break;
  }
  line[len] = 0;
  return static_cast<int>(len);
}

// OK and ERROR must be the entire line in exact case, so "OK 1" does not end an answer here,
// whereas the updater variant looks at the first word in either case and accepts it.
int dongle_end_line(const char* line) {
  if (!line) return kDongleNotEnd;
  if (strcmp(line, "OK") == 0) return kDongleEndOk;
  if (strcmp(line, "ERROR") == 0) return kDongleEndError;
  if (Check_Like_Mask("%RESP%", line)) return kDongleEndResp;
  return kDongleNotEnd;
}

int dongle_end_line_updater(const char* line, const char* command) {
  if (!line) return kDongleNotEnd;
  size_t n = 0;
  const char* w = first_word(line, &n);
  if (word_is_resp(w, n, command)) return kDongleEndResp;
  if (word_is(w, n, "OK")) return kDongleEndOk;
  if (word_is(w, n, "ERROR")) return kDongleEndError;
  return kDongleNotEnd;
}

int dongle_read_answer(DONGLE_STREAM* s, int line_timeout_ms, int total_timeout_ms,
                       DONGLE_LINE_FN on_line, void* ctx) {
  const uint64_t start = microtime();
  const uint64_t total_us =
      total_timeout_ms >= 0 ? static_cast<uint64_t>(total_timeout_ms) * 1000u : 0u;
  char line[kDongleLineMax + 1] = {};
  for (;;) {
    const int r = dongle_read_line(s, line, sizeof line, line_timeout_ms);
    if (r < 0) return kDongleFailed;
    if (r == 0) return kDongleTimeout;
    // The callback sees each line, the closing one included, before the next is read. If it is
    // given a "BRX" line it has to take the block from the stream within the call. A nonzero
    // return stops reading and is reported as kDongleTimeout.
    if (on_line && on_line(ctx, line, r) != 0) return kDongleTimeout;
    const int end = dongle_end_line(line);
    if (end != kDongleNotEnd) return end;
    // Tested only after a line that does not end the answer, so a late closing line still counts.
    // A negative total means no overall limit.
    if (total_timeout_ms >= 0) {
      const uint64_t now = microtime();
      if (now < start || now - start >= total_us) return kDongleTimeout;
    }
  }
}

int dongle_read_answer_updater(DONGLE_STREAM* s, const char* command, int silent_reads,
                               char* answer, size_t cap) {
  if (answer && cap > 0) answer[0] = 0;
  char line[kDongleLineMax + 1] = {};
  int silent = 0;
  for (int lines = 0; lines < kDongleAnswerLinesMax;) {
    const int r = dongle_read_line_lf(s, line, sizeof line);
    if (r < 0) return kDongleFailed;
    if (r == 0) {
      // Silent reads must be consecutive: any non-empty line resets the count, and an empty line
      // counts as silent. On this exit answer keeps the last line received.
      if (++silent >= silent_reads) return kDongleTimeout;
      continue;
    }
    silent = 0;
    ++lines;
    if (answer && cap > 0) copy_text(answer, cap, line);
    const int end = dongle_end_line_updater(line, command);
    if (end == kDongleEndError) {
      // Drop the rest of the failed answer so the next command starts clean.
      for (int d = 1; d > 0 && ++lines <= kDongleAnswerLinesMax;) {
        // Draining stops at the first silent read or empty line and shares the line budget with
        // the loop above. Only line is overwritten, so answer still holds the ERROR line.
        d = dongle_read_line_lf(s, line, sizeof line);
        if (d < 0) return kDongleFailed;
      }
      return kDongleEndError;
    }
    if (end != kDongleNotEnd) return end;
  }
  if (answer && cap > 0) answer[0] = 0;
  return kDongleTimeout;
}

int dongle_command_updater(DONGLE_STREAM* s, const char* command, int silent_reads, char* answer,
                           size_t cap) {
  if (answer && cap > 0) answer[0] = 0;
  char pending[kDongleLineMax + 1] = {};
  // Takes at most one leftover line off the stream so it is not mistaken for the answer. Silence
  // is fine here, but costs a wait of up to the port's time-out.
  if (dongle_read_line_lf(s, pending, sizeof pending) < 0) return kDongleFailed;
  if (dongle_write_line(s, command) != kDongleOk) return kDongleFailed;
  return dongle_read_answer_updater(s, command, silent_reads, answer, cap);
}

// All or nothing for the caller: on silence or failure the bytes already copied are gone from the
// stream and their number is not reported. The time-out applies to each refill, not to the whole
// block.
int dongle_read_exact(DONGLE_STREAM* s, uint8_t* buf, int count) {
  if (count <= 0) return 0;
  if (!buf) return kDongleBadArg;
  if (!s) return kDongleTimeout;
  int got = 0;
  while (got < count) {
    if (s->rx_pos >= s->rx_len) {
      const int r = fill(s);
      if (r < 0) return kDongleFailed;
      if (r == 0) return kDongleTimeout;
    }
    const int n = std::min(s->rx_len - s->rx_pos, count - got);
    memcpy(buf + got, s->rx + s->rx_pos, static_cast<size_t>(n));
    s->rx_pos += n;
    got += n;
  }
  return count;
}

int dongle_write_rb(DONGLE_STREAM* s, const uint8_t* bytes, int count) {
  if (count < 0 || (count > 0 && !bytes)) return kDongleBadArg;
  char cmd[kBlockLineMax] = {};
  format_text(cmd, sizeof cmd, "RB %d", count);
  return write_line_and_bytes(s, cmd, bytes, count);
}

int dongle_read_rb_block(DONGLE_STREAM* s, uint8_t* buf, int cap) {
  if (!buf || cap < 1) return kDongleBadArg;
  uint8_t len = 0;
  const int r = read_byte(s, &len);
  if (r <= 0) return r < 0 ? kDongleFailed : kDongleTimeout;
  // The length byte is stored as well, so a block of 64 needs cap 65; with cap 64 its bytes are
  // read and dropped. A length of 0 is valid and returns 1.
  if (static_cast<int>(len) + 1 > cap) return discard_bytes(s, len);
  buf[0] = len;
  const int got = dongle_read_exact(s, buf + 1, len);
  if (got < 0) return got;
  if (got < len) return kDongleTimeout;
  return len + 1;
}

int dongle_write_btx(DONGLE_STREAM* s, int target, const uint8_t* bytes, int count) {
  if (target < 0 || count < 0 || (count > 0 && !bytes)) return kDongleBadArg;
  char cmd[kBlockLineMax] = {};
  format_text(cmd, sizeof cmd, "BTX %d %d", target, count);
  return write_line_and_bytes(s, cmd, bytes, count);
}

int dongle_write_btx_record(DONGLE_STREAM* s, const uint8_t* record, int len) {
  if (!record || len < 3) return kDongleBadArg;
  // The length byte leaves out the tag, hence the + 1. For [5][3][tag][3 payload bytes], n is 4,
  // len must be at least 6, and "BTX 5 4" goes out with the tag and payload. Bytes after the
  // record are ignored.
  const int n = record[1] + 1;
  if (len < n + 2) return kDongleBadArg;
  return dongle_write_btx(s, record[0], record + 2, n);
}

namespace {
// The address and count of a "BRX" line, read from numbers.
int brx_numbers(const char* numbers, int* address, int* count) {
  int a = 0, n = 0;
  const char* p = read_decimal(numbers, &a);
  // Both numbers must parse before either output is written, so a malformed line leaves the
  // caller's values alone.
  if (!p || !read_decimal(p, &n)) return -1;
  if (address) *address = a;
  if (count) *count = n;
  return 1;
}
}  // namespace

int dongle_parse_brx(const char* line, int* address, int* count) {
  if (!line || strncmp(line, "BRX ", 4) != 0) return 0;
  return brx_numbers(line + 4, address, count);
}

int dongle_parse_brx_any_case(const char* line, int* address, int* count) {
  // Any character may stand after the word, but it must exist: otherwise line + 4 would point past
  // the terminator.
  if (!line || strncasecmp(line, "BRX", 3) != 0 || !line[3]) return 0;
  return brx_numbers(line + 4, address, count);
}

int dongle_read_brx_bytes(DONGLE_STREAM* s, const char* line, int* address, uint8_t* buf,
                          int cap) {
  int a = 0, n = 0;
  const int p = dongle_parse_brx(line, &a, &n);
  if (p == 0) return 0;
  // Without a usable count there is nothing to skip by, so no bytes are taken from the stream.
  if (p < 0 || n <= 0 || n > kDongleBlockMax) return kDongleDropped;
  // Here the count is usable, so the block is consumed even though the address does not fit a byte
  // or the buffer is too small.
  if (a < 0 || a > 255 || !buf || n > cap) return discard_bytes(s, n);
  const int got = dongle_read_exact(s, buf, n);
  if (got < 0) return got;
  if (got < n) return kDongleDropped;
  if (address) *address = a;
  return n;
}

int dongle_read_brx_record(DONGLE_STREAM* s, const char* line, uint8_t* record, int cap) {
  if (!record || cap < 3) {
    // Nothing can be stored: still keep the stream in step with the device.
    return dongle_read_brx_bytes(s, line, nullptr, nullptr, 0);
  }
  const int room = std::min(cap - 2, kDongleRecordBytesMax);
  int a = 0;
  const int n = dongle_read_brx_bytes(s, line, &a, record + 2, room);
  if (n <= 0) return n;
  record[0] = static_cast<uint8_t>(a);
  // Mirrors the layout dongle_write_btx_record takes: "BRX 5 4" gives record[0] = 5, record[1] =
  // 3, four bytes from record[2] on, and a return of 6.
  record[1] = static_cast<uint8_t>(n - 1);
  return n + 2;
}
