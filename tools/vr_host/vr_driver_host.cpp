/*
 * Plays the VR runtime for a driver plug-in and records what the plug-in does. Load, Start,
 * Run_Frames and Stop are called in that order, with Unload, if used, after Stop. Start passes
 * this object to the plug-in's Init; the plug-in asks GetGenericInterface for interfaces and calls
 * back through them. Devices, properties, components and events share mutex_, while the log text
 * has log_mutex_. Neither lock is held while plug-in code is called, since its callbacks take
 * them. The getters return copies, so a caller can read them while the plug-in goes on running.
 */
#include "vr_driver_host.h"

#include <dlfcn.h>

#include <cstring>

#include "clock.h"

namespace {

// Records a long run would let grow without end are cut back.
constexpr size_t kMaxWrites = 100000;
// 4 MiB. Log tests this before it appends, so the text can exceed it by the last message.
constexpr size_t kMaxLog = 4 << 20;
// Whole microseconds: 1000000 / 90 gives 11111.
constexpr uint64_t kFramePeriodUs = 1000000 / 90;

}  // namespace

// The text ends at the first zero byte or at the end of the value, whichever comes first, so a
// value written without a terminator is not read past its end.
std::string VR_PROPERTY_WRITE::Text() const {
  if (value.empty()) return std::string();
  return std::string(reinterpret_cast<const char*>(value.data()), strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
}

// The tag is not checked: the first four bytes are taken as they are, and a shorter value reads as
// 0. memcpy is used because the byte vector promises no int32_t object to point at.
int32_t VR_PROPERTY_WRITE::Int() const {
  int32_t v = 0;
  if (value.size() >= 4) memcpy(&v, value.data(), 4);
  return v;
}

float VR_PROPERTY_WRITE::Float() const {
  float v = 0;
  if (value.size() >= 4) memcpy(&v, value.data(), 4);
  return v;
}

uint64_t VR_PROPERTY_WRITE::Uint64() const {
  uint64_t v = 0;
  if (value.size() >= 8) memcpy(&v, value.data(), 8);
  return v;
}

// The headset takes index 0, so the plug-in's devices start at 1. It has no driver and counts as
// activated, which makes Start pass over it.
Vr_Driver_Host::Vr_Driver_Host() {
  VR_DEVICE hmd;
  hmd.serial = "vr_host headset";
  hmd.device_class = vr::TrackedDeviceClass_HMD;
  hmd.activated = true;
  devices_.push_back(hmd);
}

Vr_Driver_Host::~Vr_Driver_Host() {
  // The library stays loaded: a thread the plug-in failed to end may still
  // run its code.
}

bool Vr_Driver_Host::Load(const char* library_path) {
  // RTLD_NOW makes a missing symbol fail here, with a message for Error(), instead of at some
  // later call into the plug-in. RTLD_LOCAL keeps its symbols from resolving those of other
  // libraries.
  library_ = dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
    return false;
  }
  factory_ = reinterpret_cast<Driver_Factory_Fn>(dlsym(library_, "HmdDriverFactory"));
  if (!factory_) {
    error_ = "no HmdDriverFactory";
    return false;
  }
  return true;
}

// Returns the result of Init, or the error that kept it from being called: no factory, or the
// factory's own code when it gives no provider.
int Vr_Driver_Host::Start() {
  if (!factory_) return vr::VRInitError_Init_InterfaceNotFound;
  provider_ = static_cast<vr::IServerTrackedDeviceProvider*>(factory_(vr::IServerTrackedDeviceProvider_Version, &factory_code_));
  if (!provider_) return factory_code_;
  const int r = provider_->Init(this);
  // The runtime activates the devices a driver added once its Init returned.
  for (size_t i = 0;; ++i) {
    vr::ITrackedDeviceServerDriver* d;
    {
      // The lock covers only the lookup, as Activate usually calls back into methods that take
      // mutex_. The size is read again on each pass, so a device added during an Activate is
      // reached too.
      std::lock_guard<std::mutex> g(mutex_);
      if (i >= devices_.size()) break;
      if (!devices_[i].driver || devices_[i].activated) continue;
      // Marked before the call, so the entry is not activated a second time.
      devices_[i].activated = true;
      d = devices_[i].driver;
    }
    d->Activate(static_cast<vr::TrackedDeviceIndex_t>(i));
  }
  return r;
}

