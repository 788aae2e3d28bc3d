/*
 * Plays the wired side of the glove as a byte stream: command lines and raw payloads come in,
 * answers, echoes and glove records go out. wired_device_input splits the bytes into lines, or
 * gathers a payload once BTX has announced one, and hands them on to be answered.
 * wired_device_tick adds frames at the configured rate while the glove streams. Both append to one
 * output queue, which wired_device_serve_fd or wired_device_take empties. wired_device_init comes
 * first, and the owner calls the tick itself, since serving the descriptor does not.
 */
#include "wired_device.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "numtext.h"
#include "text.h"
#include "wired_programming.h"

namespace glove_sim {

namespace {

// Characters without the end mark: end_line writes a zero at index 200 of a full line, so the
// buffer needs one byte more.
constexpr int kLineMax = 200;
constexpr int kBtxMax = 256;  // tag byte and up to 255 payload bytes
constexpr int kAnswerRecords = 16;
// Answers and echoes to a host that never reads pile up too: past this many
// backlogs they are lost, as with a device whose buffer is full.
constexpr size_t kOutBacklogs = 16;

bool out_full(const WIRED_DEVICE* dev) {
  return wired_device_pending(dev) > kOutBacklogs * dev->cfg.backlog_limit;
}

// Whole blocks and lines are lost, never a part of one.
void put_bytes(WIRED_DEVICE* dev, const uint8_t* p, size_t n) {
  if (!out_full(dev)) dev->out.insert(dev->out.end(), p, p + n);
}

void put_line(WIRED_DEVICE* dev, const char* text) {
  if (out_full(dev)) return;
  dev->out.insert(dev->out.end(), text, text + strlen(text));
  dev->out.insert(dev->out.end(), {'\r', '\n'});
}

void put_records(WIRED_DEVICE* dev, const GLOVE_RECORD* r, int n) {
  uint8_t block[kRecordPayloadMax + 40];
  for (int i = 0; i < n; ++i) {
    const int address = wired_address_of(dev, r[i].module);
    if (address < 0) continue;
    const int len = frame_brx_block(r[i], address, block, static_cast<int>(sizeof block));
    // The full queue is tested here as well as in put_bytes, so that the counters below count just
    // the blocks that were queued.
    if (len <= 0 || out_full(dev)) continue;
    put_bytes(dev, block, static_cast<size_t>(len));
    ++dev->blocks_sent;
    dev->block_bytes_sent += static_cast<uint64_t>(len);
  }
}

// Text after `word` and one blank, or null when the line is not that word.
const char* args_of(const char* line, const char* word) {
  // "SCAN 3" gives "3", while "SCANNER 3" gives null because the character after the word is not a
  // blank.
  const size_t n = strlen(word);
  if (strncmp(line, word, n) != 0 || line[n] != ' ') return nullptr;
  return line + n + 1;
}

// Reads one decimal number; *rest points after it and its trailing blanks.
bool read_number(const char* text, int32_t* value, const char** rest) {
  while (*text == ' ') ++text;
  // The parser hands back the value alone, so the lines below walk over the same sign and digits
  // to find the end. On failure *rest stays as it was.
  if (read_leading_int(text, value) != kNumOk) return false;
  if (*text == '-' || *text == '+') ++text;
  while (*text >= '0' && *text <= '9') ++text;
  while (*text == ' ') ++text;
  *rest = text;
  return true;
}

// The single number of a "WORD n" line, or -1.
int single_number(const char* args) {
  int32_t v = 0;
  const char* rest = nullptr;
  if (!args || !read_number(args, &v, &rest) || *rest) return -1;
  return v;
}

void clear_btx(WIRED_DEVICE* dev) {
  dev->raw.clear();
  dev->raw_need = 0;
  dev->raw_address = -1;
}

// BTX takes an address without looking it up, so m can be -1 here. The payload is cleared last
// because the glove reads it from dev->raw.
void finish_btx(WIRED_DEVICE* dev, double t) {
  const int m = wired_module_at(dev, dev->raw_address);
  GLOVE_RECORD answers[kAnswerRecords];
  const int n = glove_device_receive(dev->glove, t, m, dev->raw.data(),
                                     static_cast<int>(dev->raw.size()), answers, kAnswerRecords);
  put_records(dev, answers, n);
  clear_btx(dev);
}

void do_line(WIRED_DEVICE* dev, const char* line, double t) {
  if (dev->glove->keep_log) dev->commands.emplace_back(line);
  if (dev->echo) put_line(dev, line);
  // Programming commands get the first look at a line; the chain below sees just what they leave.
  if (wired_programming_line(dev, line, t)) return;
  char text[160];
  const char* args = nullptr;

  if (strcmp(line, "AT") == 0) {
    put_line(dev, "OK");
  } else if (strcmp(line, "ATE0") == 0) {
    // The echo above has already gone out, so with echo on this command is itself echoed one last
    // time.
    dev->echo = 0;
    put_line(dev, "OK");
  } else if (strcmp(line, "ATI") == 0) {
    // Kind in the upper half, firmware in the lower: kind 2 with firmware 0x0105 prints as
    // 00020105.
    const uint32_t id = (static_cast<uint32_t>(dev->cfg.kind) << 16) | dev->cfg.firmware;
    format_text(text, sizeof text, "VORTA %08x", id);
    put_line(dev, text);
    put_line(dev, "OK");
  } else if ((args = args_of(line, "SCAN")) != nullptr) {
    const int a = single_number(args);
    const int m = wired_module_at(dev, a);
    if (m < 0) {
      put_line(dev, "ERROR");
      return;
    }
    const GLOVE_MODULE& mod = dev->glove->module[m];
    // The version prints with its lowest byte first: 0x01020304 appears as 04030201.
    format_text(text, sizeof text, "SCAN_RESP %d %08x %016llx", a,
                __builtin_bswap32(mod.version), static_cast<unsigned long long>(mod.id));
    put_line(dev, text);
  } else if ((args = args_of(line, "DEVICE")) != nullptr) {
    if (wired_module_at(dev, single_number(args)) < 0) {
      put_line(dev, "ERROR");
      return;
    }
    uint16_t v_b = 0, v_p = 0;
    // The address is only checked for a module; the battery values are those of the whole glove.
    const uint8_t level = glove_battery(dev->glove->sim, t, &v_b, &v_p);
    format_text(text, sizeof text, "DEVICE_RESP %f %f %f %d", static_cast<double>(level),
                static_cast<double>(v_b), static_cast<double>(v_p), dev->glove->sim->cfg.hand_kind);
    put_line(dev, text);
  } else if ((args = args_of(line, "POWER")) != nullptr) {
    int32_t a = 0;
    const char* rest = nullptr;
    if (!read_number(args, &a, &rest) || wired_module_at(dev, a) < 0 || !*rest) {
      put_line(dev, "ERROR");
      return;
    }
    char value[16];
    copy_text(value, rest);
    for (char* c = value; *c; ++c)
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    // "POWER 0 on" is answered with "POWER 0 ON" and OK; no setting is stored.
    format_text(text, sizeof text, "POWER %d %s", a, value);
    put_line(dev, text);
    put_line(dev, "OK");
  } else if ((args = args_of(line, "BTX")) != nullptr) {
    int32_t a = 0, n = 0;
    const char* rest = nullptr;
    if (!read_number(args, &a, &rest) || !read_number(rest, &n, &rest) || *rest || n < 1 ||
        n > kBtxMax) {
      put_line(dev, "ERROR");
      return;
    }
    // A raw_need above 0 switches the input from lines to payload: after "BTX 3 5" the next five
    // bytes are data, whatever they hold. The deadline counts from the command and is not extended
    // by arriving bytes.
    dev->raw_address = a;
    dev->raw_need = n;
    dev->raw.clear();
    dev->raw_deadline = t + dev->cfg.btx_timeout_s;
  } else {
    put_line(dev, "ERROR");
  }
}

void end_line(WIRED_DEVICE* dev, double t) {
  dev->line[dev->line_len] = 0;
  const int len = dev->line_len;
  dev->line_len = 0;
  if (len > 0) do_line(dev, dev->line, t);
}

}  // namespace

void wired_device_init(WIRED_DEVICE* dev, GLOVE_DEVICE* glove, const WIRED_CONFIG& cfg,
                       uint64_t now_us) {
  *dev = WIRED_DEVICE{};
  dev->glove = glove;
  dev->cfg = cfg;
  dev->start_us = now_us;
  // Without a rate the tick builds no frames, so the glove answers polls instead.
  glove->answer_polls = cfg.rate_hz > 0 ? 0 : 1;
}

double wired_device_time(const WIRED_DEVICE* dev, uint64_t now_us) {
  return now_us > dev->start_us ? static_cast<double>(now_us - dev->start_us) / 1e6 : 0;
}

void wired_device_answer(WIRED_DEVICE* dev, const char* text) { put_line(dev, text); }

// Addresses run opposite to module numbers: with just modules 0, 1 and 2 present top is 2, so
// module 0 has address 2 and module 2 has address 0.
int wired_address_of(const WIRED_DEVICE* dev, int m) {
  if (m < 0 || m >= kGloveModules || !dev->glove->module[m].present) return -1;
  int top = -1;
  for (int k = 0; k < kGloveModules; ++k)
    if (dev->glove->module[k].present) ++top;
  return top - m;
}

int wired_module_at(const WIRED_DEVICE* dev, int address) {
  for (int m = 0; m < kGloveModules; ++m)
    if (dev->glove->module[m].present && wired_address_of(dev, m) == address) return m;
  return -1;
}

void wired_device_input(WIRED_DEVICE* dev, const uint8_t* data, size_t n, uint64_t now_us) {
  const double t = wired_device_time(dev, now_us);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (dev->raw_need == 0) {
      // CR alone ends a line; skipping LF keeps CR LF from leaving a stray character in the next
      // one. In a payload both are data.
      if (b == '\n') continue;
      if (b == '\r') {
        end_line(dev, t);
        continue;
      }
      // A full line ends by itself; its command may ask for raw bytes, and
      // then this one is the first.
      if (dev->line_len == kLineMax) end_line(dev, t);
      if (dev->raw_need == 0) {
        dev->line[dev->line_len++] = static_cast<char>(b);
        continue;
      }
    }
    dev->raw.push_back(b);
    if (static_cast<int>(dev->raw.size()) == dev->raw_need) finish_btx(dev, t);
  }
}

