#pragma once
// A glove record in the form the wired links hand it to the frame codec:
// [d][L][tag][payload], with d = wired_devices - module.
#include <cstdint>
#include <cstring>

#include "glove_frames.h"

// Returns the bytes written, 0 when cap is too small.
inline int frame_com_record(const glove_sim::GLOVE_RECORD& r, int wired_devices, uint8_t* out, int cap) {
  if (cap < 3 + r.len) return 0;
  out[0] = static_cast<uint8_t>(wired_devices - r.module);
  out[1] = r.len;
  out[2] = r.tag;
  memcpy(out + 3, r.payload, r.len);
  return 3 + r.len;
}
