#pragma once
// The engine log: every engine part writes its trace through these two, to
// the instance's log stream, filtered by the instance's debug level.
#include <cstdint>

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

// A line that someone outside can make the engine write as often as they
// like (a client's refused keyword): the first is written whole, the later
// ones are counted and their count written at most once a second, so the
// log grows by a few lines a second whatever comes in. A line that comes a
// second or more after the last one written, with nothing counted
// meanwhile, is written whole again. Times are microtime values (the
// settable clock in tests); the owner of the record keeps it under its own
// lock.
struct LOG_BOUND {
  bool written = false;   // the first line went out
  uint64_t last_us = 0;   // when the last line (whole or count) went out
  int64_t unwritten = 0;  // lines counted since then
};

enum LogBoundTurn { kLogSkip = 0, kLogWhole, kLogCount };

// One more line at now_us. kLogWhole: write it whole. kLogCount: write the
// count in *count (this line included) in its place. kLogSkip: write
// nothing; it is counted.
LogBoundTurn Log_Bound_Turn(LOG_BOUND* b, uint64_t now_us, int64_t* count);
// The count that is due at now_us (a second or more since the last line),
// taken out of the record; 0 when none is waiting or it is not due yet.
int64_t Log_Bound_Due(LOG_BOUND* b, uint64_t now_us);
