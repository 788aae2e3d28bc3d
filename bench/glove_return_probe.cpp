// How soon a radio glove that comes back (after a loss beyond the link's
// time-out) or is switched on late streams again, with the dongle shared or
// not, and what the other hand keeps meanwhile. The simulated dongle on a
// pseudo-terminal takes a radio's time (a scan holds it for its whole time,
// a CONNECT to a glove out of range for --connect-ms), connector_host serves
// it, and processing programs run the radio link, each a process of its own;
// UDP clients count the position messages. A probe run by hand: it prints one
// line per case (seconds from the glove's return to its first position).
//
//   glove_return_probe [--case NAME] [--processing PATH] [--connector PATH]
//
// The programs default to this build's; --processing and --connector run the
// cases against another build's (the simulated dongle stays this build's).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "clock.h"
#include "net.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/free_port.h"

namespace {

std::string g_processing = QX5_PROCESSING_PROGRAM;
std::string g_connector = CONNECTOR_HOST_BIN;

// A processing instance and the client that counts its positions.
struct Hand {
  std::unique_ptr<Logged_Child> proc;
  int sock = -1;
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> positions{0};
  std::thread counter;
  ~Hand() {
    quit = true;
    if (counter.joinable()) counter.join();
    net_close(&sock);
  }
};

struct Rig {
  TempDir dir{"qx5_glove_return"};
  std::string d = dir.Slash();
  int sport = Free_Port();
  std::unique_ptr<Logged_Child> sim, host;
  std::vector<std::unique_ptr<Hand>> hands;

