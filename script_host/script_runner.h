#pragma once
// The script host's one Lua state, shared by every script of every
// controller: all standard libraries, the standard allocator, nothing
// taken away or bounded. What a script does to its time is the plug-in's
// business (it waits a bounded time and ends a host that hangs), what it
// does to memory the process limit's.
#include <string>
#include <vector>

#include "script_protocol.h"

struct lua_State;

struct SCRIPT_RUNNER {
  lua_State* L = nullptr;
  SCRIPT_PROGRESS* progress = nullptr;  // or null
};

// Makes the state (closing one there was); 1 when it exists.
int Runner_Open(SCRIPT_RUNNER* r);
void Runner_Close(SCRIPT_RUNNER* r);
// Loads the text as a chunk (named by its text, as the standard string
// loading names it) and runs it: true when both succeeded, else Lua's
// message in *message.
bool Runner_Load(SCRIPT_RUNNER* r, uint32_t script, const std::string& text, std::string* message);
// Sets the tables as globals, then makes each call: the function named by
// the call with the slot name, the hand table's name and the microseconds
// since the slot's last call, in protected mode with five results. A table
// that could not be set leaves its failure in *table_failure.
void Runner_Frame(SCRIPT_RUNNER* r, const std::vector<SCRIPT_TABLE>& tables, const std::vector<SCRIPT_CALL>& calls,
                  std::vector<SCRIPT_CALL_RESULT>* results, std::string* table_failure);
// What the host does with one message it was sent: the answer, if any, is
// appended to out.
void Runner_Handle(SCRIPT_RUNNER* r, const SCRIPT_MESSAGE& m, std::string* out);
