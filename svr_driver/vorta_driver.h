#pragma once
// The plug-in as the VR runtime sees it: the device provider (Vorta_Driver)
// that the runtime gets from HmdDriverFactory, and one tracked controller
// (Vorta_Controller) per configured glove, each with its engine instance on
// a thread of its own.
#include <atomic>
#include <cstdint>
#include <vector>

#include "conf_files.h"
#include "hand_state.h"
#include "lua_scripts.h"
#include "vr_driver.h"

struct MOTION_DATA;

constexpr int kMaxControllers = 16;
// The version text every controller reports.
inline constexpr const char kDriverVersion[] = "Vorta OpenVR driver 1.31 27-May-2024";

// The runtime's interfaces the plug-in uses, fetched by Init. The input
// interface is fetched on first use.
struct DRIVER_INTERFACES {
  vr::IVRDriverContext* context = nullptr;
  vr::IVRServerDriverHost* host = nullptr;
  vr::IVRSettings* settings = nullptr;
  vr::IVRProperties* properties = nullptr;
  vr::IVRDriverLog* log = nullptr;
  vr::IVRDriverManager* manager = nullptr;
  vr::IVRResources* resources = nullptr;
  std::atomic<vr::IVRDriverInput*> input{nullptr};
};
DRIVER_INTERFACES& Driver_Interfaces();
vr::IVRDriverInput* Driver_Input();

class Vorta_Controller : public vr::ITrackedDeviceServerDriver {
 public:
  Vorta_Controller(int connector, const char* conf_path, const char* app_id_path);
  // Frees the engine's records; the engine must have been stopped
  // (Stop_Controller_Engine returned 1) and the configuration watcher ended.
  virtual ~Vorta_Controller();

  vr::EVRInitError Activate(vr::TrackedDeviceIndex_t id) override;
  void Deactivate() override;
  void EnterStandby() override;
  void* GetComponent(const char* name) override;
  void DebugRequest(const char* request, char* response, uint32_t size) override;
  vr::DriverPose_t GetPose() override;
  virtual void LeaveStandby();
  virtual void PowerOff();

  DRIVER_CONF* conf() { return ctx.conf.get(); }

  int connector = 0;
  CONF_CONTEXT ctx;                 // configuration, files, engine link
  uint32_t object_id = vr::k_unTrackedDeviceIndexInvalid;
  vr::PropertyContainerHandle_t container = 0;
  HAND_STATE* hand = nullptr;       // changed under update_mutex and proc_mutex
  vr::DriverPose_t pose{};
  S_QUAT debug_rotation;            // of the debug device, last update
  MOTION_DATA* engine = nullptr;
  // The engine's log stream: a view of the debug file of the current
  // activation (of none while deactivated), kept until the engine has ended.
  FILE* engine_log = nullptr;
  DEBUG_VIEW* engine_log_view = nullptr;
  std::atomic<bool> engine_started{false};
  std::atomic<bool> engine_running{false};
};

// The engine's thread: Run_Processing once, then it ends.
void Thread_QX5_Processing(void* controller);

// Stops the controller's engine with the engine's stop helper and waits (in
// real time, at most timeout_ms) for its thread to end. Returns 1 when the
// engine is stopped (or never ran): the controller may then be destroyed.
int Stop_Controller_Engine(Vorta_Controller* c, int timeout_ms);

// One frame of a controller for the runtime (the caller holds update_mutex),
// in two halves around the exchange with the script host that a frame of
// the runtime makes once for all controllers: the first half updates the
// trackers and adds the hand and headset tables and the controller's script
// calls to the exchange, the second applies the results with every other
// input, the pose and the skeleton.
struct CONTROLLER_CALLS {
  int first = -1;             // the controller's first call in the exchange
  int count = 0;
  int8_t slot[kInputSlots] = {};  // the slot of each call, in slot order
  bool hand_table = false;    // the hand's table went into the exchange
};
void Update_Controller_Begin(Vorta_Controller* c, SCRIPT_EXCHANGE* ex, CONTROLLER_CALLS* calls);
void Update_Controller_End(Vorta_Controller* c, SCRIPT_EXCHANGE* ex, const CONTROLLER_CALLS& calls);
// Both halves with an exchange of the controller's own, whose results are
// waited for at most wait_ns.
void Update_Controller(Vorta_Controller* c, int64_t wait_ns = kLuaFrameBudgetNs);

class Vorta_Driver : public vr::IServerTrackedDeviceProvider {
 public:
  vr::EVRInitError Init(vr::IVRDriverContext* context) override;
  void Cleanup() override;
  const char* const* GetInterfaceVersions() override;
  void RunFrame() override;
  bool ShouldBlockStandbyMode() override;
  void EnterStandby() override;
  void LeaveStandby() override;

  Vorta_Controller* controllers[kMaxControllers] = {};
  // Controllers Cleanup could not free because a thread of theirs (the
  // configuration watcher in a long reload, or the engine) still ran; a
  // later Cleanup frees those whose threads have ended.
  std::vector<Vorta_Controller*> abandoned;
  // How long Cleanup waits for the configuration watchers, in real time.
  int watcher_stop_ms = 5000;
  int watcher_pid = -1;
  // Frames whose engine copy was skipped because an engine operation held
  // proc_mutex (per controller and frame).
  std::atomic<uint64_t> skipped_copies{0};
  // How long the last frame waited for the scripts' results (see
  // SCRIPT_EXCHANGE::waited_ns).
  std::atomic<uint64_t> script_wait_ns{0};
};

// The provider object HmdDriverFactory hands out.
Vorta_Driver& The_Vorta_Driver();

// The runtime's entry: the provider for "IServerTrackedDeviceProvider_004",
// else null with *return_code 105.
void* Driver_Factory(const char* interface_name, int* return_code);

// The plug-in finds its root folder from its own file's path. A host that
// links the plug-in into its own program (a test, a benchmark) names the
// file the plug-in would be instead; null goes back to the real one.
void Set_Driver_Library_Path(const char* path);
// The root folder of a library path: everything up to and including the
// third "/" from the end (a path with fewer gives its first two characters).
void Driver_Root_Folder(const char* library_path, char* root, size_t cap);
