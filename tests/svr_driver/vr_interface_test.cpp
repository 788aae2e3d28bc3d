// The VR runtime's binary interface, judged by something other than the
// stand-in runtime (which is compiled from our own declarations and so
// agrees with them whatever they say). The facts below were written down by
// hand from the runtime's public driver header: the order of every
// interface's methods, the size and layout of every record on 64-bit Linux,
// the numbers and the interface version names. The first tests hold our
// declarations (platform/vr_driver.h) against them; the last loads
// driver_vorta.so into a host whose method tables are laid out from the
// facts alone and checks every call the plug-in makes lands where the
// runtime has that method.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "driver_rig.h"
#include "support/method_slot.h"
#include "vr_driver.h"

namespace {

// ---- the facts, from the runtime's public driver header ----------------

struct SLOT_FACT {
  // The full "Interface::Method" text, which is the key Runtime_Slot looks up. It has to be
  // spelled letter for letter as the OURS macro builds it and as Lay_Out_Tables writes it.
  const char* method;
  long slot;
};

// Virtual slots (0 is the first method of the interface's table).
constexpr SLOT_FACT kRuntimeSlots[] = {
    {"IVRDriverContext::GetGenericInterface", 0},
    {"IVRDriverContext::GetDriverHandle", 1},
    {"IVRServerDriverHost::TrackedDeviceAdded", 0},
    {"IVRServerDriverHost::TrackedDevicePoseUpdated", 1},
    {"IVRServerDriverHost::VsyncEvent", 2},
    {"IVRServerDriverHost::VendorSpecificEvent", 3},
    {"IVRServerDriverHost::IsExiting", 4},
    {"IVRServerDriverHost::PollNextEvent", 5},
    {"IVRServerDriverHost::GetRawTrackedDevicePoses", 6},
    {"IVRServerDriverHost::RequestRestart", 7},
    {"IVRServerDriverHost::GetFrameTimings", 8},
    {"IVRServerDriverHost::SetDisplayEyeToHead", 9},
    {"IVRServerDriverHost::SetDisplayProjectionRaw", 10},
    {"IVRServerDriverHost::SetRecommendedRenderTargetSize", 11},
    {"IVRProperties::ReadPropertyBatch", 0},
    {"IVRProperties::WritePropertyBatch", 1},
    {"IVRProperties::GetPropErrorNameFromEnum", 2},
    {"IVRProperties::TrackedDeviceToPropertyContainer", 3},
    {"IVRDriverLog::Log", 0},
    {"IVRDriverInput::CreateBooleanComponent", 0},
    {"IVRDriverInput::UpdateBooleanComponent", 1},
    {"IVRDriverInput::CreateScalarComponent", 2},
    {"IVRDriverInput::UpdateScalarComponent", 3},
    {"IVRDriverInput::CreateHapticComponent", 4},
    {"IVRDriverInput::CreateSkeletonComponent", 5},
    {"IVRDriverInput::UpdateSkeletonComponent", 6},
    {"ITrackedDeviceServerDriver::Activate", 0},
    {"ITrackedDeviceServerDriver::Deactivate", 1},
    {"ITrackedDeviceServerDriver::EnterStandby", 2},
    {"ITrackedDeviceServerDriver::GetComponent", 3},
    {"ITrackedDeviceServerDriver::DebugRequest", 4},
    {"ITrackedDeviceServerDriver::GetPose", 5},
    {"IServerTrackedDeviceProvider::Init", 0},
    {"IServerTrackedDeviceProvider::Cleanup", 1},
    {"IServerTrackedDeviceProvider::GetInterfaceVersions", 2},
    {"IServerTrackedDeviceProvider::RunFrame", 3},
    {"IServerTrackedDeviceProvider::ShouldBlockStandbyMode", 4},
    {"IServerTrackedDeviceProvider::EnterStandby", 5},
    {"IServerTrackedDeviceProvider::LeaveStandby", 6},
};

// Looks a method up by its full name. An unknown name records a failure but does not stop the
// test: the caller goes on with slot 0. A misspelt name given to Put would therefore also
// overwrite the entry of that table's first method, so look at this failure before any later one.
long Runtime_Slot(std::string_view method) {
  for (const SLOT_FACT& f : kRuntimeSlots) {
    if (method == f.method) return f.slot;
  }
  ADD_FAILURE() << "no fact for " << method;
  return 0;
}

// Both values are kept as long long so that sizes, offsets, enum values and the unsigned
// 0xFFFFFFFF of the invalid device index can share one table and be compared without a change of
// sign.
struct NUMBER_FACT {
  const char* what;
  long long ours;
  long long runtime;
};

// Turns the expression into its own text for the failure message and widens its value. The runtime
// column is left as it is: a size_t there must be a constant, or the braces would reject it as a
// narrowing conversion.
#define LAYOUT(expr, runtime) {#expr, static_cast<long long>(expr), runtime}

// Sizes and byte offsets on 64-bit Linux. The event is packed to 4 bytes
// there: 60 bytes with its data at 12 (the 64-byte event with data at 16 is
// 64-bit Windows).
constexpr size_t kEventSize = 60;
// Three 4-byte fields (type, device index, age) come first, so the data starts at 12. A haptic
// request then has its container handle at 12, component at 20, duration at 28, frequency at 32
// and amplitude at 36. Poll_Event writes with these same constants, so the layout table and the
// host cannot drift apart.
constexpr size_t kEventData = 12;
constexpr size_t kHapticComponent = kEventData + 8;
constexpr size_t kHapticDuration = kEventData + 16;
constexpr size_t kHapticFrequency = kEventData + 20;
constexpr size_t kHapticAmplitude = kEventData + 24;
// Property, write type and set error fill bytes 0 to 11. The 8-byte buffer pointer needs
// alignment, so it sits at 16, with size at 24, tag at 28 and the error at 32. Four bytes of
// padding at the end make 40, which matters because records lie in an array and the reader steps
// by this size.
constexpr size_t kPropertyWriteSize = 40;
constexpr size_t kPropertyWriteBuffer = 16;
constexpr size_t kPropertyWriteBufferSize = 24;
constexpr size_t kPropertyWriteTag = 28;
constexpr size_t kPropertyReadSize = 32;
// The fields add up without a gap: 8 for the time offset, then quaternions of 32 bytes and vectors
// of 24 up to 272, four bytes of result, and four one-byte flags at 276 to 279.
constexpr size_t kPoseSize = 280;
constexpr size_t kPoseResult = 272;
// A 48-byte matrix, two 12-byte vectors, a 4-byte result and two flags end at 78; alignment to 4
// rounds that up to 80. Raw_Poses clears this many bytes for each pose asked for.
constexpr size_t kRawPoseSize = 80;

const NUMBER_FACT kRuntimeLayouts[] = {
    LAYOUT(sizeof(vr::VREvent_t), kEventSize),
    LAYOUT(offsetof(vr::VREvent_t, eventType), 0),
    LAYOUT(offsetof(vr::VREvent_t, trackedDeviceIndex), 4),
    LAYOUT(offsetof(vr::VREvent_t, eventAgeSeconds), 8),
    LAYOUT(offsetof(vr::VREvent_t, data), kEventData),
    LAYOUT(sizeof(vr::VREvent_Data_t), 48),
    LAYOUT(offsetof(vr::VREvent_t, data.hapticVibration.containerHandle), kEventData),
    LAYOUT(offsetof(vr::VREvent_t, data.hapticVibration.componentHandle), kHapticComponent),
    LAYOUT(offsetof(vr::VREvent_t, data.hapticVibration.fDurationSeconds), kHapticDuration),
    LAYOUT(offsetof(vr::VREvent_t, data.hapticVibration.fFrequency), kHapticFrequency),
    LAYOUT(offsetof(vr::VREvent_t, data.hapticVibration.fAmplitude), kHapticAmplitude),
    LAYOUT(sizeof(vr::DriverPose_t), kPoseSize),
    LAYOUT(offsetof(vr::DriverPose_t, poseTimeOffset), 0),
    LAYOUT(offsetof(vr::DriverPose_t, qWorldFromDriverRotation), 8),
    LAYOUT(offsetof(vr::DriverPose_t, vecWorldFromDriverTranslation), 40),
    LAYOUT(offsetof(vr::DriverPose_t, qDriverFromHeadRotation), 64),
    LAYOUT(offsetof(vr::DriverPose_t, vecDriverFromHeadTranslation), 96),
    LAYOUT(offsetof(vr::DriverPose_t, vecPosition), 120),
    LAYOUT(offsetof(vr::DriverPose_t, vecVelocity), 144),
    LAYOUT(offsetof(vr::DriverPose_t, vecAcceleration), 168),
    LAYOUT(offsetof(vr::DriverPose_t, qRotation), 192),
    LAYOUT(offsetof(vr::DriverPose_t, vecAngularVelocity), 224),
    LAYOUT(offsetof(vr::DriverPose_t, vecAngularAcceleration), 248),
    LAYOUT(offsetof(vr::DriverPose_t, result), kPoseResult),
    LAYOUT(offsetof(vr::DriverPose_t, poseIsValid), 276),
    LAYOUT(offsetof(vr::DriverPose_t, willDriftInYaw), 277),
    LAYOUT(offsetof(vr::DriverPose_t, shouldApplyHeadModel), 278),
    LAYOUT(offsetof(vr::DriverPose_t, deviceIsConnected), 279),
    LAYOUT(sizeof(vr::HmdQuaternion_t), 32),
    LAYOUT(sizeof(vr::TrackedDevicePose_t), kRawPoseSize),
    LAYOUT(offsetof(vr::TrackedDevicePose_t, vVelocity), 48),
    LAYOUT(offsetof(vr::TrackedDevicePose_t, vAngularVelocity), 60),
    LAYOUT(offsetof(vr::TrackedDevicePose_t, eTrackingResult), 72),
    LAYOUT(offsetof(vr::TrackedDevicePose_t, bPoseIsValid), 76),
    LAYOUT(offsetof(vr::TrackedDevicePose_t, bDeviceIsConnected), 77),
    LAYOUT(sizeof(vr::HmdMatrix34_t), 48),
    LAYOUT(sizeof(vr::VRBoneTransform_t), 32),
    LAYOUT(offsetof(vr::VRBoneTransform_t, orientation), 16),
    LAYOUT(sizeof(vr::HmdQuaternionf_t), 16),
    LAYOUT(sizeof(vr::PropertyWrite_t), kPropertyWriteSize),
    LAYOUT(offsetof(vr::PropertyWrite_t, prop), 0),
    LAYOUT(offsetof(vr::PropertyWrite_t, writeType), 4),
    LAYOUT(offsetof(vr::PropertyWrite_t, eSetError), 8),
    LAYOUT(offsetof(vr::PropertyWrite_t, pvBuffer), kPropertyWriteBuffer),
    LAYOUT(offsetof(vr::PropertyWrite_t, unBufferSize), kPropertyWriteBufferSize),
    LAYOUT(offsetof(vr::PropertyWrite_t, unTag), kPropertyWriteTag),
    LAYOUT(offsetof(vr::PropertyWrite_t, eError), 32),
    LAYOUT(sizeof(vr::PropertyRead_t), kPropertyReadSize),
    LAYOUT(offsetof(vr::PropertyRead_t, pvBuffer), 8),
    LAYOUT(offsetof(vr::PropertyRead_t, unBufferSize), 16),
    LAYOUT(offsetof(vr::PropertyRead_t, unTag), 20),
    LAYOUT(offsetof(vr::PropertyRead_t, unRequiredBufferSize), 24),
    LAYOUT(offsetof(vr::PropertyRead_t, eError), 28),
    LAYOUT(sizeof(vr::ETrackedPropertyError), 4),
    LAYOUT(sizeof(vr::ETrackedDeviceProperty), 4),
    LAYOUT(sizeof(vr::EVRInitError), 4),
};

// Enum values and property numbers.
const NUMBER_FACT kRuntimeNumbers[] = {
    LAYOUT(vr::VRInitError_None, 0),
    LAYOUT(vr::VRInitError_Init_FileNotFound, 103),
    LAYOUT(vr::VRInitError_Init_InterfaceNotFound, 105),
    LAYOUT(vr::VRInitError_Init_NoConfigPath, 111),
    LAYOUT(vr::TrackedDeviceClass_Controller, 2),
    LAYOUT(vr::TrackingResult_Running_OK, 200),
    LAYOUT(vr::k_unTrackedDeviceIndexInvalid, 0xFFFFFFFFll),
    LAYOUT(vr::VREvent_TrackedDeviceUserInteractionStarted, 103),
    LAYOUT(vr::VREvent_PropertyChanged, 111),
    LAYOUT(vr::VREvent_SceneApplicationStateChanged, 412),
    LAYOUT(vr::VREvent_Compositor_ApplicationNotResponding, 1415),
    LAYOUT(vr::VREvent_Compositor_ApplicationResumed, 1416),
    LAYOUT(vr::VREvent_Input_HapticVibration, 1700),
    LAYOUT(vr::TrackedProp_Success, 0),
    LAYOUT(vr::TrackedProp_BufferTooSmall, 3),
    LAYOUT(vr::TrackedProp_UnknownProperty, 4),
    LAYOUT(vr::k_unFloatPropertyTag, 1),
    LAYOUT(vr::k_unInt32PropertyTag, 2),
    LAYOUT(vr::k_unUint64PropertyTag, 3),
    LAYOUT(vr::k_unBoolPropertyTag, 4),
    LAYOUT(vr::k_unStringPropertyTag, 5),
    LAYOUT(vr::PropertyWrite_Set, 0),
    LAYOUT(vr::VRInputError_None, 0),
    LAYOUT(vr::VRScalarType_Absolute, 0),
    LAYOUT(vr::VRScalarUnits_NormalizedOneSided, 0),
    LAYOUT(vr::VRScalarUnits_NormalizedTwoSided, 1),
    LAYOUT(vr::VRSkeletalTracking_Full, 2),
    LAYOUT(vr::VRSkeletalMotionRange_WithController, 0),
    LAYOUT(vr::VRSkeletalMotionRange_WithoutController, 1),
    LAYOUT(vr::Prop_TrackingSystemName_String, 1000),
    LAYOUT(vr::Prop_ModelNumber_String, 1001),
    LAYOUT(vr::Prop_SerialNumber_String, 1002),
    LAYOUT(vr::Prop_RenderModelName_String, 1003),
    LAYOUT(vr::Prop_ManufacturerName_String, 1005),
    LAYOUT(vr::Prop_DeviceIsWireless_Bool, 1010),
    LAYOUT(vr::Prop_DeviceIsCharging_Bool, 1011),
    LAYOUT(vr::Prop_DeviceBatteryPercentage_Float, 1012),
    LAYOUT(vr::Prop_DeviceProvidesBatteryStatus_Bool, 1026),
    LAYOUT(vr::Prop_DeviceCanPowerOff_Bool, 1027),
    LAYOUT(vr::Prop_DriverVersion_String, 1031),
    LAYOUT(vr::Prop_ResourceRoot_String, 1035),
    LAYOUT(vr::Prop_RegisteredDeviceType_String, 1036),
    LAYOUT(vr::Prop_InputProfilePath_String, 1037),
    LAYOUT(vr::Prop_NeverTracked_Bool, 1038),
    LAYOUT(vr::Prop_CurrentUniverseId_Uint64, 2004),
    LAYOUT(vr::Prop_IsOnDesktop_Bool, 2007),
    LAYOUT(vr::Prop_ExpectedControllerType_String, 2074),
    LAYOUT(vr::Prop_ControllerRoleHint_Int32, 3007),
    LAYOUT(vr::Prop_NamedIconPathDeviceOff_String, 5001),
    LAYOUT(vr::Prop_NamedIconPathDeviceSearching_String, 5002),
    LAYOUT(vr::Prop_NamedIconPathDeviceSearchingAlert_String, 5003),
    LAYOUT(vr::Prop_NamedIconPathDeviceReady_String, 5004),
    LAYOUT(vr::Prop_NamedIconPathDeviceReadyAlert_String, 5005),
    LAYOUT(vr::Prop_NamedIconPathDeviceNotReady_String, 5006),
    LAYOUT(vr::Prop_NamedIconPathDeviceStandby_String, 5007),
    LAYOUT(vr::Prop_NamedIconPathDeviceAlertLow_String, 5008),
    LAYOUT(vr::Prop_ControllerType_String, 7000),
};

// One interface version string as our header declares it, beside the same string written out by
// hand. The two are compared by content, not by address.
struct NAME_FACT {
  const char* ours;
  const char* runtime;
};

const NAME_FACT kRuntimeVersions[] = {
    {vr::IVRServerDriverHost_Version, "IVRServerDriverHost_006"},
    {vr::IVRSettings_Version, "IVRSettings_003"},
    {vr::IVRProperties_Version, "IVRProperties_001"},
    {vr::IVRDriverLog_Version, "IVRDriverLog_001"},
    {vr::IVRDriverManager_Version, "IVRDriverManager_001"},
    {vr::IVRResources_Version, "IVRResources_001"},
    {vr::IVRDriverInput_Version, "IVRDriverInput_003"},
    {vr::IServerTrackedDeviceProvider_Version, "IServerTrackedDeviceProvider_004"},
    {vr::ITrackedDeviceServerDriver_Version, "ITrackedDeviceServerDriver_005"},
};

// ---- our declarations --------------------------------------------------

#define OURS(cls, method) {#cls "::" #method, Method_Slot(&vr::cls::method)}

// The slot numbers here are worked out by Method_Slot from pointers to our own virtual methods, so
// reordering a declaration in the header changes them. The rows follow the order of kRuntimeSlots;
// a method added to one table belongs in the other too.
const SLOT_FACT kOurSlots[] = {
    OURS(IVRDriverContext, GetGenericInterface),
    OURS(IVRDriverContext, GetDriverHandle),
    OURS(IVRServerDriverHost, TrackedDeviceAdded),
    OURS(IVRServerDriverHost, TrackedDevicePoseUpdated),
    OURS(IVRServerDriverHost, VsyncEvent),
    OURS(IVRServerDriverHost, VendorSpecificEvent),
    OURS(IVRServerDriverHost, IsExiting),
    OURS(IVRServerDriverHost, PollNextEvent),
    OURS(IVRServerDriverHost, GetRawTrackedDevicePoses),
    OURS(IVRServerDriverHost, RequestRestart),
    OURS(IVRServerDriverHost, GetFrameTimings),
    OURS(IVRServerDriverHost, SetDisplayEyeToHead),
    OURS(IVRServerDriverHost, SetDisplayProjectionRaw),
    OURS(IVRServerDriverHost, SetRecommendedRenderTargetSize),
    OURS(IVRProperties, ReadPropertyBatch),
    OURS(IVRProperties, WritePropertyBatch),
    OURS(IVRProperties, GetPropErrorNameFromEnum),
    OURS(IVRProperties, TrackedDeviceToPropertyContainer),
    OURS(IVRDriverLog, Log),
    OURS(IVRDriverInput, CreateBooleanComponent),
    OURS(IVRDriverInput, UpdateBooleanComponent),
    OURS(IVRDriverInput, CreateScalarComponent),
    OURS(IVRDriverInput, UpdateScalarComponent),
    OURS(IVRDriverInput, CreateHapticComponent),
    OURS(IVRDriverInput, CreateSkeletonComponent),
    OURS(IVRDriverInput, UpdateSkeletonComponent),
    OURS(ITrackedDeviceServerDriver, Activate),
    OURS(ITrackedDeviceServerDriver, Deactivate),
    OURS(ITrackedDeviceServerDriver, EnterStandby),
    OURS(ITrackedDeviceServerDriver, GetComponent),
    OURS(ITrackedDeviceServerDriver, DebugRequest),
    OURS(ITrackedDeviceServerDriver, GetPose),
    OURS(IServerTrackedDeviceProvider, Init),
    OURS(IServerTrackedDeviceProvider, Cleanup),
    OURS(IServerTrackedDeviceProvider, GetInterfaceVersions),
    OURS(IServerTrackedDeviceProvider, RunFrame),
    OURS(IServerTrackedDeviceProvider, ShouldBlockStandbyMode),
    OURS(IServerTrackedDeviceProvider, EnterStandby),
    OURS(IServerTrackedDeviceProvider, LeaveStandby),
};

// Compares the slots computed from our header with the written facts. The method pointer of a
// virtual function carries its table position on this ABI: slot 5 is stored as 1 + 5 * 8 = 41.
TEST(VrInterface, EveryMethodSitsInTheRuntimesSlot) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "reads method pointers as the x86-64 Itanium ABI lays them out";
#endif
  Expect_Declared_As(kRuntimeSlots, kOurSlots);
}

