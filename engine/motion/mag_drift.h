#pragma once
// Magnetic heading drift of the central sensor. The magnetometer readings
// turn about a fixed hard-iron offset (the pivot); ARM_PIVOT keeps readings
// taken at clearly different orientations, finds that pivot by a grid search
// (with the right pivot, readings taken close together in time all point the
// same way once turned into the world), and the heading of the corrected
// reading, compared with the one first measured after calibration, gives the
// drift. A fifth of it goes to the hand model as yaw_correction.
#include "motion_records.h"

// Once calibration has counted more than 600 central samples: stores the
// reading with the smoothed central orientation; then, calibrated and with
// "mag" set, estimates the pivot and, when its scatter is below 0.2, sets
// yaw_correction. A reading that is not finite, one that equals the pivot, and
// a heading that comes out not finite change nothing.
void Update_Arm_Pivot(MOTION_DATA* m, double mx, double my, double mz);

// Counts the call; stores the reading and orientation when the orientation is
// more than 0.4 (quaternion distance) from the entry stored last. Returns
// false, storing nothing, when the reading equals the previous call's, or
// when the reading or the orientation is not finite.
bool Add_Pivot_Sample(ARM_PIVOT* p, const S_QUAT* q, const S_VECT* reading);

// Groups the stored entries (each group within 100 calls of its first entry),
// checks that the orientations spread at least 0.3 in every world component
// and searches the grid around centre. Returns the scatter of the best centre
// (single precision) and moves centre there; -1 no stored entry, -2 no group,
// -3 the orientations do not spread enough (centre unchanged).
double Estimate_Pivot(ARM_PIVOT* p, S_VECT* centre, double half_width, double step);

// Scores every grid point centre + (i, j, k) * step with offsets from
// -half_width up to below +half_width, over the groups of entries
// starts[g] .. ends[g] (exclusive, around the ring), and moves centre to the
// best one. Returns the best scatter; 1000 when no candidate scores (a step
// that is not positive and finite, a half width that leaves no offset, no
// usable group), centre then unchanged.
double Search_Pivot(ARM_PIVOT* p, const int starts[], const int ends[], int groups, S_VECT* centre,
                    double half_width, double step);
