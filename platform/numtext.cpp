/*
 * Reads numbers with the C library's locale-taking functions, then sorts the result into a
 * NumStatus; the 32-bit readers narrow the 64-bit one.
 */
#include "numtext.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

locale_t c_numeric_locale() {
  // Made once on first use and kept for the life of the process, so callers must not free it.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

NumStatus read_leading_int64(const char* text, int64_t* out) {
  *out = 0;
  if (!text) return kNumNone;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for this call's.
  errno = 0;
  long long v = strtoll_l(text, &end, 10, c_numeric_locale());
  if (end == text) return kNumNone;
  *out = v;
  if (errno == ERANGE) return kNumRange;
  return kNumOk;
}

NumStatus read_leading_int(const char* text, int32_t* out) {
  int64_t v = 0;
  NumStatus st = read_leading_int64(text, &v);
  // A 64-bit overflow arrives already clamped and lands here too, so "99999999999" and far longer
  // numbers both give INT32_MAX.
  if (v > INT32_MAX) {
    *out = INT32_MAX;
    return kNumRange;
  }
  if (v < INT32_MIN) {
    *out = INT32_MIN;
    return kNumRange;
  }
  *out = static_cast<int32_t>(v);
  return st;
}

NumStatus read_whole_int(const char* text, int32_t* out) {
  *out = 0;
  if (!text) return kNumNone;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  // The scan comes first because strtoll would accept " 5" and "5x"; both stop it early, as does a
  // lone sign.
  if (p == digits || *p != 0) return kNumNone;
  int32_t v = 0;
  if (read_leading_int(text, &v) != kNumOk) return kNumRange;
  *out = v;
  return kNumOk;
}

NumStatus read_whole_digits(const char* text, int32_t* out) {
  *out = 0;
  if (!text || *text < '0' || *text > '9') return kNumNone;
  return read_whole_int(text, out);
}

NumStatus read_leading_double(const char* text, double* out) {
  *out = 0;
  if (!text) return kNumNone;
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(text, &end, c_numeric_locale());
  if (end == text) return kNumNone;
  *out = v;
  if (!std::isfinite(v)) return errno == ERANGE ? kNumRange : kNumNotFinite;
  // ERANGE with a finite result is an underflow to a tiny value: accepted.
  return kNumOk;
}

int32_t atoi_c(const char* text) {
  int32_t v = 0;
  read_leading_int(text, &v);
  return v;
}

double atof_c(const char* text) {
  double v = 0;
  if (read_leading_double(text, &v) == kNumNotFinite) return 0;
  // An overflow such as "1e999" was stored as infinity, so it becomes 0 here.
  return std::isfinite(v) ? v : 0;
}
