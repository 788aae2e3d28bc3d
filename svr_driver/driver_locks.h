#pragma once
// The plug-in's own process-wide locks, beside the engine's (locks.h).
//
// Order: update_mutex before proc_mutex, nt_mutex or lua_mutex; proc_mutex
// before lua_mutex; whoever holds lua_mutex takes no other lock, and
// nt_mutex is held only for a count or a short text copy.
#include "sync.h"

// The channel to the script host, which holds the shared Lua state.
extern RecursiveLock lua_mutex;
// A controller's update, the runtime's events applied to it, and the reload
// of its configuration.
extern RecursiveLock update_mutex;
