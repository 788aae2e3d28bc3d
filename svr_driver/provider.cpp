// The device provider: start-up of the plug-in, the runtime's frame and the
// end.
#include <cstring>
#include <mutex>
#include <string>

#include "clock.h"
#include "driver_locks.h"
#include "driver_log.h"
#include "file_times.h"
#include "haptics.h"
#include "ipv4.h"
#include "locks.h"
#include "lua_scripts.h"
#include "process.h"
#include "run.h"
#include "text.h"
#include "vorta_driver.h"
#include "vr_events.h"

namespace {

constexpr int kPathMax = 1024;
constexpr int kHostLookupMs = 1000;  // a name lookup of the engines' configuration

Vorta_Driver g_driver;
DRIVER_INTERFACES g_interfaces;
std::string g_library_path_override;

const char* const kInterfaceVersions[] = {
    "IVRSettings_003",          "ITrackedDeviceServerDriver_005",
    "IVRDisplayComponent_002",  "IVRDriverDirectModeComponent_007",
    "IVRCameraComponent_003",   "IServerTrackedDeviceProvider_004",
    "IVRWatchdogProvider_001",  "IVRVirtualDisplay_002",
    "IVRDriverManager_001",     "IVRResources_001",
    "IVRCompositorPluginProvider_001", nullptr};

template <class T>
bool fetch(vr::IVRDriverContext* context, const char* version, T** out, vr::EVRInitError* err) {
  *out = static_cast<T*>(context->GetGenericInterface(version, err));
  if (*err == vr::VRInitError_None && !*out) *err = vr::VRInitError_Init_InterfaceNotFound;
  return *err == vr::VRInitError_None;
}

// The runtime's interfaces, as the runtime's header's context set-up fetches
// them; the first error ends it.
vr::EVRInitError fetch_interfaces(vr::IVRDriverContext* context) {
  DRIVER_INTERFACES& d = g_interfaces;
  vr::EVRInitError err = vr::VRInitError_None;
  d.context = context;
  if (!context) return vr::VRInitError_Init_InterfaceNotFound;
  fetch(context, vr::IVRServerDriverHost_Version, &d.host, &err) &&
      fetch(context, vr::IVRSettings_Version, &d.settings, &err) &&
      fetch(context, vr::IVRProperties_Version, &d.properties, &err) &&
      fetch(context, vr::IVRDriverLog_Version, &d.log, &err) &&
      fetch(context, vr::IVRDriverManager_Version, &d.manager, &err) &&
      fetch(context, vr::IVRResources_Version, &d.resources, &err);
  return err;
}

bool library_path(char* out, size_t cap, vr::EVRInitError* result) {
  if (!g_library_path_override.empty()) return copy_text(out, cap, g_library_path_override.c_str()) > 0;
  const int found = module_path_of(reinterpret_cast<const void*>(&Driver_Factory), out, cap);
  if (found == 1) return true;
  Driver_Log(found < 0 ? "Can't run driver, err path_2\n" : "Can't run driver, err path_1\n");
  *result = static_cast<vr::EVRInitError>(111);
  return false;
}

bool ignored_event(uint32_t type) {
  return type == vr::VREvent_TrackedDeviceUserInteractionStarted || type == vr::VREvent_PropertyChanged ||
         type == vr::VREvent_SceneApplicationStateChanged ||
         type == vr::VREvent_Compositor_ApplicationNotResponding ||
         type == vr::VREvent_Compositor_ApplicationResumed;
}

void apply_event(Vorta_Controller* c, const vr::VREvent_t& e) {
  std::lock_guard<RecursiveLock> lock(update_mutex);
  if (!c->hand || e.eventType != vr::VREvent_Input_HapticVibration) return;
  // A copy: in the runtime's packed event the data is not aligned for it.
  vr::VREvent_HapticVibration_t h;
  memcpy(&h, &e.data.hapticVibration, sizeof h);
  for (const INPUT_SLOT& slot : c->conf()->inputs) {
    if (slot.type != kInputOutput || slot.component != h.componentHandle) continue;
    Driver_Log("vibration %016llx %016llx : Am=%f dur=%f freq=%f\n",
               static_cast<unsigned long long>(h.componentHandle),
               static_cast<unsigned long long>(h.containerHandle), h.fAmplitude, h.fDurationSeconds,
               h.fFrequency);
    Match_Haptic_Binds(c->hand, h.fAmplitude, h.fDurationSeconds, h.fFrequency);
  }
}

}  // namespace

DRIVER_INTERFACES& Driver_Interfaces() { return g_interfaces; }

