// The per-frame pipeline: the simulated glove's frames through process_rx
// and the whole chain, with the position and raw_data messages taken off a
// real UDP client socket; the pipeline's own steps (connection wait,
// recalibration, evening-out, rate estimate) on hand-made frames.
#include "frame_codec.h"
#include "pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "calibration.h"
#include "client_service.h"
#include "clock.h"
#include "glove_frames.h"
#include "glove_sim.h"
#include "instance_records.h"
#include "motion_output.h"
#include "motion_records.h"
#include "net.h"
#include "numtext.h"
#include "support/com_record.h"
#include "support/files.h"
#include "text.h"


// Counting allocator: the frame path must not allocate once running.
#include "support/counting_new.h"
#include "support/figures.h"

using namespace glove_sim;

namespace {

constexpr uint64_t kStart = 13'000'000'000'000'000ull;
constexpr double kDeg = 3.14159265358979323846 / 180.0;
constexpr int kFrameMs = 5;

bool File_Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads count numbers that follow key (the first occurrence at or after
// from), separated by anything that is not a number; npos when missing.
size_t Read_After(const std::string& text, size_t from, const char* key, double* out, int count) {
  size_t at = text.find(key, from);
  if (at == std::string::npos) return at;
  at += strlen(key);
  for (int i = 0; i < count; ++i) {
    while (at < text.size() && !(isdigit(static_cast<unsigned char>(text[at])) || text[at] == '-')) ++at;
    if (read_leading_double(text.c_str() + at, &out[i]) != kNumOk) return std::string::npos;
    while (at < text.size() && (isdigit(static_cast<unsigned char>(text[at])) || text[at] == '-' ||
                                text[at] == '.' || text[at] == 'e' || text[at] == '+')) {
      ++at;
    }
  }
  return at;
}

// What the position message says of the fingers, in degrees.
struct FINGER_READOUT {
  double bend[kSensors] = {};  // 3..6 from "ang"[0]
  double thumb_bend = 0;       // the angle between the two thumb sensors
  double thumb_base = 0;       // turn of the thumb base against the palm
  bool ok = false;
};

FINGER_READOUT Read_Fingers(const std::string& msg) {
  FINGER_READOUT r;
  size_t at = msg.find("\"fingers\":[");
  if (at == std::string::npos) return r;
  double q[4], b = 0;
  size_t p = Read_After(msg, at, "\"q\":", q, 4);
  if (p == std::string::npos) return r;
  r.thumb_base = 2 * std::acos(std::fmin(1.0, std::fabs(q[0]))) / kDeg;
  p = Read_After(msg, at, "\"bend\":", &b, 1);
  if (p == std::string::npos) return r;
  r.thumb_bend = b / kDeg;
  for (int k = 3; k <= 6; ++k) {
    double ang[2];
    p = Read_After(msg, p, "{\"ang\":", ang, 2);
    if (p == std::string::npos) return r;
    r.bend[k] = ang[0] / kDeg;
  }
  r.ok = true;
  return r;
}

// One instance fed by the simulated glove over the radio framing, with a
// UDP client (position and raw data) on the loopback address.
struct Rig {
  std::unique_ptr<MOTION_DATA> m;
  INSTANCE_DATA* inst = nullptr;
  std::unique_ptr<GLOVE_SIM> sim;
  int rx = -1;
  int step = 0;
  std::string last_position;
  long positions = 0;
  long raws = 0;
  std::unique_ptr<char[]> buf{new char[70000]};
  // Set: each record goes in on its own, in the wired layout, as the direct
  // COM port hands over its blocks (device number 3 - module).
  bool wired = false;

  Rig(const GLOVE_CONFIG& cfg, int save_calibration, const std::string& path) {
    m = std::make_unique<MOTION_DATA>();
    inst = m->instance;
    inst->hand_kind = cfg.hand_kind;
    inst->hand_sign = cfg.hand_kind == 1 ? -1 : 1;
    inst->chip_kind[0] = cfg.central_raw ? 1 : 0;
    for (int j = 0; j < 6; ++j) {
      inst->chip_kind[glove_finger_slot(cfg.hand_kind, j)] =
          static_cast<uint8_t>(glove_chip_kind(cfg.finger_chip[j]));
    }
    for (int k = 0; k < kSensors; ++k) inst->sensor_expected[k] = 1;
    // The instance keeps the address last byte first.
    for (int i = 0; i < 6; ++i) inst->mac[i] = cfg.mac[5 - i];
    inst->save_calibration = save_calibration;
    copy_text(inst->calibration_path, path.c_str());
    sim = std::make_unique<GLOVE_SIM>();
    glove_sim_init(sim.get(), cfg, nullptr);

    inst->udp_socket = net_socket(kSockUdp);
    rx = net_socket(kSockUdp);
    EXPECT_EQ(net_bind(inst->udp_socket, net_loopback(), 0), 0);
    EXPECT_EQ(net_bind(rx, net_loopback(), 0), 0);
    inst->output = &kClientServiceOutput;
    const int c = Add_Client(inst, inst->udp_socket, net_loopback(), net_local_port(rx));
    EXPECT_GE(c, 0);
    if (c >= 0) inst->clients[c].flags = kClientCommand | kClientRaw;
  }
  ~Rig() {
    net_close(&rx);
    net_close(&inst->udp_socket);
  }

  void Frame() {
    ++step;
    clock_advance_ms(kFrameMs);
    glove_sim_advance(sim.get(), step * kFrameMs / 1000.0);
    uint8_t bytes[1024];
    if (wired) {
      GLOVE_RECORD rec[10];
      int count = glove_hand_records(sim.get(), rec, 8);
      count += glove_arm_record(sim.get(), 0, &rec[count]);
      count += glove_arm_record(sim.get(), 1, &rec[count]);
      for (int r = 0; r < count; ++r) {
        const int len = frame_com_record(rec[r], 3, bytes, static_cast<int>(sizeof bytes));
        process_rx(inst, bytes, static_cast<unsigned>(len));
      }
      return;
    }
    const int len = glove_radio_frame(sim.get(), bytes, static_cast<int>(sizeof bytes));
    process_rx(inst, bytes, static_cast<unsigned>(len));
  }

  // Records as the direct COM link hands them over, each on its own, in the
  // session that link sets up.
  void Direct_Com() {
    wired = true;
    inst->link_mode = 2;
    inst->wired_devices = 3;
    inst->smooth_movements = 0;
  }

  // A step of the start-up exchange over the direct COM port: the glove
  // answers the host's commands but streams no sensor records yet, and each
  // answer is a frame of its own that goes down the pipeline.
  void Startup_Frame() {
    ++step;
    clock_advance_ms(kFrameMs);
    glove_sim_advance(sim.get(), step * kFrameMs / 1000.0);
    GLOVE_RECORD ack;
    ack.tag = 7;  // a vibration acknowledgement
    ack.len = 1;
    uint8_t bytes[16];
    const int len = frame_com_record(ack, 3, bytes, static_cast<int>(sizeof bytes));
    process_rx(inst, bytes, static_cast<unsigned>(len));
  }

  void Drain() {
    while (net_wait_readable(rx, 0) == 1) {
      const int n = net_recvfrom(rx, buf.get(), 69999, nullptr, nullptr);
      if (n <= 0) break;
      buf[n] = 0;
      if (strstr(buf.get(), "\"type\":\"position\"")) {
        positions++;
        last_position.assign(buf.get(), n);
      } else if (strstr(buf.get(), "\"type\":\"raw_data\"")) {
        raws++;
      }
    }
  }

  double Time() const { return step * kFrameMs / 1000.0; }
  void Run_Until(double t) {
    while (Time() < t) {
      Frame();
      Drain();
    }
  }
};

class PipelineSim : public ::testing::Test {
 protected:
  void SetUp() override { clock_use_fake(kStart); }
  void TearDown() override { clock_use_real(); }
};

struct BendErrors {
  double finger[kSensors] = {};
  double thumb_bend = 0;
  double thumb_base = 0;
};

// Largest error of each readout against the scripted bends over the hold.
BendErrors Hold_Errors(Rig* rig) {
  const double truth[kSensors] = {0, 0, 0, 90, 60, 30, 10, 0, 0};
  BendErrors e;
  rig->Run_Until(20.2);
  while (rig->Time() < 21.8) {
    rig->Frame();
    rig->Drain();
    const FINGER_READOUT r = Read_Fingers(rig->last_position);
    EXPECT_TRUE(r.ok) << rig->last_position;
    for (int k = 3; k <= 6; ++k) e.finger[k] = std::fmax(e.finger[k], std::fabs(r.bend[k] - truth[k]));
    e.thumb_bend = std::fmax(e.thumb_bend, std::fabs(r.thumb_bend - 45));
    e.thumb_base = std::fmax(e.thumb_base, std::fabs(r.thumb_base - 30));
  }
  return e;
}

TEST_F(PipelineSim, PositionFollowsTheScriptedBendsAndTheCalibrationIsKept) {
  struct Case {
    const char* name;
    uint8_t chip;
    uint8_t central_raw;
  };
  const Case cases[] = {{"chip kind 0, glove's own central fusion", kChipCode0, 0},
                        {"chip kind 1 (axes flipped), raw central readings", kChipCode1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_use_fake(kStart);
    const TempDir temp("qx5_pipeline");
    ASSERT_FALSE(temp.path.empty());
    const std::string dir = temp.Slash();
    GLOVE_CONFIG cfg;
    cfg.central_raw = c.central_raw;
    for (uint8_t& chip : cfg.finger_chip) chip = c.chip;
    Rig rig(cfg, 1, dir);
    const std::string file = dir + "calibration_C0_FF_EE_00_00_02.dat";

    // Rest, then the hand rises at 3 s: the calibration solves and saves.
    rig.Run_Until(8);
    EXPECT_EQ(rig.m->state.calib_state, 2);
    EXPECT_TRUE(File_Exists(file));
    EXPECT_STREQ(rig.inst->calibration_file, file.c_str());

    const BendErrors e = Hold_Errors(&rig);
    const std::string run = std::string(c.name) + "_bend_error_deg_";
    Record_Figures(run + "slot", e.finger, 3, 7);
    Record_Figure(run + "thumb_bend", e.thumb_bend);
    Record_Figure(run + "thumb_base", e.thumb_base);
    // Measured: fingers and thumb bend within 1.5 deg, the thumb base within
    // 5.6 deg (its sideways turn is what calibration knows least).
    for (int k = 3; k <= 6; ++k) EXPECT_LT(e.finger[k], 4.0) << "slot " << k;
    EXPECT_LT(e.thumb_bend, 4.0);
    EXPECT_LT(e.thumb_base, 8.0);

    // Every frame after the connection wait went out as position and as
    // raw_data (loopback drops nothing at this pace).
    EXPECT_GT(rig.positions, rig.step - 20);
    EXPECT_EQ(rig.raws, rig.positions);

    // A new instance of the same glove restores the saved offsets.
    S_QUAT saved[kSensors];
    {
      FILE* f = fopen(file.c_str(), "rb");
      ASSERT_NE(f, nullptr);
      uint8_t bytes[kCalibFileBytes];
      ASSERT_EQ(fread(bytes, 1, sizeof bytes, f), sizeof bytes);
      fclose(f);
      ASSERT_EQ(Decode_Calibration_Offsets(bytes, sizeof bytes, saved), kCalibFileOk);
    }
    Rig again(cfg, 1, dir);
    again.Run_Until(2);
    EXPECT_EQ(again.inst->save_calibration, 3);
    for (int k = 0; k < kSensors; ++k) {
      EXPECT_NEAR(again.m->offsets[k].w, saved[k].w, 1e-12) << k;
      EXPECT_NEAR(again.m->offsets[k].z, saved[k].z, 1e-12) << k;
    }

    // "recalibrate": the file goes, the calibration starts over.
    again.m->state.recalibrate_count = 1;
    again.Frame();
    EXPECT_FALSE(File_Exists(file));
    EXPECT_EQ(again.m->state.calib_state, 0);
    EXPECT_EQ(again.m->state.recalibrate_count, 0);
    EXPECT_EQ(again.m->state.mag_heading_ref, -1000.0);
  }
}

TEST_F(PipelineSim, AutomaticCalibrationFollowsTheBendsAndSwitchesToAFileOnRecalibrate) {
  const TempDir temp("qx5_pipeline");
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.Slash();
  GLOVE_CONFIG cfg;
  Rig rig(cfg, 0, dir);
  rig.Run_Until(1);
  EXPECT_EQ(rig.m->state.calib_state, 2);
  const BendErrors e = Hold_Errors(&rig);
  Record_Figures("automatic_bend_error_deg_slot", e.finger, 3, 7);
  Record_Figure("automatic_bend_error_deg_thumb_bend", e.thumb_bend);
  Record_Figure("automatic_bend_error_deg_thumb_base", e.thumb_base);
  // Measured: within 2.5 deg, the thumb base 3.2 deg.
  for (int k = 3; k <= 6; ++k) EXPECT_LT(e.finger[k], 5.0) << "slot " << k;
  EXPECT_LT(e.thumb_bend, 5.0);
  EXPECT_LT(e.thumb_base, 6.0);

  // The request only switches the mode; the next frame recalibrates with a file.
  rig.m->state.recalibrate_count = 1;
  const int32_t frames = rig.m->state.calib_frames;
  const long sent = rig.positions;
  rig.Frame();
  rig.Drain();
  EXPECT_EQ(rig.inst->save_calibration, 1);
  EXPECT_EQ(rig.m->state.recalibrate_count, 1);
  EXPECT_EQ(rig.m->state.calib_frames, frames);
  EXPECT_EQ(rig.positions, sent);
  rig.Frame();
  EXPECT_EQ(rig.m->state.recalibrate_count, 0);
  EXPECT_EQ(rig.m->state.calib_state, 0);
  EXPECT_STREQ(rig.inst->calibration_file, (dir + "calibration_C0_FF_EE_00_00_02.dat").c_str());
}

TEST_F(PipelineSim, DirectComRecordsOfAGloveSwitchedOnEarlierFollowTheBends) {
  // The glove's counters ran long before the link: every central record
  // starts far from the all-zero reference. One record per frame must not
  // keep the glove's own orientation out for good (the palm would then turn
  // the wrong way when the arm rises, bending every finger to the stop).
  const TempDir temp("qx5_pipeline");
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.Slash();
  GLOVE_CONFIG cfg;
  cfg.counter_start = 5000;
  Rig rig(cfg, 0, dir);
  rig.Direct_Com();
  rig.Run_Until(1);
  EXPECT_EQ(rig.inst->last_frame.quat_form, 1);
  // Arm raised 45 degrees, fingers straight.
  rig.Run_Until(5.5);
  double up = 0;
  while (rig.Time() < 7) {
    rig.Frame();
    rig.Drain();
    const FINGER_READOUT r = Read_Fingers(rig.last_position);
    EXPECT_TRUE(r.ok) << rig.last_position;
    for (int k = 3; k <= 6; ++k) up = std::fmax(up, std::fabs(r.bend[k]));
  }
  const BendErrors e = Hold_Errors(&rig);
  Record_Figure("direct_com_arm_raised_largest_bend_deg", up);
  Record_Figures("direct_com_bend_error_deg_slot", e.finger, 3, 7);
  // Measured: within 2.5 deg (26.8 deg while the central records were dropped).
  EXPECT_LT(up, 6.0);
  for (int k = 3; k <= 6; ++k) EXPECT_LT(e.finger[k], 6.0) << "slot " << k;
}

double Norm(const S_VECT& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// True vertical speed of the simulated arm at glove time t, m/s.
double True_Speed(const GLOVE_SIM& sim, double t) {
  const double h = 1e-4;
  S_VECT a, b;
  hand_motion_at(&sim.scenario, t - h, &a, nullptr);
  hand_motion_at(&sim.scenario, t + h, &b, nullptr);
  return (b.z - a.z) / (2 * h);
}

TEST_F(PipelineSim, PalmSpeedIsZeroForTheStillHandAndFollowsTheKnownShake) {
  // The default script's arm turns but never moves until the shake at
  // 26.5 s (3 Hz, 3 cm up and down). A palm speed integrates the linear
  // acceleration from the moment a movement starts, so while it moves it
  // must read the true speed gained since then.
  struct Case {
    const char* name;
    uint8_t central_raw;
    bool com_startup;  // direct COM link, two seconds of answers without sensor records first
    bool shake;        // check the speed during the shake too
  };
  const Case cases[] = {
      // Over the direct COM port every record is a frame of its own, and the
      // glove's own central fusion reaches the palm motion only in frames
      // without finger samples, whose interval is therefore 0: its palm
      // speed stays 0 while the hand moves, so only the still hand is checked.
      {"glove's own central fusion, direct COM after a start-up exchange", 0, true, false},
      {"raw central readings, direct COM after a start-up exchange", 1, true, true},
      {"glove's own central fusion, radio", 0, false, true},
      {"raw central readings, radio", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GLOVE_CONFIG cfg;
    cfg.central_raw = c.central_raw;
    clock_use_fake(kStart);
    const TempDir temp("qx5_pipeline");
    ASSERT_FALSE(temp.path.empty());
    Rig rig(cfg, 0, temp.Slash());
    if (c.com_startup) {
      // No connection wait: the COM link starts its session without one.
      Reset_Link_Session(rig.inst);
      rig.Direct_Com();
    }
    double still = 0;
    while (rig.Time() < 26.4) {
      if (c.com_startup && rig.Time() < 2) {
        rig.Startup_Frame();
      } else {
        rig.Frame();
      }
      rig.Drain();
      still = std::fmax(still, std::fmax(Norm(rig.m->palm_speed), Norm(rig.m->palm_motion.velocity)));
    }
    Record_Figure(std::string(c.name) + "_still_palm_speed", still);
    EXPECT_LT(still, 0.05);
    if (!c.shake) continue;

    double vertical = 0, horizontal = 0, peak = 0;
    int moving = 0;
    while (rig.Time() < 28.6) {
      rig.Frame();
      rig.Drain();
      const PALM_MOTION& p = rig.m->palm_motion;
      if (!p.moving) continue;
      moving++;
      const double since = static_cast<double>(p.start - kStart) / 1e6;
      const double truth = True_Speed(*rig.sim, rig.Time()) - True_Speed(*rig.sim, since);
      const S_VECT& v = rig.m->palm_speed;
      vertical = std::fmax(vertical, std::fabs(v.z - truth));
      horizontal = std::fmax(horizontal, std::hypot(v.x, v.y));
      peak = std::fmax(peak, std::fabs(truth));
    }
    const std::string run = std::string(c.name) + "_shake_palm_speed_";
    Record_Figure(run + "peak", peak);
    Record_Figure(run + "vertical_error", vertical);
    Record_Figure(run + "horizontal_error", horizontal);
    // Most of the shake is above the 5 m/s^2 that makes a movement.
    EXPECT_GT(moving, 200);
    EXPECT_GT(peak, 0.5);
    // Measured: vertical within 4.2 % of the peak in every case; sideways
    // 1.1 % with the glove's own fusion and 8.5 to 11.6 % from raw
    // readings, whose tilt the accelerating hand pulls while the forearm
    // rolls.
    EXPECT_LT(vertical, 0.1 * peak);
    EXPECT_LT(horizontal, 0.2 * peak);
  }
}

// Angle of the turn between two orientations, in degrees.
double Turn_Deg(const S_QUAT& a, const S_QUAT& b) {
  const double d = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
  return 2 * std::acos(std::fmin(1.0, d)) / kDeg;
}

// How a glove's start reads: the largest turn of any sensor's orientation
// from one frame to the next up to 9.9 s (the hand rests, rises by 45 deg
// in 2 s, holds and comes back: no sensor turns more than 0.2 deg in a
// frame), and the thumb's angles and the finger spreads on the flat hand.
struct StartReadout {
  double jump = 0;      // deg
  double flat[2] = {};  // largest thumb angle or spread, deg: at 2.9 s and at 9.9 s
};

double Flat_Error(const MOTION_DATA* m) {
  double e = 0;
  const S_VECT& t = m->joint_angles[2];
  for (double v : {t.x, t.y, t.z}) e = std::fmax(e, std::fabs(v) / kDeg);
  for (int k = 3; k <= 6; ++k) e = std::fmax(e, std::fabs(m->joint_angles[k].y) / kDeg);
  return e;
}

StartReadout Read_Start(Rig* rig) {
  StartReadout r;
  S_QUAT before[kSensors];
  bool seen = false;
  auto frame = [&] {
    rig->Frame();
    rig->Drain();
    if (seen) {
      for (int k = 0; k < kSensors; ++k) r.jump = std::fmax(r.jump, Turn_Deg(before[k], rig->m->sensor_quat[k]));
    }
    for (int k = 0; k < kSensors; ++k) before[k] = rig->m->sensor_quat[k];
    seen = true;
  };
  while (rig->Time() < 2.9) frame();
  r.flat[0] = Flat_Error(rig->m.get());
  while (rig->Time() < 9.9) frame();
  r.flat[1] = Flat_Error(rig->m.get());
  return r;
}

TEST_F(PipelineSim, AGloveOnForAWhileReadsRightFromItsFirstRecords) {
  // Counters and sums of a glove switched on long before the host heard it
  // (some about to wrap), and a glove that restarts while the arm is held
  // up: they read as a glove whose sums start at zero does.
  struct Case {
    const char* name;
    bool wired;
    uint8_t warm;
    double restart_at;
  };
  const Case cases[] = {{"radio, sums from zero", false, 0, 0},
                        {"radio, glove on for a while", false, 1, 0},
                        {"radio, restart at 6 s", false, 1, 6.0},
                        {"direct COM, sums from zero", true, 0, 0},
                        {"direct COM, glove on for a while", true, 1, 0},
                        {"direct COM, restart at 6 s", true, 1, 6.0}};
  StartReadout from_zero;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_use_fake(kStart);
    const TempDir temp("qx5_pipeline");
    ASSERT_FALSE(temp.path.empty());
    GLOVE_CONFIG cfg;
    cfg.warm_start = c.warm;
    cfg.restart_at = c.restart_at;
    Rig rig(cfg, 0, temp.Slash());
    if (c.wired) rig.Direct_Com();
    const StartReadout r = Read_Start(&rig);
    printf("%s: largest turn between frames %.3f deg; flat hand thumb and spreads within %.2f deg "
           "at 2.9 s, %.2f deg at 9.9 s\n",
           c.name, r.jump, r.flat[0], r.flat[1]);
    // Measured: 2.1 deg as the fusion settles in the first frames (113 deg
    // when a running sum was taken as one frame's turn); the flat hand
    // within 3.7 deg (21 deg after a restart read as one frame's turn).
    EXPECT_LT(r.jump, 5.0);
    EXPECT_LT(r.flat[0], 6.0);
    EXPECT_LT(r.flat[1], 6.0);
    if (!c.warm) {
      from_zero = r;
      continue;
    }
    // The same glove with sums from zero reads the same.
    EXPECT_NEAR(r.flat[0], from_zero.flat[0], 0.5);
    EXPECT_NEAR(r.flat[1], from_zero.flat[1], 0.5);
  }
}

// An output whose takers the test sets; it counts what it is handed.
struct TakerOutput {
  static bool clients;
  static bool mirror;
  static int sent;
  static int mirrored;
  static CLIENT_SET Takers(INSTANCE_DATA*, int mask) { return clients && (mask & kClientCommand) ? 1 : 0; }
  static void Send(INSTANCE_DATA*, const char*, int, int, CLIENT_SET) { sent++; }
  static void Mirror(INSTANCE_DATA*, const char*) { mirrored++; }
  static bool Mirror_Wanted(INSTANCE_DATA*) { return mirror; }
};
bool TakerOutput::clients = false;
bool TakerOutput::mirror = false;
int TakerOutput::sent = 0;
int TakerOutput::mirrored = 0;
const MOTION_OUTPUT kTakerOutput = {TakerOutput::Takers, TakerOutput::Send, TakerOutput::Mirror,
                                    TakerOutput::Mirror_Wanted};

TEST_F(PipelineSim, PositionIsBuiltOnlyForATakerAndTheStateIsTheSameWithoutOne) {
  // A manga glove without a shoulder module: the message stands the palm in
  // for the shoulder, which the motion state keeps whether or not it is built.
  const TempDir temp("qx5_pipeline");
  ASSERT_FALSE(temp.path.empty());
  GLOVE_CONFIG cfg;
  cfg.hand_kind = 3;
  cfg.shoulder = 0;
  Rig taken(cfg, 0, temp.Slash());
  Rig untaken(cfg, 0, temp.Slash());
  taken.inst->output = &kTakerOutput;
  untaken.inst->output = &kTakerOutput;
  int differing = 0;
  for (int i = 0; i < 1200; ++i) {  // 6 s
    TakerOutput::clients = true;
    TakerOutput::mirror = true;
    taken.Frame();
    clock_advance_ms(-kFrameMs);  // both rigs see the same time
    const int sent = TakerOutput::sent, mirrored = TakerOutput::mirrored;
    TakerOutput::clients = false;
    TakerOutput::mirror = false;
    untaken.Frame();
    EXPECT_EQ(TakerOutput::sent, sent);
    EXPECT_EQ(TakerOutput::mirrored, mirrored);
    const bool same =
        memcmp(untaken.m->calibrated_quat, taken.m->calibrated_quat, sizeof taken.m->calibrated_quat) == 0 &&
        memcmp(untaken.m->relative_quat, taken.m->relative_quat, sizeof taken.m->relative_quat) == 0 &&
        memcmp(untaken.m->accel_ms2, taken.m->accel_ms2, sizeof taken.m->accel_ms2) == 0 &&
        memcmp(untaken.m->lin_accel, taken.m->lin_accel, sizeof taken.m->lin_accel) == 0 &&
        memcmp(untaken.m->state.rate_hz, taken.m->state.rate_hz, sizeof taken.m->state.rate_hz) == 0 &&
        untaken.inst->shoulder_simulation == taken.inst->shoulder_simulation;
    differing += same ? 0 : 1;
  }
  EXPECT_GT(TakerOutput::sent, 1000);
  EXPECT_EQ(TakerOutput::mirrored, TakerOutput::sent);
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(untaken.inst->shoulder_simulation, 1);

  // The debug echo alone still gets the message, once a second.
  FILE* echo = tmpfile();
  ASSERT_NE(echo, nullptr);
  untaken.inst->debug = 3;
  untaken.inst->log_stream = echo;
  for (int i = 0; i < 1000; ++i) untaken.Frame();  // 5 s
  untaken.inst->log_stream = nullptr;
  EXPECT_EQ(TakerOutput::sent, TakerOutput::mirrored);
  fflush(echo);
  rewind(echo);
  std::vector<char> line(70000);
  int echoed = 0;
  while (fgets(line.data(), static_cast<int>(line.size()), echo)) {
    echoed += strstr(line.data(), "\"type\":\"position\"") != nullptr;
  }
  fclose(echo);
  EXPECT_GE(echoed, 4);
  EXPECT_LE(echoed, 6);
}

TEST_F(PipelineSim, FramePathDoesNotAllocate) {
  GLOVE_CONFIG cfg;
  const TempDir temp("qx5_pipeline");
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.Slash();
  Rig rig(cfg, 1, dir);
  rig.Run_Until(8);  // connected, calibrated, every message path warm
  ASSERT_EQ(rig.m->state.calib_state, 2);
  const long before = g_allocations.load();
  for (int i = 0; i < 400; ++i) rig.Frame();
  EXPECT_EQ(g_allocations.load(), before);
}

// ---------------------------------------------------------------------------
// The pipeline's own steps on hand-made frames
// ---------------------------------------------------------------------------

class PipelineSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kStart);
    m = std::make_unique<MOTION_DATA>();
    inst = m->instance;
    inst->hand_sign = 1;
  }
  void TearDown() override { clock_use_real(); }
  // A frame with n new samples of the central sensor and of the finger
  // sensors marked in fingers.
  SENSOR_FRAME Frame(int n, unsigned fingers) {
    SENSOR_FRAME f;
    f.central_count = static_cast<uint16_t>(n);
    f.time_us = 10000;
    for (int j = 0; j < 6; ++j) f.finger_count[j] = (fingers >> j) & 1 ? static_cast<uint16_t>(n) : 0;
    return f;
  }
  std::unique_ptr<MOTION_DATA> m;
  INSTANCE_DATA* inst = nullptr;
};

TEST_F(PipelineSteps, ConnectionWaitEndsAfter200CentralSamplesWhenFingersStaySilent) {
  inst->sensor_expected[0] = 1;
  for (int k = 2; k <= 7; ++k) inst->sensor_expected[k] = 1;
  for (int i = 0; i < 100; ++i) {
    clock_advance_ms(10);
    SENSOR_FRAME f = Frame(2, 0);
    Process_Frame(m.get(), &f);
    EXPECT_EQ(inst->just_connected, 1);
  }
  EXPECT_EQ(m->state.calib_frames, 200);
  clock_advance_ms(10);
  SENSOR_FRAME f = Frame(2, 0);
  Process_Frame(m.get(), &f);
  EXPECT_EQ(inst->just_connected, 0);
  EXPECT_EQ(m->state.calib_frames, 1);
}

TEST_F(PipelineSteps, ConnectionWaitEndsOnceEveryAnnouncedSensorReports) {
  inst->sensor_expected[0] = 1;
  inst->sensor_expected[3] = 1;
  clock_advance_ms(10);
  SENSOR_FRAME f = Frame(2, 0);
  Process_Frame(m.get(), &f);
  EXPECT_EQ(inst->just_connected, 1);
  clock_advance_ms(10);
  f = Frame(2, 1u << 5);  // finger sensor 5 sits in slot 3 on a right hand
  Process_Frame(m.get(), &f);
  EXPECT_EQ(inst->just_connected, 0);
  EXPECT_EQ(m->state.calib_frames, 1);
}

TEST_F(PipelineSteps, AClockThatStepsBackKeepsTheSensorsAlive) {
  inst->just_connected = 0;
  clock_advance_ms(10);
  SENSOR_FRAME f = Frame(2, 0x3F);
  Process_Frame(m.get(), &f);
  for (int k : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(m->state.sensor_alive[k], 1) << k;
  clock_set_us(kStart - 60'000'000);  // a minute back
  f = Frame(0, 0);
  Process_Frame(m.get(), &f);
  for (int k : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(m->state.sensor_alive[k], 1) << k;
  // A sensor that really stopped still drops out 5 s later.
  clock_advance_ms(5001);
  Process_Frame(m.get(), &f);
  for (int k : {0, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(m->state.sensor_alive[k], 0) << k;
}

TEST_F(PipelineSteps, RateUpdateSurvivesAClockThatDoesNotAdvance) {
  inst->just_connected = 0;
  m->state.calib_frames = 1000;
  m->state.stats_time = kStart;
  m->state.stats_second = 0;  // a new second: the rate update runs now
  SENSOR_FRAME f = Frame(2, 0x3F);
  Process_Frame(m.get(), &f);
  for (int k = 0; k < kSensors; ++k) {
    EXPECT_TRUE(std::isfinite(m->state.rate_hz[k])) << k;
  }
  EXPECT_EQ(m->state.rate_hz[0], 208);
  EXPECT_EQ(m->state.rate_hz[3], 200);
  EXPECT_EQ(m->state.second_samples[0], 0);
}

TEST_F(PipelineSteps, RatesFollowTheMeasurementNearTheNominalAndResetFarFromIt) {
  inst->just_connected = 0;
  MOTION_STATE& s = m->state;
  s.calib_frames = 417;
  s.stats_second = wall_seconds();
  s.stats_time = microtime();
  s.rate_hz[1] = 400;
  s.rate_hz[8] = 400;
  s.second_samples[1] = 416;
  s.second_samples[8] = 200;
  clock_advance_ms(1000);
  SENSOR_FRAME f = Frame(0, 0);
  Process_Frame(m.get(), &f);
  EXPECT_NEAR(s.rate_hz[1], 401.6, 1e-9);
  EXPECT_EQ(s.rate_hz[8], 208);
}

TEST(PipelineEvenOut, HandsOnAboutTheRateAndKeepsEverySample) {
  clock_use_fake(kStart);
  auto m = std::make_unique<MOTION_DATA>();
  m->state.rate_hz[3] = 200;
  m->state.smooth_window[3] = 2;
  S_VECT g{4, 8, -12};
  double n = 4;
  Even_Out_Gyro(m.get(), 3, 0.01, &g, &n);
  EXPECT_NEAR(n, 2.2, 1e-12);
  EXPECT_NEAR(g.x, 2.2, 1e-12);
  EXPECT_NEAR(g.z, -6.6, 1e-12);
  g = S_VECT{};
  n = 0;
  Even_Out_Gyro(m.get(), 3, 0.01, &g, &n);
  EXPECT_NEAR(n, 1.8, 1e-12);
  EXPECT_NEAR(g.y, 3.6, 1e-12);
  g = S_VECT{};
  n = 0;
  Even_Out_Gyro(m.get(), 3, 0.01, &g, &n);
  EXPECT_EQ(n, 0);

  // A frame without a central record (dt 0) would hand on a fifth of a
  // sample, which the fusion does not turn by: at least one goes on, and
  // what is left below one sample waits for the next samples.
  double handed = 0, turned = 0;
  for (int i = 0; i < 7; ++i) {
    g = S_VECT{1, 0, 0};
    n = 1;
    Even_Out_Gyro(m.get(), 3, 0, &g, &n);
    EXPECT_TRUE(n == 0 || n >= 1) << n;
    handed += n;
    turned += g.x;
  }
  EXPECT_NEAR(handed + m->state.pending_count[3], 7, 1e-12);
  EXPECT_NEAR(turned + m->pending_gyro[3].x, 7, 1e-12);

  // A motion reset clears the pending count: the sums behind it go too.
  m->state.pending_count[3] = 0;
  m->pending_gyro[3] = S_VECT{5, 5, 5};
  g = S_VECT{1, 1, 1};
  n = 1;
  Even_Out_Gyro(m.get(), 3, 0.005, &g, &n);
  EXPECT_EQ(n, 1);
  EXPECT_NEAR(g.x, 1, 1e-12);
  clock_use_real();
}

TEST_F(PipelineSteps, FingerAxesFollowTheChipKind) {
  // Seen through the gyro bias learner's accelerometer ring: what the
  // pipeline hands it is the reading in engine axes.
  inst->chip_kind[3] = 1;
  inst->chip_kind[4] = 0;
  SENSOR_FRAME f = Frame(1, 0);
  f.finger_count[5] = 1;  // slot 3
  f.finger_count[4] = 1;  // slot 4
  for (int j : {4, 5}) {
    f.finger_accel[j][0] = 10;
    f.finger_accel[j][1] = 20;
    f.finger_accel[j][2] = 30;
  }
  clock_advance_ms(10);
  Process_Frame(m.get(), &f);
  const S_VECT a3 = m->gyro_bias[3].accel_sum;
  const S_VECT a4 = m->gyro_bias[4].accel_sum;
  EXPECT_EQ(a3.x, 20);
  EXPECT_EQ(a3.y, 10);
  EXPECT_EQ(a3.z, -30);
  EXPECT_EQ(a4.x, -20);
  EXPECT_EQ(a4.y, 10);
  EXPECT_EQ(a4.z, 30);
}

TEST_F(PipelineSteps, AutomaticModeInstallsTheDefaultOffsets) {
  inst->hand_sign = -1;
  inst->chip_kind[4] = 1;
  SENSOR_FRAME f = Frame(1, 0);
  clock_advance_ms(10);
  Process_Frame_Auto(m.get(), &f);
  EXPECT_EQ(m->state.calib_state, 2);
  const S_QUAT& t = m->offsets[2];
  EXPECT_NEAR(t.w, 0.552771, 1e-6);
  EXPECT_NEAR(t.x, -0.251259, 1e-6);
  EXPECT_NEAR(t.y, 0.251259, 1e-6);
  EXPECT_NEAR(t.z, 0.753778, 1e-6);
  EXPECT_NEAR(m->sensor_quat[2].x, 0.251259, 1e-6);
  EXPECT_NEAR(m->sensor_quat[2].z, -0.753778, 1e-6);
  EXPECT_EQ(m->offsets[4].y, 1);
  EXPECT_EQ(m->offsets[3].w, 1);
}

TEST_F(PipelineSteps, RecalibrationBuildsTheFileNameAndDeletesTheFile) {
  const TempDir temp("qx5_pipeline");
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.Slash();
  copy_text(inst->calibration_path, dir.c_str());
  const uint8_t mac[6] = {0x0c, 0x0b, 0x0a, 0x03, 0x02, 0x01};  // typed 01:02:03:0a:0b:0c
  memcpy(inst->mac, mac, 6);
  const std::string file = dir + "calibration_01_02_03_0A_0B_0C.dat";
  FILE* fp = fopen(file.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  m->state.recalibrate_count = 2;
  m->state.calib_state = 2;
  m->state.calib_frames = 5000;
  m->state.aligned[4] = 1;
  SENSOR_FRAME f = Frame(0, 0);
  Process_Frame(m.get(), &f);
  EXPECT_FALSE(File_Exists(file));
  EXPECT_STREQ(inst->calibration_file, file.c_str());
  EXPECT_EQ(m->state.calib_state, 0);
  EXPECT_EQ(m->state.calib_frames, 0);
  EXPECT_EQ(m->state.aligned[4], 0);
  EXPECT_EQ(m->state.max_fit_error, 1.0);
  // Missing by now: a second request is no error either.
  m->state.recalibrate_count = 1;
  Process_Frame(m.get(), &f);
  EXPECT_EQ(m->state.recalibrate_count, 0);
}

}  // namespace
