// The USB bus through libftdi1. The chips are listed with the library's
// default vendor and product ids.
//
// Each open chip has a reader thread that keeps one bulk read pending and
// appends what it brings to the handle's buffer; the seam's reads and queue
// are served from that buffer. A chip answers every read within its latency
// timer (a packet of two status bytes when it has nothing), and a transfer
// ends on the chip's first short packet or when the library's read chunk is
// full. While the chip sends, its packets can come full, each up to one
// latency period after the one before, so a transfer of n packets may take
// n x latency before any of its bytes reach the reader. The read chunk is
// therefore sized to the latency the chip runs at, so that a transfer
// collects packets for kTransferSpanMs at most (16 packets at the
// connector's 1 ms, one packet at the chip's default 16 ms and above): a
// transfer of the library's default 64 packets could hold an answer's
// first bytes back for a second at 16 ms, while the line readers above
// give a line or a frame far less, and drop what part of it came. The
// reader's time-out is set beyond a whole chunk's time (and a second more)
// so that a transfer always ends on the chip's own packets: one that timed
// out while the chip was still sending would lose what it brought, since
// libusb hands those bytes back with the time-out and the library's read
// drops them. A chunk of one packet at every latency would cost the host a
// round trip per 64-byte packet where the chip sends thousands a second.
//
// The library's read side (its buffer behind the reader) is the reader's
// alone; the calls that reset it (purge, reset) and those that change the
// read chunk or time-out (the latency setting) first hold the reader
// outside the library. The chip gone (LIBUSB_ERROR_NO_DEVICE) ends the
// reader and reaches the next read or queue call (as kFtdiNoDevice) once the
// bytes before it are taken; any other error (a bus hiccup) fails the one read that reaches
// where it happened, and the reader goes on.
#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ftdi_backend.h"
#include "text.h"

namespace {

constexpr int kUsbHandles = 64;
// How long a transfer may collect the packets of a chip that sends.
constexpr int kTransferSpanMs = 16;
// The library's read chunk, in packets, at the most.
constexpr int kChunkPacketsMax = 64;
// Beyond the longest a transfer takes while the chip sends.
constexpr int kReaderTransferMarginMs = 1000;
// The latency timer taken when the chip's cannot be read (its largest).
constexpr int kLatencyMaxMs = 255;
// Pause after a failed transfer, so that an error that lasts does not spin.
constexpr int kErrorPauseMs = 10;
// Bytes the buffer holds at most, for a reader that does not take them;
// more are dropped as a chip drops them when its own buffer is full.
constexpr size_t kBufferMax = 1 << 20;

using Clock = std::chrono::steady_clock;

// An open chip. The table holds one reference and every call in progress
// another, so a close on one thread never frees what a call on another still
// uses: the chip is closed and its context freed with the last reference.
struct UsbHandle {
  int index = -1;
  ftdi_context* ctx = nullptr;
  std::mutex m;  // everything below
  std::condition_variable cv;
  std::vector<uint8_t> buf;  // read from the chip, not yet handed out, from head on
  size_t head = 0;
  int read_ms = 0;
  int latency_ms = kLatencyMaxMs;  // what the chip runs at, as last set or read
  bool failed = false;       // the chip is gone
  bool error = false;        // a transfer failed after the byte at error_at
  uint64_t error_at = 0;     // in bytes handed out since the handle opened
  uint64_t taken = 0;        // bytes handed out since the handle opened
  bool stop = false;
  int holds = 0;             // callers waiting for, or using, the library's read side
  bool reader_out = true;    // the reader is not inside the library
  bool dropping = false;     // the buffer is full
  std::thread reader;

  size_t waiting() const { return buf.size() - head; }
  // What a read may take now: the bytes before a failed transfer first.
  size_t readable() const {
    return error && error_at - taken < waiting() ? static_cast<size_t>(error_at - taken) : waiting();
  }
  bool error_reached() const { return error && taken == error_at; }
  // Under m: what the buffer holds is stale (a purge, a reset).
  void drop_buffer() {
    taken += waiting();
    buf.clear();
    head = 0;
    error = false;
  }
  ~UsbHandle() {
    if (reader.joinable()) {
      {
        std::lock_guard<std::mutex> g(m);
        stop = true;
        cv.notify_all();
      }
      reader.join();
    }
    if (ctx) {
      ftdi_usb_close(ctx);
      ftdi_free(ctx);
    }
  }
};

std::mutex g_mutex;  // guards the handle table, not the chips
std::shared_ptr<UsbHandle> g_handles[kUsbHandles];

std::shared_ptr<UsbHandle> handle_of(int h) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (h < 0 || h >= kUsbHandles) return nullptr;
  return g_handles[h];
}

