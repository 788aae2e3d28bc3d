#pragma once
// The engine log: every engine part writes its trace through these two, to
// the instance's log stream, filtered by the instance's debug level.
struct INSTANCE_DATA;

// Size of the formatting buffer; a line is cut to kLogLineMax characters.
constexpr int kLogBuffer = 2048;
constexpr int kLogLineMax = 2045;

// Writes the formatted text when level is at most the instance's debug value
// (levels 0 and below always) and the instance has a log stream. Numbers are
// formatted as in the C locale. The stream is not flushed.
void print_debug(INSTANCE_DATA* inst, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// As print_debug, ends the text with a line end when it has none, and
// flushes the stream so the line is on disk at once.
void print_debug_line(INSTANCE_DATA* inst, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