// Unpaced frames run back to back. Paced ones follow a schedule that starts anew with each call.
void Vr_Driver_Host::Run_Frames(int count, bool paced) {
  if (!provider_) return;
  uint64_t next = monotonic_us();
  for (int i = 0; i < count; ++i) {
    provider_->RunFrame();
    if (!paced) continue;
    // The deadline advances by a fixed period, not from the current time, so rounding does not add
    // up. If RunFrame took 3000 us, 8111 us remain and the sleep is 8 ms; the 111 us left over
    // shorten no later deadline. A late frame skips its sleep and the next ones catch up.
    next += kFramePeriodUs;
    const uint64_t now = monotonic_us();
    if (next > now) real_sleep_ms(static_cast<int>((next - now) / 1000));
  }
}

// Does nothing without a provider, so a second call is harmless to the recorded results.
void Vr_Driver_Host::Stop() {
  if (!provider_) return;
  std::vector<vr::ITrackedDeviceServerDriver*> active;
  {
    // The drivers are gathered under the lock and deactivated after it is released, because
    // Deactivate may call back into this object.
    std::lock_guard<std::mutex> g(mutex_);
    for (VR_DEVICE& d : devices_) {
      if (d.driver && d.activated) active.push_back(d.driver);
      d.activated = d.driver == nullptr;
    }
  }
  for (vr::ITrackedDeviceServerDriver* d : active) d->Deactivate();
  provider_->Cleanup();
  std::lock_guard<std::mutex> g(mutex_);
  // After Cleanup the plug-in may have freed its device objects, so the pointers are dropped.
  // Serials, pose counts and last poses stay for Devices().
  for (VR_DEVICE& d : devices_) d.driver = nullptr;
  provider_ = nullptr;
}

// Needs Stop first: provider_ and the device drivers point to code inside the library. With
// factory_ cleared, Start fails until another Load.
void Vr_Driver_Host::Unload() {
  if (!library_) return;
  dlclose(library_);
  library_ = nullptr;
  factory_ = nullptr;
}

// Scripts the pose that GetRawTrackedDevicePoses reports for an index, with or without a driver
// there.
void Vr_Driver_Host::Set_Raw_Pose(uint32_t index, const vr::HmdMatrix34_t& m, bool valid) {
  std::lock_guard<std::mutex> g(mutex_);
  if (index >= vr::k_unMaxTrackedDeviceCount) return;
  // Entries created on the way stay empty and can still be taken by TrackedDeviceAdded. With only
  // the headset present, index 5 makes six entries, and 1 to 4 are free.
  if (devices_.size() <= index) devices_.resize(index + 1);
  VR_DEVICE& d = devices_[index];
  d.raw_pose.mDeviceToAbsoluteTracking = m;
  d.raw_pose.bPoseIsValid = valid;
  d.raw_pose.bDeviceIsConnected = true;
  d.raw_pose.eTrackingResult = vr::TrackingResult_Running_OK;
}

// Sets a property as the plug-in will read it. It is left out of writes_, so Property_Writes shows
// only what the plug-in wrote.
void Vr_Driver_Host::Set_Device_Text(uint32_t index, vr::ETrackedDeviceProperty prop, const std::string& text) {
  std::lock_guard<std::mutex> g(mutex_);
  VR_PROPERTY_WRITE w;
  w.container = index + 1;
  w.prop = prop;
  w.tag = vr::k_unStringPropertyTag;
  w.value.assign(text.begin(), text.end());
  // The terminator is part of the stored size: "abc" takes 4 bytes, and ReadPropertyBatch asks for
  // a buffer that large.
  w.value.push_back(0);
  properties_[w.container][prop] = w;
}

void Vr_Driver_Host::Queue_Event(const vr::VREvent_t& e) {
  std::lock_guard<std::mutex> g(mutex_);
  events_.push_back(e);
}

void Vr_Driver_Host::Queue_Haptic(vr::VRInputComponentHandle_t component, float duration, float frequency,
                                  float amplitude) {
  vr::VREvent_t e{};
  e.eventType = vr::VREvent_Input_HapticVibration;
  e.data.hapticVibration.componentHandle = component;
  e.data.hapticVibration.fDurationSeconds = duration;
  e.data.hapticVibration.fFrequency = frequency;
  e.data.hapticVibration.fAmplitude = amplitude;
  {
    // This scope ends before Queue_Event, which locks the same non-recursive mutex. An unknown
    // component leaves the container handle 0, and the event is queued all the same.
    std::lock_guard<std::mutex> g(mutex_);
    for (const VR_COMPONENT& c : components_) {
      if (c.handle == component) e.data.hapticVibration.containerHandle = c.container;
    }
  }
  Queue_Event(e);
}

