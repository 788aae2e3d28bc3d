// One glove frame end to end, with a UDP client on the loopback address
// taking what it asked for:
//  - BM_FrameThroughPipeline: process_rx on the radio dongle's frame of the
//    simulated glove (nine sensors in one frame), the whole per-frame
//    pipeline and both messages, the instance calibrated from a file; the
//    magnetic heading drift off and on ("mag"), raw_data taken or not.
//  - BM_GloveFrameLinkMode2: a glove frame as the wired device sends it to
//    the direct COM port: one "BRX" block a record (central, six fingers,
//    battery, wrist, shoulder), read from one buffer by the device line
//    reader and each handed to process_rx, so the pipeline and the position
//    message run once a block, as the live program does (automatic
//    calibration). With "client" 0 nobody takes the messages.
//  - the position and raw_data messages alone.
// Each frame's figure is the time of one glove frame; the median and the
// 99th percentile of the single frames are kept as counters beside Google
// Benchmark's mean, and beside them the same two figures of a fixed piece of
// arithmetic as long as the median frame, timed as often right after
// (floor_p50_us, floor_p99_us): how far this machine, now, stretches the tail
// of work that never varies.
//
// The frames are made before timing (the simulated glove moves through its
// script; the clock is the settable one, 5 ms a frame). Five repetitions
// unless the command line says otherwise (--benchmark_repetitions).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_service.h"
#include "clock.h"
#include "dongle_protocol.h"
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

struct Frames {
  std::vector<uint8_t> bytes;
  std::vector<size_t> start;
};

// The wired device's chain: hand module at the top (3), shoulder at 0.
constexpr int kWiredDevices = 3;

// One frame's bytes: the radio frame, or the wired device's "BRX" blocks.
int Frame_Bytes(GLOVE_SIM* sim, bool wired, uint8_t* buf, int cap) {
  if (!wired) return glove_radio_frame(sim, buf, cap);
  GLOVE_RECORD rec[10];
  int count = glove_hand_records(sim, rec, 8);
  count += glove_arm_record(sim, 0, &rec[count]);
  count += glove_arm_record(sim, 1, &rec[count]);
  int len = 0;
  for (int r = 0; r < count; ++r) {
    len += frame_brx_block(rec[r], kWiredDevices - rec[r].module, buf + len, cap - len);
  }
  return len;
}

Frames Make_Frames(int count, int mag, bool wired) {
  Frames out;
  const GLOVE_CONFIG cfg = Glove(mag);
  auto sim = std::make_unique<GLOVE_SIM>();
  glove_sim_init(sim.get(), cfg, nullptr);
  for (int step = 1; step <= count; ++step) {
    glove_sim_advance(sim.get(), step * kFrameMs / 1000.0);
    uint8_t buf[2048];
    const int len = Frame_Bytes(sim.get(), wired, buf, static_cast<int>(sizeof buf));
    out.start.push_back(out.bytes.size());
    out.bytes.insert(out.bytes.end(), buf, buf + len);
  }
  out.start.push_back(out.bytes.size());
  return out;
}

const Frames& All_Frames(int mag, bool wired = false) {
  static const Frames plain = Make_Frames(kWarmFrames + 30000, 0, false);
  static const Frames raw = Make_Frames(kWarmFrames + 30000, 1, false);
  static const Frames blocks = Make_Frames(kWarmFrames + 30000, 0, true);
  return wired ? blocks : mag ? raw : plain;
}

// The port as the line reader sees it: each read brings what the device
// wrote since the last one, here one glove frame's blocks.
struct FrameSource {
  const uint8_t* data = nullptr;
  int left = 0;
  static int read(DONGLE_STREAM* s, uint8_t* buf, int cap, int) {
    auto* src = static_cast<FrameSource*>(s->ctx);
    const int n = std::min(cap, src->left);
    memcpy(buf, src->data, static_cast<size_t>(n));
    src->data += n;
    src->left -= n;
    return n;
  }
};

struct Rig {
  std::unique_ptr<MOTION_DATA> m = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = m->instance;
  int rx = -1;
  size_t next = 0;
  char dir[64] = "/tmp/qx5_bench_pipeline_XXXXXX";

  int mag_on = 0;
  bool wired = false;
  FrameSource source;
  DONGLE_STREAM stream;
  long frames = 0;
  long blocks = 0;

