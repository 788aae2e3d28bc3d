#include "device_io.h"

#include <cstring>
#include <vector>

#include "clock.h"
#include "device_slots.h"
#include "ftdi.h"
#include "like_mask.h"
#include "serial.h"
#include "text.h"

namespace {

constexpr int kSettingTries = 5;

bool ftdi_path(const DEVICE_SLOT& s) { return s.ftdi_index >= 0 && s.ftdi_handle >= 0; }
bool com_path(const DEVICE_SLOT& s) { return s.port_name[0] && s.com_handle >= 0; }

void touch(DEVICE_SLOT& s) {
  const int64_t now = wall_seconds();
  Set_Slot_Time(&s.last_rx_time, now);
  Set_Slot_Time(&s.last_keepalive_time, now);
}

// Takes what the device has into the slot's buffer, waiting at most
// wait_ms for the first byte. Count read, 0 nothing, -1 failure, -2 no
// device.
int fill(DEVICE_SLOT& s, int wait_ms) {
  if (s.rx_pos == s.rx_len) s.rx_pos = s.rx_len = 0;
  if (s.rx_pos > 0 && s.rx_len == kDeviceRxBuffer) {
    memmove(s.rx, s.rx + s.rx_pos, static_cast<size_t>(s.rx_len - s.rx_pos));
    s.rx_len -= s.rx_pos;
    s.rx_pos = 0;
  }
  const int room = kDeviceRxBuffer - s.rx_len;
  if (room <= 0) return 0;
  if (ftdi_path(s)) {
    // A chip taken off the bus fails every read from then on.
    const auto failed = [&s](int status) {
      if (status == kFtdiNoDevice) s.gone = true;
      return -1;
    };
    int waiting = 0;
    if (const int q = ftdev_queue(s.ftdi_handle, &waiting); q != kFtdiOk) return failed(q);
    int got = 0;
    if (waiting > 0) {
      const int r = ftdev_read(s.ftdi_handle, s.rx + s.rx_len, waiting < room ? waiting : room, &got);
      if (r != kFtdiOk) return failed(r);
    } else {
      // Nothing there yet: wait for one byte, then take what came with it.
      if (wait_ms <= 0) return 0;
      ftdev_set_timeouts(s.ftdi_handle, wait_ms < kFtdiReadTimeoutMs ? wait_ms : kFtdiReadTimeoutMs, 0);
      const int r = ftdev_read(s.ftdi_handle, s.rx + s.rx_len, 1, &got);
      ftdev_set_timeouts(s.ftdi_handle, kFtdiReadTimeoutMs, 0);
      if (r != kFtdiOk) return failed(r);
      if (got > 0 && ftdev_queue(s.ftdi_handle, &waiting) == kFtdiOk && waiting > 0) {
        int more = 0;
        const int want = waiting < room - got ? waiting : room - got;
        if (want > 0 && ftdev_read(s.ftdi_handle, s.rx + s.rx_len + got, want, &more) == kFtdiOk) got += more;
      }
    }
    s.rx_len += got;
    return got;
  }
  if (com_path(s)) {
    const int n = serial_read(s.com_handle, s.rx + s.rx_len, room, wait_ms);
    if (n < 0) return -1;
    s.rx_len += n;
    return n;
  }
  return -2;
}

int write_raw(DEVICE_SLOT& s, const uint8_t* bytes, int count) {
  if (count <= 0) return 0;
  if (ftdi_path(s)) {
    int written = 0;
    if (ftdev_write(s.ftdi_handle, bytes, count, &written) != kFtdiOk) return 0;
    return written;
  }
  if (com_path(s)) {
    const int n = serial_write(s.com_handle, bytes, count, kComTimeoutMs);
    return n < 0 ? 0 : n;
  }
  return 0;
}

// Takes exactly n bytes from the buffer, filling while they come, each read
// waiting at most wait_ms. n, 0 when a read brought nothing first, -1 on a
// failed read; *taken (when set) gets the bytes taken either way. out null:
// the bytes are dropped.
int take_exact(DEVICE_SLOT& s, uint8_t* out, int n, int wait_ms, int* taken = nullptr) {
  int done = 0;
  if (taken) *taken = 0;
  while (done < n) {
    if (s.rx_pos == s.rx_len) {
      const int r = fill(s, wait_ms);
      if (r < 0) return r == -2 ? 0 : -1;
      if (r == 0) return 0;
    }
    int k = s.rx_len - s.rx_pos;
    if (k > n - done) k = n - done;
    if (out) memcpy(out + done, s.rx + s.rx_pos, static_cast<size_t>(k));
    s.rx_pos += k;
    done += k;
    if (taken) *taken = done;
  }
  return n;
}

// The longest the device may leave between two bytes of one line or frame:
// the path's read step, and on a chip that much beyond its latency timer
// (it holds what it has that long).
int byte_gap_ms(DEVICE_SLOT& s) {
  int latency = 0;
  if (ftdi_path(s) && ftdev_get_latency(s.ftdi_handle, &latency) == kFtdiOk && latency > 0) {
    return latency + kFtdiReadTimeoutMs;
  }
  return kFtdiReadTimeoutMs;
}

// A cap on the answers a device is taken to owe, and on how long it may owe
// them without a byte of them: one that owes more, or longer, has lost them,
// and what it sends next is read as it comes. A late answer comes within a
// radio exchange's retries, far sooner.
constexpr int kOwedFramesMax = 256;
constexpr uint64_t kOwedQuietUs = 2000000;

void forget_owed(DEVICE_SLOT& s) { s.owed_frames = s.owed_bytes = 0; }

// Notes what is owed from now on (n bytes of a frame begun, or a frame).
void owe(DEVICE_SLOT& s, int frames, int bytes) {
  if (s.owed_frames == 0 && s.owed_bytes == 0) s.owed_since = microtime();
  s.owed_frames += frames;
  s.owed_bytes += bytes;
  if (s.owed_frames > kOwedFramesMax) forget_owed(s);
}

void owe_frame(DEVICE_SLOT& s) { owe(s, 1, 0); }

void log_binary(const uint8_t* bytes, int count) {
  if (debug_level <= 4) return;
  printfc("Send bin %d: ", count);
  printfc_bytes(bytes, count);
}

}  // namespace

