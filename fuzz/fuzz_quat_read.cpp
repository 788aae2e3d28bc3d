// Orientations and vectors read from client messages and files.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "quat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = exact_text(data, size);
  S_QUAT q;
  q.read(text.get());
  S_VECT v;
  v.read(text.get());
  if (!quat_finite(q) || !vect_finite(v)) abort();
  q.change_order(text.get());
  return 0;
}
