#pragma once
// The VR application watcher: asks the VR runtime every second which
// application is in front and, when that changes, rewrites the application
// id file the plug-in polls with the application's key and configured name.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vr {
class IVRApplications;
}
struct VR_CLIENT;

constexpr int kAppKeySize = 128;      // the runtime fills at most 127 bytes and a NUL
constexpr int kAppDisplayNameMax = 127;
constexpr int kDefinitionLineMax = 498;

// Every byte of the key that is not above 0x20 as a signed character (so
// also 0x80..0xFF), and every double quote, becomes "_".
void Sanitize_App_Key(char* key);

// The name the definitions file gives the key: the second token of the
// first line whose first token is the key (byte for byte), "default" when no
// line names it, empty when that line has no second token. Returns 0 when
// the file cannot be opened or read (name untouched, errno says why), 1
// otherwise.
int Find_App_Name(const char* definitions, const char* key, char* name, size_t cap);
// The same on an open definitions file; false when reading it failed.
bool Find_App_Name_In(FILE* f, const char* key, char* name, size_t cap);

// The id file's text for a key and a name.
std::string App_Id_Text(const char* key, const char* name);

// The watcher's log file in the user's state folder
// ($XDG_STATE_HOME or ~/.local/state, then vorta_qx5/testovr.log); empty
// when neither is known. The folder is not created.
std::string Overlay_Log_Path();

struct OVERLAY_STATE {
  std::string definitions;   // argument 1
  std::string id_file;       // argument 2
  std::string log_path;
  char last_key[kAppKeySize] = {};  // the key last written
  const VR_CLIENT* client = nullptr;  // the backend the runtime is asked through
  vr::IVRApplications* applications = nullptr;
  uint32_t token = 0;        // the runtime's token when applications was fetched
  FILE* out = stdout;
  // What was said about the file tried every second: the id text last
  // printed, and the error number last said for each file (0: nothing
  // failing), so that a failure is said once, not every second.
  std::string printed;
  int definitions_error = 0;
  int id_file_error = 0;
};

// One poll (the second's wait is the caller's): asks for the application in
// front, logs the answer and writes the id file when the key changed.
// Returns 1 when the id file was written. A definitions file that cannot be
// read or an id file that cannot be written leaves the id file as it is and
// is tried again at the next poll; the first failure, and each change of its
// reason, is said on out.
int Overlay_Poll(OVERLAY_STATE* st);

extern const char kOverlayUsage[];

// The program: with the definitions and id file paths as arguments 1 and 2.
// Asks the runtime through the backend Vr_Client_Open chooses. Returns when
// the runtime cannot be reached, or when *stop is set (never, for the
// program itself): 0. "--help" or "-h" prints the usage on out (0); fewer
// arguments print it on standard error after what is missing (2).
int Run_Overlay(int argc, char** argv, FILE* out, const std::atomic<bool>* stop);
