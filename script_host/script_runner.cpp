/*
 * Carries out the messages sent to the script host on one Lua state that lives from message to
 * message. A load runs a script's text, whose globals stay for later frames; a frame first sets
 * the data tables it was given, then makes its calls and collects one result for each; a renew
 * swaps in a fresh state without an answer. Frame work that may raise a Lua error sits in C
 * functions started through lua_pcall, because an error outside protected mode ends the process.
 * The Lua stack is cleared after each step, once the error text has been copied.
 */
#include "script_runner.h"

#include <lua.hpp>

namespace {

std::string error_text(lua_State* L) {
  const char* s = lua_tostring(L, -1);
  return s ? s : "(error object is not a string)";
}

struct TABLES_CALL {
  const std::vector<SCRIPT_TABLE>* tables;
};

// Building a table allocates and setting a global may meet a script's
// metamethod on _G: both can fail, so this runs protected.
int set_tables(lua_State* L) {
  const auto* c = static_cast<const TABLES_CALL*>(lua_touserdata(L, 1));
  for (const SCRIPT_TABLE& t : *c->tables) {
    const std::vector<TABLE_PART>& parts = Table_Schema(t.kind);
    // Runs on across the parts, so t.values is one flat list in schema order: with parts of 2 and
    // 3 keys, the second takes values 2 to 4, and if only 4 values came its last key gets 0.
    size_t i = 0;
    lua_createtable(L, 0, static_cast<int>(parts.size()));
    for (const TABLE_PART& part : parts) {
      const bool inner = part.name[0] != 0;
      if (inner) lua_createtable(L, 0, static_cast<int>(part.keys.size()));
      for (const char* key : part.keys) {
        lua_pushnumber(L, i < t.values.size() ? t.values[i] : 0);
        ++i;
        lua_setfield(L, -2, key);
      }
      if (inner) lua_setfield(L, -2, part.name);
    }
    lua_setglobal(L, Table_Global(t.kind));
  }
  return 0;
}

struct INPUT_CALL {
  const SCRIPT_CALL* call;
  SCRIPT_CALL_RESULT* result;
};

// One call of an input's function. The script's own failure is the call's
// status; pushing the arguments or reading the results may fail too (no
// memory left, a raising metamethod), and then the whole call failed.
int input_call(lua_State* L) {
  auto* c = static_cast<INPUT_CALL*>(lua_touserdata(L, 1));
  // The stack is emptied once the pointer is out, so before is 0, and after is 5 on success or 1,
  // the error object, on failure.
  lua_settop(L, 0);
  SCRIPT_CALL_RESULT& r = *c->result;
  r.before = lua_gettop(L);
  lua_getglobal(L, c->call->function.c_str());
  lua_pushstring(L, c->call->slot.c_str());
  lua_pushstring(L, c->call->left ? "left_hand" : "right_hand");
  lua_pushinteger(L, c->call->since_us);
  // An undefined function is a nil here, and calling it ends as a failed status; missing results
  // are filled up with nil, which the number conversions below read as 0.
  r.status = lua_pcall(L, 3, 5, 0);
  if (r.status == LUA_OK) {
    const int first = lua_gettop(L) - 5;
    r.apply = lua_tointegerx(L, first + 1, nullptr);
    r.value = lua_tointegerx(L, first + 2, nullptr);
    r.scalar = lua_tonumberx(L, first + 3, nullptr);
    r.effect = lua_tointegerx(L, first + 4, nullptr);
    if (lua_isstring(L, first + 5)) r.message = lua_tostring(L, first + 5);
  } else {
    r.message = error_text(L);
  }
  r.after = lua_gettop(L);
  if (r.message.size() > static_cast<size_t>(kScriptResultMessageMax)) r.message.resize(kScriptResultMessageMax);
  return 0;
}

void running(SCRIPT_RUNNER* r, uint32_t script) {
  if (!r->progress) return;
  // Clearing with 0 leaves last alone, so it still names the latest script once nothing runs.
  if (script) r->progress->last.store(script, std::memory_order_relaxed);
  r->progress->running.store(script, std::memory_order_relaxed);
}

}  // namespace

int Runner_Open(SCRIPT_RUNNER* r) {
  Runner_Close(r);
  r->L = luaL_newstate();
  if (!r->L) return 0;
  luaL_openlibs(r->L);
  return 1;
}

void Runner_Close(SCRIPT_RUNNER* r) {
  if (r->L) lua_close(r->L);
  r->L = nullptr;
}

bool Runner_Load(SCRIPT_RUNNER* r, uint32_t script, const std::string& text, std::string* message) {
  lua_State* L = r->L;
  if (!L) {
    *message = "no Lua state";
    return false;
  }
  lua_settop(L, 0);
  running(r, script);
  bool ok = luaL_loadbuffer(L, text.data(), text.size(), text.c_str()) == LUA_OK;
  if (ok) ok = lua_pcall(L, 0, LUA_MULTRET, 0) == LUA_OK;
  running(r, 0);
  *message = ok ? std::string() : error_text(L);
  lua_settop(L, 0);
  return ok;
}

void Runner_Frame(SCRIPT_RUNNER* r, const std::vector<SCRIPT_TABLE>& tables, const std::vector<SCRIPT_CALL>& calls,
                  std::vector<SCRIPT_CALL_RESULT>* results, std::string* table_failure) {
  results->assign(calls.size(), SCRIPT_CALL_RESULT{});
  lua_State* L = r->L;
  if (!L) {
    for (SCRIPT_CALL_RESULT& x : *results) {
      x.status = LUA_ERRRUN;
      x.message = "no Lua state";
    }
    return;
  }
  lua_settop(L, 0);
  if (!tables.empty()) {
    TABLES_CALL t{&tables};
    lua_pushcfunction(L, set_tables);
    lua_pushlightuserdata(L, &t);
    // A failure here does not stop the calls: they see the tables set before it, and for the rest
    // whatever the globals held already.
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) *table_failure = error_text(L);
    lua_settop(L, 0);
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    SCRIPT_CALL_RESULT& x = (*results)[i];
    INPUT_CALL c{&calls[i], &x};
    running(r, calls[i].script);
    lua_pushcfunction(L, input_call);
    lua_pushlightuserdata(L, &c);
    const int status = lua_pcall(L, 1, 0, 0);
    running(r, 0);
    if (status != LUA_OK) {
      // The call may have broken off with its result half filled, so it starts over blank before
      // taking the outer status.
      x = SCRIPT_CALL_RESULT{};
      x.status = status;
      x.message = error_text(L);
    }
    lua_settop(L, 0);
  }
}

void Runner_Handle(SCRIPT_RUNNER* r, const SCRIPT_MESSAGE& m, std::string* out) {
  switch (m.kind) {
    case kMsgLoad: {
      std::string message;
      const bool ok = Runner_Load(r, m.id, m.text, &message);
      Put_Loaded(out, m.id, ok, message);
      break;
    }
    case kMsgRenew:
      Runner_Open(r);
      break;
    case kMsgFrame: {
      std::vector<SCRIPT_CALL_RESULT> results;
      std::string failure;
      Runner_Frame(r, m.tables, m.calls, &results, &failure);
      Put_Results(out, m.id, failure, results);
      break;
    }
    default:
      break;
  }
}
