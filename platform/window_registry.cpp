#include "window_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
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

// dir made when missing (mode 0700), then checked: a real folder of this
// user's, closed to others. False when it cannot be trusted.
bool Private_Dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// Without a runtime folder: one under the user's own cache folder, which no
// other user can make first (a fixed name in /tmp anyone can). The host's
// name keeps machines that share a home folder apart.
std::string Home_Dir() {
  std::string base;
  if (const char* c = getenv("XDG_CACHE_HOME"); c && c[0] == '/') {
    base = c;
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.cache";
  }
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) snprintf(host, sizeof host, "localhost");
  for (char* p = host; *p; ++p) {
    if (*p == '/') *p = '_';
  }
  return base + "/qx5-windows-" + host;
}

// The folder, made when missing; empty when it cannot be trusted.
std::string Window_Dir() {
  std::string dir;
  if (const char* d = getenv("QX5_WINDOW_DIR"); d && *d) {
    dir = d;
  } else if (const char* r = getenv("XDG_RUNTIME_DIR"); r && *r) {
    dir = std::string(r) + "/qx5-windows";
  } else {
    dir = Home_Dir();
  }
  if (dir.empty() || !Private_Dir(dir)) return {};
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
  // Made under a name no finder looks at, locked and filled, then put in
  // place in one step: a finder never sees it unlocked, so it never takes
  // it for a dead program's file and removes it.
  std::string made = dir + "/.new.XXXXXX";
  int fd = mkostemp(made.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  const size_t n = strlen(title);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || write(fd, title, n) != static_cast<ssize_t>(n) ||
      rename(made.c_str(), path.c_str()) != 0) {
    unlink(made.c_str());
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

namespace {

// Walks the live windows of cls in the order the folder lists them, handing
// each title to take until it returns true; removes the files of programs
// that ended on the way. True when take did.
template <class Take>
bool Walk_Windows(const char* cls, Take take) {
  if (!Class_Name_Ok(cls)) return false;
  const std::string dir = Window_Dir();
  if (dir.empty()) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  const std::string prefix = std::string(cls) + ".";
  bool taken = false;
  while (!taken) {
    const dirent* e = readdir(d);
    if (!e) break;
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A live window's file is locked by its program: taking a shared lock
    // must fail.
    const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid();
    const bool live = ours && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (ours && !live) {
      // A program that ended without taking its window away: its file goes,
      // unless the name was given to a new window meanwhile.
      struct stat now {};
      if (lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
        unlink(path.c_str());
      }
    }
    if (live) {
      char text[512];
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      if (n >= 0) {
        text[n] = 0;
        taken = take(static_cast<const char*>(text));
      }
    }
    close(fd);
  }
  closedir(d);
  return taken;
}

}  // namespace

int window_find(const char* cls, const char* title, char* out, int cap) {
  return Walk_Windows(cls, [&](const char* text) {
           if (title && strcmp(text, title) != 0) return false;
           if (out && cap > 0) snprintf(out, static_cast<size_t>(cap), "%s", text);
           return true;
         })
             ? 1
             : 0;
}

std::vector<std::string> window_titles(const char* cls) {
  std::vector<std::string> titles;
  Walk_Windows(cls, [&](const char* text) {
    titles.emplace_back(text);
    return false;
  });
  return titles;
}
