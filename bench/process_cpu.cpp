// CPU of the processing program serving one glove: the program runs as a
// child on a pseudo-terminal (link mode 2), the simulated wired glove
// streams frames into it at a fixed rate, and a UDP client on the loopback
// address takes its position messages, as a user's application would.
// Once the messages flow, the program's CPU time (user + system, and user
// alone: its own code without the system calls it makes; from
// /proc/<pid>/stat, all its threads) and its read calls (/proc/<pid>/io)
// are taken over a fixed number of glove frames.
//
//   process_cpu [--frames N] [--rate HZ] [--runs R] [--program PATH]
//
// --program runs another build of the processing program (an absolute path).
//
// Prints each run and the median with the lowest and highest run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "clock.h"
#include "glove_device.h"
#include "glove_pump.h"
#include "glove_sim.h"
#include "net.h"
#include "numtext.h"
#include "pty.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "text.h"
#include "wired_device.h"

using namespace glove_sim;

namespace {

// Messages that must arrive before the first reading, so that the program's start-up work stays
// out of the measured CPU time and read calls.
constexpr int kWarmMessages = 400;
constexpr uint64_t kStartLimitUs = 30000000;

// Holds either absolute readings at one moment (a and b in One_Run) or the differences between two
// of them (what One_Run hands back). Only max_rss_kb is never a difference.
struct Sample {
  double cpu_s = 0;
  double user_s = 0;
  double wall_s = 0;
  uint64_t reads = 0;
  uint64_t frames = 0;
  uint64_t blocks = 0;
  uint64_t messages = 0;
  uint64_t max_rss_kb = 0;
};

// A "key: value" line of a /proc file of the process.
uint64_t Proc_Value(pid_t pid, const char* file, const char* key) {
  char path[64];
  format_text(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  FILE* f = fopen(path, "r");
  // 0 stands for an unreadable file as well as for a key that is not there; callers cannot tell
  // the two apart.
  if (!f) return 0;
  char line[256];
  uint64_t v = 0;
  const size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    // The colon check keeps a key from matching a longer one that starts the same. Once klen
    // characters have matched, line[klen] is at worst the terminator, so the index stays inside
    // the line.
    if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
      // strtoull skips the blanks after the colon and stops at a unit: "VmHWM:   5120 kB" gives
      // 5120.
      v = strtoull(line + klen + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

// Takes one reading once messages flow and a second after the asked number of frames, and stores
// the differences in out. A false return can leave out untouched or, when too few frames went
// through in time, filled with a short run, so callers use it only on true.
bool One_Run(const char* program, int frames, double rate, Sample* out) {
  const int port = Free_Port();
  int master = -1;
  char slave[128] = {};
  if (port <= 0 || pty_open(&master, slave, sizeof slave) != 0) return false;
  pty_set_nonblocking(master);

  auto sim = std::make_unique<GLOVE_SIM>();
  auto glove = std::make_unique<GLOVE_DEVICE>();
  auto wired = std::make_unique<WIRED_DEVICE>();
  GLOVE_CONFIG gc;
  glove_sim_init(sim.get(), gc, nullptr);
  glove_device_init(glove.get(), sim.get());
  glove->keep_log = 0;
  WIRED_CONFIG wc;
  wc.rate_hz = rate;
  wired_device_init(wired.get(), glove.get(), wc, microtime());

  Child_Output io;
  io.log_path = "/dev/null";
  const pid_t pid = Spawn_Child(program,
                                {"/caddr=127.0.0.1", "/cport=" + std::to_string(port), "/name=cpu",
                                 "/com=" + std::string(slave), "/right"},
                                io);
  // No thread runs yet and the master is the only descriptor to give back. An early return placed
  // after the threads start would have to stop and join them first.
  if (pid < 0) {
    pty_close(&master);
    return false;
  }
  GLOVE_PUMP pump;
  pump.master = master;
  pump.wired = wired.get();
  std::thread pump_thread(Pump_Glove, &pump);
  int sock = net_socket(kSockUdp);
  // Port 0 lets the system choose the client's own port; the program's port is passed to the
  // client thread separately.
  net_bind(sock, net_loopback(), 0);
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> messages{0};
  std::thread client_thread(Run_Position_Client, sock, port, &quit, &messages);

  bool ok = false;
  // Running out of time here is no separate error: the count is then still too low, the
  // measurement below is skipped and ok stays false.
  const uint64_t start_limit = monotonic_us() + kStartLimitUs;
  while (monotonic_us() < start_limit && messages.load() < kWarmMessages) real_sleep_ms(10);
  Sample a, b;
  // Both readings are taken in the same order, CPU time first and wall time right after, so the
  // small delay between the steps largely cancels out in the differences.
  if (messages.load() >= kWarmMessages && Process_Cpu(pid, &a.cpu_s, &a.user_s)) {
    a.wall_s = static_cast<double>(monotonic_us()) / 1e6;
    a.reads = Proc_Value(pid, "io", "syscr");
    a.frames = pump.frames.load();
    a.blocks = pump.blocks.load();
    a.messages = messages.load();
    // Four times the nominal duration plus 5 s: 2000 frames at 200 Hz should take 10 s and get 45
    // s.
    const uint64_t limit = monotonic_us() + static_cast<uint64_t>(frames / rate * 4e6) + 5000000;
    // The 1 ms polling may let a few frames more than asked go by; the results use the counted
    // frames, not the requested number.
    while (pump.frames.load() < a.frames + static_cast<uint64_t>(frames) && monotonic_us() < limit) {
      real_sleep_ms(1);
    }
    if (Process_Cpu(pid, &b.cpu_s, &b.user_s)) {
      b.wall_s = static_cast<double>(monotonic_us()) / 1e6;
      b.reads = Proc_Value(pid, "io", "syscr");
      b.frames = pump.frames.load();
      b.blocks = pump.blocks.load();
      b.messages = messages.load();
      out->cpu_s = b.cpu_s - a.cpu_s;
      out->user_s = b.user_s - a.user_s;
      out->wall_s = b.wall_s - a.wall_s;
      out->reads = b.reads - a.reads;
      out->frames = b.frames - a.frames;
      out->blocks = b.blocks - a.blocks;
      out->messages = b.messages - a.messages;
      // The peak since the program started, start-up included. It has to be read while the process
      // still exists, so before the kill below.
      out->max_rss_kb = Proc_Value(pid, "status", "VmHWM");
      ok = out->frames >= static_cast<uint64_t>(frames);
    }
  }
  // Reached on failed measurements too, so no child outlives its run.
  kill(pid, SIGKILL);
  int status = 0;
  Wait_Child(pid, 5000, &status);
  // Both flags are set before the joins, or the threads would not end. The joins come before the
  // closes and the return, because the threads use the descriptors and this function's local
  // variables.
  quit = true;
  pump.quit = true;
  client_thread.join();
  pump_thread.join();
  net_close(&sock);
  pty_close(&master);
  return ok;
}

// Sorts its own copy, so the caller's runs keep their order. An even count gives the upper of the
// two middle values: of 4 runs, the third lowest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // With these defaults a run measures about 10 s (2000 frames at 200 Hz), three times over.
  int32_t frames = 2000;
  double rate = 200;
  int32_t runs = 3;
  const char* program = QX5_PROCESSING_PROGRAM;
  const int usage = Probe_Options(
      argc, argv, "usage: process_cpu [--frames N] [--rate HZ] [--runs R] [--program PATH]\n",
      [&](const char* option, const char* value) {
        if (strcmp(option, "--frames") == 0) return read_leading_int(value, &frames) == kNumOk;
        if (strcmp(option, "--rate") == 0) return read_leading_double(value, &rate) == kNumOk;
        if (strcmp(option, "--runs") == 0) return read_leading_int(value, &runs) == kNumOk;
        if (strcmp(option, "--program") != 0) return false;
        program = value;
        return true;
      });
  // A negative result means carry on; anything else is the exit code.
  if (usage >= 0) return usage;
  // Written as a negated range so that a NaN rate is refused too. The rate divides in One_Run's
  // time limit, so it must not be 0.
  if (frames < 1 || !(rate > 0 && rate <= 2000) || runs < 1) {
    fprintf(stderr, "process_cpu: --frames and --runs take 1 or more, --rate 0 to 2000\n");
    return 2;
  }
  std::vector<double> cpu, user, reads;
  for (int r = 0; r < runs; ++r) {
    Sample s;
    // One failed run ends the probe without a median; the lines of earlier runs are already
    // printed.
    if (!One_Run(program, frames, rate, &s)) {
      fprintf(stderr, "process_cpu: run %d did not get its frames through\n", r + 1);
      return 1;
    }
    // CPU seconds of all threads over elapsed seconds, so several busy threads can exceed 100. For
    // example, 0.5 s of CPU in 10 s gives 5 %.
    const double pct = 100.0 * s.cpu_s / s.wall_s;
    const double user_pct = 100.0 * s.user_s / s.wall_s;
    const double per_block = s.blocks ? static_cast<double>(s.reads) / static_cast<double>(s.blocks) : 0;
    print_c(stdout,
            "run %d: %llu frames at %.0f Hz in %.2f s: CPU %.2f %% of a core (user %.2f %%); %llu blocks, %llu "
            "read calls (%.2f a block), %llu position messages (%.2f a frame); peak RSS %llu kB\n",
            r + 1, static_cast<unsigned long long>(s.frames), rate, s.wall_s, pct, user_pct,
            static_cast<unsigned long long>(s.blocks), static_cast<unsigned long long>(s.reads),
            per_block, static_cast<unsigned long long>(s.messages),
            s.frames ? static_cast<double>(s.messages) / static_cast<double>(s.frames) : 0.0,
            static_cast<unsigned long long>(s.max_rss_kb));
    cpu.push_back(pct);
    user.push_back(user_pct);
    reads.push_back(per_block);
  }
  // Dereferencing the lowest and highest elements needs non-empty lists: runs is at least 1, and
  // each run that gets this far has added one value to all three.
  print_c(stdout,
          "CPU %% of a core: median %.2f (runs %.2f to %.2f), user alone median %.2f (runs %.2f to "
          "%.2f); read calls a block: median %.2f\n",
          Median(cpu), *std::min_element(cpu.begin(), cpu.end()),
          *std::max_element(cpu.begin(), cpu.end()), Median(user),
          *std::min_element(user.begin(), user.end()), *std::max_element(user.begin(), user.end()),
          Median(reads));
  return 0;
}
