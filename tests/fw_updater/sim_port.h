#pragma once
// The simulated glove's wired USB device, with its programming side, on the
// master side of a pseudo-terminal that a pump thread serves. The port has a
// name of its own (a symbolic link to the slave) and is listed by a fake USB
// port search with the glove system's hardware id. Replug makes a new
// pseudo-terminal, so the device comes back under another device path; the
// old name then points at nothing. A device sent away for a while is listed
// again, on a new pseudo-terminal, once the clock has passed that while: the
// port search brings it back, so on the settable clock it returns at a known
// time of the updater's own waits.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "clock.h"
#include "glove_device.h"
#include "glove_sim.h"
#include "pty.h"
#include "text.h"
#include "usb_ports.h"
#include "wired_device.h"
#include "wired_programming.h"

class SimPort {
  using GLOVE_SIM = glove_sim::GLOVE_SIM;
  using GLOVE_DEVICE = glove_sim::GLOVE_DEVICE;
  using WIRED_DEVICE = glove_sim::WIRED_DEVICE;
  using WIRED_PROGRAMMING = glove_sim::WIRED_PROGRAMMING;

 public:
  // kind: what "ATI" reports. Modules as the simulated glove has them
  // (wrist and shoulder fitted: chain positions 0 to 3).
  SimPort(const std::string& link, uint16_t kind = 3) : link_(link) {
    glove_sim::GLOVE_CONFIG gc;
    glove_sim::glove_sim_init(&sim_, gc, nullptr);
    glove_sim::glove_device_init(&glove_, &sim_);
    glove_.keep_log = 0;
    glove_sim::WIRED_CONFIG wc;
    wc.kind = kind;
    wc.rate_hz = 0;
    glove_sim::wired_device_init(&wired_, &glove_, wc, microtime());
    wired_.prog = &prog_;
    ok_ = Plug();
    if (ok_) pump_ = std::thread([this] { Pump(); });
  }
  ~SimPort() {
    quit_ = true;
    if (pump_.joinable()) pump_.join();
    pty_close(&master_);
    unlink(link_.c_str());
  }
  bool ok() const { return ok_; }

  // Runs f on the device's state while the pump is held.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(wired_, glove_, prog_);
  }
  std::string Slave() {
    std::lock_guard<std::mutex> g(mu_);
    return slave_;
  }
  int Replugs() const { return replugs_; }
  // The device leaves for good at its next replug.
  void Leave_For_Good() { leave_ = true; }
  // At its next replug the device stays away for ms of the clock.
  void Away_For(int64_t ms) { away_ms_ = ms; }

  // The fake USB port search: one device, the glove system's.
  static int Find(void* ctx, int index, USB_SERIAL_PORT* port) {
    auto* self = static_cast<SimPort*>(ctx);
    if (index != 0) return -1;
    *port = USB_SERIAL_PORT{};
    std::lock_guard<std::mutex> g(self->mu_);
    if (self->master_ < 0 && self->back_at_us_ && microtime() >= self->back_at_us_) {
      self->back_at_us_ = 0;
      if (self->Plug()) unlink(self->link_.c_str());
    }
    if (self->master_ < 0) return -1;
    copy_text(port->port_path, self->slave_);
    copy_text(port->hardware_id, "USB\\VID_319E&PID_0301&REV_0100");
    copy_text(port->serial, "QX5SIM01");
    return 1;
  }

 private:
  bool Plug() {
    int master = -1;
    char slave[128] = {};
    if (pty_open(&master, slave, sizeof slave) != 0) return false;
    pty_set_nonblocking(master);
    // The new device is made before the old one goes, so its path differs.
    pty_close(&master_);
    master_ = master;
    copy_text(slave_, slave);
    host_gone_ = false;
    return pty_link(slave_, link_.c_str()) == 0;
  }

  void Pump() {
    while (!quit_) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (master_ < 0) {
          idle = true;
        } else {
          glove_sim::wired_device_tick(&wired_, microtime());
          glove_sim::wired_device_serve_fd(&wired_, master_, 2, &host_gone_);
          idle = host_gone_;
          if (prog_.replug_pending && glove_sim::wired_device_pending(&wired_) == 0) {
            prog_.replug_pending = 0;
            ++replugs_;
            glove_sim::wired_device_host_gone(&wired_);
            if (leave_ || away_ms_ > 0) {
              pty_close(&master_);
              unlink(link_.c_str());
              if (away_ms_ > 0) back_at_us_ = microtime() + static_cast<uint64_t>(away_ms_.exchange(0)) * 1000;
            } else {
              Plug();
              // The old name no longer leads to the device.
              unlink(link_.c_str());
            }
          }
        }
      }
      if (idle) real_sleep_ms(1);
    }
  }

  std::string link_;
  std::mutex mu_;
  GLOVE_SIM sim_;
  GLOVE_DEVICE glove_;
  WIRED_DEVICE wired_;
  WIRED_PROGRAMMING prog_;
  int master_ = -1;
  char slave_[128] = {};
  bool host_gone_ = false;
  bool ok_ = false;
  std::atomic<bool> leave_{false};
  std::atomic<int64_t> away_ms_{0};
  uint64_t back_at_us_ = 0;  // guarded by mu_; 0: not away
  std::atomic<int> replugs_{0};
  std::atomic<bool> quit_{false};
  std::thread pump_;
};