  bool Start(std::vector<std::string> dongle_args) {
    const std::string link = d + "dongle";
    dongle_args.insert(dongle_args.begin(), {"dongle", "--link", link});
    sim = std::make_unique<Logged_Child>(GLOVE_SIM_BIN, dongle_args, d + "dongle.log");
    struct stat st {};
    const uint64_t linked = monotonic_us() + 5000000;
    while (lstat(link.c_str(), &st) != 0 && monotonic_us() < linked) real_sleep_ms(10);
    host = std::make_unique<Logged_Child>(g_connector.c_str(), std::vector<std::string>{std::to_string(sport), link},
                                          d + "connector.log");
    return sim->started() && host->started();
  }
  Hand& Add(const char* hand, const char* name) {
    auto h = std::make_unique<Hand>();
    const int cport = Free_Port();
    h->proc = std::make_unique<Logged_Child>(
        g_processing.c_str(),
        std::vector<std::string>{hand, "/saddr=127.0.0.1", "/sport=" + std::to_string(sport),
                                 "/cport=" + std::to_string(cport), "/debug=2"},
        d + name + ".log");
    h->sock = net_socket(kSockUdp);
    net_bind(h->sock, net_loopback(), 0);
    h->counter = std::thread(Run_Position_Client, h->sock, cport, &h->quit, &h->positions);
    hands.push_back(std::move(h));
    return *hands.back();
  }
  void Signal(int sig) { sim->Signal(sig); }
};

// Seconds until the hand's positions move on (limit: -1).
double Seconds_To_Positions(const Hand& h, double limit_s = 240) {
  const uint64_t from = monotonic_us();
  const uint64_t p0 = h.positions.load();
  while (h.positions.load() <= p0 + 2) {
    if (monotonic_us() - from > static_cast<uint64_t>(limit_s * 1e6)) return -1;
    real_sleep_ms(5);
  }
  return static_cast<double>(monotonic_us() - from) / 1e6;
}

bool Streaming(const Hand& h) { return Seconds_To_Positions(h, 60) >= 0; }

double Rate(const Hand& h, int ms) {
  const uint64_t p0 = h.positions.load();
  const uint64_t t0 = monotonic_us();
  real_sleep_ms(ms);
  return static_cast<double>(h.positions.load() - p0) * 1e6 / static_cast<double>(monotonic_us() - t0);
}

std::string Ms(int ms) { return std::to_string(ms); }

void Row(const char* what, const std::string& figures) {
  printf("%-64s %s\n", what, figures.c_str());
  fflush(stdout);
}

std::string Seconds(double s) {
  char t[32];
  snprintf(t, sizeof t, s < 0 ? "none" : "%.2f s", s);
  return t;
}

// One glove alone on its dongle, away for away_ms.
void Alone_Away(int away_ms, int connect_ms) {
  Rig r;
  if (!r.Start({"--gloves", "1", "--connect-ms", Ms(connect_ms)})) return;
  Hand& h = r.Add("/right", "right");
  if (!Streaming(h)) return Row("alone: no start", r.d);
  r.Signal(SIGUSR1);
  real_sleep_ms(away_ms);
  r.Signal(SIGUSR1);
  char what[96];
  snprintf(what, sizeof what, "alone, away %d s, failed CONNECT %.1f s", away_ms / 1000, connect_ms / 1000.0);
  Row(what, Seconds(Seconds_To_Positions(h)));
}

// One glove switched on after_ms after its program started.
void Alone_Switched_On(int after_ms) {
  Rig r;
  if (!r.Start({"--gloves", "1", "--later", "0", "--connect-ms", "500"})) return;
  Hand& h = r.Add("/right", "right");
  real_sleep_ms(after_ms);
  r.Signal(SIGUSR2);
  char what[96];
  snprintf(what, sizeof what, "alone, switched on %d s after the program started", after_ms / 1000);
  Row(what, Seconds(Seconds_To_Positions(h)));
}

// Two hands on one dongle (right glove 0, left glove 1).
struct Two {
  Rig r;
  Hand* right = nullptr;
  Hand* left = nullptr;
  bool Start(std::vector<std::string> args) {
    if (!r.Start(args)) return false;
    right = &r.Add("/right", "right");
    left = &r.Add("/left", "left");
    return true;
  }
};

void Two_Right_Away(int away_ms, int connect_ms) {
  Two t;
  if (!t.Start({"--gloves", "2", "--away", "0", "--connect-ms", Ms(connect_ms)})) return;
  if (!Streaming(*t.right) || !Streaming(*t.left)) return Row("two hands: no start", t.r.d);
  const double before = Rate(*t.left, 5000);
  t.r.Signal(SIGUSR1);
  // Past the right link's 10-s time-out: its glove is lost and searched for.
  real_sleep_ms(11000);
  const double during = Rate(*t.left, away_ms - 11000 > 15000 ? away_ms - 11000 : 15000);
  t.r.Signal(SIGUSR1);
  const double back = Seconds_To_Positions(*t.right);
  char what[96], figures[160];
  snprintf(what, sizeof what, "two hands, right away %d s, failed CONNECT %.1f s", (11000 + 15000) / 1000,
           connect_ms / 1000.0);
  snprintf(figures, sizeof figures, "%s   left %.1f -> %.1f positions/s (%.1f %%)", Seconds(back).c_str(), before,
           during, before > 0 ? 100 * during / before : 0);
  Row(what, figures);
}

void Two_Right_Away_Short(int connect_ms) {
  Two t;
  if (!t.Start({"--gloves", "2", "--away", "0", "--connect-ms", Ms(connect_ms)})) return;
  if (!Streaming(*t.right) || !Streaming(*t.left)) return Row("two hands: no start", t.r.d);
  t.r.Signal(SIGUSR1);
  real_sleep_ms(12000);
  t.r.Signal(SIGUSR1);
  char what[96];
  snprintf(what, sizeof what, "two hands, right away 12 s, failed CONNECT %.1f s", connect_ms / 1000.0);
  Row(what, Seconds(Seconds_To_Positions(*t.right)));
}

void Both_Away(int connect_ms) {
  Two t;
  if (!t.Start({"--gloves", "2", "--connect-ms", Ms(connect_ms)})) return;
  if (!Streaming(*t.right) || !Streaming(*t.left)) return Row("two hands: no start", t.r.d);
  t.r.Signal(SIGUSR1);
  real_sleep_ms(12000);
  t.r.Signal(SIGUSR1);
  double right = -1, left = -1;
  std::thread l([&] { left = Seconds_To_Positions(*t.left); });
  right = Seconds_To_Positions(*t.right);
  l.join();
  char what[96];
  snprintf(what, sizeof what, "both gloves away 12 s, failed CONNECT %.1f s: right / left", connect_ms / 1000.0);
  Row(what, Seconds(right) + " / " + Seconds(left));
}

void Right_Switched_On_Beside_Left() {
  Two t;
  if (!t.Start({"--gloves", "2", "--later", "0", "--connect-ms", "500"})) return;
  real_sleep_ms(5000);
  t.r.Signal(SIGUSR2);
  Row("right switched on 5 s after both programs started", Seconds(Seconds_To_Positions(*t.right)));
}

// A client that scans the dongle 8 s at a time, one scan after another
// (after a refusal it asks again 300 ms later, as the GUI's cycle would).
void Scanner_While_Away() {
  Rig r;
  if (!r.Start({"--gloves", "1", "--connect-ms", "500"})) return;
  Hand& h = r.Add("/right", "right");
  if (!Streaming(h)) return Row("scanner: no start", r.d);
  std::atomic<bool> quit{false};
  std::atomic<int> scans{0};
  std::thread scanner([&] {
    int s = net_socket(kSockUdp);
    net_bind(s, net_loopback(), 0);
    const char req[] = "{\"type\":\"scan\",\"dev\":0,\"timeout\":8000}";
    std::vector<char> buf(70000);
    while (!quit) {
      net_sendto(s, req, static_cast<int>(sizeof req - 1), net_loopback(), r.sport);
      if (net_wait_readable(s, 20000) != 1) continue;
      const int n = net_recvfrom(s, buf.data(), static_cast<int>(buf.size()) - 1, nullptr, nullptr);
      if (n > 0 && std::string(buf.data(), static_cast<size_t>(n)).find("\"answer\"") != std::string::npos) {
        ++scans;
      } else {
        real_sleep_ms(300);
      }
    }
    net_close(&s);
  });
  r.Signal(SIGUSR1);
  real_sleep_ms(40000);
  r.Signal(SIGUSR1);
  const double back = Seconds_To_Positions(h);
  quit = true;
  scanner.join();
  Row("a client scans 8 s at a time while the glove is away 40 s",
      Seconds(back) + "   (" + std::to_string(scans.load()) + " scans answered)");
}

// A local process keeps "0 ATI" queued on each of n TCP connections to the
// connector (again as soon as it is answered) while two instances start.
void Holder(int n) {
  Rig r;
  if (!r.Start({"--gloves", "2"})) return;
  std::atomic<bool> quit{false};
  std::atomic<long> answers{0};
  std::atomic<int> open{0};
  std::thread holder([&] {
    std::vector<pollfd> p;
    const uint64_t end = monotonic_us() + 10000000;
    while (static_cast<int>(p.size()) < n && monotonic_us() < end) {
      int s = net_socket(kSockTcp);
      if (net_connect(s, net_loopback(), r.sport, 2000) != 0) {
        net_close(&s);
        real_sleep_ms(50);
        continue;
      }
      net_send_all(s, "0 ATI\n", 6, 1000);
      p.push_back({s, POLLIN, 0});
    }
    open = static_cast<int>(p.size());
    while (!quit) {
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (pollfd& f : p) {
        char b[256];
        if (!(f.revents & POLLIN) || net_recv(f.fd, b, sizeof b) <= 0) continue;
        ++answers;
        net_send_all(f.fd, "0 ATI\n", 6, 1000);
      }
    }
    for (pollfd& f : p) net_close(&f.fd);
  });
  while (open.load() < n && answers.load() < n) real_sleep_ms(50);
  Hand& right = r.Add("/right", "right");
  Hand& left = r.Add("/left", "left");
  const double rs = Seconds_To_Positions(right, 40);
  const double ls = Seconds_To_Positions(left, 40);
  const long a0 = answers.load();
  const double rr = Rate(right, 5000);
  const double lr = Rate(left, 5000);
  const double holder_rate = static_cast<double>(answers.load() - a0) / 10.0;
  quit = true;
  holder.join();
  char what[96], figures[200];
  snprintf(what, sizeof what, "a process holds \"0 ATI\" on %d connections: right / left", n);
  snprintf(figures, sizeof figures, "first positions %s / %s, then %.0f / %.0f positions/s; holder %.0f answers/s",
           Seconds(rs).c_str(), Seconds(ls).c_str(), rr, lr, holder_rate);
  Row(what, figures);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  const int usage = Probe_Options(
      argc, argv,
      "usage: glove_return_probe [--case alone|switch_on|two|share|both|beside|scanner|holder]\n"
      "                          [--processing PATH] [--connector PATH]\n",
      [&](const char* option, const char* value) {
        if (strcmp(option, "--case") == 0) {
          only = value;
        } else if (strcmp(option, "--processing") == 0) {
          g_processing = value;
        } else if (strcmp(option, "--connector") == 0) {
          g_connector = value;
        } else {
          return false;
        }
        return true;
      });
  if (usage >= 0) return usage;
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"alone", [] {
         Alone_Away(12000, 500);
         Alone_Away(12000, 1000);
         Alone_Away(31000, 1000);
       }},
      {"switch_on", [] {
         Alone_Switched_On(1000);
         Alone_Switched_On(5000);
         Alone_Switched_On(20000);
       }},
      {"two", [] {
         Two_Right_Away_Short(500);
         Two_Right_Away_Short(1000);
       }},
      {"share", [] {
         Two_Right_Away(26000, 500);
         Two_Right_Away(26000, 1000);
       }},
      {"both", [] { Both_Away(1000); }},
      {"beside", [] { Right_Switched_On_Beside_Left(); }},
      {"scanner", [] { Scanner_While_Away(); }},
      {"holder", [] {
         Holder(48);
         Holder(64);
       }},
  };
  for (const Case& c : cases) {
    if (only.empty() || only == c.name) c.run();
  }
  return 0;
}
