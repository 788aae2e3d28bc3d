// Check_Like_Mask on arbitrary mask and text: the input is "mask\0text", or
// split in half when it holds no NUL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_input.h"
#include "like_mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = memchr(data, 0, size);
  const size_t split = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size / 2;
  auto mask = exact_text(data, split);
  const size_t rest = nul ? split + 1 : split;
  auto text = exact_text(data + rest, size - rest);
  const int r = Check_Like_Mask(mask.get(), text.get());
  if (r != 0 && r != 1) __builtin_trap();
  // A mask with no wildcard matches only its own text.
  if (strpbrk(mask.get(), "%_") == nullptr &&
      r != (strcmp(mask.get(), text.get()) == 0 && strlen(text.get()) < 256 ? 1 : 0)) {
    __builtin_trap();
  }
  return 0;
}
