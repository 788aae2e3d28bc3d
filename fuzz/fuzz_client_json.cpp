// Client command lines on an instance whose sockets go nowhere (no UDP
// socket, no clients, no mirror) and whose daemon value is 1, so "exit" never
// ends the run. The input is split into lines the way the UDP client thread
// splits a datagram; after every line the external pose members of the
// motion state must hold finite numbers only. The records are reused from
// input to input (fuzz_records.h).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "client_commands.h"
#include "fuzz_input.h"
#include "fuzz_records.h"
#include "instance_records.h"
#include "motion_records.h"
#include "quat.h"

namespace {

void check_motion(const MOTION_DATA* m) {
  if (!vect_finite(m->hmd_pos) || !quat_finite(m->ext_wrist_quat) ||
      !std::isfinite(m->state.yaw_correction) || !quat_finite(m->hand_pose) ||
      !vect_finite(m->hand_pose_pos)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every "configure" echoes its keyword on standard output.
  static const bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;

  static Fuzz_Records records;
  MOTION_DATA* motion = records.Fresh();
  INSTANCE_DATA* inst = motion->instance;
  inst->hand_sign = 1;
  inst->hand_kind = 2;

  size_t i = 0;
  while (i < size) {
    while (i < size && data[i] < 32) ++i;
    size_t start = i;
    while (i < size && data[i] >= 32) ++i;
    if (i == start) break;
    // A "configure" line may have changed them; the run must go on and stay
    // off the network.
    inst->daemon = 1;
    inst->udp_socket = -1;
    inst->maddr = 0;
    inst->mport = 0;
    auto line = exact_text(data + start, i - start);
    Process_Client_JSON(inst, 0, line.get());
    check_motion(motion);
  }
  return 0;
}
