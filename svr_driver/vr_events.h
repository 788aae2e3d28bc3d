#pragma once
// Conversions of the runtime's records for the per-frame update and its log.
#include "vr_driver.h"

// The rotation of a 3x4 pose matrix as (w, x, y, z), computed in single
// precision.
void Matrix_To_Quat(const vr::HmdMatrix34_t& m, double q[4]);
// The name of a runtime event type for the log; "unknown" for any other.
const char* Event_Type_Name(int type);
