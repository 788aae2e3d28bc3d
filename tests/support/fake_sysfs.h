#pragma once
// Pieces of a fake sysfs tree under a test's folder, laid out like the
// kernel's, for the serial port search.
#include <filesystem>
#include <fstream>
#include <string>

// One attribute file, its folder made as needed.
inline void Sysfs_Attr(const std::filesystem::path& dir, const char* name, const char* value) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name) << value << "\n";
}

// A tty at dir whose "device" link points at device_target, listed in the
// tree's class/tty as name.
inline void Sysfs_Tty(const std::filesystem::path& root, const std::filesystem::path& dir,
                      const std::string& device_target, const char* name) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::create_directory_symlink(device_target, dir / "device");
  fs::create_directories(root / "class/tty");
  fs::create_directory_symlink(fs::relative(dir, root / "class/tty"), root / "class/tty" / name);
}

// A USB device at dev with one CDC ACM interface and its tty called name;
// rev and serial (either may be null) become bcdDevice and serial.
inline void Sysfs_Acm(const std::filesystem::path& root, const std::filesystem::path& dev,
                      const char* vid, const char* pid, const char* rev, const char* serial,
                      const char* name) {
  Sysfs_Attr(dev, "idVendor", vid);
  Sysfs_Attr(dev, "idProduct", pid);
  if (rev) Sysfs_Attr(dev, "bcdDevice", rev);
  if (serial) Sysfs_Attr(dev, "serial", serial);
  const std::string iface = dev.filename().string() + ":1.0";
  std::filesystem::create_directories(dev / iface);
  Sysfs_Tty(root, dev / iface / "tty" / name, "../../../" + iface, name);
}
