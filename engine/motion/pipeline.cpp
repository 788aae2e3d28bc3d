#include "pipeline.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "calib_history.h"
#include "calibration.h"
#include "clock.h"
#include "frame_codec.h"
#include "fusion.h"
#include "gyro_bias.h"
#include "hand_model.h"
#include "instance_records.h"
#include "mag_drift.h"
#include "messages.h"
#include "motion_output.h"
#include "motion_records.h"
#include "text.h"

namespace {

std::atomic<FrameObserver> g_observer{nullptr};

void hand_to_observer(MOTION_DATA* m, const SENSOR_FRAME* f, int auto_mode) {
  FrameObserver fn = g_observer.load(std::memory_order_acquire);
  if (fn) fn(m, f, auto_mode);
}

constexpr uint64_t kAliveUs = 5000000;
constexpr int kConnectWaitSamples = 200;
constexpr int kRateSettleSamples = 416;
// Message buffer of the file calibration mode; the automatic mode keeps to
// the messages' own size.
constexpr size_t kTextFile = 60000;

constexpr char kSensorLetter[kSensors] = {'C', 'W', 'T', '1', '2', '3', '4', 't', 'S'};

S_VECT vect(double x, double y, double z) {
  S_VECT v;
  v.set(x, y, z);
  return v;
}

// Working values of one frame.
struct FrameWork {
  S_VECT accel[kSensors];
  S_VECT gyro[kSensors];
  double counts[kSensors] = {};
  S_VECT gyro_raw[kSensors];
  double counts_raw[kSensors] = {};
  S_QUAT central;
  double dt = 0;
  float finger_dt = 0;
  uint64_t now = 0;
  bool stats_ran = false;
};

// A recalibration request of the file-based calibration: restart it and
// delete the file. The name comes from Build_Calibration_File_Name, which
// also keeps a built name in "calibration_file"; a name that cannot be built
// deletes nothing.
void recalibrate(MOTION_DATA* m) {
  MOTION_STATE& s = m->state;
  INSTANCE_DATA* inst = m->instance;
  s.calib_frames = 0;
  s.arm_samples = 0;
  s.calib_state = 0;
  s.calib_file_exists = 0;
  for (int k = 0; k < kSensors; ++k) {
    s.aligned[k] = 0;
    s.fit_error[k] = 0;
  }
  s.max_fit_error = 1.0;
  char name[sizeof inst->calibration_file];
  if (Build_Calibration_File_Name(inst, name, sizeof name) != 0) std::remove(name);
  s.recalibrate_count = 0;
  s.mag_heading_ref = -1000.0;
}

// Frame reading: readings in engine axes, sample counting, alive flags, the
// connection wait, the signal values, the arm magnetometers, bias removal
// and the central orientation.
void read_frame(MOTION_DATA* m, const SENSOR_FRAME* f, FrameWork* w, bool auto_mode) {
  MOTION_STATE& s = m->state;
  INSTANCE_DATA* inst = m->instance;
  const uint64_t now = microtime();
  w->now = now;

  w->accel[0] = vect(-f->central_accel[0], -f->central_accel[1], f->central_accel[2]);
  w->gyro[0] = vect(-f->central_gyro[0], -f->central_gyro[1], f->central_gyro[2]);
  w->counts[0] = f->central_count;
  for (int a = 0; a < 2; ++a) {
    const int slot = a == 0 ? 1 : 8;
    const ARM_SAMPLE& arm = f->arm[a];
    w->accel[slot] = vect(-arm.accel[1], arm.accel[0], arm.accel[2]);
    w->gyro[slot] = vect(-arm.gyro[1], arm.gyro[0], arm.gyro[2]);
    w->counts[slot] = arm.count;
    if (arm.seen && arm.count != 0) s.sensor_time[slot] = now;
  }
  for (int j = 0; j < 6; ++j) {
    const int slot = finger_slot(inst, j);
    const int32_t* a = f->finger_accel[j];
    const int32_t* g = f->finger_gyro[j];
    if (inst->chip_kind[slot] == 1) {
      w->accel[slot] = vect(a[1], a[0], -a[2]);
      w->gyro[slot] = vect(g[1], g[0], -g[2]);
    } else {
      w->accel[slot] = vect(-a[1], a[0], a[2]);
      w->gyro[slot] = vect(-g[1], g[0], g[2]);
    }
    w->counts[slot] = f->finger_count[j];
    if (f->finger_count[j] != 0) s.sensor_time[slot] = now;
  }

  s.calib_frames += f->central_count;
  if (f->central_count != 0) s.sensor_time[0] = now;

  if (auto_mode && s.calib_state < 2) {
    print_c(stdout, "after conn\n");
    s.calib_state = 2;
    const double side = inst->hand_sign < 0 ? 1.0 : -1.0;
    for (int i = 0; i < kSensors; ++i) m->offsets[i] = S_QUAT{};
    S_QUAT thumb;
    thumb.set(0.55, -0.25, 0.25 * side, 0.75 * side);
    Scale_Quat(&thumb, 1.0);
    m->offsets[2] = thumb;
    m->offsets[7] = thumb;
    for (int i = 3; i <= 6; ++i) {
      if (inst->chip_kind[i] == 1) m->offsets[i].set(0, 0, 1, 0);
    }
    for (int i = 0; i < kSensors; ++i) {
      const S_QUAT& o = m->offsets[i];
      m->sensor_quat[i].set(o.w, -o.x, -o.y, -o.z);
    }
  }

  // A clock that stepped back leaves sample times in the future: they count
  // as just now, so the sensors stay alive instead of all dropping out at
  // once (and a sensor that really stopped still drops out 5 s later).
  for (int k = 0; k < kSensors; ++k) {
    if (s.sensor_time[k] > now) s.sensor_time[k] = now;
    s.sensor_alive[k] = (s.sensor_time[k] != 0 && now - s.sensor_time[k] <= kAliveUs) ? 1 : 0;
  }

  if (inst->just_connected) {
    int missing = 0;
    for (int k = 0; k < kSensors; ++k) {
      if (inst->sensor_expected[k] && !s.sensor_alive[k]) missing++;
    }
    bool cleared = false;
    if (inst->sensor_expected[0] && missing == 0) cleared = true;
    if (!cleared && s.calib_frames > kConnectWaitSamples) cleared = true;
    if (cleared) {
      inst->just_connected = 0;
      s.calib_frames = 1;
    }
  }

  s.g_rssi = f->g_rssi;
  s.h_rssi = f->h_rssi;
  s.g_gain = f->g_gain;
  s.h_gain = f->h_gain;

  w->dt = static_cast<double>(f->time_us) / 1000000.0;
  m->accel_ms2[0] = vect(f->central_acc[0], f->central_acc[1], f->central_acc[2]);

  for (int a = 0; a < 2; ++a) {
    s.mag_present[a] = f->arm[a].mag_status;
    if (f->arm[a].mag_status != 0) {
      m->mag_raw[a] = vect(f->arm[a].mag[0], f->arm[a].mag[1], f->arm[a].mag[2]);
    }
  }

  for (int k = 0; k < kSensors; ++k) s.second_samples[k] += static_cast<int32_t>(w->counts[k]);
  for (int k = 0; k < kSensors; ++k) {
    Remove_Gyro_Bias(m, k, &w->accel[k], &w->gyro[k], static_cast<int>(w->counts[k]));
  }

  // A w below -99 marks a w the glove left out: set() rebuilds it from the
  // scaled vector part, which keeps the orientation of unit length.
  const double q0 = f->central_quat[0] < -99 ? kQuatMissingW : f->central_quat[0] / 16383.0;
  w->central.set(q0, f->central_quat[2] / 16383.0, -f->central_quat[1] / 16383.0,
                 f->central_quat[3] / 16383.0);
}

// Evening-out: raw copies, finger_dt and the evened-out gyro sums.
void even_out(MOTION_DATA* m, FrameWork* w) {
  INSTANCE_DATA* inst = m->instance;
  if (inst->just_connected) return;
  double sum = 0;
  int number = 0;
  for (int k = 0; k < kSensors; ++k) {
    w->gyro_raw[k] = w->gyro[k];
    w->counts_raw[k] = w->counts[k];
    if (k >= 2 && k <= 7 && w->counts[k] > 0) {
      sum += w->counts[k];
      number++;
    }
    if (inst->smooth_movements >= 1) Even_Out_Gyro(m, k, w->dt, &w->gyro[k], &w->counts[k]);
  }
  w->finger_dt = number != 0 ? static_cast<float>((sum / number) / 200) : 0.0f;
}

void format_quat(char* out, size_t cap, const S_QUAT& q) {
  format_text(out, cap, "%0.8f,%0.8f,%0.8f,%0.8f", q.w, q.x, q.y, q.z);
}

double axis_angle(S_QUAT q, double x, double y, double z, int which) {
  S_VECT v = vect(x, y, z);
  Rotate_Vector(&v, &q);
  switch (which) {
    case 0: return std::atan2(v.y, v.x);
    case 1: return std::atan2(v.z, v.y);
    default: return std::atan2(v.x, v.z);
  }
}

// Rate update: once a second, the sample rates and the statistics lines.
void update_rates(MOTION_DATA* m, FrameWork* w, bool auto_mode) {
  MOTION_STATE& s = m->state;
  INSTANCE_DATA* inst = m->instance;
  const int64_t second = wall_seconds();
  if (second == s.stats_second) return;
  s.stats_second = second;
  w->stats_ran = true;
  const uint64_t now = w->now;
  // A clock that did not advance (or stepped back) since the last update
  // measures nothing: the rates stay as they are this time.
  const bool measurable = now > s.stats_time;
  const double seconds = measurable ? static_cast<double>(now - s.stats_time) / 1000000.0 : 0.0;
  FILE* log = inst->log_stream;
  double dist_sum = 0;
  for (int k = 0; k < kSensors; ++k) {
    const double measured = measurable ? s.second_samples[k] / seconds : 0.0;
    double nominal = 200;
    if (s.calib_frames > kRateSettleSamples) {
      if (k == 0 || k == 1 || k == 8) {
        nominal = std::fabs(measured - 208) < std::fabs(measured - 416) ? 208 : 416;
      } else {
        nominal = inst->chip_kind[k] == 1 ? 208 : inst->chip_kind[k] == 2 ? 143 : 200;
      }
      if (measurable) {
        if (s.rate_hz[k] > nominal - 50 && s.rate_hz[k] < nominal + 50) {
          s.rate_hz[k] = s.rate_hz[k] + (measured - s.rate_hz[k]) / 10;
        } else {
          s.rate_hz[k] = nominal;
        }
      }
    }
    const double dist = quat_dist(&m->finger_prev[k], &m->sensor_quat[k]);
    if (k >= 1) dist_sum += dist;
    if (inst->debug >= 2 && log) {
      char orig[128], fin[128];
      format_quat(orig, sizeof orig, auto_mode ? m->sensor_quat[k] : m->offsets[k]);
      format_quat(fin, sizeof fin, m->relative_quat[k]);
      const S_QUAT& r = m->relative_quat[k];
      const double deg = 180 / kPi;
      print_c(log, "%f (%4.0f %d)%c (%d/%d) \torig=%48s fin=%48s %5.1f %5.1f %5.1f\n", dist,
              s.rate_hz[k], s.second_samples[k], kSensorLetter[k], inst->chip_kind[k],
              static_cast<int>(nominal), orig, fin, axis_angle(r, 1, 0, 0, 0) * deg,
              axis_angle(r, 0, 1, 0, 1) * deg, axis_angle(r, 0, 0, 1, 2) * deg);
    }
  }
  if (inst->debug >= 3 && log) print_c(log, "\t(%d) %f \n", s.calib_frames, dist_sum);
  for (int k = 0; k < kSensors; ++k) s.second_samples[k] = 0;
  s.stats_time = now;
}

void snapshot_fingers(MOTION_DATA* m) {
  const int32_t frames = m->state.calib_frames;
  if (frames > 1000 && frames < 1100) {
    for (int k = 0; k < kSensors; ++k) m->finger_prev[k] = m->sensor_quat[k];
  }
}

int run_frame(MOTION_DATA* m, SENSOR_FRAME* f, bool auto_mode) {
  INSTANCE_DATA* inst = m->instance;
  MOTION_STATE& s = m->state;
  if (s.recalibrate_count != 0) {
    if (auto_mode) {
      // The next frame goes to the file-based calibration, which restarts.
      inst->save_calibration = 1;
      return 0;
    }
    recalibrate(m);
  }

  FrameWork w;
  read_frame(m, f, &w, auto_mode);
  even_out(m, &w);
  update_rates(m, &w, auto_mode);
  if (inst->just_connected) return 0;

  const size_t cap = auto_mode ? kMessageBufferSize : kTextFile;
  char text[kTextFile];

  if (!auto_mode) snapshot_fingers(m);
  if (f->quat_form == 1) {
    S_QUAT q = w.central;
    const float lin[3] = {f->central_lia[1], -f->central_lia[0], f->central_lia[2]};
    const float acc[3] = {f->central_acc[1], -f->central_acc[0], f->central_acc[2]};
    Fuse_Central(m, &q, f->central_count, f->status, lin, acc, w.finger_dt, &w.accel[0], &w.gyro[0]);
  }
  Fuse_Finger_IMUs(m, w.accel, w.gyro, w.counts, w.gyro_raw, w.counts_raw, f->quat_form);
  // Nobody to send it to: the message would be built for nothing.
  const MOTION_OUTPUT* out = inst->output;
  if (const CLIENT_SET raw_takers = out ? out->takers(inst, kClientRaw) : 0) {
    const int n = Build_Raw_Data_JSON(m, w.gyro, w.accel, w.counts, m->sensor_quat, text, cap);
    if (n > 0) out->send(inst, text, n, kClientRaw, raw_takers);
  }
  if (auto_mode) snapshot_fingers(m);
  Update_Arm_Pivot(m, f->central_mag[0], f->central_mag[1], f->central_mag[2]);
  if (auto_mode) {
    Auto_Calibrate(m);
  } else {
    Run_Calibration(m);
  }
  Update_Hand_Model(m, w.counts);
  // Built only for a taker: the mirror, a client, or the once-a-second echo.
  const bool to_mirror = out && (!out->mirror_wanted || out->mirror_wanted(inst));
  const CLIENT_SET takers = out ? out->takers(inst, kClientCommand) : 0;
  const bool echo = inst->debug >= 3 && w.stats_ran && inst->log_stream;
  if (!to_mirror && !takers && !echo) {
    Position_Stand_Ins(m, w.counts);
    return 0;
  }
  const int n = Build_Position_JSON(m, text, w.counts, cap);
  if (n > 0) {
    if (to_mirror) out->mirror(inst, text);
    if (takers) out->send(inst, text, n, kClientCommand, takers);
    if (echo) print_c(inst->log_stream, "%s\n", text);
  }
  return 0;
}

}  // namespace

