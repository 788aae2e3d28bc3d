#pragma once
// Magnetometer calibration of an arm module: keeps the latest reading seen in
// each of 5 x 5 x 5 orientation cells, fits a hard-iron centre and a radius
// per axis to them by a small coordinate search, and corrects readings by
// that fit (raw units in, unit-sphere units out).
#include "motion_records.h"

// Evaluates the candidate centre and radius over the filled cells and
// refreshes box_min, box_max, coverage, error and valid. Returns the mean
// squared deviation of the normalised cells from the unit sphere; 0 (and
// nothing but coverage refreshed) when no cell is filled. A candidate with a
// radius not above 0 on any axis normalises every cell to 0.
float Eval_Mag_Calib(MAG_CALIB* c, const S_VECT* centre, const S_VECT* radius);

// Stores the reading in the cell of the module's orientation, improves the
// estimate and writes the corrected reading to out. A reading of length 0 or
// above 3000 raw units, and every reading while the estimate's radius is
// shorter than 50, gives a zero out. An orientation with a NaN component
// picks no cell: the reading is not stored but still corrected. An axis whose
// radius is not above 0 reads 0.
void Update_Mag_Calib(MAG_CALIB* c, S_VECT* out, const S_VECT* reading, const S_QUAT* orientation);
