// The stand-in library: definitions of the libftdi1 calls the USB backend
// makes, taking the place of the real ones at link time. Reads wait in real
// time, as the chip's do.
#include "fake_libftdi.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct PENDING {
  Clock::time_point at;  // the bytes can be read from then on
  std::string bytes;
};

struct BUS {
  std::mutex m;
  std::condition_variable cv;
  bool plugged = false;
  FAKE_CHIP chip;
  std::deque<PENDING> out;
  std::string written;
  std::string line;  // the command line being written
  int failure = 0;   // a libusb status every call gets, 0 none
  FAKE_SETTINGS settings;
};

BUS& bus() {
  static BUS b;
  return b;
}

// The chip's list entry: libusb's device is opaque, any distinct pointer
// stands for it.
libusb_device* const kChipDevice = reinterpret_cast<libusb_device*>(&bus);
libusb_device_handle* const kChipHandle = reinterpret_cast<libusb_device_handle*>(&bus);

int settle(ftdi_context* ftdi) { return ftdi ? 0 : -1; }

}  // namespace

void fake_ftdi_plug(const FAKE_CHIP& chip) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  b.plugged = true;
  b.chip = chip;
  b.out.clear();
  b.written.clear();
  b.line.clear();
  b.failure = 0;
  b.settings = FAKE_SETTINGS{};
}

void fake_ftdi_send(const std::string& bytes, int delay_ms) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  b.out.push_back({Clock::now() + std::chrono::milliseconds(delay_ms), bytes});
  b.cv.notify_all();
}

void fake_ftdi_fail(int libusb_status) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  b.failure = libusb_status;
  b.cv.notify_all();
}

std::string fake_ftdi_written() {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  return b.written;
}

FAKE_SETTINGS fake_ftdi_settings() {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  return b.settings;
}

namespace {

// One bulk transfer of the chip's packets, the status bytes already taken
// off: how many payload bytes it put into the context's read buffer, 0 for a
// status-only packet, or the libusb status it failed with.
int transfer(ftdi_context* ftdi) {
  BUS& b = bus();
  std::unique_lock<std::mutex> l(b.m);
  const Clock::time_point start = Clock::now();
  // libusb takes a time-out of 0 as none: the transfer waits for ever.
  const Clock::time_point end = ftdi->usb_read_timeout == 0
                                    ? Clock::time_point::max()
                                    : start + std::chrono::milliseconds(ftdi->usb_read_timeout);
  // A chip with nothing to send answers a status-only packet when its
  // latency timer runs out; the other kind of chip outlasts the time-out.
  const Clock::time_point idle = b.chip.timeout_when_empty ? end : start + std::chrono::milliseconds(1);
  // The payload room of the buffer's 64-byte packets.
  const int room = static_cast<int>(ftdi->readbuffer_chunksize / ftdi->max_packet_size * (ftdi->max_packet_size - 2));
  for (;;) {
    if (b.failure != 0) return b.failure;
    const Clock::time_point now = Clock::now();
    int n = 0;
    while (n < room && !b.out.empty() && b.out.front().at <= now) {
      PENDING& p = b.out.front();
      const int k = std::min(room - n, static_cast<int>(p.bytes.size()));
      memcpy(ftdi->readbuffer + n, p.bytes.data(), static_cast<size_t>(k));
      p.bytes.erase(0, static_cast<size_t>(k));
      n += k;
      if (p.bytes.empty()) b.out.pop_front();
    }
    if (n > 0) return n;
    if (now >= idle) return b.chip.timeout_when_empty ? LIBUSB_ERROR_TIMEOUT : 0;
    Clock::time_point wake = idle;
    if (!b.out.empty() && b.out.front().at < wake) wake = b.out.front().at;
    if (wake == Clock::time_point::max()) {
      b.cv.wait(l);
    } else {
      b.cv.wait_until(l, wake);
    }
  }
}

}  // namespace

extern "C" {

ftdi_context* ftdi_new(void) {
  auto* c = static_cast<ftdi_context*>(calloc(1, sizeof(ftdi_context)));
  if (!c) return nullptr;
  c->usb_read_timeout = c->usb_write_timeout = 5000;
  c->readbuffer_chunksize = 4096;
  c->readbuffer = static_cast<unsigned char*>(malloc(c->readbuffer_chunksize));
  return c;
}

void ftdi_free(ftdi_context* ftdi) {
  if (ftdi) free(ftdi->readbuffer);
  free(ftdi);
}

int ftdi_usb_find_all(ftdi_context* ftdi, ftdi_device_list** devlist, int, int) {
  *devlist = nullptr;
  if (!ftdi) return -1;
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  if (!b.plugged) return 0;
  *devlist = new ftdi_device_list{nullptr, kChipDevice};
  return 1;
}

void ftdi_list_free(ftdi_device_list** devlist) {
  while (devlist && *devlist) {
    ftdi_device_list* next = (*devlist)->next;
    delete *devlist;
    *devlist = next;
  }
}

int ftdi_usb_get_strings(ftdi_context* ftdi, libusb_device* dev, char*, int, char* description, int desc_len,
                         char*, int) {
  if (!ftdi || dev != kChipDevice) return -1;
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  if (description && desc_len > 0) snprintf(description, static_cast<size_t>(desc_len), "%s", b.chip.description.c_str());
  return 0;
}

int ftdi_usb_open_dev(ftdi_context* ftdi, libusb_device* dev) {
  if (!ftdi || dev != kChipDevice) return -1;
  ftdi->usb_dev = kChipHandle;
  ftdi->max_packet_size = 64;  // a full-speed chip's bulk packets
  return 0;
}

int ftdi_usb_close(ftdi_context* ftdi) {
  if (ftdi) ftdi->usb_dev = nullptr;
  return ftdi ? 0 : -3;
}

int ftdi_usb_reset(ftdi_context* ftdi) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  ++b.settings.resets;
  return settle(ftdi);
}

