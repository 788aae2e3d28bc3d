#pragma once
// The VR runtime's side of the driver plug-in: the records and interfaces the
// runtime hands a device driver. The runtime and the plug-in meet only
// through these tables, so every interface below lists the runtime's methods
// in the runtime's order, the ones the plug-in never calls included (a
// method left out moves every later one into the wrong slot), and every
// record has the runtime's size and layout on Linux. The stand-in runtime
// (tools/vr_host) implements the runtime's interfaces; the plug-in
// implements the provider and the tracked device.
//
// Interfaces are fetched by version name through the driver context; the
// names below are the versions the plug-in asks for. The facts these
// declarations must agree with are checked against a table of their own in
// tests/svr_driver/vr_interface_test.cpp, not against the stand-in.
//
// These are the only declarations of the runtime's driver interfaces in the
// project. A build against the runtime's own driver header (the CMake option
// QX5_VR_RUNTIME_HEADER names it) includes that header in their place; the
// plug-in names nothing that is not declared below.
#ifdef QX5_VR_RUNTIME_HEADER
// The runtime's header by its file name, found in a folder the build adds as
// a system folder, so the compiler keeps its warnings about it to itself.
#include QX5_VR_RUNTIME_HEADER
#else
#include <cstdint>

namespace vr {

using TrackedDeviceIndex_t = uint32_t;
using PropertyContainerHandle_t = uint64_t;
using PropertyTypeTag_t = uint32_t;
using VRInputComponentHandle_t = uint64_t;
using DriverHandle_t = PropertyContainerHandle_t;

constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFFu;
// How many devices the plug-in reads raw poses and names of. The runtime's
// own header may allow more; the plug-in looks at the first 32.
constexpr uint32_t k_unMaxTrackedDeviceCount = 32;

// Start-up and interface errors the plug-in reports or receives.
enum EVRInitError : int32_t {
  VRInitError_None = 0,
  VRInitError_Init_FileNotFound = 103,
  VRInitError_Init_InterfaceNotFound = 105,
  VRInitError_Init_NoConfigPath = 111,
};

enum ETrackedDeviceClass : int32_t {
  TrackedDeviceClass_Invalid = 0,
  TrackedDeviceClass_HMD = 1,
  TrackedDeviceClass_Controller = 2,
  TrackedDeviceClass_GenericTracker = 3,
};

enum ETrackingResult : int32_t {
  TrackingResult_Running_OK = 200,
};

struct HmdMatrix34_t {
  float m[3][4];
};
struct HmdVector2_t {
  float v[2];
};
struct HmdVector3_t {
  float v[3];
};
struct HmdVector4_t {
  float v[4];
};
struct HmdQuaternion_t {
  double w, x, y, z;
};
struct HmdQuaternionf_t {
  float w, x, y, z;
};
struct HmdRect2_t {
  HmdVector2_t vTopLeft;
  HmdVector2_t vBottomRight;
};
// The compositor's frame timings: only passed by pointer, never read here.
struct Compositor_FrameTiming;

// One device's pose as the runtime tracks it.
struct TrackedDevicePose_t {
  HmdMatrix34_t mDeviceToAbsoluteTracking;
  HmdVector3_t vVelocity;
  HmdVector3_t vAngularVelocity;
  ETrackingResult eTrackingResult;
  bool bPoseIsValid;
  bool bDeviceIsConnected;
};

// The pose a driver reports for its device (280 bytes).
struct DriverPose_t {
  double poseTimeOffset;
  HmdQuaternion_t qWorldFromDriverRotation;
  double vecWorldFromDriverTranslation[3];
  HmdQuaternion_t qDriverFromHeadRotation;
  double vecDriverFromHeadTranslation[3];
  double vecPosition[3];
  double vecVelocity[3];
  double vecAcceleration[3];
  HmdQuaternion_t qRotation;
  double vecAngularVelocity[3];
  double vecAngularAcceleration[3];
  ETrackingResult result;
  bool poseIsValid;
  bool willDriftInYaw;
  bool shouldApplyHeadModel;
  bool deviceIsConnected;
};
static_assert(sizeof(DriverPose_t) == 280, "the runtime reads 280 bytes");

// One bone of a hand skeleton.
struct VRBoneTransform_t {
  HmdVector4_t position;
  HmdQuaternionf_t orientation;
};

enum EVREventType : uint32_t {
  VREvent_TrackedDeviceUserInteractionStarted = 103,
  VREvent_PropertyChanged = 111,
  VREvent_SceneApplicationStateChanged = 412,
  VREvent_Compositor_ApplicationNotResponding = 1415,
  VREvent_Compositor_ApplicationResumed = 1416,
  VREvent_Input_HapticVibration = 1700,
};

// A haptic request of an application on a haptic output component.
struct VREvent_HapticVibration_t {
  uint64_t containerHandle;
  uint64_t componentHandle;
  float fDurationSeconds;
  float fFrequency;
  float fAmplitude;
};

// The union's widest member: what fixes the event data at 48 bytes.
struct VREvent_Reserved_t {
  uint64_t reserved[6];
};

union VREvent_Data_t {
  VREvent_Reserved_t reserved;
  VREvent_HapticVibration_t hapticVibration;
};

// One event of the runtime's queue. The runtime packs it to 4 bytes on Linux
// (and macOS), and has done so since its first release: 60 bytes with the
// data at offset 12. Only 64-bit Windows has the 64-byte event with the data
// at offset 16.
#if defined(__linux__) || defined(__APPLE__)
#pragma pack(push, 4)
#endif
struct VREvent_t {
  uint32_t eventType;   // an EVREventType
  TrackedDeviceIndex_t trackedDeviceIndex;
  float eventAgeSeconds;
  VREvent_Data_t data;
};
#if defined(__linux__) || defined(__APPLE__)
#pragma pack(pop)
static_assert(sizeof(VREvent_t) == 60, "the runtime's queue hands out 60-byte events here");
#endif

// Property ids the plug-in writes or reads.
enum ETrackedDeviceProperty : int32_t {
  Prop_TrackingSystemName_String = 1000,
  Prop_ModelNumber_String = 1001,
  Prop_SerialNumber_String = 1002,
  Prop_RenderModelName_String = 1003,
  Prop_ManufacturerName_String = 1005,
  Prop_DeviceIsWireless_Bool = 1010,
  Prop_DeviceIsCharging_Bool = 1011,
  Prop_DeviceBatteryPercentage_Float = 1012,
  Prop_DeviceProvidesBatteryStatus_Bool = 1026,
  Prop_DeviceCanPowerOff_Bool = 1027,
  Prop_DriverVersion_String = 1031,
  Prop_ResourceRoot_String = 1035,
  Prop_RegisteredDeviceType_String = 1036,
  Prop_InputProfilePath_String = 1037,
  Prop_NeverTracked_Bool = 1038,
  Prop_CurrentUniverseId_Uint64 = 2004,
  Prop_IsOnDesktop_Bool = 2007,
  Prop_ExpectedControllerType_String = 2074,
  Prop_ControllerRoleHint_Int32 = 3007,
  Prop_NamedIconPathDeviceOff_String = 5001,
  Prop_NamedIconPathDeviceSearching_String = 5002,
  Prop_NamedIconPathDeviceSearchingAlert_String = 5003,
  Prop_NamedIconPathDeviceReady_String = 5004,
  Prop_NamedIconPathDeviceReadyAlert_String = 5005,
  Prop_NamedIconPathDeviceNotReady_String = 5006,
  Prop_NamedIconPathDeviceStandby_String = 5007,
  Prop_NamedIconPathDeviceAlertLow_String = 5008,
  Prop_ControllerType_String = 7000,
};

// What a property read or write reports, per entry of a batch and for the
// whole batch.
enum ETrackedPropertyError : int32_t {
  TrackedProp_Success = 0,
  TrackedProp_WrongDataType = 1,
  TrackedProp_WrongDeviceClass = 2,
  TrackedProp_BufferTooSmall = 3,
  TrackedProp_UnknownProperty = 4,
  TrackedProp_InvalidDevice = 5,
  TrackedProp_InvalidOperation = 11,
  TrackedProp_InvalidContainer = 15,
};

// Value tags of a property write or read.
inline constexpr PropertyTypeTag_t k_unFloatPropertyTag = 1;
inline constexpr PropertyTypeTag_t k_unInt32PropertyTag = 2;
inline constexpr PropertyTypeTag_t k_unUint64PropertyTag = 3;
inline constexpr PropertyTypeTag_t k_unBoolPropertyTag = 4;
inline constexpr PropertyTypeTag_t k_unStringPropertyTag = 5;

enum EPropertyWriteType : int32_t {
  PropertyWrite_Set = 0,
  PropertyWrite_Erase = 1,
  PropertyWrite_SetError = 2,
};

struct PropertyWrite_t {
  ETrackedDeviceProperty prop;
  EPropertyWriteType writeType;
  ETrackedPropertyError eSetError;   // the error a PropertyWrite_SetError stores
  void* pvBuffer;
  uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  ETrackedPropertyError eError;      // filled by the runtime
};

struct PropertyRead_t {
  ETrackedDeviceProperty prop;
  void* pvBuffer;
  uint32_t unBufferSize;
  PropertyTypeTag_t unTag;           // filled by the runtime
  uint32_t unRequiredBufferSize;     // filled by the runtime
  ETrackedPropertyError eError;      // filled by the runtime
};

enum EVRInputError : int32_t {
  VRInputError_None = 0,
  VRInputError_InvalidHandle = 3,
};

enum EVRScalarType : int32_t { VRScalarType_Absolute = 0, VRScalarType_Relative = 1 };
enum EVRScalarUnits : int32_t { VRScalarUnits_NormalizedOneSided = 0, VRScalarUnits_NormalizedTwoSided = 1 };
enum EVRSkeletalTrackingLevel : int32_t {
  VRSkeletalTracking_Estimated = 0,
  VRSkeletalTracking_Partial = 1,
  VRSkeletalTracking_Full = 2,
};
enum EVRSkeletalMotionRange : int32_t {
  VRSkeletalMotionRange_WithController = 0,
  VRSkeletalMotionRange_WithoutController = 1,
};

// ---- interfaces the runtime offers -------------------------------------

inline constexpr const char* IVRServerDriverHost_Version = "IVRServerDriverHost_006";
inline constexpr const char* IVRSettings_Version = "IVRSettings_003";
inline constexpr const char* IVRProperties_Version = "IVRProperties_001";
inline constexpr const char* IVRDriverLog_Version = "IVRDriverLog_001";
inline constexpr const char* IVRDriverManager_Version = "IVRDriverManager_001";
inline constexpr const char* IVRResources_Version = "IVRResources_001";
inline constexpr const char* IVRDriverInput_Version = "IVRDriverInput_003";

class ITrackedDeviceServerDriver;

// Hands the driver the runtime's interfaces by version name.
class IVRDriverContext {
 public:
  // The interface, or null with *error set (105 when the version is unknown).
  virtual void* GetGenericInterface(const char* version, EVRInitError* error = nullptr) = 0;
  virtual DriverHandle_t GetDriverHandle() = 0;

