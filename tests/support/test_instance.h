#pragma once
// An instance run in this process: its records built from a command line,
// Run_Processing on a thread of its own, the log in a temporary file.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "run.h"
#include "support/eventually.h"
#include "support/files.h"

class Test_Instance {
 public:
  // args: the whole command line, the program's name first.
  explicit Test_Instance(std::vector<std::string> args) {
    motion_ = new MOTION_DATA();
    inst_ = motion_->instance;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    loaded_ = Load_Config(static_cast<int>(argv.size()), argv.data(), inst_);
    log_ = tmpfile();
    inst_->log_stream = log_;
  }

  ~Test_Instance() {
    if (thread_.joinable()) {
      Stop_Instance(inst_, 5000);
      thread_.join();
    }
    // Records (and the log) of an instance whose threads did not end stay
    // alive.
    if (Stop_Instance(inst_, 5000)) {
      delete motion_;
      fclose(log_);
    }
  }
  Test_Instance(const Test_Instance&) = delete;
  Test_Instance& operator=(const Test_Instance&) = delete;

  void Start() {
    thread_ = std::thread([this] {
      Run_Processing(inst_);
      returned_.store(true);
    });
  }

  // The client threads run: the sockets are bound.
  bool Serving() {
    return Eventually([&] { return Instance_Threads(inst_) >= 2 || returned_.load(); }) &&
           Instance_Threads(inst_) >= 2;
  }

  bool Returned(int limit_ms = 5000) {
    bool r = Eventually([&] { return returned_.load(); }, limit_ms);
    if (r && thread_.joinable()) thread_.join();
    return r;
  }

  // Stops the instance; true when every thread ended, Run_Processing
  // returned and the port is closed.
  bool Stop() {
    if (Stop_Instance(inst_, 5000) != 1) return false;
    if (!Eventually([&] { return returned_.load(); })) return false;
    thread_.join();
    return Com_Handle() == -1 && Instance_Threads(inst_) == 0;
  }

  // The log so far (the instance's threads may be writing).
  std::string Log() { return Stream_Text(log_); }

  int End_Request() {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    return inst_->end_request;
  }
  int Com_Handle() const { return __atomic_load_n(&inst_->com_handle, __ATOMIC_ACQUIRE); }
  template <class F>
  auto Locked(F f) {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    return f(inst_);
  }

  INSTANCE_DATA* inst() { return inst_; }
  bool loaded() const { return loaded_ != 0; }
  bool returned() const { return returned_.load(); }

 private:
  MOTION_DATA* motion_ = nullptr;
  INSTANCE_DATA* inst_ = nullptr;
  FILE* log_ = nullptr;
  int loaded_ = 0;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};
