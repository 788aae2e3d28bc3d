/*
 * Copies, formats, compares and escapes text in buffers whose size the caller passes. The
 * printf-style functions switch the calling thread to the C numeric locale around the one
 * formatting call and then restore it. The two escapers walk their source with utf8_char_length,
 * which decides whether a character is copied whole or a single byte is escaped. A cap of 0 is
 * turned away before anything is written, as not even the NUL would fit.
 */
#include "text.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <strings.h>

#include "numtext.h"

size_t copy_text_n(char* dst, size_t cap, const char* src, size_t n) {
  if (cap == 0) return 0;
  size_t len = 0;
  // The loop tests len against n before it reads src[len], so a source without a NUL is fine as
  // long as n bytes are readable.
  if (src) {
    while (len < n && len + 1 < cap && src[len] != 0) ++len;
    memcpy(dst, src, len);
  }
  dst[len] = 0;
  return len;
}

size_t copy_text(char* dst, size_t cap, const char* src) {
  return copy_text_n(dst, cap, src, static_cast<size_t>(-1));
}

int vformat_text(char* dst, size_t cap, const char* fmt, va_list ap) {
  if (cap == 0) return 0;
  // uselocale affects only the calling thread, so other threads may format at the same time.
  locale_t old = uselocale(c_numeric_locale());
  int n = vsnprintf(dst, cap, fmt, ap);
  uselocale(old);
  if (n < 0) {
    dst[0] = 0;
    return -1;
  }
  // vsnprintf returns the length the full text would have: 12 characters into cap 8 store 7, and 7
  // is returned.
  return static_cast<size_t>(n) < cap ? n : static_cast<int>(cap - 1);
}

int format_text(char* dst, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vformat_text(dst, cap, fmt, ap);
  va_end(ap);
  return n;
}

bool format_fits(char* dst, size_t cap, const char* fmt, ...) {
  if (cap == 0) return false;
  va_list ap;
  va_start(ap, fmt);
  locale_t old = uselocale(c_numeric_locale());
  int n = vsnprintf(dst, cap, fmt, ap);
  uselocale(old);
  va_end(ap);
  if (n < 0) dst[0] = 0;
  // n equal to cap is already too long, since the NUL needs a byte as well.
  return n >= 0 && static_cast<size_t>(n) < cap;
}

int print_c(void* file, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  locale_t old = uselocale(c_numeric_locale());
  int n = vfprintf(static_cast<FILE*>(file), fmt, ap);
  uselocale(old);
  va_end(ap);
  return n;
}

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

size_t format_hex_pairs(char* dst, size_t cap, const unsigned char* bytes, size_t n) {
  if (cap == 0) return 0;
  size_t len = 0;
  // Two digits and the NUL must fit: for bytes 0a ff, cap 5 gives "0aff" and cap 4 only "0a".
  for (size_t i = 0; i < n && len + 2 < cap; ++i) {
    dst[len++] = kHexDigits[bytes[i] >> 4];
    dst[len++] = kHexDigits[bytes[i] & 15];
  }
  dst[len] = 0;
  return len;
}

size_t format_hex_bytes(char* dst, size_t cap, const unsigned char* bytes, size_t n) {
  if (cap == 0) return 0;
  const char* const kDigits = kHexDigits;
  size_t len = 0;
  for (size_t i = 0; i < n && len + 1 < cap; ++i) {
    const char pair[3] = {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15], ' '};
    // Unlike format_hex_pairs, the cut may fall inside a pair: bytes 0a ff with cap 5 give "0a f".
    for (size_t k = 0; k < 3 && len + 1 < cap; ++k) dst[len++] = pair[k];
  }
  dst[len] = 0;
  return len;
}

bool text_equal_nocase(const char* a, const char* b) {
  return a && b && strcasecmp(a, b) == 0;
}

bool text_starts_nocase(const char* text, const char* prefix) {
  return text && prefix && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

size_t utf8_char_length(const unsigned char* p) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so none of them
  // is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

void upper_ascii(char* s) {
  for (; *s; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

int json_escape_byte(unsigned char c, char out[6]) {
  if (c == '"' || c == '\\') {
    out[0] = '\\';
    out[1] = static_cast<char>(c);
    return 2;
  }
  if (c < 0x20 || c >= 0x7F) {
    static const char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = kHex[c >> 4];
    out[5] = kHex[c & 15];
    return 6;
  }
  out[0] = static_cast<char>(c);
  return 1;
}

size_t shown_text(char* out, size_t cap, const char* src) {
  if (cap == 0) return 0;
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src ? src : "");
  while (*p) {
    // k counts the source bytes consumed and is 0 while the byte needs an escape; len counts the
    // bytes written. An escape consumes one byte and writes four.
    size_t k = 1;
    char esc[5];
    const char* piece = reinterpret_cast<const char*>(p);
    if (*p >= 0x80) {
      k = utf8_char_length(p);
      // U+0080 to U+009F are C2 80 to C2 9F: controls, shown as bytes.
      if (k == 2 && p[0] == 0xC2 && p[1] < 0xA0) k = 0;
    } else if (*p < 32 || *p == 127) {
      k = 0;
    }
    size_t len = k;
    if (k == 0) {
      format_text(esc, sizeof esc, "\\x%02x", *p);
      piece = esc;
      len = 4;
      k = 1;
    }
    if (n + len + 1 > cap) break;
    memcpy(out + n, piece, len);
    n += len;
    p += k;
  }
  out[n] = 0;
  return n;
}

size_t json_escape_text(char* out, size_t cap, const char* src) {
  if (cap == 0) return 0;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p;) {
    char esc[6];
    const char* piece = esc;
    size_t k;
    const size_t len = utf8_char_length(p);
    if (len == 2 && p[0] == 0xC2 && p[1] < 0xA0) {
      // A control character of its own (U+0080 to U+009F): written as its
      // code point, not as the bytes that carry it.
      k = static_cast<size_t>(json_escape_byte(p[1], esc));
    } else if (len > 0) {
      piece = reinterpret_cast<const char*>(p);
      k = len;
    } else {
      k = static_cast<size_t>(json_escape_byte(*p, esc));
    }
    if (n + k + 1 > cap) break;
    memcpy(out + n, piece, k);
    n += k;
    p += len > 0 ? len : 1;
  }
  out[n] = 0;
  return n;
}
