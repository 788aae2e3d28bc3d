#pragma once
// Heading refinement: gyros and gravity fix every sensor's tilt but not its
// heading. Whenever a sensor turns together with the palm, its orientation
// relative to the palm must stay the same; the heading turn that keeps it
// most constant over the recent history is found one sensor per frame and
// fed in at 0.01 rad per frame.
//
// Also the automatic calibration ("save_calibration" 0): built-in offsets,
// the heading refinement and a running estimate of the wrist offset.
//
// Runs under proc_mutex, inside the per-frame pipeline; works in place in
// the record, never allocates.
#include "motion_records.h"

// Stores a history entry when the central orientation has turned far enough
// (quat_dist above 0.0009) since the last one; true when stored. Counts every
// call. Orientations that are not finite are neither counted nor stored.
bool Add_Calib_History(CALIB_HISTORY* h, const S_QUAT* central, const S_QUAT sensors[kHistorySensors]);

// To be called after anything but this file's functions writes the entries
// of sensor slot (0..7), or of every sensor with -1, so that a search does
// not repeat its last result for entries that have changed.
void Calib_History_Changed(CALIB_HISTORY* h, int slot);

// Heading consistency of sensor slot + 1 (slot 0..7) if it were turned by
// angle about the vertical: the root-mean-square spread of its orientation
// relative to the palm over the history entries in which it turned about as
// much as the palm. *used gets the number of such entries (0 when too few
// or the sensor as a whole did not follow the palm; the result is then 0),
// *worst the largest single deviation.
double Eval_History_Yaw(CALIB_HISTORY* h, double angle, int* used, double* worst, int slot);

// One frame of the search: adds the frame to the history and searches the
// heading of sensor (count mod 8) + 1. When a turn is found, stores it in
// yaw_corr and returns the slot (0..7); otherwise returns -1.
int Search_History_Yaw(MOTION_DATA* m);

// Feeds every pending heading correction into sensor_quat and the history,
// at most 0.01 rad per sensor and frame.
void Apply_Yaw_Correction(MOTION_DATA* m);

// The calibration of "save_calibration" 0, once per frame. Always 0.
int Auto_Calibrate(MOTION_DATA* m);
