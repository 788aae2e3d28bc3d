#pragma once
// The simulated radio dongle on the serial line of a simulated USB serial
// chip (tools/usb_chip), under the real libftdi1: several gloves in range,
// "BTX" blocks echoed, and a record of what the dongle put on its line, so
// that what a client got can be checked against what was sent.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "ftdi.h"
#include "radio_dongle.h"
#include "usb_chip.h"

// Another line rate on an open dongle, set as the connector sets its own:
// before the CBUS bit mode, which libftdi1 takes for a bit-bang mode that
// would scale every later rate.
inline int Set_Line(int h, int latency_ms, int baud) {
  int r = ftdev_set_bit_mode(h, 0xFF, 0);
  if (r == kFtdiOk) r = ftdev_set_baud(h, baud);
  if (r == kFtdiOk) r = ftdev_set_latency(h, latency_ms);
  if (r == kFtdiOk) r = ftdev_set_bit_mode(h, 0xFF, kFtdiBitModeCbus);
  return r;
}

struct Chip_Dongle {
  std::mutex m;
  glove_sim::RADIO_DONGLE dongle;
  std::string sent;                     // every byte the dongle put out
  std::vector<std::string> rb_blocks;   // the answer of each "RB", length byte first
  int chip = -1;

  // Gloves at C0:FF:EE:00:00:10, :11, ... with the names QX5_G00, QX5_G01, ...
  explicit Chip_Dongle(int gloves) {
    glove_sim::DONGLE_CONFIG cfg;
    cfg.btx_echo = true;
    glove_sim::radio_dongle_init(&dongle, cfg, microtime());
    for (int i = 0; i < gloves; ++i) {
      glove_sim::GLOVE_CONFIG g;
      g.hand_kind = 1 + i % 2;
      g.mac[5] = static_cast<uint8_t>(0x10 + i);
      g.seed = static_cast<uint32_t>(i + 1);
      char name[16];
      snprintf(name, sizeof name, "QX5_G%02d", i);
      glove_sim::radio_dongle_add_glove(&dongle, g, name, -50 - i);
    }
  }
  Chip_Dongle(const Chip_Dongle&) = delete;
  Chip_Dongle& operator=(const Chip_Dongle&) = delete;
  ~Chip_Dongle() { Unplug(); }

  void Plug() {
    USB_CHIP_PEER p;
    p.ctx = this;
    p.input = [](void* ctx, const uint8_t* data, size_t n) { static_cast<Chip_Dongle*>(ctx)->Input(data, n); };
    p.take = [](void* ctx, uint8_t* buf, size_t cap) {
      auto* self = static_cast<Chip_Dongle*>(ctx);
      std::lock_guard<std::mutex> g(self->m);
      return glove_sim::radio_dongle_take(&self->dongle, buf, cap);
    };
    chip = usb_chip_plug(USB_CHIP_CONFIG{}, p);
  }
  void Unplug() {
    if (chip >= 0) usb_chip_unplug(chip);
  }
  std::string Sent() {
    std::lock_guard<std::mutex> g(m);
    return sent;
  }
  void Forget_Sent() {
    std::lock_guard<std::mutex> g(m);
    sent.clear();
    rb_blocks.clear();
  }
  size_t Rb_Count() {
    std::lock_guard<std::mutex> g(m);
    return rb_blocks.size();
  }
  std::vector<std::string> Rb_Blocks() {
    std::lock_guard<std::mutex> g(m);
    return rb_blocks;
  }

 private:
  void Input(const uint8_t* data, size_t n) {
    std::lock_guard<std::mutex> g(m);
    const size_t before = glove_sim::radio_dongle_pending(&dongle);
    const uint64_t exchanges = dongle.rb_exchanges;
    glove_sim::radio_dongle_input(&dongle, data, n, microtime());
    const size_t from = dongle.out_pos + before;
    const std::string fresh(dongle.out.begin() + static_cast<std::ptrdiff_t>(from), dongle.out.end());
    sent += fresh;
    if (dongle.rb_exchanges != exchanges) rb_blocks.push_back(fresh);
  }
};
