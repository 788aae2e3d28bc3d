#pragma once
// Finding things in program output and JSON messages.
#include <cstddef>
#include <cstdlib>
#include <string>

#include "numtext.h"

// Occurrences of part in text, overlapping ones included.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sum of the numbers N in the lines "<head>N ...": the counts a bounded
// log line (LOG_BOUND) writes for the repeats it held back.
inline long Counted(const std::string& text, const std::string& head) {
  long sum = 0;
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    sum += strtol(text.c_str() + at + head.size(), nullptr, 10);
  }
  return sum;
}

// The whole number behind "key": in a JSON text, or -1.
inline long Json_Int(const std::string& text, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = text.find(k);
  if (at == std::string::npos) return -1;
  return strtol(text.c_str() + at + k.size(), nullptr, 10);
}

// The number behind "key": in a JSON text; missing when the key is not there.
inline double Json_Number(const std::string& text, const char* key, double missing = -1) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = text.find(k);
  double v = missing;
  if (at != std::string::npos) read_leading_double(text.c_str() + at + k.size(), &v);
  return v;
}
