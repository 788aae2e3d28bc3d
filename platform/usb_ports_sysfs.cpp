/*
 * Finds USB serial ports by scanning the tty class directory in sysfs. For each entry the device
 * link is resolved and its parents are searched for the USB device's directory, whose attributes
 * then fill one record; an entry that fails on the way is left out. The records are collected in a
 * local vector and sorted before the public functions copy from it, so an index refers to the
 * sorted list. Each call scans again and nothing is kept between calls.
 */
#include "usb_ports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "numtext.h"
#include "text.h"

namespace {

// Directories walked up from a tty's device before the search gives up; a
// real USB device sits three to five levels above its tty.
constexpr int kMaxAncestors = 32;

// Reads a small sysfs attribute into out, without the trailing line end.
// False when the file cannot be read or is empty.
bool read_attr(const std::string& path, char* out, size_t cap) {
  if (cap == 0) return false;
  out[0] = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = 0;
  while (len + 1 < cap) {
    const ssize_t n = read(fd, out + len, cap - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  out[len] = 0;
  // sysfs ends attribute values with a newline, which would otherwise fail the digit check in
  // read_hex16 and end up in the serial text.
  while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r' || out[len - 1] == ' ')) {
    out[--len] = 0;
  }
  return len > 0;
}

// A four-digit (at most) hexadecimal attribute such as idVendor.
bool read_hex16(const std::string& path, uint16_t* value) {
  char text[16] = {};
  if (!read_attr(path, text, sizeof text)) return false;
  size_t n = 0;
  unsigned v = 0;
  for (; text[n] != 0; ++n) {
    const int d = hex_digit(static_cast<unsigned char>(text[n]));
    // A fifth character is refused, so v cannot exceed 0xFFFF. *value is written only on success.
    if (d < 0 || n >= 4) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  if (n == 0) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

bool is_file(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Walks up from a tty's device directory to the USB device that carries it.
bool find_usb_device(const std::string& root_real, const char* device_link, std::string* usb_dir) {
  char real[PATH_MAX] = {};
  // Resolving the link first gives the physical device path, so cutting off the last component
  // really leads to the parent device.
  if (!realpath(device_link, real)) return false;
  std::string dir = real;
  for (int i = 0; i < kMaxAncestors; ++i) {
    // Both paths are resolved, so a prefix comparison works. The slash check keeps a root of /sys
    // from matching /sysother, and the size check ends the walk at the root itself.
    if (dir.size() <= root_real.size() || dir.compare(0, root_real.size(), root_real) != 0 ||
        dir[root_real.size()] != '/') {
      return false;  // left the sysfs tree
    }
    if (is_file(dir + "/idVendor") && is_file(dir + "/idProduct")) {
      *usb_dir = dir;
      return true;
    }
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    dir.resize(slash);
  }
  return false;
}

struct Found {
  std::string tty;
  USB_SERIAL_PORT port;
};

bool describe(const std::string& root_real, const std::string& class_dir, const char* tty,
              Found* f) {
  std::string usb_dir;
  const std::string link = class_dir + "/" + tty + "/device";
  if (!find_usb_device(root_real, link.c_str(), &usb_dir)) return false;
  USB_SERIAL_PORT& p = f->port;
  if (!read_hex16(usb_dir + "/idVendor", &p.vendor_id) ||
      !read_hex16(usb_dir + "/idProduct", &p.product_id)) {
    return false;
  }
  // A cut path would name a different device or none, so the port is dropped instead.
  if (!format_fits(p.port_path, sizeof p.port_path, "/dev/%s", tty)) return false;
  uint16_t rev = 0;
  // The revision is optional: "0100" reads as 0x0100 and prints as REV_0100, and without it the id
  // ends after the product.
  if (read_hex16(usb_dir + "/bcdDevice", &rev)) {
    format_text(p.hardware_id, sizeof p.hardware_id, "USB\\VID_%04X&PID_%04X&REV_%04X",
                p.vendor_id, p.product_id, rev);
  } else {
    format_text(p.hardware_id, sizeof p.hardware_id, "USB\\VID_%04X&PID_%04X", p.vendor_id,
                p.product_id);
  }
  // The result is ignored because a serial number is optional; read_attr leaves an empty string
  // when the file cannot be opened.
  read_attr(usb_dir + "/serial", p.serial, sizeof p.serial);
  f->tty = tty;
  return true;
}

int list_ports(const char* sysfs_root, std::vector<Found>* found) {
  const std::string root = sysfs_root && sysfs_root[0] ? sysfs_root : kSysfsRoot;
  char root_real[PATH_MAX] = {};
  // find_usb_device compares resolved paths against this one, so a root reached through a symbolic
  // link must be resolved too.
  if (!realpath(root.c_str(), root_real)) return -1;
  const std::string class_dir = root + "/class/tty";
  DIR* d = opendir(class_dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    Found f;
    if (describe(root_real, class_dir, e->d_name, &f)) found->push_back(f);
  }
  closedir(d);
  // readdir promises no order, so the sort is what makes an index meaningful.
  std::sort(found->begin(), found->end(), [](const Found& a, const Found& b) {
    return strverscmp(a.tty.c_str(), b.tty.c_str()) < 0;
  });
  return static_cast<int>(found->size());
}

}  // namespace

int usb_serial_ports(const char* sysfs_root, USB_SERIAL_PORT* ports, int cap) {
  std::vector<Found> found;
  const int n = list_ports(sysfs_root, &found);
  if (n < 0) return -1;
  // With null ports or cap 0 nothing is copied and the call just counts the devices.
  for (int i = 0; i < n && i < cap && ports; ++i) ports[i] = found[static_cast<size_t>(i)].port;
  return n;
}

int usb_serial_port_at(const char* sysfs_root, int index, USB_SERIAL_PORT* port) {
  if (index < 0 || !port) return -1;
  std::vector<Found> found;
  const int n = list_ports(sysfs_root, &found);
  // The list is scanned anew for each call, so plugging or unplugging a device between calls can
  // shift what an index means.
  if (n < 0 || index >= n) return -1;
  *port = found[static_cast<size_t>(index)].port;
  return 1;
}
