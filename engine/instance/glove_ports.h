#pragma once
// The glove's wired USB device among the USB serial ports of this computer,
// and which port names a client may ask for.
#include <vector>

#include "usb_ports.h"

// Hardware id prefix of the glove's wired USB device, compared ignoring case.
constexpr const char* kGloveHardwareId = "USB\\VID_319E&PID_0301";
// The port name that asks for a search of the glove's device.
constexpr const char* kAutoPortName = "auto";

// The devices the USB port search lists (under sysfs_root, null: the
// system's) with the glove's hardware id, in the search's index order.
std::vector<USB_SERIAL_PORT> Glove_Ports(const char* sysfs_root = nullptr);

// Whether a port name that a client sent may become the instance's port:
// "auto", or a name whose device path (platform/serial.h) is that of a
// device in Glove_Ports. Anything else could make the instance open and
// take over some other terminal with its own rights.
bool Client_Port_Allowed(const char* name, const char* sysfs_root = nullptr);
