// Lua scripts of inputs: loaded through the configuration, called with
// their arguments, their results read, and a runaway script stopped.
#include <gtest/gtest.h>

#include <string>

#include <lua.hpp>

#include "conf_files.h"
#include "conf_support.h"
#include "lua_scripts.h"
#include "support/files.h"

namespace {

// The budget's clock driven by the tests: every read moves it on by the
// step, so a script's time is the clock's reads it makes (one every 16
// instructions and one a library call), whatever the machine's load.
uint64_t g_fake_ns = 0;
uint64_t g_fake_step_ns = 1000;
uint64_t fake_clock() { return g_fake_ns += g_fake_step_ns; }

class LuaScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    g_fake_step_ns = 1000;
    Set_Lua_Budget_Clock(fake_clock);
    ASSERT_EQ(Open_Lua_State(), 1);
    Init_Driver_Conf(&conf_, 2);
  }
  void TearDown() override {
    Close_Lua_State();
    Set_Lua_Budget_Clock(nullptr);
  }

  // Writes the script and takes "input NAME bool lua FILE ..." for it.
  int Input(const std::string& script, const std::string& rest = "", const std::string& name = "/in/a") {
    const std::string file = "s" + std::to_string(++scripts_) + ".lua";
    EXPECT_TRUE(Write_Text(dir_.Slash() + file, script));
    return Conf_Line(&conf_, "input " + name + " bool lua " + file + " " + rest, false, dir_.Slash().c_str());
  }

  // One frame of the runtime: its budget whole, the slot's function called.
  LUA_RESULT Frame(int slot, int64_t now_us = 1) {
    Lua_New_Frame();
    return Call_Lua_Input(&conf_, slot, now_us);
  }

  TempDir dir_{"qx5_lua"};
  DRIVER_CONF conf_;
  Capture_Log log_;
  int scripts_ = 0;
};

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

  LUA_RESULT r = Frame(0, 5000000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.apply, 1);
  EXPECT_EQ(r.value, 1);
  EXPECT_DOUBLE_EQ(r.scalar, 0.5);
  EXPECT_EQ(r.effect, 3);
  EXPECT_STREQ(r.message, "/in/a:right_hand:1000000");  // the first call passes a second
  EXPECT_TRUE(log_.Has("lua (/in/a) result = (0.500000/1) (1) (/in/a:right_hand:1000000) (lua res=0 hap=3) 0 5\n"));
  r = Frame(0, 5250000);
  EXPECT_STREQ(r.message, "/in/a:right_hand:250000");

  conf_.hand = -1;
  r = Frame(0, 9000000);
  EXPECT_STREQ(r.message, "/in/a:left_hand:1000000");  // capped at a second
}

TEST_F(LuaScripts, ShortResultsAndConversions) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, '1' end"), 1);
  const std::string before = log_.Text();
  LUA_RESULT r = Frame(0, 1);
  EXPECT_EQ(r.apply, 1);
  EXPECT_EQ(r.value, 1);  // a numeric string converts
  EXPECT_EQ(r.scalar, 0);
  EXPECT_EQ(r.effect, 0);
  EXPECT_STREQ(r.message, "");
  EXPECT_EQ(log_.Text(), before);  // no message, no failure: no line

  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1.5, {}, 'x', 2.0, {} end", "", "/in/b"), 1);
  r = Frame(1, 1);
  EXPECT_EQ(r.apply, 0);
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.scalar, 0);
  EXPECT_EQ(r.effect, 2);
  EXPECT_STREQ(r.message, "");
}