void Set_Frame_Observer(FrameObserver fn) { g_observer.store(fn, std::memory_order_release); }

void Even_Out_Gyro(MOTION_DATA* m, int k, double dt, S_VECT* gyro, double* count) {
  MOTION_STATE& s = m->state;
  S_VECT& pg = m->pending_gyro[k];
  double& pc = s.pending_count[k];
  // Gyro sums pending without samples behind them (a motion reset clears
  // the count but not the sums) would turn the sensor for nothing.
  if (!(pc > 0)) {
    pc = 0;
    pg = S_VECT{};
  }
  pg = pg + *gyro;
  pc += *count;
  if (pc < 1) {
    *gyro = S_VECT{};
    *count = 0;
    return;
  }
  double n = (dt > 0 ? dt : 0.001) * s.rate_hz[k];
  n *= s.smooth_window[k] > pc ? 0.9 : 1.1;
  if (!(n < pc)) n = pc;
  if (!(n >= 1)) n = 1;
  const S_VECT share = vect(pg.x * n / pc, pg.y * n / pc, pg.z * n / pc);
  *gyro = share;
  *count = n;
  pg = pg - share;
  pc -= n;
}

int Process_Frame(MOTION_DATA* m, SENSOR_FRAME* f) {
  hand_to_observer(m, f, 0);
  if (!m || !f || !m->instance) return 0;
  return run_frame(m, f, false);
}

int Process_Frame_Auto(MOTION_DATA* m, SENSOR_FRAME* f) {
  hand_to_observer(m, f, 1);
  if (!m || !f || !m->instance) return 0;
  return run_frame(m, f, true);
}
