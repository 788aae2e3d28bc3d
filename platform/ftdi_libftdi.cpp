// The USB bus through libftdi1. The chips are listed with the library's
// default vendor and product ids.
//
// Each open chip has a reader thread that keeps one bulk read pending and
// appends what it brings to the handle's buffer; the seam's reads and queue
// are served from that buffer. A chip answers every read within its latency
// timer (a packet of two status bytes when it has nothing), so the reader's
// transfers get a time-out far beyond that and always end on the chip's own
// short packet. A transfer that timed out while the chip was still sending
// would be worse than slow: libusb hands the bytes that came back with the
// time-out, and the library's read drops them.
//
// The library's read side (its buffer behind the reader) is the reader's
// alone; the calls that reset it (purge, reset) first hold the reader
// outside the library. An error other than a time-out (the chip went away,
// the bus failed) ends the reader and reaches the next read or queue call
// once the bytes before it are taken.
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
// Far beyond the largest latency timer a chip takes (255 ms).
constexpr int kReaderTransferMs = 1000;
// Bytes kept for a reader that does not take them; more are dropped as a
// chip drops them when its own buffer is full.
constexpr size_t kBufferMax = 1 << 20;

using Clock = std::chrono::steady_clock;

struct UsbHandle {
  int index = -1;
  ftdi_context* ctx = nullptr;
  std::mutex m;  // everything below
  std::condition_variable cv;
  std::vector<uint8_t> buf;  // read from the chip, not yet handed out, from head on
  size_t head = 0;
  int read_ms = 0;
  bool failed = false;
  bool stop = false;
  int holds = 0;             // callers waiting for, or using, the library's read side
  bool reader_out = true;    // the reader is not inside the library
  bool dropping = false;     // the buffer is full
  std::thread reader;

  size_t waiting() const { return buf.size() - head; }
};

std::mutex g_mutex;  // guards the handle table, not the chips
std::unique_ptr<UsbHandle> g_handles[kUsbHandles];

UsbHandle* handle_of(int h) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (h < 0 || h >= kUsbHandles) return nullptr;
  return g_handles[h].get();
}

// Under u->m.
void append(UsbHandle* u, const uint8_t* data, size_t n) {
  if (u->head > 0 && u->head == u->buf.size()) {
    u->buf.clear();
    u->head = 0;
  }
  const size_t room = kBufferMax > u->waiting() ? kBufferMax - u->waiting() : 0;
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
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(u->m);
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
      // The chip sent nothing, not even its status, for a second: whatever
      // part of a packet run came is lost inside the library.
      char line[96];
      format_text(line, sizeof line, "USB chip %d: read timed out, what came with it is lost\n", u->index);
      ftdi_backend_log(3, line);
    } else if (n < 0) {
      u->failed = true;
      break;
    }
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
  auto u = std::make_unique<UsbHandle>();
  u->index = h;
  u->ctx = ctx;
  ctx->usb_read_timeout = kReaderTransferMs;
  UsbHandle* raw = u.get();
  raw->reader_out = false;
  try {
    raw->reader = std::thread(reader_loop, raw);
  } catch (...) {
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
    return kFtdiFailed;
  }
  g_handles[h] = std::move(u);
  *handle = h;
  return kFtdiOk;
}

int status(int r) { return r < 0 ? kFtdiFailed : kFtdiOk; }

