// glove_sim: the simulated glove on a pseudo-terminal.
//
//   glove_sim dongle --link PATH [--gloves N] [--first K] [--seconds N]   (radio_dongle_main.cpp)
//   glove_sim wired --link PATH [--hand left|right] [--rate HZ] [--seconds N]
//                   [--mac XX:XX:XX:XX:XX:XX] [--script default|demo] [--warm]
//   glove_sim --help
//
// Stands as the glove's wired USB device: makes a pseudo-terminal, points
// the symbolic link PATH at its device (refused while another running
// simulator holds PATH; device_link.h), prints "glove_sim ready PATH" and
// serves until it is killed or N seconds have passed. Ending on a signal it
// can catch or at the end of N seconds, it removes PATH (when PATH still
// points at its device); a SIGKILL leaves PATH pointing at a device that is
// gone, which is what an unplugged device looks like to the host.
//
// It also answers the firmware updater's programming commands ("UPTIME",
// "PROG", "APPLY", "RESET"; wired_programming.h).
//
// --rate 0 answers every data request and poll with one set of data instead
// of streaming frames. --script demo moves the fingers within the first
// seconds; --warm starts the counters and sums where a glove that has been
// on for a while has them.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "device_link.h"
#include "glove_device.h"
#include "glove_sim.h"
#include "numtext.h"
#include "pty.h"
#include "radio_dongle.h"
#include "refuse.h"
#include "stop_signals.h"
#include "text.h"
#include "wired_device.h"
#include "wired_programming.h"

using namespace glove_sim;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

constexpr char kUsage[] =
    "usage: glove_sim wired --link PATH [--hand left|right] [--rate HZ] [--seconds N]\n"
    "                       [--mac XX:XX:XX:XX:XX:XX] [--script default|demo] [--warm]\n";

void usage() { print_c(stderr, "%s", kUsage); }

void help() {
  print_c(stdout,
          "glove_sim: the simulated glove, standing as the glove's wired USB device on a\n"
          "pseudo-terminal. It answers the processing program's commands and streams the\n"
          "sensor frames of a hand that moves by a script.\n\n"
          "%s\n"
          "  --link PATH     symbolic link made to the device (required); a COM-mode program\n"
          "                  opens it, e.g. Vorta_QX5_processing /com=PATH\n"
          "  --hand H        left or right (default right)\n"
          "  --rate HZ       frames a second, 0.01 to 2000, or 0 to answer each request\n"
          "                  instead of streaming (default 100)\n"
          "  --seconds N     end after N seconds (default 0: until killed)\n"
          "  --mac ADDRESS   the glove's address (default c0:ff:ee:00:00:02)\n"
          "  --script S      default: a 30-s script (rest, arm up, turns, the fingers bend\n"
          "                  from 18 s); demo: a 12-s script whose fingers bend from 1.5 s\n"
          "                  (default: default)\n"
          "  --warm          start as a glove that has been on for a while: counters and\n"
          "                  gyro sums far from zero (default: from zero)\n"
          "  --help          this text\n\n"
          "Prints \"glove_sim ready PATH\" once the device is there; removes PATH when it ends.\n"
          "A PATH that another running simulator stands on is refused (status 1); one left by a\n"
          "simulator that was killed is taken over. Any other file or link at PATH is refused\n"
          "(status 1) and left as it is. Every wrong option or value is named (status 2).\n\n"
          "glove_sim dongle --link PATH [--gloves N] [--first K] [--seconds N] stands as the radio\n"
          "dongle instead, with N simulated gloves in range; SIGUSR1 takes them out of range and\n"
          "the next one brings them back.\n",
          kUsage);
}

bool parse_mac(const char* text, uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i) {
    const int hi = hex_digit(text[0]);
    const int lo = hi < 0 ? -1 : hex_digit(text[1]);
    if (lo < 0) return false;
    mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    text += 2;
    if (i < 5 && *text++ != ':') return false;
  }
  return *text == 0;
}

