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

// A line that outside input can repeat without end (a flood of datagrams
// from strangers, a client's commands, a device's answers): the first
// `burst` lines of a run are written whole, the repeats after them only as
// a count, at most once a second. A run starts after a quiet second.
struct LOG_BOUND {
  int64_t next_us = 0;  // no count is written before this time
  int32_t held = 0;     // repeats since the last line written
  int32_t whole = 0;    // lines of the run written whole
  int32_t burst = 1;    // how many lines of a run are written whole
  // The level and the count line ("%d" the repeats) of the bounded line,
  // set by print_bounded; no count is written before.
  int32_t level = 0;
  const char* count_fmt = nullptr;
  // (A bound of all clients' lines of a kind) the time from which the room
  // of the first lines written whole comes back (Client_Bound_Count).
  int64_t run_us = 0;
};
// One more client's first line may go whole this long after the last room
// came back (Client_Bound_Count).
constexpr int64_t kClientsFirstLineUs = 10000000;
// One more repeat at now_us (microtime), under the lock that guards b: 1
// when its line is to be written whole, n > 1 when the line to write is the
// count of the n repeats since the last one (this one among them), 0 when
// nothing is written.
int32_t Log_Bound_Count(LOG_BOUND* b, int64_t now_us);
// The count of repeats that waits for a line, once its time has come (a
// flood that stopped has no next repeat to carry it): taken, or 0.
int32_t Log_Bound_Due(LOG_BOUND* b, int64_t now_us);

// One more repeat of a line bounded by b (under the lock that guards b):
// true when the line is to be written whole; the count line of the repeats
// it stands for is written here. False for a level the log filters out,
// which is not counted.
bool Bounded_Line_Whole(INSTANCE_DATA* inst, int level, LOG_BOUND* b, const char* count_fmt);
// print_debug for a line bounded by b (under the lock that guards b): the
// line whole, or count_fmt with the count of repeats it stands for (one
// "%d"), or nothing, as Log_Bound_Count says. A line the level filters out
// is not counted.
void print_bounded(INSTANCE_DATA* inst, int level, LOG_BOUND* b, const char* count_fmt, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// A line of a client, bounded by the client's own bound (own) and by the
// bound of all clients' lines of its kind (all), so that neither one client
// nor many (a flood from many source ports, each a client of its own) can
// fill the log: a client's first line of a run (as own says) is written
// whole while fewer than all->burst such lines are out, each of which comes
// back kClientsFirstLineUs after the one before; every other line, of any
// client, is counted in all, whose count is written at most once a second.
// Returns whether the line is to be written whole; *count is the count of
// lines held back that is to be written now, 0 when none. Under the lock
// that guards both.
bool Client_Bound_Count(LOG_BOUND* own, LOG_BOUND* all, int64_t now_us, int32_t* count);
// print_bounded for a line of a client (Client_Bound_Count): the line
// whole, or all's count_fmt with its count, or nothing.
void print_client_bounded(INSTANCE_DATA* inst, int level, LOG_BOUND* own, LOG_BOUND* all, const char* count_fmt,
                          const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// Writes the count line of the repeats that wait in b, once it is due.
void print_bound_due(INSTANCE_DATA* inst, LOG_BOUND* b);