// Uses EXPECT rather than ASSERT so that one run lists every field that has moved. Inserting a
// field usually shifts the ones after it, and the first name in the list then points at the cause.
TEST(VrInterface, RecordsHaveTheRuntimesSizesAndOffsets) {
  for (const NUMBER_FACT& f : kRuntimeLayouts) EXPECT_EQ(f.ours, f.runtime) << f.what;
}

TEST(VrInterface, NumbersAndVersionNamesAreTheRuntimes) {
  for (const NUMBER_FACT& f : kRuntimeNumbers) EXPECT_EQ(f.ours, f.runtime) << f.what;
  for (const NAME_FACT& f : kRuntimeVersions) EXPECT_STREQ(f.ours, f.runtime);
}

// ---- a host laid out from the facts ------------------------------------

// What the host saw the plug-in do.
struct TABLE_HOST {
  // Entries read "interface:slot", with the interface numbered by the enum below. A call to the
  // host's slot 2 is noted as "1:2".
  std::vector<std::string> stray;       // calls into slots the facts leave empty
  std::vector<std::string> interfaces;  // versions asked for
  // Added by Device_Added in the order the plug-in announces them. The host calls through these
  // pointers but does not free them.
  std::vector<void*> devices;           // the plug-in's device objects
  // One entry for each record of a batch, not for each call, so a batch of five properties adds
  // its container five times.
  std::vector<uint64_t> write_containers;
  std::vector<std::pair<int32_t, int32_t>> int_writes;   // property, value
  std::vector<std::pair<uint64_t, std::string>> components;   // container, name
  // 0 means no haptic component exists yet. Add_Component numbers its handles from 1, which keeps
  // 0 free for that.
  uint64_t haptic_handle = 0;
  // One entry for each call: the event size passed to PollNextEvent, the number of raw poses asked
  // for, and the size passed with a pose update.
  std::vector<uint32_t> event_sizes, pose_counts, pose_sizes;
  // Set by the test and cleared when Poll_Event hands the event over, so a plug-in that polls
  // until it gets false receives it once and then stops.
  bool haptic_queued = false;
  std::string log;
};
// The table entries below are plain functions that get only the object pointer and the call's
// arguments, so they reach the record through this global. It must be set before the plug-in can
// call anything and stay set until Cleanup has returned.
TABLE_HOST* g_host = nullptr;