int ftdi_set_baudrate(ftdi_context* ftdi, int baudrate) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  b.settings.baud = baudrate;
  return settle(ftdi);
}

int ftdi_set_line_property(ftdi_context* ftdi, ftdi_bits_type bits, ftdi_stopbits_type sbit,
                           ftdi_parity_type parity) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  b.settings.bits = bits;
  b.settings.stop_bits = sbit;
  b.settings.parity = parity;
  return settle(ftdi);
}

int ftdi_set_latency_timer(ftdi_context* ftdi, unsigned char latency) {
  if (latency < 1) return -1;  // the chip's range is 1-255 ms
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  b.settings.latency = latency;
  return settle(ftdi);
}

int ftdi_set_bitmode(ftdi_context* ftdi, unsigned char bitmask, unsigned char mode) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  char text[16];
  snprintf(text, sizeof text, "%02x/%02x ", bitmask, mode);
  b.settings.bit_modes += text;
  return settle(ftdi);
}

int ftdi_tciflush(ftdi_context* ftdi) { return ftdi_tcioflush(ftdi); }
int ftdi_tcoflush(ftdi_context* ftdi) { return settle(ftdi); }
int ftdi_tcioflush(ftdi_context* ftdi) {
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  ++b.settings.flushes;
  // The library drops what its own buffer holds as well.
  if (ftdi) ftdi->readbuffer_remaining = ftdi->readbuffer_offset = 0;
  // What arrived is dropped; what the chip has not sent yet still comes.
  const Clock::time_point now = Clock::now();
  while (!b.out.empty() && b.out.front().at <= now) b.out.pop_front();
  return settle(ftdi);
}

// The library's own course: what its buffer still holds first, then
// transfers until size bytes came or one brought only the status bytes.
// A transfer that fails ends the call with its libusb status, and what the
// earlier ones of the same call brought is lost to the caller.
int ftdi_read_data(ftdi_context* ftdi, unsigned char* buf, int size) {
  if (!ftdi || !ftdi->usb_dev) return -666;
  if (size <= static_cast<int>(ftdi->readbuffer_remaining)) {
    memcpy(buf, ftdi->readbuffer + ftdi->readbuffer_offset, static_cast<size_t>(size));
    ftdi->readbuffer_remaining -= static_cast<unsigned>(size);
    ftdi->readbuffer_offset += static_cast<unsigned>(size);
    return size;
  }
  int offset = static_cast<int>(ftdi->readbuffer_remaining);
  memcpy(buf, ftdi->readbuffer + ftdi->readbuffer_offset, static_cast<size_t>(offset));
  for (;;) {
    ftdi->readbuffer_remaining = 0;
    ftdi->readbuffer_offset = 0;
    const int n = transfer(ftdi);
    if (n < 0) return n;
    if (n == 0) return offset;
    if (offset + n <= size) {
      memcpy(buf + offset, ftdi->readbuffer, static_cast<size_t>(n));
      offset += n;
      if (offset == size) return offset;
      continue;
    }
    const int part = size - offset;
    memcpy(buf + offset, ftdi->readbuffer, static_cast<size_t>(part));
    ftdi->readbuffer_offset = static_cast<unsigned>(part);
    ftdi->readbuffer_remaining = static_cast<unsigned>(n - part);
    return size;
  }
}

int ftdi_write_data(ftdi_context* ftdi, const unsigned char* buf, int size) {
  if (!ftdi || !ftdi->usb_dev) return -666;
  BUS& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  // The library reports a failed bulk write as -1.
  if (b.failure != 0) return -1;
  for (int i = 0; i < size; ++i) {
    const char c = static_cast<char>(buf[i]);
    b.written.push_back(c);
    if (c != '\r') {
      b.line.push_back(c);
      continue;
    }
    if (!b.chip.command.empty() && b.line == b.chip.command) {
      b.out.push_back({Clock::now() + std::chrono::milliseconds(b.chip.answer_delay_ms), b.chip.answer});
      b.cv.notify_all();
    }
    b.line.clear();
  }
  return size;
}

}  // extern "C"
