// Glove-to-client latency: the simulated glove streams frames on a
// pseudo-terminal at 500 Hz, an instance in link mode 2 reads them through
// its COM link, and a UDP client on the loopback address takes the position
// messages. For each frame the latency is the time from the glove writing
// the frame's bytes to the client receiving the next position message.
//
// In the same run the probe measures its floor: the same hops without the
// program (a frame's bytes written on a pseudo-terminal at the same rate,
// read on the other side through the serial port seam, a datagram of a
// position message's size sent to a UDP client on loopback), so the ratio
// of the two holds on a busy machine.
//
// Every record of a frame brings its own position message, and nothing in
// a message says which frame's record it was, so the figure is the first
// message after the write, whichever record it came from.
//
// The measurement uses the steady clock: the system's microsecond clock moves
// in 1 ms steps, too coarse for this.
#include <unistd.h>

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
#include "glove_device.h"
#include "glove_pump.h"
#include "glove_sim.h"
#include "instance_records.h"
#include "motion_records.h"
#include "net.h"
#include "pty.h"
#include "run.h"
#include "serial.h"
#include "bench_support.h"
#include "support/free_port.h"
#include "text.h"
#include "wired_device.h"

using namespace glove_sim;

namespace {

constexpr int kFrames = 10000;
constexpr double kRateHz = 500;
constexpr int kWarmFrames = 200;
constexpr uint64_t kRunLimitUs = 50000000;

// Floor frames, half before and half after the program's run, so that a
// machine that gets busier or quieter meanwhile weighs on both alike.
constexpr int kFloorFrames = 2500;
// Sizes for the floor before the program has shown its own: a glove frame
// of ten blocks and a position message, about.
constexpr size_t kFrameBytesGuess = 290;
constexpr size_t kMessageBytesGuess = 2400;

// Write times of the frames, and receive times of the position messages.
PROBE_STAMPS g_stamps;
std::atomic<bool> g_quit{false};

void Stamp_Write() { g_stamps.Write(Now_Ns()); }

// The floor: frame_bytes written on a pseudo-terminal every 1 / kRateHz s;
// a reader takes what the port has (as the COM link's reader does) and
// sends message_bytes to a UDP client, which time-stamps the datagram.
std::vector<int64_t> Measure_Floor(size_t frame_bytes, size_t message_bytes, size_t* unanswered) {
  int master = -1;
  char slave[128] = {};
  if (pty_open(&master, slave, sizeof slave) != 0) return {};
  int port_fd = -1;
  if (serial_open(slave, 2000000, &port_fd) != kSerialOk) {
    pty_close(&master);
    return {};
  }
  int client = net_socket(kSockUdp);
  int sender = net_socket(kSockUdp);
  net_bind(client, net_loopback(), 0);
  net_bind(sender, net_loopback(), 0);
  const int client_port = net_local_port(client);
  std::atomic<bool> quit{false};
  std::vector<int64_t> writes, receipts;
  writes.reserve(kFloorFrames);
  receipts.reserve(kFloorFrames);

  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    std::vector<char> msg(message_bytes, 'x');
    while (!quit) {
      const int n = serial_read(port_fd, buf.data(), static_cast<int>(buf.size()), 15);
      if (n > 0) net_sendto(sender, msg.data(), static_cast<int>(msg.size()), net_loopback(), client_port);
    }
  });
  std::thread receiver(Stamp_Datagrams, client, &quit, &receipts);
  const std::vector<uint8_t> frame(frame_bytes, 0x5a);
  Paced_Sends(kFloorFrames, kRateHz, &writes,
              [&] { return write(master, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size()); });
  real_sleep_ms(100);
  quit = true;
  reader.join();
  receiver.join();
  net_close(&client);
  net_close(&sender);
  serial_close(&port_fd);
  pty_close(&master);
  size_t missed = 0;
  std::vector<int64_t> lat = Latencies(writes, receipts, &missed);
  *unanswered += missed;
  return lat;
}

}  // namespace