// Container handles start well away from the device indices: device 3 becomes 0x7003. A plug-in
// that passed the bare index as a container would show up in the checks.
constexpr uint64_t kContainerBase = 0x7000;
// More slots than any interface in the facts has (the longest has 12), so a call some way past the
// end of an interface still lands on a Stray function and is noted instead of jumping through
// unrelated memory.
constexpr int kTableSlots = 32;

// An object of the runtime: a pointer to its method table, as the plug-in
// expects to find it. In front of the table, where the Itanium ABI has them,
// the offset to the object's top and its type's identity: only the
// undefined-behaviour checker reads them, to see that a call goes to an
// object of the interface's type.
struct RAW_OBJECT {
  // Points at the entry of slot 0, not at the start of the vector that holds it; the two prefix
  // words lie just before this address.
  const void* const* table;
};
constexpr int kTablePrefix = 2;

// Any slot the facts leave empty: noted, and it answers 0 (false, null) so
// a misplaced PollNextEvent cannot keep RunFrame polling.
template <int Interface, int N>
uint64_t Stray() {
  // The function declares no parameters although callers pass some. That works on x86-64 because
  // the caller puts the arguments in place and cleans them up itself. The returned 0 also clears
  // the register a bool or pointer result is read from.
  g_host->stray.push_back(std::to_string(Interface) + ":" + std::to_string(N));
  return 0;
}

