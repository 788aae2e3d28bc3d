/* Preloaded into a connector run by a test: every listen fails, as when
   another program's socket on the same port started listening first. */
#include <errno.h>

int listen(int fd, int backlog) {
  (void)fd;
  (void)backlog;
  errno = EADDRINUSE;
  return -1;
}
