// vr_host SOCKET: the stand-in VR runtime's client side on SOCKET. Lines on
// standard input choose the application in front: "scene PID KEY" or "none".
#include <cstdio>
#include <cstring>
#include <string>

#include "numtext.h"
#include "vr_client.h"
#include "vr_host.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : VR_Host_Socket_Path();
  VR_HOST host;
  if (!path[0] || !Vr_Host_Start(&host, path)) {
    fprintf(stderr, "vr_host: cannot listen on \"%s\"\n", path);
    return 1;
  }
  printf("vr_host listening on %s\n", path);
  fflush(stdout);
  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = 0;
    if (strncmp(line, "scene ", 6) == 0) {
      char* key = strchr(line + 6, ' ');
      int64_t pid = 0;
      read_leading_int64(line + 6, &pid);
      Vr_Host_Set_Scene(&host, static_cast<uint32_t>(pid), key ? key + 1 : "");
    } else if (strcmp(line, "none") == 0) {
      Vr_Host_Set_Scene(&host, 0, "");
    }
  }
  Vr_Host_Stop(&host);
  return 0;
}
