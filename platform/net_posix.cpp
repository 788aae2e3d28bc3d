/*
 * Wraps the Linux socket calls for IPv4: failure comes back as -1, and calls cut short by a signal
 * are restarted or carried on. Datagram calls and stream sends never block in the kernel call
 * itself; waiting is done in poll, where poll_one keeps the time budget. The waiting connect is
 * the two-step connect run back to back. Addresses stay in network order throughout, while ports
 * are in host order outside and swapped here.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "text.h"

namespace {

sockaddr_in make_addr(uint32_t ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Kernel waits run on the kernel's clock, so a budget spread over several
// polls is kept on the monotonic clock too: the settable test clock cannot
// make a poll return sooner.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll on one descriptor, restarted after signals with the time left.
int poll_one(int s, short events, int timeout_ms, short* revents) {
  // The deadline is fixed before the first poll, so repeated signals cannot stretch the wait: with
  // 1000 ms asked and a signal after 300, the next poll gets about 700. A negative time-out skips
  // that arithmetic and waits without limit; zero stays a single look.
  int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    int r = poll(&p, 1, timeout_ms);
    if (r >= 0) {
      *revents = r > 0 ? p.revents : 0;
      return r;
    }
    if (errno != EINTR) return -1;
    if (timeout_ms > 0) {
      int64_t left = deadline - monotonic_ms();
      timeout_ms = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace

int net_socket(int type) {
  int kind;
  if (type == kSockTcp) {
    kind = SOCK_STREAM;
  } else if (type == kSockUdp) {
    kind = SOCK_DGRAM;
  } else {
    errno = EINVAL;
    return -1;
  }
  return socket(AF_INET, kind | SOCK_CLOEXEC, 0);
}

int net_last_error() { return errno; }

int net_set_reuse(int s) {
  int on = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : -1;
}

int net_set_broadcast(int s, int on) {
  int v = on ? 1 : 0;
  return setsockopt(s, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : -1;
}

int net_bind(int s, uint32_t ip, int port) {
  // make_addr narrows the port to 16 bits, so 65536 would turn into 0, which asks the system to
  // pick a port. The range check has to come first.
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in a = make_addr(ip, port);
  return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int net_local_port(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

int net_listen(int s, int backlog) { return listen(s, backlog) == 0 ? 0 : -1; }

int net_accept(int s, uint32_t* ip, uint16_t* port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int c;
  do {
    c = accept4(s, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return -1;
  if (ip) *ip = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return c;
}

int net_connect(int s, uint32_t ip, int port, int timeout_ms) {
  int rc = net_connect_start(s, ip, port);
  if (rc == 1) {
    rc = net_connect_done(s, timeout_ms);
    // Still under way after the whole wait counts as a failure here, and poll left no error code
    // for it, so errno is set for net_last_error.
    if (rc == 1) errno = ETIMEDOUT;
  }
  if (rc != 0) return -1;
  return 0;
}

int net_connect_start(int s, uint32_t ip, int port) {
  int fl = fcntl(s, F_GETFL);
  // connect only returns before the handshake ends on a non-blocking socket. The flags read here
  // are put back if it succeeds at once; otherwise net_connect_done clears O_NONBLOCK when the
  // connection stands.
  if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return -1;
  sockaddr_in a = make_addr(ip, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    fcntl(s, F_SETFL, fl);
    return 0;
  }
  // An interrupted connect goes on in the background just like EINPROGRESS, so both are finished
  // by polling and not by calling connect again.
  if (errno == EINPROGRESS || errno == EINTR) return 1;
  return -1;
}

int net_connect_done(int s, int timeout_ms) {
  short rev = 0;
  int r = poll_one(s, POLLOUT, timeout_ms, &rev);
  if (r == 0) return 1;
  if (r < 0) return -1;
  // Writable only means that the attempt has ended, well or badly. SO_ERROR tells which, and its
  // code is copied to errno because getsockopt itself succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    errno = err ? err : ECONNREFUSED;
    return -1;
  }
  int fl = fcntl(s, F_GETFL);
  if (fl < 0 || fcntl(s, F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  return 0;
}

int net_wait_readable(int s, int timeout_ms) {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  short rev = 0;
  int r = poll_one(s, POLLIN, timeout_ms, &rev);
  if (r <= 0) return r;
  // POLLHUP comes with a shut-down socket (ours in both directions, or a
  // listening one) and with a reset connection: either way the owner ends.
  if (rev & (POLLERR | POLLNVAL | POLLHUP)) return -1;
  // poll_one has already turned a time-out into 0, so what gets this far is an event without error
  // or hang-up bits.
  return (rev & POLLIN) ? 1 : 0;
}

int net_set_request_stream(int s) {
  const int on = 1;
  const int a = setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return a == 0 && net_set_quickack(s) == 0 ? 0 : -1;
}

int net_wait_readable_any(const int* s, int n, int timeout_ms, uint8_t* ready) {
  constexpr int kMaxWait = 64;
  pollfd p[kMaxWait];
  // p holds only the valid sockets, packed together, and idx leads back to the caller's positions.
  // For s = {5, -1, 7}, p watches 5 and 7 and idx is {0, 2}, so an event on 7 sets ready[2].
  int idx[kMaxWait];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (ready) ready[i] = 0;
    if (s[i] < 0 || m == kMaxWait) continue;
    p[m] = pollfd{};
    p[m].fd = s[i];
    p[m].events = POLLIN;
    idx[m++] = i;
  }
  if (m == 0) return 0;
  int r;
  do {
    r = poll(p, static_cast<nfds_t>(m), timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  int count = 0;
  for (int k = 0; k < m; ++k) {
    // poll reports errors and hang-ups even though only POLLIN was asked for; they count as ready
    // too, so the caller's next read meets the failure.
    if (p[k].revents == 0) continue;
    ++count;
    if (ready) ready[idx[k]] = 1;
  }
  return count;
}

namespace {
int recvfrom_flags(int s, void* buf, int len, uint32_t* ip, uint16_t* port, int flags) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  ssize_t n;
  do {
    // MSG_DONTWAIT makes a missing datagram an EAGAIN failure whatever mode the socket is in. With
    // MSG_TRUNC in flags the result is the datagram's real length: 1500 bytes into a 1000-byte
    // buffer return 1500, with 1000 stored.
    n = recvfrom(s, buf, static_cast<size_t>(len), MSG_DONTWAIT | flags, reinterpret_cast<sockaddr*>(&a), &alen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (ip) *ip = a.sin_addr.s_addr;
  if (port) *port = ntohs(a.sin_port);
  return static_cast<int>(n);
}
}  // namespace

int net_recvfrom(int s, void* buf, int len, uint32_t* ip, uint16_t* port) {
  return recvfrom_flags(s, buf, len, ip, port, 0);
}

int net_recvfrom_whole(int s, void* buf, int len, uint32_t* ip, uint16_t* port) {
  return recvfrom_flags(s, buf, len, ip, port, MSG_TRUNC);
}

namespace {
int recv_stream(int s, void* buf, int len, int flags) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = recv(s, buf, static_cast<size_t>(len), flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}
}  // namespace

int net_recv(int s, void* buf, int len) { return recv_stream(s, buf, len, 0); }

int net_recv_now(int s, void* buf, int len) {
  const int n = recv_stream(s, buf, len, MSG_DONTWAIT);
  // This relies on recv_stream leaving errno from its last recv untouched. A return of 0 still
  // means that the peer closed, distinct from kNetNothingYet.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kNetNothingYet : -1;
  return n;
}

int net_set_quickack(int s) {
  const int on = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0 ? 0 : -1;
}

int net_sendto(int s, const void* buf, int len, uint32_t ip, int port) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in a = make_addr(ip, port);
  ssize_t n;
  do {
    n = sendto(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int net_send_all(int s, const void* buf, int len, int timeout_ms) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  // One deadline covers the whole buffer, however many partial sends it takes. It is looked at
  // only when the send buffer is full, so even a zero time-out sends what fits at once. After a
  // failure part of the data may already be out, and the count is not reported.
  int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  while (done < len) {
    ssize_t n = send(s, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    short rev = 0;
    int r = poll_one(s, POLLOUT, static_cast<int>(left), &rev);
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
      errno = EPIPE;
      return -1;
    }
  }
  return len;
}

void net_shutdown(int s) {
  if (s >= 0) shutdown(s, SHUT_RDWR);
}

void net_close(int* s) {
  if (!s) return;
  // The exchange hands the descriptor to exactly one caller; a second one gets -1 and closes
  // nothing. Without it, a late close could hit an unrelated file that was given the same number.
  int fd = __atomic_exchange_n(s, -1, __ATOMIC_ACQ_REL);
  if (fd >= 0) close(fd);
}

void net_ipv4_text(uint32_t ip, char* buf, size_t cap) {
  if (!buf || cap == 0) return;
  char tmp[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, tmp, sizeof tmp)) tmp[0] = 0;
  copy_text(buf, cap, tmp);
}

uint32_t net_loopback() { return htonl(INADDR_LOOPBACK); }

bool net_is_loopback(uint32_t ip) { return (ntohl(ip) >> 24) == 127; }
