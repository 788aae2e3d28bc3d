// A stand-in for the VR runtime's client library, built as libopenvr_api.so
// for the watcher to load through its real dlopen path. It does not include
// our declarations: its exported functions take the runtime's plain types,
// and the IVRApplications object it hands out has a method table laid out
// from the fact table alone, so a watcher that calls a method in the wrong
// slot lands in a "stray" entry and the test sees it.
//
// Set through the environment of the program that loads it:
//   QX5_FAKE_VR_LOG          file each call is appended to, one line a call
//   QX5_FAKE_VR_INIT_ERROR   the start-up error VR_InitInternal2 reports (0)
//   QX5_FAKE_VR_SYSTEM       the IVRSystem version offered (IVRSystem_021)
//   QX5_FAKE_VR_SCENE        "PID KEY": the application in front (none)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>

#include "vr_client_facts.h"

#define EXPORTED extern "C" __attribute__((visibility("default")))

// The runtime's names for the types of its exported functions' parameters,
// so a call checker that compares function types by name sees the runtime's
// types here too. Only names: no value of ours is used.
namespace vr {
enum EVRInitError : int32_t {};
enum EVRApplicationType : int32_t {};
// Gives the object the type identity a checker of dynamic types looks for in
// front of its method table.
class IVRApplications {
 public:
  virtual ~IVRApplications();
};
IVRApplications::~IVRApplications() = default;
}  // namespace vr

namespace {

constexpr uint32_t kToken = 7;

void note(const std::string& line) {
  const char* path = getenv("QX5_FAKE_VR_LOG");
  if (!path || !path[0]) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && v[0] ? v : fallback;
}

bool g_connected = false;

template <int N>
uint64_t Stray(void*) {
  note("stray " + std::to_string(N));
  return 0;
}

uint32_t Scene_Process_Id(void*) {
  note("slot " + std::to_string(Applications_Slot("GetCurrentSceneProcessId")));
  return static_cast<uint32_t>(strtoul(env_or("QX5_FAKE_VR_SCENE", "0"), nullptr, 10));
}

int32_t Key_By_Process_Id(void*, uint32_t pid, char* key, uint32_t len) {
  note("slot " + std::to_string(Applications_Slot("GetApplicationKeyByProcessId")) + " " + std::to_string(pid) +
       " " + std::to_string(len));
  if (key && len) key[0] = 0;
  const char* scene = env_or("QX5_FAKE_VR_SCENE", "0");
  char* rest = nullptr;
  const unsigned long scene_pid = strtoul(scene, &rest, 10);
  if (scene_pid == 0 || pid != scene_pid) return 104;  // the runtime's "unknown application"
  const char* k = *rest == ' ' ? rest + 1 : rest;
  if (strlen(k) + 1 > len) return 200;  // the runtime's "buffer too small"
  memcpy(key, k, strlen(k) + 1);
  return 0;
}

// In front of the table, where the Itanium ABI has them: the offset to the
// object's top and its type's identity.
constexpr int kTablePrefix = 2;

struct TABLE {
  const void* entries[kTablePrefix + kApplicationsMethodCount];
};

template <size_t... N>
TABLE Stray_Table(std::index_sequence<N...>) {
  return TABLE{{nullptr, &typeid(vr::IVRApplications), reinterpret_cast<const void*>(&Stray<N>)...}};
}

TABLE Make_Table() {
  TABLE t = Stray_Table(std::make_index_sequence<kApplicationsMethodCount>());
  t.entries[kTablePrefix + Applications_Slot("GetCurrentSceneProcessId")] =
      reinterpret_cast<const void*>(&Scene_Process_Id);
  t.entries[kTablePrefix + Applications_Slot("GetApplicationKeyByProcessId")] =
      reinterpret_cast<const void*>(&Key_By_Process_Id);
  return t;
}

const TABLE g_table = Make_Table();

struct RAW_OBJECT {
  const void* const* table;
};
RAW_OBJECT g_applications{g_table.entries + kTablePrefix};

std::string g_description;

}  // namespace

EXPORTED uint32_t VR_InitInternal2(vr::EVRInitError* error, vr::EVRApplicationType type, const char* start_info) {
  note("init " + std::to_string(static_cast<int32_t>(type)) + (start_info ? " info" : ""));
  const int32_t code = static_cast<int32_t>(strtol(env_or("QX5_FAKE_VR_INIT_ERROR", "0"), nullptr, 10));
  if (error) *error = static_cast<vr::EVRInitError>(code);
  g_connected = code == 0;
  return g_connected ? kToken : 0;
}

EXPORTED void VR_ShutdownInternal() {
  note("shutdown");
  g_connected = false;
}

EXPORTED bool VR_IsInterfaceVersionValid(const char* version) {
  note(std::string("valid ") + (version ? version : "(null)"));
  if (!version || !g_connected) return false;
  return strcmp(version, env_or("QX5_FAKE_VR_SYSTEM", kSystemVersion)) == 0 ||
         strcmp(version, kApplicationsVersion) == 0;
}

EXPORTED void* VR_GetGenericInterface(const char* version, vr::EVRInitError* error) {
  note(std::string("get ") + (version ? version : "(null)"));
  const bool ours = g_connected && version && strcmp(version, kApplicationsVersion) == 0;
  if (error) *error = static_cast<vr::EVRInitError>(ours ? 0 : 105);
  return ours ? &g_applications : nullptr;
}

#ifndef FAKE_VR_CLIENT_WITHOUT_INIT_TOKEN  // as a client library from before the token was exported
EXPORTED uint32_t VR_GetInitToken() { return g_connected ? kToken : 0; }
#endif

EXPORTED const char* VR_GetVRInitErrorAsEnglishDescription(vr::EVRInitError error) {
  g_description = "fake runtime error " + std::to_string(static_cast<int32_t>(error));
  return g_description.c_str();
}
