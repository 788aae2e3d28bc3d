// The motion state and the messages of a simulated session, frame by frame,
// for comparing two builds of the motion model: each line holds the frame
// number, a hash of the motion state's bytes (up to the heading history's
// entries; the pose network's and the history search's working copies are
// left out) and a hash of the messages' text; every 50th frame also the main orientations in full precision and
// the position message itself.
//
//   motion_trace SCENARIO FRAMES > trace.txt
//
// Scenarios: radio (the dongle's frames, file calibration), radio_mag (the
// central sensor's raw form, heading drift on), wired (one record per
// block as the direct COM port hands them over, automatic calibration),
// manga (a manga glove over the radio, automatic calibration).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "clock.h"
#include "frame_codec.h"
#include "glove_frames.h"
#include "glove_sim.h"
#include "instance_records.h"
#include "motion_output.h"
#include "motion_records.h"
#include "support/com_record.h"
#include "text.h"

using namespace glove_sim;

namespace {

constexpr uint64_t kStart = 13'000'000'000'000'000ull;
constexpr int kFrameMs = 5;

uint64_t g_message_hash = 1469598103934665603ull;
std::string g_last_position;

uint64_t Fnv(uint64_t h, const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h;
}

CLIENT_SET Takers(INSTANCE_DATA*, int) { return 1; }
void Send(INSTANCE_DATA*, const char* text, int, int mask, CLIENT_SET) {
  g_message_hash = Fnv(g_message_hash, &mask, sizeof mask);
  g_message_hash = Fnv(g_message_hash, text, strlen(text));
  if (strstr(text, "\"type\":\"position\"")) g_last_position = text;
}
void Mirror(INSTANCE_DATA*, const char*) {}
const MOTION_OUTPUT kTraceOutput = {Takers, Send, Mirror};

void Print_Quats(const char* name, const S_QUAT* q, int n) {
  printf("%s", name);
  for (int i = 0; i < n; ++i) printf(" %.17g %.17g %.17g %.17g", q[i].w, q[i].x, q[i].y, q[i].z);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: motion_trace radio|radio_mag|wired|manga FRAMES\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const int frames = atoi(argv[2]);
  GLOVE_CONFIG cfg;
  if (scenario == "radio_mag") cfg.central_raw = 1;
  if (scenario == "manga") cfg.hand_kind = 3;
  const bool wired = scenario == "wired";

  clock_use_fake(kStart);
  // Zeroed first, so that the padding between members hashes the same.
  void* mem = calloc(1, sizeof(MOTION_DATA));
  MOTION_DATA* m = new (mem) MOTION_DATA();
  INSTANCE_DATA* inst = m->instance;
  inst->hand_kind = cfg.hand_kind;
  inst->hand_sign = cfg.hand_kind == 1 ? -1 : 1;
  inst->chip_kind[0] = cfg.central_raw;
  for (int j = 0; j < 6; ++j) {
    inst->chip_kind[glove_finger_slot(cfg.hand_kind, j)] =
        static_cast<uint8_t>(glove_chip_kind(cfg.finger_chip[j]));
  }
  for (int k = 0; k < kSensors; ++k) inst->sensor_expected[k] = 1;
  for (int i = 0; i < 6; ++i) inst->mac[i] = cfg.mac[5 - i];
  inst->mag = cfg.central_raw;
  char dir[64] = "/tmp/qx5_motion_trace_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  format_text(inst->calibration_path, sizeof inst->calibration_path, "%s/", dir);
  inst->save_calibration = (scenario == "radio" || scenario == "radio_mag") ? 1 : 0;
  if (wired) {
    inst->link_mode = 2;
    inst->wired_devices = 3;
  }
  inst->output = &kTraceOutput;

  GLOVE_SIM* sim = new GLOVE_SIM();
  glove_sim_init(sim, cfg, nullptr);
  // The record up to the heading history's working copy (rel, rewritten by
  // every search), then the history's own entries.
  const char* begin = reinterpret_cast<const char*>(&m->calib_poses);
  const char* end = reinterpret_cast<const char*>(&m->calib_history.rel);
  const char* history = reinterpret_cast<const char*>(&m->calib_history.move);
  const char* history_end = reinterpret_cast<const char*>(&m->calib_history.sensor_dist) +
                            sizeof m->calib_history.sensor_dist;
  for (int step = 1; step <= frames; ++step) {
    clock_advance_ms(kFrameMs);
    glove_sim_advance(sim, step * kFrameMs / 1000.0);
    uint8_t bytes[1024];
    if (wired) {
      GLOVE_RECORD rec[10];
      int count = glove_hand_records(sim, rec, 8);
      count += glove_arm_record(sim, 0, &rec[count]);
      count += glove_arm_record(sim, 1, &rec[count]);
      for (int r = 0; r < count; ++r) {
        const int len = frame_com_record(rec[r], 3, bytes, static_cast<int>(sizeof bytes));
        process_rx(inst, bytes, static_cast<unsigned>(len));
      }
    } else {
      const int len = glove_radio_frame(sim, bytes, static_cast<int>(sizeof bytes));
      process_rx(inst, bytes, static_cast<unsigned>(len));
    }
    uint64_t state = Fnv(1469598103934665603ull, begin, static_cast<size_t>(end - begin));
    state = Fnv(state, history, static_cast<size_t>(history_end - history));
    printf("%d %016llx %016llx\n", step, static_cast<unsigned long long>(state),
           static_cast<unsigned long long>(g_message_hash));
    if (step % 50 == 0) {
      Print_Quats("sensor_quat", m->sensor_quat, kSensors);
      Print_Quats("calibrated_quat", m->calibrated_quat, kSensors);
      Print_Quats("relative_quat", m->relative_quat, kSensors);
      printf("position %s", g_last_position.c_str());
    }
  }
  unlink(inst->calibration_file);
  rmdir(dir);
  return 0;
}
