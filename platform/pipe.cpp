#include "pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

int pipe_create(int* read_end, int* write_end, int buffer_bytes) {
  int fds[2] = {-1, -1};
  *read_end = -1;
  *write_end = -1;
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Only ever grows the buffer: the system's default already exceeds small
  // requests, and a smaller buffer is not offered below one page.
  if (buffer_bytes > 0 && fcntl(fds[1], F_GETPIPE_SZ) < buffer_bytes) {
    fcntl(fds[1], F_SETPIPE_SZ, buffer_bytes);
  }
  *read_end = fds[0];
  *write_end = fds[1];
  return 0;
}

int pipe_write(int fd, const void* buf, int n) {
  if (fd < 0 || n <= 0) return 0;
  for (;;) {
    const ssize_t w = write(fd, buf, static_cast<size_t>(n));
    if (w > 0) return static_cast<int>(w);
    if (w < 0 && errno == EINTR) continue;
    return 0;
  }
}

namespace {
bool pipe_write_all(int fd, const void* buf, int n) {
  int done = 0;
  while (done < n) {
    const int w = pipe_write(fd, static_cast<const char*>(buf) + done, n - done);
    if (w <= 0) return false;
    done += w;
  }
  return true;
}
}  // namespace

int pipe_try_write(int fd, const void* buf, int n, int backlog) {
  if (fd < 0 || n <= 0) return -1;
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0) return -1;
  if (unread == 0) {
    // An empty pipe holds no buffer page at all, so anything up to its size
    // goes in whole without waiting.
    if (n > kPipeAtomicBytes) {
      const int size = fcntl(fd, F_GETPIPE_SZ);
      if (size < 0) return -1;
      if (n > size) return 0;
    }
    return pipe_write_all(fd, buf, n) ? n : -1;
  }
  if (n > kPipeAtomicBytes || unread + n > backlog) return 0;
  // A pipe that polls writable has a free buffer page, so a write of at
  // most one page goes in whole without waiting.
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
  if (r == 0 || !(p.revents & POLLOUT)) return 0;
  return pipe_write_all(fd, buf, n) ? n : -1;
}

int pipe_unread(int fd) {
  int unread = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &unread) != 0) return 0;
  return unread;
}

int pipe_read(int fd, void* buf, int n) {
  if (fd < 0 || n <= 0) return -1;
  for (;;) {
    const ssize_t r = read(fd, buf, static_cast<size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return -1;
  }
}

void pipe_close(int* fd) {
  if (!fd || *fd < 0) return;
  close(*fd);
  *fd = -1;
}

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }
