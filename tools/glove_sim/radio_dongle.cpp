/*
 * Answers a host's byte stream as a radio dongle would, with simulated gloves behind it. Input
 * bytes are gathered into command lines or, after a command that announces a count, into a raw
 * buffer; both paths append their answers to one output buffer, which the host drains through the
 * FTDI callbacks or a polled descriptor. Delays are made by withholding the tail of that buffer
 * until a deadline, so answers keep their order. Nothing here locks, so calls on one dongle must
 * not overlap, and the times passed in must come from the same clock as microtime().
 */
#include "radio_dongle.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "ftdi_sim.h"
#include "glove_frames.h"
#include "numtext.h"
#include "text.h"

namespace glove_sim {

namespace {

constexpr int kLineMax = 200;
constexpr int kBlockMax = 255;
constexpr int kAnswerRecords = 16;
// Address and check byte in front of an addressed exchange's records.
constexpr size_t kAddressed = 7;
constexpr const char* kUuid = "6E400001B5A3F393E0A9E50E24DCCA9E";

void put_line(RADIO_DONGLE* d, const char* text) {
  d->out.insert(d->out.end(), text, text + strlen(text));
  d->out.insert(d->out.end(), {'\r', '\n'});
}

// Seconds since the dongle started: a start at 1000000 and now at 3500000 give 2.5. The comparison
// keeps the unsigned subtraction from wrapping when now is before the start.
double glove_time(const RADIO_DONGLE* d, uint64_t now_us) {
  return now_us > d->start_us ? static_cast<double>(now_us - d->start_us) / 1e6 : 0.0;
}

// "AA:BB:.." in the glove's byte order (forward) or the dongle's (reversed).
bool mac_matches(const uint8_t mac[6], const char* text) {
  char fwd[18], rev[18];
  format_text(fwd, sizeof fwd, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  format_text(rev, sizeof rev, "%02X:%02X:%02X:%02X:%02X:%02X", mac[5], mac[4], mac[3], mac[2], mac[1], mac[0]);
  while (*text == ' ') ++text;
  return text_equal_nocase(text, fwd) || text_equal_nocase(text, rev);
}

// A timed dongle holds the answers from here on for ms (after what it holds
// already).
void hold_answers(RADIO_DONGLE* d, uint64_t now_us, int64_t ms, bool timed_only = true) {
  if ((timed_only && !d->cfg.timed) || ms <= 0) return;
  // Only the first hold marks where the withheld bytes begin. A later one just moves the deadline:
  // 500 ms begun at time 0 and 300 ms more asked for at 100 ms release everything at 800 ms.
  // Callers must hold before they append the answer, or it would land in front of the mark.
  if (d->held_until == 0) {
    d->held_from = d->out.size();
    d->held_until = now_us;
  }
  d->held_until += static_cast<uint64_t>(ms) * 1000;
}

void scan(RADIO_DONGLE* d, const char* args, uint64_t now_us) {
  int32_t ch = 0;
  if (read_leading_int(args, &ch) != kNumOk || ch < 37 || ch > 39) {
    put_line(d, "ERROR");
    return;
  }
  // Steps over the channel number to reach the scan time. A scan without a readable time still
  // lists the gloves, just with no delay.
  const char* p = args;
  while (*p == ' ') ++p;
  while (*p && *p != ' ') ++p;
  int32_t ms = 0;
  if (read_leading_int(p, &ms) == kNumOk) hold_answers(d, now_us, ms);
  for (const auto& g : d->gloves) {
    if (g->silent) continue;
    const uint8_t* m = g->sim.cfg.mac;
    uint16_t vb = 0, vp = 0;
    const int battery = glove_battery(&g->sim, glove_time(d, now_us), &vb, &vp);
    char line[256];
    format_text(line, sizeof line,
                "MAC=%02X:%02X:%02X:%02X:%02X:%02X UUID=%s DEVICE=QX5 NAME=%s FLAGS=%s RSSI=%d BATTERY=%d "
                "FW=%04x TYPE=%d",
                m[5], m[4], m[3], m[2], m[1], m[0], kUuid, g->name.c_str(), g->flags.c_str(), g->rssi, battery,
                g->sim.cfg.firmware, g->sim.cfg.hand_kind);
    put_line(d, line);
  }
  put_line(d, "OK");
}

void connect(RADIO_DONGLE* d, const char* args, uint64_t now_us) {
  for (size_t i = 0; i < d->gloves.size(); ++i) {
    if (!d->gloves[i]->silent && mac_matches(d->gloves[i]->sim.cfg.mac, args)) {
      d->connected = static_cast<int>(i);
      // A repeated connect makes the glove the current one again without listing it twice.
      if (std::find(d->attached.begin(), d->attached.end(), d->connected) == d->attached.end()) {
        d->attached.push_back(d->connected);
      }
      put_line(d, "OK");
      return;
    }
  }
  ++d->missed_connects;
  // The command's echo is already in the output by now, so with no earlier hold it goes out at
  // once and only the ERROR waits.
  hold_answers(d, now_us, d->cfg.connect_ms);
  put_line(d, "ERROR");
}

// An addressed exchange: the host's bytes start with the connected glove's
// address (last byte first) and a check byte, the XOR of the address and the
// records behind it.
bool addressed(const RADIO_DONGLE* d, const uint8_t mac[6]) {
  const std::vector<uint8_t>& b = d->rb;
  if (b.size() < kAddressed) return false;
  uint8_t x = 0;
  // The first six bytes must be the address reversed, and every byte except the check byte at
  // index 6 goes into the XOR. Seven bytes, an address with no records, can match too.
  for (size_t k = 0; k < b.size(); ++k) {
    if (k < 6 && b[k] != mac[5 - k]) return false;
    if (k != 6) x ^= b[k];
  }
  return x == b[6];
}

// The host's radio records go to the glove; its answers and its frame come
// back as one block. An addressed exchange is answered as the host's radio
// link reads it: length byte, the glove's address (first byte first), a
// spare byte, the link status records (dongle and glove side), the glove's
// records and a check byte, the XOR of everything after the length byte.
void rb_answer(RADIO_DONGLE* d, uint64_t now_us) {
  ++d->rb_exchanges;
  // With late_every at 3, exchanges 3, 6 and 9 are late. The false lets the delay apply to a
  // dongle that is not timed as well.
  if (d->cfg.late_every > 0 && d->rb_exchanges % static_cast<uint64_t>(d->cfg.late_every) == 0) {
    hold_answers(d, now_us, kLateAnswerMs, false);
  }
  // One length byte plus the most it can count. From here on len counts the bytes behind the
  // length byte, so the next free place is block[1 + len].
  uint8_t block[1 + kBlockMax];
  int len = 0;
  // An addressed exchange goes to whichever attached glove it names; an
  // unaddressed one to the glove connected last.
  int which = d->connected;
  for (const int a : d->attached) {
    if (addressed(d, d->gloves[static_cast<size_t>(a)]->sim.cfg.mac)) which = a;
  }
  if (which >= 0 && d->gloves[static_cast<size_t>(which)]->silent) {
    // Its frames are sent and lost on the way: the first heard after it is
    // back carries only its own samples.
    GLOVE_SIM& sim = d->gloves[static_cast<size_t>(which)]->sim;
    glove_sim_advance(&sim, glove_time(d, now_us));
    uint8_t lost[kBlockMax];
    glove_radio_frame(&sim, lost, static_cast<int>(sizeof lost));
    which = -1;
  }
  if (which >= 0) {
    HEARD_GLOVE& g = *d->gloves[static_cast<size_t>(which)];
    const uint8_t* mac = g.sim.cfg.mac;
    // Tested again because the glove may have been picked as the one connected last, without being
    // named; then the answer goes out with no address, status or check byte.
    const bool framed = addressed(d, mac);
    if (framed) {
      for (int k = 0; k < 6; ++k) block[1 + len++] = mac[k];
      block[1 + len++] = 0;
      const uint8_t status[] = {8, 9, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(g.rssi), 0, 2, 8, static_cast<uint8_t>(g.rssi + 5), 0};
      memcpy(block + 1 + len, status, sizeof status);
      len += static_cast<int>(sizeof status);
    }
    // A framed answer keeps one byte back for its check byte, so the total can still be told in
    // the length byte.
    const int room = kBlockMax - (framed ? 1 : 0);
    const double t = glove_time(d, now_us);
    GLOVE_RECORD answers[kAnswerRecords];
    int n = 0;
    // Each record is a length byte, a head byte whose top two bits give the module, and then that
    // many bytes: a length of 3 takes 5 bytes in all. The length does not count the head byte,
    // hence plen + 1 below. A record that runs past the buffer ends the loop, and those before it
    // still count.
    for (size_t p = framed ? kAddressed : 0; p + 2 <= d->rb.size();) {
      const int plen = d->rb[p];
      if (p + 2 + static_cast<size_t>(plen) > d->rb.size()) break;
      const int module = d->rb[p + 1] >> 6;
      n += glove_device_receive(&g.device, t, module, &d->rb[p + 1], plen + 1, answers + n, kAnswerRecords - n);
      p += 2 + static_cast<size_t>(plen);
    }
    // Answers go in first and the glove's frame gets whatever room they leave.
    for (int i = 0; i < n; ++i) len += frame_radio_record(answers[i], block + 1 + len, room - len);
    glove_sim_advance(&g.sim, t);
    len += glove_radio_frame(&g.sim, block + 1 + len, room - len);
    if (framed) {
      uint8_t x = 0;
      for (int k = 1; k <= len; ++k) x ^= block[k];
      block[1 + len++] = x;
    }
  }
  // With no glove to answer, len is still 0 and the block is this single byte.
  block[0] = static_cast<uint8_t>(len);
  d->out.insert(d->out.end(), block, block + 1 + len);
}

void btx_echo(RADIO_DONGLE* d) {
  char head[32];
  // The head ends in CR alone, so the raw bytes follow directly: three bytes for target 5 come
  // back behind "BRX 5 3" and CR.
  format_text(head, sizeof head, "BRX %d %d\r", d->btx_target, static_cast<int>(d->rb.size()));
  d->out.insert(d->out.end(), head, head + strlen(head));
  d->out.insert(d->out.end(), d->rb.begin(), d->rb.end());
  // Back to -1, or the next RB exchange would be echoed instead of answered.
  d->btx_target = -1;
}

// Returns what follows the command word, or null when the line has another command. The word must
// be followed by a space or the line's end, so "RBX" does not pass for "RB".
const char* args_of(const char* line, const char* word) {
  const size_t n = strlen(word);
  if (strncmp(line, word, n) != 0 || (line[n] != ' ' && line[n] != 0)) return nullptr;
  return line + n;
}

void command(RADIO_DONGLE* d, const char* line, uint64_t now_us) {
  // The echo comes before the command runs, so ATE0 itself is still echoed.
  if (d->echo) put_line(d, line);
  if (d->keep_log) d->commands.emplace_back(line);
  const char* a = nullptr;
  if (strcmp(line, "AT") == 0) {
    put_line(d, "OK");
  } else if (strcmp(line, "ATE0") == 0) {
    d->echo = 0;
    put_line(d, "OK");
  } else if (strcmp(line, "ATI") == 0) {
    char id[32];
    // Kind 4 and firmware 0x0105 give "VORTA 00040105".
    format_text(id, sizeof id, "VORTA %08x", static_cast<unsigned>(d->cfg.kind) << 16 | d->cfg.firmware);
    put_line(d, id);
    put_line(d, "OK");
  } else if ((a = args_of(line, "SCAN"))) {
    scan(d, a, now_us);
  } else if (args_of(line, "SET_RF") || args_of(line, "SET_CH") || args_of(line, "SET_TM")) {
    put_line(d, "OK");
  } else if ((a = args_of(line, "CONNECT")) || (a = args_of(line, "ATTACH"))) {
    connect(d, a, now_us);
  } else if (d->cfg.btx_echo && (a = args_of(line, "BTX"))) {
    int32_t t = -1, n = -1;
    while (*a == ' ') ++a;
    const char* b = a;
    while (*b && *b != ' ') ++b;
    // A count of 0 is refused because the echo is sent when the last raw byte arrives, and with
    // none to come it never would be.
    if (read_leading_int(a, &t) != kNumOk || read_leading_int(b, &n) != kNumOk || t < 0 || t > 255 || n < 1 ||
        n > 4096) {
      put_line(d, "ERROR");
      return;
    }
    d->rb.clear();
    d->rb_need = n;
    d->btx_target = t;
  } else if ((a = args_of(line, "RB"))) {
    int32_t n = -1;
    if (read_leading_int(a, &n) != kNumOk || n < 0 || n > 4096) {
      put_line(d, "ERROR");
      return;
    }
    d->rb.clear();
    d->rb_need = n;
    // With no raw bytes to wait for, the input loop would not trigger the answer, so it is given
    // here.
    if (n == 0) rb_answer(d, now_us);
  } else {
    put_line(d, "ERROR");
  }
}

}  // namespace

// Sets only the configuration and start time; the rest relies on the member defaults, so it
// expects a fresh dongle.
void radio_dongle_init(RADIO_DONGLE* d, const DONGLE_CONFIG& cfg, uint64_t now_us) {
  d->cfg = cfg;
  d->start_us = now_us;
}

int radio_dongle_add_glove(RADIO_DONGLE* d, const GLOVE_CONFIG& cfg, const char* name, int rssi) {
  // Each glove has its own heap allocation, so the sim address handed to the device stays valid
  // when the vector grows.
  auto g = std::make_unique<HEARD_GLOVE>();
  glove_sim_init(&g->sim, cfg, nullptr);
  glove_device_init(&g->device, &g->sim);
  g->device.keep_log = 0;
  g->name = name;
  g->rssi = rssi;
  d->gloves.push_back(std::move(g));
  return static_cast<int>(d->gloves.size()) - 1;
}

void radio_dongle_input(RADIO_DONGLE* d, const uint8_t* data, size_t n, uint64_t now_us) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    // While raw bytes are due, CR and LF are plain data. The state lives in the dongle, so a
    // command and its bytes may arrive in one call or be split over several.
    if (d->rb_need > 0) {
      d->rb.push_back(c);
      if (--d->rb_need == 0) {
        if (d->btx_target >= 0) {
          btx_echo(d);
        } else {
          rb_answer(d, now_us);
        }
      }
      continue;
    }
    if (c == '\n') continue;
    if (c == '\r') {
      // line_len stops at kLineMax, 200, which leaves the last of the 201 places for this
      // terminator. An empty line is dropped without echo or answer.
      d->line[d->line_len] = 0;
      if (d->line_len > 0) command(d, d->line, now_us);
      d->line_len = 0;
      continue;
    }
    // Characters beyond the limit are discarded, and the shortened line still runs at its CR.
    if (d->line_len < kLineMax) d->line[d->line_len++] = static_cast<char>(c);
  }
}

