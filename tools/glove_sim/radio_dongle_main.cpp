// glove_sim dongle --link PATH [--gloves N] [--first K] [--hands HANDS]
//                  [--rssi LIST] [--away LIST] [--later LIST] [--timed]
//                  [--late N] [--connect-ms N] [--seconds N]
//
// Stands as the radio dongle on a pseudo-terminal with N simulated gloves in
// range (1 to 8, alternately right and left hands; the addresses differ in
// their last byte), numbered from K (0 to 24, default 0) so that dongles
// started with different K hear different gloves, prints "glove_sim dongle ready PATH" and serves until it
// is killed or N seconds have passed; PATH is removed at the end. SIGUSR1
// takes the gloves out of range and the next one brings them back.
//
// For a room with several people: HANDS gives each glove's hand in order
// (R, L or M, e.g. "RRRL"), LIST the gloves' signals (e.g. "-60,-40,-80",
// default -50, -55, ...). --away names by their place (0 the first) the
// gloves SIGUSR1 takes away (default all); --later the gloves that are out of
// range until SIGUSR2 brings them in (the next one takes them away again).
// --timed makes the dongle take a radio's time (radio_dongle.h); --late N
// makes every Nth "RB" answer come late (radio_dongle.h); --connect-ms
// makes it timed and sets how long it tries a glove out of range (default
// 500). Each such try is printed ("CONNECT missed N", N counting them).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <vector>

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
volatile sig_atomic_t g_later_in = 0;
void on_signal(int) { g_stop = 1; }
void on_away(int) { g_away = !g_away; }
void on_later(int) { g_later_in = !g_later_in; }

constexpr char kUsage[] =
    "usage: glove_sim dongle --link PATH [--gloves N] [--first K] [--hands HANDS] [--rssi LIST] "
    "[--away LIST] [--later LIST] [--timed] [--late N] [--connect-ms N] [--seconds N]\n";

// A comma-separated list of up to 8 whole numbers within lo..hi.
bool read_list(const char* text, int32_t lo, int32_t hi, std::vector<int32_t>* out) {
  out->clear();
  const char* p = text;
  for (;;) {
    int32_t v = 0;
    const char* end = strchr(p, ',');
    char item[16];
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == 0 || n >= sizeof item || out->size() >= 8) return false;
    memcpy(item, p, n);
    item[n] = 0;
    if (read_leading_int(item, &v) != kNumOk || v < lo || v > hi) return false;
    out->push_back(v);
    if (!end) return true;
    p = end + 1;
  }
}

bool listed(const std::vector<int32_t>& list, int i) {
  for (const int32_t v : list) {
    if (v == i) return true;
  }
  return false;
}
}  // namespace

