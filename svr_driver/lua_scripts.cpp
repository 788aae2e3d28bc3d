#include "lua_scripts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "child_channel.h"
#include "clock.h"
#include "driver_locks.h"
#include "driver_log.h"
#include "engine_log.h"
#include "file_times.h"
#include "process.h"
#include "sync.h"
#include "text.h"

namespace {

constexpr const char kMarker[] = "_LUA_PROCESSING_";
constexpr int kKeeperPeriodMs = 20;
constexpr int kAsideCheckMs = 1000;
// What the end of a killed host is waited for before it is left to be
// collected later.
constexpr int kReapWaitMs = 20;

enum SCRIPT_STATE { kScriptPending, kScriptReady, kScriptFailed, kScriptAside };

// A script the host was given, with its text kept: a host started again
// loads it again.
struct KEPT_SCRIPT {
  uint32_t id = 0;
  int connector = 0, slot = 0;
  std::string function, path, text;
  uint64_t file_time = 0;
  int state = kScriptPending;
  // Since its text was loaded: a script that hangs the host every other
  // frame is set aside as one that does it every frame.
  int overruns = 0;
};

// Everything below is guarded by lua_mutex, except the keeper's flags.
struct HOST {
  std::string program;
  int pid = -1;
  int fd = -1;
  int progress_fd = -1;
  SCRIPT_PROGRESS* progress = nullptr;
  bool up = false;          // a host runs and its channel is sound
  bool said_missing = false;
  std::string inbox, outbox;
  uint32_t next_id = 1;
  std::vector<KEPT_SCRIPT> scripts;
  // The exchange the host has not answered yet: its sequence, when it was
  // sent, and its scripts.
  uint32_t sequence = 0;
  bool busy = false;
  uint64_t busy_since_ns = 0;
  bool start_seen = false;  // a frame saw that the host has started
  // The tables last handed over, and those the host has not got yet (a
  // fresh host gets them all again).
  SCRIPT_TABLE last_tables[3];
  bool have_table[3] = {};
  bool table_unsent[3] = {};
  std::vector<int> unreaped;  // killed hosts whose end was not collected yet
  LOG_BOUND table_log;        // the tables' repeated failure
  // Hosts that ended in a row with no script to blame and never said a
  // word: past a few, the program is taken as one that cannot run here.
  int silent_starts = 0;

