#pragma once
// The runtime's devices a controller follows: lookup by number or name and
// the refresh of a tracker from the runtime's raw poses.
#include "driver_conf.h"
#include "vr_driver.h"

// The runtime's index (0..31) of the device the text names, or -1. A text
// beginning with a digit is an index; otherwise the last device whose render
// model equals it (and differs from the controller's own), or whose serial
// number or controller type matches it as a like-mask, wins. The first call
// more than ten seconds after the configuration was made logs every device
// once.
int Find_Device_Index(DRIVER_CONF* conf, vr::IVRProperties* props, const char* device);

// Refreshes a tracker from poses[32]: rotation through its axis code and
// fixed rotations, position, velocities. A device that is not found, a pose
// that froze or jumped more than 0.1 m, or a position of exactly zero is not
// valid for this frame.
void Update_Tracker_Pose(DRIVER_CONF* conf, vr::IVRProperties* props,
                         const vr::TrackedDevicePose_t* poses, TRACKER_CONF* tracker);
