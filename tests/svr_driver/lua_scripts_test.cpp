// Lua scripts of inputs, run by the script host (the real program, a
// process of its own): loaded through the configuration, called with their
// arguments, their results read, failures told with the script's file, an
// ordinary script giving what the standard Lua interpreter gives, and a
// script that hangs the host ended, named and set aside while the others
// run on.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clock.h"
#include "conf_files.h"
#include "conf_support.h"
#include "lua_scripts.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {

class LuaScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_EQ(Start_Script_Host(SCRIPT_HOST_PROGRAM), 1);
    Init_Driver_Conf(&conf_, 2);
  }
  void TearDown() override {
    Stop_Script_Host();
    clock_use_real();
  }

  // Writes the script and takes "input NAME bool lua FILE ..." for it.
  int Input(const std::string& script, const std::string& rest = "", const std::string& name = "/in/a",
            bool reload = false) {
    const std::string file = "s" + std::to_string(++scripts_) + ".lua";
    EXPECT_TRUE(Write_Text(dir_.Slash() + file, script));
    return Conf_Line(&conf_, "input " + name + " bool lua " + file + " " + rest, reload, dir_.Slash().c_str());
  }
  std::string Path(int n) { return dir_.Slash() + "s" + std::to_string(n) + ".lua"; }

  TempDir dir_{"qx5_lua"};
  DRIVER_CONF conf_;
  Capture_Log log_;
  int scripts_ = 0;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST_F(LuaScripts, CalledWithArgumentsGivesItsResults) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_(name, hand, dt)\n"
                  "  return 1, 1, 0.5, 3, name .. ':' .. hand .. ':' .. dt\n"
                  "end\n",
                  "4 5 2 0.2 0.8"),
            1);
  const INPUT_SLOT& s = conf_.inputs[0];
  EXPECT_EQ(s.source, kSourceLua);
  EXPECT_EQ(s.on_gesture.effect, 4);
  EXPECT_EQ(s.off_gesture.effect, 5);
  EXPECT_EQ(s.index, 2);
  EXPECT_DOUBLE_EQ(s.high, 0.8);
  EXPECT_EQ(std::string(s.script_path), dir_.Slash() + "s1.lua");

  LUA_RESULT r = Call_Lua_Input(&conf_, 0, 5000000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.apply, 1);
  EXPECT_EQ(r.value, 1);
  EXPECT_DOUBLE_EQ(r.scalar, 0.5);
  EXPECT_EQ(r.effect, 3);
  EXPECT_STREQ(r.message, "/in/a:right_hand:1000000");  // the first call passes a second
  EXPECT_TRUE(log_.Has("lua (/in/a) result = (0.500000/1) (1) (/in/a:right_hand:1000000) (lua res=0 hap=3) 0 5\n"));
  r = Call_Lua_Input(&conf_, 0, 5250000);
  EXPECT_STREQ(r.message, "/in/a:right_hand:250000");

  conf_.hand = -1;
  r = Call_Lua_Input(&conf_, 0, 9000000);
  EXPECT_STREQ(r.message, "/in/a:left_hand:1000000");  // capped at a second
}

TEST_F(LuaScripts, ShortResultsAndConversions) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, '1' end"), 1);
  const std::string before = log_.Text();
  LUA_RESULT r = Call_Lua_Input(&conf_, 0, 1);
  EXPECT_EQ(r.apply, 1);
  EXPECT_EQ(r.value, 1);  // a numeric string converts
  EXPECT_EQ(r.scalar, 0);
  EXPECT_EQ(r.effect, 0);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(log_.Text(), before);  // no message, no failure: no line

  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1.5, {}, 'x', 2.0, {} end", "", "/in/b"), 1);
  r = Call_Lua_Input(&conf_, 1, 1);
  EXPECT_EQ(r.apply, 0);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.scalar, 0);
  EXPECT_EQ(r.effect, 2);
  EXPECT_STREQ(r.message, "");
}

