#pragma once
// The VR runtime's client side as a background program sees it: connect,
// check an interface version, fetch an interface, and ask which application
// is in front.
//
// The runtime and the watcher meet through its client library's exported C
// functions and the method table of the interface those hand out, so what is
// declared here follows the runtime's binary interface: IVRApplications lists
// every method of the runtime's IVRApplications_007 in the runtime's order,
// the ones the watcher never calls included (a method left out moves every
// later one into the wrong slot), and the error numbers are the runtime's.
// tests/overlay/vr_client_interface_test.cpp holds these against a table of
// facts of its own, not against the stand-in runtime.
//
// Like the runtime's own client and driver headers, this one is not meant to
// share a translation unit with vr_driver.h: both declare vr::EVRInitError.
//
// Two backends fill a VR_CLIENT (vr_client.cpp chooses at run time):
// - the runtime's client library (vr_client_library.cpp), loaded with dlopen;
// - the stand-in runtime of tools/vr_host over its local socket
//   (vr_client_host.cpp), chosen when QX5_VR_HOST names its socket.
#include <cstdint>
#include <string>

namespace vr {

// Start-up and interface errors, with the runtime's numbers (the ones the
// watcher or its backends report; the runtime has many more).
enum EVRInitError : int32_t {
  VRInitError_None = 0,
  VRInitError_Unknown = 1,
  VRInitError_Init_InstallationNotFound = 100,
  VRInitError_Init_InstallationCorrupt = 101,
  VRInitError_Init_VRClientDLLNotFound = 102,
  VRInitError_Init_FileNotFound = 103,
  VRInitError_Init_FactoryNotFound = 104,
  VRInitError_Init_InterfaceNotFound = 105,
  VRInitError_Init_InvalidInterface = 106,
  VRInitError_Init_NotInitialized = 109,
  VRInitError_Init_NoServerForBackgroundApp = 121,
  VRInitError_IPC_ServerInitFailed = 300,
  VRInitError_IPC_ConnectFailed = 301,
  VRInitError_IPC_Failed = 305,
};

enum EVRApplicationType : int32_t {
  VRApplication_Other = 0,
  VRApplication_Scene = 1,
  VRApplication_Overlay = 2,
  // Does not start the runtime, and does not keep it running.
  VRApplication_Background = 3,
  VRApplication_Utility = 4,
};

// Errors of the application queries, with the runtime's numbers.
enum EVRApplicationError : int32_t {
  VRApplicationError_None = 0,
  VRApplicationError_AppKeyAlreadyExists = 100,
  VRApplicationError_NoManifest = 101,
  // No application is running.
  VRApplicationError_NoApplication = 102,
  VRApplicationError_InvalidIndex = 103,
  // No application is known by that key or process.
  VRApplicationError_UnknownApplication = 104,
  // The request did not reach the runtime, or its answer did not come back.
  VRApplicationError_IPCFailed = 105,
  VRApplicationError_ApplicationAlreadyRunning = 106,
  VRApplicationError_InvalidManifest = 107,
  VRApplicationError_InvalidApplication = 108,
  VRApplicationError_LaunchFailed = 109,
  VRApplicationError_ApplicationAlreadyStarting = 110,
  VRApplicationError_LaunchInProgress = 111,
  VRApplicationError_OldApplicationQuitting = 112,
  VRApplicationError_TransitionAborted = 113,
  VRApplicationError_IsTemplate = 114,
  VRApplicationError_BufferTooSmall = 200,
  VRApplicationError_PropertyNotSet = 201,
  VRApplicationError_UnknownProperty = 202,
  VRApplicationError_InvalidParameter = 203,
};

// Only passed through: the watcher asks for none of these.
enum EVRApplicationProperty : int32_t {};
enum EVRSceneApplicationState : int32_t {};

struct AppOverrideKeys_t {
  const char* pchKey;
  const char* pchValue;
};

// The longest application key with its terminating zero.
constexpr uint32_t k_unMaxApplicationKeyLength = 128;

inline constexpr const char* IVRSystem_Version = "IVRSystem_021";
inline constexpr const char* IVRApplications_Version = "IVRApplications_007";

// The runtime's application interface. The watcher calls only
// GetCurrentSceneProcessId and GetApplicationKeyByProcessId; the rest are
// here for their place in the table.
class IVRApplications {
 public:
  virtual EVRApplicationError AddApplicationManifest(const char* manifest_path, bool temporary) = 0;
  virtual EVRApplicationError RemoveApplicationManifest(const char* manifest_path) = 0;
  virtual bool IsApplicationInstalled(const char* key) = 0;
  virtual uint32_t GetApplicationCount() = 0;
  virtual EVRApplicationError GetApplicationKeyByIndex(uint32_t index, char* key, uint32_t len) = 0;
  // The application key of a process into key (len bytes, ended with a zero
  // inside it).
  virtual EVRApplicationError GetApplicationKeyByProcessId(uint32_t pid, char* key, uint32_t len) = 0;
  virtual EVRApplicationError LaunchApplication(const char* key) = 0;
  virtual EVRApplicationError LaunchTemplateApplication(const char* template_key, const char* new_key,
                                                        const AppOverrideKeys_t* keys, uint32_t count) = 0;
  virtual EVRApplicationError LaunchApplicationFromMimeType(const char* mime_type, const char* args) = 0;
  virtual EVRApplicationError LaunchDashboardOverlay(const char* key) = 0;
  virtual bool CancelApplicationLaunch(const char* key) = 0;
  virtual EVRApplicationError IdentifyApplication(uint32_t pid, const char* key) = 0;
  virtual uint32_t GetApplicationProcessId(const char* key) = 0;
  virtual const char* GetApplicationsErrorNameFromEnum(EVRApplicationError error) = 0;
  virtual uint32_t GetApplicationPropertyString(const char* key, EVRApplicationProperty property, char* value,
                                                uint32_t len, EVRApplicationError* error) = 0;
  virtual bool GetApplicationPropertyBool(const char* key, EVRApplicationProperty property,
                                          EVRApplicationError* error) = 0;
  virtual uint64_t GetApplicationPropertyUint64(const char* key, EVRApplicationProperty property,
                                                EVRApplicationError* error) = 0;
  virtual EVRApplicationError SetApplicationAutoLaunch(const char* key, bool auto_launch) = 0;
  virtual bool GetApplicationAutoLaunch(const char* key) = 0;
  virtual EVRApplicationError SetDefaultApplicationForMimeType(const char* key, const char* mime_type) = 0;
  virtual bool GetDefaultApplicationForMimeType(const char* mime_type, char* key, uint32_t len) = 0;
  virtual bool GetApplicationSupportedMimeTypes(const char* key, char* mime_types, uint32_t len) = 0;
  virtual uint32_t GetApplicationsThatSupportMimeType(const char* mime_type, char* keys, uint32_t len) = 0;
  virtual uint32_t GetApplicationLaunchArguments(uint32_t handle, char* args, uint32_t len) = 0;
  virtual EVRApplicationError GetStartingApplication(char* key, uint32_t len) = 0;
  virtual EVRSceneApplicationState GetSceneApplicationState() = 0;
  virtual EVRApplicationError PerformApplicationPrelaunchCheck(const char* key) = 0;
  virtual const char* GetSceneApplicationStateNameFromEnum(EVRSceneApplicationState state) = 0;
  virtual EVRApplicationError LaunchInternalProcess(const char* binary_path, const char* arguments,
                                                    const char* working_directory) = 0;
  // The process id of the application in front (the scene application), 0
  // when there is none.
  virtual uint32_t GetCurrentSceneProcessId() = 0;

