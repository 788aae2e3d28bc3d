#include "file_times.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "clock.h"

uint64_t file_write_time(const char* path) {
  if (!path || !path[0]) return 0;
  // Opened for reading, as a reader would: a file we may not read has no
  // time for us.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st{};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!ok) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

namespace {

// A new file beside path under a name of its own, made with mode less the
// umask as any new file is: O_EXCL, so no file or link of that name can be
// there before. The name is written to tmp; -1 when none could be made.
int Make_New_Beside(const std::string& path, unsigned mode, std::string* tmp) {
  static std::atomic<unsigned> made{0};
  for (int i = 0; i < 100; ++i) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".%d.%u.%06llx", static_cast<int>(getpid()), made.fetch_add(1),
             static_cast<unsigned long long>(monotonic_ns() & 0xFFFFFF));
    *tmp = path + suffix;
    const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

int replace_file(const char* path, const void* data, size_t len, unsigned mode) {
  if (!path || !path[0]) return 0;
  std::string tmp;
  const int fd = Make_New_Beside(path, mode, &tmp);
  if (fd < 0) return 0;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) {
    // The caller's message names the first failure, not the tidying up.
    const int err = errno;
    unlink(tmp.c_str());
    errno = err;
  }
  return ok ? 1 : 0;
}

int make_folders_for(const char* path) {
  if (!path) return 0;
  const std::string name = path;
  // Each folder in turn from the top: a part that exists already is fine
  // when it is a folder (or a link to one).
  for (size_t slash = name.find('/', 1); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (name[slash - 1] == '/') continue;  // "a//b": the same folder twice
    const std::string folder = name.substr(0, slash);
    if (mkdir(folder.c_str(), 0777) == 0) continue;
    struct stat st{};
    if (errno != EEXIST || stat(folder.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return 0;
    }
  }
  return 1;
}

std::string absolute_path(const char* path) {
  if (!path || path[0] == '/') return path ? path : "";
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  std::string full = cwd;
  if (full.back() != '/') full += '/';
  return full + path;
}

void ignore_file_size_signal() {
  struct sigaction old{};
  if (sigaction(SIGXFSZ, nullptr, &old) != 0) return;
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
}
