// process_rx on the two frames a running glove sends most: the radio
// dongle's full-glove frame (central and six finger sensors in one record,
// plus both arm modules) and the wired device's frame (central, six fingers
// and the wrist as separate records with check bytes). Tracing is off and no
// pipeline observer is set, so this is the codec's own cost per frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "pipeline.h"
#include "records.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, int v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put24(Bytes& b, int v) {
  for (int i = 0; i < 3; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes with_check(Bytes p) {
  uint8_t x = 0;
  for (size_t k = 0; k < p.size(); ++k) x ^= static_cast<uint8_t>(k + p[k]);
  p.push_back(x);
  return p;
}
Bytes record(bool wired, int device, int tag_byte, const Bytes& p) {
  Bytes b;
  if (wired) b.push_back(static_cast<uint8_t>(device));
  b.push_back(static_cast<uint8_t>(p.size()));
  b.push_back(static_cast<uint8_t>(tag_byte));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes central_quat(int count) {
  Bytes b;
  for (int v : {16000, 900, -1200, 3000, 5, -7, 12, 10, -20, 981}) put16(b, v);
  b.push_back(24);
  b.push_back(0x0B);
  put16(b, count);
  return b;
}
Bytes central_raw(int i, int count) {
  Bytes b;
  for (int v : {10, -20, 1000, 300, -300, 50}) put16(b, v);
  for (int v : {1000 * i, -700 * i, 50 * i}) put24(b, v);
  b.push_back(24);
  put16(b, count);
  return b;
}
Bytes finger(int i, int j, int count) {
  Bytes b;
  for (int v : {300 * i + j, -40 * i, 9 * i}) put24(b, v);
  for (int v : {j, -j, 1000}) put16(b, v);
  put16(b, count);
  return b;
}
Bytes arm(int i, int count) {
  Bytes b(11, 0);
  const unsigned __int128 bits = static_cast<unsigned __int128>(static_cast<uint32_t>(500 * i) & 0x3FFFFF) |
                                 (static_cast<unsigned __int128>(1) << 72) |
                                 (static_cast<unsigned __int128>(count & 0xFFF) << 76);
  for (int k = 0; k < 11; ++k) b[k] = static_cast<uint8_t>(bits >> (8 * k));
  for (int v : {10, 20, 4000, -100, 200, -300, 0}) put16(b, v);
  return b;
}

// Frames whose counters advance by 64: 1024 of them wrap the 16-bit and the
// 12-bit counters exactly, so every frame is accepted against the one before,
// the first again after the last.
constexpr int kFrames = 1024;
constexpr int kStep = 64;

std::vector<Bytes> radio_frames() {
  std::vector<Bytes> frames;
  for (int i = 0; i < kFrames; ++i) {
    const int count = (i * kStep) & 0xFFFF;
    Bytes glove = central_quat(count);
    for (int j = 0; j < 6; ++j) {
      const Bytes f = finger(i, j, count);
      glove.insert(glove.end(), f.begin(), f.end());
    }
    Bytes frame = record(false, 0, 22, glove);
    for (int tag_byte : {2 * 64 + 12, 3 * 64 + 12}) {
      const Bytes r = record(false, 0, tag_byte, arm(i, count));
      frame.insert(frame.end(), r.begin(), r.end());
    }
    frames.push_back(frame);
  }
  return frames;
}

std::vector<Bytes> wired_frames() {
  std::vector<Bytes> frames;
  for (int i = 0; i < kFrames; ++i) {
    const int count = (i * kStep) & 0xFFFF;
    Bytes frame = record(true, 3, 13, with_check(central_raw(i, count)));
    for (int j = 0; j < 6; ++j) {
      const Bytes r = record(true, 3, 14 + j, with_check(finger(i, j, count)));
      frame.insert(frame.end(), r.begin(), r.end());
    }
    const Bytes r = record(true, 1, 12, with_check(arm(i, count)));
    frame.insert(frame.end(), r.begin(), r.end());
    frames.push_back(frame);
  }
  return frames;
}

void run(benchmark::State& state, int link_mode, const std::vector<Bytes>& frames) {
  Set_Frame_Observer(nullptr);
  auto motion = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* in = motion->instance;
  in->debug = 0;
  in->link_mode = link_mode;
  in->wired_devices = 3;
  in->chip_kind[0] = link_mode == 0 ? 0 : 1;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const Bytes& f = frames[i];
    process_rx(in, f.data(), static_cast<unsigned>(f.size()));
    bytes += static_cast<int64_t>(f.size());
    i = (i + 1) % frames.size();
  }
  state.SetBytesProcessed(bytes);
  state.counters["drops"] = in->drop_count;
  state.SetLabel(std::to_string(frames[0].size()) + " bytes a frame");
}

void BM_process_rx_radio_full_glove(benchmark::State& state) {
  static const std::vector<Bytes> frames = radio_frames();
  run(state, 0, frames);
}
BENCHMARK(BM_process_rx_radio_full_glove);

void BM_process_rx_wired(benchmark::State& state) {
  static const std::vector<Bytes> frames = wired_frames();
  run(state, 1, frames);
}
BENCHMARK(BM_process_rx_wired);

}  // namespace
