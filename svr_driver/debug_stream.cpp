#include "debug_stream.h"

#include <mutex>

struct DEBUG_FILE {
  std::mutex lock;   // the file pointer and every write through it
  FILE* file = nullptr;
};

struct DEBUG_VIEW {
  std::mutex lock;   // the target; taken before the file's lock
  std::shared_ptr<DEBUG_FILE> target;
};

namespace {

using VIEW = DEBUG_VIEW;

ssize_t view_write(void* cookie, const char* buf, size_t size) {
  VIEW* view = static_cast<VIEW*>(cookie);
  std::lock_guard<std::mutex> target_lock(view->lock);
  DEBUG_FILE* d = view->target.get();
  if (!d) return static_cast<ssize_t>(size);
  std::lock_guard<std::mutex> lock(d->lock);
  if (d->file) {
    fwrite(buf, 1, size, d->file);
    fflush(d->file);
  }
  // Taken whole even when the file is gone: the writer must not retry.
  return static_cast<ssize_t>(size);
}

int view_close(void* cookie) {
  delete static_cast<VIEW*>(cookie);
  return 0;
}

}  // namespace

std::shared_ptr<DEBUG_FILE> Open_Debug_File(const char* path) {
  if (!path || !path[0]) return nullptr;
  FILE* f = fopen(path, "a");
  if (!f) return nullptr;
  auto d = std::make_shared<DEBUG_FILE>();
  d->file = f;
  return d;
}

FILE* Debug_File_View(const std::shared_ptr<DEBUG_FILE>& file, DEBUG_VIEW** handle) {
  if (handle) *handle = nullptr;
  if (!file) return nullptr;
  auto* view = new VIEW;
  view->target = file;
  cookie_io_functions_t io{};
  io.write = view_write;
  io.close = view_close;
  FILE* f = fopencookie(view, "w", io);
  if (!f) {
    delete view;
    return nullptr;
  }
  // Whole lines: the engine's lines and the values lines never interleave.
  setvbuf(f, nullptr, _IOLBF, 4096);
  if (handle) *handle = view;
  return f;
}

void Retarget_Debug_View(DEBUG_VIEW* view, const std::shared_ptr<DEBUG_FILE>& file) {
  if (!view) return;
  std::lock_guard<std::mutex> lock(view->lock);
  view->target = file;
}

void Close_Debug_File(DEBUG_FILE* file) {
  if (!file) return;
  std::lock_guard<std::mutex> lock(file->lock);
  if (file->file) fclose(file->file);
  file->file = nullptr;
}

bool Debug_File_Open(DEBUG_FILE* file) {
  if (!file) return false;
  std::lock_guard<std::mutex> lock(file->lock);
  return file->file != nullptr;
}