void wired_device_tick(WIRED_DEVICE* dev, uint64_t now_us) {
  const double t = wired_device_time(dev, now_us);
  // A payload that stays incomplete is dropped without an answer, and input returns to lines.
  if (dev->raw_need > 0 && t > dev->raw_deadline) clear_btx(dev);
  if (dev->cfg.rate_hz <= 0) return;
  const bool was = dev->next_frame_t > 0;
  if (!glove_device_streaming(dev->glove, t)) {
    dev->next_frame_t = 0;
    return;
  }
  const double period = 1 / dev->cfg.rate_hz;
  // Zero means no stream is running, so a start at time 0 is moved to 1e-9.
  if (!was) dev->next_frame_t = t > 0 ? t : 1e-9;
  if (t < dev->next_frame_t) return;
  if (wired_device_pending(dev) > dev->cfg.backlog_limit) {
    ++dev->frames_dropped;
  } else {
    GLOVE_RECORD records[kAnswerRecords];
    const int n = glove_device_frame(dev->glove, t, records, kAnswerRecords);
    put_records(dev, records, n);
    ++dev->frames_sent;
  }
  // Stepping from the due time keeps the rate when ticks come late: at 100 Hz a frame due at 1.00
  // and sent at 1.004 is followed by one due at 1.01. Dropped frames use up their turn too.
  dev->next_frame_t += period;
  // After a stall the stream picks up at the rate, without a burst.
  if (dev->next_frame_t <= t) dev->next_frame_t = t + period;
}

