// Messages on the channel between the VR plug-in and its script host: the
// input is what arrived, in pieces of any size. Every message taken must
// hold counts and tables its kind allows, and written again must read back
// the same; a stream that does not read as messages is refused, never read
// past its end.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "script_protocol.h"

namespace {

std::string again(const SCRIPT_MESSAGE& m) {
  std::string out;
  switch (m.kind) {
    case kMsgLoad:
      Put_Load(&out, m.id, m.text);
      break;
    case kMsgRenew:
      Put_Renew(&out);
      break;
    case kMsgFrame:
      Put_Frame(&out, m.id, m.tables, m.calls);
      break;
    case kMsgLoaded:
      Put_Loaded(&out, m.id, m.ok, m.text);
      break;
    case kMsgResults:
      Put_Results(&out, m.id, m.text, m.results);
      break;
    default:
      __builtin_trap();
  }
  return out;
}

void check(const SCRIPT_MESSAGE& m) {
  if (m.calls.size() > static_cast<size_t>(kScriptCallsMax)) __builtin_trap();
  if (m.results.size() > static_cast<size_t>(kScriptCallsMax)) __builtin_trap();
  for (const SCRIPT_TABLE& t : m.tables) {
    if (Table_Size(t.kind) == 0 || t.values.size() != static_cast<size_t>(Table_Size(t.kind))) __builtin_trap();
  }
  std::string bytes = again(m);
  SCRIPT_MESSAGE back;
  if (Take_Script_Message(&bytes, &back) != 1 || !bytes.empty()) __builtin_trap();
  if (back.kind != m.kind || back.id != m.id || back.text != m.text || back.ok != m.ok ||
      back.calls.size() != m.calls.size() || back.results.size() != m.results.size() ||
      back.tables.size() != m.tables.size()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in;
  SCRIPT_MESSAGE m;
  // Arriving in pieces: a piece of the size its first byte says.
  size_t at = 0;
  while (at < size) {
    const size_t piece = 1 + data[at] % 64;
    in.append(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
    at += piece;
    int taken;
    while ((taken = Take_Script_Message(&in, &m)) == 1) check(m);
    if (taken < 0) return 0;
  }
  return 0;
}
