// The USB bus through libftdi1. The chips are listed with the library's
// default vendor and product ids. Each pull takes what one USB transfer
// brought; the seam's read waits until count bytes came or the read
// time-out passed, as the connector expects of the chip's calls.
//
// The library passes libusb's status on: a bulk read that found no byte
// within usb_read_timeout comes back as LIBUSB_ERROR_TIMEOUT, and a chip
// with nothing to send answers a status-only packet when its latency timer
// runs out, which comes back as 0. Both are "nothing yet"; any other negative value is a
// failed read (the chip went away, the bus failed).
#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "clock.h"
#include "ftdi_backend.h"
#include "text.h"

namespace {

constexpr int kUsbHandles = 64;

struct UsbHandle {
  ftdi_context* ctx = nullptr;
  int read_ms = 0;
  std::vector<uint8_t> pending;  // read from the chip, not yet handed out
};

std::mutex g_mutex;  // guards the handle table, not the chips
UsbHandle g_handles[kUsbHandles];

UsbHandle* handle_of(int h) {
  if (h < 0 || h >= kUsbHandles || !g_handles[h].ctx) return nullptr;
  return &g_handles[h];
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
  while (h < kUsbHandles && g_handles[h].ctx) ++h;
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
  g_handles[h] = UsbHandle{};
  g_handles[h].ctx = ctx;
  *handle = h;
  return kFtdiOk;
}

ftdi_context* ctx_of(int h) {
  std::lock_guard<std::mutex> g(g_mutex);
  UsbHandle* u = handle_of(h);
  return u ? u->ctx : nullptr;
}

int status(int r) { return r < 0 ? kFtdiFailed : kFtdiOk; }

int usb_reset(int h) {
  ftdi_context* c = ctx_of(h);
  return c ? status(ftdi_usb_reset(c)) : kFtdiNoDevice;
}
int usb_set_baud(int h, int baud) {
  ftdi_context* c = ctx_of(h);
  return c ? status(ftdi_set_baudrate(c, baud)) : kFtdiNoDevice;
}
int usb_set_data(int h, int bits, int stop_bits, int parity) {
  ftdi_context* c = ctx_of(h);
  if (!c) return kFtdiNoDevice;
  const ftdi_bits_type b = bits == 7 ? BITS_7 : BITS_8;
  const ftdi_stopbits_type s = stop_bits == 2 ? STOP_BIT_2 : stop_bits == 1 ? STOP_BIT_15 : STOP_BIT_1;
  const ftdi_parity_type p = static_cast<ftdi_parity_type>(std::clamp(parity, 0, 4));
  return status(ftdi_set_line_property(c, b, s, p));
}
int usb_set_timeouts(int h, int read_ms, int write_ms) {
  std::lock_guard<std::mutex> g(g_mutex);
  UsbHandle* u = handle_of(h);
  if (!u) return kFtdiNoDevice;
  u->read_ms = read_ms;
  u->ctx->usb_write_timeout = write_ms > 0 ? write_ms : 5000;
  return kFtdiOk;
}
int usb_set_latency(int h, int ms) {
  ftdi_context* c = ctx_of(h);
  return c ? status(ftdi_set_latency_timer(c, static_cast<unsigned char>(ms))) : kFtdiNoDevice;
}
int usb_set_bit_mode(int h, int mask, int mode) {
  ftdi_context* c = ctx_of(h);
  return c ? status(ftdi_set_bitmode(c, static_cast<unsigned char>(mask), static_cast<unsigned char>(mode)))
           : kFtdiNoDevice;
}
int usb_purge(int h, int mask) {
  UsbHandle* u = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    u = handle_of(h);
  }
  if (!u) return kFtdiNoDevice;
  int r = 0;
  if ((mask & kFtdiPurgeRx) && (mask & kFtdiPurgeTx)) {
    r = ftdi_tcioflush(u->ctx);
  } else if (mask & kFtdiPurgeRx) {
    r = ftdi_tciflush(u->ctx);
  } else if (mask & kFtdiPurgeTx) {
    r = ftdi_tcoflush(u->ctx);
  }
  if (mask & kFtdiPurgeRx) u->pending.clear();
  return status(r);
}

// One USB transfer's worth into the handle, waiting at most wait_ms.
// The library's read goes on transferring until it has the size asked for,
// and when a later transfer times out it returns the time-out and the bytes
// the earlier ones brought are lost. A read of one byte ends after a single
// transfer; the rest of that transfer stays in the library's buffer and is
// taken from there, with no transfer.
int pull(UsbHandle* u, int wait_ms) {
  u->ctx->usb_read_timeout = wait_ms > 0 ? wait_ms : 1;
  uint8_t first = 0;
  const int n = ftdi_read_data(u->ctx, &first, 1);
  if (n == LIBUSB_ERROR_TIMEOUT || n == 0) return 0;
  if (n < 0) return -1;
  const size_t at = u->pending.size();
  const int rest = static_cast<int>(u->ctx->readbuffer_remaining);
  u->pending.resize(at + 1 + static_cast<size_t>(rest));
  u->pending[at] = first;
  const int more = rest > 0 ? ftdi_read_data(u->ctx, u->pending.data() + at + 1, rest) : 0;
  u->pending.resize(at + 1 + static_cast<size_t>(std::max(more, 0)));
  return 1 + std::max(more, 0);
}

// The slot thread that owns a handle is its only user, so reads and writes
// run without the table lock.
int usb_queue(int h, int* waiting) {
  UsbHandle* u = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    u = handle_of(h);
  }
  if (!u) return kFtdiNoDevice;
  if (u->pending.empty() && pull(u, 1) < 0) return kFtdiFailed;
  *waiting = static_cast<int>(u->pending.size());
  return kFtdiOk;
}

int usb_read(int h, uint8_t* buf, int count, int* got) {
  UsbHandle* u = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    u = handle_of(h);
  }
  if (!u) return kFtdiNoDevice;
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(u->read_ms) * 1000;
  for (;;) {
    const int n = std::min(count - *got, static_cast<int>(u->pending.size()));
    std::copy(u->pending.begin(), u->pending.begin() + n, buf + *got);
    u->pending.erase(u->pending.begin(), u->pending.begin() + n);
    *got += n;
    if (*got == count) return kFtdiOk;
    const uint64_t now = monotonic_us();
    if (now >= end) return kFtdiOk;
    if (pull(u, static_cast<int>((end - now + 999) / 1000)) < 0) return kFtdiFailed;
  }
}

int usb_write(int h, const uint8_t* buf, int count, int* written) {
  ftdi_context* c = ctx_of(h);
  if (!c) return kFtdiNoDevice;
  const int n = ftdi_write_data(c, buf, count);
  if (n < 0) return kFtdiFailed;
  *written = n;
  return kFtdiOk;
}

int usb_close(int h) {
  ftdi_context* c = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    UsbHandle* u = handle_of(h);
    if (!u) return kFtdiFailed;
    c = u->ctx;
    *u = UsbHandle{};
  }
  ftdi_usb_close(c);
  ftdi_free(c);
  return kFtdiOk;
}

}  // namespace

const FTDI_OPS kFtdiUsbOps = {usb_count,    usb_descriptions, usb_open,         usb_reset,
                              usb_set_baud, usb_set_data,     usb_set_timeouts, usb_set_latency,
                              usb_set_bit_mode, usb_purge,    usb_queue,        usb_read,
                              usb_write,    usb_close};