// Makes a separate function for each interface and slot number. The numbers are template arguments
// because a call through a table does not say which slot it came from.
template <int Interface, size_t... N>
std::vector<const void*> Stray_Table(std::index_sequence<N...>) {
  return {reinterpret_cast<const void*>(&Stray<Interface, static_cast<int>(N)>)...};
}

// One method table with the object that points at it. Slot n lives at entries[2 + n], behind the
// prefix. Make fills it with Stray functions, Put replaces the slots the host answers, and Object
// gives the pointer handed to the plug-in.
struct TABLE {
  std::vector<const void*> entries;
  RAW_OBJECT object{nullptr};
  template <int Interface>
  static TABLE Make(const std::type_info* type) {
    TABLE t;
    // The first word is the offset to the top of the object, 0 because the object starts at its
    // table pointer. The second is the type's identity, null for the table that several interfaces
    // share.
    t.entries = {nullptr, type};
    for (const void* e : Stray_Table<Interface>(std::make_index_sequence<kTableSlots>())) t.entries.push_back(e);
    return t;
  }
  template <class Fn>
  void Put(const char* method, Fn fn) {
    // The slot comes from the facts and not from our header, which is what makes the host
    // independent of it. PollNextEvent, slot 5, goes to entries[7]. The function's first parameter
    // must be a void*, since it receives the object pointer.
    entries[kTablePrefix + Runtime_Slot(method)] = reinterpret_cast<const void*>(fn);
  }
  RAW_OBJECT* Object() {
    // The table address is taken at the time of the call, because a TABLE that is copied gets a
    // new vector buffer and a pointer stored earlier would still refer to the old one. The entries
    // must not grow after this.
    object.table = entries.data() + kTablePrefix;
    return &object;
  }
};