size_t radio_dongle_pending(RADIO_DONGLE* d) {
  // No timer releases held answers; it happens when someone asks here. With 40 bytes in the
  // output, 10 read and the hold starting at 25, 15 are ready until then.
  if (d->held_until != 0 && microtime() >= d->held_until) d->held_until = 0;
  const size_t ready = d->held_until != 0 ? d->held_from : d->out.size();
  return ready > d->out_pos ? ready - d->out_pos : 0;
}

namespace {
// What the host has read is dropped from the front of the output.
void consumed(RADIO_DONGLE* d, size_t n) {
  d->out_pos += n;
  // Read bytes stay in the buffer until all of it is read; then both offsets into it go back to 0
  // together.
  if (d->out_pos == d->out.size()) {
    d->out.clear();
    d->out_pos = 0;
    d->held_from = 0;
  }
}
}  // namespace

size_t radio_dongle_take(RADIO_DONGLE* d, uint8_t* buf, size_t cap) {
  const size_t n = std::min(cap, radio_dongle_pending(d));
  if (n == 0) return 0;  // an empty output has no data to copy from
  memcpy(buf, d->out.data() + d->out_pos, n);
  consumed(d, n);
  return n;
}


int radio_dongle_serve_fd(RADIO_DONGLE* d, int fd, int timeout_ms, bool* host_gone) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  // Write readiness is asked for only when there is something to send; otherwise poll would return
  // at once and the caller's loop would spin.
  if (radio_dongle_pending(d) > 0 && !*host_gone) p.events |= POLLOUT;
  // A signal counts as a step with nothing sent, so the caller gets to look at its flags. Only
  // other poll failures give -1.
  if (poll(&p, 1, timeout_ms) < 0) return errno == EINTR ? 0 : -1;
  if (p.revents & POLLIN) {
    uint8_t buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) radio_dongle_input(d, buf, static_cast<size_t>(n), microtime());
  }
  // A hangup with input still unread is not acted on yet, so the host's last bytes are handled
  // first.
  if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
    // Done once per hangup: the next host gets no old answers and no half-received command. Echo
    // setting and connected gloves carry over.
    if (!*host_gone) {
      d->out.clear();
      d->out_pos = 0;
      d->held_until = 0;
      d->held_from = 0;
      d->line_len = 0;
      d->rb_need = 0;
      d->btx_target = -1;
    }
    *host_gone = true;
    return 0;
  }
  *host_gone = false;
  // Counted afresh, since the input just read may have produced answers that can go out in this
  // same step.
  const size_t pending = radio_dongle_pending(d);
  if (pending == 0) return 0;
  const ssize_t n = write(fd, d->out.data() + d->out_pos, pending);
  // A write that takes nothing leaves the output as it was for the next call; a partial one
  // consumes only what was written.
  if (n <= 0) return 0;
  consumed(d, static_cast<size_t>(n));
  return 1;
}

int radio_dongle_attach_ftdi(RADIO_DONGLE* d, const char* description) {
  FTDI_SIM_PEER peer;
  peer.ctx = d;
  // The callbacks capture nothing and find the dongle through ctx. Every write is reported as
  // fully taken.
  peer.on_write = [](void* ctx, const uint8_t* data, int n) {
    radio_dongle_input(static_cast<RADIO_DONGLE*>(ctx), data, static_cast<size_t>(n), microtime());
    return n;
  };
  peer.take = [](void* ctx, uint8_t* buf, int cap) {
    return static_cast<int>(radio_dongle_take(static_cast<RADIO_DONGLE*>(ctx), buf, static_cast<size_t>(cap)));
  };
  return ftdi_sim_add(description, peer);
}

}  // namespace glove_sim
