// The VR client side through the runtime's own client library, loaded at run
// time: the watcher is built without it and must still start (and say why it
// ends) on a machine where the runtime is not installed.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "program_start.h"
#include "vr_client.h"

namespace {

template <class Fn>
bool resolve(void* library, const char* name, Fn* out, std::string* missing) {
  *out = reinterpret_cast<Fn>(dlsym(library, name));
  if (!*out && missing->empty()) *missing = name;
  return *out != nullptr;
}

int fail(vr::EVRInitError code, const std::string& text, vr::EVRInitError* error, std::string* why) {
  if (error) *error = code;
  if (why) *why = text;
  return 0;
}

}  // namespace

int Vr_Client_Open_Library(VR_CLIENT* client, vr::EVRInitError* error, std::string* why) {
  // A copy beside the watcher (shipped in the driver's folder) is the one
  // known to fit; then wherever the loader finds the library for any
  // program. A bare name never searches the current folder.
  const std::string folder = program_folder();
  std::string beside_error;
  void* library = nullptr;
  std::string source;
  if (!folder.empty()) {
    source = folder + kVrClientLibraryName;
    if (access(source.c_str(), F_OK) == 0) {
      library = dlopen(source.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!library) beside_error = dlerror();
    }
  }
  if (!library) {
    source = kVrClientLibraryName;
    library = dlopen(kVrClientLibraryName, RTLD_NOW | RTLD_LOCAL);
  }
  if (!library) {
    std::string text = std::string(Vr_Init_Error_Text(vr::VRInitError_Init_InstallationNotFound)) +
                       ": its client library " + kVrClientLibraryName + " is neither in " +
                       (folder.empty() ? std::string("this program's folder") : folder.substr(0, folder.size() - 1)) +
                       " nor on the library search path";
    if (!beside_error.empty()) text += " (" + beside_error + ")";
    return fail(vr::VRInitError_Init_InstallationNotFound, text, error, why);
  }
  VR_CLIENT c;
  std::string missing;
  resolve(library, "VR_InitInternal2", &c.InitInternal2, &missing);
  resolve(library, "VR_ShutdownInternal", &c.ShutdownInternal, &missing);
  resolve(library, "VR_IsInterfaceVersionValid", &c.IsInterfaceVersionValid, &missing);
  resolve(library, "VR_GetGenericInterface", &c.GetGenericInterface, &missing);
  resolve(library, "VR_GetInitToken", &c.GetInitToken, &missing);
  resolve(library, "VR_GetVRInitErrorAsEnglishDescription", &c.GetVRInitErrorAsEnglishDescription, &missing);
  if (!missing.empty()) {
    // Left loaded: nothing of it ran, and unloading buys nothing.
    return fail(vr::VRInitError_Init_InstallationCorrupt,
                std::string(Vr_Init_Error_Text(vr::VRInitError_Init_InstallationCorrupt)) + ": " + source +
                    " has no " + missing,
                error, why);
  }
  c.library = library;
  c.source = source;
  *client = c;
  if (error) *error = vr::VRInitError_None;
  return 1;
}