// Makes GetGenericInterface deny this version from now on, so a plug-in can be run against a
// runtime that lacks it.
void Vr_Driver_Host::Refuse_Interface(const std::string& version) {
  std::lock_guard<std::mutex> g(mutex_);
  refused_.push_back(version);
}

std::string Vr_Driver_Host::Log_Text() {
  std::lock_guard<std::mutex> g(log_mutex_);
  return log_;
}

std::vector<VR_PROPERTY_WRITE> Vr_Driver_Host::Property_Writes() {
  std::lock_guard<std::mutex> g(mutex_);
  return writes_;
}

std::vector<VR_COMPONENT> Vr_Driver_Host::Components() {
  std::lock_guard<std::mutex> g(mutex_);
  return components_;
}

// Finds the first component created with that name; container 0 matches any container. On false,
// *out is left as it was.
bool Vr_Driver_Host::Component(const std::string& name, VR_COMPONENT* out, vr::PropertyContainerHandle_t container) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const VR_COMPONENT& c : components_) {
    if (c.name == name && (container == 0 || c.container == container)) {
      *out = c;
      return true;
    }
  }
  return false;
}

std::vector<VR_DEVICE> Vr_Driver_Host::Devices() {
  std::lock_guard<std::mutex> g(mutex_);
  return devices_;
}

void* Vr_Driver_Host::GetGenericInterface(const char* version, vr::EVRInitError* error) {
  const std::string v = version ? version : "";
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const std::string& r : refused_) {
      if (r == v) {
        if (error) *error = vr::VRInitError_Init_InterfaceNotFound;
        return nullptr;
      }
    }
  }
  void* p = nullptr;
  // Each interface is a separate base class, so the cast must come before the conversion to void*:
  // the plug-in treats the address as that base, and a plain this could point at another one.
  if (v == vr::IVRServerDriverHost_Version) p = static_cast<vr::IVRServerDriverHost*>(this);
  if (v == vr::IVRSettings_Version) p = static_cast<vr::IVRSettings*>(this);
  if (v == vr::IVRProperties_Version) p = static_cast<vr::IVRProperties*>(this);
  if (v == vr::IVRDriverLog_Version) p = static_cast<vr::IVRDriverLog*>(this);
  if (v == vr::IVRDriverManager_Version) p = static_cast<vr::IVRDriverManager*>(this);
  if (v == vr::IVRResources_Version) p = static_cast<vr::IVRResources*>(this);
  if (v == vr::IVRDriverInput_Version) p = static_cast<vr::IVRDriverInput*>(this);
  if (error) *error = p ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
  return p;
}

bool Vr_Driver_Host::TrackedDeviceAdded(const char* serial, vr::ETrackedDeviceClass device_class,
                                        vr::ITrackedDeviceServerDriver* driver) {
  std::lock_guard<std::mutex> g(mutex_);
  if (devices_.size() >= vr::k_unMaxTrackedDeviceCount) return false;
  // Scripted devices may already sit at the next indexes: take the first
  // free one.
  size_t i = 1;
  while (i < devices_.size() && (devices_[i].driver || !devices_[i].serial.empty() || devices_[i].raw_pose.bPoseIsValid)) ++i;
  if (i >= vr::k_unMaxTrackedDeviceCount) return false;
  // The index chosen here is also the device's id; the driver learns it when Start calls Activate.
  if (devices_.size() <= i) devices_.resize(i + 1);
  VR_DEVICE& d = devices_[i];
  d.serial = serial ? serial : "";
  d.device_class = device_class;
  d.driver = driver;
  return true;
}

void Vr_Driver_Host::TrackedDevicePoseUpdated(vr::TrackedDeviceIndex_t id, const vr::DriverPose_t& pose,
                                              uint32_t pose_size) {
  std::lock_guard<std::mutex> g(mutex_);
  // A pose of another size means the plug-in was built with a different struct layout, so it is
  // dropped and not counted.
  if (id >= devices_.size() || pose_size != sizeof(vr::DriverPose_t)) return;
  devices_[id].last_pose = pose;
  ++devices_[id].pose_updates;
}

bool Vr_Driver_Host::PollNextEvent(vr::VREvent_t* event, uint32_t event_size) {
  std::lock_guard<std::mutex> g(mutex_);
  // On a size mismatch the event stays queued.
  if (events_.empty() || event_size != sizeof(vr::VREvent_t)) return false;
  *event = events_.front();
  events_.erase(events_.begin());
  return true;
}

