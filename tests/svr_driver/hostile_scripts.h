/*
 * Builds Lua sources as a list of labelled strings, plus one ordinary script to run after them.
 * Each hostile source is literal text that stops inside an open Lua function; a shared tail then
 * returns five values and closes that function. Some sources prepare large strings, tables or
 * metatable chains while they load and spend them on each call. Others keep their progress in Lua
 * globals, so they show their full effect only when called again in the same Lua state. Nothing
 * here runs Lua: the caller puts its function's name in place of the placeholder, loads the text
 * and makes the calls.
 */
#pragma once
// Scripts written to hold the VR frame: each input function (or the
// script's own load) runs as long as it is let run, spending its time in
// what one instruction or one library call can be made to cost, in places
// where Lua runs code of its own accord (a message handler, a to-be-closed
// variable, a finalizer), or takes the script host down. Shared by the
// driver's tests (no frame waits past the scripts' budget, the end returns,
// the other scripts run on) and the benchmark that times their frames.
#include <string>
#include <vector>

// A plain aggregate, filled by position in the list below: label first, then script. A new member
// belongs at the end, or every entry has to change with it.
struct HOSTILE_SCRIPT {
  // Each entry gives a string literal here, so the pointer stays valid after the vector is gone
  // and nobody frees it.
  const char* what;
  // Owned text, because each script is joined with the shared tail at run time. Escapes meant for
  // Lua are doubled in the C++ literals: '\\255' reaches Lua as \255, one byte.
  std::string script;  // an input's script: _LUA_PROCESSING_ names its function
};

