// Which VR client backend the watcher speaks through, and our texts for the
// runtime's start-up errors.
#include <cstdlib>

#include "vr_client.h"

int Vr_Client_Open(VR_CLIENT* client, vr::EVRInitError* error, std::string* why) {
  const char* host = getenv("QX5_VR_HOST");
  if (host && host[0]) {
    Vr_Client_Open_Host(client, host);
    if (error) *error = vr::VRInitError_None;
    return 1;
  }
  return Vr_Client_Open_Library(client, error, why);
}

// The fresh value nulls the function pointers and drops the library handle without dlclose. A
// caller that still needs ShutdownInternal must call it before this, since its pointer is gone
// afterwards.
void Vr_Client_Close(VR_CLIENT* client) { *client = VR_CLIENT{}; }

const char* Vr_Init_Error_Text(vr::EVRInitError error) {
  // The numbers in the texts are written by hand and must match the enum values. The returned
  // strings are literals, so callers do not free them.
  switch (error) {
    case vr::VRInitError_None:
      return "No Error (0)";
    case vr::VRInitError_Unknown:
      return "Unknown error (1)";
    case vr::VRInitError_Init_InstallationNotFound:
      return "The VR runtime is not installed (100)";
    case vr::VRInitError_Init_InstallationCorrupt:
      return "The VR runtime's installation is damaged (101)";
    case vr::VRInitError_Init_VRClientDLLNotFound:
      return "The VR runtime's client part was not found (102)";
    case vr::VRInitError_Init_FileNotFound:
      return "A file the VR runtime needs was not found (103)";
    case vr::VRInitError_Init_FactoryNotFound:
      return "The VR runtime's client part cannot make its interfaces (104)";
    case vr::VRInitError_Init_InterfaceNotFound:
      return "Interface not found (105)";
    case vr::VRInitError_Init_InvalidInterface:
      return "Invalid interface (106)";
    case vr::VRInitError_Init_NotInitialized:
      return "Not connected to the VR runtime (109)";
    case vr::VRInitError_Init_NoServerForBackgroundApp:
      return "The VR runtime is not running, and a background program does not start it (121)";
    case vr::VRInitError_IPC_ServerInitFailed:
      return "The VR runtime's server did not start (300)";
    case vr::VRInitError_IPC_ConnectFailed:
      return "Cannot connect to the VR runtime (301)";
    case vr::VRInitError_IPC_Failed:
      return "The connection to the VR runtime failed (305)";
  }
  // Reached for numbers the enum does not list, which its int32_t base can still carry.
  return "Unknown error";
}
