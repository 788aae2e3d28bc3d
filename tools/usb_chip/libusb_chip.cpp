// The libusb-1.0 calls libftdi1 makes, over simulated USB serial chips
// (usb_chip.h says how they behave). The chip's timeline is computed from
// the times at which bytes cross its lines, not from when a thread happens
// to run, so a host thread that wakes late sees what the chip did by then,
// never more or less.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "usb_chip.h"

namespace {

using Ns = int64_t;
constexpr Ns kNever = INT64_MAX;
constexpr int kPacket = 64;
constexpr int kStatusBytes = 2;
constexpr int kPacketData = kPacket - kStatusBytes;
constexpr size_t kTransmitBuffer = 128;
// Modem status (CTS and DSR high) and line status (transmitter empty).
constexpr uint8_t kModemStatus = 0x31;
constexpr uint8_t kLineStatus = 0x60;
constexpr uint16_t kVendor = 0x0403;
constexpr uint16_t kProduct = 0x6001;
constexpr uint16_t kChipRelease = 0x0600;  // the R series
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;

Ns now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Timed_Byte {
  Ns at;  // when the byte's stop bit ends at the far side of the line
  uint8_t b;
};

struct In_Transfer {
  uint8_t* buf = nullptr;
  int len = 0;
  int got = 0;
  int data = 0;  // of got, bytes behind the status bytes
  Ns start = 0;
  Ns deadline = kNever;
  bool done = false;
  int status = 0;
};

struct Chip {
  int id = 0;
  USB_CHIP_CONFIG config;
  USB_CHIP_PEER peer;
  USB_CHIP_STATE state;
  int handles = 0;
  bool claimed = false;
  bool stalled = false;
  int fail_in = 0;  // the error the next IN transfer ends with, 0 none
  std::deque<Timed_Byte> to_device;  // host bytes on their way down the line
  Ns to_device_free = 0;             // the line is busy until then
  std::deque<Timed_Byte> to_host;    // device bytes, in the chip once `at` passed
  Ns to_host_free = 0;
  Ns last_packet = 0;
  In_Transfer* in = nullptr;

  Ns byte_ns() const {
    return static_cast<Ns>(state.bits_per_char) * 1000000000LL / static_cast<Ns>(state.baud ? state.baud : 1);
  }
  Ns latency_ns() const { return static_cast<Ns>(state.latency_ms) * 1000000LL; }
};

struct Bus {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Chip>> chips;  // every chip ever plugged, by id
  std::atomic<uint64_t> calls{0};
};

Bus& bus() {
  static Bus* b = new Bus;  // outlives every static destructor
  return *b;
}

void count_call() { bus().calls.fetch_add(1, std::memory_order_relaxed); }

// Under the bus lock: what the device sends is put on its line, each byte
// after the one before it.
void collect_from_device(Chip& c, Ns at) {
  if (!c.peer.take) return;
  uint8_t out[4096];
  for (;;) {
    const size_t n = c.peer.take(c.peer.ctx, out, sizeof out);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      c.to_host_free = std::max(c.to_host_free, at) + c.byte_ns();
      c.to_host.push_back({c.to_host_free, out[i]});
    }
  }
}

// Under the bus lock: host bytes whose time came reach the device, one at a
// time, so an answer starts when the byte that completed its command came.
void deliver_to_device(Chip& c, Ns now) {
  while (!c.to_device.empty() && c.to_device.front().at <= now) {
    const Timed_Byte tb = c.to_device.front();
    c.to_device.pop_front();
    if (c.peer.input) c.peer.input(c.peer.ctx, &tb.b, 1);
    collect_from_device(c, tb.at);
  }
  collect_from_device(c, now);
}

void finish(Chip& c, int status) {
  c.in->done = true;
  c.in->status = status;
  if (status == LIBUSB_ERROR_TIMEOUT) {
    ++c.state.in_timeouts;
    if (c.in->data > 0) ++c.state.in_timeouts_with_data;
  }
  c.in = nullptr;
  bus().cv.notify_all();
}

