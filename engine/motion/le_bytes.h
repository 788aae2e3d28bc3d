#pragma once
// Little-endian fields of glove records and client records, read from bytes
// whatever the host's own byte order is.
#include <cstdint>
#include <cstring>

inline uint16_t le_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline int16_t le_i16(const uint8_t* p) { return static_cast<int16_t>(le_u16(p)); }
inline uint32_t le_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t le_i32(const uint8_t* p) { return static_cast<int32_t>(le_u32(p)); }
inline uint64_t le_u64(const uint8_t* p) { return le_u32(p) | static_cast<uint64_t>(le_u32(p + 4)) << 32; }
inline float le_f32(const uint8_t* p) {
  const uint32_t bits = le_u32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
