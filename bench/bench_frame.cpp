// process_rx on the two frames a running glove sends most: the radio
// dongle's full-glove frame (central and six finger sensors in one record,
// plus both arm modules) and the wired device's frame (central, six fingers
// and the wrist as separate records with check bytes). Tracing is off and no
// pipeline observer is set.
//  - "codec": the frame codec alone (the instance has no motion model, so
//    the decoded frame goes no further).
//  - "pipeline": the codec and the whole per-frame pipeline behind it, with
//    no output set: no message is built, since nobody would take it (the
//    messages' cost is in bench_pipeline).
// The hand-made frames are not a moving hand; bench_pipeline runs the
// simulated glove's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "glove_frames.h"
#include "instance_records.h"
#include "motion_records.h"
#include "pipeline.h"

using namespace glove_sim;


namespace {

using Bytes = std::vector<uint8_t>;

Bytes record(bool wired, int device, int tag_byte, const Bytes& p) {
  Bytes b;
  if (wired) b.push_back(static_cast<uint8_t>(device));
  b.push_back(static_cast<uint8_t>(p.size()));
  b.push_back(static_cast<uint8_t>(tag_byte));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Payloads as the simulated glove encodes them; check sets the check byte.
Bytes central_quat(int count) {
  const int16_t quat[4] = {16000, 900, -1200, 3000}, lin[3] = {5, -7, 12}, acc[3] = {10, -20, 981};
  Bytes b(kRecordPayloadMax);
  b.resize(static_cast<size_t>(
      encode_central_quat(b.data(), quat, lin, acc, 24, 0x0B, static_cast<uint32_t>(count), false)));
  return b;
}
Bytes central_raw(int i, int count, bool check) {
  const int16_t acc[3] = {10, -20, 1000}, mag[3] = {300, -300, 50};
  const int64_t gyro[3] = {1000 * i, -700 * i, 50 * i};
  Bytes b(kRecordPayloadMax);
  b.resize(static_cast<size_t>(
      encode_central_raw(b.data(), acc, mag, gyro, 24, static_cast<uint32_t>(count), check)));
  return b;
}
Bytes finger(int i, int j, int count, bool check) {
  const int64_t gyro[3] = {300 * i + j, -40 * i, 9 * i};
  const int16_t acc[3] = {static_cast<int16_t>(j), static_cast<int16_t>(-j), 1000};
  Bytes b(kRecordPayloadMax);
  b.resize(static_cast<size_t>(encode_finger(b.data(), gyro, acc, static_cast<uint32_t>(count), check)));
  return b;
}
Bytes arm(int i, int count, bool check) {
  const int64_t gyro[3] = {500 * i, 0, 0};
  const int16_t acc[3] = {10, 20, 4000}, mag[3] = {-100, 200, -300};
  Bytes b(kRecordPayloadMax);
  b.resize(static_cast<size_t>(
      encode_arm(b.data(), gyro, 0, 1, static_cast<uint32_t>(count), acc, mag, check)));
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
      const Bytes f = finger(i, j, count, false);
      glove.insert(glove.end(), f.begin(), f.end());
    }
    Bytes frame = record(false, 0, 22, glove);
    for (int tag_byte : {2 * 64 + 12, 3 * 64 + 12}) {
      const Bytes r = record(false, 0, tag_byte, arm(i, count, false));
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
    Bytes frame = record(true, 3, 13, central_raw(i, count, true));
    for (int j = 0; j < 6; ++j) {
      const Bytes r = record(true, 3, 14 + j, finger(i, j, count, true));
      frame.insert(frame.end(), r.begin(), r.end());
    }
    const Bytes r = record(true, 1, 12, arm(i, count, true));
    frame.insert(frame.end(), r.begin(), r.end());
    frames.push_back(frame);
  }
  return frames;
}

void run(benchmark::State& state, int link_mode, const std::vector<Bytes>& frames) {
  Set_Frame_Observer(nullptr);
  auto motion = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* in = motion->instance;
  const bool pipeline = state.range(0) != 0;
  if (!pipeline) in->motion = nullptr;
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
  in->motion = motion.get();
  state.SetBytesProcessed(bytes);
  state.counters["drops"] = in->drop_count;
  state.SetLabel(std::to_string(frames[0].size()) + " bytes a frame");
}

void BM_process_rx_radio_full_glove(benchmark::State& state) {
  static const std::vector<Bytes> frames = radio_frames();
  run(state, 0, frames);
}
BENCHMARK(BM_process_rx_radio_full_glove)->ArgName("pipeline")->Arg(0)->Arg(1);

void BM_process_rx_wired(benchmark::State& state) {
  static const std::vector<Bytes> frames = wired_frames();
  run(state, 1, frames);
}
BENCHMARK(BM_process_rx_wired)->ArgName("pipeline")->Arg(0)->Arg(1);

}  // namespace
