#pragma once
// The JSON answers built from a device's answer lines. lines holds length
// bytes: the collected lines one after another, each with its zero byte
// (length 0 or -1: no line). Both build into out (cap bytes, its own buffer:
// the lines are read while the answer grows) and return the answer's length
// with its terminating zero.
//
// Text from the device goes into JSON strings escaped, so a device in range
// can never add keys to an answer.
#include <cstddef>
#include <cstdint>

constexpr int kAnswerBuffer = 70000;

int Build_Scan_Answer(const char* lines, int length, int32_t seq, char* out, int cap);
int Build_MML_Resp(const char* lines, int length, int32_t seq, char* out, int cap);

// Appends src as the inside of a JSON string (json_escape_byte) at out + *pos; false, with nothing appended, when it
// does not fit together with reserve more bytes.
bool Append_Json_Escaped(char* out, int cap, int* pos, const char* src, int reserve);
