#pragma once
// The VR runtime's client side as a background program sees it: connect,
// check an interface version, fetch an interface, and ask which application
// is in front. Declared from what the application watcher needs; the backend
// (vr_client_host.cpp) speaks to the stand-in runtime of tools/vr_host.
#include <cstdint>

namespace vr {

enum EVRApplicationType : int32_t {
  VRApplication_Background = 3,
};

// Start-up errors of the client side.
enum EVRClientInitError : int32_t {
  VRClientInitError_None = 0,
  // No runtime answers (not running, or its socket is not reachable).
  VRClientInitError_NoRuntime = 100,
  VRClientInitError_InterfaceNotFound = 105,
};

// Errors of the application queries.
enum EVRApplicationError : int32_t {
  VRApplicationError_None = 0,
  // No application runs as that process.
  VRApplicationError_UnknownProcess = 1,
  // The runtime went away or answered nonsense.
  VRApplicationError_NoRuntime = 2,
};

inline constexpr const char* IVRSystem_Version = "IVRSystem_021";
inline constexpr const char* IVRApplications_Version = "IVRApplications_007";

class IVRApplications {
 public:
  // The process id of the application in front (the scene application), 0
  // when there is none.
  virtual uint32_t GetCurrentSceneProcessId() = 0;
  // The application key of a process into key (len bytes, always ended with
  // a NUL inside it); 0 on success, else an EVRApplicationError.
  virtual int32_t GetApplicationKeyByProcessId(uint32_t pid, char* key, uint32_t len) = 0;

 protected:
  ~IVRApplications() = default;
};

}  // namespace vr

// Connects to the runtime as a program of the given type; start_info may be
// null. Returns the connection's token (never 0) with *error 0, or 0 with
// *error set.
uint32_t VR_InitInternal2(vr::EVRClientInitError* error, vr::EVRApplicationType type,
                          const char* start_info);
void VR_ShutdownInternal();
// True when the runtime offers that interface version.
bool VR_IsInterfaceVersionValid(const char* version);
// The interface of that version, or null with *error set. A pointer stays
// valid while the token of VR_GetInitToken stays the same.
void* VR_GetGenericInterface(const char* version, vr::EVRClientInitError* error);
// Changes whenever the connection to the runtime is made again.
uint32_t VR_GetInitToken();
// An English text for a start-up error.
const char* VR_GetVRInitErrorAsEnglishDescription(vr::EVRClientInitError error);

// Where the stand-in runtime listens: the path in the environment variable
// QX5_VR_HOST, else vorta_vr_host.sock in the user's runtime folder
// (XDG_RUNTIME_DIR). Empty when neither is set.
const char* VR_Host_Socket_Path();
