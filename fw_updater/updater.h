#pragma once
// The firmware updater's state: what the program keeps for one run (the
// port, the module chain, the last USB device found) and the settings a host
// of the flow may change (the options of the command line, the console, the
// image folder, the port search, the port's time-out and the retry counts).
// The program keeps one of these for the whole run; tests make their own
// with shorter time-outs and counts.
#include <cstdint>
#include <cstdio>

#include "dongle_protocol.h"
#include "usb_ports.h"

// One module of the chain.
struct FW_MODULE {
  uint32_t type = 0;
  uint32_t version = 0;
  uint64_t serial = 0;
};

// Chain positions 0 .. kChainPositions - 1, plus room for the placeholder.
constexpr int kChainPositions = 5;
constexpr int kModuleSlots = kChainPositions + 1;
constexpr int kNameSize = 1024;
// One answer line from the device, with its NUL.
constexpr int kAnswerSize = kDongleLineMax + 1;

// The USB device search: the device of that index in the system's order
// (platform/usb_ports.h): 1 with *port filled, 0 when it has no port, -1 when
// there is no device of that index.
using UPDATER_FIND_PORT = int (*)(void* ctx, int index, USB_SERIAL_PORT* port);

// Retry counts and waits. The defaults are the program's; every wait goes
// through sleep_ms (platform/clock.h), so a test on the settable clock does
// not wait for them.
struct UPDATER_LIMITS {
  int port_timeout_ms = 50;      // one read of the port
  int answer_silent_reads = 10;  // ATE0, APPLY, SCAN probes
  int record_silent_reads = 2;   // PROG records and glove-type records
  int reset_silent_reads = 5;    // RESET
  int ident_reads = 50;          // reads after ATI
  int chain_tries = 10;          // SCAN tries per chain position
  int chain_delay_ms = 100;
  int probe_tries = 99;          // SCAN and POWER before an upload
  int probe_delay_ms = 500;
  int record_attempts = 9999;
  int record_retry_ms = 50;      // after a wrong acknowledgement
  int apply_attempts = 9999;
  int apply_send_fails = 10000;  // APPLY sends without answer before the attempt counts
  int apply_retry_ms = 5000;
  int reopen_tries = 10000;
  int reopen_delay_ms = 5000;
  int final_probes = 9999;
  int final_probe_delay_ms = 1000;
  int link_test_reports = 0;     // link test: 0 runs for ever, else returns after so many reports
  int wait_notice_ms = 5000;     // a record unanswered this long is said to be waited for
};

struct UPDATER {
  // ---- the run ----
  char port_path[kNameSize] = {};
  int port_handle = -1;
  DONGLE_STREAM stream;          // reads and writes of port_handle
  int line_failed = 0;           // the last exchange failed on the port itself (device gone)
  int open_status = 0;           // why the last open failed (a SerialStatus, platform/serial.h)
  int open_errno = 0;            // and the system's error number with it
  FW_MODULE modules[kModuleSlots];
  int32_t module_count = 0;
  char hwname[kNameSize] = {};   // hardware id of the USB device found last
  char comname[kNameSize] = {};  // its port path
  char serial[128] = {};         // its serial number text, empty when unknown
  int searched = 0;              // port_path came from a USB device search

  // ---- options of the command line ----
  int force = 0;                 // "-f"
  int glove_type_left = 0;       // "-l"
  int glove_type_right = 0;      // "-r"
  int glove_type_manga = 0;      // "-m"
  int glove_type_off = 0;        // "-off"
  int link_test = 0;             // "-t"
  int link_test_n = 0;

  // ---- settings of the host ----
  FILE* out = nullptr;           // console output (null: stdout)
  FILE* in = nullptr;            // console input (null: stdin)
  const char* firmware_dir = ".";
  UPDATER_FIND_PORT find_port = nullptr;  // null: the system's USB devices
  void* find_port_ctx = nullptr;
  UPDATER_LIMITS limits;
};