// A script that cannot be read, loaded or run leaves its input without a
// source, and the log says which file and what Lua said; a call that fails
// gives zeros.
TEST_F(LuaScripts, FailuresAreToldWithTheFileAndLeaveNoSource) {
  EXPECT_EQ(Input("this is not lua"), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);
  EXPECT_TRUE(log_.Has("Can't load lua script " + Path(1) + ": [string \"this is not lua\"]:1: syntax error"))
      << log_.Text();
  EXPECT_EQ(Input("error('at load')"), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);
  EXPECT_TRUE(log_.Has("Can't load lua script " + Path(2) + ": [string \"error('at load')\"]:1: at load"));
  EXPECT_EQ(Conf_Line(&conf_, "input /in/a bool lua missing.lua", false, dir_.Slash().c_str()), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);

  ASSERT_EQ(Input("function _LUA_PROCESSING_() error('boom') end"), 1);
  LUA_RESULT r = Call_Lua_Input(&conf_, 0, 1);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.apply, 0);
  EXPECT_TRUE(log_.Has("lua (/in/a) result = (0.000000/0) (0)"));
  EXPECT_TRUE(log_.Has("boom"));

  // In a reload the verdict comes with a later exchange, which takes the
  // source away.
  ASSERT_EQ(Input("local x = = 1", "", "/in/a", true), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceLua);
  r = LUA_RESULT{};
  ASSERT_TRUE(Eventually([&] {
    SCRIPT_EXCHANGE ex;
    Add_Lua_Call(&ex, &conf_, 0, 1);
    Run_Script_Exchange(&ex, kScriptHostAnswerNs);
    return ex.calls[0].result.refused;
  }));
  EXPECT_TRUE(log_.Has("Can't load lua script " + Path(4) + ": [string \"local x = = 1\"]:1:"));
}

// A script that fails every frame: its first line whole, then the count of
// the lines like it at most once a second (on the settable clock).
TEST_F(LuaScripts, ARepeatedFailureIsLoggedBounded) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() error('boom') end"), 1);
  clock_use_fake(microtime());
  const std::string before = log_.Text();
  for (int i = 0; i < 300; ++i) {
    const LUA_RESULT r = Call_Lua_Input(&conf_, 0, static_cast<int64_t>(microtime()));
    EXPECT_TRUE(r.status != 0 && r.apply == 0);
    clock_advance_ms(11);
  }
  const std::string lines = log_.Text().substr(before.size());
  EXPECT_EQ(Count(lines, "lua (/in/a) result = "), 1) << lines;
  EXPECT_EQ(Count(lines, "lua (/in/a): "), 3) << lines;  // after 1, 2 and 3 seconds
}

// A result that is not a finite number applies nothing.
TEST_F(LuaScripts, ANonFiniteResultAppliesNothing) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, 1, 0/0 end"), 1);
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, 1, -math.huge end", "", "/in/b"), 1);
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, 1, 0.25 end", "", "/in/c"), 1);
  EXPECT_EQ(Call_Lua_Input(&conf_, 0, 1).apply, 0);
  EXPECT_EQ(Call_Lua_Input(&conf_, 1, 1).apply, 0);
  EXPECT_EQ(Call_Lua_Input(&conf_, 2, 1).apply, 1);
  EXPECT_TRUE(log_.Has("lua (/in/b) result -inf is no number: nothing applied"));
}

TEST_F(LuaScripts, MarkerNamesTheSlotFunctionOncePerLine) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, 0, 0, 0, '_LUA_PROCESSING_' end", "", "/in/x"), 1);
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 2 end", "", "/in/y"), 1);
  EXPECT_STREQ(Call_Lua_Input(&conf_, 0, 1).message, "_LUA_PROCESSING_");
  EXPECT_EQ(Call_Lua_Input(&conf_, 1, 1).apply, 2);  // fncsi_2_1, not fncsi_2_0
}

TEST_F(LuaScripts, LongScriptIsCutAtTheLineThatPassesTheLimit) {
  std::string body = "function _LUA_PROCESSING_() return 1 end\n";
  while (body.size() < 49900) body += "-- " + std::string(95, 'c') + "\n";
  const std::string last = "function _LUA_PROCESSING_() return 2 end\n";
  ASSERT_LE(body.size() + last.size() - 100, 49999u);
  // Just under the limit the last line is read; a line more is cut.
  std::string fits = body;
  while (fits.size() + last.size() > 49999) fits.erase(fits.rfind("--"));
  ASSERT_EQ(Input(fits + last), 1);
  EXPECT_EQ(Call_Lua_Input(&conf_, 0, 1).apply, 2);
  std::string over = body;
  while (over.size() < 60000) over += "-- " + std::string(95, 'c') + "\n";
  ASSERT_EQ(Input(over + last), 1);
  EXPECT_EQ(Call_Lua_Input(&conf_, 0, 1).apply, 1);
}

