#include "alignment.h"

#include "records.h"

// The pose stays stored in MOTION_DATA for the alignment that consumes it.
void Align_To_Controller(MOTION_DATA*, S_QUAT*, const S_VECT*) {}

// The native record stays stored in the instance for the alignment that consumes it.
void Align_To_Native_Hand(MOTION_DATA*) {}

// The hand pose stays stored in MOTION_DATA for the alignment that consumes it.
void Align_To_Hand_Pose(MOTION_DATA*) {}
