// Orientations and vectors read from client messages and files.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  S_QUAT q;
  q.read(text.c_str());
  S_VECT v;
  v.read(text.c_str());
  if (!std::isfinite(q.w) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) abort();
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) abort();
  q.change_order(text.c_str());
  return 0;
}