  std::atomic<bool> restart{false};
  std::atomic<bool> keeper_stop{false};
  std::atomic<bool> keeper_running{false};
  std::mutex keeper_lock;
  std::condition_variable keeper_wake;
};
HOST g_host;

KEPT_SCRIPT* script_by_id(uint32_t id) {
  for (KEPT_SCRIPT& k : g_host.scripts) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

KEPT_SCRIPT* script_by_function(const std::string& function) {
  for (KEPT_SCRIPT& k : g_host.scripts) {
    if (k.function == function) return &k;
  }
  return nullptr;
}

void function_name(const DRIVER_CONF* conf, int slot, char* out, size_t cap) {
  format_text(out, cap, "fncsi_%d_%d", conf->connector, slot);
}

// The script's text: the file's lines, the first marker of each replaced by
// the function's name, at most kLuaScriptMax characters (reading stops
// before the line that would pass it).
bool read_script(const char* path, const char* function, std::string* text) {
  FILE* f = path && path[0] ? fopen(path, "r") : nullptr;
  if (!f) return false;
  text->clear();
  static thread_local char line[kConfLineMax + 1];
  while (fgets(line, sizeof line, f)) {
    std::string l = line;
    const size_t at = l.find(kMarker);
    if (at != std::string::npos) l.replace(at, sizeof kMarker - 1, std::string(" ") + function + " ");
    if (text->size() + l.size() > static_cast<size_t>(kLuaScriptMax)) break;
    *text += l;
  }
  fclose(f);
  return true;
}

void close_channel() {
  channel_close(&g_host.fd);
  shared_page_release(g_host.progress, kScriptProgressBytes, &g_host.progress_fd);
  g_host.progress = nullptr;
  g_host.up = false;
  g_host.busy = false;
  g_host.inbox.clear();
  g_host.outbox.clear();
}

void end_host() {
  if (g_host.pid > 0 && end_child_program(g_host.pid, kReapWaitMs) == 0) g_host.unreaped.push_back(g_host.pid);
  g_host.pid = -1;
  close_channel();
}

// Starts a host; every kept script that is not set aside or refused is
// loaded into it first, and the tables last handed over are handed again.
bool spawn_host() {
  int child_end = -1;
  if (channel_pair(&g_host.fd, &child_end) != 0) return false;
  void* page = shared_page_create(kScriptProgressBytes, &g_host.progress_fd);
  if (!page) {
    channel_close(&g_host.fd);
    channel_close(&child_end);
    return false;
  }
  g_host.progress = new (page) SCRIPT_PROGRESS();
  std::string program = g_host.program;
  std::string parent = std::to_string(own_process_id());
  char* argv[] = {program.data(), parent.data(), nullptr};
  const int fds[2] = {child_end, g_host.progress_fd};
  g_host.pid = start_child_program_fds(program.c_str(), argv, fds, 2);
  channel_close(&child_end);
  if (g_host.pid < 0) {
    close_channel();
    return false;
  }
  g_host.up = true;
  g_host.start_seen = false;
  for (KEPT_SCRIPT& k : g_host.scripts) {
    if (k.state == kScriptReady || k.state == kScriptPending) {
      k.state = kScriptPending;
      Put_Load(&g_host.outbox, k.id, k.text);
    }
  }
  for (int t = 0; t < 3; ++t) g_host.table_unsent[t] = g_host.have_table[t];
  return true;
}

// The host stopped answering or broke its channel: the script it was
// running (or ran last) overran; the host is ended and started again.
void restart_host() {
  uint32_t blamed = 0;
  if (g_host.progress) {
    blamed = g_host.progress->running.load();
    if (!blamed) blamed = g_host.progress->last.load();
  }
  end_host();
  if (KEPT_SCRIPT* k = script_by_id(blamed)) {
    Driver_Log("lua script %s overran: the script host is started again\n", k->path.c_str());
    if (++k->overruns >= kScriptOverrunsAside) {
      // What is set aside is the file: every input that calls it runs the
      // same text, and sixteen inputs of one looping file would otherwise
      // hang the host three times each before the other scripts ran again.
      const std::string path = k->path;
      const uint64_t file_time = file_write_time(path.c_str());
      for (KEPT_SCRIPT& s : g_host.scripts) {
        if (s.path != path || s.state == kScriptFailed) continue;
        s.state = kScriptAside;
        s.file_time = file_time;
      }
      Driver_Log("lua script %s is set aside until its file changes or the configuration reloads\n", path.c_str());
    }
  } else {
    Driver_Log("the script host stopped answering: it is started again\n");
    ++g_host.silent_starts;
  }
  if (g_host.silent_starts > kScriptOverrunsAside || !spawn_host()) {
    Driver_Log("Can't start the script host %s again: lua inputs do not run\n", g_host.program.c_str());
  }
}

void request_restart() {
  g_host.restart.store(true);
  g_host.keeper_wake.notify_one();
}

// What the host said; results of the exchange ex waits for (sequence) go
// into it. False when the channel no longer carries anything sound.
bool take_messages(SCRIPT_EXCHANGE* ex, const std::vector<int>* call_of) {
  SCRIPT_MESSAGE m;
  int taken;
  while ((taken = Take_Script_Message(&g_host.inbox, &m)) == 1) {
    g_host.silent_starts = 0;
    g_host.start_seen = true;
    if (m.kind == kMsgLoaded) {
      KEPT_SCRIPT* k = script_by_id(m.id);
      if (!k || k->state != kScriptPending) continue;
      k->state = m.ok ? kScriptReady : kScriptFailed;
      if (!m.ok) Driver_Log("Can't load lua script %s: %s\n", k->path.c_str(), m.text.c_str());
    } else if (m.kind == kMsgResults) {
      if (!g_host.busy || m.id != g_host.sequence) continue;
      g_host.busy = false;
      if (!m.text.empty()) {
        const int32_t n = Log_Bound_Count(&g_host.table_log, static_cast<int64_t>(microtime()));
        if (n == 1) Driver_Log("lua tables not set: %s\n", m.text.c_str());
        if (n > 1) Driver_Log("lua tables not set: %d more times\n", n);
      }
      if (!ex || !call_of || m.results.size() != call_of->size()) continue;
      for (size_t i = 0; i < m.results.size(); ++i) {
        const SCRIPT_CALL_RESULT& x = m.results[i];
        LUA_RESULT& r = ex->calls[static_cast<size_t>((*call_of)[i])].result;
        r.answered = true;
        r.status = x.status;
        r.apply = static_cast<int>(x.apply);
        r.value = static_cast<int>(x.value);
        r.scalar = x.scalar;
        r.effect = static_cast<int>(x.effect);
        copy_text(r.message, x.message.c_str());
        r.before = x.before;
        r.after = x.after;
      }
    } else {
      return false;
    }
  }
  return taken == 0;
}

// Moves bytes both ways without waiting; false when the channel broke
// (what the host said before that still counts).
bool pump(SCRIPT_EXCHANGE* ex, const std::vector<int>* call_of) {
  bool sound = true;
  while (!g_host.outbox.empty()) {
    const int n = channel_send(g_host.fd, g_host.outbox.data(), static_cast<int>(g_host.outbox.size()));
    if (n <= 0) {
      sound = n == 0;
      break;
    }
    g_host.outbox.erase(0, static_cast<size_t>(n));
  }
  char buf[65536];
  for (;;) {
    const int n = channel_recv(g_host.fd, buf, sizeof buf);
    if (n <= 0) {
      sound = sound && n == 0;
      break;
    }
    g_host.inbox.append(buf, static_cast<size_t>(n));
  }
  return take_messages(ex, call_of) && sound;
}

// Waits until done() or the deadline (monotonic ns), moving bytes; false
// when the channel broke. The time slept goes to *waited.
template <class Done>
bool wait_until(uint64_t deadline, SCRIPT_EXCHANGE* ex, const std::vector<int>* call_of, uint64_t* waited,
                Done done) {
  for (;;) {
    if (!pump(ex, call_of)) return false;
    if (done()) return true;
    const uint64_t now = monotonic_ns();
    if (now >= deadline) return true;
    const int ready = channel_wait(g_host.fd, !g_host.outbox.empty(), static_cast<int64_t>(deadline - now));
    *waited += std::min(monotonic_ns(), deadline) - now;
    if (ready < 0) {
      pump(ex, call_of);
      return false;
    }
  }
}

// A wait outside the frame found the host broken or silent past its bound:
// it is started again here, on the waiting thread.
void restart_now() {
  g_host.restart.store(false);
  restart_host();
}

void Thread_Script_Keeper(void*) {
  uint64_t next_aside_check = monotonic_us();
  while (!g_host.keeper_stop.load()) {
    {
      std::unique_lock<std::mutex> wake(g_host.keeper_lock);
      g_host.keeper_wake.wait_for(wake, std::chrono::milliseconds(kKeeperPeriodMs),
                                  [] { return g_host.restart.load() || g_host.keeper_stop.load(); });
    }
    if (g_host.keeper_stop.load()) break;
    std::lock_guard<RecursiveLock> lock(lua_mutex);
    if (g_host.restart.exchange(false) && !g_host.program.empty()) restart_host();
    std::erase_if(g_host.unreaped, [](int pid) { return reap_child_program(pid) != 0; });
    if (monotonic_us() < next_aside_check) continue;
    next_aside_check = monotonic_us() + kAsideCheckMs * 1000;
    // A script set aside is taken up again once its file changed.
    for (KEPT_SCRIPT& k : g_host.scripts) {
      if (k.state != kScriptAside || file_write_time(k.path.c_str()) == k.file_time) continue;
      if (!read_script(k.path.c_str(), k.function.c_str(), &k.text)) continue;
      k.state = kScriptPending;
      k.overruns = 0;
      if (g_host.up) Put_Load(&g_host.outbox, k.id, k.text);
    }
  }
  g_host.keeper_running.store(false);
}

bool bounded_line(DRIVER_CONF* conf, int slot) {
  INPUT_SLOT& s = conf->inputs[slot];
  const int32_t n = Log_Bound_Count(&s.script_log, static_cast<int64_t>(microtime()));
  if (n > 1) Driver_Log("lua (%s): %d more lines like the last\n", s.name, n);
  return n == 1;
}

}  // namespace

int Start_Script_Host(const char* program) {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (g_host.pid > 0) return 1;
  g_host.program = program ? program : "";
  g_host.silent_starts = 0;
  if (g_host.program.empty() || !spawn_host()) {
    if (!g_host.said_missing) {
      Driver_Log("Can't start the script host %s: lua inputs do not run\n", g_host.program.c_str());
    }
    g_host.said_missing = true;
    return 0;
  }
  if (!g_host.keeper_running.load()) {
    g_host.keeper_stop.store(false);
    g_host.keeper_running.store(true);
    if (!start_thread(Thread_Script_Keeper, nullptr, 0)) g_host.keeper_running.store(false);
  }
  return 1;
}

void Stop_Script_Host() {
  g_host.keeper_stop.store(true);
  g_host.keeper_wake.notify_one();
  {
    std::lock_guard<RecursiveLock> lock(lua_mutex);
    end_host();
    std::erase_if(g_host.unreaped, [](int pid) { return reap_child_program(pid) != 0; });
    g_host.scripts.clear();
    g_host.program.clear();
    g_host.restart.store(false);
    for (bool& have : g_host.have_table) have = false;
    g_host.said_missing = false;
  }
  // The keeper sees the stop within its period once it has the lock back.
  const uint64_t deadline = monotonic_us() + static_cast<uint64_t>(kScriptHostHangNs / 2500);
  while (g_host.keeper_running.load() && monotonic_us() < deadline) real_sleep_ms(1);
  if (g_host.keeper_running.load()) pin_module_of(reinterpret_cast<const void*>(&Thread_Script_Keeper));
}

int Script_Host_Pid() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  return g_host.pid;
}

