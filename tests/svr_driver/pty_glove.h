#pragma once
// The simulated glove on a pseudo-terminal of this process, reached through a
// symbolic link: as the wired USB device (Pty_Glove, for an engine in link
// mode 2, or for the connector on the USB link) or as the radio dongle with
// the glove in range (Pty_Dongle, for the connector on the radio link). A
// pump thread serves it in real time; what the glove received, its battery,
// its script and whether it is heard are reached under its lock.
//
// A silent glove goes on moving but nothing of it reaches the host while its
// port stays open: the wired device reads and drops what the host sends and
// drops what it would answer; the dongle answers every exchange with the
// glove with an empty block, as for a glove out of range.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "glove_device.h"
#include "glove_sim.h"
#include "pty.h"
#include "radio_dongle.h"
#include "wired_device.h"

class Pty_Device {
 public:
  virtual ~Pty_Device() = default;
  Pty_Device(const Pty_Device&) = delete;
  Pty_Device& operator=(const Pty_Device&) = delete;

  bool ok() const { return pump_.joinable(); }
  std::vector<glove_sim::VIBRATION> Vibrations() {
    std::lock_guard<std::mutex> g(mu_);
    return Glove().device->vibrations;
  }
  int Battery() {
    std::lock_guard<std::mutex> g(mu_);
    uint16_t v_b = 0, v_p = 0;
    return glove_sim::glove_battery(Glove().sim, Glove().sim->t, &v_b, &v_p);
  }
  // The glove's own time: how far its script has run.
  double Time() {
    std::lock_guard<std::mutex> g(mu_);
    return Glove().sim->t;
  }
  bool Host_Open() {
    std::lock_guard<std::mutex> g(mu_);
    return !host_gone_;
  }
  void Set_Silent(bool silent) {
    std::lock_guard<std::mutex> g(mu_);
    silent_ = silent;
    Silence_Changed();
  }
  // f(script, glove time) changes the glove's script from now on.
  template <class F>
  void Script(F f) {
    std::lock_guard<std::mutex> g(mu_);
    f(&Glove().sim->scenario, Glove().sim->t);
  }

 protected:
  struct GLOVE_REF {
    glove_sim::GLOVE_SIM* sim;
    glove_sim::GLOVE_DEVICE* device;
  };
  explicit Pty_Device(const std::string& link) : link_(link) {}
  // Makes the pseudo-terminal and its link; then the derived device
  // initialises itself and calls Start.
  bool Open() {
    if (pty_open(&master_, slave_, sizeof slave_) != 0) return false;
    pty_set_nonblocking(master_);
    return pty_link(slave_, link_.c_str()) == 0;
  }
  void Start() {
    pump_ = std::thread([this] {
      while (!quit_) {
        bool gone;
        {
          std::lock_guard<std::mutex> g(mu_);
          const bool was_gone = host_gone_;
          const bool rest = Serve();
          if (host_gone_ && !was_gone) pty_drop_unread(slave_);
          gone = rest;
        }
        if (gone) real_sleep_ms(1);
      }
    });
  }
  // The derived destructor ends the pump before its device goes.
  void Stop() {
    quit_ = true;
    if (pump_.joinable()) pump_.join();
    pty_unlink(slave_, link_.c_str());
    pty_close(&master_);
  }
  // Reads what the host sent and drops it (a silent glove hears nothing).
  void Drop_Input() {
    uint8_t buf[4096];
    while (read(master_, buf, sizeof buf) > 0) {
    }
  }
  // One step of serving, under the lock; true: nothing to wait on, the
  // pump rests a moment.
  virtual bool Serve() = 0;
  virtual void Silence_Changed() {}
  virtual GLOVE_REF Glove() = 0;

  std::string link_;
  int master_ = -1;
  char slave_[128] = {};
  std::mutex mu_;
  bool host_gone_ = true;
  bool silent_ = false;
  std::atomic<bool> quit_{false};
  std::thread pump_;
};

class Pty_Glove : public Pty_Device {
 public:
  Pty_Glove(const std::string& link, const glove_sim::HAND_SCENARIO* scenario,
            const glove_sim::WIRED_CONFIG& config = glove_sim::WIRED_CONFIG{},
            const glove_sim::GLOVE_CONFIG& glove = glove_sim::GLOVE_CONFIG{})
      : Pty_Device(link) {
    if (!Open()) return;
    glove_sim::glove_sim_init(&sim_, glove, scenario);
    glove_sim::glove_device_init(&glove_, &sim_);
    glove_sim::wired_device_init(&wired_, &glove_, config, microtime());
    Start();
  }
  ~Pty_Glove() override { Stop(); }

 private:
  bool Serve() override {
    glove_sim::wired_device_tick(&wired_, microtime());
    if (silent_) {
      Drop_Input();
      glove_sim::wired_device_consume(&wired_, glove_sim::wired_device_pending(&wired_));
      return true;
    }
    glove_sim::wired_device_serve_fd(&wired_, master_, 2, &host_gone_);
    return host_gone_;
  }
  GLOVE_REF Glove() override { return {&sim_, &glove_}; }

  glove_sim::GLOVE_SIM sim_;
  glove_sim::GLOVE_DEVICE glove_;
  glove_sim::WIRED_DEVICE wired_;
};

// The radio dongle with one right glove in range (address mac).
class Pty_Dongle : public Pty_Device {
 public:
  Pty_Dongle(const std::string& link, const glove_sim::HAND_SCENARIO* scenario, const glove_sim::GLOVE_CONFIG& glove)
      : Pty_Device(link) {
    if (!Open()) return;
    glove_sim::radio_dongle_init(&dongle_, glove_sim::DONGLE_CONFIG{}, microtime());
    glove_sim::radio_dongle_add_glove(&dongle_, glove, "QX5_R0", -50);
    if (scenario) dongle_.gloves[0]->sim.scenario = *scenario;
    Start();
  }
  ~Pty_Dongle() override { Stop(); }

 private:
  bool Serve() override {
    glove_sim::radio_dongle_serve_fd(&dongle_, master_, 2, &host_gone_);
    return host_gone_;
  }
  void Silence_Changed() override { dongle_.gloves[0]->silent = silent_ ? 1 : 0; }
  GLOVE_REF Glove() override { return {&dongle_.gloves[0]->sim, &dongle_.gloves[0]->device}; }

  glove_sim::RADIO_DONGLE dongle_;
};
