#pragma once
// The motion model sends nothing itself: the pipeline hands its messages to
// the output its instance's host has set (INSTANCE_DATA::output). The
// processing program's run sets the client service's; the connector's
// in-process instances, the plug-in and tests set their own. Every operation
// is called on the frame thread under proc_mutex and must not wait.
struct INSTANCE_DATA;

struct MOTION_OUTPUT {
  // True when send with this mask would reach someone, so that a message
  // nobody takes is not built.
  bool (*wants)(INSTANCE_DATA* inst, int mask) = nullptr;
  // Hands text to the receivers of mask (a client flag).
  void (*send)(INSTANCE_DATA* inst, const char* text, int mask) = nullptr;
  // Hands a position message to the mirror instance, ahead of the clients.
  void (*mirror)(INSTANCE_DATA* inst, const char* text) = nullptr;
  // True when mirror would reach a mirror instance. Unset: mirror is taken
  // to want every message.
  bool (*mirror_wanted)(INSTANCE_DATA* inst) = nullptr;
};
