#include "process.h"

#include <dlfcn.h>
#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {
// One step above normal: a few nice levels, well short of what would starve
// the rest of the desktop.
constexpr int kRaisedNice = -5;
}  // namespace

int raise_process_priority() {
  errno = 0;
  int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return 0;
  if (current <= kRaisedNice) return 1;
  return setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0 ? 1 : 0;
}

void process_exit_now(int status) {
  fflush(nullptr);
  _exit(status);
}

int start_child_program_fds(const char* path, char* const argv[], const int* fds, int n) {
  if (!path || path[0] != '/' || !argv || !argv[0] || n < 0 || n > 4) return -1;
  // A program that cannot be run is told here, not by a child that ends.
  if (access(path, X_OK) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // Out of the way first, so that placing one never closes another.
  constexpr int kAside = 100;
  for (int i = 0; i < n; ++i) posix_spawn_file_actions_adddup2(&actions, fds[i], kAside + i);
  for (int i = 0; i < n; ++i) {
    posix_spawn_file_actions_adddup2(&actions, kAside + i, 3 + i);
    posix_spawn_file_actions_addclose(&actions, kAside + i);
  }
  pid_t pid = -1;
  const int r = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? static_cast<int>(pid) : -1;
}

void end_with_parent(int parent_pid) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent_pid) _exit(0);
}

int own_process_id() { return static_cast<int>(getpid()); }

int start_child_program(const char* path, char* const argv[]) {
  if (!path || path[0] != '/' || !argv || !argv[0]) return -1;
  // Everything the child needs is made before the fork: after it, in a
  // process with other threads, only async-signal-safe calls are allowed.
  const pid_t parent = getpid();
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) {
    if (null_fd >= 0) close(null_fd);
    return -1;
  }
  if (pid == 0) {
    // The death signal belongs to the thread that forked; the parent's
    // end is what it reports here, and if the parent is already gone the
    // signal will never come, so the child ends at once.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execv(path, argv);
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  return static_cast<int>(pid);
}

int reap_child_program(int pid) {
  if (pid <= 0) return -1;
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return 1;
  return r == 0 ? 0 : -1;
}

int end_child_program(int pid, int wait_ms) {
  if (pid <= 0) return -1;
  kill(pid, SIGKILL);
  for (int waited = 0;; ++waited) {
    const int r = reap_child_program(pid);
    if (r != 0) return r;
    if (waited >= wait_ms) return 0;
    usleep(1000);
  }
}

int limit_process_memory(size_t bytes) {
  rlimit r{};
  r.rlim_cur = r.rlim_max = bytes;
  return setrlimit(RLIMIT_DATA, &r) == 0 ? 1 : 0;
}

int module_path_of(const void* addr, char* out, size_t cap) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || !info.dli_fname) return -1;
  if (!out || cap == 0) return 0;
  // A library keeps the path it was loaded by (through a symbolic link it
  // stays the link's path: the link's folder is where it was installed); a
  // program's own name may be relative to the folder it started in.
  char full[PATH_MAX];
  const char* path = info.dli_fname;
  if (path[0] != '/' && realpath(path, full)) path = full;
  const size_t n = strlen(path);
  if (n + 1 > cap) {
    out[0] = 0;
    return 0;
  }
  memcpy(out, path, n + 1);
  return 1;
}

int pin_module_of(const void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || !info.dli_fname) return -1;
  // Opened again by the name it was loaded by, without loading anything:
  // the loader marks it never to be unloaded. The program itself is found
  // by no such name, and is never unloaded anyway.
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  return 1;
}