// Sizes the library's read chunk and the reader's time-out for the chip's
// latency timer (the reader outside the library, or not started).
void fit_transfers(ftdi_context* ctx, int latency_ms) {
  const int packet = ctx->max_packet_size > 0 ? ctx->max_packet_size : 64;
  const int packets = std::clamp(kTransferSpanMs / std::max(latency_ms, 1), 1, kChunkPacketsMax);
  ftdi_read_data_set_chunksize(ctx, static_cast<unsigned int>(packets * packet));
  unsigned int chunk = 0;
  if (ftdi_read_data_get_chunksize(ctx, &chunk) != 0 || chunk == 0) chunk = kChunkPacketsMax * 64;
  const int chunk_packets = static_cast<int>((chunk + static_cast<unsigned int>(packet) - 1) / static_cast<unsigned int>(packet));
  ctx->usb_read_timeout = chunk_packets * latency_ms + kReaderTransferMarginMs;
}

// The chip's latency timer as it reports it, or the largest there is.
int chip_latency_ms(ftdi_context* ctx) {
  unsigned char latency = 0;
  return ftdi_get_latency_timer(ctx, &latency) == 0 && latency > 0 ? latency : kLatencyMaxMs;
}

// Under u->m.
void append(UsbHandle* u, const uint8_t* data, size_t n) {
  if (u->head > 0 && u->head == u->buf.size()) {
    u->buf.clear();
    u->head = 0;
  }
  // The bound is on what the buffer holds: the bytes already handed out at
  // its front go first when the new ones would not fit behind them.
  if (u->head > 0 && u->buf.size() + n > kBufferMax) {
    u->buf.erase(u->buf.begin(), u->buf.begin() + static_cast<std::ptrdiff_t>(u->head));
    u->head = 0;
  }
  const size_t room = kBufferMax > u->buf.size() ? kBufferMax - u->buf.size() : 0;
  if (n > room && !u->dropping) {
    char line[96];
    format_text(line, sizeof line, "USB chip %d: nobody reads, bytes dropped\n", u->index);
    ftdi_backend_log(3, line);
  }
  u->dropping = n > room;
  u->buf.insert(u->buf.end(), data, data + std::min(n, room));
}

void reader_loop(UsbHandle* u) {
  std::vector<uint8_t> got;
  bool failing = false;  // the last transfer failed, and was logged
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(u->m);
      if (failing) {
        u->reader_out = true;
        u->cv.notify_all();
        u->cv.wait_for(lk, std::chrono::milliseconds(kErrorPauseMs), [u] { return u->stop; });
      }
      while (u->holds > 0 && !u->stop) {
        u->reader_out = true;
        u->cv.notify_all();
        u->cv.wait(lk);
      }
      if (u->stop) break;
      u->reader_out = false;
    }
    // A read of one byte ends after the first transfer that brought data;
    // the rest of that transfer is then taken from the library's buffer
    // without another one. A transfer of status bytes alone gives 0.
    uint8_t first = 0;
    const int n = ftdi_read_data(u->ctx, &first, 1);
    got.clear();
    if (n == 1) {
      got.resize(1 + static_cast<size_t>(u->ctx->readbuffer_remaining));
      got[0] = first;
      const int more = got.size() > 1 ? ftdi_read_data(u->ctx, got.data() + 1, static_cast<int>(got.size() - 1)) : 0;
      got.resize(1 + static_cast<size_t>(std::max(more, 0)));
    }
    std::lock_guard<std::mutex> g(u->m);
    if (!got.empty()) {
      append(u, got.data(), got.size());
      u->cv.notify_all();
    } else if (n == LIBUSB_ERROR_TIMEOUT) {
      // The chip sent nothing, not even its status, for the whole time-out
      // (a hung chip): whatever part of a packet run came is lost inside the
      // library.
      char line[96];
      format_text(line, sizeof line, "USB chip %d: read timed out, what came with it is lost\n", u->index);
      ftdi_backend_log(3, line);
    } else if (n == LIBUSB_ERROR_NO_DEVICE) {
      u->failed = true;
      break;
    } else if (n < 0) {
      // What the failed transfer brought is lost: the read that reaches
      // this point fails, the ones after it go on.
      if (!u->error) {
        u->error = true;
        u->error_at = u->taken + u->waiting();
        u->cv.notify_all();
      }
      if (!failing) {
        char line[96];
        format_text(line, sizeof line, "USB chip %d: read failed (%d), reading goes on\n", u->index, n);
        ftdi_backend_log(3, line);
      }
      failing = true;
      continue;
    }
    failing = false;
  }
  std::lock_guard<std::mutex> g(u->m);
  u->reader_out = true;
  u->cv.notify_all();
}