TEST_F(LuaScripts, FailuresLeaveNoSourceOrGiveZeros) {
  EXPECT_EQ(Input("this is not lua"), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);
  EXPECT_EQ(Input("error('at load')"), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);
  EXPECT_EQ(Conf_Line(&conf_, "input /in/a bool lua missing.lua", false, dir_.Slash().c_str()), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);

  ASSERT_EQ(Input("function _LUA_PROCESSING_() error('boom') end"), 1);
  LUA_RESULT r = Frame(0, 1);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.apply, 0);
  EXPECT_TRUE(log_.Has("lua (/in/a) result = (0.000000/0) (0)"));
  EXPECT_TRUE(log_.Has("boom"));
  r = Frame(5, 1);  // a slot with no function
  EXPECT_NE(r.status, 0);
}

TEST_F(LuaScripts, RunawayScriptsAreStopped) {
  EXPECT_EQ(Input("while true do end"), 1);
  EXPECT_EQ(conf_.inputs[0].source, kSourceNone);
  ASSERT_EQ(Input("function _LUA_PROCESSING_() while true do end end"), 1);
  ASSERT_EQ(conf_.inputs[0].source, kSourceLua);
  LUA_RESULT r = Frame(0, 1);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(log_.Has("the frame's time for scripts is spent"));
  // Nor can a script escape the bound through fresh coroutines, by catching
  // its error or by taking the hook away.
  const char* escapes[] = {
      "function _LUA_PROCESSING_() while true do pcall(function() while true do end end) end end",
      "function _LUA_PROCESSING_() while true do xpcall(function() while true do end end, "
      "function(e) return e end) end end",
      "function _LUA_PROCESSING_() while true do coroutine.resume(coroutine.create(function() "
      "while true do end end)) end end",
      "function _LUA_PROCESSING_() debug.sethook() while true do end end"};
  for (const char* script : escapes) {
    ASSERT_EQ(Input(script), 1);
    r = Frame(0, 1);
    EXPECT_NE(r.status, 0) << script;
  }
  EXPECT_TRUE(log_.Has("sethook"));  // gone from the debug library
  // The bound belongs to one call: the state still runs other scripts.
  ASSERT_EQ(Input("function _LUA_PROCESSING_() local n = 0 for i = 1, 1000 do n = n + i end return n end",
                  "", "/in/b"),
            1);
  EXPECT_EQ(Frame(1, 1).apply, 500500);
}

// One time budget a frame for every entry into the state together: a
// script that loops takes the budget and no more, the scripts after it in
// the frame are stopped at once (the plug-in's own tables still reach the
// state), and the next frame's budget is whole again.
TEST_F(LuaScripts, OneBudgetAFrameForAllScripts) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Input("function _LUA_PROCESSING_() while true do end end", "", "/in/loop" + std::to_string(i)), 1);
  }
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return right_hand and right_hand.v or -1 end", "", "/in/good"), 1);
  g_fake_step_ns = 100000;
  Lua_New_Frame();
  const uint64_t start = g_fake_ns;
  for (int i = 0; i < 16; ++i) {
    const LUA_RESULT r = Call_Lua_Input(&conf_, i, 1);
    EXPECT_NE(r.status, 0);
    EXPECT_STREQ(r.message, "script stopped: the frame's time for scripts is spent") << i;
  }
  // The budget, the reads that passed its end, and two reads (its start and
  // end) for each entry after the first.
  EXPECT_LE(g_fake_ns - start, static_cast<uint64_t>(kLuaFrameBudgetNs) + 100000 * (2 + 2 * 15));
  EXPECT_NE(Call_Lua_Input(&conf_, 16, 1).status, 0);
  EXPECT_EQ(Run_Lua_Entry(
                [](lua_State* L) {
                  lua_createtable(L, 0, 1);
                  lua_pushinteger(L, 5);
                  lua_setfield(L, -2, "v");
                  lua_setglobal(L, "right_hand");
                  return 0;
                },
                nullptr),
            0);
  Lua_New_Frame();
  const LUA_RESULT good = Call_Lua_Input(&conf_, 16, 1);
  EXPECT_EQ(good.status, 0) << good.message;
  EXPECT_EQ(good.apply, 5);
  // A script's load is no frame's: a spent frame does not stop it.
  EXPECT_EQ(Call_Lua_Input(&conf_, 0, 1).status, LUA_ERRRUN);
  ASSERT_EQ(Input("x = 0 for i = 1, 100 do x = x + i end function _LUA_PROCESSING_() return x end", "", "/in/late"), 1);
  Lua_New_Frame();
  EXPECT_EQ(Call_Lua_Input(&conf_, 17, 1).apply, 5050);
}

