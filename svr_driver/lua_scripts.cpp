#include "lua_scripts.h"

#include <lua.hpp>

#include <cmath>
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
// a script cannot spread its work over fresh coroutines. Once the bound is
// spent the hook runs after every instruction, so what still runs (code
// after an error caught where no wrapper sees it, such as in load's reader)
// stops at its next instruction.
constexpr int kHookPeriod = 1000;
int64_t g_instructions_left = 0;  // of the running entry (under lua_mutex)
bool g_set_aside = false;         // until a script is loaded again

void stop_runaway(lua_State* L, lua_Debug*) {
  g_instructions_left -= lua_gethookcount(L);
  if (g_instructions_left >= 0) return;
  if (lua_gethookcount(L) != 1) lua_sethook(L, stop_runaway, LUA_MASKCOUNT, 1);
  luaL_error(L, "script stopped after %d instructions", kLuaInstructionLimit);
}

// The bound of one entry, taken away again when it ends so that the time
// between entries is not counted.
void start_bound(lua_State* L) {
  g_instructions_left = kLuaInstructionLimit;
  lua_sethook(L, stop_runaway, LUA_MASKCOUNT, kHookPeriod);
}

void end_bound(lua_State* L) { lua_sethook(L, nullptr, 0, 0); }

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

// Skips a set "[...]" whose "[" was just passed; returns its end.
const char* skip_set(const char* p, const char* end) {
  if (p < end && *p == '^') ++p;
  if (p < end) ++p;  // a "]" first is part of the set
  while (p < end && *p != ']') p += (*p == '%' && p + 1 < end) ? 2 : 1;
  return p < end ? p + 1 : p;
}

// The worst number of steps a pattern search can take on a text of length
// n: each start position (one when anchored) tries every combination of the
// lengths its repeated items may match, and each combination tries the
// items in turn, a set costing one step per character of it (it is matched
// by going through it). gmatch takes a leading "^" as a plain character.
double pattern_steps(const char* p, size_t plen, double n, bool anchors) {
  double combinations = 1;
  double item_steps = 1;
  const char* end = p + plen;
  double starts = n + 1;
  if (anchors && p < end && *p == '^') {
    starts = 1;
    ++p;
  }
  while (p < end) {
    const char* item = p;
    const char c = *p++;
    bool single = true;  // an item that matches one character
    double cost = 1;
    if (c == '(' || c == ')') {
      single = false;
    } else if (c == '%' && p < end) {
      const char k = *p++;
      if (k == 'b') {
        p += 2;
        combinations *= n;
        single = false;
      } else if (k == 'f') {
        if (p < end && *p == '[') p = skip_set(p + 1, end);
        cost = static_cast<double>(p - item);
        single = false;
      } else if (k >= '1' && k <= '9') {
        combinations *= n;
        single = false;
      }
    } else if (c == '[') {
      p = skip_set(p, end);
      cost = static_cast<double>(p - item);
    }
    if (p > end) p = end;
    item_steps += cost;
    if (single && p < end) {
      if (*p == '*' || *p == '+' || *p == '-') {
        combinations *= n + 1;
        ++p;
      } else if (*p == '?') {
        combinations *= 2;
        ++p;
      }
    }
  }
  return starts * combinations * item_steps;
}

enum { kFind = 1, kMatch, kGmatch, kGsub };

