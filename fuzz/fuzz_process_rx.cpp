// Glove frames as any link hands them over. The first input byte sets the
// instance up, the rest is one frame:
//   bits 0-1 link mode (0 radio, 1 USB, 2 COM port, 3 Bluetooth LE)
//   bit 2    left hand (else right)
//   bit 3    raw central records (else the quaternion form)
//   bits 4-5 wired device count 0, 3, 6 or 200, so device bytes name modules
//            outside 0..3 too
//   bit 6    calibration with a file (Process_Frame) or automatic
//   bit 7    every trace line, written to /dev/null
// One instance lives across inputs, as it does behind a real link. Every
// frame handed on must hold finite values and differences within the
// counters' reach; indexes that go astray inside the instance record show up
// under UBSan's bounds checks.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frame_codec.h"
#include "instance_records.h"
#include "motion_records.h"
#include "pipeline.h"

namespace {

void check_finite(const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) __builtin_trap();
  }
}
void check_gyro(const int32_t* v, int n, int32_t limit) {
  for (int i = 0; i < n; ++i) {
    if (v[i] > limit || v[i] < -limit) __builtin_trap();
  }
}

void check_frame(MOTION_DATA*, const SENSOR_FRAME* f, int) {
  check_finite(f->central_quat, 4);
  check_finite(f->central_lia, 3);
  check_finite(f->central_acc, 3);
  // 24-bit sums give differences within one wrap; 22-bit ones within half.
  check_gyro(f->central_gyro, 3, 1 << 24);
  for (const auto& g : f->finger_gyro) check_gyro(g, 3, 1 << 24);
  for (const ARM_SAMPLE& a : f->arm) {
    check_gyro(a.gyro, 3, 1 << 21);
    if (a.count > 100 || a.mag_status > 15 || a.aux_bits > 63 || a.seen > 1) __builtin_trap();
  }
  // Over the COM port the wrist's count stands in for the central one.
  if (f->central_count > 100 || f->valid > 1 || f->quat_form > 1) __builtin_trap();
  for (uint16_t c : f->finger_count) {
    if (c >= 32768) __builtin_trap();
  }
}

constexpr int32_t kWiredCounts[4] = {0, 3, 6, 200};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MOTION_DATA* motion = [] {
    Set_Frame_Observer(check_frame);
    return new MOTION_DATA();
  }();
  static FILE* null_log = fopen("/dev/null", "w");
  if (size == 0) return 0;

  INSTANCE_DATA* in = motion->instance;
  const uint8_t setup = data[0];
  in->link_mode = setup & 3;
  in->hand_sign = (setup & 4) ? -1 : 1;
  in->chip_kind[0] = (setup & 8) ? 1 : 0;
  in->wired_devices = kWiredCounts[(setup >> 4) & 3];
  in->save_calibration = (setup >> 6) & 1;
  in->log_stream = (setup & 0x80) ? null_log : nullptr;
  in->debug = (setup & 0x80) ? 9 : 0;

  process_rx(in, data + 1, static_cast<unsigned>(size - 1));

  if (in->drop_count < 0 || in->drop_count > 5) __builtin_trap();
  for (int32_t f : in->ir_ack) {
    if (f != 0 && f != 1) __builtin_trap();
  }
  // At most one past the largest device number a wired link names.
  if (in->modules < 0 || in->modules > kWiredCounts[3] + 1) __builtin_trap();
  // Module discovery runs only until the sequencer moves on; keep it going.
  in->phase = 0;
  return 0;
}
