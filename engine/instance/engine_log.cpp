#include "engine_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "instance_records.h"
#include "text.h"

namespace {

// A line is cut to this many characters; the buffer also holds the line end
// a whole line may need and the terminator.
constexpr int kLogLineMax = 2045;

}  // namespace

bool log_wanted(const INSTANCE_DATA* inst, int level) {
  if (!inst || !inst->log_stream) return false;
  // Lines at level 0 and below are the ones that must always reach a set
  // stream, even when someone configured a negative debug value.
  return level <= 0 || level <= inst->debug;
}

namespace {

// Writes one formatted log text; as a whole line it ends with a line end
// and is flushed at once.
void write_log(INSTANCE_DATA* inst, bool whole_line, const char* fmt, va_list ap) {
  char buf[kLogLineMax + 2];
  int n = vformat_text(buf, kLogLineMax + 1, fmt, ap);
  if (n < 0 || (n == 0 && !whole_line)) return;
  if (whole_line && (n == 0 || buf[n - 1] != '\n')) buf[n++] = '\n';
  fwrite(buf, 1, static_cast<size_t>(n), inst->log_stream);
  if (whole_line) fflush(inst->log_stream);
}

}  // namespace

void print_debug(INSTANCE_DATA* inst, int level, const char* fmt, ...) {
  if (!log_wanted(inst, level)) return;
  va_list ap;
  va_start(ap, fmt);
  write_log(inst, false, fmt, ap);
  va_end(ap);
}

void print_debug_line(INSTANCE_DATA* inst, int level, const char* fmt, ...) {
  if (!log_wanted(inst, level)) return;
  va_list ap;
  va_start(ap, fmt);
  write_log(inst, true, fmt, ap);
  va_end(ap);
}

namespace {
constexpr int64_t kLogBoundPeriodUs = 1000000;
}  // namespace

int32_t Log_Bound_Due(LOG_BOUND* b, int64_t now_us) {
  if (b->held == 0 || now_us < b->next_us) return 0;
  const int32_t n = b->held;
  b->held = 0;
  b->next_us = now_us + kLogBoundPeriodUs;
  return n;
}

int32_t Log_Bound_Count(LOG_BOUND* b, int64_t now_us) {
  if (b->held == 0 && now_us >= b->next_us) {
    b->next_us = now_us + kLogBoundPeriodUs;
    b->whole = 1;
    return 1;
  }
  if (b->held == 0 && b->whole < b->burst) {
    ++b->whole;
    return 1;
  }
  ++b->held;
  return Log_Bound_Due(b, now_us);
}

bool Bounded_Line_Whole(INSTANCE_DATA* inst, int level, LOG_BOUND* b, const char* count_fmt) {
  if (!log_wanted(inst, level)) return false;
  b->level = level;
  b->count_fmt = count_fmt;
  const int32_t n = Log_Bound_Count(b, static_cast<int64_t>(microtime()));
  if (n > 1) print_debug(inst, level, count_fmt, n);
  return n == 1;
}

void print_bounded(INSTANCE_DATA* inst, int level, LOG_BOUND* b, const char* count_fmt, const char* fmt, ...) {
  if (!Bounded_Line_Whole(inst, level, b, count_fmt)) return;
  va_list ap;
  va_start(ap, fmt);
  write_log(inst, false, fmt, ap);
  va_end(ap);
}

bool Client_Bound_Count(LOG_BOUND* own, LOG_BOUND* all, int64_t now_us, int32_t* count) {
  *count = 0;
  // The client's own bound only tells its first line of a run from its
  // repeats: every count is all's, so that it stays one line for all
  // clients and no count is lost with a client that leaves.
  if (Log_Bound_Count(own, now_us) == 1) {
    // all->whole first lines are out; one more may go whole every
    // kClientsFirstLineUs since all->run_us, up to all->burst at once.
    if (all->whole > 0 && now_us - all->run_us >= kClientsFirstLineUs) {
      const int64_t back = (now_us - all->run_us) / kClientsFirstLineUs;
      all->whole = back >= all->whole ? 0 : all->whole - static_cast<int32_t>(back);
      all->run_us += back * kClientsFirstLineUs;
    }
    if (all->whole < all->burst) {
      if (all->whole == 0) all->run_us = now_us;
      ++all->whole;
      // The repeats after a whole line are counted a second on.
      if (all->held == 0 && all->next_us < now_us + kLogBoundPeriodUs) all->next_us = now_us + kLogBoundPeriodUs;
      return true;
    }
  }
  ++all->held;
  *count = Log_Bound_Due(all, now_us);
  return false;
}

void print_client_bounded(INSTANCE_DATA* inst, int level, LOG_BOUND* own, LOG_BOUND* all, const char* count_fmt,
                          const char* fmt, ...) {
  if (!log_wanted(inst, level)) return;
  all->level = level;
  all->count_fmt = count_fmt;
  int32_t count = 0;
  const bool whole = Client_Bound_Count(own, all, static_cast<int64_t>(microtime()), &count);
  if (count > 0) print_debug(inst, level, count_fmt, count);
  if (!whole) return;
  va_list ap;
  va_start(ap, fmt);
  write_log(inst, false, fmt, ap);
  va_end(ap);
}

void print_bound_due(INSTANCE_DATA* inst, LOG_BOUND* b) {
  if (!b->count_fmt) return;
  const int32_t n = Log_Bound_Due(b, static_cast<int64_t>(microtime()));
  if (n > 0) print_debug(inst, b->level, b->count_fmt, n);
}
