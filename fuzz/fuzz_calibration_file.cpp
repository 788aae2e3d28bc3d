// The calibration file as a restore reads it: any bytes are either refused
// or give nine finite unit offsets, and a restored record stays finite
// through the next frame of calibration. The records are reused from input
// to input (fuzz_records.h).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calibration.h"
#include "fuzz_records.h"
#include "instance_records.h"
#include "motion_records.h"
#include "quat.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  S_QUAT offsets[kSensors];
  const int status = Decode_Calibration_Offsets(data, size, offsets);
  if (status == kCalibFileOk) {
    // What was accepted writes back to the same offset bytes.
    uint8_t again[kCalibFileBytes];
    Encode_Calibration_File(offsets, again);
    if (memcmp(again, data, kCalibOffsetBytes) != 0) abort();
    for (const S_QUAT& q : offsets) {
      if (!quat_finite(q)) abort();
    }
  }

  // The same bytes through the file.
  char name[64];
  format_text(name, sizeof name, "/tmp/fuzz_calibration_%d.dat", static_cast<int>(getpid()));
  FILE* f = fopen(name, "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  static Fuzz_Records records;
  MOTION_DATA* m = records.Fresh();
  copy_text(m->instance->calibration_file, name);
  m->instance->save_calibration = 1;
  m->state.calib_frames = 200;
  Run_Calibration(m);
  remove(name);
  if (m->instance->save_calibration != 3) abort();
  if ((m->state.calib_state == 2) != (status == kCalibFileOk)) abort();
  Run_Calibration(m);
  for (int i = 0; i < kSensors; ++i) {
    if (!quat_finite(m->offsets[i]) || !quat_finite(m->sensor_quat[i]) ||
        !quat_finite(m->calibrated_quat[i])) {
      abort();
    }
  }
  return 0;
}
