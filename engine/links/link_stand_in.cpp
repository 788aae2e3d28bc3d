/*
 * Logs the unavailable mode once, then alternates end checks, client service and a short sleep on
 * the calling thread.
 */
#include "link_stand_in.h"

#include <mutex>

#include "client_service.h"
#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "locks.h"
#include "run.h"

namespace {
// How often the loop looks at its end conditions.
constexpr int kIdleStepMs = 10;
}  // namespace

void Run_Unavailable_Link(INSTANCE_DATA* inst, int mode, bool (*ends)(const INSTANCE_DATA*)) {
  print_debug(inst, -1, "link mode %d is not available in this build\n", mode);
  uint64_t next_us = 0;
  while (!Instance_Stop_Requested(inst)) {
    // With a null ends, only the stop flag ends the loop; the guard's scope frees proc_mutex
    // before the sleep.
    if (ends) {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      if (ends(inst)) return;
    }
    Serve_Clients(inst, &next_us);
    sleep_ms(kIdleStepMs);
  }
}
