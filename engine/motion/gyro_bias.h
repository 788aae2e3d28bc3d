#pragma once
// Gyro bias: each sensor's constant drift rate, learnt while the sensor is
// steady and subtracted from its gyro sums before the fusion integrates them.
//
// Units: accelerometer readings in raw units (nominally 2000 per g); gyro
// readings as the sum of the raw samples since the previous frame, with the
// number of samples n beside them. The bias is kept per sample.
#include "motion_records.h"

// Takes one frame's reading of one sensor. Nothing happens when n < 1, or
// when a component of either reading is not finite (such a reading would
// stay in the running sums for good).
void Update_Gyro_Bias(GYRO_BIAS* b, const S_VECT* acc, const S_VECT* rate, int n);

// For sensor 0 .. 8 (others: nothing): learns from the reading, then
// rate := rate - bias * n. n < 0 changes nothing; n = 0 leaves rate as it is.
void Remove_Gyro_Bias(MOTION_DATA* m, int sensor, const S_VECT* acc, S_VECT* rate, int n);
