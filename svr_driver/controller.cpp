// One glove as a tracked controller of the runtime: its properties and
// components, its hand state and its engine instance on a thread of its own.
#include <cstring>
#include <iterator>
#include <mutex>

#include "clock.h"
#include "driver_locks.h"
#include "driver_log.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "run.h"
#include "sync.h"
#include "text.h"
#include "vorta_driver.h"

namespace {

// How often Stop_Controller_Engine looks whether the engine's thread ended.
constexpr int kEnginePollMs = 5;

void write_property(vr::PropertyContainerHandle_t container, vr::ETrackedDeviceProperty prop,
                    vr::PropertyTypeTag_t tag, const void* value, uint32_t size) {
  vr::IVRProperties* props = Driver_Interfaces().properties;
  if (!props) return;
  vr::PropertyWrite_t w{prop, vr::PropertyWrite_Set, {}, const_cast<void*>(value), size, tag, {}};
  props->WritePropertyBatch(container, &w, 1);
}

void write_text(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, const char* text) {
  write_property(c, prop, vr::k_unStringPropertyTag, text, static_cast<uint32_t>(strlen(text) + 1));
}

void write_bool(vr::PropertyContainerHandle_t c, vr::ETrackedDeviceProperty prop, bool v) {
  write_property(c, prop, vr::k_unBoolPropertyTag, &v, 1);
}

struct TEXT_PROPERTY {
  vr::ETrackedDeviceProperty prop;
  char (DRIVER_CONF::*text)[kConfTextSize];
};

// Written only when the configuration sets them, in this order.
constexpr TEXT_PROPERTY kDeviceTexts[] = {
    {vr::Prop_ControllerType_String, &DRIVER_CONF::ControllerType},
    {vr::Prop_RenderModelName_String, &DRIVER_CONF::RenderModelName},
    {vr::Prop_InputProfilePath_String, &DRIVER_CONF::InputProfilePath},
    {vr::Prop_ModelNumber_String, &DRIVER_CONF::ModelNumber},
    {vr::Prop_TrackingSystemName_String, &DRIVER_CONF::TrackingSystemName},
    {vr::Prop_ManufacturerName_String, &DRIVER_CONF::ManufacturerName},
    {vr::Prop_ResourceRoot_String, &DRIVER_CONF::ResourceRoot},
    {vr::Prop_RegisteredDeviceType_String, &DRIVER_CONF::RegisteredDeviceType},
    {vr::Prop_ExpectedControllerType_String, &DRIVER_CONF::ExpectedControllerType},
};

// Written always, in this order; all but the first take the default icon
// when not given.
constexpr TEXT_PROPERTY kIcons[] = {
    {vr::Prop_NamedIconPathDeviceReady_String, &DRIVER_CONF::IconPathDeviceReady},
    {vr::Prop_NamedIconPathDeviceOff_String, &DRIVER_CONF::IconPathDeviceOff},
    {vr::Prop_NamedIconPathDeviceSearching_String, &DRIVER_CONF::IconPathDeviceSearching},
    {vr::Prop_NamedIconPathDeviceSearchingAlert_String, &DRIVER_CONF::IconPathDeviceSearchingAlert},
    {vr::Prop_NamedIconPathDeviceReadyAlert_String, &DRIVER_CONF::IconPathDeviceReadyAlert},
    {vr::Prop_NamedIconPathDeviceNotReady_String, &DRIVER_CONF::IconPathDeviceNotReady},
    {vr::Prop_NamedIconPathDeviceStandby_String, &DRIVER_CONF::IconPathDeviceStandby},
    {vr::Prop_NamedIconPathDeviceAlertLow_String, &DRIVER_CONF::IconPathDeviceAlertLow},
};

void write_properties(Vorta_Controller* ctl) {
  DRIVER_CONF* conf = ctl->conf();
  const vr::PropertyContainerHandle_t c = ctl->container;
  for (const TEXT_PROPERTY& t : kDeviceTexts) {
    if ((conf->*t.text)[0]) write_text(c, t.prop, conf->*t.text);
  }
  const uint64_t universe = 2;
  write_property(c, vr::Prop_CurrentUniverseId_Uint64, vr::k_unUint64PropertyTag, &universe, 8);
  write_bool(c, vr::Prop_IsOnDesktop_Bool, false);
  write_bool(c, vr::Prop_NeverTracked_Bool, false);
  const int32_t role = conf->hand == -1 ? 1 : conf->hand == 1 ? 2 : 3;
  write_property(c, vr::Prop_ControllerRoleHint_Int32, vr::k_unInt32PropertyTag, &role, 4);

  // The off icon, or else the not-ready one, stands in for every icon not
  // given but the ready one.
  char def[kConfTextSize];
  copy_text(def, conf->IconPathDeviceOff[0] ? conf->IconPathDeviceOff : conf->IconPathDeviceNotReady);
  for (size_t i = 1; def[0] && i < std::size(kIcons); ++i) {
    char* icon = conf->*kIcons[i].text;
    if (!icon[0]) copy_text(icon, kConfTextSize, def);
  }
  for (const TEXT_PROPERTY& t : kIcons) write_text(c, t.prop, conf->*t.text);
  write_bool(c, vr::Prop_DeviceProvidesBatteryStatus_Bool, true);
  write_bool(c, vr::Prop_DeviceIsWireless_Bool, true);
  write_bool(c, vr::Prop_DeviceCanPowerOff_Bool, false);
  write_text(c, vr::Prop_DriverVersion_String, kDriverVersion);
}

void create_components(Vorta_Controller* ctl) {
  DRIVER_CONF* conf = ctl->conf();
  vr::IVRDriverInput* in = nullptr;
  if (conf->skeleton_name[0]) {
    in = Driver_Input();
    if (in) {
      in->CreateSkeletonComponent(ctl->container, conf->skeleton_name, conf->skeleton_path, conf->base_pose_path,
                                  vr::VRSkeletalTracking_Full, nullptr, 31, &conf->skeleton_component);
    }
  }
  for (INPUT_SLOT& slot : conf->inputs) {
    if (slot.type == kInputFree) continue;
    in = Driver_Input();
    if (!in) continue;
    switch (slot.type) {
      case kInputBool:
        in->CreateBooleanComponent(ctl->container, slot.name, &slot.component);
        break;
      case kInputFloat1:
        in->CreateScalarComponent(ctl->container, slot.name, &slot.component, vr::VRScalarType_Absolute,
                                  vr::VRScalarUnits_NormalizedOneSided);
        break;
      case kInputFloat2:
        in->CreateScalarComponent(ctl->container, slot.name, &slot.component, vr::VRScalarType_Absolute,
                                  vr::VRScalarUnits_NormalizedTwoSided);
        break;
      case kInputOutput:
        in->CreateHapticComponent(ctl->container, slot.name, &slot.component);
        break;
      default:
        break;
    }
  }
}

// The engine as the plug-in runs it: serving the glove for this process
// only as long as the VR server runs, never ending it.
void start_engine(Vorta_Controller* ctl) {
  INSTANCE_DATA* inst = ctl->engine->instance;
  if (inst->hand_sign == 0) return;
  if (ctl->engine_started.load()) {
    // The engine of an earlier activation runs on: its log follows this
    // activation's debug file.
    Retarget_Debug_View(ctl->engine_log_view, ctl->hand->debug_file);
    return;
  }
  FILE* log = Debug_File_View(ctl->hand->debug_file, &ctl->engine_log_view);
  // Daemon value 2: the instance ignores the clients' "exit" and
  // "disconnect"; a client may not configure "daemon" or any path.
  inst->daemon = 2;
  inst->connect_request = 1;
  // The engine logs to the controller's debug file; a file its own
  // configuration opened is closed, not leaked.
  if (inst->log_owned && inst->log_stream) fclose(inst->log_stream);
  inst->log_stream = log;
  inst->log_owned = false;
  ctl->engine_log = log;
  inst->maddr = 0;
  inst->mport = 0;
  inst->smooth_movements = 1;
  inst->last_client_time = 0;
  ctl->engine->state.smooth_window[1] = 5;
  ctl->engine_started.store(true);
  ctl->engine_running.store(true);
  if (!start_thread(Thread_QX5_Processing, ctl, 0)) {
    ctl->engine_running.store(false);
    Driver_Log("Can't start the engine of controller %d\n", ctl->connector);
  }
}

}  // namespace

