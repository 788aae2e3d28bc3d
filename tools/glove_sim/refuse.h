#pragma once
// A command line glove_sim does not take: each wrong option or value is
// named on a line of its own (the option, the value it was given), then the
// usage once; exit status 2.
#include <cstdarg>
#include <cstdio>

#include "text.h"

namespace glove_sim {

inline void say_refused(const char* fmt, va_list ap) {
  char text[512];
  vformat_text(text, sizeof text, fmt, ap);
  print_c(stderr, "glove_sim: %s\n", text);
}

struct REFUSALS {
  const char* usage = "";
  int count = 0;

  // Names one thing wrong; the reading goes on, so that every one is named.
  void Say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    say_refused(fmt, ap);
    va_end(ap);
    ++count;
  }
  // After the whole line: the usage and 2 when anything was named, else 0.
  int End() const {
    if (count == 0) return 0;
    print_c(stderr, "%s", usage);
    return 2;
  }
};

// One thing wrong that ends the reading at once (no device to read the
// options of): named, then the usage; 2.
inline int refuse(const char* usage, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline int refuse(const char* usage, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say_refused(fmt, ap);
  va_end(ap);
  print_c(stderr, "%s", usage);
  return 2;
}

}  // namespace glove_sim