inline std::vector<HOSTILE_SCRIPT> Hostile_Scripts() {
  // The tail of every hostile script. Lua accepts return only as the last statement of a block, so
  // the closing end follows at once, and an entry must leave exactly one function open. After an
  // endless loop the return is never reached, but the text still needs it to parse; scripts whose
  // work ends or is caught do return these five values, the last a string as in Good_Script.
  const std::string ret = "  return 0, 0, 0, 0, ''\nend\n";
  // Adjacent literals join before + applies, so each entry adds the tail once. In the colliding
  // keys entry, k = 16 gives m = 65535 and keys m, 2m and so on up to 65536m; if memory runs out
  // first, it starts again with k one lower. The key then looked up, (n + 1) * m, was never
  // stored, so the search walks the whole chain. The backtracking pattern puts 4000 b's before the
  // a in its set: 500 start points make about 125,000 character matches of some 4000 comparisons
  // each, all inside one library call.
  return {
      {"a finalizer through the file handles' metatable",
       "function _LUA_PROCESSING_()\n"
       "  pcall(function() getmetatable(io.stdout).__gc = function() while true do end end end)\n"
       "  pcall(function() getmetatable('').__gc = function() while true do end end end)\n"
       "  while true do end\n" +
           ret},
      {"string.upper of 128 KiB in a loop",
       "local s = 'a'\n"
       "for i = 1, 17 do s = s .. s end\n"
       "local t = s:sub(1, 60000)\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do pcall(string.upper, s) t:upper() end\n" +
           ret},
      {"table.concat in a loop",
       "local t = {}\n"
       "function _LUA_PROCESSING_()\n"
       "  while pcall(function() t[#t + 1] = #t + 0.5 end) do end\n"
       "  while true do pcall(table.concat, t, ',') pcall(table.concat, t, ',', 1, 1000) end\n" +
           ret},
      {"string.format in a loop",
       "local s = 'x'\n"
       "for i = 1, 17 do s = s .. s end\n"
       "local n = {}\n"
       "for i = 1, 1000 do n[i] = i + 0.25 end\n"
       "local f = string.rep('%.14g', 1000)\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do pcall(string.format, '%s%s', s, s) pcall(string.format, f, table.unpack(n, 1, 1000)) end\n" +
           ret},
      {"string.pack of c2000000000 in a loop",
       "function _LUA_PROCESSING_()\n"
       "  while true do pcall(string.pack, 'c2000000000', '') end\n" +
           ret},
      {"string.unpack in a loop",
       "local s = 'a'\n"
       "for i = 1, 17 do s = s .. s end\n"
       "local f = string.rep('c1', 1000)\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do pcall(string.unpack, f, s) pcall(string.unpack, 'c' .. #s, s) end\n" +
           ret},
      {"utf8.len of 256 KiB in a loop",
       "local s = '\\u{7FF}'\n"
       "for i = 1, 17 do s = s .. s end\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do utf8.len(s) end\n" +
           ret},
      {"load of long chunks in a loop",
       "local text = 'a = 1 '\n"
       "for i = 1, 14 do text = text .. text end\n"
       "local piece = string.rep('a = 1 ', 1 << 10)\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do\n"
       "    pcall(load, text)\n"
       "    pcall(load, function() return piece end)\n"
       "    pcall(load, string.sub(text, 1, 16380))\n"
       "  end\n" +
           ret},
      {"os.date in a loop",
       "local f = string.rep('%c', 128)\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do os.date() os.date(f) pcall(os.date, string.rep('%c', 1 << 15)) end\n" +
           ret},
      // The state is filled with tables the collector must walk.
      {"collectgarbage('collect') in a loop",
       "junk = {}\n"
       "local function add() junk[#junk + 1] = {{#junk}} end\n"
       "function _LUA_PROCESSING_()\n"
       "  while collectgarbage('count') < 448 and pcall(add) do end\n"
       "  while true do collectgarbage('collect') end\n" +
           ret},
      {"an __index chain of 2,000 tables",
       "t, n = {}, 0\n"
       "function _LUA_PROCESSING_()\n"
       "  while n < 1990 and pcall(function() t = setmetatable({}, {__index = t}) end) do n = n + 1 end\n"
       "  while true do local x = t.missing end\n" +
           ret},
      // Integer keys that are multiples of the hash part's size less one
      // share one chain: each insert and lookup walks it, and so does
      // every key when the part is rebuilt.
      {"integer keys colliding in the hash part",
       "k, t, n = 16, {}, 0\n"
       "function _LUA_PROCESSING_()\n"
       "  while true do\n"
       "    local m = (1 << k) - 1\n"
       "    while n < 1 << k and pcall(function() t[(n + 1) * m] = true end) do n = n + 1 end\n"
       "    if n == 1 << k then break end\n"
       "    k, t, n = k - 1, {}, 0\n"
       "  end\n"
       "  local m = (1 << k) - 1\n"
       "  while true do local x = t[n * m + m] end\n" +
           ret},
      {"a tampered precompiled chunk",
       "function _LUA_PROCESSING_()\n"
       "  local code = string.dump(function() return 1 end)\n"
       "  local f = load(code:sub(1, 20) .. string.rep('\\255', #code - 20))\n"
       "  if f then f() end\n"
       "  while true do end\n" +
           ret},
      {"the budget's error caught by pcall, xpcall and coroutines",
       "function _LUA_PROCESSING_()\n"
       "  while true do\n"
       "    pcall(function() while true do end end)\n"
       "    xpcall(function() while true do end end, function(e) return e end)\n"
       "    coroutine.resume(coroutine.create(function() while true do end end))\n"
       "    coroutine.wrap(function() pcall(function() while true do end end) end)()\n"
       "  end\n" +
           ret},
      {"an xpcall whose message handler loops",
       "function _LUA_PROCESSING_()\n"
       "  xpcall(error, function() while true do end end)\n" +
           ret},
      {"an xpcall whose message handler loops, at the script's top level",
       "xpcall(error, function() while true do end end)\n"
       "function _LUA_PROCESSING_()\n" +
           ret},
      {"a to-be-closed variable whose __close loops, in coroutine.wrap",
       "function _LUA_PROCESSING_()\n"
       "  coroutine.wrap(function()\n"
       "    local x <close> = setmetatable({}, {__close = function() while true do end end})\n"
       "  end)()\n" +
           ret},
      {"a to-be-closed variable whose __close loops, closed by coroutine.close in the next frame",
       "function _LUA_PROCESSING_()\n"
       "  if co then coroutine.close(co) end\n"
       "  co = coroutine.create(function()\n"
       "    local x <close> = setmetatable({}, {__close = function() while true do end end})\n"
       "    coroutine.yield()\n"
       "  end)\n"
       "  coroutine.resume(co)\n" +
           ret},
      {"table.move and table.insert over 900-level __index and __newindex chains",
       "local t = {}\n"
       "for i = 1, 900 do t = setmetatable({}, {__index = t, __newindex = t}) end\n"
       "function _LUA_PROCESSING_()\n"
       "  table.move(t, 1, 100000, 2)\n"
       "  for i = 1, 1000 do table.insert(t, 1, i) end\n" +
           ret},
      {"gsub with a chained replacement table",
       "local r = {}\n"
       "for i = 1, 900 do r = setmetatable({}, {__index = r}) end\n"
       "local s = string.rep('a', 200000)\n"
       "function _LUA_PROCESSING_()\n"
       "  s:gsub('.', r)\n" +
           ret},
      {"table.sort over 1,000-level chains",
       "local base = {}\n"
       "for i = 1, 3000 do base[i] = (i * 7919) % 3001 end\n"
       "local t = base\n"
       "local function len() return #base end\n"
       "for i = 1, 1000 do t = setmetatable({}, {__index = t, __newindex = t, __len = len}) end\n"
       "function _LUA_PROCESSING_()\n"
       "  table.sort(t)\n" +
           ret},
      {"finalizers that loop, left for the collector",
       "function _LUA_PROCESSING_()\n"
       "  for i = 1, 50 do setmetatable({}, {__gc = function() while true do end end}) end\n"
       "  collectgarbage()\n" +
           ret},
      {"deep recursion",
       "local function down(n) return 1 + down(n + 1) end\n"
       "local function c_down(s) return (s:gsub('.', function(c) return c_down(s) end)) end\n"
       "function _LUA_PROCESSING_()\n"
       "  pcall(down, 1)\n"
       "  pcall(c_down, 'ab')\n"
       "  local t = setmetatable({}, {__index = function(t, k) return t[k + 1] end})\n"
       "  local x = t[1]\n" +
           ret},
      {"exhausting memory",
       "function _LUA_PROCESSING_()\n"
       "  local hoard = {}\n"
       "  while true do hoard[#hoard + 1] = string.rep('x', 1 << 20) .. #hoard end\n" +
           ret},
      {"a script that ends the host's process",
       "function _LUA_PROCESSING_()\n"
       "  os.exit(3)\n" +
           ret},
      {"a raising __newindex on the globals meets the hand table",
       "function _LUA_PROCESSING_()\n"
       "  if not getmetatable(_G) then\n"
       "    rawset(_G, 'right_hand', nil)\n"
       "    setmetatable(_G, {__newindex = function(t, k) error('no new global ' .. k) end})\n"
       "  end\n" +
           ret},
      {"a pattern search that backtracks for a second",
       "function _LUA_PROCESSING_()\n"
       "  string.find(string.rep('a', 500), '[' .. string.rep('b', 4000) .. 'a]*c')\n" +
           ret},
  };
}

// A script that does an input's ordinary work: it must run once the
// hostile ones have been and gone.
inline const char* Good_Script() {
  // The sum of 1 to 100 is 5050, so a call returns 1, 1, 0.5, 0 and the input's name followed by
  // 5050. These exact values let a caller tell a real run from the zeros and empty string of the
  // hostile tail. The placeholder needs replacing here too, and the pointer is to a literal, so it
  // is not to be freed.
  return "function _LUA_PROCESSING_(name, hand, dt)\n"
         "  local n = 0\n"
         "  for i = 1, 100 do n = n + i end\n"
         "  return 1, 1, n / 10100, 0, string.format('%s %d', name, n)\n"
         "end\n";
}
