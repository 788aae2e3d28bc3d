// Sending one message to the UDP clients of an instance: a 3 KB message (a
// raw_data or position message of the usual size) to 1, 8 and 32 clients on
// loopback. The clients' queues are emptied outside the timed part, so
// every send finds room.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "client_commands.h"
#include "client_service.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"

namespace {

void BM_Send_To_Clients_UDP(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto md = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = md->instance;
  const uint32_t lo = net_loopback();
  if (CreateAndBind(lo, 0, &inst->udp_socket, kSockUdp) != 0) {
    state.SkipWithError("no UDP socket");
    return;
  }
  std::vector<int> peers;
  for (int i = 0; i < clients; ++i) {
    int s = net_socket(kSockUdp);
    net_bind(s, lo, 0);
    peers.push_back(s);
    int index = Add_Client(inst, inst->udp_socket, lo, net_local_port(s));
    inst->clients[index].flags = kClientCommand;
  }
  std::string message = "{\"type\":\"position\",\"data\":\"" + std::string(3000, 'q') + "\"}";
  std::vector<char> sink(8192);

  int64_t received = 0;
  for (auto _ : state) {
    Send_To_Clients(inst, message.c_str(), kClientCommand);
    state.PauseTiming();
    for (int s : peers) {
      while (net_recvfrom(s, sink.data(), static_cast<int>(sink.size()), nullptr, nullptr) > 0) ++received;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * clients);
  state.SetBytesProcessed(state.iterations() * clients * static_cast<int64_t>(message.size()));
  state.counters["delivered"] = benchmark::Counter(
      static_cast<double>(received) / static_cast<double>(state.iterations() * clients));
  state.SetLabel(std::to_string(message.size()) + " bytes");
  for (int& s : peers) net_close(&s);
  net_close(&inst->udp_socket);
}
BENCHMARK(BM_Send_To_Clients_UDP)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// Dispatch of one client command under proc_mutex, as a client thread runs
// it: a position request (flags only), a vibration command (parsed into a
// slot) and a wrist orientation (numbers into the motion model). The
// instance has no socket to answer on, so only the dispatch is timed.
void BM_Process_Client_JSON(benchmark::State& state, const char* line) {
  auto md = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = md->instance;
  inst->daemon = 1;
  inst->hand_sign = 1;
  int index = Add_Client(inst, inst->udp_socket, net_loopback(), 40000);
  for (auto _ : state) {
    proc_mutex.lock();
    Process_Client_JSON(inst, index, line);
    proc_mutex.unlock();
  }
}
BENCHMARK_CAPTURE(BM_Process_Client_JSON, position, "{\"type\":\"position\"}");
BENCHMARK_CAPTURE(BM_Process_Client_JSON, vibration,
                  "{\"dst\":\"rh\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":300,\"str\":3,\"code\":\"0\"}}");
BENCHMARK_CAPTURE(BM_Process_Client_JSON, wrist_quat,
                  "{\"type\":\"wrist_quat\",\"data\":\"0.9,0.1,0.2,0.3,0.05\"}");

}  // namespace