void Renew_Lua_State(int connector) {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  std::erase_if(g_host.scripts, [connector](const KEPT_SCRIPT& k) { return k.connector == connector; });
  if (!g_host.up) return;
  Put_Renew(&g_host.outbox);
  for (KEPT_SCRIPT& k : g_host.scripts) {
    if (k.state == kScriptAside || k.state == kScriptFailed) continue;
    k.state = kScriptPending;
    Put_Load(&g_host.outbox, k.id, k.text);
  }
  for (int t = 0; t < 3; ++t) g_host.table_unsent[t] = g_host.have_table[t];
}

bool Load_Lua_Script(DRIVER_CONF* conf, int slot, const char* path, bool wait) {
  char name[48];
  function_name(conf, slot, name, sizeof name);
  std::string text;
  if (!read_script(path, name, &text)) return false;

  std::lock_guard<RecursiveLock> lock(lua_mutex);
  std::erase_if(g_host.scripts, [&name](const KEPT_SCRIPT& k) { return k.function == name; });
  if (!g_host.up && g_host.pid < 0) return false;  // no host: no scripts
  KEPT_SCRIPT k;
  k.id = g_host.next_id++;
  k.connector = conf->connector;
  k.slot = slot;
  k.function = name;
  k.path = path;
  k.text = std::move(text);
  const uint32_t id = k.id;
  if (g_host.up) Put_Load(&g_host.outbox, id, k.text);
  g_host.scripts.push_back(std::move(k));
  if (!wait) return true;

  // Outside the frame: the verdict is waited for, a host that does not give
  // it in time is started again, and a script that hung its own load is
  // dropped (its input gets no source).
  for (int round = 0; round < kScriptOverrunsAside; ++round) {
    KEPT_SCRIPT* kept = script_by_id(id);
    if (!kept) return false;
    if (kept->state != kScriptPending) break;
    if (!g_host.up) {
      restart_now();
      continue;
    }
    const uint64_t deadline = monotonic_ns() + static_cast<uint64_t>(kScriptHostAnswerNs);
    uint64_t waited = 0;
    wait_until(deadline, nullptr, nullptr, &waited, [id] {
      const KEPT_SCRIPT* k = script_by_id(id);
      return !k || k->state != kScriptPending;
    });
    kept = script_by_id(id);
    if (!kept || kept->state != kScriptPending) break;
    const bool own = g_host.progress && g_host.progress->running.load() == id;
    restart_now();
    if (own) {
      std::erase_if(g_host.scripts, [id](const KEPT_SCRIPT& s) { return s.id == id; });
      return false;
    }
  }
  KEPT_SCRIPT* kept = script_by_id(id);
  if (kept && kept->state == kScriptReady) return true;
  std::erase_if(g_host.scripts, [id](const KEPT_SCRIPT& s) { return s.id == id; });
  return false;
}

