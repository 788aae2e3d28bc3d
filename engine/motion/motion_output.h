#pragma once
// The motion model sends nothing itself: the pipeline hands its messages to
// the output its instance's host has set (INSTANCE_DATA::output). The
// processing program's run sets the client service's; the connector's
// in-process instances, the plug-in and tests set their own. Every operation
// is called on the frame thread under proc_mutex and must not wait.
#include <cstdint>

struct INSTANCE_DATA;

// A set of client entries: bit i stands for the instance's clients[i].
using CLIENT_SET = uint32_t;

struct MOTION_OUTPUT {
  // The receivers that a message with this mask (a client flag) would reach,
  // found once a run: 0 when nobody takes it, so that it is not built.
  CLIENT_SET (*takers)(INSTANCE_DATA* inst, int mask) = nullptr;
  // Hands text (len bytes) to the takers found for mask in this run, without
  // walking the whole table again.
  void (*send)(INSTANCE_DATA* inst, const char* text, int len, int mask, CLIENT_SET takers) = nullptr;
  // Hands a position message to the mirror instance, ahead of the clients;
  // called only when mirror_wanted said yes in this run.
  void (*mirror)(INSTANCE_DATA* inst, const char* text) = nullptr;
  // True when mirror would reach a mirror instance. Unset: mirror is taken
  // to want every message.
  bool (*mirror_wanted)(INSTANCE_DATA* inst) = nullptr;
};
