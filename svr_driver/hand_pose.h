#pragma once
// The controller pose and the hand skeleton the runtime receives, and the
// per-frame yaw correction, haptic playing and values log of a hand.
#include "hand_state.h"

constexpr int kSkeletonBones = 31;
// One bone transform: position x, y, z, w, then orientation w, x, y, z.
constexpr int kBoneFields = 8;

// v := q (x) (0, v) (x) q*, q used as it is.
void Rotate_Vect_By_Quat(S_VECT* v, const S_QUAT* q);
// Rebuilds w from x, y, z, keeping the sign of w (0 counts as positive); a
// vector part longer than 1 is made unit and w becomes 0.
void Complete_Quat_W(S_QUAT* q);

// The controller pose from the arm model hung from the headset (tracker 0),
// corrected by the wrist (1) and palm (2) trackers. False without a hand, and
// while the engine has no glove (velocity and time offset are then 0).
bool Compute_Driver_Pose(HAND_STATE* hand, double rotation[4], double position[3],
                         double velocity[3], double* time_offset);

// The 31 bone transforms and the finger bends the inputs read.
void Compute_Skeleton(HAND_STATE* hand, double clamped_bends[6], double bends[6],
                      double second_angles[6], double bones[kSkeletonBones][kBoneFields],
                      const S_QUAT* debug_device_rotation);

// The heading correction steps the hand's azimuth towards its reference (a
// tracker's heading, or the body's) by the error over a divisor each frame:
// kFastHeadingDivisor while a tracker steers it, while the calibration
// gesture holds, and in the glove's first kFastHeadingSeconds of presence.
constexpr double kFastHeadingDivisor = 25;
constexpr int kFastHeadingSeconds = 15;
// The error of this frame (*error, radians, wrapped) and the divisor; 0:
// no step. *from_body tells that the reference is the body's heading.
double Heading_Pull(HAND_STATE* hand, int64_t now, double* error, bool* from_body);

// Yaw correction, haptic effects (under proc_mutex) and the values log; debug
// text of the update (1,000 bytes) is emptied first.
void Hand_State_Frame(HAND_STATE* hand, char* debug_text, MOTION_DATA* m);
