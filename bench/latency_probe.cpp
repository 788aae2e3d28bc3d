// Glove-to-client latency: the simulated glove streams frames on a
// pseudo-terminal at 500 Hz, an instance in link mode 2 reads them through
// its COM link, and a UDP client on the loopback address takes the position
// messages. For each frame the latency is the time from the glove writing
// the frame's bytes to the client receiving the next position message.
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
#include "glove_sim.h"
#include "instance_records.h"
#include "motion_records.h"
#include "net.h"
#include "pty.h"
#include "run.h"
#include "support/free_port.h"
#include "text.h"
#include "wired_device.h"

using namespace glove_sim;

namespace {

constexpr int kFrames = 10000;
constexpr double kRateHz = 500;
constexpr int kWarmFrames = 200;
constexpr uint64_t kRunLimitUs = 50000000;

int64_t Now_Ns() {
  return static_cast<int64_t>(monotonic_ns());
}

// Write times of the frames, and receive times of the position messages.
std::mutex g_mu;
std::vector<int64_t> g_writes;
std::vector<int64_t> g_positions;
std::atomic<bool> g_quit{false};
std::atomic<bool> g_counting{false};

// The wired glove on the master side of the pseudo-terminal: ticks the
// stream and writes what is pending; a write that carries a newly streamed
// frame is time-stamped just before it starts.
void Pump_Glove(int master, WIRED_DEVICE* wired) {
  uint64_t frames_seen = wired->frames_sent;
  bool frame_queued = false;
  bool host_gone = false;
  struct Stamp {
    bool* frame_queued;
    static void before_write(void* ctx) {
      Stamp* s = static_cast<Stamp*>(ctx);
      if (!*s->frame_queued) return;
      *s->frame_queued = false;
      if (g_counting) {
        std::lock_guard<std::mutex> g(g_mu);
        g_writes.push_back(Now_Ns());
      }
    }
  } stamp{&frame_queued};
  while (!g_quit) {
    wired_device_tick(wired, microtime());
    if (wired->frames_sent != frames_seen) {
      frames_seen = wired->frames_sent;
      frame_queued = true;
    }
    wired_device_serve_fd(wired, master, 1, &host_gone, Stamp::before_write, &stamp);
  }
}

void Client_Send(int sock, int port, const char* text) {
  net_sendto(sock, text, static_cast<int>(strlen(text)), net_loopback(), port);
}

// The UDP client: asks for the connection until the instance answers, then
// for position messages, and time-stamps every position message it gets.
void Run_Client(int sock, int port, std::atomic<int>* positions_seen) {
  std::vector<char> buf(70000);
  uint64_t last_ask = 0;
  while (!g_quit) {
    if (monotonic_us() - last_ask > 300000) {
      if (positions_seen->load() == 0) Client_Send(sock, port, "{\"type\":\"connect\"}");
      Client_Send(sock, port, "{\"type\":\"position\"}");
      last_ask = monotonic_us();
    }
    if (net_wait_readable(sock, 20) != 1) continue;
    const int n = net_recvfrom(sock, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr);
    const int64_t t = Now_Ns();
    if (n <= 0) continue;
    const std::string m(buf.data(), static_cast<size_t>(n));
    if (m.find("\"type\":\"position\"") == std::string::npos) continue;
    ++*positions_seen;
    if (g_counting) {
      std::lock_guard<std::mutex> g(g_mu);
      g_positions.push_back(t);
    }
  }
}

double Percentile_Us(const std::vector<int64_t>& sorted_ns, double p) {
  if (sorted_ns.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted_ns.size() - 1) + 0.5);
  if (i >= sorted_ns.size()) i = sorted_ns.size() - 1;
  return static_cast<double>(sorted_ns[i]) / 1000.0;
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

  std::thread glove_thread(Pump_Glove, master, wired.get());
  std::thread run_thread([inst] { Run_Processing(inst); });
  int sock = net_socket(kSockUdp);
  net_bind(sock, net_loopback(), 0);
  std::atomic<int> positions_seen{0};
  std::thread client_thread(Run_Client, sock, port, &positions_seen);

