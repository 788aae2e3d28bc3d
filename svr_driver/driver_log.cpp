/*
 * Formats each line on the caller's stack; the atomic pointer lets one thread change the log while
 * others write. The plug-in's two shared locks live here too.
 */
#include "driver_log.h"

#include <atomic>
#include <cstdarg>

#include "driver_locks.h"
#include "text.h"

RecursiveLock lua_mutex;
RecursiveLock update_mutex;

namespace {
std::atomic<vr::IVRDriverLog*> g_log{nullptr};
}

void Set_Driver_Log(vr::IVRDriverLog* log) { g_log.store(log); }

int Driver_Log(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vformat_text(text, sizeof text, fmt, ap);
  va_end(ap);
  if (vr::IVRDriverLog* log = g_log.load()) log->Log(text);
  return n;
}
