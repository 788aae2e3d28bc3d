#pragma once
// Lua scripts of inputs. They run in the script host, a process of the
// plug-in's own started beside it, which holds the one Lua state every
// controller shares. A script defines a global function named
// "fncsi_<connector>_<slot>" through the marker _LUA_PROCESSING_.
//
// Each frame the plug-in hands the host what the scripts read (the hand
// tables and "hmd") and the frame's calls in one exchange, and waits for
// the results at most kLuaFrameBudgetNs: a call whose result has not come
// by then applies nothing, and no later frame waits on a host still busy
// with an earlier one. A host that has not answered for kScriptHostHangNs
// is ended by its process id and started again off the frame thread, with
// the scripts loaded again from their kept text; the script that was
// running is named, and a script that overran kScriptOverrunsAside times
// since its text was loaded is set aside until its file changes or the
// configuration reloads.
// The channel to the host is talked over under lua_mutex.
#include <cstdint>
#include <string>
#include <vector>

#include "driver_conf.h"
#include "script_protocol.h"

// What the frame waits for the scripts' results.
constexpr int64_t kLuaFrameBudgetNs = 3000000;
// A host that has not answered for this long is taken as hung (a preempted
// one answers well within it) and started again.
constexpr int64_t kScriptHostHangNs = 100000000;
// What waits outside the frame (a script's load at start-up, the update at
// a controller's activation) give the host before it is taken as hung, and
// what a host that is still starting is given.
constexpr int64_t kScriptHostAnswerNs = 1000000000;
constexpr int kScriptOverrunsAside = 3;
// Longest script text, and longest message a script call returns.
constexpr int kLuaScriptMax = 49999;
constexpr int kLuaMessageMax = kScriptResultMessageMax;

// The script host program the plug-in starts from its own folder.
inline constexpr const char kScriptHostProgram[] = QX5_SCRIPT_HOST_PROGRAM;

// Starts the script host program (an absolute path) and the thread that
// starts it again when it hangs or ends; 1 when it runs. A host that cannot
// be started is said once: scripts do not load, the other inputs run.
int Start_Script_Host(const char* program);
// Ends the host by its process id and the thread, and forgets every script;
// returns within kScriptHostHangNs.
void Stop_Script_Host();
// The host's process id, or -1 (for tests).
int Script_Host_Pid();

// A reload of a controller's configuration begins: the host's state is made
// fresh (whatever a script did to it is gone) and the other controllers'
// scripts are loaded into it again; the reload then loads the controller's
// own scripts. A set-aside script of the controller is taken up again.
void Renew_Lua_State(int connector);

// Reads the script at path, puts "fncsi_<connector>_<slot>" in place of the
// first marker of each line, keeps the text and has the host load and run
// it. With wait (not in a reload, which holds the frames' lock) the verdict
// is waited for: true when it loaded and ran. Without, true once it was
// read: the host's verdict comes with a later frame, and a failure then
// takes the input's source away (LUA_RESULT::refused). A failure is logged
// with the file and Lua's message.
bool Load_Lua_Script(DRIVER_CONF* conf, int slot, const char* path, bool wait);

struct LUA_RESULT {
  bool answered = false;  // the result came in time
  bool refused = false;   // the host refused the script: the input loses its source
  int status = 0;         // the call's status, 0 when it succeeded
  int apply = 0;
  int value = 0;          // the boolean
  double scalar = 0;
  int effect = 0;
  char message[kLuaMessageMax + 1] = {};
  int before = 0, after = 0;  // stack heights around the call
};

// One exchange with the host: the tables to set, then the calls.
struct SCRIPT_EXCHANGE {
  struct CALL {
    DRIVER_CONF* conf = nullptr;
    int slot = 0;
    int64_t since_us = 0;
    LUA_RESULT result;
  };
  std::vector<SCRIPT_TABLE> tables;
  std::vector<CALL> calls;
  // The tables were taken (sent, or kept for the next exchange); while not,
  // their owner hands them again.
  bool tables_taken = false;
  // How long the exchange waited for the host: the time it slept on the
  // channel, each sleep counted up to the time it asked for (a thread that
  // is late to run again after its time is up waited on the machine, not on
  // the host).
  uint64_t waited_ns = 0;
};

// Adds the call of the slot's function: since its last call (at most
// 1,000,000 us; the first call passes 1,000,000), now_us becoming its last
// call time. Returns the call's index.
int Add_Lua_Call(SCRIPT_EXCHANGE* ex, DRIVER_CONF* conf, int slot, int64_t now_us);
// Hands the exchange to the host and waits at most wait_ns for its results.
// A wait of the frame's budget or less waits for nothing else: while the
// host is busy, restarting or held by someone else, nothing is sent. A
// longer wait (outside the frame) waits, within its time, for an earlier
// exchange to end, and ends a host that does not answer in it.
void Run_Script_Exchange(SCRIPT_EXCHANGE* ex, int64_t wait_ns);
// What a call gave: a failure or a message is logged (a slot's repeated
// lines bounded: the first whole, then a count at most once a second), and
// a call that was not answered, failed, or gave a scalar that is not a
// finite number applies nothing (apply 0).
LUA_RESULT Take_Lua_Result(DRIVER_CONF* conf, int slot, const LUA_RESULT& r);

// One call as an exchange of its own, its result taken (tests, benchmarks).
LUA_RESULT Call_Lua_Input(DRIVER_CONF* conf, int slot, int64_t now_us, int64_t wait_ns = kScriptHostAnswerNs);
