#include "lua_scripts.h"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "driver_locks.h"
#include "driver_log.h"
#include "text.h"

namespace {

lua_State* g_lua = nullptr;
size_t g_lua_bytes = 0;  // held by the shared state (changed under lua_mutex)

constexpr const char kMarker[] = "_LUA_PROCESSING_";

// The hook runs every kHookPeriod instructions of any coroutine of the call
// (a new coroutine takes its creator's hook): the bound counts them all, so
// a script cannot spread its work over fresh coroutines.
constexpr int kHookPeriod = 1000;
int g_hook_periods_left = 0;  // of the running call (under lua_mutex)

void stop_runaway(lua_State* L, lua_Debug*) {
  if (--g_hook_periods_left < 0) luaL_error(L, "script stopped after %d instructions", kLuaInstructionLimit);
}

// Runs a protected call with the instruction bound; the hook is taken away
// again so other users of the state are not limited by it.
int bounded_pcall(lua_State* L, int args, int results) {
  g_hook_periods_left = kLuaInstructionLimit / kHookPeriod;
  lua_sethook(L, stop_runaway, LUA_MASKCOUNT, kHookPeriod);
  const int status = lua_pcall(L, args, results, 0);
  lua_sethook(L, nullptr, 0, 0);
  return status;
}

// debug.sethook would let a script take the bound away.
int refuse_sethook(lua_State* L) { return luaL_error(L, "the instruction bound's hook cannot be changed"); }

// The state's allocator: the default one, with the state's bytes capped.
void* bounded_alloc(void*, void* ptr, size_t old_size, size_t new_size) {
  if (!ptr) old_size = 0;  // then it names the kind of object, not a size
  if (new_size == 0) {
    free(ptr);
    g_lua_bytes -= old_size;
    return nullptr;
  }
  if (new_size > old_size && g_lua_bytes - old_size + new_size > kLuaMemoryLimit) return nullptr;
  void* p = realloc(ptr, new_size);
  if (p) g_lua_bytes = g_lua_bytes - old_size + new_size;
  return p;
}

int lua_panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  Driver_Log("lua panic: %s\n", msg ? msg : "?");
  return 0;
}

// Calls the library's own function (the closure's first upvalue) with the
// arguments as given, and returns what it returns.
int call_library(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// The worst number of steps a pattern search can take on a text of length
// n: each start position (one when anchored) tries the items in turn, and a
// repeated item tries every length it may match.
double pattern_steps(const char* p, size_t plen, double n) {
  double steps = 1;
  const char* end = p + plen;
  double starts = n + 1;
  if (p < end && *p == '^') {
    starts = 1;
    ++p;
  }
  while (p < end) {
    const char c = *p++;
    bool single = true;  // an item that matches one character
    if (c == '(' || c == ')') {
      single = false;
    } else if (c == '%' && p < end) {
      const char k = *p++;
      if (k == 'b') {
        p += 2;
        steps *= n;
        single = false;
      } else if (k == 'f') {
        if (p < end && *p == '[') {
          ++p;
          if (p < end && *p == '^') ++p;
          if (p < end) ++p;  // a "]" first is part of the set
          while (p < end && *p != ']') p += (*p == '%' && p + 1 < end) ? 2 : 1;
          if (p < end) ++p;
        }
        single = false;
      } else if (k >= '1' && k <= '9') {
        steps *= n;
        single = false;
      }
    } else if (c == '[') {
      if (p < end && *p == '^') ++p;
      if (p < end) ++p;
      while (p < end && *p != ']') p += (*p == '%' && p + 1 < end) ? 2 : 1;
      if (p < end) ++p;
    }
    if (single && p < end) {
      if (*p == '*' || *p == '+' || *p == '-') {
        steps *= n + 1;
        ++p;
      } else if (*p == '?') {
        steps *= 2;
        ++p;
      }
    }
  }
  return starts * steps;
}

// string.find, match, gmatch and gsub: the library's own, once the worst
// case of the search is known to fit the bound.
int bounded_pattern_call(lua_State* L) {
  size_t n = 0, plen = 0;
  const char* text = lua_tolstring(L, 1, &n);
  const char* pattern = lua_tolstring(L, 2, &plen);
  const bool find = lua_toboolean(L, lua_upvalueindex(2));
  // find takes a text without specials as it is: a plain search, whose
  // steps compare 16 characters at a time.
  const bool plain = find && (lua_toboolean(L, 4) || (pattern && !strpbrk(pattern, "^$*+?.([%-")));
  const double steps = !text || !pattern ? 0
                       : plain ? static_cast<double>(n) * static_cast<double>(plen / 16 + 1)
                               : pattern_steps(pattern, plen, static_cast<double>(n));
  if (steps > kLuaCallSteps) {
    return luaL_error(L, "pattern too costly for a text of %d characters", static_cast<int>(n));
  }
  return call_library(L);
}

// string.rep: the library's own, once the text it makes is known to fit the
// bound (one step a repetition and one per 16 characters).
int bounded_rep(lua_State* L) {
  size_t n = 0, sep = 0;
  luaL_checklstring(L, 1, &n);
  const lua_Integer count = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &sep);
  const double reps = count > 0 ? static_cast<double>(count) : 0;
  if (reps + reps * static_cast<double>(n + sep) / 16 > kLuaCallSteps) {
    return luaL_error(L, "repetition too long for one call");
  }
  return call_library(L);
}