int Open_FTDI_Device(int index) {
  ftdev_set_log([](int level, const char* line) {
    if (debug_level >= level) printfc("%s", line);
  });
  int h = -1;
  if (ftdev_open(index, &h) != kFtdiOk) {
    if (debug_level > 0) printfc("can't FTD_Open\n");
    return -1;
  }
  ftdev_reset(h);
  sleep_ms(100);
  struct Setting {
    int (*apply)(int h);
    int pause_ms;
    const char* message;
  };
  static const Setting kSettings[] = {
      {[](int h) { return ftdev_set_baud(h, kFtdiBaud); }, 20, "can't FTD_SetBaudRate\n"},
      {[](int h) { return ftdev_set_data_characteristics(h, 8, 0, 0); }, 20,
       "can't FTD_SetDataCharacteristics\n"},
      {[](int h) { return ftdev_set_timeouts(h, kFtdiReadTimeoutMs, 0); }, 20, "can't FTD_SetTimeouts\n"},
      {[](int h) { return ftdev_set_latency(h, 1); }, 50, "can't FTD_SetLatencyTimer\n"},
      {[](int h) { return ftdev_set_bit_mode(h, 0xFB, kFtdiBitModeCbus); }, 20, "can't FTD_SetBitMode\n"},
      {[](int h) { return ftdev_set_bit_mode(h, 0xFF, kFtdiBitModeCbus); }, 20, "can't FTD_SetBitMode\n"},
  };
  constexpr int kFinal = sizeof kSettings / sizeof kSettings[0] - 1;
  for (int i = 0; i <= kFinal; ++i) {
    bool ok = false;
    for (int t = 0; t < kSettingTries && !ok; ++t) {
      sleep_ms(kSettings[i].pause_ms);
      ok = kSettings[i].apply(h) == kFtdiOk;
      if (!ok && debug_level != 0) printfc("%s", kSettings[i].message);
    }
    if (i == kFinal) {
      sleep_ms(50);
      if (!ok) {
        ftdev_close(&h);
        return -1;
      }
    }
  }
  return h;
}

