#pragma once
// The VR runtime's side of the driver plug-in: the records and interfaces the
// runtime hands a device driver, declared here from what the plug-in needs of
// them. The stand-in runtime (tools/vr_host) implements the runtime's
// interfaces; the plug-in implements the provider and the tracked device.
//
// Interfaces are fetched by version name through the driver context; the
// names below are the versions the plug-in asks for.
//
// These are the only declarations of the runtime's driver interfaces in the
// project. A build against the runtime's own driver header (the CMake option
// QX5_VR_RUNTIME_HEADER names it) includes that header in their place; the
// plug-in names nothing that is not declared below.
#ifdef QX5_VR_RUNTIME_HEADER
#include QX5_VR_RUNTIME_HEADER
#else
#include <cstdint>

namespace vr {

using TrackedDeviceIndex_t = uint32_t;
using PropertyContainerHandle_t = uint64_t;
using VRInputComponentHandle_t = uint64_t;
using DriverHandle_t = uint64_t;

constexpr TrackedDeviceIndex_t k_unTrackedDeviceIndexInvalid = 0xFFFFFFFFu;
constexpr uint32_t k_unMaxTrackedDeviceCount = 32;

// Start-up and interface errors the plug-in reports or receives.
enum EVRInitError : int32_t {
  VRInitError_None = 0,
  VRInitError_Init_InterfaceNotFound = 105,
};

enum ETrackedDeviceClass : int32_t {
  TrackedDeviceClass_Invalid = 0,
  TrackedDeviceClass_HMD = 1,
  TrackedDeviceClass_Controller = 2,
};

enum ETrackingResult : int32_t {
  TrackingResult_Running_OK = 200,
};

struct HmdMatrix34_t {
  float m[3][4];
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

// One event of the runtime's queue (64 bytes).
struct VREvent_t {
  uint32_t eventType;
  TrackedDeviceIndex_t trackedDeviceIndex;
  float eventAgeSeconds;
  union {
    VREvent_HapticVibration_t hapticVibration;
    uint8_t raw[48];
  } data;
};
static_assert(sizeof(VREvent_t) == 64, "the queue hands out 64-byte events");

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

// Value tags of a property write or read.
enum PropertyTypeTag_t : uint32_t {
  k_unFloatPropertyTag = 1,
  k_unInt32PropertyTag = 2,
  k_unUint64PropertyTag = 3,
  k_unBoolPropertyTag = 4,
  k_unStringPropertyTag = 5,
};

enum EPropertyWriteType : int32_t {
  PropertyWrite_Set = 0,
};

struct PropertyWrite_t {
  ETrackedDeviceProperty prop;
  EPropertyWriteType writeType;
  int32_t eSetError;
  void* pvBuffer;
  uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  int32_t eError;
};

struct PropertyRead_t {
  ETrackedDeviceProperty prop;
  void* pvBuffer;
  uint32_t unBufferSize;
  PropertyTypeTag_t unTag;
  uint32_t unRequiredBufferSize;
  int32_t eError;
};

enum EVRScalarType : int32_t { VRScalarType_Absolute = 0 };
enum EVRScalarUnits : int32_t { VRScalarUnits_NormalizedOneSided = 0, VRScalarUnits_NormalizedTwoSided = 1 };
enum EVRSkeletalTrackingLevel : int32_t { VRSkeletalTracking_Full = 2 };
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
  virtual void* GetGenericInterface(const char* version, EVRInitError* error) = 0;
  virtual DriverHandle_t GetDriverHandle() = 0;

 protected:
  ~IVRDriverContext() = default;
};

class IVRServerDriverHost {
 public:
  virtual bool TrackedDeviceAdded(const char* serial, ETrackedDeviceClass device_class,
                                  ITrackedDeviceServerDriver* driver) = 0;
  virtual void TrackedDevicePoseUpdated(TrackedDeviceIndex_t id, const DriverPose_t& pose,
                                        uint32_t pose_size) = 0;
  // The next queued event into *event; false when the queue is empty.
  virtual bool PollNextEvent(VREvent_t* event, uint32_t event_size) = 0;
  virtual void GetRawTrackedDevicePoses(float prediction_seconds, TrackedDevicePose_t* poses,
                                        uint32_t count) = 0;

 protected:
  ~IVRServerDriverHost() = default;
};

// The runtime's settings store; the plug-in fetches it at start-up and reads
// nothing from it.
class IVRSettings {
 protected:
  ~IVRSettings() = default;
};

class IVRProperties {
 public:
  virtual int32_t ReadPropertyBatch(PropertyContainerHandle_t container, PropertyRead_t* batch,
                                    uint32_t count) = 0;
  virtual int32_t WritePropertyBatch(PropertyContainerHandle_t container, PropertyWrite_t* batch,
                                     uint32_t count) = 0;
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
  virtual int32_t CreateBooleanComponent(PropertyContainerHandle_t container, const char* name,
                                         VRInputComponentHandle_t* handle) = 0;
  virtual int32_t UpdateBooleanComponent(VRInputComponentHandle_t handle, bool value,
                                         double time_offset) = 0;
  virtual int32_t CreateScalarComponent(PropertyContainerHandle_t container, const char* name,
                                        VRInputComponentHandle_t* handle, EVRScalarType type,
                                        EVRScalarUnits units) = 0;
  virtual int32_t UpdateScalarComponent(VRInputComponentHandle_t handle, float value,
                                        double time_offset) = 0;
  virtual int32_t CreateHapticComponent(PropertyContainerHandle_t container, const char* name,
                                        VRInputComponentHandle_t* handle) = 0;
  virtual int32_t CreateSkeletonComponent(PropertyContainerHandle_t container, const char* name,
                                          const char* skeleton_path, const char* base_pose_path,
                                          EVRSkeletalTrackingLevel level,
                                          const VRBoneTransform_t* grip_limit, uint32_t grip_count,
                                          VRInputComponentHandle_t* handle) = 0;
  virtual int32_t UpdateSkeletonComponent(VRInputComponentHandle_t handle,
                                          EVRSkeletalMotionRange range,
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
