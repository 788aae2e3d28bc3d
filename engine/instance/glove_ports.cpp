#include "glove_ports.h"

#include "text.h"

namespace {

// Room for the device list of a usual computer, read in one go.
constexpr int kSearchGuess = 32;
// The most ports looked at; the device list ends long before.
constexpr int kMaxSearchIndex = 4096;

}  // namespace

std::vector<USB_SERIAL_PORT> Glove_Ports(const char* sysfs_root) {
  // One look at the device list. A list longer than the first guess is read
  // once more, whole.
  std::vector<USB_SERIAL_PORT> ports(kSearchGuess);
  int n = usb_serial_ports(sysfs_root, ports.data(), kSearchGuess);
  if (n > kSearchGuess) {
    ports.resize(static_cast<size_t>(n < kMaxSearchIndex ? n : kMaxSearchIndex));
    n = usb_serial_ports(sysfs_root, ports.data(), static_cast<int>(ports.size()));
  }
  ports.resize(n < 0 ? 0 : (static_cast<size_t>(n) < ports.size() ? static_cast<size_t>(n) : ports.size()));
  std::vector<USB_SERIAL_PORT> gloves;
  for (const USB_SERIAL_PORT& port : ports) {
    if (port.port_path[0] != 0 && text_starts_nocase(port.hardware_id, kGloveHardwareId)) {
      gloves.push_back(port);
    }
  }
  return gloves;
}