  // Counting starts once position messages flow and the stream has settled.
  const uint64_t end = monotonic_us() + kRunLimitUs;
  while (monotonic_us() < end && positions_seen.load() < kWarmFrames) {
    real_sleep_ms(10);
  }
  g_counting = true;
  while (monotonic_us() < end) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      if (g_writes.size() >= static_cast<size_t>(kFrames) + 1) break;
    }
    real_sleep_ms(10);
  }
  // The last frame's message is still on its way.
  real_sleep_ms(100);
  g_counting = false;

  const int stopped = Stop_Instance(inst, kStopTimeoutMs);
  if (stopped) run_thread.join();
  g_quit = true;
  client_thread.join();
  glove_thread.join();
  net_close(&sock);

  std::vector<int64_t> writes, positions;
  {
    std::lock_guard<std::mutex> g(g_mu);
    writes = g_writes;
    positions = g_positions;
  }
  if (writes.size() > static_cast<size_t>(kFrames)) writes.resize(kFrames);
  std::sort(positions.begin(), positions.end());
  std::vector<int64_t> lat;
  size_t unanswered = 0;
  for (int64_t w : writes) {
    auto it = std::lower_bound(positions.begin(), positions.end(), w);
    if (it == positions.end()) {
      ++unanswered;
      continue;
    }
    lat.push_back(*it - w);
  }
  std::sort(lat.begin(), lat.end());
  // Every record of a frame brings its own position message and the central
  // record comes first, so the first message after a write is the central
  // record's only when the previous frame's messages were all in by then.
  // Frames after an interval with fewer messages than usual may be matched
  // to a late message of the frame before.
  std::vector<size_t> per_frame;
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    per_frame.push_back(static_cast<size_t>(
        std::lower_bound(positions.begin(), positions.end(), writes[i + 1]) -
        std::lower_bound(positions.begin(), positions.end(), writes[i])));
  }
  std::vector<size_t> counts = per_frame;
  std::sort(counts.begin(), counts.end());
  const size_t usual = counts.empty() ? 0 : counts[counts.size() / 2];
  size_t short_intervals = 0;
  for (size_t c : per_frame) short_intervals += c < usual ? 1 : 0;

  print_c(stdout, "frames %zu (rate %.0f Hz), position messages %zu, unanswered %zu, dropped by glove %llu\n",
          writes.size(), kRateHz, positions.size(), unanswered,
          static_cast<unsigned long long>(wired->frames_dropped));
  print_c(stdout, "position messages per frame %zu; intervals with fewer %zu\n", usual, short_intervals);
  if (!lat.empty()) {
    print_c(stdout, "first message after the write, us: p50 %.1f  p99 %.1f  max %.1f\n",
            Percentile_Us(lat, 0.50), Percentile_Us(lat, 0.99),
            static_cast<double>(lat.back()) / 1000.0);
  }
  // Matched by count instead: with the same number of messages for every
  // frame and none lost, frame i's central record brings message
  // base + usual * i. Shown only when that holds up (no message before its
  // frame's write, none missing at the end).
  bool matched = usual > 0 && !writes.empty();
  std::vector<int64_t> lat_matched;
  if (matched) {
    const size_t base = static_cast<size_t>(
        std::lower_bound(positions.begin(), positions.end(), writes[0]) - positions.begin());
    for (size_t i = 0; i < writes.size() && matched; ++i) {
      const size_t k = base + usual * i;
      if (k >= positions.size() || positions[k] < writes[i]) {
        matched = false;
        break;
      }
      lat_matched.push_back(positions[k] - writes[i]);
    }
  }
  if (matched) {
    std::sort(lat_matched.begin(), lat_matched.end());
    print_c(stdout, "central record's message, us: p50 %.1f  p99 %.1f  max %.1f\n",
            Percentile_Us(lat_matched, 0.50), Percentile_Us(lat_matched, 0.99),
            static_cast<double>(lat_matched.back()) / 1000.0);
  } else {
    print_c(stdout, "central record's message: not matched by count (messages lost or uneven)\n");
  }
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
