#include "lua_scripts.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver_locks.h"
#include "clock.h"
#include "driver_log.h"
#include "text.h"

namespace {

lua_State* g_lua = nullptr;
size_t g_lua_bytes = 0;  // held by the shared state (changed under lua_mutex)
size_t g_bytes_collected = 0;  // held after the last collection before a library call

constexpr const char kMarker[] = "_LUA_PROCESSING_";

// The budget of the frame: an entry's time is counted from its start
// (g_entry_start) and taken off what is left when it ends, so the time
// between entries is not counted. The hook runs every kLuaHookPeriod
// instructions of any coroutine of the entry (a new coroutine takes its
// creator's hook), so a script cannot spread its work over fresh
// coroutines. Once the budget is spent the hook runs after every
// instruction, so what still runs (code after an error caught where no
// wrapper sees it, such as in load's reader) stops at its next instruction.
uint64_t (*g_budget_clock)() = monotonic_ns;
int64_t g_budget_left_ns = kLuaFrameBudgetNs;  // of the frame (under lua_mutex)
uint64_t g_entry_start = 0;
bool g_budget_spent = false;
bool g_set_aside = false;  // until a script is loaded again

constexpr const char kBudgetSpent[] = "script stopped: the frame's time for scripts is spent";

bool budget_spent() {
  if (!g_budget_spent) {
    g_budget_spent = static_cast<int64_t>(g_budget_clock() - g_entry_start) >= g_budget_left_ns;
  }
  return g_budget_spent;
}

void stop_when_spent(lua_State* L, lua_Debug*) {
  if (!budget_spent()) return;
  if (lua_gethookcount(L) != 1) lua_sethook(L, stop_when_spent, LUA_MASKCOUNT, 1);
  luaL_error(L, kBudgetSpent);
}

// An entry draws on what is left of the frame's budget.
void start_bound(lua_State* L) {
  g_entry_start = g_budget_clock();
  lua_sethook(L, stop_when_spent, LUA_MASKCOUNT, g_budget_spent ? 1 : kLuaHookPeriod);
}

void end_bound(lua_State* L) {
  lua_sethook(L, nullptr, 0, 0);
  const int64_t used = static_cast<int64_t>(g_budget_clock() - g_entry_start);
  g_budget_left_ns = used >= g_budget_left_ns ? 0 : g_budget_left_ns - used;
  g_budget_spent = g_budget_left_ns == 0;
}

void whole_budget(int64_t ns = kLuaFrameBudgetNs) {
  g_budget_left_ns = ns;
  g_budget_spent = false;
}

// The state's allocator: the default one, with the state's bytes capped,
// and each block that can grow (a table's array or hash part, a library
// call's buffer, a stack: a new block of no kind of object, or a block made
// larger) capped at kLuaBlockLimit. A table whose hash part could be large
// can be filled with integer keys that share one chain, and rebuilding it
// walks the chain for every key, in one instruction.
void* bounded_alloc(void*, void* ptr, size_t old_size, size_t new_size) {
  const bool object = !ptr && old_size != 0;
  if (!ptr) old_size = 0;  // then it names the kind of object, not a size
  if (!object && new_size > kLuaBlockLimit) return nullptr;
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
// arguments as given, and returns what it returns. No instruction runs
// inside the call, so the budget is looked at once it returns; what one
// call may be made to do is bounded by the state's memory, the number of
// its arguments and the checks of the wrappers below.
int call_library(lua_State* L) {
  if (lua_gettop(L) > kLuaCallItems) return luaL_error(L, "too many arguments for one call");
  // A library's buffer that does not fit is refused at once, without the
  // collection Lua runs first for its own objects: garbage must not fill
  // the small cap. Once a collection left the state that full, the next
  // waits for an eighth of the cap more.
  if (g_lua_bytes > std::max(kLuaMemoryLimit / 4 * 3, g_bytes_collected + kLuaMemoryLimit / 8)) {
    lua_gc(L, LUA_GCCOLLECT);
    g_bytes_collected = g_lua_bytes;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  if (budget_spent()) return luaL_error(L, kBudgetSpent);
  return lua_gettop(L);
}

// A library call that hands back an iterator of its own (gmatch, lines):
// each step of the iterator is a library call too.
int checked_iterator(lua_State* L) {
  const int results = call_library(L);
  if (results > 0 && lua_iscfunction(L, 1)) {
    lua_pushvalue(L, 1);
    lua_pushcclosure(L, call_library, 1);
    lua_replace(L, 1);
  }
  return results;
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
  return kind == kGmatch ? checked_iterator(L) : call_library(L);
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

// A chunk given to load as a function: its pieces are counted.
int counted_reader(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_call(L, 0, 1);
  if (lua_type(L, -1) == LUA_TSTRING) {
    const lua_Integer read = lua_tointeger(L, lua_upvalueindex(2)) + static_cast<lua_Integer>(lua_rawlen(L, -1));
    if (read > static_cast<lua_Integer>(kLuaChunkMax)) {
      return luaL_error(L, "chunk longer than %d bytes", static_cast<int>(kLuaChunkMax));
    }
    lua_pushinteger(L, read);
    lua_replace(L, lua_upvalueindex(2));
  }
  return 1;
}

// load: text chunks only (Lua does not check a precompiled one, which can
// break its machine), of at most kLuaChunkMax bytes (compiling is one
// call).
int bounded_load(lua_State* L) {
  if (lua_type(L, 1) == LUA_TSTRING && lua_rawlen(L, 1) > kLuaChunkMax) {
    return luaL_error(L, "chunk longer than %d bytes", static_cast<int>(kLuaChunkMax));
  }
  if (lua_type(L, 1) == LUA_TFUNCTION) {
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, counted_reader, 2);
    lua_replace(L, 1);
  }
  if (lua_gettop(L) < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  return call_library(L);
}

// Loads a text file (the standard input when fname is null) as a chunk,
// as loadfile does but in text mode and at most kLuaChunkMax bytes; pushes
// the chunk or the error's text.
int load_text_file(lua_State* L, const char* fname) {
  // Made before the file is opened: an error here leaves no file open.
  char* buf = static_cast<char*>(lua_newuserdatauv(L, kLuaChunkMax + 1, 0));
  if (fname) {
    lua_pushfstring(L, "@%s", fname);
  } else {
    lua_pushliteral(L, "=stdin");
  }
  FILE* f = fname ? fopen(fname, "rb") : stdin;
  if (!f) {
    lua_pop(L, 2);
    lua_pushfstring(L, "cannot open %s", fname);
    return LUA_ERRFILE;
  }
  size_t n = fread(buf, 1, kLuaChunkMax + 1, f);
  const bool failed = ferror(f) != 0;
  if (f != stdin) fclose(f);
  if (failed || n > kLuaChunkMax) {
    lua_pop(L, 2);
    lua_pushfstring(L, failed ? "cannot read %s" : "%s is longer than %d bytes", fname ? fname : "stdin",
                    static_cast<int>(kLuaChunkMax));
    return LUA_ERRFILE;
  }
  // As loadfile: a byte order mark and a first line starting with "#" are
  // skipped, the line's end kept so that the lines keep their numbers.
  const char* p = buf;
  if (n >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
    p += 3;
    n -= 3;
  }
  if (n > 0 && *p == '#') {
    const char* eol = static_cast<const char*>(memchr(p, '\n', n));
    n = eol ? n - static_cast<size_t>(eol - p) : 0;
    p = eol ? eol : p + n;
  }
  const int status = luaL_loadbufferx(L, p, n, lua_tostring(L, -1), "t");
  lua_replace(L, -3);
  lua_pop(L, 1);
  return status;
}

int bounded_loadfile(lua_State* L) {
  const char* fname = luaL_optstring(L, 1, nullptr);
  const int env = !lua_isnone(L, 3) ? 3 : 0;
  if (load_text_file(L, fname) == LUA_OK) {
    if (env) {
      lua_pushvalue(L, env);
      if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
    }
    return 1;
  }
  luaL_pushfail(L);
  lua_insert(L, -2);
  return 2;
}

int bounded_dofile(lua_State* L) {
  const char* fname = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (load_text_file(L, fname) != LUA_OK) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// table.concat and unpack: at most kLuaCallItems elements (each may be
// converted from a number, or read through __index).
int bounded_range(lua_State* L) {
  const bool concat = lua_toboolean(L, lua_upvalueindex(2));
  const int first = concat ? 3 : 2;
  const lua_Integer i = luaL_optinteger(L, first, 1);
  const double j = lua_isnoneornil(L, first + 1) ? static_cast<double>(luaL_len(L, 1))
                                                 : static_cast<double>(luaL_checkinteger(L, first + 1));
  if (j - static_cast<double>(i) >= kLuaCallItems) return luaL_error(L, "too many elements for one call");
  return call_library(L);
}

// os.date: each conversion of the format is a call of the C library.
int bounded_date(lua_State* L) {
  size_t n = 0;
  luaL_optlstring(L, 1, "%c", &n);
  if (n > kLuaDateFormatMax) return luaL_error(L, "date format longer than %d", static_cast<int>(kLuaDateFormatMax));
  return call_library(L);
}

// package.searchpath (and so require) tries to open a file for each
// template of the path.
int bounded_searchpath(lua_State* L) {
  size_t n = 0;
  const char* path = luaL_checklstring(L, 2, &n);
  if (std::count(path, path + n, ';') >= 64) return luaL_error(L, "path of too many templates");
  return call_library(L);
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
  for (lua_Integer i = static_cast<lua_Integer>(luaL_len(L, -1)); i > 1; --i) {
    lua_pushnil(L);
    lua_rawseti(L, -2, i);
  }
  lua_pop(L, 2);
}

// require's Lua searcher as the library has it, but loading through the
// text-only loadfile.
constexpr const char kLuaSearcher[] =
    "local package, searchpath, loadfile = package, package.searchpath, loadfile\n"
    "package.searchers[2] = function(name)\n"
    "  local file, why = searchpath(name, package.path)\n"
    "  if not file then return why end\n"
    "  local chunk, err = loadfile(file)\n"
    "  if not chunk then\n"
    "    error(('error loading module \\'%s\\' from file \\'%s\\':\\n\\t%s'):format(name, file, err), 0)\n"
    "  end\n"
    "  return chunk, file\n"
    "end\n";

// The functions that check the budget themselves.
bool checks_itself(lua_CFunction f) {
  const lua_CFunction ours[] = {call_library,  checked_iterator, bounded_pattern_call,     bounded_rep,
                                bounded_sort,  bounded_shift,    setmetatable_without_finalizer,
                                bounded_load,  bounded_range,    bounded_date,
                                bounded_searchpath, getinfo_without_function};
  return std::find(std::begin(ours), std::end(ours), f) != std::end(ours);
}

// Every library function of the table at index t, except those in skip,
// looks at the budget once it returns.
void check_every_call(lua_State* L, int t, std::initializer_list<const char*> skip = {}) {
  t = lua_absindex(L, t);
  lua_pushnil(L);
  while (lua_next(L, t)) {
    const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "";
    const bool skipped = std::any_of(skip.begin(), skip.end(), [name](const char* s) { return strcmp(s, name) == 0; });
    if (lua_iscfunction(L, -1) && !skipped && !checks_itself(lua_tocfunction(L, -1))) {
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_pushcclosure(L, call_library, 1);
      lua_rawset(L, t);  // an existing key: the traversal goes on
      lua_pushnil(L);    // in place of the value popped
    }
    lua_pop(L, 1);
  }
}

void bound_library_calls(lua_State* L) {
  wrap_function(L, nullptr, "setmetatable", setmetatable_without_finalizer);
  // pcall, xpcall and coroutine.resume catch the budget's error as they
  // would any other: once the budget is spent, the error goes on past
  // them.
  wrap_function(L, nullptr, "pcall", call_library);
  wrap_function(L, nullptr, "xpcall", call_library);
  wrap_function(L, "coroutine", "resume", call_library);
  wrap_function(L, nullptr, "load", bounded_load);
  lua_pushcfunction(L, bounded_loadfile);
  lua_setglobal(L, "loadfile");
  lua_pushcfunction(L, bounded_dofile);
  lua_setglobal(L, "dofile");
  wrap_function(L, "package", "searchpath", bounded_searchpath);
  wrap_function(L, "os", "date", bounded_date);
  wrap_function(L, "io", "lines", checked_iterator);
  wrap_function(L, "string", "rep", bounded_rep);
  wrap_function(L, "table", "sort", bounded_sort);
  lua_getglobal(L, "table");
  for (const char* name : {"insert", "remove", "move"}) {
    lua_getfield(L, -1, name);
    lua_pushboolean(L, strcmp(name, "move") == 0);
    lua_pushcclosure(L, bounded_shift, 2);
    lua_setfield(L, -2, name);
  }
  for (const char* name : {"concat", "unpack"}) {
    lua_getfield(L, -1, name);
    lua_pushboolean(L, strcmp(name, "concat") == 0);
    lua_pushcclosure(L, bounded_range, 2);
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
  if (luaL_dostring(L, kLuaSearcher) != LUA_OK) lua_error(L);

  // The rest of the libraries whose calls a script can make costly (math's
  // cost a fixed time; coroutine.yield must not be wrapped, and error's
  // position names its caller).
  lua_pushglobaltable(L);
  check_every_call(L, -1, {"error"});
  lua_pop(L, 1);
  for (const char* name : {"string", "table", "utf8", "os", "io", "package"}) {
    lua_getglobal(L, name);
    check_every_call(L, -1);
    lua_pop(L, 1);
  }
  // The file handles' methods likewise; their metatable, and the strings',
  // are out of a script's reach (getmetatable gives false), so no finalizer
  // can be added to them.
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_getfield(L, -1, "__index");
  lua_getfield(L, -1, "lines");
  lua_pushcclosure(L, checked_iterator, 1);
  lua_setfield(L, -2, "lines");
  check_every_call(L, -1);
  lua_pop(L, 1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 2);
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
  c->ok = luaL_loadbufferx(L, c->text, strlen(c->text), c->text, "t") == LUA_OK && lua_pcall(L, 0, 0, 0) == LUA_OK;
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
    g_bytes_collected = 0;
    g_set_aside = false;
    whole_budget();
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

namespace {

// Closing runs the finalizers left (the libraries' own: scripts cannot set
// one) and the pending to-be-closed variables, under a budget of its own.
void close_state() {
  if (!g_lua) return;
  whole_budget(kLuaLoadBudgetNs);
  start_bound(g_lua);
  lua_close(g_lua);
  g_lua = nullptr;
  g_set_aside = false;
}

// The scripts loaded, by function name, with the texts they were loaded
// from: a fresh state loads them again (under lua_mutex).
struct KEPT_SCRIPT {
  int connector = 0;
  std::string function;
  std::string text;
};
std::vector<KEPT_SCRIPT> g_scripts;

// A script's load is no frame's work: it has a budget of its own, and the
// frame's budget is as it was afterwards.
bool run_script_text(const char* text) {
  const int64_t left = g_budget_left_ns;
  const bool spent = g_budget_spent;
  whole_budget(kLuaLoadBudgetNs);
  LOAD_CALL call{text};
  const bool ok = Run_Lua_Entry(load_body, &call) == LUA_OK && call.ok;
  g_budget_left_ns = left;
  g_budget_spent = spent;
  return ok;
}

}  // namespace

void Close_Lua_State() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  close_state();
  g_scripts.clear();
}

void Lua_New_Frame() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  whole_budget();
}

void Renew_Lua_State(int connector) {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (!g_lua) return;
  const int64_t left = g_budget_left_ns;
  const bool spent = g_budget_spent;
  close_state();
  Open_Lua_State();
  g_budget_left_ns = left;
  g_budget_spent = spent;
  std::erase_if(g_scripts, [connector](const KEPT_SCRIPT& k) { return k.connector == connector; });
  for (const KEPT_SCRIPT& k : g_scripts) run_script_text(k.text.c_str());
}

void Set_Lua_Budget_Clock(uint64_t (*now_ns)()) {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  g_budget_clock = now_ns ? now_ns : monotonic_ns;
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
  const bool ok = run_script_text(text.c_str());
  std::erase_if(g_scripts, [&name](const KEPT_SCRIPT& k) { return k.function == name; });
  if (ok) g_scripts.push_back(KEPT_SCRIPT{conf->connector, name, std::move(text)});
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
