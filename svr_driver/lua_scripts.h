#pragma once
// Lua scripts of inputs: one Lua state shared by every controller, touched
// only under lua_mutex. A script defines a global function named
// "fncsi_<connector>_<slot>" through the marker _LUA_PROCESSING_.
#include <cstddef>
#include <cstdint>

#include "driver_conf.h"

struct lua_State;

// Most instructions one script run or call may take before it is stopped
// with an error, so a script that loops for ever cannot hang the VR server:
// about 10 ms here, a frame of the runtime; a script's per-frame work needs a
// small part of it.
constexpr int kLuaInstructionLimit = 1000000;
// Inside one library call no instruction is counted, so the calls whose work
// a script can make grow are bounded too: the shared state may hold at most
// kLuaMemoryLimit bytes (a longer string or table is refused with the memory
// error), and a pattern search (string.find, match, gmatch, gsub) or a
// string.rep whose worst case exceeds kLuaCallSteps steps is refused with an
// error before it starts. The worst case of a search is the start positions
// tried (one when anchored; gmatch takes a leading "^" as a character), times
// the combinations of lengths its repeated items may match (the text's
// length for "*", "+", "-", "%b" and back references, 2 for "?"), times the
// steps of trying every item once (a set "[...]" costs its length, since it
// is matched by going through it); a plain find takes the text's length
// times one step per 16 characters of what it looks for; string.rep one
// step a repetition and one per 16 characters made; table.sort n log2 n
// steps for n elements; table.insert and remove the table's length (the
// elements they may shift), table.move the length of its range.
constexpr size_t kLuaMemoryLimit = 16u << 20;
constexpr double kLuaCallSteps = 1048576;
// Longest script text, and longest message a script call returns.
constexpr int kLuaScriptMax = 49999;
constexpr int kLuaMessageMax = 999;

// Makes the shared state with every standard library, less what would take
// a script past the bound (see lua_scripts.cpp); 1 when it exists.
int Open_Lua_State();
// Closes the shared state (scripts and their globals are gone), bounded
// like a script's run.
void Close_Lua_State();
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
