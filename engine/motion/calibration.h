#pragma once
// Calibration against the reference pose (hand flat, fingers straight) and
// the calibration file that keeps its result, one file per glove.
//
// Every sensor gets an offset such that sensor_quat[i] (x) offsets[i], the
// calibrated orientation, is the same for all sensors in the reference pose
// and shares one heading: the direction in which the hand was raised is +y.
//
// The file: 504 bytes, little-endian IEEE-754 doubles. Bytes 0..287 hold
// offsets[0..8] as (w, x, y, z); bytes 288..503 are written as zeros and
// ignored when read. A file whose offsets are short, not finite or not of
// unit length is refused with a log line and restores nothing.
//
// Runs under proc_mutex, inside the per-frame pipeline; takes no lock.
#include <cstddef>
#include <cstdint>

#include "motion_records.h"

constexpr size_t kCalibFileBytes = 504;
constexpr size_t kCalibOffsetBytes = 288;  // 9 quaternions of 4 doubles

// Offsets read back from a file must be unit quaternions within this much of
// the squared length: what the engine writes is normalised to the last bit.
constexpr double kCalibUnitTolerance = 1e-3;

// The calibration file's name into out (cap bytes with its NUL). The
// "calibration_file" text when set; otherwise "calibration_path" followed by
// "calibration_%02X_%02X_%02X_%02X_%02X_%02X.dat" (address bytes in typed
// order), which is then stored into "calibration_file" for all later use.
// A glove without an address (the COM link) never shares the name of
// address zero: its name is "calibration_%016llX.dat" with its hand
// module's identifier from the scan answer, or before that answer (or
// without one) "calibration_left.dat", "_right" or "_manga" by its hand;
// such a name is built afresh each time, since another glove may come on
// the same port. Returns the name's length; 0 (out empty, nothing stored)
// when the name does not fit into out or into "calibration_file", or when
// nothing tells an address-less glove apart (Calibration_Glove_Unknown).
size_t Build_Calibration_File_Name(INSTANCE_DATA* inst, char* out, size_t cap);

// No file name can be built for the glove: no "calibration_file", no
// address, no module identifier and no hand.
bool Calibration_Glove_Unknown(const INSTANCE_DATA* inst);

// The 504 file bytes of nine offsets.
void Encode_Calibration_File(const S_QUAT offsets[kSensors], uint8_t out[kCalibFileBytes]);

// Results of Decode_Calibration_Offsets.
enum CalibFileStatus {
  kCalibFileOk = 0,
  kCalibFileShort = -1,      // fewer than 288 bytes
  kCalibFileNotFinite = -2,  // a value is nan or infinite
  kCalibFileNotUnit = -3     // a quaternion is not of unit length
};
// Reads the nine offsets from the first 288 of len bytes. offsets is written
// only when the result is kCalibFileOk.
int Decode_Calibration_Offsets(const uint8_t* data, size_t len, S_QUAT offsets[kSensors]);

// Once per frame when "save_calibration" is not 0: collects poses, restores
// from the file, waits for the reference pose and the raised hand, solves
// and saves the offsets, then refines the headings. Always 0.
int Run_Calibration(MOTION_DATA* m);

// Shared start of Run_Calibration and Auto_Calibrate: adds a pose, logs the
// fit errors (level 9), sets max_fit_error and calibrated_quat. Returns the
// largest fit error of the frame (not clamped).
double Calib_Frame_Start(MOTION_DATA* m);

// Adds the orientations of the frame to the pose ring unless the central
// sensor has not moved since the last pose. A full ring drops its oldest
// pose, so the solver always sees the newest ones. Orientations that are not
// finite are not added.
void Add_Calib_Pose(MOTION_DATA* m);
// Poses in the ring.
int Calib_Pose_Count(const MOTION_DATA* m);

// Root-mean-square distance over the ring between the sensor's calibrated
// orientation left (x) q (x) offset and the palm's. 0 for an empty ring.
double Calib_Mean_Error(MOTION_DATA* m, int sensor, const S_QUAT* left, const S_QUAT* offset);

// Refines offsets[sensor] and a turn applied to the sensor from the left by
// a numeric gradient descent over the ring (at most 100 iterations), then
// applies that turn to sensor_quat and smooth_quat. Nothing for sensor 0, an
// empty ring or a sensor outside 1..8.
void Solve_Calib_Offset(MOTION_DATA* m, int sensor);

// Writes the offsets to the calibration file, making the folders its name
// needs, and replaces the old file only once the new one is whole on disk. A
// name that cannot be built, a file that cannot be written, and offsets that
// are not finite are logged (level -1) and give false; the old file is then
// left as it was.
bool Save_Calibration(MOTION_DATA* m);

// test_only: whether the file can be opened. Otherwise restores the offsets
// from it: true when the file was opened (restored or refused); either way
// the restore attempts end ("save_calibration" 3). A refused file is logged.
bool Load_Calibration(MOTION_DATA* m, bool test_only);
