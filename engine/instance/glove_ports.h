#pragma once
// The glove's wired USB device among the USB serial ports of this computer.
#include <vector>

#include "usb_ports.h"

// Hardware id prefix of the glove's wired USB device, compared ignoring case.
constexpr const char* kGloveHardwareId = "USB\\VID_319E&PID_0301";
// The port name that asks for a search of the glove's device.
constexpr const char* kAutoPortName = "auto";

// The devices the USB port search lists (under sysfs_root, null: the
// system's) with the glove's hardware id, in the search's index order.
std::vector<USB_SERIAL_PORT> Glove_Ports(const char* sysfs_root = nullptr);