int Add_Lua_Call(SCRIPT_EXCHANGE* ex, DRIVER_CONF* conf, int slot, int64_t now_us) {
  INPUT_SLOT& s = conf->inputs[slot];
  int64_t since = s.last_script_call == 0 ? 1000000 : now_us - s.last_script_call;
  if (since > 1000000) since = 1000000;
  if (since < 0) since = 0;
  s.last_script_call = now_us;
  SCRIPT_EXCHANGE::CALL c;
  c.conf = conf;
  c.slot = slot;
  c.since_us = since;
  ex->calls.push_back(c);
  return static_cast<int>(ex->calls.size()) - 1;
}

void Run_Script_Exchange(SCRIPT_EXCHANGE* ex, int64_t wait_ns) {
  const bool frame = wait_ns <= kLuaFrameBudgetNs;
  std::unique_lock<RecursiveLock> lock(lua_mutex, std::defer_lock);
  if (frame) {
    if (!lock.try_lock()) return;
  } else {
    lock.lock();
  }
  // The tables are kept from here on: they go with the first exchange
  // that is sent.
  for (const SCRIPT_TABLE& t : ex->tables) {
    if (t.kind > kTableHmd) continue;
    g_host.last_tables[t.kind] = t;
    g_host.have_table[t.kind] = true;
    g_host.table_unsent[t.kind] = true;
  }
  ex->tables_taken = true;
  if (!g_host.up || g_host.restart.load()) return;
  // No script, nothing to say and nothing awaited: the frame costs nothing.
  if (g_host.scripts.empty() && g_host.outbox.empty() && !g_host.busy) return;
  const uint64_t start = monotonic_ns();
  const uint64_t deadline = start + static_cast<uint64_t>(wait_ns);
  if (!pump(nullptr, nullptr)) {
    frame ? request_restart() : restart_now();
    return;
  }
  if (g_host.busy) {
    if (frame) {
      // No frame waits on a host still busy with an earlier one; one that
      // has been busy past the bound is hung. A host still starting (a
      // loaded machine may take a while to run a new program) has the
      // longer time of waits outside the frame.
      const bool started = g_host.progress && g_host.progress->started.load();
      if (started && !g_host.start_seen) {
        // Its time to answer counts from when it could first read.
        g_host.start_seen = true;
        g_host.busy_since_ns = start;
      }
      const int64_t bound = started ? kScriptHostHangNs : kScriptHostAnswerNs;
      if (start - g_host.busy_since_ns > static_cast<uint64_t>(bound)) request_restart();
      return;
    }
    const bool sound = wait_until(deadline, nullptr, nullptr, &ex->waited_ns, [] { return !g_host.busy; });
    if (!sound || g_host.busy) {
      restart_now();
      return;
    }
  }

  std::vector<SCRIPT_CALL> calls;
  std::vector<int> call_of;
  for (size_t i = 0; i < ex->calls.size() && calls.size() < static_cast<size_t>(kScriptCallsMax); ++i) {
    const SCRIPT_EXCHANGE::CALL& c = ex->calls[i];
    char name[48];
    function_name(c.conf, c.slot, name, sizeof name);
    const KEPT_SCRIPT* k = script_by_function(name);
    // A script set aside, refused or never given is not called: its input
    // applies nothing, and a refused one loses its source.
    if (!k || k->state == kScriptFailed) ex->calls[i].result.refused = true;
    if (!k || k->state == kScriptAside || k->state == kScriptFailed) continue;
    SCRIPT_CALL call;
    call.script = k->id;
    call.function = name;
    call.slot = c.conf->inputs[c.slot].name;
    call.left = c.conf->hand == -1;
    call.since_us = c.since_us;
    calls.push_back(std::move(call));
    call_of.push_back(static_cast<int>(i));
  }
  // Nothing for a script to see yet: the tables go with the next exchange.
  if (calls.empty() && g_host.outbox.empty()) return;
  std::vector<SCRIPT_TABLE> tables;
  for (int t = 0; t < 3; ++t) {
    if (g_host.table_unsent[t]) tables.push_back(g_host.last_tables[t]);
    g_host.table_unsent[t] = false;
  }
  Put_Frame(&g_host.outbox, ++g_host.sequence, tables, calls);
  g_host.busy = true;
  g_host.busy_since_ns = start;
  const bool sound = wait_until(deadline, ex, &call_of, &ex->waited_ns, [] { return !g_host.busy; });
  if (!sound) {
    frame ? request_restart() : restart_now();
  } else if (!frame && g_host.busy) {
    restart_now();
  }
}

