#pragma once
// The one bound on what the scripts may build: the script host's memory.
#include <cstddef>

struct lua_State;

// What the host may take for its data: far more than any script's tables
// and strings need, far less than the machine has.
constexpr size_t kScriptHostMemoryBytes = 320u << 20;

// Limits the process's memory (done first, before the state exists).
void Limit_Script_Memory();
// A sanitizer's runtime reserves its shadow memory in the same limit, so a
// sanitized build bounds the state's allocations instead; otherwise
// nothing.
void Use_Script_Memory_Limit(lua_State* L);
