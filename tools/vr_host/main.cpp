// vr_host SOCKET: the stand-in VR runtime's client side on SOCKET. Lines on
// standard input choose the application in front: "scene PID KEY" or "none".
//
// vr_host --driver LIBRARY [--frames N] [SOCKET]: also loads the driver
// plug-in LIBRARY (its root folder is three levels above it: the plug-in
// reads <root>/conf/connector_<m>.conf), runs the runtime's frames at 90 Hz
// (N frames, or until standard input ends), then stops the plug-in and
// prints what it did: its log, the devices it added and their last poses.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <atomic>

#include "numtext.h"
#include "vr_host_protocol.h"
#include "vr_driver_host.h"
#include "vr_host.h"

namespace {

void read_scene_lines(VR_HOST* host, bool serving, std::atomic<bool>* ended) {
  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!serving) continue;
    if (strncmp(line, "scene ", 6) == 0) {
      char* key = strchr(line + 6, ' ');
      int64_t pid = 0;
      read_leading_int64(line + 6, &pid);
      Vr_Host_Set_Scene(host, static_cast<uint32_t>(pid), key ? key + 1 : "");
    } else if (strcmp(line, "none") == 0) {
      Vr_Host_Set_Scene(host, 0, "");
    }
  }
  ended->store(true);
}

int run_driver(const char* library, int64_t frames, VR_HOST* host, bool serving) {
  Vr_Driver_Host vr;
  if (!vr.Load(library)) {
    fprintf(stderr, "vr_host: cannot load \"%s\": %s\n", library, vr.Error().c_str());
    return 1;
  }
  const int init = vr.Start();
  printf("vr_host: driver Init returned %d\n", init);
  fflush(stdout);
  std::atomic<bool> ended{false};
  std::thread input(read_scene_lines, host, serving, &ended);
  input.detach();
  for (int64_t n = 0; (frames <= 0 || n < frames) && !(frames <= 0 && ended.load()); n += 90) {
    vr.Run_Frames(frames > 0 ? static_cast<int>(std::min<int64_t>(90, frames - n)) : 90, true);
  }
  vr.Stop();
  fputs(vr.Log_Text().c_str(), stdout);
  for (const std::string& m : vr.Misplaced_Calls()) printf("vr_host: the plug-in called %s, a headset driver's method\n", m.c_str());
  for (const VR_DEVICE& d : vr.Devices()) {
    if (!d.driver && d.pose_updates == 0) continue;
    printf("device %s: %d pose updates, last position %.4f %.4f %.4f\n", d.serial.c_str(), d.pose_updates,
           d.last_pose.vecPosition[0], d.last_pose.vecPosition[1], d.last_pose.vecPosition[2]);
  }
  return 0;
}

constexpr const char kUsage[] =
    "usage: vr_host [SOCKET]\n"
    "       vr_host --driver LIBRARY [--frames N] [SOCKET]\n"
    "Serves the VR runtime's client side on SOCKET (default: $XDG_RUNTIME_DIR/vorta_vr_host.sock);\n"
    "lines on standard input choose the application in front: \"scene PID KEY\" or \"none\".\n"
    "--driver loads the driver plug-in LIBRARY and runs its frames at 90 Hz (N frames, or until\n"
    "standard input ends), then prints its log and devices.\n";

}  // namespace

int main(int argc, char** argv) {
  const char* library = nullptr;
  int64_t frames = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--driver") == 0 && i + 1 < argc) {
      library = argv[++i];
    } else if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      read_leading_int64(argv[++i], &frames);
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (argv[i][0] == '-' || path) {
      // An option we do not know (or a missing value) is never taken as a
      // socket's name.
      fprintf(stderr, "vr_host: unexpected argument \"%s\"\n%s", argv[i], kUsage);
      return 2;
    } else {
      path = argv[i];
    }
  }
  if (!path) path = VR_Host_Socket_Path();
  VR_HOST host;
  const bool serving = path[0] && Vr_Host_Start(&host, path);
  if (!serving && !library) {
    fprintf(stderr, "vr_host: cannot listen on \"%s\"\n", path);
    return 1;
  }
  if (serving) printf("vr_host listening on %s\n", path);
  fflush(stdout);
  int rc = 0;
  if (library) {
    rc = run_driver(library, frames, &host, serving);
  } else {
    std::atomic<bool> ended{false};
    read_scene_lines(&host, serving, &ended);
  }
  if (serving) Vr_Host_Stop(&host);
  return rc;
}