uint64_t wired_device_next_us(const WIRED_DEVICE* dev) {
  if (dev->cfg.rate_hz <= 0 || dev->next_frame_t <= 0 || !dev->glove->streaming) return 0;
  return dev->start_us + static_cast<uint64_t>(dev->next_frame_t * 1e6);
}

size_t wired_device_pending(const WIRED_DEVICE* dev) { return dev->out.size() - dev->out_pos; }

const uint8_t* wired_device_pending_data(const WIRED_DEVICE* dev) {
  return dev->out.data() + dev->out_pos;
}

void wired_device_consume(WIRED_DEVICE* dev, size_t n) {
  const size_t have = wired_device_pending(dev);
  dev->out_pos += n < have ? n : have;
  if (dev->out_pos == dev->out.size()) {
    dev->out.clear();
    dev->out_pos = 0;
  } else if (dev->out_pos > 65536) {
    // Sent bytes are cut off only after 64 KiB, so that short writes do not move the rest of the
    // queue each time.
    dev->out.erase(dev->out.begin(), dev->out.begin() + static_cast<std::ptrdiff_t>(dev->out_pos));
    dev->out_pos = 0;
  }
}

size_t wired_device_take(WIRED_DEVICE* dev, uint8_t* buf, size_t cap) {
  const size_t have = wired_device_pending(dev);
  const size_t n = have < cap ? have : cap;
  if (n > 0) memcpy(buf, wired_device_pending_data(dev), n);
  wired_device_consume(dev, n);
  return n;
}

// The next host finds an empty queue and no half-read command, and has to start the stream again;
// the echo setting and counters are kept.
void wired_device_host_gone(WIRED_DEVICE* dev) {
  dev->out.clear();
  dev->out_pos = 0;
  dev->line_len = 0;
  clear_btx(dev);
  dev->glove->streaming = 0;
  dev->next_frame_t = 0;
}

int wired_device_serve_fd(WIRED_DEVICE* dev, int fd, int timeout_ms, bool* host_gone,
                          void (*before_write)(void* ctx), void* ctx) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  // POLLOUT is asked for only with bytes waiting; otherwise a writable descriptor would end each
  // wait at once.
  if (wired_device_pending(dev) > 0 && !*host_gone) p.events |= POLLOUT;
  if (poll(&p, 1, timeout_ms) < 0) return errno == EINTR ? 0 : -1;
  if (p.revents & POLLIN) {
    uint8_t buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) wired_device_input(dev, buf, static_cast<size_t>(n), microtime());
  }
  // While input is still readable the hang-up waits, so the last bytes sent are handled first.
  if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
    // No program has the device open (any more).
    if (!*host_gone) wired_device_host_gone(dev);
    *host_gone = true;
    return 0;
  }
  *host_gone = false;
  // Counted anew, since the input just read may have queued answers.
  const size_t pending = wired_device_pending(dev);
  if (pending == 0) return 0;
  if (before_write) before_write(ctx);
  // A short write leaves the rest queued for the next call, and a failed one leaves everything.
  const ssize_t n = write(fd, wired_device_pending_data(dev), pending);
  if (n <= 0) return 0;
  wired_device_consume(dev, static_cast<size_t>(n));
  return 1;
}

}  // namespace glove_sim