// These values index g_tables and also appear as the interface number in the stray list, so the
// order here and the order of the initializers below must stay the same.
enum { kContext, kHost, kProperties, kLog, kInput, kOther };
TABLE g_tables[] = {TABLE::Make<kContext>(&typeid(vr::IVRDriverContext)),
                    TABLE::Make<kHost>(&typeid(vr::IVRServerDriverHost)),
                    TABLE::Make<kProperties>(&typeid(vr::IVRProperties)),
                    TABLE::Make<kLog>(&typeid(vr::IVRDriverLog)),
                    TABLE::Make<kInput>(&typeid(vr::IVRDriverInput)),
                    TABLE::Make<kOther>(nullptr)};

// Stands in the context's slot 0. The version strings are literals, so a wrong constant in our
// header makes the request fail here with 105 (interface not found) and a null result. On success
// the error is set to 0.
void* Get_Interface(void*, const char* version, int32_t* error) {
  const std::string v = version;
  g_host->interfaces.push_back(v);
  int which = -1;
  if (v == "IVRServerDriverHost_006") which = kHost;
  if (v == "IVRProperties_001") which = kProperties;
  if (v == "IVRDriverLog_001") which = kLog;
  if (v == "IVRDriverInput_003") which = kInput;
  // These three are handed out so that asking for them succeeds, but nothing is ever put in their
  // shared table: any method called on them is noted as stray.
  if (v == "IVRSettings_003" || v == "IVRDriverManager_001" || v == "IVRResources_001") which = kOther;
  if (error) *error = which < 0 ? 105 : 0;
  return which < 0 ? nullptr : g_tables[which].Object();
}
uint64_t Driver_Handle(void*) { return 1; }

