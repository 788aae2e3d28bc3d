// x_json and find_json_tag on arbitrary text. Input: one control byte (low
// four bits maxlen, the rest the key form), then "path\namount\ntext". The
// path is also the key for x_json; the amount's bytes become digits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "json_reader.h"

namespace {

size_t line_end(const uint8_t* p, size_t n) {
  const void* nl = memchr(p, '\n', n);
  return nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - p) : n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int maxlen = data[0] & 15;
  const int key_form = (data[0] >> 4) % 3;
  ++data;
  --size;

  const size_t path_len = line_end(data, size);
  auto path = exact_text(data, path_len);
  size_t at = path_len < size ? path_len + 1 : size;
  const size_t amount_len = line_end(data + at, size - at);
  std::string amount;
  for (size_t i = 0; i < amount_len && i < 8; ++i) amount += static_cast<char>('0' + data[at + i] % 10);
  at = at + amount_len < size ? at + amount_len + 1 : size;
  auto text = exact_text(data + at, size - at);
  const size_t text_len = strlen(text.get());

  std::string key;
  if (key_form == 0) key = std::string("\"") + path.get() + "\"";
  if (key_form == 1) key = path.get();
  auto key_text = exact_text(reinterpret_cast<const uint8_t*>(key.c_str()), key.size());

  // Read on behind each result, as the list readers of the commands do.
  std::unique_ptr<char[]> value(new char[maxlen + 1]);
  size_t pos = 0;
  for (int n = 0; n < 64; ++n) {
    const int r = x_json(text.get() + pos, key_text.get(), value.get(), maxlen);
    if (r < 0 || static_cast<size_t>(r) > text_len - pos) __builtin_trap();
    if (strlen(value.get()) > static_cast<size_t>(maxlen)) __builtin_trap();
    if (r == 0 || text[pos + r] == 0) break;
    pos += r + 1;
  }

  std::unique_ptr<char[]> dst(new char[kJsonTagSize]);
  const int found = find_json_tag(text.get(), path.get(), dst.get(), amount.c_str());
  if (found != 0 && found != 1) __builtin_trap();
  if (!amount.empty()) {
    if (found == 0 && dst[0] != 0) __builtin_trap();
    if (strlen(dst.get()) > 9998) __builtin_trap();
  }
  return 0;
}
