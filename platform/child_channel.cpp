#include "child_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
// Room for a frame's whole exchange in one send.
constexpr int kChannelBuffer = 1 << 20;
}  // namespace

int channel_pair(int* parent_end, int* child_end) {
  *parent_end = *child_end = -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  for (int s : sv) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &kChannelBuffer, sizeof kChannelBuffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kChannelBuffer, sizeof kChannelBuffer);
  }
  const int flags = fcntl(sv[0], F_GETFL);
  if (flags < 0 || fcntl(sv[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  *parent_end = sv[0];
  *child_end = sv[1];
  return 0;
}

int channel_send(int fd, const void* buf, int n) {
  if (fd < 0) return -1;
  if (n <= 0) return 0;
  for (;;) {
    const ssize_t r = send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

int channel_send_all(int fd, const void* buf, int n) {
  const char* p = static_cast<const char*>(buf);
  int left = n;
  while (left > 0) {
    const ssize_t r = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    left -= static_cast<int>(r);
  }
  return n;
}

int channel_recv(int fd, void* buf, int n) {
  if (fd < 0) return -1;
  if (n <= 0) return 0;
  for (;;) {
    const ssize_t r = recv(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

int channel_wait(int fd, bool also_write, int64_t timeout_ns) {
  if (fd < 0) return -1;
  pollfd p{fd, static_cast<short>(also_write ? POLLIN | POLLOUT : POLLIN), 0};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int64_t deadline = static_cast<int64_t>(end.tv_sec) * 1000000000 + end.tv_nsec + timeout_ns;
  for (;;) {
    timespec left{};
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t ns = deadline - (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
      if (ns < 0) ns = 0;
      left.tv_sec = static_cast<time_t>(ns / 1000000000);
      left.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &left;
    }
    const int r = ppoll(&p, 1, limit, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & (POLLERR | POLLNVAL)) return -1;
    const int ready = ((p.revents & POLLIN) ? kChannelReadable : 0) | ((p.revents & POLLOUT) ? kChannelWritable : 0);
    return ready ? ready : -1;  // hung up, nothing to read
  }
}

void channel_close(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void* shared_page_create(size_t bytes, int* fd) {
  *fd = memfd_create("qx5_shared_page", MFD_CLOEXEC);
  if (*fd < 0) return nullptr;
  if (ftruncate(*fd, static_cast<off_t>(bytes)) != 0) {
    channel_close(fd);
    return nullptr;
  }
  void* p = shared_page_map(*fd, bytes);
  if (!p) channel_close(fd);
  return p;
}

void* shared_page_map(int fd, size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void shared_page_release(void* page, size_t bytes, int* fd) {
  if (page) munmap(page, bytes);
  channel_close(fd);
}