Vorta_Controller::Vorta_Controller(int m, const char* conf_path, const char* app_id_path) : connector(m) {
  Init_Driver_Conf(ctx.conf.get(), m);
  ctx.conf_path = conf_path ? conf_path : "";
  ctx.app_id_path = app_id_path ? app_id_path : "";
  engine = new MOTION_DATA();
  ctx.engine = engine;
}

Vorta_Controller::~Vorta_Controller() {
  if (hand) {
    Free_Hand_State(hand);
    hand = nullptr;
  }
  delete engine;
  if (engine_log) fclose(engine_log);
}

vr::EVRInitError Vorta_Controller::Activate(vr::TrackedDeviceIndex_t id) {
  // The configuration is read (and its icons and component handles written)
  // while the watcher may be reloading it.
  std::lock_guard<RecursiveLock> u(update_mutex);
  object_id = id;
  if (vr::IVRProperties* props = Driver_Interfaces().properties) container = props->TrackedDeviceToPropertyContainer(id);
  write_properties(this);
  create_components(this);
  HAND_STATE* h = Create_Hand_State(conf(), nullptr);
  {
    std::lock_guard<RecursiveLock> p(proc_mutex);
    if (hand) Free_Hand_State(hand);
    hand = h;
  }
  start_engine(this);
  // Not a frame of the runtime: the first script calls are given the time
  // a host needs to answer, so that they are not lost.
  Update_Controller(this, kScriptHostAnswerNs);
  return vr::VRInitError_None;
}

