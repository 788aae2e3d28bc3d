#pragma once
// The updater's device line: its own port settings (921,600 baud, raw and
// exclusive, DTR and RTS off, 50 ms reads) and answer rule on the dongle text
// protocol (a line ends at LF; the answer is "OK", "ERROR" or the command's
// word followed by "_RESP"), and the search for the wired USB device.
#include "updater.h"

// Hardware id prefix of the glove system's wired USB device, compared
// ignoring case.
constexpr const char* kUpdaterHardwareId = "USB\\VID_319E&PID_0301";
constexpr int kUpdaterBaud = 921600;
// Lines a single answer may bring before the deciding one: a device that
// keeps talking cannot hold a command for ever.
constexpr int kAnswerLinesMax = 1000;
// open_status when the "auto" search found no device.
constexpr int kUpdaterNoDevice = -100;

// A wait on something that is there but does not answer, or is gone: said
// once (the first line) when it has lasted notice_us, and then once a minute
// ("still waiting for WHAT (N min)..."). A fresh one for each wait.
struct WAIT_NOTES {
  uint64_t since = 0;  // microtime of the first silence, 0 before it
  uint64_t told = 0;   // when the wait was last said
  bool said = false;
};
constexpr uint64_t kWaitReportUs = 60'000'000;
// Called at each silence of the wait.
void Note_Wait(UPDATER* u, WAIT_NOTES* w, uint64_t notice_us, const char* first_line, const char* what);

// Prints to the updater's console (u->out, or stdout).
void updater_print(UPDATER* u, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens port_path into port_handle; 1 or 0 (open_status and open_errno then
// say why). A port still open is closed first.
int Open_Dongle_Port(UPDATER* u);
// Why the last open failed, or the "auto" search found no device: "no such
// device", "device busy", "permission denied", ...
const char* Open_Failure_Text(const UPDATER* u);
// "can't open PORT: why".
void Print_Cant_Open(UPDATER* u);
void Close_Dongle_Port(UPDATER* u);

// One line from the device: its length, or 0 when a read brought no byte
// within the port's time-out (an empty line also gives 0). A failed read
// (the device went away) gives 0 as well and sets line_failed.
int read_dongle_line(UPDATER* u, char line[kAnswerSize]);

// Reads and drops lines until a read is silent (at most kAnswerLinesMax).
void drain_dongle_lines(UPDATER* u);

// Writes text and a carriage return; 1 or 0 (a failed write sets line_failed).
int write_dongle_line(UPDATER* u, const char* text);

// Sends a command and waits for its answer through up to n silent reads in
// a row; 1 for "OK" or "<WORD>_RESP", 0 for "ERROR", silence or a failed
// port (line_failed tells the last apart). The deciding line is copied into
// answer (kAnswerSize bytes) when it is given.
int Send_Dongle_Command(UPDATER* u, const char* command, char* answer, int n);

// The "auto" search: the first USB device whose hardware id begins with
// kUpdaterHardwareId. 1 with port_path, comname, hwname and serial set and
// the line "comname=... hwname=..." printed; 0 when there is none (open_status
// is then kUpdaterNoDevice).
int Find_Updater_Port(UPDATER* u);

// After the device went away (a reset, a lost answer): closes the port and
// tries to open it again, every reopen_delay_ms up to reopen_tries times.
// A device that came back under another port name is found again by its
// hardware id (and serial number, when it has one). When the first try
// fails, the console says at once that the device is gone and then every
// minute that the updater still waits for it. 1 when open, 0 when not.
int Reopen_Dongle_Port(UPDATER* u);

// Notes which USB device the port given on the command line belongs to, so
// that Reopen_Dongle_Port can find it again; 1 when it is one, 0 when not (a
// port that is no USB device is only ever reopened under its own name).
int Note_Port_Device(UPDATER* u);