// string.find, match, gmatch and gsub: the library's own, once the worst
// case of the search is known to fit the bound.
int bounded_pattern_call(lua_State* L) {
  size_t n = 0, plen = 0;
  const char* text = lua_tolstring(L, 1, &n);
  const char* pattern = lua_tolstring(L, 2, &plen);
  const int kind = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
  const bool find = kind == kFind;
  // find takes a text without specials as it is: a plain search, whose
  // steps compare 16 characters at a time.
  const bool plain = find && (lua_toboolean(L, 4) || (pattern && !strpbrk(pattern, "^$*+?.([%-")));
  const double steps = !text || !pattern ? 0
                       : plain ? static_cast<double>(n) * static_cast<double>(plen / 16 + 1)
                               : pattern_steps(pattern, plen, static_cast<double>(n), kind != kGmatch);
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

// table.sort: the library's own, once its comparisons (about n log2 n; with
// the default order none of them is an instruction) are known to fit the
// bound.
int bounded_sort(lua_State* L) {
  const double n = static_cast<double>(luaL_len(L, 1));
  if (n > 1 && n * std::log2(n) > kLuaCallSteps) return luaL_error(L, "table too long to sort in one call");
  return call_library(L);
}

// table.insert and remove shift the elements after the position, and
// table.move moves a range, one step each, with no instruction between;
// a length comes from __len, so it can be anything.
int bounded_shift(lua_State* L) {
  const bool move = lua_toboolean(L, lua_upvalueindex(2));
  const double n = move ? static_cast<double>(luaL_checkinteger(L, 3)) - static_cast<double>(luaL_checkinteger(L, 2))
                        : static_cast<double>(luaL_len(L, 1));
  if (n > kLuaCallSteps) return luaL_error(L, "too many elements to shift in one call");
  return call_library(L);
}

// pcall, xpcall and coroutine.resume catch the bound's error as they would
// any other: once the bound is spent, the error goes on past them.
int bounded_protected_call(lua_State* L) {
  const int results = call_library(L);
  if (g_instructions_left < 0) return luaL_error(L, "script stopped after %d instructions", kLuaInstructionLimit);
  return results;
}

// The collector calls a finalizer with the hook switched off, so no bound
// could stop a __gc of a script: setmetatable refuses a metatable that
// names one (an object is marked for its finalizer only here, so a __gc
// added to the metatable later is never called).
int setmetatable_without_finalizer(lua_State* L) {
  if (lua_type(L, 2) == LUA_TTABLE) {
    lua_pushliteral(L, "__gc");
    const bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
    lua_pop(L, 1);
    if (finalizer) return luaL_error(L, "scripts cannot set a finalizer (__gc)");
  }
  return call_library(L);
}

// debug.getinfo without the "f" option: the running functions include the
// library's own ones inside the wrappers above. A level of the running
// thread counts from the caller, past this wrapper.
int getinfo_without_function(lua_State* L) {
  const bool thread = lua_type(L, 1) == LUA_TTHREAD;
  const int options = thread ? 3 : 2;
  if ((!thread || lua_tothread(L, 1) == L) && lua_isinteger(L, options - 1)) {
    lua_pushinteger(L, lua_tointeger(L, options - 1) + 1);
    lua_replace(L, options - 1);
  }
  std::string what = luaL_optstring(L, options, "lnSrtu");
  std::erase(what, 'f');
  if (lua_gettop(L) < options) lua_settop(L, options);
  lua_pushstring(L, what.c_str());
  lua_replace(L, options);
  return call_library(L);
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

// The debug library would hand a script the functions behind the wrappers
// (getupvalue, getlocal, getinfo's "f") and the hook itself (sethook), and
// a C library loaded by package.loadlib or require's C searchers could open
// it again: a script keeps traceback and getinfo (without "f"), require
// keeps its preload and Lua searchers.
void keep_safe_debug_and_package(lua_State* L) {
  lua_getglobal(L, "debug");
  lua_createtable(L, 0, 2);
  lua_getfield(L, -2, "traceback");
  lua_setfield(L, -2, "traceback");
  lua_getfield(L, -2, "getinfo");
  lua_pushcclosure(L, getinfo_without_function, 1);
  lua_setfield(L, -2, "getinfo");
  lua_pushvalue(L, -1);
  lua_setglobal(L, "debug");
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "debug");
  lua_pop(L, 3);

  lua_getglobal(L, "package");
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_getfield(L, -1, "searchers");
  for (lua_Integer i = static_cast<lua_Integer>(luaL_len(L, -1)); i > 2; --i) {
    lua_pushnil(L);
    lua_rawseti(L, -2, i);
  }
  lua_pop(L, 2);
}

void bound_library_calls(lua_State* L) {
  wrap_function(L, nullptr, "setmetatable", setmetatable_without_finalizer);
  wrap_function(L, nullptr, "pcall", bounded_protected_call);
  wrap_function(L, nullptr, "xpcall", bounded_protected_call);
  wrap_function(L, "coroutine", "resume", bounded_protected_call);
  wrap_function(L, "string", "rep", bounded_rep);
  wrap_function(L, "table", "sort", bounded_sort);
  lua_getglobal(L, "table");
  for (const char* name : {"insert", "remove", "move"}) {
    lua_getfield(L, -1, name);
    lua_pushboolean(L, strcmp(name, "move") == 0);
    lua_pushcclosure(L, bounded_shift, 2);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
  lua_getglobal(L, "string");
  const std::pair<const char*, int> searches[] = {{"find", kFind}, {"match", kMatch}, {"gmatch", kGmatch}, {"gsub", kGsub}};
  for (const auto& [name, kind] : searches) {
    lua_getfield(L, -1, name);
    lua_pushinteger(L, kind);
    lua_pushcclosure(L, bounded_pattern_call, 2);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
  keep_safe_debug_and_package(L);
}

// The plug-in's one way into the state: body runs in a protected call with
// the bound (Run_Lua_Entry).
struct ENTRY {
  int (*body)(lua_State*) = nullptr;
  void* data = nullptr;
};

int run_entry_body(lua_State* L) {
  auto* e = static_cast<ENTRY*>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, e->data);
  lua_replace(L, 1);
  return e->body(L);
}

void function_name(const DRIVER_CONF* conf, int slot, char* out, size_t cap) {
  format_text(out, cap, "fncsi_%d_%d", conf->connector, slot);
}

struct LOAD_CALL {
  const char* text = nullptr;
  bool ok = false;
};

// Loads and runs a script's text. Its own failure (it does not load, or
// fails when it runs) is its result, not a failure of the entry.
int load_body(lua_State* L) {
  auto* c = static_cast<LOAD_CALL*>(lua_touserdata(L, 1));
  c->ok = luaL_loadstring(L, c->text) == LUA_OK && lua_pcall(L, 0, 0, 0) == LUA_OK;
  return 0;
}

struct INPUT_CALL {
  const char* function = nullptr;
  const char* slot = nullptr;
  const char* hand = nullptr;
  int64_t since = 0;
  LUA_RESULT* result = nullptr;
  int before = 0, after = 0;  // stack heights of the entry around the call
};

// One call of an input's function. The script's own failure is the call's
// status; the pushes and the conversions of its results may fail too (a
// state at its cap, a raising metamethod), and that fails the entry.
int input_body(lua_State* L) {
  auto* c = static_cast<INPUT_CALL*>(lua_touserdata(L, 1));
  LUA_RESULT& r = *c->result;
  const int base = lua_gettop(L);
  c->before = base - 1;
  lua_getglobal(L, c->function);
  lua_pushstring(L, c->slot);
  lua_pushstring(L, c->hand);
  lua_pushinteger(L, c->since);
  r.status = lua_pcall(L, 3, 5, 0);
  if (r.status == LUA_OK) {
    const int first = lua_gettop(L) - 5;
    r.apply = static_cast<int>(lua_tointegerx(L, first + 1, nullptr));
    r.value = static_cast<int>(lua_tointegerx(L, first + 2, nullptr));
    r.scalar = lua_tonumberx(L, first + 3, nullptr);
    r.effect = static_cast<int>(lua_tointegerx(L, first + 4, nullptr));
    if (lua_isstring(L, first + 5)) copy_text(r.message, lua_tostring(L, first + 5));
  } else if (lua_isstring(L, -1)) {
    // The error text says why the script failed; it goes to the log line.
    copy_text(r.message, lua_tostring(L, -1));
  }
  c->after = lua_gettop(L) - 1;
  lua_settop(L, base);
  return 0;
}

int open_libraries(lua_State* L) {
  luaL_openlibs(L);
  bound_library_calls(L);
  return 0;
}

}  // namespace

int Open_Lua_State() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (!g_lua) {
    g_lua_bytes = 0;
    g_set_aside = false;
    g_lua = lua_newstate(bounded_alloc, nullptr);
    if (g_lua) {
      lua_atpanic(g_lua, lua_panic);
      lua_setwarnf(g_lua, nullptr, nullptr);
      // Opening allocates too: protected like every other entry.
      lua_pushcfunction(g_lua, open_libraries);
      if (lua_pcall(g_lua, 0, 0, 0) != LUA_OK) {
        lua_close(g_lua);
        g_lua = nullptr;
      }
    }
  }
  return g_lua ? 1 : 0;
}

