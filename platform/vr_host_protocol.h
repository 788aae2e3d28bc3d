#pragma once
// The line protocol between the VR client backend and the stand-in runtime
// (tools/vr_host): one request line, one answer line, each ending in "\n".
//
//   "hello <type>"   -> "ok <token>"            connect as a program of that type
//   "iface <name>"   -> "1" or "0"              is the interface version offered
//   "scene"          -> "<pid>"                 process id of the application in front
//   "key <pid>"      -> "<error> <hex>"         that process's application key,
//                                                its bytes as hexadecimal pairs
#include <cstddef>

// Longest request or answer line, line end included.
constexpr size_t kVrHostLineMax = 512;

// Where the stand-in runtime listens: the path in the environment variable
// QX5_VR_HOST, else vorta_vr_host.sock in the user's runtime folder
// (XDG_RUNTIME_DIR). Empty when neither is set.
const char* VR_Host_Socket_Path();
