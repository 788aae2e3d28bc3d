#pragma once
// A firmware image file's bytes: version and type (little-endian), a body of
// known bytes, and the end mark FF FF FF FF (or a broken one).
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> Test_Image(uint16_t version, uint16_t type, size_t body,
                                       bool end_mark = true) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                            static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)};
  for (size_t i = 0; i < body; ++i) b.push_back(static_cast<uint8_t>(i * 13 + type));
  b.insert(b.end(), {0xFF, 0xFF, 0xFF, static_cast<uint8_t>(end_mark ? 0xFF : 0x00)});
  return b;
}
