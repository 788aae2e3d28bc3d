// The radio dongle through the USB backend of the ftdi seam: the real
// libftdi1 over the libusb stand-in (tools/usb_chip), a chip that sends at
// its baud rate and latency timer, the simulated dongle on its line.
//
// BM_RbFrames: "RB" exchanges as a slot's session runs them (purge, the
// command line, the length-prefixed frame), frames a second, beside the
// ceiling the chip's line sets for the same bytes (command and frame at the
// baud rate, nothing else) computed from the frames that came.
// BM_LongAnswer: a text answer of many lines (a scan heard by 40 gloves)
// read as the session reads it, beside the time its bytes take on the line.
// BM_IdleReaderCpu: the process's CPU while a dongle sits open and silent,
// its reader taking the chip's status packet every latency period; the
// floor is the same process with no chip open, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "clock.h"
#include "device_io.h"
#include "device_session.h"
#include "device_slots.h"
#include "ftdi.h"
#include "support/chip_dongle.h"
#include "usb_chip.h"

namespace {

// The dongle open in slot 0 at the given latency timer and baud rate,
// identified as the session identifies it, a glove connected (of gloves in
// range).
struct Chip_Slot {
  Chip_Dongle dongle;
  bool ok = false;
  Chip_Slot(int latency_ms, int baud, int gloves = 1) : dongle(gloves) {
    Init_Device_Slots();
    ftdev_use_sim(false);
    usb_chip_clear();
    dongle.Plug();
    lock();
    device_slots[0].ftdi_index = 0;
    unlock();
    const int h = Open_FTDI_Device(0);
    if (h < 0 || Set_Line(h, latency_ms, baud) != kFtdiOk) return;
    device_slots[0].ftdi_handle = h;
    // As the session starts it: the dongle's echo off, or every answer would
    // begin with the command.
    if (!Identify_Device(0)) return;
    static char connect[] = "CONNECT C0:FF:EE:00:00:10";
    Execute_Slot_Request(0, reinterpret_cast<uint8_t*>(connect), sizeof connect - 1, -1, 0, 0);
    ok = true;
  }
  ~Chip_Slot() {
    ftdev_close(&device_slots[0].ftdi_handle);
    Init_Device_Slots();
    usb_chip_clear();
  }
};

void BM_RbFrames(benchmark::State& state) {
  const int latency = static_cast<int>(state.range(0));
  const int baud = static_cast<int>(state.range(1));
  Chip_Slot rig(latency, baud);
  if (!rig.ok) {
    state.SkipWithError("the dongle did not open");
    return;
  }
  static const char kCommand[] = "RB 0";
  uint8_t frame[300];
  int64_t frames = 0, bytes = 0, missed = 0;
  for (auto _ : state) {
    Purge_Device(0);
    Write_Device_Command(0, kCommand, nullptr, 0);
    const int n = Read_Device_Frame(0, frame, 0, sizeof frame);
    if (n > 0) {
      ++frames;
      bytes += n;
    } else {
      ++missed;
    }
  }
  const double per_frame = frames ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
  const double line_bytes = per_frame + sizeof kCommand;  // the command and its CR
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frame_bytes"] = per_frame;
  state.counters["line_ceiling_per_s"] = line_bytes > 0 ? baud / 10.0 / line_bytes : 0;
  state.counters["missed"] = static_cast<double>(missed);
  const USB_CHIP_STATE s = usb_chip_state(rig.dongle.chip);
  state.counters["timeouts_with_data"] = static_cast<double>(s.in_timeouts_with_data);
}
BENCHMARK(BM_RbFrames)
    ->Args({1, 2000000})
    ->Args({16, 2000000})
    ->Args({1, 921600})
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

double process_cpu_s();

// A scan's answer lines from 40 gloves (about 4.9 kB) read as the session
// reads them, line by line: bytes a second beside the line's own rate, the
// reader's transfers per kilobyte and the process's CPU per kilobyte. Args:
// latency timer, baud rate.
void BM_LongAnswer(benchmark::State& state) {
  const int latency = static_cast<int>(state.range(0));
  const int baud = static_cast<int>(state.range(1));
  Chip_Slot rig(latency, baud, 40);
  if (!rig.ok) {
    state.SkipWithError("the dongle did not open");
    return;
  }
  char line[kDeviceLineMax + 1];
  int64_t bytes = 0, whole = 0;
  const uint64_t transfers0 = usb_chip_state(rig.dongle.chip).in_transfers;
  const double cpu0 = process_cpu_s();
  double line_s = 0;
  for (auto _ : state) {
    Purge_Device(0);
    rig.dongle.Forget_Sent();
    Write_Device_Line(0, "SCAN 37 10");
    int64_t got = 0;
    int r = 0;
    while ((r = Read_Device_Line(0, line, kAnswerLineMs)) > 0) {
      got += r + 2;  // and its CR LF
      if (strcmp(line, "OK") == 0) break;
    }
    const int64_t sent = static_cast<int64_t>(rig.dongle.Sent().size());
    whole += got == sent ? 1 : 0;
    bytes += got;
    line_s += static_cast<double>(sent) * 10.0 / baud;
  }
  const double kb = static_cast<double>(bytes) / 1000.0;
  const double transfers = static_cast<double>(usb_chip_state(rig.dongle.chip).in_transfers - transfers0);
  state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.counters["line_s_per_answer"] = line_s / static_cast<double>(state.iterations());
  state.counters["transfers_per_kb"] = kb > 0 ? transfers / kb : 0;
  state.counters["cpu_ms_per_kb"] = kb > 0 ? 1000.0 * (process_cpu_s() - cpu0) / kb : 0;
  state.counters["whole"] = static_cast<double>(whole) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongAnswer)
    ->Args({1, 2000000})
    ->Args({16, 2000000})
    ->Args({16, 39000})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Argument: the latency timer, 0 for no chip open (the floor).
void BM_IdleReaderCpu(benchmark::State& state) {
  const int latency = static_cast<int>(state.range(0));
  std::unique_ptr<Chip_Slot> rig;
  if (latency > 0) {
    rig = std::make_unique<Chip_Slot>(latency, 2000000);
    if (!rig->ok) {
      state.SkipWithError("the dongle did not open");
      return;
    }
  }
  double cpu = 0, wall = 0;
  uint64_t transfers = 0;
  const uint64_t transfers0 = rig ? usb_chip_state(rig->dongle.chip).in_transfers : 0;
  for (auto _ : state) {
    const double c0 = process_cpu_s();
    const uint64_t t0 = monotonic_us();
    real_sleep_ms(1000);
    wall += static_cast<double>(monotonic_us() - t0) / 1e6;
    cpu += process_cpu_s() - c0;
  }
  if (rig) transfers = usb_chip_state(rig->dongle.chip).in_transfers - transfers0;
  state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["transfers_per_s"] = wall > 0 ? static_cast<double>(transfers) / wall : 0;
}
BENCHMARK(BM_IdleReaderCpu)->Arg(0)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