 protected:
  ~IVRDriverContext() = default;
};

// The server's services to a driver. A controller driver calls only
// TrackedDeviceAdded, TrackedDevicePoseUpdated, PollNextEvent and
// GetRawTrackedDevicePoses; the vsync, vendor event, restart and display
// methods belong to headset drivers and stand here for their slots.
class IVRServerDriverHost {
 public:
  virtual bool TrackedDeviceAdded(const char* serial, ETrackedDeviceClass device_class,
                                  ITrackedDeviceServerDriver* driver) = 0;
  virtual void TrackedDevicePoseUpdated(TrackedDeviceIndex_t id, const DriverPose_t& pose,
                                        uint32_t pose_size) = 0;
  virtual void VsyncEvent(double vsync_time_offset_seconds) = 0;
  virtual void VendorSpecificEvent(TrackedDeviceIndex_t id, EVREventType type, const VREvent_Data_t& data,
                                   double time_offset) = 0;
  virtual bool IsExiting() = 0;
  // The next queued event into *event; false when the queue is empty.
  virtual bool PollNextEvent(VREvent_t* event, uint32_t event_size) = 0;
  virtual void GetRawTrackedDevicePoses(float prediction_seconds, TrackedDevicePose_t* poses,
                                        uint32_t count) = 0;
  virtual void RequestRestart(const char* reason, const char* executable, const char* arguments,
                              const char* working_directory) = 0;
  virtual uint32_t GetFrameTimings(Compositor_FrameTiming* timings, uint32_t frames) = 0;
  virtual void SetDisplayEyeToHead(TrackedDeviceIndex_t id, const HmdMatrix34_t& left,
                                   const HmdMatrix34_t& right) = 0;
  virtual void SetDisplayProjectionRaw(TrackedDeviceIndex_t id, const HmdRect2_t& left, const HmdRect2_t& right) = 0;
  virtual void SetRecommendedRenderTargetSize(TrackedDeviceIndex_t id, uint32_t width, uint32_t height) = 0;