// When the chip sends its next packet to the pending transfer (never before
// the transfer started): a full one when the 62nd byte is in, else a short
// one when the latency timer runs out.
Ns next_packet_time(const Chip& c) {
  if (c.stalled) return kNever;
  const Ns start = c.in->start;
  const Ns full = c.to_host.size() >= static_cast<size_t>(kPacketData)
                      ? std::max(c.to_host[kPacketData - 1].at, start)
                      : kNever;
  const Ns short_one = std::max(c.last_packet + c.latency_ns(), start);
  return std::min(full, short_one);
}

// Under the bus lock: runs the chip up to now.
void run(Chip& c, Ns now) {
  deliver_to_device(c, now);
  while (c.in) {
    In_Transfer& x = *c.in;
    const Ns t = next_packet_time(c);
    if (t > x.deadline) {
      if (x.deadline <= now) finish(c, LIBUSB_ERROR_TIMEOUT);
      return;
    }
    if (t > now) return;
    int k = 0;
    while (k < kPacketData && k < static_cast<int>(c.to_host.size()) && c.to_host[static_cast<size_t>(k)].at <= t) {
      ++k;
    }
    if (x.len - x.got < kStatusBytes + k) {
      finish(c, LIBUSB_ERROR_OVERFLOW);
      return;
    }
    x.buf[x.got++] = kModemStatus;
    x.buf[x.got++] = kLineStatus;
    for (int i = 0; i < k; ++i) {
      x.buf[x.got++] = c.to_host.front().b;
      c.to_host.pop_front();
    }
    x.data += k;
    c.state.bytes_to_host += static_cast<uint64_t>(k);
    c.last_packet = t;
    if (k < kPacketData || x.got == x.len) finish(c, 0);
  }
}

// Under the bus lock: when something next happens on the chip.
Ns next_event(const Chip& c) {
  Ns t = kNever;
  if (!c.to_device.empty()) t = c.to_device.front().at;
  if (c.in) t = std::min({t, next_packet_time(c), c.in->deadline});
  return t;
}

void wait_until(std::unique_lock<std::mutex>& lk, Ns t) {
  if (t == kNever) {
    bus().cv.wait(lk);
    return;
  }
  bus().cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t)));
}

std::shared_ptr<Chip> chip_by_id(int id) {
  Bus& b = bus();
  if (id < 0 || id >= static_cast<int>(b.chips.size())) return nullptr;
  return b.chips[static_cast<size_t>(id)];
}

// A baud divisor as the R series reads it: 14 bits of whole steps of the
// 3 MHz clock and three bits of eighths (two in the value, the third in the
// index), coded 0, 1/2, 1/4, 1/8, 3/8, 5/8, 3/4, 7/8; 0 means 3 MBd and 1
// means 2 MBd.
uint32_t decode_baud(uint16_t value, uint16_t index) {
  static const int kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const uint32_t whole = value & 0x3FFFu;
  const int code = ((value >> 14) & 3) | ((index & 1) << 2);
  const uint32_t eighths = whole * 8 + static_cast<uint32_t>(kEighths[code]);
  if (eighths == 0) return 3000000;
  if (whole == 1 && code == 0) return 2000000;
  return static_cast<uint32_t>((3000000ull * 8 + eighths / 2) / eighths);
}

int bits_per_char(uint16_t value) {
  const int data = value & 0xFF;
  const int parity = (value >> 8) & 7;
  const int stop = (value >> 11) & 3;
  // One and a half stop bits rounded up: a byte time is whole bits here.
  return 1 + data + (parity ? 1 : 0) + (stop == 0 ? 1 : 2);
}

}  // namespace

struct libusb_context {
  int unused = 0;
};

struct libusb_device {
  std::shared_ptr<Chip> chip;
  std::atomic<int> refs{1};
};

struct libusb_device_handle {
  std::shared_ptr<Chip> chip;
  libusb_device* dev = nullptr;
};

