#include "pipeline.h"

#include <atomic>

// The hand-off point between the frame codec and the per-frame processing.
// Until the processing chain (readings, gyro bias, fusion, calibration, hand
// model, messages) is built, a frame only goes to the observer; the chain
// replaces the bodies below and keeps the observer call at its start.

namespace {

std::atomic<FrameObserver> g_observer{nullptr};

void hand_to_observer(MOTION_DATA* m, const SENSOR_FRAME* f, int auto_mode) {
  FrameObserver fn = g_observer.load(std::memory_order_acquire);
  if (fn) fn(m, f, auto_mode);
}

}  // namespace

void Set_Frame_Observer(FrameObserver fn) { g_observer.store(fn, std::memory_order_release); }

int Process_Frame(MOTION_DATA* m, SENSOR_FRAME* f) {
  hand_to_observer(m, f, 0);
  return 0;
}

int Process_Frame_Auto(MOTION_DATA* m, SENSOR_FRAME* f) {
  hand_to_observer(m, f, 1);
  return 0;
}
