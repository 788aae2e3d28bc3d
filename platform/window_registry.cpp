#include "window_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
struct REGISTERED {
  int fd = -1;
  std::string path;
};
std::vector<REGISTERED> g_registered;

// The folder, made when missing; empty when it cannot be trusted.
std::string Window_Dir() {
  std::string dir;
  if (const char* d = getenv("QX5_WINDOW_DIR"); d && *d) {
    dir = d;
  } else if (const char* r = getenv("XDG_RUNTIME_DIR"); r && *r) {
    dir = std::string(r) + "/qx5-windows";
  } else {
    dir = "/tmp/qx5-windows-" + std::to_string(getuid());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != getuid() || (st.st_mode & 077) != 0) return {};
  return dir;
}

bool Class_Name_Ok(const char* cls) {
  return cls && *cls && !strchr(cls, '/') && strcmp(cls, ".") != 0 && strcmp(cls, "..") != 0;
}

}  // namespace

int window_register(const char* cls, const char* title) {
  if (!Class_Name_Ok(cls) || !title) return -1;
  const std::string dir = Window_Dir();
  if (dir.empty()) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  // One file per window: a process may hold several, each its own name.
  const std::string path = dir + "/" + cls + "." + std::to_string(getpid()) + "." +
                           std::to_string(g_registered.size());
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Lock before the title goes in, so a reader never takes a half-written
  // file for a live window.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  const size_t n = strlen(title);
  if (write(fd, title, n) != static_cast<ssize_t>(n)) {
    unlink(path.c_str());
    close(fd);
    return -1;
  }
  g_registered.push_back({fd, path});
  return static_cast<int>(g_registered.size()) - 1;
}

void window_unregister(int handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (handle < 0 || handle >= static_cast<int>(g_registered.size())) return;
  REGISTERED& r = g_registered[static_cast<size_t>(handle)];
  if (r.fd < 0) return;
  unlink(r.path.c_str());
  close(r.fd);
  r.fd = -1;
}

int window_find(const char* cls, const char* title, char* out, int cap) {
  if (!Class_Name_Ok(cls)) return 0;
  const std::string dir = Window_Dir();
  if (dir.empty()) return 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  const std::string prefix = std::string(cls) + ".";
  int found = 0;
  while (!found) {
    const dirent* e = readdir(d);
    if (!e) break;
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A live window's file is locked by its program: taking a shared lock
    // must fail.
    const bool live = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                      flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (live) {
      char text[512];
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (n >= 0) {
        text[n] = 0;
        if (!title || strcmp(text, title) == 0) {
          found = 1;
          if (out && cap > 0) snprintf(out, static_cast<size_t>(cap), "%s", text);
        }
      }
    }
    close(fd);
  }
  closedir(d);
  return found;
}