int usb_chip_plug(const USB_CHIP_CONFIG& config, const USB_CHIP_PEER& peer) {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  auto c = std::make_shared<Chip>();
  c->id = static_cast<int>(b.chips.size());
  c->config = config;
  c->peer = peer;
  c->state.plugged = true;
  c->last_packet = now_ns();
  b.chips.push_back(c);
  return c->id;
}

void usb_chip_unplug(int id) {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  std::shared_ptr<Chip> c = chip_by_id(id);
  if (!c || !c->state.plugged) return;
  c->state.plugged = false;
  if (c->in) finish(*c, LIBUSB_ERROR_NO_DEVICE);
  c->to_device.clear();
  c->to_host.clear();
  b.cv.notify_all();
}

void usb_chip_stall(int id, bool stalled) {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  std::shared_ptr<Chip> c = chip_by_id(id);
  if (!c) return;
  run(*c, now_ns());
  c->stalled = stalled;
  b.cv.notify_all();
}

static_assert(kUsbChipErrorIo == LIBUSB_ERROR_IO, "libusb's code");

void usb_chip_fail_in(int id, int error) {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  std::shared_ptr<Chip> c = chip_by_id(id);
  if (!c || !c->state.plugged || error >= 0) return;
  run(*c, now_ns());
  if (c->in) {
    ++c->state.in_failed;
    finish(*c, error);
  } else {
    c->fail_in = error;
  }
}

USB_CHIP_STATE usb_chip_state(int id) {
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  std::shared_ptr<Chip> c = chip_by_id(id);
  if (!c) return USB_CHIP_STATE{};
  if (c->state.plugged) run(*c, now_ns());
  USB_CHIP_STATE s = c->state;
  s.open = c->handles > 0;
  return s;
}

void usb_chip_clear() {
  Bus& b = bus();
  int n = 0;
  {
    std::lock_guard<std::mutex> g(b.m);
    n = static_cast<int>(b.chips.size());
  }
  for (int i = 0; i < n; ++i) usb_chip_unplug(i);
  std::lock_guard<std::mutex> g(b.m);
  b.chips.clear();
}

uint64_t usb_chip_calls() { return bus().calls.load(); }

