#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_service.h"
#include "clock.h"
#include "device_slots.h"
#include "instances.h"
#include "ipv4.h"
#include "net.h"
#include "numtext.h"
#include "pipe.h"
#include "service.h"
#include "sync.h"
#include "terminal.h"
#include "text.h"
#include "window_registry.h"

const char* const kConnectorBanner = "Vorta QX5 connector for RF & USB\nVersion 1.51 27-May-2024\n";
const char* const kConnectorHelp =
    "\nKeywords : \n /? /help -h --help - you already know what it means \n /console - use only console output, "
    "no icons\n /prc=addr:port - use with built in processing soft, listen on addr:port \n /addr=x.x.x.x - listen "
    "on this IPv4 address (127.0.0.1 by default) \n /port=nnnn - listen with this IP port (53452 by default) \n "
    "/comxxx - use this specific COMport for wired USB connection (by default use ALL COM ports)\n /radio - use "
    "radio connection only\n /all - use radio & BLE connection too (/usb /all: radio, BLE & comports)\n /usb - use USB "
    "wired connection only (any "
    "COM port)\n /debug=N - debug output level\n\n";

namespace {

// The program's standard output as it was given, kept while output goes
// nowhere; -1 once it is the console again (or was never taken away).
int g_console_fd = -1;
bool g_console = false;

// Tray mode without a log level: output goes nowhere until the Debug
// command makes the console.
void hide_output() {
  fflush(stdout);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  g_console_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
}

void end_process(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

// The value of a number option: a whole decimal number from min to max,
// without a sign when min is 0 or more (a port or a COM number is written in
// digits). Anything else is refused with a line, and the option changes
// nothing: "/port=abc" read as 0 would bind the fallback port, "/com7x"
// take port 7, "/port=+5" port 5 and "/com" alone every COM port.
bool option_number(const char* arg, const char* text, int min, int max, int* out, CONNECTOR_OPTIONS* o) {
  int32_t v = 0;
  const NumStatus st = min >= 0 ? read_whole_digits(text, &v) : read_whole_int(text, &v);
  const char* why = st == kNumNone                         ? "not a number"
                    : st == kNumRange || v < min || v > max ? "out of range"
                                                            : nullptr;
  if (why) {
    print_c(stderr, "Vorta_QX5_connector: option %s refused (%s)\n", arg, why);
    ++o->refused;
    return false;
  }
  *out = v;
  return true;
}

// The listen address as typed: dotted IPv4 or a host name, resolved once
// here; the service, the window title and the in-process instances then all
// carry the dotted address. Empty: every address (the title says 0.0.0.0,
// and the instances reach the service on 127.0.0.1). False, with a line
// that names it, for any other text: never the all-ones address, where the
// service would bind nothing without a word.
bool settle_listen_address(CONNECTOR_OPTIONS* o, uint32_t* ip) {
  *ip = 0;
  if (!o->bind_address[0]) {
    copy_text(o->title_address, "0.0.0.0");
    return true;
  }
  const char* why = nullptr;
  if (!resolve_ipv4(o->bind_address, ip, &why)) {
    print_c(stderr, "Vorta_QX5_connector: /addr=%s refused: %s\n", o->bind_address, why);
    return false;
  }
  net_ipv4_text(*ip, o->bind_address, sizeof o->bind_address);
  copy_text(o->title_address, o->bind_address);
  return true;
}

}  // namespace

void Parse_Connector_Options(int argc, char** argv, CONNECTOR_OPTIONS* o) {
  int link_options = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    int v = 0;
    // The instances' options, read when they are started: a port that is
    // none would start no instance, or one on the port's leading digits.
    char address[kInstanceOptionMax + 1];
    const char* why = nullptr;
    const int instance = Read_Instance_Option(a, address, &v, &why);
    bool known = instance != 0;
    if (instance < 0) {
      print_c(stderr, "Vorta_QX5_connector: option %s refused (%s)\n", a, why);
      ++o->refused;
    }
    if (!strcmp(a, "/?") || !strcmp(a, "/help") || !strcmp(a, "-h") || !strcmp(a, "--help")) {
      o->help = 1;
      known = true;
    }
    if (!strncmp(a, "/addr=", 6)) {
      copy_text_n(o->bind_address, sizeof o->bind_address, a + 6, kAddrOptionMax);
      copy_text_n(o->title_address, sizeof o->title_address, a + 6, kAddrOptionMax);
      known = true;
    }
    if (!strncmp(a, "/port=", 6)) {
      // 0 stays the fallback port's.
      if (option_number(a, a + 6, 0, 65535, &v, o)) o->port = v;
      known = true;
    }
    if (!strncmp(a, "/debug=", 7)) {
      if (option_number(a, a + 7, INT32_MIN, INT32_MAX, &v, o)) debug_level = v;
      known = true;
    }
    if (!strncmp(a, "/com", 4)) {
      // Every COM port is "/usb".
      if (option_number(a, a + 4, 0, kLinkComFilter, &v, o)) {
        o->link_flags = (o->link_flags & ~kLinkComFilter) | v | kLinkUsb;
        ++link_options;
      }
      known = true;
    }
    if (!strcmp(a, "/ble")) {
      o->link_flags |= kLinkBle;
      ++link_options;
      known = true;
    }
    if (!strcmp(a, "/radio")) {
      o->link_flags |= kLinkRadio;
      ++link_options;
      known = true;
    }
    if (!strcmp(a, "/all")) {
      o->link_flags &= ~kLinkRadio;
      link_options = 0;
      known = true;
    }
    if (!strcmp(a, "/console")) {
      o->link_flags |= kRunConsole;
      known = true;
    }
    if (!strcmp(a, "/usb")) {
      o->link_flags |= kLinkUsb;
      ++link_options;
      known = true;
    }
    if (!known) print_c(stderr, "Vorta_QX5_connector: option %s unknown, ignored\n", a);
  }
  if (link_options == 0) o->link_flags |= kLinkRadio | kLinkBle;
  o->bind_port = o->port > 0 ? o->port : kFallbackServicePort;
}

