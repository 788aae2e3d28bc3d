#include "pty.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The path as an absolute name: the real folder it is in and its own name,
// so that "x", "./x" and "/tmp/../tmp/x" name the same link.
std::string absolute_link(const char* link_path) {
  std::string path = link_path;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return path;
  std::string abs = real;
  free(real);
  return (abs == "/" ? "" : abs) + "/" + name;
}

// The abstract socket address of a held link: a fixed word and a 64-bit
// FNV-1a hash of the absolute path (the path may be longer than an address).
socklen_t hold_address(const char* link_path, sockaddr_un* a) {
  const std::string abs = absolute_link(link_path);
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : abs) h = (h ^ c) * 1099511628211ull;
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  const int n = snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "qx5_pty_link_%016llx",
                         static_cast<unsigned long long>(h));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The process that listens on a held link's address; 0 when not known.
int holder_of(const sockaddr_un& a, socklen_t len) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int pid = 0;
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
      getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) {
    pid = static_cast<int>(cred.pid);
  }
  close(s);
  return pid;
}

}  // namespace

int pty_link_hold(const char* link_path, int* hold_fd, int* holder_pid) {
  if (holder_pid) *holder_pid = 0;
  if (!hold_fd || !link_path || !link_path[0]) {
    errno = EINVAL;
    return -2;
  }
  *hold_fd = -1;
  sockaddr_un a;
  const socklen_t len = hold_address(link_path, &a);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -2;
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    const int err = errno;
    close(s);
    if (err != EADDRINUSE) {
      errno = err;
      return -2;
    }
    if (holder_pid) *holder_pid = holder_of(a, len);
    return -3;
  }
  // Listening, so that a refused device can name the holder's process.
  if (listen(s, 4) != 0) {
    const int err = errno;
    close(s);
    errno = err;
    return -2;
  }
  *hold_fd = s;
  return 0;
}

void pty_link_release(int* hold_fd) {
  if (!hold_fd || *hold_fd < 0) return;
  close(*hold_fd);
  *hold_fd = -1;
}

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

namespace {

// A link as a stand-in device makes it: to a pseudo-terminal's slave,
// "/dev/pts/" and its number.
bool links_to_a_pty(const char* link_path) {
  char target[256];
  const ssize_t n = readlink(link_path, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  static const char kPts[] = "/dev/pts/";
  const char* number = target + sizeof kPts - 1;
  return strncmp(target, kPts, sizeof kPts - 1) == 0 && *number && strspn(number, "0123456789") == strlen(number);
}

}  // namespace

int pty_link(const char* slave_path, const char* link_path) {
  struct stat st {};
  if (lstat(link_path, &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return -1;
    if (!links_to_a_pty(link_path)) return -3;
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
