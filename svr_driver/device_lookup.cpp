/*
 * Turns the text that names a device into a runtime index, then refreshes a tracker record from
 * the pose at that index. The index is looked up anew on every refresh and not kept, so a name
 * follows its device if the runtime numbers it differently. The tracker's stored position carries
 * over between refreshes, because the freeze and jump tests compare the new pose with it.
 */
#include "device_lookup.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "driver_log.h"
#include "like_mask.h"
#include "vr_events.h"

namespace {

constexpr int kDevices = static_cast<int>(vr::k_unMaxTrackedDeviceCount);
constexpr int64_t kDumpDelaySeconds = 10;
constexpr double kTrackerJumpMetres = 0.1;

struct DEVICE_NAMES {
  char model[kConfTextSize] = {};
  char render_model[kConfTextSize] = {};
  char serial[kConfTextSize] = {};
  char controller_type[kConfTextSize] = {};
};

void read_names(vr::IVRProperties* props, int index, DEVICE_NAMES* n) {
  if (!props) return;
  const vr::PropertyContainerHandle_t c = props->TrackedDeviceToPropertyContainer(index);
  char* buffers[4] = {n->model, n->render_model, n->serial, n->controller_type};
  const vr::ETrackedDeviceProperty ids[4] = {vr::Prop_ModelNumber_String, vr::Prop_RenderModelName_String,
                                             vr::Prop_SerialNumber_String, vr::Prop_ControllerType_String};
  vr::PropertyRead_t batch[4];
  for (int k = 0; k < 4; ++k) {
    // The runtime is offered one byte less than the buffer holds, which keeps the last byte for
    // the NUL.
    batch[k] = vr::PropertyRead_t{ids[k], buffers[k], kConfTextSize - 1, vr::k_unStringPropertyTag, 0, {}};
  }
  props->ReadPropertyBatch(c, batch, 4);
  // Whatever the runtime wrote, each text ends inside its buffer.
  for (char* b : buffers) b[kConfTextSize - 1] = 0;
}

}  // namespace

int Find_Device_Index(DRIVER_CONF* conf, vr::IVRProperties* props, const char* device) {
  // A creation time of 0 marks the dump as done, so it happens once.
  if (conf->creation_time != 0 && wall_seconds() > conf->creation_time + kDumpDelaySeconds) {
    for (int i = 0; i < kDevices; ++i) {
      DEVICE_NAMES n;
      read_names(props, i, &n);
      Driver_Log("device_info %d : %s : %s : %s : %s\n", i, n.model, n.render_model, n.serial,
                 n.controller_type);
    }
    conf->creation_time = 0;
  }
  if (!device || !device[0]) return -1;
  if (isdigit(static_cast<unsigned char>(device[0]))) {
    // Parsing stops at the first non-digit, so "3abc" gives 3; "40" is past the last index and
    // gives -1.
    const long i = strtol(device, nullptr, 10);
    return i < kDevices ? static_cast<int>(i) : -1;
  }
  int found = -1;
  for (int i = 0; i < kDevices; ++i) {
    DEVICE_NAMES n;
    read_names(props, i, &n);
    // The check against the controller's own model guards the render model test alone; a serial
    // number or controller type can still match by mask.
    if ((strcmp(n.render_model, device) == 0 && strcmp(device, conf->RenderModelName) != 0) ||
        Check_Like_Mask(device, n.serial) || Check_Like_Mask(device, n.controller_type)) {
      found = i;
    }
  }
  return found;
}

void Update_Tracker_Pose(DRIVER_CONF* conf, vr::IVRProperties* props,
                         const vr::TrackedDevicePose_t* poses, TRACKER_CONF* t) {
  const int i = Find_Device_Index(conf, props, t->device);
  // Position, rotation and last_good_time keep their values from the last refresh that found the
  // device.
  if (i < 0) {
    t->valid = 0;
    return;
  }
  // Must be copied before the new position is set, or the distance below would be zero every time.
  const S_VECT old = t->position;
  const vr::TrackedDevicePose_t& pose = poses[i];
  double q[4];
  Matrix_To_Quat(pose.mDeviceToAbsoluteTracking, q);
  t->rotation.set(q[0], q[1], q[2], q[3]);
  // Keeps the rotation as the runtime gave it, before the axis code and the fixed rotations change
  // it.
  t->device_rotation = t->rotation;
  const auto& m = pose.mDeviceToAbsoluteTracking.m;
  t->position.set(m[0][3], m[1][3], m[2][3]);
  t->valid = 1;
  for (int k = 0; k < 3; ++k) {
    t->velocity[k] = pose.vVelocity.v[k];
    t->angular_velocity[k] = pose.vAngularVelocity.v[k];
  }
  t->rotation.change_order(t->axis_code);
  // Quaternion products depend on their order: fixed_rotation_1 is the left operand and
  // fixed_rotation_2 the right one.
  S_QUAT r;
  Mult_Quat(&t->fixed_rotation_1, &t->rotation, &r);
  Mult_Quat(&r, &t->fixed_rotation_2, &t->rotation);
  const S_VECT d = t->position - old;
  const double moved = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  // A step of (0.03, 0.04, 0) is 0.05 m and passes; (0.3, 0.4, 0) is 0.5 m and fails. The new
  // position is stored either way, so a device that jumped once is judged from its new place next
  // time.
  if (moved == 0 || moved > kTrackerJumpMetres) t->valid = 0;
  if (t->position.x != 0 || t->position.y != 0 || t->position.z != 0) {
    t->last_good_time = static_cast<int64_t>(microtime());
  } else {
    t->valid = 0;
  }
}
