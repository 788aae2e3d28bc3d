// The connector's service and slot threads in a process of their own, with
// the devices named on the command line attached to slots: the radio and USB
// links' end-to-end test runs it beside the processing program and the
// simulated devices, and ends it to take the connector away.
//
//   connector_host PORT DEVICE_PATH...
#include <cstdio>

#include "clock.h"
#include "device_slots.h"
#include "net.h"
#include "numtext.h"
#include "pipe.h"
#include "service.h"
#include "slot_threads.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: connector_host PORT DEVICE_PATH...\n");
    return 2;
  }
  ignore_broken_pipe();
  debug_level = 1;
  Init_Device_Slots();
  if (Start_Connector_Service(net_loopback(), atoi_c(argv[1])) != 0) {
    fprintf(stderr, "connector_host: cannot bind port %s\n", argv[1]);
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    if (Attach_COM_Device(argv[i]) < 0) fprintf(stderr, "connector_host: cannot attach %s\n", argv[i]);
  }
  printf("connector_host ready\n");
  fflush(stdout);
  for (;;) sleep_ms(500);
}
