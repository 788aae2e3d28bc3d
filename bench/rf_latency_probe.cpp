// Glove-to-client latency through the connector, link mode 0: the simulated
// radio dongle (one right glove in range) sits behind the simulated FTDI bus,
// the connector's service and slot thread serve it on loopback, an instance
// runs the radio link against that service, and a UDP client takes the
// position messages. In this mode the dongle hands the glove's frame over
// when the instance asks for it, so a frame's time is when the connector
// takes the dongle's answer block; the latency is from there to the client
// receiving the next position message (connector slot thread, TCP line to
// the instance, frame decoder and pipeline, UDP datagram).
//
// In the same run the probe measures its floor: the same hops without the
// programs (a hexadecimal line of the frame's size over a loopback TCP
// connection, read there and answered with a datagram of a position
// message's size to a UDP client).
//
//   rf_latency_probe [--frames N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "device_slots.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "numtext.h"
#include "pipe.h"
#include "discovery.h"
#include "ftdi.h"
#include "ftdi_sim.h"
#include "radio_dongle.h"
#include "run.h"
#include "service.h"
#include "slot_threads.h"
#include "bench_support.h"
#include "support/free_port.h"
#include "text.h"

using namespace glove_sim;

namespace {

constexpr int kWarmPositions = 200;
constexpr uint64_t kRunLimitUs = 120000000;
constexpr int kFloorFrames = 2000;
constexpr double kFloorRateHz = 150;

PROBE_STAMPS g_stamps;
std::atomic<bool> g_quit{false};
std::atomic<int> g_frame_bytes{0};

// The dongle behind the simulated FTDI bus; the connector's read of an
// answer block (a frame) is time-stamped.
struct STAMPED_DONGLE {
  RADIO_DONGLE dongle;
  std::mutex mu;
  bool frame_due = false;
};

int Dongle_Write(void* ctx, const uint8_t* data, int n) {
  auto* d = static_cast<STAMPED_DONGLE*>(ctx);
  std::lock_guard<std::mutex> g(d->mu);
  const uint64_t before = d->dongle.rb_exchanges;
  radio_dongle_input(&d->dongle, data, static_cast<size_t>(n), microtime());
  if (d->dongle.rb_exchanges != before) d->frame_due = true;
  return n;
}

int Dongle_Take(void* ctx, uint8_t* buf, int cap) {
  auto* d = static_cast<STAMPED_DONGLE*>(ctx);
  std::lock_guard<std::mutex> g(d->mu);
  const size_t n = radio_dongle_take(&d->dongle, buf, static_cast<size_t>(cap));
  if (n > 0 && d->frame_due) {
    d->frame_due = false;
    g_frame_bytes = static_cast<int>(n);
    g_stamps.Write(Now_Ns());
  }
  return static_cast<int>(n);
}

// The floor: a TCP line of the frame's size, then a datagram.
std::vector<int64_t> Measure_Floor(size_t frame_bytes, size_t message_bytes, size_t* unanswered) {
  const int tcp_port = Free_Port();
  int listener = net_socket(kSockTcp);
  net_set_reuse(listener);
  net_bind(listener, net_loopback(), tcp_port);
  net_listen(listener, 1);
  int line_out = net_socket(kSockTcp);
  net_connect(line_out, net_loopback(), tcp_port, 1000);
  int line_in = net_accept(listener, nullptr, nullptr);
  int client = net_socket(kSockUdp);
  int sender = net_socket(kSockUdp);
  net_bind(client, net_loopback(), 0);
  net_bind(sender, net_loopback(), 0);
  const int client_port = net_local_port(client);
  std::atomic<bool> quit{false};
  std::vector<int64_t> writes, receipts;

  std::thread relay([&] {
    std::vector<char> buf(70000);
    std::vector<char> msg(message_bytes, 'x');
    while (!quit) {
      if (net_wait_readable(line_in, 20) != 1) continue;
      const int n = net_recv(line_in, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (memchr(buf.data(), '\n', static_cast<size_t>(n))) {
        net_sendto(sender, msg.data(), static_cast<int>(msg.size()), net_loopback(), client_port);
      }
    }
  });
  std::thread receiver(Stamp_Datagrams, client, &quit, &receipts);
  std::string line = "{\"type\":\"send_data\",\"dev\":0,\"seq\":1,\"binary\":\"" + std::string(2 * frame_bytes, 'a') +
                     std::string("\"}\0\r\n", 5);
  Paced_Sends(kFloorFrames, kFloorRateHz, &writes,
              [&] { return net_send_all(line_out, line.data(), static_cast<int>(line.size()), 1000) >= 0; });
  real_sleep_ms(100);
  quit = true;
  relay.join();
  receiver.join();
  for (int* s : {&client, &sender, &line_in, &line_out, &listener}) net_close(s);
  return Latencies(writes, receipts, unanswered);
}

}  // namespace

int main(int argc, char** argv) {
  int32_t frames = 3000;
  const int usage = Probe_Options(argc, argv, "usage: rf_latency_probe [--frames N]\n",
                                  [&](const char* option, const char* value) {
                                    return strcmp(option, "--frames") == 0 &&
                                           read_leading_int(value, &frames) == kNumOk && frames > 0;
                                  });
  if (usage >= 0) return usage;
  ignore_broken_pipe();
  const int sport = Free_Port();
  const int cport = Free_Port();
  if (sport <= 0 || cport <= 0) {
    fprintf(stderr, "rf_latency_probe: no free port\n");
    return 1;
  }
  auto dongle = std::make_unique<STAMPED_DONGLE>();
  radio_dongle_init(&dongle->dongle, DONGLE_CONFIG{}, microtime());
  GLOVE_CONFIG gc;  // a right hand
  gc.mac[5] = 0x10;
  radio_dongle_add_glove(&dongle->dongle, gc, "QX5_R0", -50);
  debug_level = 0;
  Init_Device_Slots();
  ftdev_use_sim(true);
  ftdi_sim_clear();
  FTDI_SIM_PEER peer;
  peer.ctx = dongle.get();
  peer.on_write = Dongle_Write;
  peer.take = Dongle_Take;
  if (ftdi_sim_add(kRadioDescription, peer) != 0 || Start_Connector_Service(net_loopback(), sport) != 0 ||
      Attach_FTDI_Device(0) < 0) {
    fprintf(stderr, "rf_latency_probe: the connector did not start\n");
    return 1;
  }

  auto motion = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = motion->instance;
  std::vector<std::string> args = {"rf_latency_probe", "/right", "/daemon=1", "/caddr=127.0.0.1",
                                   "/cport=" + std::to_string(cport), "/saddr=127.0.0.1",
                                   "/sport=" + std::to_string(sport)};
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  if (!Load_Config(static_cast<int>(av.size()), av.data(), inst)) return 1;
  FILE* log = tmpfile();
  inst->log_stream = log;
  std::thread run_thread([inst] { Run_Processing(inst); });
  int sock = net_socket(kSockUdp);
  net_bind(sock, net_loopback(), 0);
  std::atomic<uint64_t> seen{0};
  std::thread client_thread(Run_Setup_Position_Client, sock, cport, &g_quit, &seen, std::vector<std::string>{},
                            [](int64_t t, int bytes) { g_stamps.Position(t, bytes); });

  const uint64_t end = monotonic_us() + kRunLimitUs;
  while (monotonic_us() < end && seen.load() < kWarmPositions) real_sleep_ms(10);
  const int64_t t0 = Now_Ns();
  g_stamps.Count(static_cast<size_t>(frames), end);
  const double seconds = static_cast<double>(Now_Ns() - t0) / 1e9;

  const int stopped = Stop_Instance(inst, kStopTimeoutMs);
  if (stopped) run_thread.join();
  int timeout_ms;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    timeout_ms = inst->rf_timeout_ms;
  }
  g_quit = true;
  client_thread.join();
  for (int i = 0; i < kDeviceSlots; ++i) Close_Slot(i);
  Stop_Connector_Service();
  net_close(&sock);