 protected:
  ~IVRApplications() = default;
};

}  // namespace vr

// The client library's exported C functions, as the watcher calls them.
// Connects to the runtime as a program of the given type; start_info may be
// null. Returns the connection's token (not 0) with *error 0, or 0 with
// *error set.
using VR_InitInternal2_Fn = uint32_t (*)(vr::EVRInitError* error, vr::EVRApplicationType type,
                                         const char* start_info);
using VR_ShutdownInternal_Fn = void (*)();
// True when the runtime offers that interface version.
using VR_IsInterfaceVersionValid_Fn = bool (*)(const char* version);
// The interface of that version, or null with *error set.
using VR_GetGenericInterface_Fn = void* (*)(const char* version, vr::EVRInitError* error);
// Changes whenever the connection to the runtime is made again: an interface
// fetched under another token may be stale.
using VR_GetInitToken_Fn = uint32_t (*)();
// An English text for a start-up error.
using VR_GetVRInitErrorAsEnglishDescription_Fn = const char* (*)(vr::EVRInitError error);

// The runtime's client library by its usual Linux file name.
inline constexpr const char* kVrClientLibraryName = "libopenvr_api.so";

// One backend's functions; every one is set once Vr_Client_Open succeeded.
struct VR_CLIENT {
  VR_InitInternal2_Fn InitInternal2 = nullptr;
  VR_ShutdownInternal_Fn ShutdownInternal = nullptr;
  VR_IsInterfaceVersionValid_Fn IsInterfaceVersionValid = nullptr;
  VR_GetGenericInterface_Fn GetGenericInterface = nullptr;
  VR_GetInitToken_Fn GetInitToken = nullptr;
  VR_GetVRInitErrorAsEnglishDescription_Fn GetVRInitErrorAsEnglishDescription = nullptr;
  void* library = nullptr;  // dlopen handle of the runtime's client library
  std::string source;       // the library's path, or the stand-in's socket
};

// Chooses the backend: the stand-in runtime when QX5_VR_HOST is set (and not
// empty), the runtime's client library otherwise. Returns 1 when the
// client's functions are set. Otherwise 0 with *error the runtime's number
// for what is missing and *why an English description of it, naming what
// was looked for.
int Vr_Client_Open(VR_CLIENT* client, vr::EVRInitError* error, std::string* why);
// Clears client. A loaded client library stays loaded until the process
// ends: it may leave threads of its own behind after the runtime's shutdown.
void Vr_Client_Close(VR_CLIENT* client);

// The runtime's client library: kVrClientLibraryName beside this program's
// own executable first, then by the dynamic loader's standard search
// (LD_LIBRARY_PATH, the loader's cache, the system's library folders).
int Vr_Client_Open_Library(VR_CLIENT* client, vr::EVRInitError* error, std::string* why);
// The stand-in runtime listening on socket_path.
void Vr_Client_Open_Host(VR_CLIENT* client, const char* socket_path);

// Our English text for a start-up error with its number, "(N)" at its end:
// the stand-in's descriptions, and the watcher's own where the runtime's
// library is not there to describe one.
const char* Vr_Init_Error_Text(vr::EVRInitError error);
