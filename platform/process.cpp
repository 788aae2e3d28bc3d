#include "process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
// One step above normal: a few nice levels, well short of what would starve
// the rest of the desktop.
constexpr int kRaisedNice = -5;
}  // namespace

int raise_process_priority() {
  errno = 0;
  int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return 0;
  if (current <= kRaisedNice) return 1;
  return setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0 ? 1 : 0;
}

void process_exit_now(int status) {
  fflush(nullptr);
  _exit(status);
}
