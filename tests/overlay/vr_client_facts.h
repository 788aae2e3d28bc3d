#pragma once
// Facts of the VR runtime's client interface, written down by hand from the
// runtime's public client header (its SDK), not from our declarations: the
// order of IVRApplications_007's methods, the error numbers and the version
// names. vr_client_interface_test.cpp holds platform/vr_client.h against
// them, and fake_vr_client.cpp lays out its method table from them.

struct CLIENT_SLOT_FACT {
  const char* method;
  int slot;  // 0 is the first method of the table
};

constexpr CLIENT_SLOT_FACT kApplicationsSlots[] = {
    {"AddApplicationManifest", 0},
    {"RemoveApplicationManifest", 1},
    {"IsApplicationInstalled", 2},
    {"GetApplicationCount", 3},
    {"GetApplicationKeyByIndex", 4},
    {"GetApplicationKeyByProcessId", 5},
    {"LaunchApplication", 6},
    {"LaunchTemplateApplication", 7},
    {"LaunchApplicationFromMimeType", 8},
    {"LaunchDashboardOverlay", 9},
    {"CancelApplicationLaunch", 10},
    {"IdentifyApplication", 11},
    {"GetApplicationProcessId", 12},
    {"GetApplicationsErrorNameFromEnum", 13},
    {"GetApplicationPropertyString", 14},
    {"GetApplicationPropertyBool", 15},
    {"GetApplicationPropertyUint64", 16},
    {"SetApplicationAutoLaunch", 17},
    {"GetApplicationAutoLaunch", 18},
    {"SetDefaultApplicationForMimeType", 19},
    {"GetDefaultApplicationForMimeType", 20},
    {"GetApplicationSupportedMimeTypes", 21},
    {"GetApplicationsThatSupportMimeType", 22},
    {"GetApplicationLaunchArguments", 23},
    {"GetStartingApplication", 24},
    {"GetSceneApplicationState", 25},
    {"PerformApplicationPrelaunchCheck", 26},
    {"GetSceneApplicationStateNameFromEnum", 27},
    {"LaunchInternalProcess", 28},
    {"GetCurrentSceneProcessId", 29},
};
constexpr int kApplicationsMethodCount = 30;

constexpr int Applications_Slot(const char* method) {
  for (const CLIENT_SLOT_FACT& f : kApplicationsSlots) {
    const char* a = f.method;
    const char* b = method;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return f.slot;
  }
  return -1;
}

struct CLIENT_NUMBER_FACT {
  const char* name;
  long long value;
};

// EVRInitError, EVRApplicationType and EVRApplicationError.
constexpr CLIENT_NUMBER_FACT kClientNumbers[] = {
    {"VRInitError_None", 0},
    {"VRInitError_Unknown", 1},
    {"VRInitError_Init_InstallationNotFound", 100},
    {"VRInitError_Init_InstallationCorrupt", 101},
    {"VRInitError_Init_VRClientDLLNotFound", 102},
    {"VRInitError_Init_FileNotFound", 103},
    {"VRInitError_Init_FactoryNotFound", 104},
    {"VRInitError_Init_InterfaceNotFound", 105},
    {"VRInitError_Init_InvalidInterface", 106},
    {"VRInitError_Init_NotInitialized", 109},
    {"VRInitError_Init_NoServerForBackgroundApp", 121},
    {"VRInitError_IPC_ServerInitFailed", 300},
    {"VRInitError_IPC_ConnectFailed", 301},
    {"VRInitError_IPC_Failed", 305},
    {"VRApplication_Other", 0},
    {"VRApplication_Scene", 1},
    {"VRApplication_Overlay", 2},
    {"VRApplication_Background", 3},
    {"VRApplication_Utility", 4},
    {"VRApplicationError_None", 0},
    {"VRApplicationError_AppKeyAlreadyExists", 100},
    {"VRApplicationError_NoManifest", 101},
    {"VRApplicationError_NoApplication", 102},
    {"VRApplicationError_InvalidIndex", 103},
    {"VRApplicationError_UnknownApplication", 104},
    {"VRApplicationError_IPCFailed", 105},
    {"VRApplicationError_ApplicationAlreadyRunning", 106},
    {"VRApplicationError_InvalidManifest", 107},
    {"VRApplicationError_InvalidApplication", 108},
    {"VRApplicationError_LaunchFailed", 109},
    {"VRApplicationError_ApplicationAlreadyStarting", 110},
    {"VRApplicationError_LaunchInProgress", 111},
    {"VRApplicationError_OldApplicationQuitting", 112},
    {"VRApplicationError_TransitionAborted", 113},
    {"VRApplicationError_IsTemplate", 114},
    {"VRApplicationError_BufferTooSmall", 200},
    {"VRApplicationError_PropertyNotSet", 201},
    {"VRApplicationError_UnknownProperty", 202},
    {"VRApplicationError_InvalidParameter", 203},
    {"k_unMaxApplicationKeyLength", 128},
};

constexpr const char kSystemVersion[] = "IVRSystem_021";
constexpr const char kApplicationsVersion[] = "IVRApplications_007";
