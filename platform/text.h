#pragma once
// Bounded text helpers for the fixed-size fields of the records. Every write
// ends with a NUL inside the field and never runs past it; numbers are
// formatted as the C locale prints them, whatever the process locale is.
#include <cstdarg>
#include <cstddef>

// Copies at most cap-1 bytes of src (null reads as empty); returns the length
// stored. cap 0 stores nothing.
size_t copy_text(char* dst, size_t cap, const char* src);
// As copy_text, but reads at most n bytes of src.
size_t copy_text_n(char* dst, size_t cap, const char* src, size_t n);
template <size_t N>
size_t copy_text(char (&dst)[N], const char* src) {
  return copy_text(dst, N, src);
}

// printf into dst with the C locale; the result is cut to cap-1 bytes.
// Returns the length stored (after cutting), or -1 on a format error (dst empty).
int format_text(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vformat_text(char* dst, size_t cap, const char* fmt, va_list ap);
// As format_text, and tells whether the full text fitted.
bool format_fits(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// fprintf with the C locale; returns what vfprintf returns.
int print_c(void* file, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Characters that must not reach a JSON string from outside text: control
// characters, quotes and the backslash (they would end the string or add
// escapes).
inline bool json_unsafe_char(unsigned char c) { return c < 32 || c == 127 || c == '"' || c == '\'' || c == '\\'; }

// One byte of a device's text inside a JSON string: quote and backslash
// escaped, control characters and every byte from 0x7F up as "\u00XX" (one
// code point per byte, so the text is valid UTF-8 whatever the bytes are).
// Writes 1 to 6 characters to out and returns their count.
int json_escape_byte(unsigned char c, char out[6]);
// A whole zero-terminated text escaped so, except that each well-formed
// UTF-8 character from U+00A0 up stays whole as it is (a name typed in UTF-8
// reads as typed); the other bytes are escaped one by one. Cut before an
// escape or character that would not fit cap - 1 characters; returns the
// length stored.
size_t json_escape_text(char* out, size_t cap, const char* src);

// Outside text as a terminal may show it: printable ASCII and well-formed
// UTF-8 characters stay; control bytes, DEL, the C1 controls (U+0080 to
// U+009F) and bytes that are no UTF-8 become "\xHH", so a line echoed from
// a binary file or a hostile argument cannot move the cursor, retitle the
// window or change the terminal's state. Cut before a character or an escape
// that would not fit cap - 1 characters; returns the length stored.
size_t shown_text(char* out, size_t cap, const char* src);
// Room for any text of n bytes shown so.
constexpr size_t shown_text_cap(size_t n) { return 4 * n + 1; }

// Length (2 to 4) of the well-formed UTF-8 character of more than one byte
// that starts at p, or 0 when the bytes there are none (a stray or missing
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// an ASCII byte). Reads no further than the first byte that breaks it, so a
// NUL ends the text safely.
size_t utf8_char_length(const unsigned char* p);

// Bytes as lower-case hexadecimal pairs, each followed by a space ("0a ff ");
// the text is cut to cap-1 characters. Returns the length stored.
size_t format_hex_bytes(char* dst, size_t cap, const unsigned char* bytes, size_t n);
// Bytes as lower-case hexadecimal pairs without separators ("0aff"), only
// whole pairs, the text cut to cap-1 characters. Returns the length stored.
size_t format_hex_pairs(char* dst, size_t cap, const unsigned char* bytes, size_t n);
// Turns a to z into A to Z in place, whatever the process locale is.
void upper_ascii(char* s);

bool text_equal_nocase(const char* a, const char* b);
bool text_starts_nocase(const char* text, const char* prefix);
