/*
 * Builds Unix-domain stream sockets from a path, with one address check shared by the listening
 * and connecting sides.
 */
#include "local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool make_addr(const char* path, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (!path || !path[0]) return false;
  const size_t n = strlen(path);
  // The terminating zero must fit as well, so a path exactly as long as sun_path is refused
  // instead of being cut to another name.
  if (n >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path, n + 1);
  return true;
}

}  // namespace

int local_listen(const char* path, int backlog) {
  sockaddr_un a;
  if (!make_addr(path, &a)) return -1;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // A socket file outlives the socket that made it, and bind fails with EADDRINUSE while one is
  // there.
  unlink(path);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int local_accept(int s) {
  int c;
  do {
    c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  return c;
}

int local_connect(const char* path) {
  sockaddr_un a;
  if (!make_addr(path, &a)) return -1;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(s);
    return -1;
  }
  return s;
}
