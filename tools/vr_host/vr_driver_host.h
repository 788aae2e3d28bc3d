#pragma once
// The stand-in VR runtime's driver side: it loads a driver plug-in (a shared
// library with HmdDriverFactory, or the factory of a plug-in linked into the
// caller), implements the runtime's interfaces of vr_driver.h, runs the
// runtime's frames and records everything the plug-in does, so that a test
// or the vr_host program can look at it.
//
// Device 0 is the headset; devices the plug-in adds get the next indexes.
// The poses of every device (headset and trackers) are scripted by the
// caller. Every device index i has the property container i + 1.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vr_driver.h"

using Driver_Factory_Fn = void* (*)(const char* interface_name, int* return_code);

struct VR_PROPERTY_WRITE {
  vr::PropertyContainerHandle_t container = 0;
  int32_t prop = 0;
  uint32_t tag = 0;
  std::vector<uint8_t> value;
  std::string Text() const;            // a string property's text
  bool Bool() const { return !value.empty() && value[0] != 0; }
  int32_t Int() const;
  float Float() const;
  uint64_t Uint64() const;
};

enum VR_COMPONENT_KIND { kComponentBool = 1, kComponentScalar = 2, kComponentHaptic = 4, kComponentSkeleton = 5 };

struct VR_COMPONENT {
  vr::PropertyContainerHandle_t container = 0;
  std::string name;
  int kind = 0;
  int units = 0;                       // scalars: 0 one-sided, 1 two-sided
  std::string skeleton_path, base_pose_path;
  vr::VRInputComponentHandle_t handle = 0;
  // Last value and how often it was updated.
  bool bool_value = false;
  float scalar_value = 0;
  int updates = 0;
  // Skeletons: the bones of the last update of each motion range.
  vr::VRBoneTransform_t bones[2][31] = {};
};

struct VR_DEVICE {
  std::string serial;
  vr::ETrackedDeviceClass device_class = vr::TrackedDeviceClass_Invalid;
  vr::ITrackedDeviceServerDriver* driver = nullptr;   // null for scripted devices
  vr::TrackedDevicePose_t raw_pose{};                 // what GetRawTrackedDevicePoses hands out
  vr::DriverPose_t last_pose{};                        // the driver's last pose update
  int pose_updates = 0;
  bool activated = false;
};