// No finalizer can be set on the metatables the libraries share, and no
// precompiled chunk is loaded from a file either; text files load as
// loadfile, dofile and require load them, up to the chunk's limit.
TEST_F(LuaScripts, NoFinalizersAndTextChunksOnly) {
  const std::string d = dir_.Slash();
  ASSERT_TRUE(Write_Text(d + "text.lua", "#!/usr/bin/env lua\nreturn debug.getinfo(1, 'l').currentline\n"));
  ASSERT_TRUE(Write_Text(d + "long.lua", "return 1 --" + std::string(70000, 'c') + "\n"));
  ASSERT_EQ(Input("package.path = '" + d + "?.lua'\n"
                  "function _LUA_PROCESSING_()\n"
                  "  local f = io.open('" + d + "bin.lua', 'wb')\n"
                  "  f:write(string.dump(function() return 1 end))\n"
                  "  f:close()\n"
                  "  local refused = 0\n"
                  "  if getmetatable(io.stdout) == false and getmetatable('') == false then refused = refused + 1 end\n"
                  "  if not pcall(setmetatable, {}, {__gc = print}) then refused = refused + 1 end\n"
                  "  local _, why = loadfile('" + d + "bin.lua')\n"
                  "  if why:find('binary chunk') then refused = refused + 1 end\n"
                  "  if not pcall(dofile, '" + d + "bin.lua') then refused = refused + 1 end\n"
                  "  if not pcall(require, 'bin') then refused = refused + 1 end\n"
                  "  _, why = loadfile('" + d + "long.lua')\n"
                  "  if why:find('longer than 16384') then refused = refused + 1 end\n"
                  "  return refused, dofile('" + d + "text.lua'), require('text'), loadfile('" + d + "text.lua')()\n"
                  "end\n"),
            1);
  const LUA_RESULT r = Frame(0);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.apply, 6);
  EXPECT_EQ(r.value, 2);  // the first line is skipped and still counted
  EXPECT_EQ(r.scalar, 2);
  EXPECT_EQ(r.effect, 2);
}