bool Device_Added(void*, const char*, int32_t, void* driver) {
  g_host->devices.push_back(driver);
  return true;
}
void Pose_Updated(void*, uint32_t, const void*, uint32_t size) { g_host->pose_sizes.push_back(size); }
// Notes the size before deciding anything, so wrong sizes are seen even when no event is due. An
// event is written only if the caller's size is exactly 60; otherwise the copy could run past its
// buffer.
bool Poll_Event(void*, void* event, uint32_t size) {
  g_host->event_sizes.push_back(size);
  if (!g_host->haptic_queued || size != kEventSize || g_host->haptic_handle == 0) return false;
  g_host->haptic_queued = false;
  uint8_t e[kEventSize] = {};
  const uint32_t type = 1700;
  const float duration = 0.25f, frequency = 160, amplitude = 0.75f;
  // The event is built byte by byte at the offsets from the facts, without our VREvent_t. memcpy
  // is needed because the 8-byte component handle sits at offset 20, which is not a multiple of 8.
  // The container handle is left 0.
  memcpy(e, &type, 4);
  memcpy(e + kHapticComponent, &g_host->haptic_handle, 8);
  memcpy(e + kHapticDuration, &duration, 4);
  memcpy(e + kHapticFrequency, &frequency, 4);
  memcpy(e + kHapticAmplitude, &amplitude, 4);
  memcpy(event, e, sizeof e);
  return true;
}
// Clears count records of 80 bytes, so the caller's array must really have that size. Zeroed flags
// mean a pose that is not valid and a device that is not connected.
void Raw_Poses(void*, float, void* poses, uint32_t count) {
  g_host->pose_counts.push_back(count);
  memset(poses, 0, count * kRawPoseSize);
}