int usb_reset(int h) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  // The reset empties the library's read buffer: what the reader has is
  // stale with it.
  return with_reader_held(u, [u] {
    const int r = ftdi_usb_reset(u->ctx);
    std::lock_guard<std::mutex> g(u->m);
    u->buf.clear();
    u->head = 0;
    return status(r);
  });
}
int usb_set_baud(int h, int baud) {
  UsbHandle* u = handle_of(h);
  return u ? status(ftdi_set_baudrate(u->ctx, baud)) : kFtdiNoDevice;
}
int usb_set_data(int h, int bits, int stop_bits, int parity) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  const ftdi_bits_type b = bits == 7 ? BITS_7 : BITS_8;
  const ftdi_stopbits_type s = stop_bits == 2 ? STOP_BIT_2 : stop_bits == 1 ? STOP_BIT_15 : STOP_BIT_1;
  const ftdi_parity_type p = static_cast<ftdi_parity_type>(std::clamp(parity, 0, 4));
  return status(ftdi_set_line_property(u->ctx, b, s, p));
}
int usb_set_timeouts(int h, int read_ms, int write_ms) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::lock_guard<std::mutex> g(u->m);
  u->read_ms = std::max(read_ms, 0);
  // Written by the handle's one user, read only by its writes.
  u->ctx->usb_write_timeout = write_ms > 0 ? write_ms : 5000;
  return kFtdiOk;
}
int usb_set_latency(int h, int ms) {
  UsbHandle* u = handle_of(h);
  return u ? status(ftdi_set_latency_timer(u->ctx, static_cast<unsigned char>(ms))) : kFtdiNoDevice;
}
int usb_set_bit_mode(int h, int mask, int mode) {
  UsbHandle* u = handle_of(h);
  return u ? status(ftdi_set_bitmode(u->ctx, static_cast<unsigned char>(mask), static_cast<unsigned char>(mode)))
           : kFtdiNoDevice;
}

int usb_purge(int h, int mask) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  int r = 0;
  if (mask & kFtdiPurgeTx) r = ftdi_tcoflush(u->ctx);
  if (!(mask & kFtdiPurgeRx)) return status(r);
  // The chip and the buffer together: bytes the reader's last transfer
  // brought before the chip was emptied go too.
  return with_reader_held(u, [u, r] {
    const int rx = ftdi_tciflush(u->ctx);
    std::lock_guard<std::mutex> g(u->m);
    u->buf.clear();
    u->head = 0;
    return status(std::min(r, rx));
  });
}

int usb_queue(int h, int* waiting) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::lock_guard<std::mutex> g(u->m);
  *waiting = static_cast<int>(std::min(u->waiting(), static_cast<size_t>(INT32_MAX)));
  return *waiting == 0 && u->failed ? kFtdiFailed : kFtdiOk;
}

int usb_read(int h, uint8_t* buf, int count, int* got) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  std::unique_lock<std::mutex> lk(u->m);
  const auto end = Clock::now() + std::chrono::milliseconds(u->read_ms);
  const size_t want = static_cast<size_t>(count);
  u->cv.wait_until(lk, end, [u, want] { return u->waiting() >= want || u->failed; });
  const size_t n = std::min(want, u->waiting());
  std::copy(u->buf.begin() + static_cast<std::ptrdiff_t>(u->head),
            u->buf.begin() + static_cast<std::ptrdiff_t>(u->head + n), buf);
  u->head += n;
  if (u->head == u->buf.size()) {
    u->buf.clear();
    u->head = 0;
  }
  *got = static_cast<int>(n);
  return n == 0 && u->failed ? kFtdiFailed : kFtdiOk;
}

int usb_write(int h, const uint8_t* buf, int count, int* written) {
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  const int n = ftdi_write_data(u->ctx, buf, count);
  if (n < 0) return kFtdiFailed;
  *written = n;
  return kFtdiOk;
}

int usb_close(int h) {
  std::unique_ptr<UsbHandle> u;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (h < 0 || h >= kUsbHandles || !g_handles[h]) return kFtdiFailed;
    u = std::move(g_handles[h]);
  }
  {
    std::lock_guard<std::mutex> g(u->m);
    u->stop = true;
    u->cv.notify_all();
  }
  // The reader's transfer ends within the chip's latency period, or at
  // once for a chip that is gone; the context outlives it.
  u->reader.join();
  ftdi_usb_close(u->ctx);
  ftdi_free(u->ctx);
  return kFtdiOk;
}

}  // namespace

const FTDI_OPS kFtdiUsbOps = {usb_count,    usb_descriptions, usb_open,         usb_reset,
                              usb_set_baud, usb_set_data,     usb_set_timeouts, usb_set_latency,
                              usb_set_bit_mode, usb_purge,    usb_queue,        usb_read,
                              usb_write,    usb_close};
