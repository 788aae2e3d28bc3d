#pragma once
// The stand-in VR runtime. For now its client side: programs connect to it
// over a local socket (platform/vr_client_host.cpp) and ask which application is in
// front; a test or the vr_host program decides what it answers.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct VR_HOST {
  std::string socket_path;
  int listen_socket = -1;
  std::thread server;
  std::atomic<bool> stop{false};

  std::mutex mutex;  // guards everything below
  // The application in front: its process id (0 none), the key the runtime
  // reports for it and the error of the key query.
  uint32_t scene_pid = 0;
  std::string scene_key;
  int32_t key_error = 0;
  // Interface versions offered; "IVRSystem_021" and "IVRApplications_007"
  // unless a test takes one away.
  bool offer_system = true;
  bool offer_applications = true;
  uint32_t next_token = 1;
  // Requests answered so far (what a test waits for).
  int requests = 0;
  int connections = 0;
};

// Listens on path and serves clients on a thread of its own. Returns 1 when
// listening, 0 if the socket could not be made.
int Vr_Host_Start(VR_HOST* host, const char* path);
// Ends the server thread, closes every connection and removes the socket file.
void Vr_Host_Stop(VR_HOST* host);
// The application in front from now on (pid 0 for none).
void Vr_Host_Set_Scene(VR_HOST* host, uint32_t pid, const std::string& key, int32_t key_error = 0);
int Vr_Host_Requests(VR_HOST* host);
