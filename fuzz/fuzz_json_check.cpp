// The command check of the client service and its strict form on arbitrary
// bytes. Each check below is one the code could fail:
// - the command check reads only the bytes it is given, and what it accepts
//   is an object from its first to its last byte (blanks aside) that names
//   "type";
// - what the strict form accepts is UTF-8 by RFC 3629's table of well-formed
//   sequences (written out here on its own), and on text without a backslash
//   (where escapes and the system's own rule read alike) it accepts exactly
//   what the command check accepts of UTF-8;
// - an object is whole: the strict form refuses it with its last byte cut or
//   a byte put behind it, and blanks around it change nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "json_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// RFC 3629, section 4: the well-formed byte sequences, range by range.
bool well_formed_utf8(const uint8_t* s, size_t n) {
  auto in = [](uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; };
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    const size_t left = n - i;
    if (b <= 0x7F) {
      i += 1;
    } else if (in(b, 0xC2, 0xDF) && left >= 2 && in(s[i + 1], 0x80, 0xBF)) {
      i += 2;
    } else if (left >= 3 && in(s[i + 2], 0x80, 0xBF) &&
               ((b == 0xE0 && in(s[i + 1], 0xA0, 0xBF)) || (in(b, 0xE1, 0xEC) && in(s[i + 1], 0x80, 0xBF)) ||
                (b == 0xED && in(s[i + 1], 0x80, 0x9F)) || (in(b, 0xEE, 0xEF) && in(s[i + 1], 0x80, 0xBF)))) {
      i += 3;
    } else if (left >= 4 && in(s[i + 2], 0x80, 0xBF) && in(s[i + 3], 0x80, 0xBF) &&
               ((b == 0xF0 && in(s[i + 1], 0x90, 0xBF)) || (in(b, 0xF1, 0xF3) && in(s[i + 1], 0x80, 0xBF)) ||
                (b == 0xF4 && in(s[i + 1], 0x80, 0x8F)))) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool strict(const std::string& s) { return json_strict_object_with_type(s.data(), s.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the end is caught by AddressSanitizer.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  const bool is_strict = json_strict_object_with_type(text.get(), size);
  const bool is_command = json_object_with_type(text.get(), size);
  const bool utf8 = well_formed_utf8(data, size);

  if (is_strict) check(utf8);
  if (!memchr(data, '\\', size)) check(is_strict == (is_command && utf8));

  if (is_command) {
    size_t first = 0, last = size;
    while (first < size && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    check(last - first >= 2 && text[first] == '{' && text[last - 1] == '}');
    check(memmem(text.get(), size, "\"type\"", 6) != nullptr);
  }

  if (is_strict) {
    std::string s(text.get(), size);
    while (!s.empty() && blank(s.back())) s.pop_back();
    check(!strict(s.substr(0, s.size() - 1)));
    for (const char* behind : {"}", ",", "]", "0", "\""}) check(!strict(s + behind));
    check(strict(" \r\n\t" + s + "\n "));
  }
  return 0;
}