// What the standard interpreter prints for `io.write(compute())`.
std::string Standard_Lua(const std::string& dir, const std::string& compute) {
  const std::string script = dir + "standard.lua", out = dir + "standard.out";
  std::remove(out.c_str());
  EXPECT_TRUE(Write_Text(script, compute + "\nio.write(compute())\n"));
  Child_Output io;
  io.log_path = out.c_str();
  const pid_t pid = Spawn_Child("/usr/bin/lua5.4", {script}, io);
  int status = 0;
  EXPECT_TRUE(pid > 0 && Wait_Child(pid, 60000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "lua5.4 (scripts/setup installs it)";
  return Read_Text(out);
}

// Ordinary scripts, as users write them, of any size: each gives the
// plug-in what the standard Lua interpreter gives.
TEST_F(LuaScripts, OrdinaryScriptsRunAsInStandardLua) {
  std::string long_script = "local parts = {}\n";
  for (int i = 0; i < 600; ++i) {
    long_script += "parts[#parts + 1] = function(x)\n  -- the " + std::to_string(i) + "th part\n  return x * " +
                   std::to_string(i % 7 + 1) + " + " + std::to_string(i) + "\nend\n";
  }
  long_script += "local function compute()\n  local s = 0\n  for i, f in ipairs(parts) do s = s + f(i) end\n"
                 "  return 'sum ' .. s .. ' of ' .. #parts\nend\n";
  ASSERT_GT(long_script.size(), 30000u);
  struct Case {
    const char* what;
    std::string compute;  // a script defining compute(), which returns a text
  };
  const Case cases[] = {
      {"a lookup table of 5,000 entries built at load",
       "local names = {}\nfor i = 1, 5000 do names['key' .. i] = i * 2 end\n"
       "local list = {}\nfor i = 1, 5000 do list[i] = i end\n"
       "function compute()\n  local n, s = 0, 0\n  for k, v in pairs(names) do n = n + 1 s = s + v end\n"
       "  return n .. ' ' .. s .. ' ' .. #list .. ' ' .. names.key4321\nend\n"},
      {"a history of about 480 KB",
       "history = {}\nfor i = 1, 6000 do history[#history + 1] = string.rep('x', 72) .. string.format('%08d', i) end\n"
       "function compute()\n  local n = 0\n  for _, h in ipairs(history) do n = n + #h end\n"
       "  return n .. ' ' .. history[6000]:sub(-8)\nend\n"},
      {"everyday patterns",
       "function compute()\n"
       "  local k, v = ('speed = fast'):match('(%w+)%s*=%s*(%w+)')\n"
       "  local trimmed = ('   ' .. string.rep('ab ', 19) .. 'cd   '):match('^%s*(.-)%s*$')\n"
       "  local words = 0\n  for w in ('the quick brown fox'):gmatch('%a+') do words = words + 1 end\n"
       "  local path = select(2, ('/input/a/click'):match('^/input/(%w+)/(%w+)$'))\n"
       "  local csv = ('1,22,333'):gsub('%d+', function(d) return #d end)\n"
       "  return table.concat({k, v, #trimmed, trimmed:sub(1, 6), words, path, csv}, '|')\nend\n"},
      {"large strings and tables in a loop",
       "function compute()\n  local s = string.rep('abc', 200000)\n  local t = {}\n"
       "  for i = 1, 20000 do t[#t + 1] = i % 97 end\n  table.sort(t)\n"
       "  local u = s:upper():gsub('B', '')\n"
       "  return #s .. ' ' .. #u .. ' ' .. t[1] .. ' ' .. t[20000] .. ' ' .. table.concat(t, ''):len()\nend\n"},
      {"numbers as text, sorting, coroutines and utf8",
       "function compute()\n  math.randomseed(42)\n  local r = {}\n"
       "  for i = 1, 1000 do r[i] = math.random(1, 1000000) end\n  table.sort(r, function(a, b) return a > b end)\n"
       "  local co = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i * i) end end)\n"
       "  return string.format('%.3f %d %g %s %d', math.pi, r[1], 1e300 * 10, tostring(co() + co() + co()),\n"
       "                       utf8.len('h\\u{e9}llo \\u{2603}'))\nend\n"},
      {"deep recursion and closures",
       "local function depth(n) if n == 0 then return 0 end return 1 + depth(n - 1) end\n"
       "function compute()\n  local fs = {}\n  for i = 1, 100 do fs[i] = function() return i end end\n"
       "  return depth(10000) .. ' ' .. fs[37]() .. ' ' .. select('#', table.unpack({}, 1, 5000))\nend\n"},
      {"a script of more than 30 KB", long_script},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = Standard_Lua(dir_.Slash(), c.compute);
    ASSERT_FALSE(expected.empty());
    const std::string name = "/in/" + std::to_string(slot);
    ASSERT_EQ(Input(c.compute + "\nfunction _LUA_PROCESSING_() return 1, 0, 0, 0, compute() end\n", "", name), 1);
    ASSERT_EQ(conf_.inputs[slot].source, kSourceLua) << log_.Text();
    const LUA_RESULT r = Call_Lua_Input(&conf_, slot++, 1);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(std::string(r.message), expected);
  }
}

// Runs frames (each waiting the frame's budget) until done or 30 s of real
// time passed.
template <class Done>
bool Frames_Until(DRIVER_CONF* conf, std::vector<int> slots, Done done, std::vector<LUA_RESULT>* last) {
  const uint64_t end = monotonic_us() + 30000000;
  while (monotonic_us() < end) {
    SCRIPT_EXCHANGE ex;
    for (int s : slots) Add_Lua_Call(&ex, conf, s, static_cast<int64_t>(microtime()));
    Run_Script_Exchange(&ex, kLuaFrameBudgetNs);
    last->clear();
    for (const SCRIPT_EXCHANGE::CALL& c : ex.calls) last->push_back(c.result);
    if (done()) return true;
    real_sleep_ms(2);
  }
  return false;
}

// A script that hangs the host: the host is ended and started again, the
// script named each time; the third time it is set aside, and the
// other script (loaded again into the new host each time) runs on. A new
// text of its file takes it up again.
TEST_F(LuaScripts, AScriptThatHangsTheHostIsNamedAndSetAside) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() while true do end end"), 1);
  ASSERT_EQ(Input("n = 0\nfunction _LUA_PROCESSING_() n = n + 1 return 1, 0, n end", "", "/in/good"), 1);
  const int first_pid = Script_Host_Pid();
  std::vector<LUA_RESULT> last;
  const std::string aside = "lua script " + Path(1) + " is set aside until its file changes";
  ASSERT_TRUE(Frames_Until(&conf_, {0, 1}, [&] { return log_.Has(aside); }, &last)) << log_.Text();
  EXPECT_EQ(Count(log_.Text(), "lua script " + Path(1) + " overran: the script host is started again"), 3);
  EXPECT_NE(Script_Host_Pid(), first_pid);
  ASSERT_TRUE(Frames_Until(&conf_, {0, 1}, [&] { return last[1].answered; }, &last));
  EXPECT_FALSE(last[0].answered);
  EXPECT_EQ(last[1].apply, 1);
  EXPECT_GE(last[1].scalar, 1);

  // The file written again (a later time): the script runs once more.
  ASSERT_TRUE(Write_Text(Path(1), "function _LUA_PROCESSING_() return 7 end"));
  ASSERT_TRUE(Set_File_Time(Path(1), wall_seconds() + 10));
  ASSERT_TRUE(Frames_Until(&conf_, {0, 1}, [&] { return last[0].answered && last[0].apply == 7; }, &last));
}

// A script whose own load hangs the host at start-up is dropped, named; the
// host runs the next script.
TEST_F(LuaScripts, AScriptWhoseLoadHangsIsDropped) {
  EXPECT_EQ(Input("while true do end\nfunction _LUA_PROCESSING_() return 1 end"), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);
  EXPECT_TRUE(log_.Has("lua script " + Path(1) + " overran"));
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 3 end", "", "/in/b"), 1);
  EXPECT_EQ(Call_Lua_Input(&conf_, 1, 1).apply, 3);
}

}  // namespace