void Close_Lua_State() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (!g_lua) return;
  // Closing runs the finalizers left (the libraries' own: scripts cannot
  // set one) and the pending to-be-closed variables, under the bound.
  start_bound(g_lua);
  lua_close(g_lua);
  g_lua = nullptr;
  g_set_aside = false;
}

lua_State* Lua_State() { return g_lua; }

int Run_Lua_Entry(int (*body)(lua_State* L), void* data) {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  lua_State* L = g_lua;
  if (!L || g_set_aside || !body) return -1;
  ENTRY e{body, data};
  const int top = lua_gettop(L);
  start_bound(L);
  // Neither push allocates: nothing before the protected call can fail.
  lua_pushcfunction(L, run_entry_body);
  lua_pushlightuserdata(L, &e);
  const int status = lua_pcall(L, 1, 0, 0);
  end_bound(L);
  if (status != LUA_OK) {
    const char* why = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error without a message";
    Driver_Log("lua state set aside until a script is loaded again: %s\n", why);
    g_set_aside = true;
  }
  lua_settop(L, top);
  return status;
}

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
  // A new script is the way out of a state set aside: it may put right what
  // the last one did.
  g_set_aside = false;
  LOAD_CALL call{text.c_str()};
  return Run_Lua_Entry(load_body, &call) == LUA_OK && call.ok;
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

  INPUT_CALL call{name, s.name, conf->hand == -1 ? "left_hand" : "right_hand", since, &r};
  const int entry = Run_Lua_Entry(input_body, &call);
  if (entry != LUA_OK) {
    // No state, one set aside (logged once), or this entry failed and set
    // it aside (logged): nothing more to say every frame.
    r = LUA_RESULT{};
    r.status = entry < 0 ? LUA_ERRRUN : entry;
    return r;
  }
  if (r.status != LUA_OK) {
    r.apply = r.value = r.effect = 0;
    r.scalar = 0;
  }
  if (r.message[0] || r.status != LUA_OK) {
    Driver_Log("lua (%s) result = (%f/%d) (%d) (%s) (lua res=%d hap=%d) %d %d\n", s.name, r.scalar,
               r.value, r.apply, r.message, r.status, r.effect, call.before, call.after);
  }
  return r;
}