// Runs fn with the reader held outside the library (after the transfer it
// is in has ended, within one latency period of the chip).
template <class Fn>
int with_reader_held(UsbHandle* u, Fn fn) {
  std::unique_lock<std::mutex> lk(u->m);
  ++u->holds;
  u->cv.wait(lk, [u] { return u->reader_out; });
  lk.unlock();
  const int r = fn();
  lk.lock();
  --u->holds;
  u->cv.notify_all();
  return r;
}

// Calls fn with the device list; the list is freed afterwards.
template <class Fn>
int with_list(Fn fn) {
  ftdi_context* ctx = ftdi_new();
  if (!ctx) return kFtdiFailed;
  ftdi_device_list* list = nullptr;
  const int n = ftdi_usb_find_all(ctx, &list, 0, 0);
  int r = kFtdiFailed;
  if (n >= 0) r = fn(ctx, list, n);
  ftdi_list_free(&list);
  ftdi_free(ctx);
  return r;
}

int usb_count(int* count) {
  return with_list([&](ftdi_context*, ftdi_device_list*, int n) {
    *count = n;
    return kFtdiOk;
  });
}

int usb_descriptions(char (*desc)[kFtdiDescriptionSize], int cap, int* count) {
  return with_list([&](ftdi_context* ctx, ftdi_device_list* list, int) {
    int i = 0;
    for (ftdi_device_list* d = list; d && i < cap; d = d->next, ++i) {
      desc[i][0] = 0;
      if (ftdi_usb_get_strings(ctx, d->dev, nullptr, 0, desc[i], kFtdiDescriptionSize, nullptr, 0) < 0) {
        desc[i][0] = 0;
      }
      desc[i][kFtdiDescriptionSize - 1] = 0;
    }
    *count = i;
    return kFtdiOk;
  });
}

int usb_open(int index, int* handle) {
  std::lock_guard<std::mutex> g(g_mutex);
  int h = 0;
  while (h < kUsbHandles && g_handles[h]) ++h;
  if (h == kUsbHandles) return kFtdiFailed;
  ftdi_context* ctx = ftdi_new();
  if (!ctx) return kFtdiFailed;
  ftdi_device_list* list = nullptr;
  int r = kFtdiNoDevice;
  if (ftdi_usb_find_all(ctx, &list, 0, 0) > index) {
    ftdi_device_list* d = list;
    for (int i = 0; i < index && d; ++i) d = d->next;
    if (d && ftdi_usb_open_dev(ctx, d->dev) == 0) r = kFtdiOk;
  }
  ftdi_list_free(&list);
  if (r != kFtdiOk) {
    ftdi_free(ctx);
    return r;
  }
  auto u = std::make_shared<UsbHandle>();
  u->index = h;
  u->ctx = ctx;  // closed and freed with the handle from here on
  u->latency_ms = chip_latency_ms(ctx);
  fit_transfers(ctx, u->latency_ms);
  UsbHandle* raw = u.get();
  raw->reader_out = false;
  try {
    raw->reader = std::thread(reader_loop, raw);
  } catch (...) {
    return kFtdiFailed;
  }
  g_handles[h] = std::move(u);
  *handle = h;
  return kFtdiOk;
}

int status(int r) { return r < 0 ? kFtdiFailed : kFtdiOk; }

int usb_reset(int h) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  // The reset empties the library's read buffer: what the reader has is
  // stale with it.
  return with_reader_held(u.get(), [&u] {
    const int r = ftdi_usb_reset(u->ctx);
    std::lock_guard<std::mutex> g(u->m);
    u->drop_buffer();
    return status(r);
  });
}
int usb_set_baud(int h, int baud) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  return u ? status(ftdi_set_baudrate(u->ctx, baud)) : kFtdiNoDevice;
}
int usb_set_data(int h, int bits, int stop_bits, int parity) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  const ftdi_bits_type b = bits == 7 ? BITS_7 : BITS_8;
  const ftdi_stopbits_type s = stop_bits == 2 ? STOP_BIT_2 : stop_bits == 1 ? STOP_BIT_15 : STOP_BIT_1;
  const ftdi_parity_type p = static_cast<ftdi_parity_type>(std::clamp(parity, 0, 4));
  return status(ftdi_set_line_property(u->ctx, b, s, p));
}
int usb_set_timeouts(int h, int read_ms, int write_ms) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::lock_guard<std::mutex> g(u->m);
  u->read_ms = std::max(read_ms, 0);
  // Written by the handle's one user, read only by its writes.
  u->ctx->usb_write_timeout = write_ms > 0 ? write_ms : 5000;
  return kFtdiOk;
}
int usb_set_latency(int h, int ms) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  // The read chunk and time-out follow the latency the chip now runs at
  // (its own, read back, when the setting failed).
  return with_reader_held(u.get(), [&u, ms] {
    const int r = ftdi_set_latency_timer(u->ctx, static_cast<unsigned char>(ms));
    const int now = r == 0 ? ms : chip_latency_ms(u->ctx);
    fit_transfers(u->ctx, now);
    std::lock_guard<std::mutex> g(u->m);
    u->latency_ms = now;
    return status(r);
  });
}
int usb_get_latency(int h, int* ms) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::lock_guard<std::mutex> g(u->m);
  *ms = u->latency_ms;
  return kFtdiOk;
}
int usb_set_bit_mode(int h, int mask, int mode) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  return u ? status(ftdi_set_bitmode(u->ctx, static_cast<unsigned char>(mask), static_cast<unsigned char>(mode)))
           : kFtdiNoDevice;
}