void Connector_Title(const CONNECTOR_OPTIONS& o, char* title, int cap) {
  format_text(title, static_cast<size_t>(cap), "%s %08x %d", kConnectorClass, parse_ipv4(o.title_address), o.port);
}

void Create_Console_Window() {
  if (g_console) return;
  g_console = true;
  fflush(stdout);
  if (g_console_fd >= 0) {
    dup2(g_console_fd, STDOUT_FILENO);
    close(g_console_fd);
    g_console_fd = -1;
  }
}

bool Console_Created() { return g_console; }

int Init_Connector(int argc, char** argv, CONNECTOR_OPTIONS* o) {
  // The console is unbuffered; a stream's buffering is set before its first
  // use, once, whether the console comes now or later.
  setvbuf(stdout, nullptr, _IONBF, 0);
  Parse_Connector_Options(argc, argv, o);
  if (o->refused) {
    // Nothing has been bound or started: a mistyped port would otherwise
    // serve on the fallback port.
    print_c(stderr, "%s%s", kConnectorBanner, kConnectorHelp);
    return kInitRefused;
  }
  if (o->help) {
    Create_Console_Window();
    // On a terminal it waits for a key as it says; with none to press one
    // on (a pipe, a script) it says nothing of the kind and ends at once.
    const bool terminal = terminal_is(STDIN_FILENO);
    printfc("%s%s%s", kConnectorBanner, kConnectorHelp, terminal ? "\nPress any key...\n" : "");
    if (terminal) terminal_wait_key(STDIN_FILENO);
    return 0;
  }
  const bool console = (o->link_flags & kRunConsole) != 0;
  if (console || debug_level != 0) {
    Create_Console_Window();
    printfc("%s", kConnectorBanner);
  } else {
    hide_output();
  }
  if (console && debug_level == 0) debug_level = 1;

  ignore_broken_pipe();
  uint32_t ip = 0;
  if (!settle_listen_address(o, &ip)) end_process(1);
  const int service = Start_Connector_Service(ip, o->bind_port, o->bind_address);
  // Without its service a connector serves nothing and finds no device for
  // anyone, in either mode.
  if (service != 0) return kInitNoService;
  if (console) Thread_QX5_Discovery(reinterpret_cast<void*>(static_cast<intptr_t>(o->link_flags)));
  start_thread(Thread_QX5_Discovery, reinterpret_cast<void*>(static_cast<intptr_t>(o->link_flags)), 0);
  return 1;
}

int Connector_Main(int argc, char** argv, TrayRunner tray) {
  Init_Sys_Functions();
  CONNECTOR_OPTIONS o;
  const int init = Init_Connector(argc, argv, &o);
  if (init == kInitRefused) return kConnectorUsage;
  char title[kTitleSize];
  Connector_Title(o, title, sizeof title);
  if (init == kInitNoService) {
    // A connector of the same title holds the address and port: the one
    // asked for runs.
    if (window_find(kConnectorClass, title, nullptr, 0) == 1) {
      print_c(stderr, "Vorta_QX5_connector: %s runs already\n", title);
      return 0;
    }
    return kConnectorFailed;
  }
  if (init == 0) return 0;
  printfc("start processing\n");
  Start_Processing_Instances(argc, argv, o.title_address, o.port);

  // The process ends with every thread it started; nothing is torn down
  // under them.
  if (window_find(kConnectorClass, title, nullptr, 0)) end_process(0);
  if (window_register(kConnectorClass, title) < 0) {
    print_c(stderr, "Vorta_QX5_connector: can't create the window %s\n", title);
    end_process(0);
  }
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  // No desktop to put a tray icon on, or one named that does not answer:
  // the window stays, so the GUI and a second connector still find this
  // one, and the connector serves until it is ended.
  if (tray && ((x11 && *x11) || (wayland && *wayland))) {
    const int status = tray(argc, argv);
    if (status != kTrayNoDisplay) end_process(status);
    print_c(stderr, "Vorta_QX5_connector: the display cannot be opened, running without the tray icon\n");
  } else {
    print_c(stderr, "Vorta_QX5_connector: no display, running without the tray icon\n");
  }
  for (;;) sleep_ms(kDiscoveryPeriodMs);
}