class Vr_Driver_Host final : public vr::IVRDriverContext,
                             public vr::IVRServerDriverHost,
                             public vr::IVRSettings,
                             public vr::IVRProperties,
                             public vr::IVRDriverLog,
                             public vr::IVRDriverManager,
                             public vr::IVRResources,
                             public vr::IVRDriverInput {
 public:
  Vr_Driver_Host();
  ~Vr_Driver_Host();
  Vr_Driver_Host(const Vr_Driver_Host&) = delete;
  Vr_Driver_Host& operator=(const Vr_Driver_Host&) = delete;

  // dlopen the library and find HmdDriverFactory; false with Error() set.
  bool Load(const char* library_path);
  // A plug-in linked into this program.
  void Attach(Driver_Factory_Fn factory) { factory_ = factory; }
  // Asks the factory for the provider, calls Init and activates every device
  // the plug-in added. Returns Init's result (or the factory's code).
  int Start();
  // Runs count frames of the runtime, paced at 90 Hz in real time when
  // paced is set, as fast as possible otherwise.
  void Run_Frames(int count, bool paced = false);
  // Deactivates every device, then calls Cleanup.
  void Stop();
  // Unloads the library after Stop, as the runtime does once Cleanup
  // returned (dlclose).
  void Unload();

  // Scripting.
  void Set_Raw_Pose(uint32_t index, const vr::HmdMatrix34_t& m, bool valid = true);
  void Set_Device_Text(uint32_t index, vr::ETrackedDeviceProperty prop, const std::string& text);
  void Queue_Event(const vr::VREvent_t& e);
  void Queue_Haptic(vr::VRInputComponentHandle_t component, float duration, float frequency, float amplitude);
  // Interfaces the context refuses (as a runtime of another version would).
  void Refuse_Interface(const std::string& version);

  // Records.
  std::string Log_Text();
  std::vector<VR_PROPERTY_WRITE> Property_Writes();
  std::vector<VR_COMPONENT> Components();
  bool Component(const std::string& name, VR_COMPONENT* out, vr::PropertyContainerHandle_t container = 0);
  std::vector<VR_DEVICE> Devices();
  // Methods of the runtime's interfaces a controller plug-in has no business
  // calling, by name, in the order called.
  std::vector<std::string> Misplaced_Calls();
  vr::IServerTrackedDeviceProvider* Provider() { return provider_; }
  const std::string& Error() const { return error_; }
  int Factory_Code() const { return factory_code_; }

  // IVRDriverContext
  void* GetGenericInterface(const char* version, vr::EVRInitError* error) override;
  vr::DriverHandle_t GetDriverHandle() override { return 1; }
  // IVRServerDriverHost
  bool TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass device_class,
                          vr::ITrackedDeviceServerDriver* driver) override;
  void TrackedDevicePoseUpdated(vr::TrackedDeviceIndex_t id, const vr::DriverPose_t& pose,
                                uint32_t pose_size) override;
  bool PollNextEvent(vr::VREvent_t* event, uint32_t event_size) override;
  void GetRawTrackedDevicePoses(float prediction_seconds, vr::TrackedDevicePose_t* poses, uint32_t count) override;
  // A headset driver's business: a controller plug-in that calls these is
  // noted in Misplaced_Calls.
  void VsyncEvent(double) override { misplaced("VsyncEvent"); }
  void VendorSpecificEvent(vr::TrackedDeviceIndex_t, vr::EVREventType, const vr::VREvent_Data_t&, double) override {
    misplaced("VendorSpecificEvent");
  }
  bool IsExiting() override { return false; }
  void RequestRestart(const char*, const char*, const char*, const char*) override { misplaced("RequestRestart"); }
  uint32_t GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) override { return 0; }
  void SetDisplayEyeToHead(vr::TrackedDeviceIndex_t, const vr::HmdMatrix34_t&, const vr::HmdMatrix34_t&) override {
    misplaced("SetDisplayEyeToHead");
  }
  void SetDisplayProjectionRaw(vr::TrackedDeviceIndex_t, const vr::HmdRect2_t&, const vr::HmdRect2_t&) override {
    misplaced("SetDisplayProjectionRaw");
  }
  void SetRecommendedRenderTargetSize(vr::TrackedDeviceIndex_t, uint32_t, uint32_t) override {
    misplaced("SetRecommendedRenderTargetSize");
  }
  // IVRProperties
  vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t container, vr::PropertyRead_t* batch,
                                              uint32_t count) override;
  vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t container, vr::PropertyWrite_t* batch,
                                               uint32_t count) override;
  const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError error) override;
  vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t id) override;
  // IVRDriverLog
  void Log(const char* text) override;
  // IVRDriverInput
  vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t container, const char* name,
                                           vr::VRInputComponentHandle_t* handle) override;
  vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t handle, bool value,
                                           double time_offset) override;
  vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t container, const char* name,
                                          vr::VRInputComponentHandle_t* handle, vr::EVRScalarType type,
                                          vr::EVRScalarUnits units) override;
  vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t handle, float value,
                                          double time_offset) override;
  vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t container, const char* name,
                                          vr::VRInputComponentHandle_t* handle) override;
  vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t container, const char* name,
                                            const char* skeleton_path, const char* base_pose_path,
                                            vr::EVRSkeletalTrackingLevel level,
                                            const vr::VRBoneTransform_t* grip_limit, uint32_t grip_count,
                                            vr::VRInputComponentHandle_t* handle) override;
  vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t handle, vr::EVRSkeletalMotionRange range,
                                            const vr::VRBoneTransform_t* bones, uint32_t count) override;

 private:
  vr::VRInputComponentHandle_t add_component(VR_COMPONENT c);
  vr::VRInputComponentHandle_t add_component(vr::PropertyContainerHandle_t container, const char* name, int kind,
                                             int units);
  vr::EVRInputError update_component(vr::VRInputComponentHandle_t handle, int kind, float value);
  void misplaced(const char* method);
  VR_COMPONENT* find_component(vr::VRInputComponentHandle_t handle);

  // The log has a lock of its own, as a runtime's log would: a plug-in's
  // thread writing a line never holds up the frame's device calls.
  std::mutex log_mutex_;
  std::string log_;
  std::mutex mutex_;   // every record below
  void* library_ = nullptr;
  Driver_Factory_Fn factory_ = nullptr;
  vr::IServerTrackedDeviceProvider* provider_ = nullptr;
  int factory_code_ = 0;
  std::string error_;
  std::vector<std::string> refused_;
  std::vector<VR_DEVICE> devices_;
  std::vector<vr::VREvent_t> events_;
  std::map<vr::PropertyContainerHandle_t, std::map<int32_t, VR_PROPERTY_WRITE>> properties_;
  std::vector<VR_PROPERTY_WRITE> writes_;
  std::vector<VR_COMPONENT> components_;
  std::vector<std::string> misplaced_;
};
