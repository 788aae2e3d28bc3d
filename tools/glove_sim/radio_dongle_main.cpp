// glove_sim dongle --link PATH [--gloves N] [--first K] [--seconds N]
//
// Stands as the radio dongle on a pseudo-terminal with N simulated gloves in
// range (1 to 8, alternately right and left hands; the addresses differ in
// their last byte), numbered from K (0 to 24, default 0) so that dongles
// started with different K hear different gloves, prints "glove_sim dongle ready PATH" and serves until it
// is killed or N seconds have passed; PATH is removed at the end. SIGUSR1
// takes the gloves out of range and the next one brings them back.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "device_link.h"
#include "numtext.h"
#include "pty.h"
#include "radio_dongle.h"
#include "refuse.h"
#include "stop_signals.h"
#include "text.h"

namespace glove_sim {

namespace {
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_away = 0;
void on_signal(int) { g_stop = 1; }
void on_away(int) { g_away = !g_away; }

constexpr char kUsage[] = "usage: glove_sim dongle --link PATH [--gloves N] [--first K] [--seconds N]\n";
}  // namespace

int radio_dongle_main(int argc, char** argv) {
  const char* link = nullptr;
  int32_t gloves = 2, first = 0;
  double seconds = 0;
  for (int i = 2; i < argc; i += 2) {
    const char* opt = argv[i];
    const bool known = strcmp(opt, "--link") == 0 || strcmp(opt, "--gloves") == 0 || strcmp(opt, "--first") == 0 ||
                       strcmp(opt, "--seconds") == 0;
    if (!known) return refuse(kUsage, "unknown option \"%s\"", opt);
    if (i + 1 >= argc) return refuse(kUsage, "%s needs a value", opt);
    const char* val = argv[i + 1];
    if (strcmp(opt, "--link") == 0) {
      link = val;
    } else if (strcmp(opt, "--gloves") == 0) {
      if (read_leading_int(val, &gloves) != kNumOk || gloves < 1 || gloves > 8)
        return refuse(kUsage, "%s takes 1 to 8, not \"%s\"", opt, val);
    } else if (strcmp(opt, "--first") == 0) {
      if (read_leading_int(val, &first) != kNumOk || first < 0 || first > 24)
        return refuse(kUsage, "%s takes 0 to 24, not \"%s\"", opt, val);
    } else if (read_leading_double(val, &seconds) != kNumOk || seconds < 0 || seconds > 1e9) {
      return refuse(kUsage, "%s takes 0 to 1e9, not \"%s\"", opt, val);
    }
  }
  if (!link || !*link) return refuse(kUsage, "%s is required", "--link PATH");

  static RADIO_DONGLE dongle;
  const uint64_t start = microtime();
  radio_dongle_init(&dongle, DONGLE_CONFIG{}, start);
  for (int g = first; g < first + gloves; ++g) {
    GLOVE_CONFIG gc;
    gc.hand_kind = g % 2 == 0 ? 2 : 1;
    gc.mac[5] = static_cast<uint8_t>(0x10 + g);
    gc.seed = static_cast<uint32_t>(g + 1);
    char name[16];
    format_text(name, sizeof name, "QX5_%s%d", gc.hand_kind == 2 ? "R" : "L", g);
    radio_dongle_add_glove(&dongle, gc, name, -50 - 5 * (g - first));
  }

  DEVICE_LINK dl;
  if (const int refused = stand_on_link(&dl, link)) return refused;
  const int master = dl.master;
  const char* slave = dl.slave;
  catch_stop_signals(on_signal);
  struct sigaction away {};
  away.sa_handler = on_away;
  sigemptyset(&away.sa_mask);
  sigaction(SIGUSR1, &away, nullptr);
  pty_set_nonblocking(master);
  print_c(stdout, "glove_sim dongle ready %s\n", link);
  fflush(stdout);

  const uint64_t end = seconds > 0 ? start + static_cast<uint64_t>(seconds * 1e6) : 0;
  bool host_gone = false;
  while (!g_stop && !(end && microtime() >= end)) {
    const uint8_t away = g_away ? 1 : 0;
    if (!dongle.gloves.empty() && dongle.gloves[0]->silent != away) {
      for (auto& g : dongle.gloves) g->silent = away;
      print_c(stdout, "glove_sim dongle: gloves %s\n", away ? "out of range" : "back in range");
      fflush(stdout);
    }
    const bool was_gone = host_gone;
    if (radio_dongle_serve_fd(&dongle, master, 20, &host_gone) < 0) break;
    if (host_gone) {
      if (!was_gone) pty_drop_unread(slave);
      sleep_ms(10);
    }
  }
  leave_link(&dl);
  return 0;
}

}  // namespace glove_sim
