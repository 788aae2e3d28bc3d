// The VR runtime's frame with the plug-in: RunFrame for two controllers,
// each with its engine running on a thread of its own in link mode 2 and the
// simulated glove streaming 100 frames a second behind it on a
// pseudo-terminal, so engine threads take proc_mutex for their frames while
// the runtime's frames run. A controller is configured as a user would: a
// 31-bone skeleton fed by the hand's rotations, finger-bend and gesture
// inputs, a Lua input, a haptic output with a rule, the headset as tracker 0.
//
//  - BM_RunFrame: one RunFrame of the provider (copy of both engines'
//    output, both controllers' updates, the event queue) with the stand-in
//    runtime recording every call. Goal: at most 50 us.
//  - BM_RunFrameWithoutScripts: the same frame with the Lua inputs turned
//    off, so the scripts' share of a frame can be told apart.
//  - BM_HostFloor: the stand-in runtime's own part of a frame (the raw poses,
//    the battery writes, a pose and two skeleton updates per controller),
//    measured alone, so the plug-in's share can be told apart on a noisy
//    machine.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "clock.h"
#include "driver_locks.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "svr_driver/driver_rig.h"
#include "svr_driver/pty_glove.h"
#include "vorta_driver.h"
#include "vr_driver_host.h"

namespace {

struct Rig {
  Driver_Tree tree;
  glove_sim::HAND_SCENARIO script;
  std::unique_ptr<Pty_Glove> gloves[2];
  Vr_Driver_Host host;
  bool ok = false;

