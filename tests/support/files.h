#pragma once
// Temporary folders and whole files for tests.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// A fresh folder under /tmp, removed with everything in it when the object
// goes (a failed ASSERT included). path is empty when none could be made;
// tests check that before using it, so nothing lands in /tmp itself.
struct TempDir {
  std::filesystem::path path;

  explicit TempDir(const char* prefix = "qx5_test") {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder with a trailing slash, the form the program's folder options take.
  std::string Slash() const { return path.string() + "/"; }
};

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> Read_Bytes(const std::string& name) {
  std::vector<uint8_t> b;
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

inline std::string Read_Text(const std::string& name) {
  const std::vector<uint8_t> b = Read_Bytes(name);
  return std::string(b.begin(), b.end());
}

// Replaces the file's contents; false when it cannot be written.
inline bool Write_Bytes(const std::string& name, const std::vector<uint8_t>& b) {
  FILE* f = fopen(name.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  return fclose(f) == 0 && ok;
}

inline bool Write_Text(const std::string& name, const std::string& text) {
  return Write_Bytes(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Sets the file's last-write time to a chosen second, as an editor saving it
// would move it; false when it cannot be set.
inline bool Set_File_Time(const std::string& name, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return utimensat(AT_FDCWD, name.c_str(), times, 0) == 0;
}

// Everything written to the stream so far. The file is read by offset, so
// the stream's own position stays where it is and a thread still writing to
// it is not disturbed.
inline std::string Stream_Text(FILE* f) {
  fflush(f);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = pread(fileno(f), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}
