/*
 * Runs the connector from the command line: the arguments become link bits, an address and a port,
 * the service is started on them, and the matching devices are then attached to slots. The low 16
 * bits of the link flags carry a COM port number from the parser to the attach step. The slot
 * table is shared with other threads, so it is searched under the lock before a device is
 * attached.
 */
#include "console.h"

#include <cstring>

#include "clock.h"
#include "device_slots.h"
#include "ftdi.h"
#include "ipv4.h"
#include "numtext.h"
#include "pipe.h"
#include "service.h"
#include "slot_threads.h"
#include "text.h"
#include "usb_ports.h"

namespace {

constexpr int kFtdiListEntries = 64;

const char* const kBanner = "Vorta QX5 connector for RF & USB\nVersion 1.51 27-May-2024\n";
const char* const kHelp =
    "\nKeywords : \n /? /help -h --help - you already know what it means \n /console - use only console output, "
    "no icons\n /prc=addr:port - use with built in processing soft, listen on addr:port \n /addr=x.x.x.x - listen "
    "on this IPv4 address (127.0.0.1 by default) \n /port=nnnn - listen with this IP port (53452 by default) \n "
    "/comxxx - use this specific COMport for wired USB connection (by default use ALL COM ports)\n /radio - use "
    "radio connection only\n /all - use radio & comports connection\n /usb - use USB wired connection only (any "
    "COM port)\n /debug=N - debug output level\n\n";

// The run of decimal digits at the end of a port name, 0 when none.
int trailing_number(const char* name) {
  // "COM12" gives 12. A name without final digits gives 0, which no port filter matches, since a
  // filter of 0 means no filter.
  const size_t n = strlen(name);
  size_t i = n;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  int32_t v = 0;
  if (i < n) read_leading_int(name + i, &v);
  return v;
}

// The lock covers the search only, so the answer describes the table at that moment and reserves
// nothing.
bool slot_holds_port(const char* port) {
  lock();
  bool held = false;
  for (const DEVICE_SLOT& s : device_slots) held = held || strcmp(s.port_name, port) == 0;
  unlock();
  return held;
}

bool slot_holds_index(int index) {
  lock();
  bool held = false;
  for (const DEVICE_SLOT& s : device_slots) held = held || s.ftdi_index == index;
  unlock();
  return held;
}

}  // namespace

int Parse_Connector_Options(int argc, char** argv, CONNECTOR_OPTIONS* o) {
  int link_options = 0;
  for (int i = 1; i < argc; ++i) {
    // The tests are independent and an argument that matches none is passed over silently. When an
    // option with a value is repeated, the last one counts.
    const char* a = argv[i];
    if (!strcmp(a, "/?") || !strcmp(a, "/help") || !strcmp(a, "-h") || !strcmp(a, "--help")) o->help = 1;
    if (!strncmp(a, "/addr=", 6)) copy_text_n(o->bind_address, sizeof o->bind_address, a + 6, 20);
    if (!strncmp(a, "/port=", 6)) o->port = atoi_c(a + 6);
    if (!strncmp(a, "/debug=", 7)) debug_level = atoi_c(a + 7);
    if (!strncmp(a, "/com", 4)) {
      // "/com7" on its own gives 0x10007: the USB bit and port 7. The old low bits are cleared
      // first, so a second /com replaces the number instead of mixing with it.
      o->link_flags = (o->link_flags & ~0xFFFF) | (atoi_c(a + 4) & 0xFFFF) | kLinkUsb;
      ++link_options;
    }
    if (!strcmp(a, "/ble")) {
      o->link_flags |= kLinkBle;
      ++link_options;
    }
    if (!strcmp(a, "/radio")) {
      o->link_flags |= kLinkRadio;
      ++link_options;
    }
    if (!strcmp(a, "/all")) {
      o->link_flags &= ~kLinkRadio;
      link_options = 0;
    }
    if (!strcmp(a, "/console")) o->link_flags |= kRunConsole;
    if (!strcmp(a, "/usb")) {
      o->link_flags |= kLinkUsb;
      ++link_options;
    }
  }
  if (o->help) {
    printfc("%s%s\nPress any key...\n", kBanner, kHelp);
    return 0;
  }
  // Without a link option both radio and BLE are turned on; "/usb" alone leaves just the USB bit.
  if (link_options == 0) o->link_flags |= kLinkRadio | kLinkBle;
  return 1;
}

int Attach_Present_Devices(int link_flags) {
  int started = 0;
  if (link_flags & kLinkRadio) {
    int count = 0;
    static char desc[kFtdiListEntries][kFtdiDescriptionSize];
    if (ftdev_count(&count) == kFtdiOk && count > 0 &&
        ftdev_descriptions(desc, kFtdiListEntries, &count) == kFtdiOk) {
      for (int i = 0; i < count; ++i) {
        if (strcmp(desc[i], kRadioDescription) != 0 || slot_holds_index(i)) continue;
        // A failed attach ends the radio pass, but the USB pass below still runs, and the devices
        // started so far stay counted.
        if (Attach_FTDI_Device(i) < 0) break;
        ++started;
        sleep_ms(50);
      }
    }
  }
  if (link_flags & kLinkUsb) {
    const int filter = link_flags & 0xFFFF;
    USB_SERIAL_PORT port;
    for (int n = 0; usb_serial_port_at(nullptr, n, &port) > 0; ++n) {
      // With a filter of 7, COM12 is skipped because 12 is not 7.
      if (filter != 0 && trailing_number(port.port_path) != filter) continue;
      if (!text_starts_nocase(port.hardware_id, kUsbHardwareId)) continue;
      if (slot_holds_port(port.port_path)) continue;
      if (Attach_COM_Device(port.port_path) < 0) break;
      ++started;
    }
  }
  return started;
}

int Run_Connector_Console(const CONNECTOR_OPTIONS& o) {
  ignore_broken_pipe();
  printfc("%s", kBanner);
  // Console mode prints at level 1 at least, even after "/debug=0".
  if (debug_level == 0) debug_level = 1;
  const uint32_t ip = o.bind_address[0] ? parse_ipv4(o.bind_address) : 0;
  const int port = o.port > 0 ? o.port : 53451;
  if (Start_Connector_Service(ip, port) != 0) {
    printfc("can't bind in UDP sock (%d)\n", port);
    return 0;
  }
  printfc("bind UDP sock %s : %d (%d)\n", o.bind_address, port, 0);
  // Done once, after the service is up. The count is not used: the console keeps running with no
  // device attached.
  Attach_Present_Devices(o.link_flags);
  for (;;) sleep_ms(500);
}
