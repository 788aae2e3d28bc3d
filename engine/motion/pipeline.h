#pragma once
// The per-frame pipeline: the frame codec hands every accepted, differenced
// frame to one of these two, Process_Frame when the instance calibrates
// against a calibration file ("save_calibration" not 0), Process_Frame_Auto
// when it calibrates itself. Both return 0.
struct MOTION_DATA;
struct SENSOR_FRAME;

int Process_Frame(MOTION_DATA* m, SENSOR_FRAME* f);
int Process_Frame_Auto(MOTION_DATA* m, SENSOR_FRAME* f);

// Sees every frame handed to the pipeline, with auto_mode 1 for
// Process_Frame_Auto and 0 for Process_Frame; nullptr removes it. For tests
// and tools that watch the codec's output.
using FrameObserver = void (*)(MOTION_DATA* m, const SENSOR_FRAME* f, int auto_mode);
void Set_Frame_Observer(FrameObserver fn);
