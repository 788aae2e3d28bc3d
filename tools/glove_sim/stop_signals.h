#pragma once
// Both simulated devices end in order on the signals a user or a test sends,
// so their links are removed; a host that hangs up must not kill them.
#include <signal.h>

namespace glove_sim {

inline void catch_stop_signals(void (*on_signal)(int)) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace glove_sim
