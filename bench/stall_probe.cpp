// stall_probe: how long the frame path holds proc_mutex while TCP clients
// stall. An instance serves its clients on loopback (its own client threads);
// twenty TCP clients connect and never read, one UDP client reads every
// position message; the simulated glove's frames go through process_rx
// under proc_mutex, as a link loop hands them over, and every hold of the
// lock is timed on the monotonic clock.
//
//   stall_probe [frames [clients]]   (defaults 20000 after the warm-up, 20)
//
// With 0 clients it measures the floor: the same frames without TCP clients.
//
// Prints the worst, 99th-percentile and median hold in microseconds, the
// position messages the UDP client received and the TCP clients left.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client_service.h"
#include "clock.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "run.h"
#include "support/radio_frames.h"

namespace {

constexpr int kFrameMs = 5;
constexpr int kWarmFrames = 1800;

int Tcp_Clients(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(proc_mutex);
  int n = 0;
  for (const CLIENT_ENTRY& c : inst->clients) n += c.socket >= 0 && c.socket != inst->udp_socket;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? atoi(argv[1]) : 20000;  // after the warm-up, which is timed too
  const int clients = argc > 2 ? atoi(argv[2]) : 20;
  const glove_sim::GLOVE_CONFIG cfg;
  const Radio_Frames all = Make_Radio_Frames(cfg, kWarmFrames + frames, kFrameMs);

  auto md = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = md->instance;
  Set_Up_For_Glove(inst, cfg);
  inst->daemon = 1;
  inst->save_calibration = 0;
  const uint32_t lo = net_loopback();
  if (CreateAndBind(lo, 0, &inst->udp_socket, kSockUdp) != 0 ||
      CreateAndBind(lo, 0, &inst->tcp_socket, kSockTcp) != 0) {
    fprintf(stderr, "stall_probe: no sockets\n");
    return 1;
  }
  inst->output = &kClientServiceOutput;
  Start_Client_Threads(inst);

  int rx = net_socket(kSockUdp);
  net_bind(rx, lo, 0);
  const int udp_index = Add_Client(inst, inst->udp_socket, lo, net_local_port(rx));
  inst->clients[udp_index].flags = kClientCommand;

  // The listening starts on the acceptor thread: connect until it takes them.
  std::vector<int> stalled;
  const int port = net_local_port(inst->tcp_socket);
  for (int tries = 0; static_cast<int>(stalled.size()) < clients && tries < 1000; ++tries) {
    int s = net_socket(kSockTcp);
    if (net_connect(s, lo, port, 2000) == 0) {
      stalled.push_back(s);
    } else {
      net_close(&s);
      real_sleep_ms(5);
    }
  }
  const uint64_t wait_end = monotonic_us() + 5000000;
  while (Tcp_Clients(inst) < static_cast<int>(stalled.size()) && monotonic_us() < wait_end) real_sleep_ms(5);
  const int connected = Tcp_Clients(inst);

  static char buf[70000];
  long positions = 0;
  auto drain = [&] {
    while (net_wait_readable(rx, 0) == 1) {
      if (net_recvfrom(rx, buf, sizeof buf, nullptr, nullptr) <= 0) break;
      positions += buf[0] == '{' && strstr(buf, "\"type\":\"position\"") != nullptr;
    }
  };

  std::vector<double> held;
  held.reserve(static_cast<size_t>(frames));
  for (size_t i = 0; i < all.count(); ++i) {
    proc_mutex.lock();
    const uint64_t t0 = monotonic_ns();
    process_rx(inst, all.data(i), all.size(i));
    const uint64_t t1 = monotonic_ns();
    proc_mutex.unlock();
    held.push_back(static_cast<double>(t1 - t0) / 1000.0);
    if (i % 20 == 0) drain();
    if (getenv("STALL_PROBE_TRACE") && i % 1000 == 0) {
      printf("frame %zu: TCP clients %d, hold %.0f us\n", i, Tcp_Clients(inst), (t1 - t0) / 1000.0);
    }
  }
  drain();
  std::sort(held.begin(), held.end());
  printf("stalled TCP clients connected: %d\n", connected);
  printf("frames timed: %zu\n", held.size());
  if (!held.empty()) {
    printf("proc_mutex hold per frame: worst %.0f us, p99 %.1f us, median %.1f us\n", held.back(),
           held[held.size() * 99 / 100], held[held.size() / 2]);
  }
  printf("position messages to the UDP client: %ld\n", positions);
  printf("TCP clients left in the table: %d\n", Tcp_Clients(inst));

  Stop_Instance(inst, 5000);
  for (int& s : stalled) net_close(&s);
  net_close(&rx);
  return 0;
}
