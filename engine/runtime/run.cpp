// The run of one processing instance: end an older instance on the client
// address, bind the client sockets, start the client threads, run the link
// loop of the configured mode, and stop the instance when the run is the
// last one.
#include "run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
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
#include "text.h"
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

// A port another program holds is tried again at this pace while the
// instance is to keep running; the wait watches the stop flag this often.
constexpr int kBindRetryMs = 1000;
constexpr int kBindWatchMs = 100;
// While it stays taken, one line says so this often.
constexpr uint64_t kBindReportUs = 60ull * 1000000;

// A failure the owner must see, whatever the log level: on standard error,
// and in the instance's log when that is a file of its own (the standard
// output may go nowhere, as the tray connector's does).
void tell_owner(INSTANCE_DATA* inst, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tell_owner(INSTANCE_DATA* inst, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vformat_text(text, sizeof text, fmt, ap);
  va_end(ap);
  print_c(stderr, "%s", text);
  FILE* log = inst->log_stream;
  if (log && log != stdout && log != stderr) print_debug_line(inst, -1, "%s", text);
}

// Which client socket could not be bound, and why.
struct BIND_FAILURE {
  int type = 0;
  int error = 0;
  bool operator==(const BIND_FAILURE&) const = default;
};

bool Bind_Client_Sockets(INSTANCE_DATA* inst, BIND_FAILURE* f) {
  if (CreateAndBind(inst->caddr, inst->cport, &inst->udp_socket, kSockUdp, &f->error) != 0) {
    f->type = kSockUdp;
    return false;
  }
  if (CreateAndBind(inst->caddr, inst->cport, &inst->tcp_socket, kSockTcp, &f->error) != 0) {
    net_close(&inst->udp_socket);
    f->type = kSockTcp;
    return false;
  }
  return true;
}

// Binds the client sockets. A port that cannot be bound is said with its
// address and the reason; with daemon value 0 that ends the run, otherwise
// it is tried again every second until it binds or the instance is stopped,
// with a line a minute while it fails and one when it binds.
bool Bind_Or_Wait(INSTANCE_DATA* inst) {
  BIND_FAILURE f;
  if (Bind_Client_Sockets(inst, &f)) return true;
  char addr[32];
  net_ipv4_text(inst->caddr, addr, sizeof addr);
  auto kind = [](const BIND_FAILURE& x) { return x.type == kSockUdp ? "UDP" : "TCP"; };
  int daemon;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    daemon = inst->daemon;
  }
  const char* retry = daemon != 0 ? "; trying again every second" : "";
  auto say_failure = [&] {
    tell_owner(inst, "Can't bind %s socket on %s:%d: %s%s\n", kind(f), addr, inst->cport, strerror(f.error), retry);
  };
  say_failure();
  if (daemon == 0) return false;

  int tries = 1;
  uint64_t next_report = monotonic_us() + kBindReportUs;
  for (;;) {
    for (int waited = 0; waited < kBindRetryMs; waited += kBindWatchMs) {
      if (Instance_Stop_Requested(inst)) return false;
      real_sleep_ms(kBindWatchMs);
    }
    const BIND_FAILURE last = f;
    ++tries;
    if (Bind_Client_Sockets(inst, &f)) {
      tell_owner(inst, "Bound UDP and TCP sockets on %s:%d after %d tries\n", addr, inst->cport, tries);
      return true;
    }
    if (!(f == last)) {
      say_failure();
      next_report = monotonic_us() + kBindReportUs;
    } else if (monotonic_us() >= next_report) {
      tell_owner(inst, "%s socket on %s:%d still not bound after %d tries: %s\n", kind(f), addr, inst->cport,
                 tries, strerror(f.error));
      next_report += kBindReportUs;
    }
  }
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

int Run_Processing(INSTANCE_DATA* inst) {
  print_debug(inst, 1, "Start QX5 processing mode=%d %d (nt=%d)\n", inst->daemon, inst->link_mode,
              Instance_Threads(inst));

  End_Older_Instance(inst);

  if (!Bind_Or_Wait(inst)) return kRunNotBound;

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
  return kRunEnded;
}
