// One glove frame end to end: process_rx on a frame of the simulated glove
// (nine sensors), the whole per-frame pipeline and both messages, with the
// instance calibrated from a file and a UDP client taking position and
// raw_data; the magnetic heading drift off and on ("mag"). And the position
// message alone.
//
// The frames are made before timing (the simulated glove moves through its
// script; the clock is the settable one, 5 ms a frame).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "client_service.h"
#include "clock.h"
#include "frame_codec.h"
#include "glove_frames.h"
#include "glove_sim.h"
#include "instance_records.h"
#include "messages.h"
#include "motion_records.h"
#include "net.h"
#include "support/radio_frames.h"
#include "text.h"

using namespace glove_sim;


namespace {

constexpr uint64_t kStart = 13'000'000'000'000'000ull;
constexpr int kFrameMs = 5;
constexpr int kWarmFrames = 1800;  // 9 s: connected, calibrated, saved

GLOVE_CONFIG Glove(int mag) {
  GLOVE_CONFIG cfg;
  // The magnetometer comes with the raw form of the central record.
  cfg.central_raw = static_cast<uint8_t>(mag != 0);
  return cfg;
}

const Radio_Frames& All_Frames(int mag) {
  static const Radio_Frames plain = Make_Radio_Frames(Glove(0), kWarmFrames + 30000, kFrameMs);
  static const Radio_Frames raw = Make_Radio_Frames(Glove(1), kWarmFrames + 30000, kFrameMs);
  return mag ? raw : plain;
}

struct Rig {
  std::unique_ptr<MOTION_DATA> m = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = m->instance;
  int rx = -1;
  size_t next = 0;
  char dir[64] = "/tmp/qx5_bench_pipeline_XXXXXX";

  int mag_on = 0;

  explicit Rig(int mag, bool raw = true) : mag_on(mag) {
    clock_use_fake(kStart);
    Set_Up_For_Glove(inst, Glove(mag));
    inst->mag = static_cast<uint8_t>(mag);
    inst->save_calibration = 1;
    if (mkdtemp(dir)) format_text(inst->calibration_path, sizeof inst->calibration_path, "%s/", dir);
    inst->udp_socket = net_socket(kSockUdp);
    rx = net_socket(kSockUdp);
    net_bind(inst->udp_socket, net_loopback(), 0);
    net_bind(rx, net_loopback(), 0);
    inst->output = &kClientServiceOutput;
    const int c = Add_Client(inst, inst->udp_socket, net_loopback(), net_local_port(rx));
    if (c >= 0) inst->clients[c].flags = raw ? kClientCommand | kClientRaw : kClientCommand;
    for (int i = 0; i < kWarmFrames; ++i) Frame();
  }
  ~Rig() {
    unlink(inst->calibration_file);
    rmdir(dir);
    net_close(&rx);
    net_close(&inst->udp_socket);
    clock_use_real();
  }
  bool Frame() {
    const Radio_Frames& f = All_Frames(mag_on);
    if (next >= f.count()) return false;
    clock_advance_ms(kFrameMs);
    process_rx(inst, f.data(next), f.size(next));
    ++next;
    return true;
  }
  // The receiving side's buffer would fill: empty it now and then (untimed).
  void Drain() {
    static char buf[70000];
    while (net_wait_readable(rx, 0) == 1) {
      if (net_recvfrom(rx, buf, sizeof buf, nullptr, nullptr) <= 0) break;
    }
  }
};

// Google Benchmark's figure is the mean, which carries the work that comes
// now and then (a heading search that finds its angle, a save); the median
// of the single frames is kept as a counter beside it.
void BM_FrameThroughPipeline(benchmark::State& state) {
  All_Frames(static_cast<int>(state.range(0)));
  Rig rig(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::vector<double> took;
  took.reserve(static_cast<size_t>(state.max_iterations));
  int since_drain = 0;
  for (auto _ : state) {
    const uint64_t t0 = monotonic_ns();
    if (!rig.Frame()) {
      state.SkipWithError("out of frames");
      break;
    }
    took.push_back(static_cast<double>(monotonic_ns() - t0) / 1000.0);
    if (++since_drain == 50) {
      state.PauseTiming();
      rig.Drain();
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  if (!took.empty()) {
    std::sort(took.begin(), took.end());
    state.counters["frame_p50_us"] = took[took.size() / 2];
    state.counters["frame_p99_us"] = took[took.size() * 99 / 100];
  }
  state.counters["calibrated"] = rig.m->state.calib_state;
}
BENCHMARK(BM_FrameThroughPipeline)
    ->ArgNames({"mag", "raw"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(20000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_PositionMessage(benchmark::State& state) {
  All_Frames(0);
  Rig rig(0);
  static char text[kMessageBufferSize];
  double counts[kSensors] = {2, 2, 1, 1, 1, 1, 1, 1, 2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Build_Position_JSON(rig.m.get(), text, counts));
  }
}
BENCHMARK(BM_PositionMessage)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RawDataMessage(benchmark::State& state) {
  All_Frames(0);
  Rig rig(0);
  static char text[kMessageBufferSize];
  S_VECT gyro[kSensors], accel[kSensors];
  double counts[kSensors] = {2, 2, 1, 1, 1, 1, 1, 1, 2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Build_Raw_Data_JSON(rig.m.get(), gyro, accel, counts, rig.m->sensor_quat, text));
  }
}
BENCHMARK(BM_RawDataMessage)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
