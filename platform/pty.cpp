#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

int set_raw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

int pty_open(int* master_fd, char* slave_path, size_t cap) {
  if (!master_fd) return -1;
  *master_fd = -1;
  if (!slave_path || cap == 0) return -2;
  slave_path[0] = 0;

  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  char name[128] = {};
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return -1;
  }
  const size_t len = strnlen(name, sizeof name);
  if (len + 1 > cap) {
    close(m);
    return -2;
  }
  // The master's mode requests act on the slave's line discipline (the
  // master side itself is always raw), so the slave need not be opened here:
  // it stays closed until the code under test opens it.
  if (set_raw(m) != 0) {
    close(m);
    return -1;
  }
  memcpy(slave_path, name, len + 1);
  *master_fd = m;
  return 0;
}

void pty_close(int* master_fd) {
  if (!master_fd || *master_fd < 0) return;
  close(*master_fd);
  *master_fd = -1;
}

int pty_wait_readable(int master_fd, int timeout_ms) {
  if (master_fd < 0) return -1;
  pollfd p{};
  p.fd = master_fd;
  p.events = POLLIN;
  for (;;) {
    const int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & POLLIN) return 1;
    return -1;  // POLLHUP / POLLERR / POLLNVAL without data
  }
}

int pty_set_nonblocking(int master_fd) {
  const int fl = fcntl(master_fd, F_GETFL);
  if (fl < 0) return -1;
  return fcntl(master_fd, F_SETFL, fl | O_NONBLOCK) == 0 ? 0 : -1;
}

int pty_link(const char* slave_path, const char* link_path) {
  struct stat st {};
  if (lstat(link_path, &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return -1;
    unlink(link_path);
  }
  return symlink(slave_path, link_path) == 0 ? 0 : -2;
}

void pty_unlink(const char* slave_path, const char* link_path) {
  char buf[256];
  const ssize_t n = readlink(link_path, buf, sizeof buf - 1);
  if (n <= 0) return;
  buf[n] = 0;
  if (strcmp(buf, slave_path) == 0) unlink(link_path);
}

void pty_drop_unread(const char* slave_path) {
  const int fd = open(slave_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  tcflush(fd, TCIFLUSH);
  close(fd);
}
