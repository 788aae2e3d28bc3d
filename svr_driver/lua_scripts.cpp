#include "lua_scripts.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "driver_locks.h"
#include "driver_log.h"
#include "text.h"

namespace {

lua_State* g_lua = nullptr;

constexpr const char kMarker[] = "_LUA_PROCESSING_";

void stop_runaway(lua_State* L, lua_Debug*) {
  luaL_error(L, "script stopped after %d instructions", kLuaInstructionLimit);
}

// Runs a protected call with the instruction bound; the hook is taken away
// again so other users of the state are not limited by it.
int bounded_pcall(lua_State* L, int args, int results) {
  lua_sethook(L, stop_runaway, LUA_MASKCOUNT, kLuaInstructionLimit);
  const int status = lua_pcall(L, args, results, 0);
  lua_sethook(L, nullptr, 0, 0);
  return status;
}

void function_name(const DRIVER_CONF* conf, int slot, char* out, size_t cap) {
  format_text(out, cap, "fncsi_%d_%d", conf->connector, slot);
}

}  // namespace

int Open_Lua_State() {
  std::lock_guard<RecursiveLock> lock(lua_mutex);
  if (!g_lua) {
    g_lua = luaL_newstate();
    if (g_lua) {
      lua_setwarnf(g_lua, nullptr, nullptr);
      luaL_openlibs(g_lua);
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