int Read_Device_Line(int slot, char* buffer, int timeout_ms) {
  buffer[0] = 0;
  if (!Valid_Slot(slot)) return 0;
  DEVICE_SLOT& s = device_slots[slot];
  // However short the caller's wait, it is the chip's latency at least: a
  // slow chip holds what it has that long.
  const int gap_ms = byte_gap_ms(s);
  if (timeout_ms < gap_ms) timeout_ms = gap_ms;
  const uint64_t end = microtime() + static_cast<uint64_t>(timeout_ms) * 1000;
  // Lines come after what the device still owes of earlier answers.
  const int caught = Device_Catch_Up(slot, timeout_ms);
  if (caught <= 0) return caught;
  int len = 0;
  uint64_t last_byte = 0;
  for (;;) {
    bool done = false;
    const int before = len;
    while (s.rx_pos < s.rx_len && !done) {
      const char c = static_cast<char>(s.rx[s.rx_pos++]);
      if (c == '\n') continue;
      if (c == '\r') {
        done = len > 0;
        s.line_cut = false;
        continue;
      }
      // The rest of a line given up on is no line of its own.
      if (s.line_cut) continue;
      buffer[len++] = c;
      done = len == kDeviceLineMax;
    }
    if (done) {
      buffer[len] = 0;
      touch(s);
      return len;
    }
    // The deadline counts from the call, whatever the device sends: a stream
    // of line ends alone never completes a line. A line begun goes on past
    // it while its bytes keep coming, each within the chip's latency of the
    // one before: the chip sends the end of what it has at that pace.
    const uint64_t now = microtime();
    if (len > before) last_byte = now;
    uint64_t until = end;
    if (len > 0 && last_byte + static_cast<uint64_t>(gap_ms) * 1000 > until) {
      until = last_byte + static_cast<uint64_t>(gap_ms) * 1000;
    }
    if (now >= until) {
      // Given up on mid-line: its end, should it come, is dropped with it.
      if (len > 0) s.line_cut = true;
      buffer[0] = 0;
      return 0;
    }
    const int r = fill(s, static_cast<int>((until - now + 999) / 1000));
    if (r == -2) return 0;
    if (r < 0) {
      buffer[0] = 0;
      return -1;
    }
  }
}

int Write_Device_Command(int slot, const char* text, const uint8_t* bytes, int count) {
  if (!Valid_Slot(slot)) return 0;
  if (!bytes || count < 0) count = 0;
  if (count > 0) log_binary(bytes, count);
  // One write for the line, its CR and the bytes after it: the device gets
  // the same stream, for one system call and one wake-up instead of three.
  static thread_local std::vector<uint8_t> out;
  const size_t n = strlen(text);
  out.resize(n + 1 + static_cast<size_t>(count));
  memcpy(out.data(), text, n);
  out[n] = '\r';
  if (count > 0) memcpy(out.data() + n + 1, bytes, static_cast<size_t>(count));
  const int total = static_cast<int>(out.size());
  return write_raw(device_slots[slot], out.data(), total) == total ? 1 : 0;
}

int Write_Device_Line(int slot, const char* text) { return Write_Device_Command(slot, text, nullptr, 0); }

int Write_Device_Binary(int slot, const uint8_t* bytes, int count) {
  if (!Valid_Slot(slot) || count <= 0) return 0;
  log_binary(bytes, count);
  return write_raw(device_slots[slot], bytes, count);
}

int Read_Device_Frame(int slot, uint8_t* buffer, int length, int cap) {
  if (!Valid_Slot(slot)) return 0;
  DEVICE_SLOT& s = device_slots[slot];
  if (!ftdi_path(s) && !com_path(s)) return 0;
  // The bytes of a frame follow each other (or the line that announced
  // them) within the path's read time-out, and a chip's latency.
  const int gap_ms = byte_gap_ms(s);
  const int wait_ms = ftdi_path(s) ? gap_ms : kComTimeoutMs;
  int head = 0;
  int n = length;
  if (length <= 0) {
    // No length given: the device sends it first, in one byte, after a
    // radio round trip, which gets the dongle's read step on both paths (a
    // chip's latency at least); after what it still owes of earlier
    // answers, which then owe this one.
    const int caught = Device_Catch_Up(slot, gap_ms);
    if (caught < 0) return -1;
    if (caught == 0) {
      owe_frame(s);
      return 0;
    }
    uint8_t b = 0;
    const int r = take_exact(s, &b, 1, gap_ms);
    if (r == 0) owe_frame(s);
    if (r <= 0) return r;
    n = b;
    head = 1;
  }
  const bool fits = head + n <= cap;
  if (fits && head) buffer[0] = static_cast<uint8_t>(n);
  int taken = 0;
  const int r = take_exact(s, fits ? buffer + head : nullptr, n, wait_ms, &taken);
  if (r < 0) return -1;
  // The rest of a frame that came too late is the device's still: it comes
  // in front of whatever is asked next.
  if (r < n) owe(s, 0, n - taken);
  if (r < n || !fits) return 0;
  touch(s);
  return head + n;
}