vr::IVRDriverInput* Driver_Input() {
  vr::IVRDriverInput* in = g_interfaces.input.load();
  if (in || !g_interfaces.context) return in;
  vr::EVRInitError err = vr::VRInitError_None;
  in = static_cast<vr::IVRDriverInput*>(g_interfaces.context->GetGenericInterface(vr::IVRDriverInput_Version, &err));
  if (err != vr::VRInitError_None) in = nullptr;
  g_interfaces.input.store(in);
  return in;
}

Vorta_Driver& The_Vorta_Driver() { return g_driver; }

void* Driver_Factory(const char* interface_name, int* return_code) {
  if (return_code) *return_code = 0;
  if (interface_name && strcmp(interface_name, vr::IServerTrackedDeviceProvider_Version) == 0) {
    return static_cast<vr::IServerTrackedDeviceProvider*>(&g_driver);
  }
  if (return_code) *return_code = vr::VRInitError_Init_InterfaceNotFound;
  return nullptr;
}

void Set_Driver_Library_Path(const char* path) { g_library_path_override = path ? path : ""; }

void Driver_Root_Folder(const char* library_path, char* root, size_t cap) {
  const size_t n = strlen(library_path);
  int seen = 0;
  size_t end = n < 2 ? n : 2;
  for (size_t i = n; i-- > 1;) {
    if (library_path[i] == '/' && ++seen == 3) {
      end = i + 1;
      break;
    }
  }
  copy_text_n(root, cap, library_path, end);
}

vr::EVRInitError Vorta_Driver::Init(vr::IVRDriverContext* context) {
  // The engine's locks and the plug-in's own exist from the library's load;
  // sockets need no start-up. The host's signal handling is left alone
  // (every send of the engine passes MSG_NOSIGNAL), but for a file size
  // limit it left at its default: a calibration save beyond it would end
  // the VR server instead of failing with a line.
  ignore_file_size_signal();
  // The engines' host names are looked up while the configuration loads,
  // on the VR server's thread: a resolver that does not answer must not
  // hold the server up. A name it cannot answer for in time is refused
  // like any other refused value.
  ipv4_lookup_bound(kHostLookupMs);
  const vr::EVRInitError fetched = fetch_interfaces(context);
  if (fetched != vr::VRInitError_None) return fetched;
  Set_Driver_Log(g_interfaces.log);

  vr::EVRInitError result = vr::VRInitError_None;
  char lib[kPathMax];
  const bool have_path = library_path(lib, sizeof lib, &result);
  if (have_path) {
    char root[kPathMax], folder[kPathMax];
    Driver_Root_Folder(lib, root, sizeof root);
    const char* slash = strrchr(lib, '/');
    copy_text_n(folder, sizeof folder, lib, slash ? static_cast<size_t>(slash - lib + 1) : 0);
    char definitions[kPathMax], app_id[kPathMax];
    // The root came from a path of the same size, so these fit unless the
    // library lies in a folder close to the limit; then nothing is found.
    const bool fits = format_fits(definitions, sizeof definitions, "%sconf/steamvr_app_definitions.dat", root) &&
                      format_fits(app_id, sizeof app_id, "%sconf/steamvr_app_id.dat", root);
    if (!fits) definitions[0] = app_id[0] = 0;
    // The scripts' process, beside the library like the watcher, before the
    // configuration loads them.
    Start_Script_Host((std::string(folder) + kScriptHostProgram).c_str());

    for (int m = 0; fits && m < kMaxControllers; ++m) {
      char conf_path[kPathMax];
      if (!format_fits(conf_path, sizeof conf_path, "%sconf/connector_%d.conf", root, m)) continue;
      FILE* probe = fopen(conf_path, "r");
      if (!probe) continue;
      fclose(probe);
      auto* c = new Vorta_Controller(m, conf_path, app_id);
      Load_Conf_File(&c->ctx, conf_path, false, 0);
      DRIVER_CONF* conf = c->conf();
      if (!conf->SerialNumber[0]) {
        Driver_Log("Can't add controller - incompleted conf file\n");
        delete c;
        continue;
      }
      Driver_Log("Added controller %s model %s hand %d\n", conf->SerialNumber, conf->RenderModelName,
                 conf->hand);
      controllers[m] = c;
      g_interfaces.host->TrackedDeviceAdded(conf->SerialNumber, vr::TrackedDeviceClass_Controller, c);
      c->ctx.last_watch_time = wall_seconds();
      Start_Conf_Watcher(&c->ctx);
    }

    // The watcher program: by its absolute path beside the library, with
    // an argument vector (no shell reads the paths), ending with this
    // process.
    std::string program = std::string(folder) + kOverlayProgram;
    char* argv[] = {program.data(), definitions, app_id, nullptr};
    if (watcher_pid < 0 && fits) watcher_pid = start_child_program(program.c_str(), argv);
  }
  bool any = false;
  for (Vorta_Controller* c : controllers) any |= c != nullptr;
  if (!any) {
    Driver_Log("No config files found for Vorta driver\n");
    if (result == vr::VRInitError_None) result = static_cast<vr::EVRInitError>(103);
  }
  return result;
}

