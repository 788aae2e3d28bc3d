// Vorta_Script_Host PARENT_PID: the VR plug-in's scripts in a process of
// their own. Started by the plug-in (process PARENT_PID) with its channel as
// descriptor 3 and the shared progress page as descriptor 4; ends with the
// plug-in's thread that started it; reads the plug-in's messages and answers
// them until the channel ends. Nothing a script does here can hold the VR
// frame: the plug-in waits for an answer at most its budget and ends a host
// that stopped answering.
#include <cstdio>
#include <cstring>
#include <string>

#include "child_channel.h"
#include "numtext.h"
#include "process.h"
#include "script_host_limits.h"
#include "script_protocol.h"
#include "script_runner.h"

namespace {

constexpr int kChannelFd = 3;
constexpr int kProgressFd = 4;

}  // namespace

int main(int argc, char** argv) {
  int64_t parent = 0;
  if (argc != 2 || read_leading_int64(argv[1], &parent) != kNumOk || parent <= 0) {
    fputs("usage: " QX5_SCRIPT_HOST_PROGRAM
          " PARENT_PID\nThe VR driver plug-in's script host: started by the plug-in, which hands it its\n"
          "channel as descriptor 3 and its progress page as descriptor 4.\n",
          stdout);
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) ? 0 : 2;
  }
  end_with_parent(static_cast<int>(parent));
  Limit_Script_Memory();
  SCRIPT_RUNNER runner;
  int progress_fd = kProgressFd;
  runner.progress = static_cast<SCRIPT_PROGRESS*>(shared_page_map(progress_fd, kScriptProgressBytes));
  if (!Runner_Open(&runner)) return 1;
  Use_Script_Memory_Limit(runner.L);
  if (runner.progress) runner.progress->started.store(1);
  std::string in, out;
  char buf[65536];
  for (;;) {
    const int n = channel_recv(kChannelFd, buf, sizeof buf);
    if (n < 0) break;
    if (n == 0) {
      if (channel_wait(kChannelFd, false, -1) < 0) {
        // Hung up: what is left to read still counts.
        if (channel_recv(kChannelFd, buf, sizeof buf) <= 0) break;
      }
      continue;
    }
    in.append(buf, static_cast<size_t>(n));
    SCRIPT_MESSAGE m;
    int taken;
    while ((taken = Take_Script_Message(&in, &m)) == 1) {
      out.clear();
      Runner_Handle(&runner, m, &out);
      if (m.kind == kMsgRenew) Use_Script_Memory_Limit(runner.L);
      if (!out.empty() && channel_send_all(kChannelFd, out.data(), static_cast<int>(out.size())) < 0) return 0;
    }
    if (taken < 0) return 1;
  }
  // The plug-in is gone: nothing of the state is needed any more, and its
  // scripts' finalizers are not run.
  return 0;
}
