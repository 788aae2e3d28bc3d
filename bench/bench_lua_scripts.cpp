// One frame's exchange with the script host (the real program) when a
// script is written to hold it: the wall time of each exchange with each
// hostile script (longest_ms: on a loaded machine it adds the time the
// thread waited to run again), the time it slept on the host
// (longest_wait_ms: the budget at most; nothing while the host is still
// busy or being started again) and how many calls were answered in time,
// beside the exchange of an everyday script and of one that builds a
// 5,000-entry table and matches patterns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "clock.h"
#include "driver_conf.h"
#include "lua_scripts.h"
#include "support/files.h"
#include "svr_driver/hostile_scripts.h"

namespace {

void Frames_Of(benchmark::State& state, const std::string& script, int inputs = 1) {
  TempDir dir("qx5_lua_bench");
  const std::string path = dir.Slash() + "s.lua";
  Write_Text(path, script);
  if (!Start_Script_Host(SCRIPT_HOST_PROGRAM)) {
    state.SkipWithError("the script host did not start");
    return;
  }
  DRIVER_CONF conf;
  Init_Driver_Conf(&conf, 1);
  for (int i = 0; i < inputs; ++i) {
    snprintf(conf.inputs[i].name, sizeof conf.inputs[i].name, "/in/%d", i);
    // A script that hangs its own load is dropped: its frames are then
    // those of no script.
    Load_Lua_Script(&conf, i, path.c_str(), true);
  }
  uint64_t longest = 0, longest_wait = 0;
  int answered = 0;
  for (auto _ : state) {
    SCRIPT_EXCHANGE ex;
    for (int i = 0; i < inputs; ++i) Add_Lua_Call(&ex, &conf, i, static_cast<int64_t>(monotonic_us()));
    const uint64_t start = monotonic_ns();
    Run_Script_Exchange(&ex, kLuaFrameBudgetNs);
    const uint64_t took = monotonic_ns() - start;
    answered += ex.calls[0].result.answered ? 1 : 0;
    longest = std::max(longest, took);
    longest_wait = std::max(longest_wait, ex.waited_ns);
    state.SetIterationTime(static_cast<double>(took) / 1e9);
  }
  state.counters["longest_ms"] = static_cast<double>(longest) / 1e6;
  state.counters["longest_wait_ms"] = static_cast<double>(longest_wait) / 1e6;
  state.counters["budget_ms"] = static_cast<double>(kLuaFrameBudgetNs) / 1e6;
  state.counters["answered"] = answered;
  Stop_Script_Host();
}

const char kEverydayWork[] =
    "local names = {}\n"
    "for i = 1, 5000 do names['key' .. i] = i end\n"
    "function _LUA_PROCESSING_(name, hand, dt)\n"
    "  local k, v = ('speed = fast'):match('(%w+)%s*=%s*(%w+)')\n"
    "  local t = ('   ' .. string.rep('ab ', 19) .. 'cd   '):match('^%s*(.-)%s*$')\n"
    "  return 1, 1, names.key4321 / 5000, 0, ''\n"
    "end\n";

const int kRegistered = [] {
  benchmark::RegisterBenchmark("lua_frame/everyday script", [](benchmark::State& s) { Frames_Of(s, Good_Script()); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("lua_frame/a 5,000-entry table and patterns",
                               [](benchmark::State& s) { Frames_Of(s, kEverydayWork); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  for (const HOSTILE_SCRIPT& h : Hostile_Scripts()) {
    const std::string script = h.script;
    benchmark::RegisterBenchmark((std::string("lua_frame/") + h.what).c_str(),
                                 [script](benchmark::State& s) { Frames_Of(s, script); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(200);
  }
  benchmark::RegisterBenchmark("lua_frame/sixteen looping inputs",
                               [](benchmark::State& s) {
                                 Frames_Of(s, "function _LUA_PROCESSING_() while true do end end\n", 16);
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(200);
  return 0;
}();

}  // namespace