void Vorta_Controller::Deactivate() {
  object_id = vr::k_unTrackedDeviceIndexInvalid;
  Driver_Log("Stop controller with conf file %s\n", ctx.conf_path.c_str());
  HAND_STATE* h;
  {
    std::lock_guard<RecursiveLock> u(update_mutex);
    std::lock_guard<RecursiveLock> p(proc_mutex);
    h = hand;
    hand = nullptr;
  }
  // The engine's log stream stays a valid stream that writes nothing until
  // the next activation; the debug file is closed under its own lock.
  Retarget_Debug_View(engine_log_view, nullptr);
  Free_Hand_State(h);
}

void Vorta_Controller::EnterStandby() { Driver_Log("Standby\n"); }
void Vorta_Controller::LeaveStandby() { Driver_Log("Leave standby\n"); }
void Vorta_Controller::PowerOff() { Driver_Log("PowerOff\n"); }
void* Vorta_Controller::GetComponent(const char*) { return nullptr; }

void Vorta_Controller::DebugRequest(const char*, char* response, uint32_t size) {
  if (response && size != 0) response[0] = 0;
}

vr::DriverPose_t Vorta_Controller::GetPose() {
  Driver_Log("get pose");
  std::lock_guard<RecursiveLock> u(update_mutex);
  Update_Controller(this);
  return pose;
}

void Thread_QX5_Processing(void* arg) {
  auto* ctl = static_cast<Vorta_Controller*>(arg);
  Run_Processing(ctl->engine->instance);
  // The last touch of the controller: after this it may be destroyed.
  ctl->engine_running.store(false);
}

int Stop_Controller_Engine(Vorta_Controller* c, int timeout_ms) {
  if (!c->engine_started.load()) return 1;
  const uint64_t deadline = monotonic_us() + static_cast<uint64_t>(timeout_ms) * 1000;
  if (!Stop_Instance(c->engine->instance, timeout_ms)) return 0;
  // Real time: the clock of the rest of the plug-in may be a test's.
  while (c->engine_running.load()) {
    if (monotonic_us() >= deadline) return 0;
    real_sleep_ms(kEnginePollMs);
  }
  return 1;
}
