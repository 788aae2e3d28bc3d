// The command check of the client service on arbitrary bytes: it reads only
// the bytes it is given, what it accepts is an object from its first to its
// last byte (blanks aside), and it accepts all that its strict form does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the end is caught by AddressSanitizer.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  const bool strict = json_strict_object_with_type(text.get(), size);
  if (!json_object_with_type(text.get(), size)) {
    // What the strict form takes, the command check takes.
    if (strict) __builtin_trap();
    return 0;
  }
  size_t first = 0, last = size;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (first < size && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  if (last - first < 2 || text[first] != '{' || text[last - 1] != '}') __builtin_trap();
  if (!memmem(text.get(), size, "\"type\"", 6)) __builtin_trap();
  return 0;
}
