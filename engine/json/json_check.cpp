#include "json_check.h"

#include <cstdint>
#include <cstring>

namespace {

struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  // false: the system's own rule, under which a backslash is an ordinary
  // character of a string (json_reader.h).
  bool escapes;
  // Strings must be UTF-8 (RFC 3629): what the system writes itself.
  bool utf8;
  bool more() const { return p < end; }
  unsigned char peek() const { return p < end ? *p : 0; }
  void blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  }
  bool take(unsigned char c) {
    if (peek() != c || !more()) return false;
    ++p;
    return true;
  }
};

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// One UTF-8 character whose first byte c (0x80 or above) was just taken:
// takes its continuation bytes. Refused: a byte that cannot begin one, a
// character cut short, a longer form than the code point needs, an encoded
// surrogate (U+D800..U+DFFF) and anything above U+10FFFF.
bool utf8_rest(Reader& r, unsigned char c) {
  int more;
  uint32_t cp;
  uint32_t least;
  if ((c & 0xE0) == 0xC0) {
    more = 1, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    more = 2, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    more = 3, cp = c & 0x07, least = 0x10000;
  } else {
    return false;
  }
  for (int i = 0; i < more; ++i) {
    if (!r.more() || (*r.p & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (*r.p++ & 0x3F);
  }
  return cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// A string; *is_type tells whether it was exactly "type".
bool string_value(Reader& r, bool* is_type = nullptr) {
  if (!r.take('"')) return false;
  const unsigned char* start = r.p;
  while (r.more()) {
    const unsigned char c = *r.p++;
    if (c == '"') {
      if (is_type) *is_type = r.p - 1 - start == 4 && memcmp(start, "type", 4) == 0;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80 && r.utf8 && !utf8_rest(r, c)) return false;
    if (c != '\\' || !r.escapes) continue;
    if (!r.more()) return false;
    const unsigned char e = *r.p++;
    if (e == 'u') {
      for (int i = 0; i < 4; ++i) {
        if (!r.more() || !is_hex(*r.p)) return false;
        ++r.p;
      }
    } else if (!strchr("\"\\/bfnrt", e) || e == 0) {
      return false;
    }
  }
  return false;
}

bool number_value(Reader& r) {
  r.take('-');
  if (r.take('0')) {
  } else if (is_digit(r.peek()) && r.more()) {
    while (r.more() && is_digit(*r.p)) ++r.p;
  } else {
    return false;
  }
  if (r.take('.')) {
    if (!r.more() || !is_digit(*r.p)) return false;
    while (r.more() && is_digit(*r.p)) ++r.p;
  }
  if (r.more() && (*r.p == 'e' || *r.p == 'E')) {
    ++r.p;
    if (r.more() && (*r.p == '+' || *r.p == '-')) ++r.p;
    if (!r.more() || !is_digit(*r.p)) return false;
    while (r.more() && is_digit(*r.p)) ++r.p;
  }
  return true;
}

bool word(Reader& r, const char* w) {
  const size_t n = strlen(w);
  if (static_cast<size_t>(r.end - r.p) < n || memcmp(r.p, w, n) != 0) return false;
  r.p += n;
  return true;
}

bool value(Reader& r, int depth, bool* has_type);

// An object; at the top level (has_type given) it notes a "type" member
// whose value is a string.
bool object_value(Reader& r, int depth, bool* has_type) {
  if (!r.take('{')) return false;
  r.blanks();
  if (r.take('}')) return true;
  for (;;) {
    r.blanks();
    bool key_is_type = false;
    if (!string_value(r, &key_is_type)) return false;
    r.blanks();
    if (!r.take(':')) return false;
    r.blanks();
    const bool string_next = r.peek() == '"' && r.more();
    if (!value(r, depth + 1, nullptr)) return false;
    if (has_type && key_is_type && string_next) *has_type = true;
    r.blanks();
    if (r.take('}')) return true;
    if (!r.take(',')) return false;
  }
}

bool array_value(Reader& r, int depth) {
  if (!r.take('[')) return false;
  r.blanks();
  if (r.take(']')) return true;
  for (;;) {
    r.blanks();
    if (!value(r, depth + 1, nullptr)) return false;
    r.blanks();
    if (r.take(']')) return true;
    if (!r.take(',')) return false;
  }
}

bool value(Reader& r, int depth, bool* has_type) {
  if (depth > kJsonCheckDepth || !r.more()) return false;
  switch (*r.p) {
    case '{': return object_value(r, depth, has_type);
    case '[': return array_value(r, depth);
    case '"': return string_value(r);
    case 't': return word(r, "true");
    case 'f': return word(r, "false");
    case 'n': return word(r, "null");
    default: return number_value(r);
  }
}

}  // namespace

namespace {

bool object_with_type(const char* text, size_t len, bool escapes, bool utf8) {
  if (!text) return false;
  const auto* begin = reinterpret_cast<const unsigned char*>(text);
  Reader r{begin, begin + len, escapes, utf8};
  r.blanks();
  if (r.peek() != '{' || !r.more()) return false;
  bool has_type = false;
  if (!object_value(r, 1, &has_type)) return false;
  r.blanks();
  return !r.more() && has_type;
}

}  // namespace

// A client's bytes need not be UTF-8: the names they set are cleaned where
// they are taken.
bool json_object_with_type(const char* text, size_t len) {
  return object_with_type(text, len, true, false) || object_with_type(text, len, false, false);
}

bool json_strict_object_with_type(const char* text, size_t len) { return object_with_type(text, len, true, true); }