int main() {
  const int port = Free_Port();
  int master = -1;
  char slave[128] = {};
  if (port <= 0 || pty_open(&master, slave, sizeof slave) != 0) {
    fprintf(stderr, "latency_probe: no free port or pseudo-terminal\n");
    return 1;
  }
  pty_set_nonblocking(master);

  auto sim = std::make_unique<GLOVE_SIM>();
  auto glove = std::make_unique<GLOVE_DEVICE>();
  auto wired = std::make_unique<WIRED_DEVICE>();
  GLOVE_CONFIG gc;  // a right hand
  glove_sim_init(sim.get(), gc, nullptr);
  glove_device_init(glove.get(), sim.get());
  glove->keep_log = 0;
  WIRED_CONFIG wc;
  wc.rate_hz = kRateHz;
  wired_device_init(wired.get(), glove.get(), wc, microtime());

  auto motion = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = motion->instance;
  std::vector<std::string> args = {"latency_probe", "/caddr=127.0.0.1",
                                   "/cport=" + std::to_string(port), "/name=probe",
                                   "/com=" + std::string(slave), "/daemon=1", "/right"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  if (!Load_Config(static_cast<int>(argv.size()), argv.data(), inst)) {
    fprintf(stderr, "latency_probe: configuration refused\n");
    pty_close(&master);
    return 1;
  }
  FILE* log = tmpfile();
  inst->log_stream = log;

  GLOVE_PUMP pump;
  pump.master = master;
  pump.wired = wired.get();
  pump.frame_write = Stamp_Write;
  size_t floor_unanswered = 0;
  std::vector<int64_t> floor = Measure_Floor(kFrameBytesGuess, kMessageBytesGuess, &floor_unanswered);
  std::thread glove_thread(Pump_Glove, &pump);
  std::thread run_thread([inst] { Run_Processing(inst); });
  int sock = net_socket(kSockUdp);
  net_bind(sock, net_loopback(), 0);
  std::atomic<uint64_t> positions_seen{0};
  std::thread client_thread(Run_Setup_Position_Client, sock, port, &g_quit, &positions_seen, std::vector<std::string>{},
                            [](int64_t t, int bytes) { g_stamps.Position(t, bytes); });

  // Counting starts once position messages flow and the stream has settled.
  const uint64_t end = monotonic_us() + kRunLimitUs;
  while (monotonic_us() < end && positions_seen.load() < kWarmFrames) {
    real_sleep_ms(10);
  }
  g_stamps.Count(kFrames, end);

  const int stopped = Stop_Instance(inst, kStopTimeoutMs);
  if (stopped) run_thread.join();
  g_quit = true;
  pump.quit = true;
  client_thread.join();
  glove_thread.join();
  net_close(&sock);

  std::vector<int64_t> writes, positions;
  g_stamps.Take(static_cast<size_t>(kFrames), &writes, &positions);
  size_t unanswered = 0;
  const std::vector<int64_t> lat = Latencies(writes, positions, &unanswered);
  const uint64_t blocks = pump.blocks.load();
  const uint64_t frames = pump.frames.load();
  print_c(stdout, "frames %zu (rate %.0f Hz), position messages %zu, unanswered %zu, dropped by glove %llu\n",
          writes.size(), kRateHz, positions.size(), unanswered,
          static_cast<unsigned long long>(wired->frames_dropped));
  if (frames > 0) {
    print_c(stdout, "blocks per frame %.2f (each brings a position message)\n",
            static_cast<double>(blocks) / static_cast<double>(frames));
  }

  // The floor, with this glove's frame and message sizes.
  const size_t frame_bytes =
      frames > 0 ? static_cast<size_t>(wired->block_bytes_sent / frames) : 300;
  const size_t message_bytes = g_stamps.message_bytes.load() > 0 ? static_cast<size_t>(g_stamps.message_bytes.load()) : 3000;
  const std::vector<int64_t> after = Measure_Floor(frame_bytes, message_bytes, &floor_unanswered);
  floor.insert(floor.end(), after.begin(), after.end());
  std::sort(floor.begin(), floor.end());
  if (!lat.empty()) {
    print_c(stdout, "program: first message after the write, us: p50 %.1f  p99 %.1f  max %.1f\n",
            Percentile_Us(lat, 0.50), Percentile_Us(lat, 0.99), static_cast<double>(lat.back()) / 1000.0);
  }
  if (!floor.empty()) {
    print_c(stdout,
            "floor (%zu frames, then of %zu bytes with datagrams of %zu bytes; unanswered %zu): us: p50 %.1f  "
            "p99 %.1f  max %.1f\n",
            floor.size(), frame_bytes, message_bytes, floor_unanswered, Percentile_Us(floor, 0.50),
            Percentile_Us(floor, 0.99), static_cast<double>(floor.back()) / 1000.0);
  }
  Print_Floor_Ratio(lat, floor);
  fflush(stdout);

  pty_close(&master);
  if (!stopped) {
    // A thread of the instance may still use its records: leave them.
    fprintf(stderr, "latency_probe: the instance did not stop\n");
    run_thread.detach();
    (void)motion.release();
    return 1;
  }
  fclose(log);
  return writes.size() == static_cast<size_t>(kFrames) && !lat.empty() ? 0 : 1;
}
