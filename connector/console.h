#pragma once
// The connector's console mode: the service on its address and port, and
// the devices present at start attached to slots directly.
//
//   Vorta_QX5_connector /console [/usb] [/radio] [/all] [/comN] [/port=N]
//                       [/addr=x.x.x.x] [/debug=N]
#include <cstdint>

constexpr int kLinkUsb = 0x10000;
constexpr int kLinkRadio = 0x20000;
constexpr int kLinkBle = 0x40000;
constexpr int kRunConsole = 0x10000000;
constexpr int kDefaultServicePort = 53452;
constexpr const char* kRadioDescription = "QX5 RF module";
constexpr const char* kUsbHardwareId = "USB\\VID_319E&PID_0301";

struct CONNECTOR_OPTIONS {
  char bind_address[100] = "127.0.0.1";
  int port = kDefaultServicePort;
  int link_flags = 0;  // LINK bits and the COM filter in the low 16 bits
  int help = 0;
};

// Reads the command line. Returns 0 when the help text was asked for.
int Parse_Connector_Options(int argc, char** argv, CONNECTOR_OPTIONS* o);
// Attaches the radio dongles and USB serial devices present now; returns
// how many slot threads were started.
int Attach_Present_Devices(int link_flags);
// Runs the console mode until the process is ended.
int Run_Connector_Console(const CONNECTOR_OPTIONS& o);
