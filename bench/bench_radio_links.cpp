// The radio link's rate with one of its two connector links unreachable.
// Link 0 reaches a scripted connector that answers every exchange at once
// for a connected glove; link 1 points at a connector whose accept queue is
// full, so a connect to it hangs until its time-out. The instance runs its
// radio loop on a thread; each iteration is one second of real time, and the
// counter is the exchanges link 0 answered per second. Its floor is the same
// run without the second link (argument 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "radio_link.h"
#include "run.h"
#include "runtime/fake_connector.h"
#include "text.h"

namespace {

const uint8_t kMac[6] = {0x10, 0x00, 0x00, 0xee, 0xff, 0xc0};

void BM_Radio_Live_Link_Beside_A_Dead_One(benchmark::State& state) {
  const bool dead_link = state.range(0) != 0;
  Fake_Connector fake;
  std::atomic<int64_t> answered{0};
  const std::string answer_hex = Fake_Connector::Hex(Fake_Connector::Answer_Frame(kMac, ""));
  fake.On_Tcp([&](int, const std::string& line) -> std::vector<std::string> {
    if (line.find("\"mml_req\"") != std::string::npos) {
      return {Fake_Connector::Line("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|OK\"}")};
    }
    const size_t at = line.find("\"seq\":");
    if (line.find("\"req_data\"") == std::string::npos || at == std::string::npos) return {};
    ++answered;
    const std::string seq = line.substr(at + 6, line.find(',', at) - at - 6);
    return {Fake_Connector::Line("{\"type\":\"send_data\",\"dev\":0,\"seq\":" + seq + ",\"binary\":\"" + answer_hex +
                                 "\"}")};
  });
  // A connector that takes no more connections: its queue holds one.
  int full = net_socket(kSockTcp);
  net_bind(full, net_loopback(), 0);
  net_listen(full, 0);
  int queued = net_socket(kSockTcp);
  net_connect(queued, net_loopback(), net_local_port(full), 1000);

  auto motion = std::make_unique<MOTION_DATA>();
  INSTANCE_DATA* inst = motion->instance;
  char a0[] = "bench", a1[] = "/right", a2[] = "/daemon=2";
  char* argv[] = {a0, a1, a2};
  Load_Config(3, argv, inst);
  inst->links[0].ip = net_loopback();
  inst->links[0].port = fake.Port();
  inst->links[1].ip = net_loopback();
  inst->links[1].port = net_local_port(full);
  inst->link_count = dead_link ? 2 : 1;
  memcpy(inst->mac, kMac, sizeof kMac);
  copy_text(inst->mac_text, "c0:ff:ee:00:00:10");
  inst->connect_request = 1;
  std::thread loop([&] { Run_RF_Link(inst); });
  // Connected and running before the count starts.
  real_sleep_ms(1000);

  int64_t seconds = 0;
  const int64_t start = answered.load();
  for (auto _ : state) {
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      inst->last_client_time = wall_seconds();
    }
    real_sleep_ms(1000);
    ++seconds;
  }
  state.counters["exchanges_per_s"] =
      static_cast<double>(answered.load() - start) / static_cast<double>(seconds > 0 ? seconds : 1);

  Stop_Instance(inst, 5000);
  loop.join();
  for (int k = 0; k < kMaxLinks; ++k) Close_Link_Sockets(inst, k, 0);
  net_close(&queued);
  net_close(&full);
}
BENCHMARK(BM_Radio_Live_Link_Beside_A_Dead_One)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
