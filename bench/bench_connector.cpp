// The connector's speed: a request's round trip through the service, the
// request pipe and the device session against the simulated radio dongle
// (no latency of its own), beside a bare loopback UDP round trip measured in
// the same run and interleaved with it; a glove's exchanges beside TCP
// clients that never read their answers; and the request pipe's record
// throughput.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "device_slots.h"
#include "ftdi.h"
#include "ftdi_sim.h"
#include "net.h"
#include "pipe.h"
#include "radio_dongle.h"
#include "service.h"
#include "slot_threads.h"
#include "support/eventually.h"
#include "support/free_port.h"

namespace {

// Microseconds of one request and its answer; -1 when none came.
double round_trip(int sock, int port, const std::string& request, char* buf, int cap) {
  const uint64_t t0 = monotonic_ns();
  net_sendto(sock, request.data(), static_cast<int>(request.size()), net_loopback(), port);
  if (net_wait_readable(sock, 2000) != 1) return -1;
  if (net_recvfrom(sock, buf, cap, nullptr, nullptr) <= 0) return -1;
  return static_cast<double>(monotonic_ns() - t0) / 1000.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The service on a free port with the simulated dongle in slot 0 and one
// glove in range; false when it did not come up.
bool Start_Connector_With_Glove(int* port) {
  ignore_broken_pipe();
  Init_Device_Slots();
  ftdev_use_sim(true);
  ftdi_sim_clear();
  static glove_sim::RADIO_DONGLE dongle;
  glove_sim::radio_dongle_init(&dongle, glove_sim::DONGLE_CONFIG{}, microtime());
  glove_sim::GLOVE_CONFIG gc;
  glove_sim::radio_dongle_add_glove(&dongle, gc, "QX5_R", -50);
  glove_sim::radio_dongle_attach_ftdi(&dongle, "QX5 RF module");
  *port = Free_Port();
  return Start_Connector_Service(net_loopback(), *port) == 0 && Attach_FTDI_Device(0) == 0 &&
         Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000);
}

void Stop_Connector_With_Glove() {
  Close_Slot(0);
  Eventually([] { return Slot_Threads_Running() == 0; }, 10000);
  Stop_Connector_Service();
  ftdi_sim_clear();
}

// A UDP client of the service, connected to the glove: returns its socket.
int Glove_Client(int port, char* buf, int cap) {
  int client = net_socket(kSockUdp);
  net_bind(client, net_loopback(), 0);
  round_trip(client, port, "{\"type\":\"mml_req\",\"txt\":\"CONNECT C0:FF:EE:00:00:02\"}", buf, cap);
  return client;
}

const std::string kRadioExchange("\0\0\0\0\x17", 5);

void BM_ServiceRoundTrip(benchmark::State& state) {
  int port = 0;
  if (!Start_Connector_With_Glove(&port)) {
    state.SkipWithError("connector did not start");
    return;
  }
  // The floor: an echo on another loopback socket.
  int echo = net_socket(kSockUdp);
  net_bind(echo, net_loopback(), 0);
  const int echo_port = net_local_port(echo);
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    char b[2048];
    while (!stop.load()) {
      if (net_wait_readable(echo, 100) != 1) continue;
      uint32_t ip = 0;
      uint16_t p = 0;
      const int n = net_recvfrom(echo, b, sizeof b, &ip, &p);
      if (n > 0) net_sendto(echo, b, n, ip, p);
    }
  });
  static char buf[70000];
  int client = Glove_Client(port, buf, sizeof buf);
  std::vector<double> service, floor;
  for (auto _ : state) {
    const double f = round_trip(client, echo_port, kRadioExchange, buf, sizeof buf);
    const double s = round_trip(client, port, kRadioExchange, buf, sizeof buf);
    if (s < 0 || f < 0) {
      state.SkipWithError("no answer");
      break;
    }
    floor.push_back(f);
    service.push_back(s);
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(service.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(service, 0.5);
  state.counters["p99_us"] = percentile(service, 0.99);
  state.counters["floor_p50_us"] = percentile(floor, 0.5);
  state.counters["floor_p99_us"] = percentile(floor, 0.99);
  state.counters["p50_over_floor"] = percentile(service, 0.5) / std::max(percentile(floor, 0.5), 1e-9);
  stop = true;
  echo_thread.join();
  net_close(&client);
  net_close(&echo);
  Stop_Connector_With_Glove();
}
BENCHMARK(BM_ServiceRoundTrip)->UseRealTime()->Iterations(5000);

// A glove's radio exchanges beside TCP clients that send command lines to
// the same dongle and never read their answers (arg: how many). Exchanges
// that get no answer within 2 s count as lost.
void BM_GloveBesideStalledTcpClients(benchmark::State& state) {
  int port = 0;
  if (!Start_Connector_With_Glove(&port)) {
    state.SkipWithError("connector did not start");
    return;
  }
  static char buf[70000];
  int client = Glove_Client(port, buf, sizeof buf);
  std::atomic<bool> stop{false};
  std::vector<int> stalled;
  std::vector<std::thread> senders;
  for (int i = 0; i < state.range(0); ++i) {
    int s = net_socket(kSockTcp);
    // A small window, so the connector's answers back up quickly.
    const int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (net_connect(s, net_loopback(), port, 2000) != 0) {
      state.SkipWithError("no TCP connection");
      return;
    }
    stalled.push_back(s);
  }
  for (int s : stalled) {
    senders.emplace_back([s, &stop] {
      std::string lines;
      for (int k = 0; k < 200; ++k) lines += "0 AT\n";
      while (!stop.load()) {
        if (net_send_all(s, lines.data(), static_cast<int>(lines.size()), 100) < 0) real_sleep_ms(10);
      }
    });
  }
  real_sleep_ms(500);  // the stalled clients' answers back up
  int64_t answered = 0, lost = 0;
  for (auto _ : state) {
    if (round_trip(client, port, kRadioExchange, buf, sizeof buf) < 0) {
      ++lost;
    } else {
      ++answered;
    }
  }
  state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(lost);
  stop = true;
  for (int s : stalled) net_shutdown(s);
  for (std::thread& t : senders) t.join();
  for (int& s : stalled) net_close(&s);
  net_close(&client);
  Stop_Connector_With_Glove();
}
BENCHMARK(BM_GloveBesideStalledTcpClients)->Arg(0)->Arg(4)->UseRealTime()->MinTime(3.0);

// Records of a radio exchange's size from one writer to the slot's reader.
void BM_PipeRecords(benchmark::State& state) {
  ignore_broken_pipe();
  Init_Device_Slots();
  Open_Slot_Pipe(1);
  Set_Slot_Kind(1, kKindRadio);
  const int size = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::vector<uint8_t> payload(static_cast<size_t>(size), 0x5A);
  std::thread writer([&] {
    while (!stop.load()) Write_Slot_Pipe(1, -1, 1, 1, payload.data(), size);
  });
  std::vector<uint8_t> buf(kPipeReadBuffer);
  int32_t seq = 0, address = 0;
  uint32_t port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Read_Pipe_Message(device_slots[1].pipe_read, &seq, &address, &port, buf.data()));
  }
  stop = true;
  // The writer may wait on a full pipe: ending the slot releases it.
  Close_Slot_Pipe(1);
  writer.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["needed_per_s"] = 32 * 200;
  Init_Device_Slots();
}
BENCHMARK(BM_PipeRecords)->Arg(16)->Arg(300)->UseRealTime();

}  // namespace