bool parse_number(const char* text, double* out) {
  double v = 0;
  if (read_leading_double(text, &v) != kNumOk || v < 0) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      help();
      return 0;
    }
  }
  if (argc >= 2 && strcmp(argv[1], "dongle") == 0) return radio_dongle_main(argc, argv);
  if (argc < 2) {
    usage();
    return 2;
  }
  if (strcmp(argv[1], "wired") != 0) return refuse(kUsage, "unknown device \"%s\" (wired or dongle)", argv[1]);
  const char* link = nullptr;
  GLOVE_CONFIG gc;
  WIRED_CONFIG wc;
  double seconds = 0;
  bool demo_script = false;
  REFUSALS refused{kUsage};
  for (int i = 2; i < argc; ++i) {
    const char* opt = argv[i];
    if (strcmp(opt, "--warm") == 0) {
      gc.warm_start = 1;
      continue;
    }
    const bool known = strcmp(opt, "--link") == 0 || strcmp(opt, "--hand") == 0 || strcmp(opt, "--rate") == 0 ||
                       strcmp(opt, "--seconds") == 0 || strcmp(opt, "--script") == 0 || strcmp(opt, "--mac") == 0;
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!known) {
      refused.Say("unknown option \"%s\"", opt);
      // A word that is no option is taken as its value, not named again.
      if (val && strncmp(val, "--", 2) != 0) ++i;
      continue;
    }
    if (!val) {
      refused.Say("%s needs a value", opt);
      break;
    }
    ++i;
    if (strcmp(opt, "--link") == 0) {
      link = val;
    } else if (strcmp(opt, "--hand") == 0) {
      if (strcmp(val, "left") == 0) {
        gc.hand_kind = 1;
      } else if (strcmp(val, "right") == 0) {
        gc.hand_kind = 2;
      } else {
        refused.Say("%s takes left or right, not \"%s\"", opt, val);
      }
    } else if (strcmp(opt, "--rate") == 0) {
      // A rate near 0 would put the next frame beyond what the microsecond
      // clock holds.
      if (!parse_number(val, &wc.rate_hz) || wc.rate_hz > 2000 ||
          (wc.rate_hz > 0 && wc.rate_hz < 0.01)) {
        refused.Say("%s takes 0 or 0.01 to 2000 frames per second, not \"%s\"", opt, val);
      }
    } else if (strcmp(opt, "--seconds") == 0) {
      if (!parse_number(val, &seconds) || seconds > 1e9) refused.Say("%s takes 0 to 1e9, not \"%s\"", opt, val);
    } else if (strcmp(opt, "--script") == 0) {
      if (strcmp(val, "demo") == 0) {
        demo_script = true;
      } else if (strcmp(val, "default") != 0) {
        refused.Say("%s takes default or demo, not \"%s\"", opt, val);
      }
    } else if (!parse_mac(val, gc.mac)) {
      refused.Say("%s takes an address XX:XX:XX:XX:XX:XX, not \"%s\"", opt, val);
    }
  }
  if (!link || !*link) refused.Say("%s is required", "--link PATH");
  if (const int status = refused.End()) return status;

  DEVICE_LINK dl;
  if (const int refused = stand_on_link(&dl, link)) return refused;
  const int master = dl.master;
  const char* slave = dl.slave;

  catch_stop_signals(on_signal);
  pty_set_nonblocking(master);

  static GLOVE_SIM sim;
  static GLOVE_DEVICE glove;
  static WIRED_DEVICE wired;
  static HAND_SCENARIO script;
  if (demo_script) hand_scenario_demo(&script);
  glove_sim_init(&sim, gc, demo_script ? &script : nullptr);
  glove_device_init(&glove, &sim);
  glove.keep_log = 0;
  const uint64_t start = microtime();
  wired_device_init(&wired, &glove, wc, start);
  static WIRED_PROGRAMMING programming;
  wired.prog = &programming;
  const uint64_t end = seconds > 0 ? start + static_cast<uint64_t>(seconds * 1e6) : 0;

  print_c(stdout, "glove_sim ready %s\n", link);
  fflush(stdout);

  bool host_gone = false;
  while (!g_stop) {
    const uint64_t now = microtime();
    if (end && now >= end) break;
    wired_device_tick(&wired, now);

    int timeout_ms = 20;
    const uint64_t next = wired_device_next_us(&wired);
    if (next) timeout_ms = next > now ? static_cast<int>((next - now) / 1000) : 0;
    if (timeout_ms > 20) timeout_ms = 20;
    const bool was_gone = host_gone;
    if (wired_device_serve_fd(&wired, master, timeout_ms, &host_gone) < 0) break;
    if (host_gone) {
      if (!was_gone) pty_drop_unread(slave);
      sleep_ms(10);
    }
  }

  leave_link(&dl);
  return 0;
}