  Rig() {
    glove_sim::hand_scenario_demo(&script);
    Set_Driver_Library_Path(tree.Library().c_str());
    tree.Put(tree.Conf("in.lua"),
             "function _LUA_PROCESSING_(name, hand, dt)\n"
             "  local h = _G[hand]\n"
             "  local b = h and h.index.bend or 0\n"
             "  return 1, (b > 0.5) and 1 or 0, b, -1, ''\n"
             "end\n");
    for (int m = 0; m < 2; ++m) {
      const std::string link = tree.dir.path.string() + "/glove" + std::to_string(m);
      gloves[m] = std::make_unique<Pty_Glove>(link, &script);
      const std::string ini = tree.Conf("engine" + std::to_string(m) + ".ini");
      tree.Put(ini, "right\ncom " + link + "\ncaddr 127.0.0.1\ncport " + std::to_string(Free_Port()) +
                        "\nname bench\nmac c0:ff:ee:00:00:02\n");
      std::string conf = "SerialNumber bench" + std::to_string(m) + "\nhand right\nqx5_config " + ini +
                         "\nhmd_tracker 0\nskeleton /skeleton/hand/right /s /b\n"
                         "output /output/haptic 0\nhaptic_bind 0 0 1 127 10000 10007 0 100000\n"
                         "input /input/a/click bool finger_bend 1 0.3 0.7\n"
                         "input /input/b/click bool finger_bend 2 0.3 0.7\n"
                         "input /input/trigger/value float_1 finger_bend 1 0 1\n"
                         "input /input/grip/click bool gest_any -1 100000 3 0.5 3 4 0.5 3\n"
                         "input /input/fist/click bool gest_on_off all -1 0 3 1 3 4 1 3 | any -1 0 3 0 0.3\n"
                         "input /input/l/click bool lua in.lua\n";
      for (int b = 1; b < 31; ++b) {
        conf += "bone_src " + std::to_string(b) + " " + std::to_string(b < 16 ? 11 + b - 1 : 2 + b % 6) + " WXYZ 0\n";
      }
      tree.Put_Conf(m, conf);
    }
    host.Attach(Driver_Factory);
    if (host.Start() != 0) return;
    // Both engines deliver frames: their batteries reached the runtime.
    ok = Eventually(
        [&] {
          Frame(0);
          int known = 0;
          for (const VR_PROPERTY_WRITE& w : host.Property_Writes()) known += w.prop == vr::Prop_DeviceBatteryPercentage_Float;
          return known >= 2;
        },
        20000, 11);
  }
  ~Rig() {
    host.Stop();
    Set_Driver_Library_Path(nullptr);
  }
  // The headset moves a little every frame (a frozen pose is no pose).
  void Frame(int64_t n) {
    const float x = 0.001f * static_cast<float>(n % 50);
    host.Set_Raw_Pose(0, vr::HmdMatrix34_t{{{1, 0, 0, x}, {0, 1, 0, 1.6f}, {0, 0, 1, 0}}});
    host.Run_Frames(1);
  }
};

Rig* The_Rig() {
  static Rig* rig = new Rig();  // lives to the end: its threads must not meet a destroyed rig
  return rig;
}

void BM_RunFrame(benchmark::State& state) {
  Rig* rig = The_Rig();
  if (!rig->ok) {
    state.SkipWithError("the engines did not deliver frames");
    return;
  }
  int64_t n = 0;
  const uint64_t skipped = The_Vorta_Driver().skipped_copies.load();
  for (auto _ : state) rig->Frame(++n);
  state.counters["skipped_copies"] = static_cast<double>(The_Vorta_Driver().skipped_copies.load() - skipped);
}
BENCHMARK(BM_RunFrame)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Every Lua input of both controllers without its source, or with it again.
void Set_Scripts(bool on) {
  std::lock_guard<RecursiveLock> u(update_mutex);
  for (Vorta_Controller* c : The_Vorta_Driver().controllers) {
    if (!c) continue;
    for (INPUT_SLOT& s : c->conf()->inputs) {
      if (s.script_path[0]) s.source = on ? kSourceLua : kSourceNone;
    }
  }
}

void BM_RunFrameWithoutScripts(benchmark::State& state) {
  Rig* rig = The_Rig();
  if (!rig->ok) {
    state.SkipWithError("the engines did not deliver frames");
    return;
  }
  Set_Scripts(false);
  int64_t n = 0;
  for (auto _ : state) rig->Frame(++n);
  Set_Scripts(true);
}
BENCHMARK(BM_RunFrameWithoutScripts)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_HostFloor(benchmark::State& state) {
  Rig* rig = The_Rig();
  Vr_Driver_Host& h = rig->host;
  vr::TrackedDevicePose_t poses[32];
  vr::DriverPose_t pose{};
  vr::VRBoneTransform_t bones[31] = {};
  const float charge = 0.5f;
  const bool charging = false;
  int64_t n = 0;
  for (auto _ : state) {
    const float x = 0.001f * static_cast<float>(++n % 50);
    h.Set_Raw_Pose(0, vr::HmdMatrix34_t{{{1, 0, 0, x}, {0, 1, 0, 1.6f}, {0, 0, 1, 0}}});
    vr::VREvent_t e;
    h.PollNextEvent(&e, sizeof e);
    for (int c = 0; c < 2; ++c) {
      h.GetRawTrackedDevicePoses(0, poses, 32);
      vr::PropertyWrite_t w[2] = {
          {vr::Prop_DeviceIsCharging_Bool, vr::PropertyWrite_Set, {}, const_cast<bool*>(&charging), 1, vr::k_unBoolPropertyTag, {}},
          {vr::Prop_DeviceBatteryPercentage_Float, vr::PropertyWrite_Set, {}, const_cast<float*>(&charge), 4,
           vr::k_unFloatPropertyTag, {}}};
      h.WritePropertyBatch(100, &w[0], 1);
      h.WritePropertyBatch(100, &w[1], 1);
      h.TrackedDevicePoseUpdated(1 + c, pose, sizeof pose);
      h.UpdateSkeletonComponent(1, vr::VRSkeletalMotionRange_WithController, bones, 31);
      h.UpdateSkeletonComponent(1, vr::VRSkeletalMotionRange_WithoutController, bones, 31);
    }
  }
}
BENCHMARK(BM_HostFloor)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
