#pragma once
// Axis turns of the driver's fixed rotations.
#include "quat.h"

// q := the turn by angle (radians) about x, y or z applied on the left of q,
// normalised with w not negative. An angle of exactly 0 changes nothing.
void Rotate_Quat_X(double angle, S_QUAT* q);
void Rotate_Quat_Y(double angle, S_QUAT* q);
void Rotate_Quat_Z(double angle, S_QUAT* q);

// An angle brought into (-pi, pi] by at most four whole turns each way.
double Wrap_Angle(double a);