// Answers each record with error 4 (unknown property) at byte 28 while the batch as a whole
// returns 0. The other fields stay as the plug-in set them, including its buffer.
int32_t Read_Batch(void*, uint64_t, void* batch, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t* r = static_cast<uint8_t*>(batch) + k * kPropertyReadSize;
    const int32_t unknown = 4;
    memcpy(r + 28, &unknown, 4);
  }
  return 0;
}
// Steps through the batch by the 40 bytes of the facts. If the plug-in's record had another size,
// the first would still be read properly and the ones after it would come out shifted.
int32_t Write_Batch(void*, uint64_t container, void* batch, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* w = static_cast<const uint8_t*>(batch) + k * kPropertyWriteSize;
    int32_t prop = 0;
    void* buffer = nullptr;
    uint32_t size = 0, tag = 0;
    memcpy(&prop, w, 4);
    memcpy(&buffer, w + kPropertyWriteBuffer, 8);
    memcpy(&size, w + kPropertyWriteBufferSize, 4);
    memcpy(&tag, w + kPropertyWriteTag, 4);
    g_host->write_containers.push_back(container);
    // Tag 2 is a 32-bit integer. The size and the pointer are checked too before four bytes are
    // read; records of other types count towards the containers but their values are not kept.
    if (tag == 2 && size == 4 && buffer) {
      int32_t v = 0;
      memcpy(&v, buffer, 4);
      g_host->int_writes.emplace_back(prop, v);
    }
  }
  return 0;
}
uint64_t To_Container(void*, uint32_t index) { return kContainerBase + index; }

void Log_Text(void*, const char* text) { g_host->log += text; }

// The handle is the number of components so far, this one included, so the first gets 1 and the
// fourth gets 4. The test relies on that when it looks for the haptic handle in the log.
int32_t Add_Component(uint64_t container, const char* name, uint64_t* handle) {
  g_host->components.emplace_back(container, name);
  *handle = g_host->components.size();
  return 0;
}
int32_t Create_Bool(void*, uint64_t c, const char* name, uint64_t* h) { return Add_Component(c, name, h); }
int32_t Create_Scalar(void*, uint64_t c, const char* name, uint64_t* h, int32_t, int32_t) {
  return Add_Component(c, name, h);
}
int32_t Create_Haptic(void*, uint64_t c, const char* name, uint64_t* h) {
  const int32_t r = Add_Component(c, name, h);
  g_host->haptic_handle = *h;
  return r;
}
int32_t Create_Skeleton(void*, uint64_t c, const char* name, const char*, const char*, int32_t, const void*,
                        uint32_t, uint64_t* h) {
  return Add_Component(c, name, h);
}
// The three update calls accept their input and return 0 for success. They are in the tables so
// that such calls are not counted as stray.
int32_t Update_Bool(void*, uint64_t, bool, double) { return 0; }
int32_t Update_Scalar(void*, uint64_t, float, double) { return 0; }
int32_t Update_Skeleton(void*, uint64_t, int32_t, const void*, uint32_t) { return 0; }

// Has to run before the plug-in receives the context. Methods that have a fact but are not put
// here, such as VsyncEvent, keep their Stray entry, so calling one fails the test as well.
void Lay_Out_Tables() {
  g_tables[kContext].Put("IVRDriverContext::GetGenericInterface", &Get_Interface);
  g_tables[kContext].Put("IVRDriverContext::GetDriverHandle", &Driver_Handle);
  g_tables[kHost].Put("IVRServerDriverHost::TrackedDeviceAdded", &Device_Added);
  g_tables[kHost].Put("IVRServerDriverHost::TrackedDevicePoseUpdated", &Pose_Updated);
  g_tables[kHost].Put("IVRServerDriverHost::PollNextEvent", &Poll_Event);
  g_tables[kHost].Put("IVRServerDriverHost::GetRawTrackedDevicePoses", &Raw_Poses);
  g_tables[kProperties].Put("IVRProperties::ReadPropertyBatch", &Read_Batch);
  g_tables[kProperties].Put("IVRProperties::WritePropertyBatch", &Write_Batch);
  g_tables[kProperties].Put("IVRProperties::TrackedDeviceToPropertyContainer", &To_Container);
  g_tables[kLog].Put("IVRDriverLog::Log", &Log_Text);
  g_tables[kInput].Put("IVRDriverInput::CreateBooleanComponent", &Create_Bool);
  g_tables[kInput].Put("IVRDriverInput::UpdateBooleanComponent", &Update_Bool);
  g_tables[kInput].Put("IVRDriverInput::CreateScalarComponent", &Create_Scalar);
  g_tables[kInput].Put("IVRDriverInput::UpdateScalarComponent", &Update_Scalar);
  g_tables[kInput].Put("IVRDriverInput::CreateHapticComponent", &Create_Haptic);
  g_tables[kInput].Put("IVRDriverInput::CreateSkeletonComponent", &Create_Skeleton);
  g_tables[kInput].Put("IVRDriverInput::UpdateSkeletonComponent", &Update_Skeleton);
}

// A method of one of the plug-in's objects, from its own table, by the
// runtime's slot.
template <class Fn>
Fn Plugin_Method(void* object, const char* method) {
  // The first word of an object with virtual methods is the pointer to its table. The object must
  // therefore be the interface itself or have it as its first base. The caller picks the signature
  // through Fn and passes the object again as the first argument.
  const void* const* table = *static_cast<const void* const* const*>(object);
  return reinterpret_cast<Fn>(const_cast<void*>(table[Runtime_Slot(method)]));
}

struct POSE_BYTES {
  // A plain struct of the pose's size. A result larger than 16 bytes is returned through a hidden
  // pointer to the caller's memory, so declaring a small or void result would shift the arguments
  // GetPose receives.
  uint8_t b[kPoseSize];
};