// Inside one library call no instruction is counted: what a script can make
// such a call do is bounded by the state's memory and, for pattern searches,
// by their worst case, which is refused before the search starts.
TEST_F(LuaScripts, LibraryCallsAreBoundedToo) {
  struct Case {
    const char* what;
    const char* body;  // the function's first result, or an error
    const char* error;  // part of the error, or null when it runs
  };
  const Case cases[] = {
      {"backtracking pattern", "string.find(string.rep('a', 5000), string.rep('a?', 30) .. string.rep('a', 30))",
       "pattern too costly for a text of 5000 characters"},
      {"repeats in a row", "string.match(string.rep('a', 1000), '(a*)a*a*b')", "pattern too costly"},
      {"through the string's methods", "(string.rep('a', 1000)):gsub('a-a-b', '')", "pattern too costly"},
      {"a long repetition", "#string.rep('x', 1 << 30)", "repetition too long"},
      {"a huge string", "(function() local s = ('x'):rep(1 << 16) for i = 1, 10 do s = s .. s end return #s end)()",
       "not enough memory"},
      {"an everyday pattern", "select(2, string.match('/input/a/click', '^/input/(%w+)/(%w+)$')) == 'click' and 1",
       nullptr},
      {"a plain search of a long text",
       "(function() local s = 'ab' for i = 1, 15 do s = s .. s end return string.find(s .. 'c', 'abc', 1, true) end)()",
       nullptr},
      {"a short anchored repeat", "#string.match(string.rep('a', 60000), '^a*')", nullptr},
      // gmatch takes a leading "^" as a character: every start is tried.
      {"gmatch with a leading ^", "(function() for _ in string.gmatch(string.rep('^', 500), '^^*^*b') do end end)()",
       "pattern too costly"},
      {"gmatch with an everyday pattern",
       "(function() local n = 0 for w in ('a b c'):gmatch('%a+') do n = n + 1 end return n end)()", nullptr},
      // A set is matched by going through it: each try costs its length.
      {"a long set", "string.find(string.rep('a', 500), '[' .. string.rep('b', 4000) .. 'a]*c')",
       "pattern too costly"},
      {"a short set", "string.find('key_7 = 12', '^[%w_]+%s*=%s*(%d+)$')", nullptr},
      {"sorting a long table", "table.sort(setmetatable({}, {__len = function() return 1 << 20 end}))",
       "table too long to sort"},
      {"sorting a short one", "(function() local t = {3, 1, 2} table.sort(t) return t[1] end)()", nullptr},
      // A length from __len can be anything; a range too.
      {"moving a huge range", "table.move({}, 1, 1 << 40, 2)", "too many elements"},
      {"removing from a huge length",
       "table.remove(setmetatable({}, {__len = function() return 1 << 40 end}), 1)", "too many elements"},
      {"inserting into a huge length",
       "table.insert(setmetatable({}, {__len = function() return 1 << 40 end}), 1, 0)", "too many elements"},
      {"a table with more than 4,096 elements",
       "(function() local t = {} for i = 1, 5000 do t[i] = i end end)()", "not enough memory"},
      {"a table with more than 2,048 keys",
       "(function() local t = {} for i = 1, 3000 do t['k' .. i] = i end end)()", "not enough memory"},
      {"a string a library call builds past 64 KiB", "#string.rep('ab', 40000)", "not enough memory"},
      {"a string made longer by concatenation", "(function() local s = 'ab' for i = 1, 16 do s = s .. s end return #s end)()",
       nullptr},
      {"concatenating a huge length", "table.concat(setmetatable({}, {__len = function() return 1 << 40 end}))",
       "too many elements"},
      {"unpacking a long range", "select('#', table.unpack({}, 1, 5000))", "too many elements"},
      {"a call of more than 1,024 arguments",
       "(function() local function many(n, ...) if n == 0 then return ... end return many(n - 1, 65, ...) end "
       "return string.char(many(1100)) end)()",
       "too many arguments"},
      {"a long date format", "os.date(string.rep('%c', 200))", "date format longer than 256"},
      {"a path of many templates", "package.searchpath('x', string.rep('?;', 100))", "too many templates"},
      {"a long chunk", "assert(load((function() local s = ' ' for i = 1, 17 do s = s .. s end return s end)()))",
       "chunk longer than 16384 bytes"},
      {"a chunk read without end", "assert(load(function() return string.rep(' ', 1000) end))",
       "chunk longer than 16384 bytes"},
      {"a precompiled chunk", "assert(load(string.dump(function() return 1 end)))", "attempt to load a binary chunk"},
      {"a text chunk", "load('return 7')()", nullptr},
      {"everyday table work",
       "(function() local t = {1, 2} table.insert(t, 1, 0) table.remove(t) return #table.move(t, 1, 2, 3) end)()",
       nullptr},
  };
  int slot = 0;
  for (const Case& c : cases) {
    const std::string name = "/in/" + std::to_string(slot);
    ASSERT_EQ(Input(std::string("function _LUA_PROCESSING_() return ") + c.body + " end", "", name), 1) << c.what;
    const LUA_RESULT r = Frame(slot++);
    if (c.error) {
      EXPECT_NE(r.status, 0) << c.what;
      EXPECT_NE(std::string(r.message).find(c.error), std::string::npos) << c.what << ": " << r.message;
    } else {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.message;
      EXPECT_GT(r.apply, 0) << c.what;
    }
  }
}

