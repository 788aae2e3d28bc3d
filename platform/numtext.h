#pragma once
// Reading numbers from text the way the C library does in the C locale,
// whatever locale the process runs in, and telling the caller when a number
// overflowed or is not finite so it can be refused.
#include <locale.h>

#include <cstdint>

// The C locale object used by every locale-independent helper.
locale_t c_numeric_locale();

enum NumStatus {
  kNumNone = 0,      // no leading number: the value is 0
  kNumOk = 1,        // a leading number, in range and finite
  kNumRange = -1,    // a leading number that overflows the type
  kNumNotFinite = -2 // nan or inf (only for floating point)
};

// Leading decimal integer after optional white space and sign, as atoi/strtol
// read it. *out gets the value (0 when none, clamped when out of range).
NumStatus read_leading_int(const char* text, int32_t* out);
NumStatus read_leading_int64(const char* text, int64_t* out);
// The whole text as one decimal integer: an optional sign and digits, and
// nothing before or after them. kNumOk, kNumRange when it overflows, and
// kNumNone for any other text (the empty one too); *out is 0 unless kNumOk.
NumStatus read_whole_int(const char* text, int32_t* out);
// The same without a sign: digits only, as a port or a device number is
// written ("+5" and "-5" are kNumNone).
NumStatus read_whole_digits(const char* text, int32_t* out);
// Leading floating-point number as strtod reads it in the C locale.
// *out gets the value (0 when none; the non-finite value as read otherwise).
NumStatus read_leading_double(const char* text, double* out);

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
inline int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// atoi and atof in the C locale, for callers that keep the library's own
// forgiving reading: no number gives 0, overflow clamps, non-finite gives 0.
int32_t atoi_c(const char* text);
double atof_c(const char* text);
