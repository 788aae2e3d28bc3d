#pragma once
// The simulated glove as the wired USB device on a pseudo-terminal of this
// process, reached through a symbolic link, for the plug-in's engine in link
// mode 2. A pump thread moves the glove in real time; the vibrations the
// glove received and its battery are asked for under its lock.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "glove_device.h"
#include "glove_sim.h"
#include "pty.h"
#include "wired_device.h"

class Pty_Glove {
 public:
  Pty_Glove(const std::string& link, const glove_sim::HAND_SCENARIO* scenario) : link_(link) {
    if (pty_open(&master_, slave_, sizeof slave_) != 0) return;
    pty_set_nonblocking(master_);
    if (pty_link(slave_, link_.c_str()) != 0) return;
    glove_sim::glove_sim_init(&sim_, glove_sim::GLOVE_CONFIG{}, scenario);
    glove_sim::glove_device_init(&glove_, &sim_);
    glove_sim::wired_device_init(&wired_, &glove_, glove_sim::WIRED_CONFIG{}, microtime());
    pump_ = std::thread([this] {
      while (!quit_) {
        bool gone;
        {
          std::lock_guard<std::mutex> g(mu_);
          glove_sim::wired_device_tick(&wired_, microtime());
          glove_sim::wired_device_serve_fd(&wired_, master_, 2, &host_gone_);
          gone = host_gone_;
        }
        if (gone) real_sleep_ms(1);
      }
    });
  }
  ~Pty_Glove() {
    quit_ = true;
    if (pump_.joinable()) pump_.join();
    pty_unlink(slave_, link_.c_str());
    pty_close(&master_);
  }
  Pty_Glove(const Pty_Glove&) = delete;
  Pty_Glove& operator=(const Pty_Glove&) = delete;

  bool ok() const { return pump_.joinable(); }
  std::vector<glove_sim::VIBRATION> Vibrations() {
    std::lock_guard<std::mutex> g(mu_);
    return glove_.vibrations;
  }
  int Battery() {
    std::lock_guard<std::mutex> g(mu_);
    uint16_t v_b = 0, v_p = 0;
    return glove_sim::glove_battery(&sim_, sim_.t, &v_b, &v_p);
  }
  // The glove's own time: how far its script has run.
  double Time() {
    std::lock_guard<std::mutex> g(mu_);
    return sim_.t;
  }
  bool Host_Open() {
    std::lock_guard<std::mutex> g(mu_);
    return !host_gone_;
  }

 private:
  std::string link_;
  int master_ = -1;
  char slave_[128] = {};
  glove_sim::GLOVE_SIM sim_;
  glove_sim::GLOVE_DEVICE glove_;
  glove_sim::WIRED_DEVICE wired_;
  std::mutex mu_;
  bool host_gone_ = true;
  std::atomic<bool> quit_{false};
  std::thread pump_;
};
