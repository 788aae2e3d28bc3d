// The application watcher's inputs from outside: the definitions file and
// the application key the runtime reports. The first line of the input is
// the key, the rest the definitions file; the key is sanitised as the
// watcher does and looked up, and the name must stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  char key[kAppKeySize] = {};
  memcpy(key, input.data(), std::min<size_t>(eol == std::string::npos ? input.size() : eol, kAppKeySize - 1));
  Sanitize_App_Key(key);
  for (const char* p = key; *p; ++p) {
    if (static_cast<signed char>(*p) <= 0x20 || *p == '"') __builtin_trap();
  }
  std::string file = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  if (file.empty()) return 0;
  FILE* f = fmemopen(file.data(), file.size(), "r");
  if (!f) return 0;
  char name[kAppDisplayNameMax + 1];
  Find_App_Name_In(f, key, name, sizeof name);
  fclose(f);
  if (strnlen(name, sizeof name) > static_cast<size_t>(kAppDisplayNameMax)) __builtin_trap();
  const std::string text = App_Id_Text(key, name);
  // Two lines, whatever the key and the name held.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines != 2) __builtin_trap();
  return 0;
}