LUA_RESULT Take_Lua_Result(DRIVER_CONF* conf, int slot, const LUA_RESULT& given) {
  LUA_RESULT r = given;
  const INPUT_SLOT& s = conf->inputs[slot];
  if (!r.answered) {
    r = LUA_RESULT{};
    if (bounded_line(conf, slot)) Driver_Log("lua (%s) no result within the frame's time for scripts\n", s.name);
    return r;
  }
  if (r.status != 0) {
    r.apply = r.value = r.effect = 0;
    r.scalar = 0;
  }
  if (r.message[0] || r.status != 0) {
    if (bounded_line(conf, slot)) {
      Driver_Log("lua (%s) result = (%f/%d) (%d) (%s) (lua res=%d hap=%d) %d %d\n", s.name, r.scalar, r.value,
                 r.apply, r.message, r.status, r.effect, r.before, r.after);
    }
  }
  if (!std::isfinite(r.scalar)) {
    if (bounded_line(conf, slot)) Driver_Log("lua (%s) result %f is no number: nothing applied\n", s.name, r.scalar);
    r.apply = 0;
  }
  return r;
}

LUA_RESULT Call_Lua_Input(DRIVER_CONF* conf, int slot, int64_t now_us, int64_t wait_ns) {
  if (slot < 0 || slot >= kInputSlots) return LUA_RESULT{};
  SCRIPT_EXCHANGE ex;
  Add_Lua_Call(&ex, conf, slot, now_us);
  Run_Script_Exchange(&ex, wait_ns);
  return Take_Lua_Result(conf, slot, ex.calls[0].result);
}