int Device_Catch_Up(int slot, int timeout_ms) {
  if (!Valid_Slot(slot)) return 1;
  DEVICE_SLOT& s = device_slots[slot];
  if (!ftdi_path(s) && !com_path(s)) {
    forget_owed(s);
    return 1;
  }
  const uint64_t end = microtime() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000;
  // Still owed once the wait is over: 0, unless the device has sent none of
  // it for so long that it has lost it.
  const auto still_owed = [&s] {
    if (microtime() - s.owed_since < kOwedQuietUs) return 0;
    forget_owed(s);
    return 1;
  };
  while (s.owed_bytes > 0 || s.owed_frames > 0) {
    const uint64_t now = microtime();
    const int wait_ms = now >= end ? 0 : static_cast<int>((end - now + 999) / 1000);
    if (s.owed_bytes == 0) {
      // The next owed frame's length byte.
      uint8_t b = 0;
      const int r = take_exact(s, &b, 1, wait_ms);
      if (r < 0) return -1;
      if (r == 0) return still_owed();
      --s.owed_frames;
      s.owed_bytes = b;
      s.owed_since = microtime();
      continue;
    }
    int taken = 0;
    const int r = take_exact(s, nullptr, s.owed_bytes, wait_ms, &taken);
    s.owed_bytes -= taken;
    if (r < 0) return -1;
    if (taken > 0) s.owed_since = microtime();
    if (r == 0 && s.owed_bytes > 0) return still_owed();
    // A late answer is the device's sign of life too.
    touch(s);
  }
  return 1;
}

int Device_AT_Command(int slot, const char* command, const char* pattern, char* out) {
  if (out) out[0] = 0;
  char line[kAtLineMax];
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool matched = false;
    if (Write_Device_Line(slot, command)) {
      line[0] = 0;
      while (Read_Device_Line(slot, line, 200) > 0) {
        if (debug_level > 1) printfc("%s : %s\n", command, line);
        if (Check_Like_Mask(pattern, line)) {
          matched = true;
          if (out) copy_text(out, kDeviceLineMax + 1, line);
        }
        if (strcmp(line, "OK") == 0 || strcmp(line, "ERROR") == 0) break;
        line[0] = 0;
      }
    }
    if (matched) return 1;
    sleep_ms(50);
  }
  return 0;
}

void Purge_Device(int slot) {
  if (!Valid_Slot(slot)) return;
  DEVICE_SLOT& s = device_slots[slot];
  // What the device owes is taken as far as it came; while some is still
  // on its way nothing is purged: a purge could cut an answer in two, and
  // its rest would be read as the next request's.
  if (Device_Catch_Up(slot, 0) == 0) return;
  forget_owed(s);
  s.line_cut = false;
  s.rx_pos = s.rx_len = 0;
  if (ftdi_path(s)) {
    ftdev_purge(s.ftdi_handle, kFtdiPurgeRx | kFtdiPurgeTx);
  } else if (com_path(s)) {
    // What the port holds now answers nothing that is asked next (the line
    // feed after an answer's last CR, say): drop it too.
    uint8_t drop[256];
    while (serial_read(s.com_handle, drop, sizeof drop, 0) > 0) {
    }
  }
}

bool Device_Gone(int slot) { return Valid_Slot(slot) && device_slots[slot].gone; }

void Forget_Owed_Answers(int slot) {
  if (!Valid_Slot(slot)) return;
  forget_owed(device_slots[slot]);
}