  std::vector<int64_t> writes, positions;
  g_stamps.Take(static_cast<size_t>(frames), &writes, &positions);
  size_t unanswered = 0;
  const std::vector<int64_t> lat = Latencies(writes, positions, &unanswered);
  print_c(stdout, "frames %zu in %.1f s (%.0f Hz), position messages %zu, unanswered %zu, answer time-out %d ms\n",
          writes.size(), seconds, static_cast<double>(writes.size()) / seconds, positions.size(), unanswered,
          timeout_ms);
  size_t floor_unanswered = 0;
  const size_t frame_bytes = g_frame_bytes.load() > 0 ? static_cast<size_t>(g_frame_bytes.load()) : 200;
  const size_t message_bytes = g_stamps.message_bytes.load() > 0 ? static_cast<size_t>(g_stamps.message_bytes.load()) : 3000;
  const std::vector<int64_t> floor = Measure_Floor(frame_bytes, message_bytes, &floor_unanswered);
  if (!lat.empty()) {
    print_c(stdout, "through the connector, us: p50 %.1f  p99 %.1f  max %.1f\n", Percentile_Us(lat, 0.5),
            Percentile_Us(lat, 0.99), static_cast<double>(lat.back()) / 1000.0);
  }
  if (!floor.empty()) {
    print_c(stdout, "floor (%zu frames of %zu bytes, datagrams of %zu bytes; unanswered %zu), us: p50 %.1f  p99 %.1f\n",
            floor.size(), frame_bytes, message_bytes, floor_unanswered, Percentile_Us(floor, 0.5),
            Percentile_Us(floor, 0.99));
  }
  Print_Floor_Ratio(lat, floor);
  fflush(stdout);
  if (!stopped) {
    run_thread.detach();
    (void)motion.release();
    return 1;
  }
  fclose(log);
  return lat.empty() ? 1 : 0;
}
