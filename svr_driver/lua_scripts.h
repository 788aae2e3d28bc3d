#pragma once
// Lua scripts of inputs: one Lua state shared by every controller, touched
// only under lua_mutex. A script defines a global function named
// "fncsi_<connector>_<slot>" through the marker _LUA_PROCESSING_.
#include <cstddef>
#include <cstdint>

#include "driver_conf.h"

struct lua_State;

// Time all scripts together may take in one frame of the runtime: every
// entry of the plug-in into the state draws on it (a script's load and
// call, the hand and headset tables), and once it is spent what runs is
// stopped with an error. The clock is read every kLuaHookPeriod
// instructions and after every library call, so what one frame gives Lua is
// the budget plus one library call or one period of instructions at most;
// a script's per-frame work needs a small part of it.
constexpr int64_t kLuaFrameBudgetNs = 3000000;
// A script's load (at start-up, or in a reload, which the frames wait for)
// and the state's close each have a budget of their own, larger, so that a
// script's setup is not lost for good when the VR server is preempted.
constexpr int64_t kLuaLoadBudgetNs = 20000000;
constexpr int kLuaHookPeriod = 16;
// Inside one library call or one instruction nothing is checked, so what
// one of them can be made to do is bounded too: the shared state may hold
// at most kLuaMemoryLimit bytes, and no block that grows may pass
// kLuaBlockLimit bytes (a table's array part holds at most 4,096 elements
// and its hash part 2,048 keys, a string a library call builds is at most
// 64 KiB; more is refused with the memory error); a call takes at most
// kLuaCallItems arguments, and table.concat and unpack at most that many
// elements; load, loadfile, dofile and require take text chunks (no
// precompiled ones: Lua does not check them) of at most kLuaChunkMax bytes;
// os.date a format of at most kLuaDateFormatMax characters;
// package.searchpath a path of at most 64 templates; and a pattern search (string.find, match, gmatch, gsub), a string.rep or a
// table.sort, insert, remove or move whose worst case exceeds kLuaCallSteps
// steps is refused with an error before it starts. The worst case of a
// search is the start positions tried (one when anchored; gmatch takes a
// leading "^" as a character), times the combinations of lengths its
// repeated items may match (the text's length for "*", "+", "-", "%b" and
// back references, 2 for "?"), times the steps of trying every item once (a
// set "[...]" costs its length, since it is matched by going through it); a
// plain find takes the text's length times one step per 16 characters of
// what it looks for; string.rep one step a repetition and one per 16
// characters made; table.sort n log2 n steps for n elements; table.insert
// and remove the table's length (the elements they may shift), table.move
// the length of its range.
constexpr size_t kLuaMemoryLimit = 512u << 10;
constexpr size_t kLuaBlockLimit = 64u << 10;
constexpr double kLuaCallSteps = 262144;
constexpr int kLuaCallItems = 1024;
constexpr size_t kLuaChunkMax = 16384;
constexpr size_t kLuaDateFormatMax = 256;
// Longest script text, and longest message a script call returns.
constexpr int kLuaScriptMax = 49999;
constexpr int kLuaMessageMax = 999;

// Makes the shared state with every standard library, less what would take
// a script past the bound (see lua_scripts.cpp); 1 when it exists.
int Open_Lua_State();
// Closes the shared state (scripts and their globals are gone), bounded
// like a script's run.
void Close_Lua_State();
// A frame of the runtime begins: the scripts' time budget is whole again.
void Lua_New_Frame();
// A reload of a controller's configuration begins: a fresh state takes the
// place of the old one (whatever a script did to it is gone), with the
// scripts of the other controllers loaded again; the reload then loads the
// controller's own scripts.
void Renew_Lua_State(int connector);
// The clock the budget is read from (nanoseconds, never stepping back);
// null: the monotonic clock. For tests.
void Set_Lua_Budget_Clock(uint64_t (*now_ns)());
// The shared state, or null; the caller holds lua_mutex.
lua_State* Lua_State();

// Runs body in the shared state as one entry of the plug-in into Lua: under
// lua_mutex, in a protected call, bounded like a script's run. body finds
// data as a light userdata at index 1. An error that escapes body (a table
// that does not fit the cap, a raising metamethod) is logged and sets the
// state aside: no entry runs until a script is loaded again. Returns 0, the
// error's status, or -1 when there is no state or it is set aside.
int Run_Lua_Entry(int (*body)(lua_State* L), void* data);

// Reads the script at path, puts "fncsi_<connector>_<slot>" in place of the
// first marker of each line, and runs it in the shared state. True when it
// loaded and ran without error.
bool Load_Lua_Script(DRIVER_CONF* conf, int slot, const char* path);

struct LUA_RESULT {
  int status = 0;      // the call's status, 0 when it succeeded
  int apply = 0;
  int value = 0;       // the boolean
  double scalar = 0;
  int effect = 0;
  char message[kLuaMessageMax + 1] = {};
};

// Calls the slot's script function with the slot name, the name of the
// hand's global table and the microseconds since its last call (at most
// 1,000,000); now_us becomes the slot's last call time. A failed call gives
// zeros; a failure or a message is logged.
LUA_RESULT Call_Lua_Input(DRIVER_CONF* conf, int slot, int64_t now_us);