 protected:
  ~IVRServerDriverHost() = default;
};

// The runtime's settings store; the plug-in fetches it at start-up and calls
// none of its methods.
class IVRSettings {
 protected:
  ~IVRSettings() = default;
};

class IVRProperties {
 public:
  virtual ETrackedPropertyError ReadPropertyBatch(PropertyContainerHandle_t container, PropertyRead_t* batch,
                                                  uint32_t count) = 0;
  virtual ETrackedPropertyError WritePropertyBatch(PropertyContainerHandle_t container, PropertyWrite_t* batch,
                                                   uint32_t count) = 0;
  virtual const char* GetPropErrorNameFromEnum(ETrackedPropertyError error) = 0;
  virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(TrackedDeviceIndex_t id) = 0;

 protected:
  ~IVRProperties() = default;
};

class IVRDriverLog {
 public:
  // Writes one text to the runtime's log as it is.
  virtual void Log(const char* text) = 0;

 protected:
  ~IVRDriverLog() = default;
};

// The runtime's list of loaded drivers; fetched at start-up, not used.
class IVRDriverManager {
 protected:
  ~IVRDriverManager() = default;
};

// The runtime's resource loader; fetched at start-up, not used.
class IVRResources {
 protected:
  ~IVRResources() = default;
};

class IVRDriverInput {
 public:
  virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t container, const char* name,
                                               VRInputComponentHandle_t* handle) = 0;
  virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t handle, bool value, double time_offset) = 0;
  virtual EVRInputError CreateScalarComponent(PropertyContainerHandle_t container, const char* name,
                                              VRInputComponentHandle_t* handle, EVRScalarType type,
                                              EVRScalarUnits units) = 0;
  virtual EVRInputError UpdateScalarComponent(VRInputComponentHandle_t handle, float value, double time_offset) = 0;
  virtual EVRInputError CreateHapticComponent(PropertyContainerHandle_t container, const char* name,
                                              VRInputComponentHandle_t* handle) = 0;
  virtual EVRInputError CreateSkeletonComponent(PropertyContainerHandle_t container, const char* name,
                                                const char* skeleton_path, const char* base_pose_path,
                                                EVRSkeletalTrackingLevel level, const VRBoneTransform_t* grip_limit,
                                                uint32_t grip_count, VRInputComponentHandle_t* handle) = 0;
  virtual EVRInputError UpdateSkeletonComponent(VRInputComponentHandle_t handle, EVRSkeletalMotionRange range,
                                                const VRBoneTransform_t* bones, uint32_t count) = 0;

 protected:
  ~IVRDriverInput() = default;
};