// pcall, xpcall and coroutine.resume catch the bound's error as they would
// any other: once the bound is spent, the error goes on past them.
int bounded_protected_call(lua_State* L) {
  const int results = call_library(L);
  if (g_hook_periods_left < 0) return luaL_error(L, "script stopped after %d instructions", kLuaInstructionLimit);
  return results;
}

void wrap_function(lua_State* L, const char* table, const char* name, lua_CFunction wrapper) {
  if (table) {
    lua_getglobal(L, table);
  } else {
    lua_pushglobaltable(L);
  }
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

void bound_library_calls(lua_State* L) {
  lua_getglobal(L, "debug");
  lua_pushcfunction(L, refuse_sethook);
  lua_setfield(L, -2, "sethook");
  lua_pop(L, 1);
  wrap_function(L, nullptr, "pcall", bounded_protected_call);
  wrap_function(L, nullptr, "xpcall", bounded_protected_call);
  wrap_function(L, "coroutine", "resume", bounded_protected_call);
  wrap_function(L, "string", "rep", bounded_rep);
  lua_getglobal(L, "string");
  for (const char* name : {"find", "match", "gmatch", "gsub"}) {
    lua_getfield(L, -1, name);
    lua_pushboolean(L, strcmp(name, "find") == 0);
    lua_pushcclosure(L, bounded_pattern_call, 2);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
}

void function_name(const DRIVER_CONF* conf, int slot, char* out, size_t cap) {
  format_text(out, cap, "fncsi_%d_%d", conf->connector, slot);
}

}  // namespace

int Open_Lua_State() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (!g_lua) {
    g_lua_bytes = 0;
    g_lua = lua_newstate(bounded_alloc, nullptr);
    if (g_lua) {
      lua_atpanic(g_lua, lua_panic);
      lua_setwarnf(g_lua, nullptr, nullptr);
      luaL_openlibs(g_lua);
      bound_library_calls(g_lua);
    }
  }
  return g_lua ? 1 : 0;
}

void Close_Lua_State() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (g_lua) lua_close(g_lua);
  g_lua = nullptr;
}

lua_State* Lua_State() { return g_lua; }

bool Load_Lua_Script(DRIVER_CONF* conf, int slot, const char* path) {
  FILE* f = path && path[0] ? fopen(path, "r") : nullptr;
  if (!f) return false;
  char name[48];
  function_name(conf, slot, name, sizeof name);
  std::string text;
  static thread_local char line[kConfLineMax + 1];
  while (fgets(line, sizeof line, f)) {
    std::string l = line;
    const size_t at = l.find(kMarker);
    if (at != std::string::npos) l.replace(at, sizeof kMarker - 1, std::string(" ") + name + " ");
    if (text.size() + l.size() > static_cast<size_t>(kLuaScriptMax)) break;
    text += l;
  }
  fclose(f);

  std::lock_guard<RecursiveLock> lock(lua_mutex);
  lua_State* L = g_lua;
  if (!L) return false;
  const int top = lua_gettop(L);
  bool ok = luaL_loadstring(L, text.c_str()) == LUA_OK && bounded_pcall(L, 0, LUA_MULTRET) == LUA_OK;
  lua_settop(L, top);
  return ok;
}

LUA_RESULT Call_Lua_Input(DRIVER_CONF* conf, int slot, int64_t now_us) {
  LUA_RESULT r;
  if (slot < 0 || slot >= kInputSlots) return r;
  INPUT_SLOT& s = conf->inputs[slot];
  char name[48];
  function_name(conf, slot, name, sizeof name);
  int64_t since = s.last_script_call == 0 ? 1000000 : now_us - s.last_script_call;
  if (since > 1000000) since = 1000000;
  if (since < 0) since = 0;
  s.last_script_call = now_us;

  int before = 0, after = 0;
  {
    std::lock_guard<RecursiveLock> lock(lua_mutex);
    lua_State* L = g_lua;
    if (!L) {
      r.status = LUA_ERRRUN;
    } else {
      before = lua_gettop(L);
      lua_getglobal(L, name);
      lua_pushstring(L, s.name);
      lua_pushstring(L, conf->hand == -1 ? "left_hand" : "right_hand");
      lua_pushinteger(L, since);
      r.status = bounded_pcall(L, 3, 5);
      if (r.status == LUA_OK) {
        const int base = lua_gettop(L) - 5;
        r.apply = static_cast<int>(lua_tointegerx(L, base + 1, nullptr));
        r.value = static_cast<int>(lua_tointegerx(L, base + 2, nullptr));
        r.scalar = lua_tonumberx(L, base + 3, nullptr);
        r.effect = static_cast<int>(lua_tointegerx(L, base + 4, nullptr));
        if (lua_isstring(L, base + 5)) copy_text(r.message, lua_tostring(L, base + 5));
      } else if (lua_isstring(L, -1)) {
        // The error text says why the script failed; it goes to the log line.
        copy_text(r.message, lua_tostring(L, -1));
      }
      after = lua_gettop(L);
      lua_settop(L, before);
    }
  }
  if (r.status != LUA_OK) {
    r.apply = r.value = r.effect = 0;
    r.scalar = 0;
  }
  if (r.message[0] || r.status != LUA_OK) {
    Driver_Log("lua (%s) result = (%f/%d) (%d) (%s) (lua res=%d hap=%d) %d %d\n", s.name, r.scalar,
               r.value, r.apply, r.message, r.status, r.effect, before, after);
  }
  return r;
}
