#pragma once
// The test's side of a pseudo-terminal: whole writes and bounded reads.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "clock.h"
#include "pty.h"

// Reads from a pseudo-terminal master until want bytes came, the other side
// hung up, or idle_ms went by without a byte.
inline std::string Read_Master(int master, size_t want, int idle_ms = 2000) {
  std::string got;
  while (got.size() < want && pty_wait_readable(master, idle_ms) == 1) {
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Writes all of s, waiting while the terminal's buffer is full; false when
// the descriptor fails.
inline bool Write_All(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    } else {
      real_sleep_ms(1);
    }
  }
  return true;
}
