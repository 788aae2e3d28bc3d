#pragma once
// Where both simulated devices stand: a pseudo-terminal whose slave the
// symbolic link --link names. The name is held while the device runs, so a
// second device on the same --link is refused instead of taking the name
// over (and removing it when it ends); a link left by a device that was
// killed is free and is taken over.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pty.h"
#include "text.h"

namespace glove_sim {

struct DEVICE_LINK {
  const char* path = nullptr;
  int master = -1;
  int hold = -1;
  char slave[128] = {};
};

// Makes the pseudo-terminal and the link. 0, or the exit status 1 after
// saying why on standard error.
inline int stand_on_link(DEVICE_LINK* d, const char* path) {
  d->path = path;
  int holder = 0;
  const int held = pty_link_hold(path, &d->hold, &holder);
  if (held == -3) {
    if (holder > 0) {
      print_c(stderr, "glove_sim: %s is held by a running simulator (process %d): end it or choose another --link\n",
              path, holder);
    } else {
      print_c(stderr, "glove_sim: %s is held by a running simulator: end it or choose another --link\n", path);
    }
    return 1;
  }
  if (held != 0) {
    print_c(stderr, "glove_sim: cannot hold %s: %s\n", path, strerror(errno));
    return 1;
  }
  if (pty_open(&d->master, d->slave, sizeof d->slave) != 0) {
    print_c(stderr, "glove_sim: cannot make a pseudo-terminal: %s\n", strerror(errno));
    pty_link_release(&d->hold);
    return 1;
  }
  const int linked = pty_link(d->slave, path);
  if (linked == 0) return 0;
  if (linked == -1) {
    print_c(stderr, "glove_sim: %s exists and is not a symbolic link\n", path);
  } else if (linked == -3) {
    // Only a link to a pseudo-terminal is one a simulator left; anything
    // else is the user's, and is neither replaced nor removed at the end.
    print_c(stderr, "glove_sim: %s is a symbolic link the simulator did not make: remove it or choose another --link\n",
            path);
  } else {
    print_c(stderr, "glove_sim: cannot link %s: %s\n", path, strerror(errno));
  }
  pty_close(&d->master);
  pty_link_release(&d->hold);
  return 1;
}

// Removes the link (when it is still this device's), the pseudo-terminal
// and the hold, in that order.
inline void leave_link(DEVICE_LINK* d) {
  pty_unlink(d->slave, d->path);
  pty_close(&d->master);
  pty_link_release(&d->hold);
}

}  // namespace glove_sim