int radio_dongle_main(int argc, char** argv) {
  const char* link = nullptr;
  int32_t gloves = 2, first = 0;
  double seconds = 0;
  const char* hands = nullptr;
  std::vector<int32_t> rssi, away_set, later_set;
  bool all_away = true;
  DONGLE_CONFIG cfg;
  REFUSALS refused{kUsage};
  for (int i = 2; i < argc; i += 2) {
    const char* opt = argv[i];
    if (strcmp(opt, "--timed") == 0) {
      cfg.timed = true;
      --i;  // no value
      continue;
    }
    const bool known = strcmp(opt, "--link") == 0 || strcmp(opt, "--gloves") == 0 || strcmp(opt, "--first") == 0 ||
                       strcmp(opt, "--seconds") == 0 || strcmp(opt, "--hands") == 0 || strcmp(opt, "--rssi") == 0 ||
                       strcmp(opt, "--away") == 0 || strcmp(opt, "--later") == 0 || strcmp(opt, "--late") == 0 ||
                       strcmp(opt, "--connect-ms") == 0;
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!known) {
      refused.Say("unknown option \"%s\"", opt);
      // A word that is no option is taken as its value, not named again.
      if (!val || strncmp(val, "--", 2) == 0) --i;
      continue;
    }
    if (!val) {
      refused.Say("%s needs a value", opt);
      break;
    }
    if (strcmp(opt, "--link") == 0) {
      link = val;
    } else if (strcmp(opt, "--connect-ms") == 0) {
      if (read_leading_int(val, &cfg.connect_ms) != kNumOk || cfg.connect_ms < 0 || cfg.connect_ms > 60000)
        refused.Say("%s takes 0 to 60000, not \"%s\"", opt, val);
      cfg.timed = true;
    } else if (strcmp(opt, "--gloves") == 0) {
      if (read_leading_int(val, &gloves) != kNumOk || gloves < 1 || gloves > 8)
        refused.Say("%s takes 1 to 8, not \"%s\"", opt, val);
    } else if (strcmp(opt, "--first") == 0) {
      if (read_leading_int(val, &first) != kNumOk || first < 0 || first > 24)
        refused.Say("%s takes 0 to 24, not \"%s\"", opt, val);
    } else if (strcmp(opt, "--late") == 0) {
      int32_t every = 0;
      if (read_leading_int(val, &every) != kNumOk || every < 1 || every > 1000000) {
        refused.Say("%s takes 1 to 1000000, not \"%s\"", opt, val);
      } else {
        cfg.late_every = every;
      }
    } else if (strcmp(opt, "--hands") == 0) {
      hands = val;
      if (!*hands || strspn(hands, "RLM") != strlen(hands))
        refused.Say("%s takes letters R, L or M, not \"%s\"", opt, val);
    } else if (strcmp(opt, "--rssi") == 0) {
      if (!read_list(val, -127, 0, &rssi))
        refused.Say("%s takes up to 8 numbers -127 to 0, not \"%s\"", opt, val);
    } else if (strcmp(opt, "--away") == 0 || strcmp(opt, "--later") == 0) {
      const bool away = strcmp(opt, "--away") == 0;
      if (!read_list(val, 0, 7, away ? &away_set : &later_set))
        refused.Say("%s takes up to 8 glove numbers 0 to 7, not \"%s\"", opt, val);
      if (away) all_away = false;
    } else if (read_leading_double(val, &seconds) != kNumOk || seconds < 0 || seconds > 1e9) {
      refused.Say("%s takes 0 to 1e9, not \"%s\"", opt, val);
    }
  }
  if (!link || !*link) refused.Say("%s is required", "--link PATH");
  if (const int status = refused.End()) return status;

  static RADIO_DONGLE dongle;
  const uint64_t start = microtime();
  radio_dongle_init(&dongle, cfg, start);
  for (int g = first; g < first + gloves; ++g) {
    const size_t at = static_cast<size_t>(g - first);
    GLOVE_CONFIG gc;
    const char hand = hands && at < strlen(hands) ? hands[at] : (g % 2 == 0 ? 'R' : 'L');
    gc.hand_kind = hand == 'R' ? 2 : hand == 'L' ? 1 : 3;
    gc.mac[5] = static_cast<uint8_t>(0x10 + g);
    gc.seed = static_cast<uint32_t>(g + 1);
    char name[16];
    format_text(name, sizeof name, "QX5_%c%d", hand, g);
    const int signal = at < rssi.size() ? rssi[at] : -50 - 5 * static_cast<int>(at);
    radio_dongle_add_glove(&dongle, gc, name, signal);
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
  struct sigaction later {};
  later.sa_handler = on_later;
  sigemptyset(&later.sa_mask);
  sigaction(SIGUSR2, &later, nullptr);
  pty_set_nonblocking(master);
  print_c(stdout, "glove_sim dongle ready %s\n", link);
  fflush(stdout);

  const uint64_t end = seconds > 0 ? start + static_cast<uint64_t>(seconds * 1e6) : 0;
  bool host_gone = false;
  uint64_t missed = 0;
  while (!g_stop && !(end && microtime() >= end)) {
    for (size_t g = 0; g < dongle.gloves.size(); ++g) {
      const int k = static_cast<int>(g);
      const uint8_t silent = ((all_away || listed(away_set, k)) && g_away) || (listed(later_set, k) && !g_later_in);
      if (dongle.gloves[g]->silent == silent) continue;
      dongle.gloves[g]->silent = silent;
      print_c(stdout, "glove_sim dongle: %s %s\n", dongle.gloves[g]->name.c_str(),
              silent ? "out of range" : "in range");
      fflush(stdout);
    }
    if (dongle.missed_connects != missed) {
      missed = dongle.missed_connects;
      print_c(stdout, "glove_sim dongle: CONNECT missed %llu\n", static_cast<unsigned long long>(missed));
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
