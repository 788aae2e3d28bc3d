#pragma once
// The two JSON texts every processed frame ends in: raw_data, the per-sensor
// readings after fusion, for the clients that asked for raw data, and
// position, the hand pose, for the mirror instance and every client.
//
// Both are single lines that end in "}}\n". The text is built into the
// caller's buffer of cap bytes; the pipeline's buffer holds
// kMessageBufferSize bytes or more. Returns the length of the text, or 0 with
// an empty text when the message does not fit (logged once per instance).
// A value that is not finite is written as 0 (logged once per instance).
#include <cstddef>

#include "quat.h"

struct MOTION_DATA;

constexpr size_t kMessageBufferSize = 30000;

// orientations is sensor_quat; counts are the new samples of this frame.
int Build_Raw_Data_JSON(MOTION_DATA* m, const S_VECT gyro[9], const S_VECT accel[9],
                        const double counts[9], const S_QUAT orientations[9], char* text,
                        size_t cap = kMessageBufferSize);

// Runs the pose network for the bones. Starts with Position_Stand_Ins.
int Build_Position_JSON(MOTION_DATA* m, char* text, double counts[9],
                        size_t cap = kMessageBufferSize);

// What the position message leaves in the motion state, also when nobody
// takes the message and it is not built: a manga glove without a shoulder
// module repeats its palm as the shoulder (counts[8] and the shoulder's
// rate, readings and simulation flag take the palm's).
void Position_Stand_Ins(MOTION_DATA* m, double counts[9]);

// The number writer behind both messages: v with `precision` decimals, the
// same text as "%.*f" in the C locale (correctly rounded, ties to even, the
// sign of a negative zero kept). Returns the length, or -1 with nothing
// promised in out when the text and its NUL do not fit in cap bytes.
int Format_Fixed(char* out, size_t cap, double v, int precision);
