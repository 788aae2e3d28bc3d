// The run of one processing instance: end an older instance on the client
// address, bind the client sockets, start the client threads, run the link
// loop of the configured mode, and stop the instance when the run is the
// last one.
#include "run.h"

#include <mutex>

#include "ble_link.h"
#include "client_service.h"
#include "clock.h"
#include "com_link.h"
#include "engine_log.h"
#include "instance_records.h"
#include "locks.h"
#include "net.h"
#include "radio_link.h"
#include "usb_link.h"

namespace {

// How often Stop_Instance looks at the thread count.
constexpr int kStopPollMs = 5;

// An older instance on our client address whose daemon value is 0 ends its
// process on this message; the terminating NUL is part of it.
constexpr char kExitMessage[] = "{\"type\":\"exit\"}";
static_assert(sizeof kExitMessage == 16);

void End_Older_Instance(INSTANCE_DATA* inst) {
  int probe = net_socket(kSockUdp);
  if (probe == kInvalidSocket) return;
  if (net_bind(probe, inst->caddr, 0) == 0) {
    uint32_t to = inst->caddr != 0 ? inst->caddr : net_loopback();
    for (int i = 0; i < 5; ++i) {
      net_sendto(probe, kExitMessage, static_cast<int>(sizeof kExitMessage), to, inst->cport);
      sleep_ms(100);
    }
  }
  net_close(&probe);
}

int Read_Link_Mode(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(proc_mutex);
  return inst->link_mode;
}

}  // namespace

bool Instance_Stop_Requested(const INSTANCE_DATA* inst) {
  return __atomic_load_n(&inst->stop, __ATOMIC_ACQUIRE) != 0;
}

int Stop_Instance(INSTANCE_DATA* inst, int timeout_ms) {
  {
    // Shut the sockets down before the flag is raised: until then no thread
    // of the instance closes a socket on its way out, so no handle read here
    // can have been closed and handed to someone else. A second call finds
    // the flag set and leaves the handles alone; the threads see the flag
    // within their poll period anyway.
    std::lock_guard<RecursiveLock> g(proc_mutex);
    if (!Instance_Stop_Requested(inst)) {
      int udp = net_load_socket(&inst->udp_socket);
      int tcp = net_load_socket(&inst->tcp_socket);
      if (udp != kInvalidSocket) net_shutdown(udp);
      if (tcp != kInvalidSocket) net_shutdown(tcp);
      for (const CLIENT_ENTRY& c : inst->clients) {
        int s = net_load_socket(&c.socket);
        if (s != kInvalidSocket && s != udp) net_shutdown(s);
      }
      __atomic_store_n(&inst->stop, uint8_t{1}, __ATOMIC_RELEASE);
    }
  }

  // Real time: a test may run the settable clock, which would not move here.
  const uint64_t deadline = monotonic_us() + static_cast<uint64_t>(timeout_ms) * 1000;
  while (Instance_Threads(inst) > 0) {
    if (monotonic_us() >= deadline) {
      // A thread still runs and may still use the sockets: closing them now
      // could hand their numbers to another socket under it.
      print_debug(inst, -1, "Instance threads still running after %d ms (nt=%d)\n", timeout_ms,
                  Instance_Threads(inst));
      return 0;
    }
    real_sleep_ms(kStopPollMs);
  }

  std::lock_guard<RecursiveLock> g(proc_mutex);
  int udp = net_load_socket(&inst->udp_socket);
  for (CLIENT_ENTRY& c : inst->clients) {
    int s = net_load_socket(&c.socket);
    if (s == kInvalidSocket) continue;
    if (s == udp) {
      c.socket = kInvalidSocket;
    } else {
      net_close(&c.socket);
    }
    c.ip = 0;
    c.port = 0;
    c.flags = 0;
    c.outbox = nullptr;
  }
  net_close(&inst->accepted_socket);
  net_close(&inst->udp_socket);
  net_close(&inst->tcp_socket);
  return 1;
}

void Run_Processing(INSTANCE_DATA* inst) {
  print_debug(inst, 1, "Start QX5 processing mode=%d %d (nt=%d)\n", inst->daemon, inst->link_mode,
              Instance_Threads(inst));

  End_Older_Instance(inst);

  if (CreateAndBind(inst->caddr, inst->cport, &inst->udp_socket, kSockUdp) != 0) return;
  if (CreateAndBind(inst->caddr, inst->cport, &inst->tcp_socket, kSockTcp) != 0) {
    net_close(&inst->udp_socket);
    return;
  }

  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    inst->output = &kClientServiceOutput;
  }

  print_debug(inst, 1, "res %d\n", 0);
  net_set_broadcast(inst->udp_socket, 1);
  print_debug(inst, 1, "res %d\n", 0);

  Start_Client_Threads(inst);

  // A "configure" command may change the mode while a loop runs; the loop of
  // a later mode in this order then runs next.
  if (Read_Link_Mode(inst) == 0) Run_RF_Link(inst);
  if (Read_Link_Mode(inst) == 1) Run_USB_Link(inst);
  if (Read_Link_Mode(inst) == 2) Run_COM_Link(inst);
  if (Read_Link_Mode(inst) == 3) Run_BLE_Link(inst);

  int daemon;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    daemon = inst->daemon;
  }
  if (daemon == 0 || Instance_Stop_Requested(inst)) {
    print_debug(inst, 4, "close sock %d\n", net_load_socket(&inst->tcp_socket));
    Stop_Instance(inst, kStopTimeoutMs);
  }

  print_debug(inst, 1, "try to close conns\n");
  // Under each link's lock: after a stop that timed out a client thread may
  // still be forwarding a request on it.
  const int links = Link_Count(inst);
  for (int i = 0; i < links; ++i) Close_Link_Sockets(inst, i, kLinkLockMs);
  print_debug(inst, 1, "closed conns\n");

  print_debug(inst, 1, "Can't open socket or exit request\n");
  print_debug(inst, 1, "Stop QX5 processing (nt=%d)\n", Instance_Threads(inst));
}