void Vorta_Driver::Cleanup() {
  Set_Driver_Log(nullptr);
  // Each watcher sees the stop within about a second, unless it is in the
  // middle of a reload that takes longer.
  Stop_Conf_Watchers(watcher_stop_ms);
  for (Vorta_Controller*& c : controllers) {
    if (!c) continue;
    // The controller's records stay while a thread of its own still uses
    // them (a watcher still reloading, an engine that did not end): a
    // thread must never meet freed memory.
    const bool engine_stopped = Stop_Controller_Engine(c, kStopTimeoutMs) == 1;
    if (engine_stopped && !c->ctx.watcher_running.load()) {
      delete c;
    } else {
      abandoned.push_back(c);
    }
    c = nullptr;
  }
  std::erase_if(abandoned, [](Vorta_Controller* c) {
    if (c->ctx.watcher_running.load() || c->engine_running.load()) return false;
    delete c;
    return true;
  });
  // The runtime unloads the library once Cleanup returned: the code a kept
  // controller's thread still runs must stay.
  if (!abandoned.empty()) pin_module_of(reinterpret_cast<const void*>(&Driver_Factory));
  Stop_Script_Host();
  if (watcher_pid > 0 && reap_child_program(watcher_pid) != 0) watcher_pid = -1;
  // The runtime's interfaces end with this session; a later Init fetches
  // them again.
  DRIVER_INTERFACES& d = g_interfaces;
  d.context = nullptr;
  d.host = nullptr;
  d.settings = nullptr;
  d.properties = nullptr;
  d.log = nullptr;
  d.manager = nullptr;
  d.resources = nullptr;
  d.input.store(nullptr);
}

const char* const* Vorta_Driver::GetInterfaceVersions() { return kInterfaceVersions; }

void Vorta_Driver::RunFrame() {
  {
    // The copy writes the hand state that GetPose reads on another thread
    // of the runtime under update_mutex: both locks, in their order. The
    // frame holds update_mutex from the first copy to the last update, so
    // that no reload changes a controller's inputs between its calls and
    // their results.
    std::lock_guard<RecursiveLock> update(update_mutex);
    SCRIPT_EXCHANGE ex;
    CONTROLLER_CALLS calls[kMaxControllers];
    for (int m = 0; m < kMaxControllers; ++m) {
      Vorta_Controller* c = controllers[m];
      if (!c) continue;
      {
        // The runtime's frame never waits for a long engine operation:
        // while one holds proc_mutex, this frame uses the last copy.
        std::unique_lock<RecursiveLock> lock(proc_mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
          skipped_copies.fetch_add(1, std::memory_order_relaxed);
        } else if (c->hand) {
          Copy_Engine_Output(c->hand, c->engine);
        }
      }
      Update_Controller_Begin(c, &ex, &calls[m]);
    }
    // Every controller's scripts in one exchange, waited for at most the
    // frame's budget.
    Run_Script_Exchange(&ex, kLuaFrameBudgetNs);
    script_wait_ns.store(ex.waited_ns, std::memory_order_relaxed);
    for (int m = 0; m < kMaxControllers; ++m) {
      if (controllers[m]) Update_Controller_End(controllers[m], &ex, calls[m]);
    }
  }

  vr::VREvent_t e{};
  while (g_interfaces.host && g_interfaces.host->PollNextEvent(&e, sizeof e)) {
    for (Vorta_Controller* c : controllers) {
      if (!c || ignored_event(e.eventType)) continue;
      Driver_Log("event %d - %d (%s)\n", static_cast<int>(e.eventType), static_cast<int>(e.trackedDeviceIndex),
                 Event_Type_Name(static_cast<int>(e.eventType)));
      apply_event(c, e);
    }
  }
}

bool Vorta_Driver::ShouldBlockStandbyMode() { return true; }
void Vorta_Driver::EnterStandby() {}
void Vorta_Driver::LeaveStandby() {}
