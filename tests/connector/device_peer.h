#pragma once
// A device behind the simulated FTDI bus that answers command lines from a
// table, or plays a fixed byte stream, and records what the host wrote.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "clock.h"
#include "device_io.h"
#include "device_slots.h"
#include "ftdi.h"
#include "ftdi_sim.h"

struct Scripted_Device {
  std::mutex m;
  std::string out;                           // bytes the device sends
  std::string written;                       // bytes the host wrote
  std::map<std::string, uint64_t> written_at;  // command line -> clock when first written
  std::map<std::string, std::string> answers;  // command line -> bytes sent back
  std::string line;
  bool lf_flood = false;  // sends line feeds without end
  bool gone_when_dry = false;  // reports itself gone once out is empty
  int advance_when_dry_ms = 0;  // moves the settable clock on each read that finds nothing
  int writes = 0;

  FTDI_SIM_PEER Peer() {
    FTDI_SIM_PEER p;
    p.ctx = this;
    p.on_write = [](void* ctx, const uint8_t* data, int n) {
      auto* d = static_cast<Scripted_Device*>(ctx);
      std::lock_guard<std::mutex> g(d->m);
      ++d->writes;
      for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(data[i]);
        d->written.push_back(c);
        if (c != '\r') {
          d->line.push_back(c);
          continue;
        }
        d->written_at.emplace(d->line, microtime());
        // Raw bytes written after a command line run into the next one: the
        // command is the line's end.
        for (const auto& [command, answer] : d->answers) {
          if (d->line.size() >= command.size() &&
              d->line.compare(d->line.size() - command.size(), command.size(), command) == 0) {
            d->out += answer;
            break;
          }
        }
        d->line.clear();
      }
      return n;
    };
    p.take = [](void* ctx, uint8_t* buf, int cap) {
      auto* d = static_cast<Scripted_Device*>(ctx);
      std::lock_guard<std::mutex> g(d->m);
      if (d->lf_flood) {
        for (int i = 0; i < cap; ++i) buf[i] = '\n';
        return cap;
      }
      const int n = static_cast<int>(d->out.size()) < cap ? static_cast<int>(d->out.size()) : cap;
      if (n == 0 && d->gone_when_dry) return -1;
      if (n == 0 && d->advance_when_dry_ms > 0) clock_advance_ms(d->advance_when_dry_ms);
      d->out.copy(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      d->out.erase(0, static_cast<size_t>(n));
      return n;
    };
    return p;
  }
  void Send(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    out += s;
  }
  std::string Written() {
    std::lock_guard<std::mutex> g(m);
    return written;
  }
};

// Puts the device on the simulated bus and into slot 0, opened without the
// set-up pauses (the set-up itself is tested on its own).
inline bool Put_In_Slot(Scripted_Device* d, int slot = 0) {
  ftdev_use_sim(true);
  const int index = ftdi_sim_add("QX5 RF module", d->Peer());
  if (index < 0) return false;
  DEVICE_SLOT& s = device_slots[slot];
  s.ftdi_index = index;
  if (ftdev_open(index, &s.ftdi_handle) != kFtdiOk) return false;
  return ftdev_set_timeouts(s.ftdi_handle, kFtdiReadTimeoutMs, 0) == kFtdiOk;
}
