#pragma once
// A run of the simulated glove's radio frames, made once: the default right
// hand every frame_ms, as the dongle would hand them to the frame codec.
#include <cstdint>
#include <memory>
#include <vector>

#include "glove_frames.h"
#include "glove_sim.h"

struct Radio_Frames {
  std::vector<uint8_t> bytes;
  std::vector<size_t> start;  // frame i is bytes[start[i] .. start[i + 1])

  size_t count() const { return start.empty() ? 0 : start.size() - 1; }
  const uint8_t* data(size_t i) const { return bytes.data() + start[i]; }
  unsigned size(size_t i) const { return static_cast<unsigned>(start[i + 1] - start[i]); }
};

inline Radio_Frames Make_Radio_Frames(const glove_sim::GLOVE_CONFIG& cfg, int count, int frame_ms) {
  Radio_Frames out;
  auto sim = std::make_unique<glove_sim::GLOVE_SIM>();
  glove_sim::glove_sim_init(sim.get(), cfg, nullptr);
  for (int step = 1; step <= count; ++step) {
    glove_sim::glove_sim_advance(sim.get(), step * frame_ms / 1000.0);
    uint8_t buf[1024];
    const int len = glove_sim::glove_radio_frame(sim.get(), buf, static_cast<int>(sizeof buf));
    out.start.push_back(out.bytes.size());
    out.bytes.insert(out.bytes.end(), buf, buf + len);
  }
  out.start.push_back(out.bytes.size());
  return out;
}

// The instance's view of the simulated glove: hand, chips, announced
// sensors and address, as the start-up records would have set them.
inline void Set_Up_For_Glove(INSTANCE_DATA* inst, const glove_sim::GLOVE_CONFIG& cfg) {
  inst->chip_kind[0] = cfg.central_raw;
  inst->hand_kind = cfg.hand_kind;
  inst->hand_sign = cfg.hand_kind == 1 ? -1 : 1;
  for (int j = 0; j < 6; ++j) {
    inst->chip_kind[glove_sim::glove_finger_slot(cfg.hand_kind, j)] =
        static_cast<uint8_t>(glove_sim::glove_chip_kind(cfg.finger_chip[j]));
  }
  for (int k = 0; k < kSensors; ++k) inst->sensor_expected[k] = 1;
  for (int i = 0; i < 6; ++i) inst->mac[i] = cfg.mac[5 - i];
}