// A failure of the plug-in's own work in the state (a hand table that does
// not fit, a raising metamethod) sets the whole state aside, logged once:
// no script runs until a script is loaded again.
TEST_F(LuaScripts, AFailedEntrySetsTheStateAsideUntilTheNextLoad) {
  ASSERT_EQ(Input("calls = 0\nfunction _LUA_PROCESSING_() calls = calls + 1 return calls end"), 1);
  EXPECT_EQ(Frame(0, 1).apply, 1);
  EXPECT_EQ(Run_Lua_Entry([](lua_State* L) { return luaL_error(L, "no room for the table"); }, nullptr), LUA_ERRRUN);
  EXPECT_TRUE(log_.Has("lua state set aside until a script is loaded again: no room for the table\n"));
  const std::string after = log_.Text();
  LUA_RESULT r = Frame(0, 1);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.apply, 0);
  EXPECT_EQ(Run_Lua_Entry([](lua_State*) { return 0; }, nullptr), -1);
  EXPECT_EQ(log_.Text(), after);  // logged once, not every frame

  // A reload loads the script again: the state is taken up where it was.
  ASSERT_EQ(Input("function _LUA_PROCESSING_() calls = calls + 1 return calls end"), 1);
  EXPECT_EQ(Frame(0, 1).apply, 2);
}

// Only what reads the stack without handing out a function is left of the
// debug library; C libraries cannot be loaded. The Lua searcher of require
// stays.
TEST_F(LuaScripts, TheDebugLibraryAndCLibrariesAreOutOfReach) {
  ASSERT_TRUE(Write_Text(dir_.Slash() + "helper.lua", "return {answer = 42}\n"));
  ASSERT_EQ(Input("package.path = '" + dir_.Slash() + "?.lua'\n"
                  "function _LUA_PROCESSING_()\n"
                  "  local gone = 0\n"
                  "  for _, name in ipairs({'sethook', 'gethook', 'getupvalue', 'setupvalue', 'getlocal', 'setlocal',\n"
                  "                         'getregistry', 'upvaluejoin', 'debug'}) do\n"
                  "    if debug[name] == nil then gone = gone + 1 end\n"
                  "  end\n"
                  "  if package.loadlib == nil and #package.searchers == 2 and require('debug') == debug then\n"
                  "    gone = gone + 1\n"
                  "  end\n"
                  "  local info = debug.getinfo(1, 'Slf')\n"
                  "  return gone, info.func == nil and info.currentline or 0, require('helper').answer, 0,\n"
                  "         debug.traceback('here')\n"
                  "end\n"),
            1);
  const LUA_RESULT r = Frame(0, 1);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.apply, 10);
  EXPECT_EQ(r.value, 11);  // the line of the getinfo call
  EXPECT_EQ(r.scalar, 42);
  EXPECT_EQ(std::string(r.message).rfind("here\nstack traceback:", 0), 0u) << r.message;
}

TEST_F(LuaScripts, MarkerNamesTheSlotFunctionOncePerLine) {
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 1, 0, 0, 0, '_LUA_PROCESSING_' end", "", "/in/x"), 1);
  ASSERT_EQ(Input("function _LUA_PROCESSING_() return 2 end", "", "/in/y"), 1);
  EXPECT_STREQ(Frame(0, 1).message, "_LUA_PROCESSING_");
  EXPECT_EQ(Frame(1, 1).apply, 2);  // fncsi_2_1, not fncsi_2_0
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
  EXPECT_EQ(Frame(0, 1).apply, 2);
  std::string over = body;
  while (over.size() < 60000) over += "-- " + std::string(95, 'c') + "\n";
  ASSERT_EQ(Input(over + last), 1);
  EXPECT_EQ(Frame(0, 1).apply, 1);
}

}  // namespace