// The libusb calls. Everything below is exported under libusb's names.

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  count_call();
  libusb_context* c = new (std::nothrow) libusb_context;
  if (!c) return LIBUSB_ERROR_NO_MEM;
  if (ctx) {
    *ctx = c;
  } else {
    delete c;  // the default context: nothing of it is kept here
  }
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  count_call();
  delete ctx;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  count_call();
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  std::vector<std::shared_ptr<Chip>> plugged;
  for (const auto& c : b.chips) {
    if (c->state.plugged) plugged.push_back(c);
  }
  auto** out = static_cast<libusb_device**>(calloc(plugged.size() + 1, sizeof(libusb_device*)));
  if (!out) return LIBUSB_ERROR_NO_MEM;
  for (size_t i = 0; i < plugged.size(); ++i) {
    out[i] = new libusb_device;
    out[i]->chip = plugged[i];
  }
  *list = out;
  return static_cast<ssize_t>(plugged.size());
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  count_call();
  if (dev && dev->refs.fetch_sub(1) == 1) delete dev;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  count_call();
  dev->refs.fetch_add(1);
  return dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  count_call();
  if (!list) return;
  if (unref_devices) {
    for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
  }
  free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  count_call();
  *desc = libusb_device_descriptor{};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bMaxPacketSize0 = 8;
  desc->idVendor = kVendor;
  desc->idProduct = kProduct;
  desc->bcdDevice = kChipRelease;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  desc->iSerialNumber = dev->chip->config.serial.empty() ? 0 : 3;
  desc->bNumConfigurations = 1;
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
  count_call();
  if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
  // One block holds the configuration, its interface, the interface's one
  // setting and its two bulk endpoints; freed whole.
  struct Block {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor setting;
    libusb_endpoint_descriptor endpoints[2];
  };
  auto* b = static_cast<Block*>(calloc(1, sizeof(Block)));
  if (!b) return LIBUSB_ERROR_NO_MEM;
  const uint8_t addresses[2] = {kEndpointIn, kEndpointOut};
  for (int i = 0; i < 2; ++i) {
    libusb_endpoint_descriptor& e = b->endpoints[i];
    e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    e.bDescriptorType = LIBUSB_DT_ENDPOINT;
    e.bEndpointAddress = addresses[i];
    e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    e.wMaxPacketSize = kPacket;
  }
  b->setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
  b->setting.bDescriptorType = LIBUSB_DT_INTERFACE;
  b->setting.bNumEndpoints = 2;
  b->setting.bInterfaceClass = 0xff;  // the vendor's own class
  b->setting.endpoint = b->endpoints;
  b->interface.altsetting = &b->setting;
  b->interface.num_altsetting = 1;
  b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
  b->config.bDescriptorType = LIBUSB_DT_CONFIG;
  b->config.bNumInterfaces = 1;
  b->config.bConfigurationValue = 1;
  b->config.bmAttributes = 0x80;
  b->config.MaxPower = 45;
  b->config.interface = &b->interface;
  *config = &b->config;
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  count_call();
  free(config);  // the start of its block
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) {
  count_call();
  return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  count_call();
  return static_cast<uint8_t>(2 + dev->chip->id % 120);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  count_call();
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  if (!dev->chip->state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  auto* h = new libusb_device_handle;
  h->chip = dev->chip;
  h->dev = libusb_ref_device(dev);
  ++h->chip->handles;
  *dev_handle = h;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  count_call();
  if (!dev_handle) return;
  {
    std::lock_guard<std::mutex> g(bus().m);
    --dev_handle->chip->handles;
  }
  libusb_unref_device(dev_handle->dev);
  delete dev_handle;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  count_call();
  std::lock_guard<std::mutex> g(bus().m);
  const Chip& c = *dev_handle->chip;
  if (!c.state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  const std::string* s = desc_index == 1   ? &c.config.manufacturer
                         : desc_index == 2 ? &c.config.description
                         : desc_index == 3 ? &c.config.serial
                                           : nullptr;
  if (!s || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  const int n = std::min(static_cast<int>(s->size()), length - 1);
  memcpy(data, s->data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int) {
  count_call();
  std::lock_guard<std::mutex> g(bus().m);
  // No driver of the system holds the chip here.
  return dev_handle->chip->state.plugged ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) {
  count_call();
  return 0;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* dev_handle, int* config) {
  count_call();
  std::lock_guard<std::mutex> g(bus().m);
  if (!dev_handle->chip->state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
  count_call();
  std::lock_guard<std::mutex> g(bus().m);
  if (!dev_handle->chip->state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  return configuration == 1 || configuration == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  count_call();
  std::lock_guard<std::mutex> g(bus().m);
  Chip& c = *dev_handle->chip;
  if (!c.state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (c.claimed) return LIBUSB_ERROR_BUSY;
  c.claimed = true;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int) {
  count_call();
  std::lock_guard<std::mutex> g(bus().m);
  Chip& c = *dev_handle->chip;
  c.claimed = false;
  return c.state.plugged ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int) {
  count_call();
  Bus& b = bus();
  std::lock_guard<std::mutex> g(b.m);
  Chip& c = *dev_handle->chip;
  if (!c.state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  const Ns now = now_ns();
  run(c, now);
  if ((request_type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR) return LIBUSB_ERROR_PIPE;
  const bool in = request_type & LIBUSB_ENDPOINT_IN;
  int result = 0;
  switch (bRequest) {
    case 0x00:  // reset, or purge
      if (wValue == 0) ++c.state.resets;
      if (wValue == 0 || wValue == 1) {
        if (wValue == 1) ++c.state.purges_to_line;
        c.to_device.clear();
        c.to_device_free = now;
      }
      if (wValue == 0 || wValue == 2) {
        if (wValue == 2) ++c.state.purges_to_host;
        // What is in the chip goes; what is still on the line lands later.
        while (!c.to_host.empty() && c.to_host.front().at <= now) c.to_host.pop_front();
      }
      if (wValue > 2) return LIBUSB_ERROR_PIPE;
      break;
    case 0x01:  // modem control
    case 0x02:  // flow control
    case 0x06:  // event character
    case 0x07:  // error character
      break;
    case 0x03:
      c.state.baud = decode_baud(wValue, wIndex);
      break;
    case 0x04:
      c.state.bits_per_char = bits_per_char(wValue);
      break;
    case 0x05:  // modem status
      if (!in || wLength < 2) return LIBUSB_ERROR_PIPE;
      data[0] = kModemStatus;
      data[1] = kLineStatus;
      result = 2;
      break;
    case 0x09:
      if ((wValue & 0xFF) == 0) return LIBUSB_ERROR_PIPE;
      c.state.latency_ms = wValue & 0xFF;
      break;
    case 0x0A:
      if (!in || wLength < 1) return LIBUSB_ERROR_PIPE;
      data[0] = static_cast<unsigned char>(c.state.latency_ms);
      result = 1;
      break;
    case 0x0B: {
      static const char kHex[] = "0123456789abcdef";
      const int mask = wValue & 0xFF, mode = wValue >> 8;
      c.state.bit_modes += {kHex[mask >> 4], kHex[mask & 15], '/', kHex[(mode >> 4) & 15], kHex[mode & 15], ' '};
      break;
    }
    default:
      return LIBUSB_ERROR_PIPE;
  }
  b.cv.notify_all();
  return result;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int timeout) {
  count_call();
  Bus& b = bus();
  std::unique_lock<std::mutex> lk(b.m);
  std::shared_ptr<Chip> chip = dev_handle->chip;
  Chip& c = *chip;
  if (actual_length) *actual_length = 0;
  if (!c.state.plugged) return LIBUSB_ERROR_NO_DEVICE;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  const Ns start = now_ns();
  const Ns deadline = timeout ? start + static_cast<Ns>(timeout) * 1000000LL : kNever;
  run(c, start);
  if (endpoint == kEndpointIn) {
    if (c.in) return LIBUSB_ERROR_BUSY;  // one reader at a time on this bus
    In_Transfer x;
    x.buf = data;
    x.len = length;
    x.start = start;
    x.deadline = deadline;
    c.in = &x;
    ++c.state.in_transfers;
    if (c.fail_in != 0) {
      ++c.state.in_failed;
      finish(c, c.fail_in);
      c.fail_in = 0;
    }
    for (;;) {
      run(c, now_ns());
      if (x.done) break;
      wait_until(lk, next_event(c));
    }
    if (actual_length) *actual_length = x.got;
    return x.status;
  }
  if (endpoint != kEndpointOut) return LIBUSB_ERROR_PIPE;
  for (int i = 0; i < length; ++i) {
    c.to_device_free = std::max(c.to_device_free, start) + c.byte_ns();
    c.to_device.push_back({c.to_device_free, data[i]});
  }
  c.state.bytes_from_host += static_cast<uint64_t>(length);
  b.cv.notify_all();
  // Done once the chip's transmit buffer holds the rest.
  for (;;) {
    if (!c.state.plugged) return LIBUSB_ERROR_NO_DEVICE;
    const Ns now = now_ns();
    run(c, now);
    if (c.to_device.size() <= kTransmitBuffer) break;
    const Ns room_at = c.to_device[c.to_device.size() - kTransmitBuffer - 1].at;
    if (deadline <= now) {
      const int left = static_cast<int>(std::min(c.to_device.size() - kTransmitBuffer, static_cast<size_t>(length)));
      if (actual_length) *actual_length = length - left;
      return LIBUSB_ERROR_TIMEOUT;
    }
    wait_until(lk, std::min(room_at, deadline));
  }
  if (actual_length) *actual_length = length;
  return 0;
}

// The asynchronous calls: libftdi1's streaming and submit/done API, which
// nothing judged here uses.
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int) {
  count_call();
  return nullptr;
}
void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer*) { count_call(); }
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer*) {
  count_call();
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer*) {
  count_call();
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, struct timeval*) {
  count_call();
  return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval*, int*) {
  count_call();
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
