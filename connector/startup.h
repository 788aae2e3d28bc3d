#pragma once
// The connector's start: its command line, the service's sockets, the
// discovery thread, the in-process instances, the one-per-title test and
// the window the configuration GUI finds it by.
//
//   Vorta_QX5_connector [/console] [/usb] [/radio] [/ble] [/all] [/comN]
//                       [/port=N] [/addr=x.x.x.x] [/debug=N]
//                       [/prc=addr:port]... [/ble=addr:port]...
#include <cstdint>

#include "discovery.h"

constexpr const char* kConnectorClass = "Vorta_QX5_connector";
constexpr int kDefaultServicePort = 53452;
// The port the service binds when the port value is 0 or below.
constexpr int kFallbackServicePort = 53451;
constexpr int kAddrOptionMax = 20;
constexpr int kTitleSize = 200;

extern const char* const kConnectorBanner;
extern const char* const kConnectorHelp;

struct CONNECTOR_OPTIONS {
  char bind_address[100] = "127.0.0.1";   // empty: any address
  char title_address[100] = "127.0.0.1";  // for the title and the instances
  int bind_port = kDefaultServicePort;
  int port = kDefaultServicePort;  // the /port= value, unchanged
  int link_flags = 0;              // LINK_FLAGS
  int help = 0;
  int refused = 0;  // options whose value was refused
};

// Reads the command line into o (and debug_level) and settles the binding
// port and the link flags. A number option ("/port=", "/debug=", "/comN")
// whose value is not a whole number, or a port or COM number above 65535,
// is refused with a line on standard error and counted in o->refused, and
// changes nothing; an argument that is no option is named there and
// ignored.
void Parse_Connector_Options(int argc, char** argv, CONNECTOR_OPTIONS* o);
// "%s %08x %d": the class, the title address as the sockets library
// converts it (network order) and the port value.
void Connector_Title(const CONNECTOR_OPTIONS& o, char* title, int cap);

// Makes standard output the console once: until then (tray mode, log level
// 0) the connector's output goes nowhere.
void Create_Console_Window();
bool Console_Created();

// Reads the options, opens the console when asked, binds the service and
// starts its threads and discovery. 1 to go on with instances and window,
// 0 when the program ends now with status 0 (help), kInitRefused after a
// refused option (the help then went to standard error and no socket was
// made), kInitNoService when the service could not be bound or listen (said
// on standard error). In console mode with the service bound it runs
// discovery and never returns.
constexpr int kInitRefused = -2;
constexpr int kInitNoService = -1;
int Init_Connector(int argc, char** argv, CONNECTOR_OPTIONS* o);

// Exit statuses besides 0: the service could not be started, and a refused
// option.
constexpr int kConnectorFailed = 1;
constexpr int kConnectorUsage = 2;

// The tray around the window: runs until Exit, returns the exit status, or
// kTrayNoDisplay when the display cannot be opened (the program then goes
// on without it). Chosen by the program's main (the Qt tray, or none).
using TrayRunner = int (*)(int argc, char** argv);
constexpr int kTrayNoDisplay = -1;
// The whole program: start-up, instances, the one-per-title test, the
// window and then the tray runner (null, or no display: the window alone,
// for the life of the process). A service that cannot be started ends it
// with kConnectorFailed, or with 0 when a connector of the same title runs
// (that one serves the address and port).
int Connector_Main(int argc, char** argv, TrayRunner tray);