int usb_purge(int h, int mask) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  int r = 0;
  if (mask & kFtdiPurgeTx) r = ftdi_tcoflush(u->ctx);
  if (!(mask & kFtdiPurgeRx)) return status(r);
  // The chip and the buffer together: bytes the reader's last transfer
  // brought before the chip was emptied go too, and a failed transfer
  // among them is no one's to report any more.
  return with_reader_held(u.get(), [&u, r] {
    const int rx = ftdi_tciflush(u->ctx);
    std::lock_guard<std::mutex> g(u->m);
    u->drop_buffer();
    return status(std::min(r, rx));
  });
}

// A transfer that failed, once the bytes before it are taken: a gone chip
// fails every call from then on (as no device, so that its user can tell it
// from a hiccup and let it go), another failure the one read that reaches
// it (under u->m).
int read_status(UsbHandle* u, size_t got, bool reading) {
  if (got > 0) return kFtdiOk;
  if (u->readable() == 0 && u->failed) return kFtdiNoDevice;
  if (reading && u->error_reached()) {
    u->error = false;
    return kFtdiFailed;
  }
  return kFtdiOk;
}

int usb_queue(int h, int* waiting) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::lock_guard<std::mutex> g(u->m);
  *waiting = static_cast<int>(std::min(u->readable(), static_cast<size_t>(INT32_MAX)));
  return read_status(u.get(), static_cast<size_t>(*waiting), false);
}

int usb_read(int h, uint8_t* buf, int count, int* got) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::unique_lock<std::mutex> lk(u->m);
  const auto end = Clock::now() + std::chrono::milliseconds(u->read_ms);
  const size_t want = static_cast<size_t>(count);
  UsbHandle* p = u.get();
  u->cv.wait_until(lk, end, [p, want] { return p->readable() >= want || p->error || p->failed; });
  const size_t n = std::min(want, u->readable());
  std::copy(u->buf.begin() + static_cast<std::ptrdiff_t>(u->head),
            u->buf.begin() + static_cast<std::ptrdiff_t>(u->head + n), buf);
  u->head += n;
  u->taken += n;
  if (u->head == u->buf.size()) {
    u->buf.clear();
    u->head = 0;
  }
  *got = static_cast<int>(n);
  return read_status(p, n, true);
}

int usb_write(int h, const uint8_t* buf, int count, int* written) {
  std::shared_ptr<UsbHandle> u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  const int n = ftdi_write_data(u->ctx, buf, count);
  if (n < 0) return kFtdiFailed;
  *written = n;
  return kFtdiOk;
}

int usb_close(int h) {
  std::shared_ptr<UsbHandle> u;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (h < 0 || h >= kUsbHandles || !g_handles[h]) return kFtdiFailed;
    u = std::move(g_handles[h]);
  }
  // The reader's transfer ends within the chip's latency period, or at
  // once for a chip that is gone. The chip itself is closed with the last
  // reference: here, unless a call on another thread still uses it.
  {
    std::lock_guard<std::mutex> g(u->m);
    u->stop = true;
    u->cv.notify_all();
  }
  u->reader.join();
  return kFtdiOk;
}

}  // namespace

const FTDI_OPS kFtdiUsbOps = {usb_count,    usb_descriptions, usb_open,         usb_reset,
                              usb_set_baud, usb_set_data,     usb_set_timeouts, usb_set_latency,
                              usb_get_latency,  usb_set_bit_mode, usb_purge,    usb_queue,        usb_read,
                              usb_write,    usb_close};
