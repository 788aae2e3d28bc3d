#pragma once
// The updater's program: command line, device check, chain scan, glove-type
// writes, the question before each upgrade and the upload of each image with
// its parts, followed by activation, reset and the wait for the module.
#include "updater.h"

constexpr const char* kUpdaterBanner = "QX5 firmware updater 1.3 07-Dec-2022\n";

// Upload_Firmware's results.
enum UploadStatus {
  kUploadOk = 1,       // the module came back after the upload
  kUploadFailed = 0,   // a check, a record or the activation failed, or the module stayed away
  kUploadPortLost = -1 // the port could not be opened again: the program ends
};

// The program's exit status.
enum UpdaterStatus {
  kUpdaterOk = 0,      // every module brought up to date or skipped (or the usage asked for)
  kUpdaterFailed = 1,  // the device could not be opened, checked or scanned, or an upgrade failed
  kUpdaterUsage = 2    // a command line it does not take
};

// Reads the options from argument 2 on into u. Returns null, or the first
// argument it does not take.
const char* Parse_Updater_Options(UPDATER* u, int argc, const char* const* argv);

// The usage: the format line and every option.
void Print_Updater_Usage(UPDATER* u);

// The link test: "UPTIME n" round trips, a report line a second. Returns
// only after limits.link_test_reports reports (0: never), true, or when the
// port is lost and cannot be opened again, false.
bool Run_Link_Test(UPDATER* u);

// "ATI": 1 with *identity set when a line "VORTA %" came.
int Identify_Device(UPDATER* u, uint32_t* identity);

// Fills modules and module_count from "SCAN" of positions 0 to 4.
void Scan_Chain(UPDATER* u);

// Uploads one image file (a name in firmware_dir) to the module at chain
// position p. An UploadStatus.
int Upload_Firmware(UPDATER* u, int p, const char* file);

// The whole program on u; an UpdaterStatus.
int Updater_Main(UPDATER* u, int argc, const char* const* argv);
