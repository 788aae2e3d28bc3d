/*
 * Detects terminals and reads one keypress by taking the terminal out of line mode and putting the
 * saved settings back.
 */
#include "terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

bool terminal_is(int fd) { return isatty(fd) == 1; }

int terminal_wait_key(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return -1;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // read blocks until one byte arrives, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return -1;
  char c = 0;
  ssize_t n;
  do {
    n = read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  tcsetattr(fd, TCSANOW, &saved);
  return n == 1 ? 1 : 0;
}
