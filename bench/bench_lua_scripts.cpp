// One frame of the runtime's scripts when a script is written to hold it:
// the time of each frame with each hostile script, beside the frame of an
// everyday script. A frame must stay within the scripts' budget and what
// one library call or one hook period can add to it.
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
  Open_Lua_State();
  DRIVER_CONF conf;
  Init_Driver_Conf(&conf, 1);
  for (int i = 0; i < inputs; ++i) {
    snprintf(conf.inputs[i].name, sizeof conf.inputs[i].name, "/in/%d", i);
    if (!Load_Lua_Script(&conf, i, path.c_str())) {
      Close_Lua_State();
      state.SkipWithError("the script did not load");
      return;
    }
  }
  uint64_t longest = 0;
  int64_t now = 1;
  for (auto _ : state) {
    const uint64_t start = monotonic_ns();
    Lua_New_Frame();
    now += 11000;
    for (int i = 0; i < inputs; ++i) benchmark::DoNotOptimize(Call_Lua_Input(&conf, i, now));
    const uint64_t took = monotonic_ns() - start;
    longest = std::max(longest, took);
    state.SetIterationTime(static_cast<double>(took) / 1e9);
  }
  state.counters["longest_ms"] = static_cast<double>(longest) / 1e6;
  state.counters["budget_ms"] = static_cast<double>(kLuaFrameBudgetNs) / 1e6;
  Close_Lua_State();
}

const int kRegistered = [] {
  benchmark::RegisterBenchmark("lua_frame/everyday script",
                               [](benchmark::State& s) { Frames_Of(s, Good_Script()); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  for (const HOSTILE_SCRIPT& h : Hostile_Scripts()) {
    const std::string script = h.script;
    benchmark::RegisterBenchmark((std::string("lua_frame/") + h.what).c_str(),
                                 [script](benchmark::State& s) { Frames_Of(s, script); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(40);
  }
  benchmark::RegisterBenchmark("lua_frame/sixteen looping inputs",
                               [](benchmark::State& s) {
                                 Frames_Of(s, "function _LUA_PROCESSING_() while true do end end\n", 16);
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  return 0;
}();

}  // namespace
