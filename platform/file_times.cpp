#include "file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

int replace_file(const char* path, const void* data, size_t len, unsigned mode) {
  if (!path || !path[0]) return 0;
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp makes the file private; the file it replaces is read (or run)
  // by other programs, so it gets its mode before anyone can see it.
  if (ok) ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), path) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok ? 1 : 0;
}
