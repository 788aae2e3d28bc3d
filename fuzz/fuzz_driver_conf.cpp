// Driver configuration files: the input is read as a configuration file,
// first as a first load and then again as a reload into the same record,
// which must then hold only bounded texts and counts and numbers in range.
// The folder does not exist, so includes and scripts are never opened, and
// no engine is attached, so "qx5_config" reads no file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "conf_files.h"
#include "driver_conf.h"

namespace {

template <size_t N>
void check_text(const char (&t)[N]) {
  if (strnlen(t, N) >= N) __builtin_trap();
}

void check_gesture(const GESTURE_COND& g) {
  if (g.count < 0 || g.count > kGestureConditions) __builtin_trap();
  if (g.effect < -1 || g.effect > 255) __builtin_trap();
}

void check_conf(const DRIVER_CONF& c) {
  check_text(c.app_name);
  check_text(c.SerialNumber);
  check_text(c.IconPathDeviceAlertLow);
  check_text(c.skeleton_name);
  check_text(c.debug_device);
  check_text(c.debug_file);
  if (strlen(c.app_name) > static_cast<size_t>(kAppNameMax) && strcmp(c.app_name, "default") != 0) __builtin_trap();
  if (c.define_count < 0 || c.define_count > kDefineMax) __builtin_trap();
  if (c.hand < -1 || c.hand > 1) __builtin_trap();
  for (const BONE_CONF& b : c.bones) check_text(b.axis_code);
  for (const TRACKER_CONF& t : c.trackers) {
    check_text(t.device);
    check_text(t.axis_code);
  }
  for (const INPUT_SLOT& s : c.inputs) {
    check_text(s.name);
    check_text(s.script_path);
    if (s.type < kInputFree || s.type > kInputOutput) __builtin_trap();
    if (s.source < kSourceNone || s.source > kSourceLua) __builtin_trap();
    if (s.source == kSourceLua) __builtin_trap();  // no script can be read here
    check_gesture(s.on_gesture);
    check_gesture(s.off_gesture);
  }
  check_gesture(c.gesture_calibration);
  for (const HAPTIC_EFFECT& e : c.haptic_effects) {
    if (strnlen(e.pattern, sizeof e.pattern) > static_cast<size_t>(kHapticPatternMax)) __builtin_trap();
  }
  for (const HAPTIC_BIND& b : c.haptic_binds) {
    if (b.effect < -1 || b.effect > 255) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CONF_CONTEXT ctx;
  Init_Driver_Conf(ctx.conf.get(), 3);
  for (bool reload : {false, true}) {
    if (text.empty()) break;
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) break;
    Read_Conf_Lines(&ctx, f, "/nonexistent-qx5-folder/", reload, 0);
    fclose(f);
    check_conf(*ctx.conf);
  }
  if (!ctx.watched.empty()) __builtin_trap();
  return 0;
}
