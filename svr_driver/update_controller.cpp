// One frame of a controller for the runtime: trackers, pose, battery,
// skeleton, inputs and the hand's frame work.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "clock.h"
#include "device_lookup.h"
#include "driver_locks.h"
#include "driver_log.h"
#include "hand_pose.h"
#include "lua_scripts.h"
#include "vorta_driver.h"
#include "vr_events.h"

namespace {

// Turns one controller's tracking, hand state and script results into what the runtime sees, in
// two halves around a script exchange. The first half refreshes trackers and queues script tables
// and calls; the second reads the results by their recorded positions, then sends pose, battery,
// inputs and skeleton. The exchange must run between them, with update_mutex held throughout, so
// the inputs still match their queued calls. Inputs remember the last value in their slot, which
// limits updates to changes and gives the two-threshold cases their memory.
constexpr double kChargingVolts = 4.4;

void update_bool(INPUT_SLOT& slot, bool value) {
  if (vr::IVRDriverInput* in = Driver_Input()) in->UpdateBooleanComponent(slot.component, value, 0);
  slot.last_bool = value ? 1 : 0;
}

// The comparison is made after narrowing to float, so a change too small for a float sends
// nothing. The value is remembered even when the runtime's input interface is not available.
void update_scalar(INPUT_SLOT& slot, double value) {
  const float f = static_cast<float>(value);
  if (f == slot.last_scalar) return;
  if (vr::IVRDriverInput* in = Driver_Input()) in->UpdateScalarComponent(slot.component, f, 0);
  slot.last_scalar = f;
}

void lua_input(Vorta_Controller* c, int index, const LUA_RESULT& given) {
  DRIVER_CONF* conf = c->conf();
  INPUT_SLOT& slot = conf->inputs[index];
  if (given.refused) {
    // With the source gone, the next frame queues no call for this slot, and the component keeps
    // its last value.
    slot.source = kSourceNone;
    return;
  }
  const LUA_RESULT r = Take_Lua_Result(conf, index, given);
  if (!r.apply) return;
  // The two gestures get opposite states: a result of 1 counts as held for the on gesture and
  // released for the off gesture. This and the effects come before the type is looked at, so they
  // also apply to slots without a boolean or scalar component.
  Check_Hold_Time(&slot.on_gesture, r.value);
  Check_Hold_Time(&slot.off_gesture, !r.value);
  slot.on_gesture.effect = r.effect;
  slot.off_gesture.effect = r.effect;
  if (slot.type == kInputBool) {
    if (r.value != slot.last_bool) {
      Driver_Log("change bool value to %d for %s (%f)\n", r.value, slot.name, 0.0);
      if (vr::IVRDriverInput* in = Driver_Input()) in->UpdateBooleanComponent(slot.component, r.value != 0, 0);
      slot.last_bool = static_cast<uint8_t>(r.value);
    }
  } else if (slot.type == kInputFloat1 || slot.type == kInputFloat2) {
    update_scalar(slot, r.scalar);
  }
}

void bool_input(HAND_STATE* hand, INPUT_SLOT& slot, const double bends[6]) {
  double scalar = 0;
  switch (slot.source) {
    case kSourceGesture: {
      const bool held = Check_Gesture(hand, &slot.on_gesture, &scalar);
      if (held != (slot.last_bool != 0)) {
        Driver_Log("change bool/gest value to %d for %s (%f)\n", held ? 1 : 0, slot.name, scalar);
        update_bool(slot, held);
      }
      break;
    }
    case kSourceGestureOnOff: {
      double off_scalar = 0;
      // Both gestures are checked every frame, whatever the current state. Afterwards the slot
      // acts as a latch: on sets it, and off clears it only while on is not held, so on wins when
      // both are.
      const bool on = Check_Gesture(hand, &slot.on_gesture, &scalar);
      const bool off = Check_Gesture(hand, &slot.off_gesture, &off_scalar);
      if (slot.last_bool == 0 && on) {
        Driver_Log("change bool value to TRUE for %s (%f)\n", slot.name, scalar);
        update_bool(slot, true);
      } else if (slot.last_bool == 1 && !on && off) {
        Driver_Log("change bool value to FALSE for %s (%f)\n", slot.name, off_scalar);
        update_bool(slot, false);
      }
      break;
    }
    case kSourceFingerBend: {
      if (slot.index < 0 || slot.index > 5) break;
      const double v = bends[slot.index];
      const float hi = static_cast<float>(std::max(slot.low, slot.high));
      const float lo = static_cast<float>(std::min(slot.low, slot.high));
      // Two thresholds with memory: between them the last value stays, so a finger resting near
      // one limit does not flicker. With low 0.25 and high 0.75, a bend above 0.75 gives true,
      // below 0.25 false, and 0.5 changes nothing. With the limits swapped, above 0.75 gives false
      // and below 0.25 true. Equal limits act like swapped ones.
      bool value = slot.last_bool != 0;
      if (v > hi) value = slot.high > slot.low;
      if (v < lo) value = !(slot.high > slot.low);
      if (value != (slot.last_bool != 0)) {
        Driver_Log("change bool/bend value to %d for %s (%f)\n", value ? 1 : 0, slot.name, v);
        update_bool(slot, value);
      }
      break;
    }
    case kSourceThumbstickTouch:
    case kSourceThumbstickClick: {
      // Any state other than 0 or 1 leaves the input at its last value. Touch and click are
      // treated alike here.
      if (hand->thumbstick_state != 0 && hand->thumbstick_state != 1) break;
      const bool value = hand->thumbstick_state == 1;
      if (value != (slot.last_bool != 0)) {
        Driver_Log("change bool value to %d for %s\n", value ? 1 : 0, slot.name);
        update_bool(slot, value);
      }
      break;
    }
    default:
      break;
  }
}

void scalar_input(HAND_STATE* hand, INPUT_SLOT& slot, const double bends[6]) {
  const bool two_sided = slot.type == kInputFloat2;
  switch (slot.source) {
    case kSourceGesture: {
      double s = 0;
      const bool held = Check_Gesture(hand, &slot.on_gesture, &s);
      if (two_sided) s = (s - 0.5) * 2;
      // A gesture that is not held gives 0 even for a two-sided input, where the mapping alone
      // would turn a scalar of 0 into -1.
      update_scalar(slot, held ? s : 0);
      break;
    }
    case kSourceThumbstickX:
    case kSourceThumbstickY: {
      const double v = slot.source == kSourceThumbstickX ? hand->thumbstick_x : hand->thumbstick_y;
      update_scalar(slot, hand->thumbstick_state >= 1 ? v : 0);
      break;
    }
    case kSourceFingerBend: {
      if (slot.index < 0 || slot.index > 5) break;
      // Ordering the limits first allows them to be configured either way round; std::clamp needs
      // its lower bound not above its upper one.
      const float lo = static_cast<float>(std::min(slot.low, slot.high));
      const float hi = static_cast<float>(std::max(slot.low, slot.high));
      // Clamped first: beyond its limits the input saturates.
      const double v = std::clamp(bends[slot.index], static_cast<double>(lo), static_cast<double>(hi));
      double s = 0;
      // Equal limits would divide by zero, so s stays 0, which a two-sided input reports as -1.
      // Otherwise, with limits 0.25 and 0.75, a bend of 0.375 gives 0.25, or -0.5 two-sided; with
      // low and high swapped it gives 0.75, or 0.5 two-sided.
      if (lo != hi) {
        s = (v - lo) / (hi - lo);
        if (slot.low > slot.high) s = 1 - s;
      }
      if (two_sided) s = (s - 0.5) * 2;
      update_scalar(slot, s);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void Update_Controller_Begin(Vorta_Controller* c, SCRIPT_EXCHANGE* ex, CONTROLLER_CALLS* calls) {
  std::lock_guard<RecursiveLock> lock(update_mutex);
  // Controllers share one exchange, so the position of this controller's first call is noted
  // before it adds any: if an earlier one queued two calls, first is 2. These fields are set
  // before the return for a missing hand, leaving a valid empty record.
  calls->first = static_cast<int>(ex->calls.size());
  calls->count = 0;
  calls->hand_table = false;
  HAND_STATE* hand = c->hand;
  if (!hand) return;
  DRIVER_CONF* conf = c->conf();
  DRIVER_INTERFACES& vr_if = Driver_Interfaces();
  vr::IVRProperties* props = vr_if.properties;

  vr::TrackedDevicePose_t poses[vr::k_unMaxTrackedDeviceCount] = {};
  if (vr_if.host) vr_if.host->GetRawTrackedDevicePoses(0, poses, vr::k_unMaxTrackedDeviceCount);
  for (TRACKER_CONF& t : conf->trackers) Update_Tracker_Pose(conf, props, poses, &t);

  const int debug_device = Find_Device_Index(conf, props, conf->debug_device);
  if (hand->lua_table_new) {
    ex->tables.push_back(hand->lua_table);
    // Cleared on queuing, and set again in the second half if the exchange did not take the
    // tables; hand_table remembers that this frame queued one.
    hand->lua_table_new = false;
    calls->hand_table = true;
  }
  // Comes after the tracker update above, so the scripts get this frame's pose, and only when that
  // tracker is valid.
  if (conf->trackers[0].valid) ex->tables.push_back(Lua_Hmd_Table(&conf->trackers[0]));
  if (debug_device >= 0) {
    const vr::HmdMatrix34_t& m = poses[debug_device].mDeviceToAbsoluteTracking;
    double q[4];
    Matrix_To_Quat(m, q);
    c->debug_rotation = S_QUAT{q[0], q[1], q[2], q[3]};
    const double p[3] = {m.m[0][3] + conf->debug_device_offset[0], m.m[1][3] + conf->debug_device_offset[1],
                         m.m[2][3] + conf->debug_device_offset[2]};
    Driver_Log("debug %8.5lf %8.5lf %8.5lf  %8.5lf %8.5lf %8.5lf %8.5lf\n", p[0], p[1], p[2], q[0], q[1], q[2],
               q[3]);
    if (conf->debug_device_mode == 0) conf->palm_vector.set(p[0], p[1], p[2]);
  }

  // A script runs every frame whatever its component: its gestures and
  // effects count even when the slot's type was not understood.
  const int64_t now = static_cast<int64_t>(microtime());
  for (int i = 0; i < kInputSlots; ++i) {
    if (conf->inputs[i].source != kSourceLua) continue;
    // Slots are recorded in ascending order, which the second half relies on to pair results with
    // slots in a single pass.
    calls->slot[calls->count++] = static_cast<int8_t>(i);
    Add_Lua_Call(ex, conf, i, now);
  }
}

void Update_Controller_End(Vorta_Controller* c, SCRIPT_EXCHANGE* ex, const CONTROLLER_CALLS& calls) {
  std::lock_guard<RecursiveLock> lock(update_mutex);
  HAND_STATE* hand = c->hand;
  if (!hand) return;
  // A hand table the exchange did not take goes with the next one.
  if (!ex->tables_taken && calls.hand_table) hand->lua_table_new = true;
  DRIVER_CONF* conf = c->conf();
  DRIVER_INTERFACES& vr_if = Driver_Interfaces();
  vr::IVRProperties* props = vr_if.properties;
  char debug_text[1000] = {};

  vr::DriverPose_t pose{};
  // Quaternions here have w first, so 1, 0, 0, 0 is no rotation; the zeros of the initialised
  // struct would not be a rotation at all.
  pose.qWorldFromDriverRotation = {1, 0, 0, 0};
  pose.qDriverFromHeadRotation = {1, 0, 0, 0};
  pose.qRotation = {1, 0, 0, 0};
  pose.result = vr::TrackingResult_Running_OK;
  double rotation[4] = {1, 0, 0, 0};
  const bool valid = Compute_Driver_Pose(hand, rotation, pose.vecPosition, pose.vecVelocity, &pose.poseTimeOffset);
  pose.qRotation = {rotation[0], rotation[1], rotation[2], rotation[3]};
  pose.poseIsValid = valid;
  // An invalid pose also reports the device as disconnected.
  pose.deviceIsConnected = valid;
  if (debug_text[0]) Driver_Log("%s", debug_text);
  c->pose = pose;

  // The charge only once the glove has reported one: an unknown battery is
  // never shown as a negative charge.
  const bool charging = hand->power_voltage > kChargingVolts;
  vr::PropertyWrite_t battery[2] = {
      {vr::Prop_DeviceIsCharging_Bool, vr::PropertyWrite_Set, {}, const_cast<bool*>(&charging), 1,
       vr::k_unBoolPropertyTag, {}},
      {vr::Prop_DeviceBatteryPercentage_Float, vr::PropertyWrite_Set, {}, nullptr, 4, vr::k_unFloatPropertyTag, {}}};
  float fraction = 0;
  // The entry points at fraction, so Battery_Fraction fills the value just before the write. The
  // two entries are written separately because the charging flag goes out every frame but the
  // percentage only when it is known.
  battery[1].pvBuffer = &fraction;
  if (props) {
    props->WritePropertyBatch(c->container, &battery[0], 1);
    if (Battery_Fraction(hand, &fraction)) props->WritePropertyBatch(c->container, &battery[1], 1);
  }

  double bones[kSkeletonBones][kBoneFields] = {};
  double clamped[6] = {}, bends[6] = {}, second[6] = {};
  // Must run before the input loop, which reads the finger bends computed here.
  Compute_Skeleton(hand, clamped, bends, second, bones, &c->debug_rotation);
  for (int n = 0; n < kSkeletonBones; ++n) {
    if (conf->bones[n].debug_text[0]) Driver_Log("%s", conf->bones[n].debug_text);
  }

  int next_call = 0;
  for (int i = 0; i < kInputSlots; ++i) {
    INPUT_SLOT& slot = conf->inputs[i];
    // Matching goes by the recorded list, not by the slot's source. With calls for slots 2 and 5,
    // slot 2 reads the result at first and slot 5 the one at first + 1.
    if (next_call < calls.count && calls.slot[next_call] == i) {
      lua_input(c, i, ex->calls[static_cast<size_t>(calls.first + next_call)].result);
      ++next_call;
    } else if (slot.source == kSourceLua) {
      // A script slot without a call in this exchange has no result to apply and keeps its last
      // value.
      continue;
    } else if (slot.type == kInputFree || slot.type == kInputOutput) {
      continue;
    } else if (slot.type == kInputBool) {
      bool_input(hand, slot, bends);
    } else {
      scalar_input(hand, slot, bends);
    }
  }

  vr::VRBoneTransform_t transforms[kSkeletonBones];
  for (int n = 0; n < kSkeletonBones; ++n) {
    const double* b = bones[n];
    transforms[n].position = {{static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]),
                               static_cast<float>(b[3])}};
    transforms[n].orientation = {static_cast<float>(b[4]), static_cast<float>(b[5]), static_cast<float>(b[6]),
                                 static_cast<float>(b[7])};
  }

  Hand_State_Frame(hand, debug_text, c->engine);
  if (vr_if.host) vr_if.host->TrackedDevicePoseUpdated(c->object_id, c->pose, sizeof c->pose);
  if (conf->skeleton_component != 0) {
    if (vr::IVRDriverInput* in = Driver_Input()) {
      // Both motion ranges get the same bones, so the hand looks the same whichever one an
      // application asks for.
      in->UpdateSkeletonComponent(conf->skeleton_component, vr::VRSkeletalMotionRange_WithController, transforms,
                                  kSkeletonBones);
      in->UpdateSkeletonComponent(conf->skeleton_component, vr::VRSkeletalMotionRange_WithoutController,
                                  transforms, kSkeletonBones);
    }
  }
  if (debug_text[0]) Driver_Log("%s", debug_text);
}

void Update_Controller(Vorta_Controller* c, int64_t wait_ns) {
  // The lock is recursive, so both halves can take it again. It is held through the wait too, so a
  // long wait_ns keeps other users of update_mutex waiting as long.
  std::lock_guard<RecursiveLock> lock(update_mutex);
  SCRIPT_EXCHANGE ex;
  CONTROLLER_CALLS calls;
  Update_Controller_Begin(c, &ex, &calls);
  Run_Script_Exchange(&ex, wait_ns);
  Update_Controller_End(c, &ex, calls);
}
