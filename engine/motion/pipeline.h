#pragma once
// The per-frame pipeline: the frame codec hands every accepted, differenced
// frame to one of these two, Process_Frame when the instance calibrates
// against a calibration file ("save_calibration" not 0), Process_Frame_Auto
// when it calibrates itself. Both return 0.
//
// One frame: readings in engine axes, sample counting and the wait for the
// announced sensors after a connection, gyro bias, the optional evening-out
// of the gyro sums, the once-a-second rate estimate, fusion, raw_data (to the
// raw-data clients), the magnetic heading drift, calibration, the hand model
// and position (to the mirror instance, then to every client).
//
// Runs on the caller's thread under proc_mutex; all working values live on
// the stack of one call: nothing is allocated per frame.
#include <cstdint>

struct MOTION_DATA;
struct SENSOR_FRAME;
struct S_VECT;

int Process_Frame(MOTION_DATA* m, SENSOR_FRAME* f);
int Process_Frame_Auto(MOTION_DATA* m, SENSOR_FRAME* f);

// Evening-out of sensor k's gyro sum ("smooth_movements" 1 or more): adds
// *gyro and *count to the sensor's pending sums and hands on about
// dt * rate_hz[k] samples' worth (a little less while fewer than
// smooth_window[k] are pending, a little more otherwise), into *gyro and
// *count. A positive share is never less than one whole sample: the fusion
// only turns a sensor by a share of at least one sample, so a smaller share
// stays pending and goes with the next one instead of being lost.
void Even_Out_Gyro(MOTION_DATA* m, int k, double dt, S_VECT* gyro, double* count);

// Sees every frame handed to the pipeline, with auto_mode 1 for
// Process_Frame_Auto and 0 for Process_Frame; nullptr removes it. For tests
// and tools that watch the codec's output.
using FrameObserver = void (*)(MOTION_DATA* m, const SENSOR_FRAME* f, int auto_mode);
void Set_Frame_Observer(FrameObserver fn);
