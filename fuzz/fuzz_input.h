#pragma once
// Helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Heap copy of exactly the text up to its first NUL, so a read past the end
// is caught by AddressSanitizer.
inline std::unique_ptr<char[]> exact_text(const uint8_t* p, size_t n) {
  const size_t len = strnlen(reinterpret_cast<const char*>(p), n);
  std::unique_ptr<char[]> s(new char[len + 1]);
  memcpy(s.get(), p, len);
  s[len] = 0;
  return s;
}
