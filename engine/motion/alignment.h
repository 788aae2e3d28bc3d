#pragma once
// Alignment of the glove's orientations to a pose that a client tracks by
// other means (a VR controller, a headset's hand tracking). The client
// message handlers store the pose and call one of these under proc_mutex.
#include "quat.h"

struct MOTION_DATA;

// A controller pose from the "orientation" message; q may be changed in place.
void Align_To_Controller(MOTION_DATA* m, S_QUAT* q, const S_VECT* pos);
// Uses the stored native hand-tracking record (native_hand).
void Align_To_Native_Hand(MOTION_DATA* m);
// Uses hand_pose and hand_pose_time.
void Align_To_Hand_Pose(MOTION_DATA* m);
