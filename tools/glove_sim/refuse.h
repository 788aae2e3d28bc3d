#pragma once
// A command line glove_sim does not take: the line names what is wrong (the
// option, the value it was given), then the usage; exit status 2.
#include <cstdarg>
#include <cstdio>

#include "text.h"

namespace glove_sim {

inline int refuse(const char* usage, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline int refuse(const char* usage, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vformat_text(text, sizeof text, fmt, ap);
  va_end(ap);
  print_c(stderr, "glove_sim: %s\n%s", text, usage);
  return 2;
}

}  // namespace glove_sim