void Vr_Driver_Host::GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t* poses, uint32_t count) {
  std::lock_guard<std::mutex> g(mutex_);
  // Indexes past the known devices get a zeroed pose, which reads as not valid and not connected.
  for (uint32_t i = 0; i < count; ++i) poses[i] = i < devices_.size() ? devices_[i].raw_pose : vr::TrackedDevicePose_t{};
}

// Each entry carries its own result in eError; the call as a whole returns success even when
// entries fail.
vr::ETrackedPropertyError Vr_Driver_Host::ReadPropertyBatch(vr::PropertyContainerHandle_t container, vr::PropertyRead_t* batch,
                                          uint32_t count) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto& props = properties_[container];
  for (uint32_t k = 0; k < count; ++k) {
    vr::PropertyRead_t& r = batch[k];
    auto it = props.find(r.prop);
    if (it == props.end()) {
      r.eError = vr::TrackedProp_UnknownProperty;
      if (r.pvBuffer && r.unBufferSize > 0 && r.unTag == vr::k_unStringPropertyTag) static_cast<char*>(r.pvBuffer)[0] = 0;
      continue;
    }
    const std::vector<uint8_t>& v = it->second.value;
    // Size and tag are filled in before the buffer check, so a caller can ask with a null or short
    // buffer, then retry with unRequiredBufferSize bytes.
    r.unRequiredBufferSize = static_cast<uint32_t>(v.size());
    r.unTag = static_cast<vr::PropertyTypeTag_t>(it->second.tag);
    if (!r.pvBuffer || r.unBufferSize < v.size()) {
      r.eError = vr::TrackedProp_BufferTooSmall;
      continue;
    }
    memcpy(r.pvBuffer, v.data(), v.size());
    r.eError = vr::TrackedProp_Success;
  }
  return vr::TrackedProp_Success;
}

vr::ETrackedPropertyError Vr_Driver_Host::WritePropertyBatch(vr::PropertyContainerHandle_t container, vr::PropertyWrite_t* batch,
                                           uint32_t count) {
  std::lock_guard<std::mutex> g(mutex_);
  for (uint32_t k = 0; k < count; ++k) {
    vr::PropertyWrite_t& in = batch[k];
    VR_PROPERTY_WRITE w;
    w.container = container;
    w.prop = in.prop;
    w.tag = in.unTag;
    if (in.pvBuffer) {
      const uint8_t* p = static_cast<const uint8_t*>(in.pvBuffer);
      w.value.assign(p, p + in.unBufferSize);
    }
    // The current value is replaced even once the history in writes_ is full, so reads stay right
    // in a long run. A null buffer stores an empty value.
    properties_[container][in.prop] = w;
    if (writes_.size() < kMaxWrites) writes_.push_back(w);
    in.eError = vr::TrackedProp_Success;
  }
  return vr::TrackedProp_Success;
}

const char* Vr_Driver_Host::GetPropErrorNameFromEnum(vr::ETrackedPropertyError error) {
  switch (error) {
    case vr::TrackedProp_Success: return "TrackedProp_Success";
    case vr::TrackedProp_UnknownProperty: return "TrackedProp_UnknownProperty";
    case vr::TrackedProp_BufferTooSmall: return "TrackedProp_BufferTooSmall";
    default: return "TrackedProp_Error";
  }
}

void Vr_Driver_Host::misplaced(const char* method) {
  std::lock_guard<std::mutex> g(mutex_);
  misplaced_.push_back(method);
}

std::vector<std::string> Vr_Driver_Host::Misplaced_Calls() {
  std::lock_guard<std::mutex> g(mutex_);
  return misplaced_;
}

vr::PropertyContainerHandle_t Vr_Driver_Host::TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t id) {
  // Shifted by one so that device 0 gets container 1 and 0 stays free to mean any container in
  // Component. Set_Device_Text uses the same mapping.
  return static_cast<vr::PropertyContainerHandle_t>(id) + 1;
}

void Vr_Driver_Host::Log(const char* text) {
  std::lock_guard<std::mutex> g(log_mutex_);
  // Drops the older half, so the latest messages survive.
  if (log_.size() > kMaxLog) log_.erase(0, log_.size() / 2);
  log_ += text ? text : "";
}

