// CPU of one connector serving many radio gloves: N simulated dongles (one
// glove each) on pseudo-terminals, the connector's service and slot threads
// on them in a process of their own (connector_host), N processing programs
// in link mode 0 each reaching its glove through its own dongle's slot, and
// a UDP client for each. Once every client receives positions, the
// connector process's CPU time (user + system, from /proc/<pid>/stat) is
// taken over a fixed count of position messages per client.
//
//   connector_scale [--gloves N] [--messages M] [--instances]
//
// --instances runs the connector program itself (no console, no display)
// with an in-process instance ("/prc=") for each client instead of the
// processing programs; its dongles are found as USB serial devices of a
// fake sysfs tree whose device names lead to the pseudo-terminals. An
// instance is told only the connector's address and port, so it reaches
// gloves through the connector's first two radio slots: two dongles, each
// hearing half of the gloves (at most 8 each), and each client names its
// glove to its instance ("configure" hand and mac) before asking for it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "clock.h"
#include "net.h"
#include "numtext.h"
#include "support/child_process.h"
#include "support/fake_sysfs.h"
#include "support/files.h"
#include "support/free_port.h"
#include "text.h"

namespace {

constexpr uint64_t kStartLimitUs = 90000000;
constexpr uint64_t kRunLimitUs = 300000000;
constexpr uint64_t kWarmMessages = 100;
constexpr int kGlovesPerDongle = 8;

struct CLIENT {
  int sock = -1;
  int port = 0;
  std::atomic<uint64_t> positions{0};
};

uint64_t Least(const std::vector<std::unique_ptr<CLIENT>>& clients) {
  uint64_t least = UINT64_MAX;
  for (const auto& c : clients) least = std::min(least, c->positions.load());
  return least;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t gloves = 16, messages = 2000;
  bool instances = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--instances") == 0) {
      instances = true;
      continue;
    }
    if (i + 1 < argc && strcmp(argv[i], "--gloves") == 0 && read_leading_int(argv[i + 1], &gloves) == kNumOk &&
        gloves >= 1 && gloves <= 32) {
      ++i;
      continue;
    }
    if (i + 1 < argc && strcmp(argv[i], "--messages") == 0 && read_leading_int(argv[i + 1], &messages) == kNumOk &&
        messages > 0) {
      ++i;
      continue;
    }
    fprintf(stderr, "usage: connector_scale [--gloves N (1..32)] [--messages M] [--instances]\n");
    return 2;
  }
  if (instances && gloves > 2 * kGlovesPerDongle) {
    fprintf(stderr, "connector_scale: --instances serves at most %d gloves\n", 2 * kGlovesPerDongle);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  TempDir dir("qx5_scale");
  if (dir.path.empty()) return 1;
  const std::string d = dir.Slash();
  const int sport = Free_Port();

  std::vector<std::unique_ptr<Logged_Child>> dongles;
  std::vector<std::string> host_args = {std::to_string(sport)};
  // Separate programs: a dongle per glove. Instances: two dongles, the
  // first hearing gloves 0 .. half-1, the second the rest.
  const int half = (gloves + 1) / 2;
  const int dongle_count = instances ? (gloves > 1 ? 2 : 1) : gloves;
  for (int k = 0; k < dongle_count; ++k) {
    const std::string link = instances ? d + "dev/ttyACM" + std::to_string(k) : d + "dongle" + std::to_string(k);
    std::vector<std::string> sim_args = {"dongle", "--link", link, "--gloves", "1"};
    if (instances) {
      // A USB serial device per dongle, on a bus port of its own.
      const std::string name = "ttyACM" + std::to_string(k);
      Sysfs_Acm(d + "sys", d + "sys/devices/pci0000:00/usb1/1-" + std::to_string(k + 1), "319e", "0301", "0100",
                nullptr, name.c_str());
      std::filesystem::create_directories(d + "dev");
      const int first = k * half;
      sim_args = {"dongle", "--link", link, "--gloves", std::to_string(std::min(half, gloves - first)),
                  "--first", std::to_string(first)};
    }
    dongles.push_back(std::make_unique<Logged_Child>(GLOVE_SIM_BIN, sim_args, d + "dongles.log"));
    host_args.push_back(link);
  }
  for (int k = 0; k < dongle_count; ++k) {
    struct stat st {};
    const uint64_t end = monotonic_us() + 5000000;
    while (lstat(host_args[static_cast<size_t>(k) + 1].c_str(), &st) != 0 && monotonic_us() < end) real_sleep_ms(10);
  }
  std::vector<std::unique_ptr<CLIENT>> clients;
  for (int g = 0; g < gloves; ++g) {
    auto c = std::make_unique<CLIENT>();
    c->port = Free_Port();
    c->sock = net_socket(kSockUdp);
    net_bind(c->sock, net_loopback(), 0);
    clients.push_back(std::move(c));
  }
  // The connector's own pid, for its CPU time.
  pid_t host = -1;
  if (instances) {
    std::vector<std::string> args = {"/usb", "/port=" + std::to_string(sport)};
    for (auto& c : clients) args.push_back("/prc=127.0.0.1:" + std::to_string(c->port));
    // Its window registry, the instances' calibration folder and no display:
    // everything stays in the run's folder.
    setenv("QX5_SYSFS_ROOT", (d + "sys").c_str(), 1);
    setenv("QX5_DEV_DIR", (d + "dev").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    if (chdir(dir.path.c_str()) != 0) return 1;
    host = Spawn_Child(CONNECTOR_BIN, args, Child_Output{-1, -1, (d + "connector.log").c_str()});
  } else {
    host = Spawn_Child(CONNECTOR_HOST_BIN, host_args, Child_Output{-1, -1, (d + "connector.log").c_str()});
  }
  if (host <= 0) return 1;
  real_sleep_ms(500);

  std::vector<std::unique_ptr<Logged_Child>> programs;
  std::atomic<bool> quit{false};
  std::vector<std::thread> threads;
  for (int g = 0; g < gloves && !instances; ++g) {
    const CLIENT* c = clients[static_cast<size_t>(g)].get();
    programs.push_back(std::make_unique<Logged_Child>(
        QX5_PROCESSING_PROGRAM,
        std::vector<std::string>{"/right", "/mac=C0:FF:EE:00:00:10", "/caddr=127.0.0.1",
                                 "/cport=" + std::to_string(c->port),
                                 "/server=127.0.0.1 " + std::to_string(sport) + " " + std::to_string(g)},
        d + "processing" + std::to_string(g) + ".log"));
  }
  for (int g = 0; g < gloves; ++g) {
    CLIENT* c = clients[static_cast<size_t>(g)].get();
    std::vector<std::string> setup;
    if (instances) {
      // The simulated dongles' gloves: alternately right and left, the
      // address's last byte 0x10 + the glove's number.
      char mac[64];
      format_text(mac, sizeof mac, "{\"type\":\"configure\",\"param\":\"mac\",\"value\":\"C0:FF:EE:00:00:%02X\"}",
                  0x10 + g);
      setup = {std::string("{\"type\":\"configure\",\"param\":\"hand\",\"value\":\"") +
                   (g % 2 == 0 ? "right" : "left") + "\"}",
               mac};
    }
    threads.emplace_back(Run_Setup_Position_Client, c->sock, c->port, &quit, &c->positions, setup, nullptr);
  }

  int status = 0;
  uint64_t end = monotonic_us() + kStartLimitUs;
  while (Least(clients) < kWarmMessages && monotonic_us() < end) real_sleep_ms(50);
  if (Least(clients) < kWarmMessages) {
    print_c(stderr, "connector_scale: not every client received positions (least %llu); logs in %s\n",
            static_cast<unsigned long long>(Least(clients)), d.c_str());
    status = 1;
  } else {
    std::vector<uint64_t> start;
    for (auto& c : clients) start.push_back(c->positions.load());
    double cpu0 = -1;  // left as is when /proc cannot be read
    Process_Cpu(host, &cpu0);
    const uint64_t t0 = monotonic_us();
    end = t0 + kRunLimitUs;
    for (;;) {
      bool done = true;
      for (size_t k = 0; k < clients.size(); ++k) {
        done = done && clients[k]->positions.load() - start[k] >= static_cast<uint64_t>(messages);
      }
      if (done || monotonic_us() > end) break;
      real_sleep_ms(20);
    }
    const double wall = static_cast<double>(monotonic_us() - t0) / 1e6;
    double cpu1 = -1;
    Process_Cpu(host, &cpu1);
    const double cpu = cpu1 - cpu0;
    double least_rate = 1e9, most_rate = 0;
    uint64_t total = 0;
    for (size_t k = 0; k < clients.size(); ++k) {
      const uint64_t got = clients[k]->positions.load() - start[k];
      total += got;
      least_rate = std::min(least_rate, static_cast<double>(got) / wall);
      most_rate = std::max(most_rate, static_cast<double>(got) / wall);
    }
    print_c(stdout,
            "gloves %d, %llu position messages in %.1f s; per client %.0f to %.0f a second\n"
            "connector CPU %.2f s: %.1f %% of one core\n",
            gloves, static_cast<unsigned long long>(total), wall, least_rate, most_rate, cpu,
            100.0 * cpu / wall);
  }
  quit = true;
  for (auto& t : threads) t.join();
  for (auto& c : clients) net_close(&c->sock);
  programs.clear();
  End_Child(host, 2000);
  dongles.clear();
  return status;
}
