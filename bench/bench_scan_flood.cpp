// A radio glove's positions a second while clients flood its instance with
// scans. The simulated dongle (one right glove in range) on a
// pseudo-terminal, connector_host serving it, and the processing program on
// the radio link run as processes of their own; a UDP client counts the
// position messages. The arguments are how many UDP and TCP clients send
// the instance scans back to back (support/scan_flood.h) for the whole run:
// one UDP client, three TCP clients, or both; with none, the floor: the
// glove's own rate on this machine. Each iteration is one second of real time; the counters are the
// positions a second, the scans sent a second and the connector's answers
// the flooders received a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "clock.h"
#include "net.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/scan_flood.h"

namespace {

constexpr uint64_t kStartLimitUs = 60000000;
constexpr uint64_t kWarmPositions = 100;

void BM_Radio_Positions_During_A_Scan_Flood(benchmark::State& state) {
  const int udp_flooders = static_cast<int>(state.range(0));
  const int tcp_flooders = static_cast<int>(state.range(1));
  TempDir dir("qx5_scan_flood");
  const std::string d = dir.Slash();
  const std::string dongle = d + "dongle";
  const int sport = Free_Port();
  const int cport = Free_Port();
  Logged_Child sim(GLOVE_SIM_BIN, {"dongle", "--link", dongle, "--gloves", "1"}, d + "dongle.log");
  struct stat st {};
  const uint64_t linked = monotonic_us() + 5000000;
  while (lstat(dongle.c_str(), &st) != 0 && monotonic_us() < linked) real_sleep_ms(10);
  Logged_Child host(CONNECTOR_HOST_BIN, {std::to_string(sport), dongle}, d + "connector.log");
  Logged_Child proc(QX5_PROCESSING_PROGRAM,
                    {"/right", "/saddr=127.0.0.1", "/sport=" + std::to_string(sport), "/cport=" + std::to_string(cport)},
                    d + "processing.log");

  std::atomic<bool> quit{false};
  std::atomic<uint64_t> positions{0};
  int sock = net_socket(kSockUdp);
  net_bind(sock, net_loopback(), 0);
  std::thread counter(Run_Position_Client, sock, cport, &quit, &positions);
  const uint64_t started = monotonic_us() + kStartLimitUs;
  while (positions.load() < kWarmPositions && monotonic_us() < started) real_sleep_ms(50);
  if (positions.load() < kWarmPositions) {
    state.SkipWithError(("no positions; logs in " + d).c_str());
  } else {
    std::unique_ptr<Scan_Flood> flood;
    if (udp_flooders + tcp_flooders > 0) flood = std::make_unique<Scan_Flood>(cport, udp_flooders, tcp_flooders);
    // The flood under way before the count starts.
    real_sleep_ms(1000);
    const uint64_t p0 = positions.load();
    const uint64_t s0 = flood ? flood->Sent() : 0;
    const uint64_t f0 = flood ? flood->Forwarded() : 0;
    const uint64_t t0 = monotonic_us();
    for (auto _ : state) real_sleep_ms(1000);
    const double seconds = static_cast<double>(monotonic_us() - t0) / 1e6;
    state.counters["positions_per_s"] = static_cast<double>(positions.load() - p0) / seconds;
    state.counters["scans_per_s"] = flood ? static_cast<double>(flood->Sent() - s0) / seconds : 0;
    state.counters["connector_answers_per_s"] = flood ? static_cast<double>(flood->Forwarded() - f0) / seconds : 0;
  }
  quit = true;
  counter.join();
  net_close(&sock);
}

BENCHMARK(BM_Radio_Positions_During_A_Scan_Flood)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