// ---- interfaces the driver offers ---------------------------------------

inline constexpr const char* IServerTrackedDeviceProvider_Version = "IServerTrackedDeviceProvider_004";
inline constexpr const char* ITrackedDeviceServerDriver_Version = "ITrackedDeviceServerDriver_005";

// One tracked device as the driver presents it.
class ITrackedDeviceServerDriver {
 public:
  virtual EVRInitError Activate(TrackedDeviceIndex_t id) = 0;
  virtual void Deactivate() = 0;
  virtual void EnterStandby() = 0;
  virtual void* GetComponent(const char* name) = 0;
  virtual void DebugRequest(const char* request, char* response, uint32_t size) = 0;
  virtual DriverPose_t GetPose() = 0;

 protected:
  ~ITrackedDeviceServerDriver() = default;
};

// The driver's entry object: the runtime calls Init once, RunFrame every
// frame and Cleanup at the end.
class IServerTrackedDeviceProvider {
 public:
  virtual EVRInitError Init(IVRDriverContext* context) = 0;
  virtual void Cleanup() = 0;
  virtual const char* const* GetInterfaceVersions() = 0;
  virtual void RunFrame() = 0;
  virtual bool ShouldBlockStandbyMode() = 0;
  virtual void EnterStandby() = 0;
  virtual void LeaveStandby() = 0;

 protected:
  ~IServerTrackedDeviceProvider() = default;
};

}  // namespace vr

#endif  // QX5_VR_RUNTIME_HEADER