  explicit Rig(int mag, bool raw = true, bool wired_link = false, bool client = true)
      : mag_on(mag), wired(wired_link) {
    clock_use_fake(kStart);
    Set_Up_For_Glove(inst, Glove(mag));
    inst->mag = static_cast<uint8_t>(mag);
    // The live program's defaults on the direct COM port: automatic
    // calibration; the radio frames calibrate from a file.
    inst->save_calibration = wired ? 0 : 1;
    if (wired) {
      inst->link_mode = 2;
      inst->wired_devices = kWiredDevices;
    }
    stream.read = FrameSource::read;
    stream.ctx = &source;
    if (mkdtemp(dir)) format_text(inst->calibration_path, sizeof inst->calibration_path, "%s/", dir);
    inst->udp_socket = net_socket(kSockUdp);
    rx = net_socket(kSockUdp);
    net_bind(inst->udp_socket, net_loopback(), 0);
    net_bind(rx, net_loopback(), 0);
    inst->output = &kClientServiceOutput;
    const int c = client ? Add_Client(inst, inst->udp_socket, net_loopback(), net_local_port(rx)) : -1;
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
    const Frames& f = All_Frames(mag_on, wired);
    if (next + 1 >= f.start.size()) return false;
    clock_advance_ms(kFrameMs);
    const uint8_t* bytes = f.bytes.data() + f.start[next];
    const int len = static_cast<int>(f.start[next + 1] - f.start[next]);
    ++next;
    ++frames;
    if (!wired) {
      process_rx(inst, bytes, static_cast<unsigned>(len));
      return true;
    }
    // As the COM link's read loop: a line, the block behind it, the record
    // to the frame codec; until the port has nothing more.
    source.data = bytes;
    source.left = len;
    char line[kDongleLineMax + 1];
    uint8_t record[1024];
    while (dongle_read_line(&stream, line, sizeof line, 0) > 0) {
      const int r = dongle_read_brx_record(&stream, line, record, sizeof record);
      if (r <= 0) continue;
      process_rx(inst, record, static_cast<unsigned>(r));
      ++blocks;
    }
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

struct Spread {
  double p50 = 0;
  double p99 = 0;
};

// A fixed chain of arithmetic, the same work every time.
double Fixed_Work(long steps) {
  double x = 1;
  for (long i = 0; i < steps; ++i) x = x * 1.0000001 + 1e-9;
  return x;
}

// What the machine does to a piece of work as long as the median frame,
// timed as many times as the frames: the interruptions and the neighbours'
// load stretch some of them, and the frames' 99th percentile can come no
// nearer its median than this work's does here and now.
Spread Work_Floor(double target_us, size_t count) {
  long steps = 1000;
  for (int round = 0; round < 8; ++round) {
    double best = 1e30;
    for (int i = 0; i < 20; ++i) {
      const uint64_t t0 = monotonic_ns();
      benchmark::DoNotOptimize(Fixed_Work(steps));
      best = std::min(best, static_cast<double>(monotonic_ns() - t0) / 1000.0);
    }
    if (best <= 0) break;
    steps = std::max(1L, static_cast<long>(static_cast<double>(steps) * target_us / best));
  }
  std::vector<double> took;
  took.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t t0 = monotonic_ns();
    benchmark::DoNotOptimize(Fixed_Work(steps));
    took.push_back(static_cast<double>(monotonic_ns() - t0) / 1000.0);
  }
  std::sort(took.begin(), took.end());
  return Spread{took[took.size() / 2], took[took.size() * 99 / 100]};
}

// Google Benchmark's figure is the mean, which carries the work that comes
// now and then (a heading search that finds its angle, a save); the median
// of the single frames is kept as a counter beside it.
void Time_Frames(benchmark::State& state, Rig& rig) {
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
    const double p50 = took[took.size() / 2];
    state.counters["frame_p50_us"] = p50;
    state.counters["frame_p99_us"] = took[took.size() * 99 / 100];
    const Spread floor = Work_Floor(p50, took.size());
    state.counters["floor_p50_us"] = floor.p50;
    state.counters["floor_p99_us"] = floor.p99;
  }
  state.counters["calibrated"] = rig.m->state.calib_state;
}

void BM_FrameThroughPipeline(benchmark::State& state) {
  All_Frames(static_cast<int>(state.range(0)));
  Rig rig(static_cast<int>(state.range(0)), state.range(1) != 0);
  Time_Frames(state, rig);
}
BENCHMARK(BM_FrameThroughPipeline)
    ->ArgNames({"mag", "raw"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(20000);

void BM_GloveFrameLinkMode2(benchmark::State& state) {
  All_Frames(0, true);
  Rig rig(0, false, true, state.range(0) != 0);
  const long frames = rig.frames, blocks = rig.blocks;
  Time_Frames(state, rig);
  const long timed = rig.frames - frames;
  if (timed > 0) state.counters["blocks_per_frame"] = static_cast<double>(rig.blocks - blocks) / timed;
}
BENCHMARK(BM_GloveFrameLinkMode2)->ArgNames({"client"})->Arg(1)->Arg(0)->Iterations(20000);

void BM_PositionMessage(benchmark::State& state) {
  All_Frames(0);
  Rig rig(0);
  static char text[kMessageBufferSize];
  double counts[kSensors] = {2, 2, 1, 1, 1, 1, 1, 1, 2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(Build_Position_JSON(rig.m.get(), text, counts));
  }
}
BENCHMARK(BM_PositionMessage);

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
BENCHMARK(BM_RawDataMessage);

}  // namespace

// Five repetitions, aggregates only, unless the command line sets them.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool reps = false, aggregates = false;
  for (int i = 1; i < argc; ++i) {
    reps = reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    aggregates = aggregates || strncmp(argv[i], "--benchmark_report_aggregates_only", 34) == 0;
  }
  static char kReps[] = "--benchmark_repetitions=5";
  static char kAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!reps) args.push_back(kReps);
  if (!reps && !aggregates) args.push_back(kAggregates);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