vr::VRInputComponentHandle_t Vr_Driver_Host::add_component(VR_COMPONENT c) {
  std::lock_guard<std::mutex> g(mutex_);
  // Handles are positions plus one, and components are not removed, so a handle stays good and 0
  // is never given out.
  c.handle = components_.size() + 1;
  components_.push_back(c);
  return c.handle;
}

// Call with mutex_ held, and use the pointer only while holding it: adding a component can move
// the vector's storage. Handle 3 gives components_[2].
VR_COMPONENT* Vr_Driver_Host::find_component(vr::VRInputComponentHandle_t handle) {
  if (handle == 0 || handle > components_.size()) return nullptr;
  return &components_[handle - 1];
}

vr::VRInputComponentHandle_t Vr_Driver_Host::add_component(vr::PropertyContainerHandle_t container, const char* name,
                                                           int kind, int units) {
  VR_COMPONENT c;
  c.container = container;
  c.name = name ? name : "";
  c.kind = kind;
  c.units = units;
  return add_component(c);
}

// The last value of a component of that kind; an invalid handle for any
// other.
vr::EVRInputError Vr_Driver_Host::update_component(vr::VRInputComponentHandle_t handle, int kind, float value) {
  std::lock_guard<std::mutex> g(mutex_);
  VR_COMPONENT* c = find_component(handle);
  if (!c || c->kind != kind) return vr::VRInputError_InvalidHandle;
  // Both forms are kept whatever the kind: a scalar of 0.25 also sets bool_value to true.
  c->bool_value = value != 0;
  c->scalar_value = value;
  ++c->updates;
  return vr::VRInputError_None;
}

vr::EVRInputError Vr_Driver_Host::CreateBooleanComponent(vr::PropertyContainerHandle_t container, const char* name,
                                               vr::VRInputComponentHandle_t* handle) {
  *handle = add_component(container, name, kComponentBool, 0);
  return vr::VRInputError_None;
}

vr::EVRInputError Vr_Driver_Host::UpdateBooleanComponent(vr::VRInputComponentHandle_t handle, bool value, double) {
  return update_component(handle, kComponentBool, value ? 1.0f : 0.0f);
}

vr::EVRInputError Vr_Driver_Host::CreateScalarComponent(vr::PropertyContainerHandle_t container, const char* name,
                                              vr::VRInputComponentHandle_t* handle, vr::EVRScalarType,
                                              vr::EVRScalarUnits units) {
  *handle = add_component(container, name, kComponentScalar, units);
  return vr::VRInputError_None;
}

vr::EVRInputError Vr_Driver_Host::UpdateScalarComponent(vr::VRInputComponentHandle_t handle, float value, double) {
  return update_component(handle, kComponentScalar, value);
}

vr::EVRInputError Vr_Driver_Host::CreateHapticComponent(vr::PropertyContainerHandle_t container, const char* name,
                                              vr::VRInputComponentHandle_t* handle) {
  *handle = add_component(container, name, kComponentHaptic, 0);
  return vr::VRInputError_None;
}

vr::EVRInputError Vr_Driver_Host::CreateSkeletonComponent(vr::PropertyContainerHandle_t container, const char* name,
                                                const char* skeleton_path, const char* base_pose_path,
                                                vr::EVRSkeletalTrackingLevel, const vr::VRBoneTransform_t*,
                                                uint32_t, vr::VRInputComponentHandle_t* handle) {
  VR_COMPONENT c;
  c.container = container;
  c.name = name ? name : "";
  c.kind = kComponentSkeleton;
  c.skeleton_path = skeleton_path ? skeleton_path : "";
  c.base_pose_path = base_pose_path ? base_pose_path : "";
  *handle = add_component(c);
  return vr::VRInputError_None;
}

vr::EVRInputError Vr_Driver_Host::UpdateSkeletonComponent(vr::VRInputComponentHandle_t handle, vr::EVRSkeletalMotionRange range,
                                                const vr::VRBoneTransform_t* bones, uint32_t count) {
  std::lock_guard<std::mutex> g(mutex_);
  VR_COMPONENT* c = find_component(handle);
  // The range picks one of two stored poses, so it must be 0 or 1 before it is used as an index.
  // The copy below has a fixed size, so any count but 31 is refused, with the same error as a bad
  // handle.
  if (!c || c->kind != kComponentSkeleton || count != 31 || (range != 0 && range != 1)) {
    return vr::VRInputError_InvalidHandle;
  }
  memcpy(c->bones[range], bones, sizeof c->bones[range]);
  ++c->updates;
  return vr::VRInputError_None;
}
