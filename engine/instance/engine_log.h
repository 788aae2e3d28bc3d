#pragma once
// The engine log: every engine part writes its trace through these two, to
// the instance's log stream, filtered by the instance's debug level.
struct INSTANCE_DATA;

// True when a line at this level would be written: the instance has a log
// stream and level is at most its debug value (levels 0 and below always).
// Callers building costly trace text check this first.
bool log_wanted(const INSTANCE_DATA* inst, int level);

// Writes the formatted text when level is at most the instance's debug value
// (levels 0 and below always) and the instance has a log stream. Numbers are
// formatted as in the C locale. The stream is not flushed.
void print_debug(INSTANCE_DATA* inst, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// As print_debug, ends the text with a line end when it has none, and
// flushes the stream so the line is on disk at once.
void print_debug_line(INSTANCE_DATA* inst, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