TEST(VrInterfaceHost, ThePluginCallsTheRuntimesMethodsInTheRuntimesSlots) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "calls method tables as the x86-64 Itanium ABI lays them out";
#endif
  TABLE_HOST host;
  g_host = &host;
  Lay_Out_Tables();
  Driver_Tree tree;
  ASSERT_EQ(symlink(DRIVER_LIBRARY, tree.Library().c_str()), 0);
  // One right hand with a skeleton, two inputs and one haptic output. These four lines produce the
  // components expected further down, in the same order.
  tree.Put_Conf(0, "SerialNumber qx5-table\nhand right\nskeleton /skeleton/hand/right /s/path /b/pose\n"
                   "input /input/a/click bool finger_bend 1 0.3 0.7\n"
                   "input /input/x/value float_2 finger_bend 1 0 1\noutput /output/haptic 0\n");

  // RTLD_NOW resolves the functions at load time, so a missing symbol fails here with a message
  // instead of in the middle of a call. RTLD_LOCAL keeps the plug-in's symbols out of the lookup
  // for libraries loaded later.
  void* library = dlopen(tree.Library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto factory = reinterpret_cast<void* (*)(const char*, int*)>(dlsym(library, "HmdDriverFactory"));
  ASSERT_NE(factory, nullptr);
  // Starts at -1 so that the 0 checked below proves the factory wrote it.
  int code = -1;
  void* provider = factory("IServerTrackedDeviceProvider_004", &code);
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(code, 0);

  const int32_t init =
      Plugin_Method<int32_t (*)(void*, void*)>(provider, "IServerTrackedDeviceProvider::Init")(provider,
                                                                                             g_tables[kContext].Object());
  ASSERT_EQ(init, 0) << host.log;
  ASSERT_EQ(host.devices.size(), 1u) << host.log;
  void* device = host.devices[0];
  // Neither 0 nor 1, so that a default value or the position in the device list cannot pass for
  // the index. Its container is 0x7003.
  const uint32_t index = 3;
  EXPECT_EQ(Plugin_Method<int32_t (*)(void*, uint32_t)>(device, "ITrackedDeviceServerDriver::Activate")(device, index),
            0);
  auto run_frame = Plugin_Method<void (*)(void*)>(provider, "IServerTrackedDeviceProvider::RunFrame");
  run_frame(provider);
  // Queued after Activate because the haptic component is created for the device's container,
  // which needs the index. The first RunFrame finds no event, the second finds this one.
  host.haptic_queued = true;
  run_frame(provider);
  const POSE_BYTES pose = Plugin_Method<POSE_BYTES (*)(void*)>(device, "ITrackedDeviceServerDriver::GetPose")(device);
  Plugin_Method<void (*)(void*)>(device, "ITrackedDeviceServerDriver::Deactivate")(device);
  Plugin_Method<void (*)(void*)>(provider, "IServerTrackedDeviceProvider::Cleanup")(provider);
  // Cleared after Deactivate and Cleanup, as both may still call into the host's tables, whose
  // functions follow this pointer.
  g_host = nullptr;

  EXPECT_TRUE(host.stray.empty()) << "calls into slots of other methods (interface:slot): " << host.stray.size()
                                  << ", first " << (host.stray.empty() ? "" : host.stray[0]);
  // Every property and component went to the device's own container.
  ASSERT_FALSE(host.write_containers.empty());
  for (uint64_t c : host.write_containers) EXPECT_EQ(c, kContainerBase + index);
  const std::vector<std::pair<uint64_t, std::string>> components = {
      {kContainerBase + index, "/skeleton/hand/right"},
      {kContainerBase + index, "/input/a/click"},
      {kContainerBase + index, "/input/x/value"},
      {kContainerBase + index, "/output/haptic"}};
  // Compares names, containers and order together, so an extra component, a missing one or a
  // changed order fails.
  EXPECT_EQ(host.components, components);
  // The right hand's role, read from the write record as the runtime reads it.
  EXPECT_NE(std::find(host.int_writes.begin(), host.int_writes.end(), std::make_pair(3007, 2)),
            host.int_writes.end());
  // Events are asked for in the runtime's size, and a haptic request is read
  // from where the runtime puts it.
  ASSERT_FALSE(host.event_sizes.empty());
  for (uint32_t s : host.event_sizes) EXPECT_EQ(s, kEventSize);
  // Handle 4 is the haptic output, the fourth component created after the skeleton and the two
  // inputs. The zeros are the container handle the event left empty, and the other numbers are
  // those Poll_Event wrote at the offsets of the facts.
  EXPECT_NE(host.log.find("vibration 0000000000000004 0000000000000000 : Am=0.750000 dur=0.250000 freq=160.000000"),
            std::string::npos)
      << host.log;
  ASSERT_FALSE(host.pose_counts.empty());
  for (uint32_t n : host.pose_counts) EXPECT_EQ(n, vr::k_unMaxTrackedDeviceCount);
  int32_t result = 0;
  // Read from byte 272 of the returned bytes rather than through our DriverPose_t; 200 is the
  // result for tracking that runs properly.
  memcpy(&result, pose.b + kPoseResult, 4);
  EXPECT_EQ(result, 200);
}

}  // namespace
