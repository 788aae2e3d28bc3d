#include "calibration.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calib_history.h"
#include "engine_log.h"
#include "file_times.h"
#include "instance_records.h"
#include "mag_calib.h"
#include "text.h"

namespace {

// Below this squared distance the central sensor counts as not moved.
constexpr double kPoseMoveMin = 2.499999936844688e-05;
// The palm has turned more than 35 degrees from the reference pose.
constexpr double kRaisedHalfAngle = 0.3054326190990278;
constexpr double kGradientStep = 1e-7;
constexpr int kSolverIterations = 100;

int ring_count(int write, int start) { return ((write - start) % kCalibPoses + kCalibPoses) % kCalibPoses; }

// The ring positions come from the record; anything outside 0..49 would index
// past the ring, so it is taken modulo 50.
int ring_pos(int p) { return ((p % kCalibPoses) + kCalibPoses) % kCalibPoses; }

void put_double(uint8_t* out, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  for (int b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
}

double get_double(const uint8_t* in) {
  uint64_t bits = 0;
  for (int b = 0; b < 8; ++b) bits |= static_cast<uint64_t>(in[b]) << (8 * b);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

void log_offsets(INSTANCE_DATA* inst, const S_QUAT* offsets) {
  for (int j = 0; j < kSensors; ++j) {
    char text[200];
    format_text(text, sizeof text, "%0.8f,%0.8f,%0.8f,%0.8f", offsets[j].w, offsets[j].x, offsets[j].y,
                offsets[j].z);
    print_debug(inst, -1, "%d: %s \n", j, text);
  }
}

// Raised hand: turns every sensor's calibrated orientation about the vertical
// so that the direction in which the hand was raised is +y for all, then
// solves the remaining offsets over the poses of the raising movement.
void align_sensors(MOTION_DATA* m) {
  MOTION_STATE& st = m->state;
  for (int i = 0; i < kSensors; ++i) {
    if (st.aligned[i]) continue;
    st.aligned[i] = 1;
    S_VECT v{0, 0, 1};
    Rotate_Vector(&v, &m->calibrated_quat[i]);
    const double g = std::atan2(v.x, v.y);
    // One turn for all of this sensor's orientations; a heading of exactly 0
    // leaves them untouched, as Rotate_Quat_Yaw would.
    S_QUAT turn = yaw_turn(g);
    const auto turn_yaw = [&](S_QUAT* q) {
      if (g != 0) Mult_Quat_Norm(&turn, q, q);
    };
    S_QUAT inv = quat_conj(m->offsets[i]);
    turn_yaw(&inv);
    m->offsets[i] = quat_conj(inv);
    turn_yaw(&m->sensor_quat[i]);
    turn_yaw(&m->smooth_quat[i]);
    m->calibrated_quat[i] = quat_mul_norm(m->sensor_quat[i], m->offsets[i]);
    for (CALIB_POSE& p : m->calib_poses) turn_yaw(&p.q[i]);
    if (i >= 1) Solve_Calib_Offset(m, i);
  }
}

}  // namespace

namespace {

bool address_known(const INSTANCE_DATA* inst) {
  for (uint8_t b : inst->mac)
    if (b != 0) return true;
  return false;
}

const char* hand_word(int32_t kind) {
  return kind == 1 ? "left" : kind == 2 ? "right" : kind == kHandKindManga ? "manga" : nullptr;
}

// The name the address gives, or for a glove without one (the COM link) what
// tells it apart: its hand module's identifier from the scan answer, else its
// hand. False when nothing does or the name does not fit.
bool built_name(const INSTANCE_DATA* inst, char* name, size_t cap) {
  // A path of up to 998 characters leaves no room for the rest of the name:
  // such a name is refused whole, never cut to a different file's name.
  const size_t path_len = strnlen(inst->calibration_path, sizeof inst->calibration_path);
  if (path_len >= sizeof inst->calibration_path) return false;
  const char* path = inst->calibration_path;
  if (address_known(inst)) {
    const uint8_t* a = inst->mac;
    return format_fits(name, cap, "%scalibration_%02X_%02X_%02X_%02X_%02X_%02X.dat", path, a[5], a[4], a[3], a[2],
                       a[1], a[0]);
  }
  if (inst->module_id[0] != 0) {
    return format_fits(name, cap, "%scalibration_%016llX.dat", path,
                       static_cast<unsigned long long>(inst->module_id[0]));
  }
  const char* hand = hand_word(inst->hand_kind);
  return hand && format_fits(name, cap, "%scalibration_%s.dat", path, hand);
}

}  // namespace

bool Calibration_Glove_Unknown(const INSTANCE_DATA* inst) {
  return inst && inst->calibration_file[0] == 0 && !address_known(inst) && inst->module_id[0] == 0 &&
         !hand_word(inst->hand_kind);
}

size_t Build_Calibration_File_Name(INSTANCE_DATA* inst, char* out, size_t cap) {
  if (!out || cap == 0) return 0;
  out[0] = 0;
  if (!inst) return 0;
  const size_t have = strnlen(inst->calibration_file, sizeof inst->calibration_file);
  if (have > 0) {
    // The field always ends with a NUL; one without it is refused, not read on.
    if (have >= sizeof inst->calibration_file || have >= cap) return 0;
    memcpy(out, inst->calibration_file, have + 1);
    return have;
  }
  char name[sizeof inst->calibration_file];
  if (!built_name(inst, name, sizeof name)) return 0;
  const size_t len = strlen(name);
  if (len >= cap) return 0;
  memcpy(out, name, len + 1);
  // A glove without an address is told apart by what it answered, and the
  // next glove on the same port may answer otherwise: its name is built
  // afresh each time.
  if (address_known(inst)) copy_text(inst->calibration_file, name);
  return len;
}

void Encode_Calibration_File(const S_QUAT offsets[kSensors], uint8_t out[kCalibFileBytes]) {
  memset(out, 0, kCalibFileBytes);
  for (int i = 0; i < kSensors; ++i) {
    uint8_t* p = out + 32 * i;
    put_double(p, offsets[i].w);
    put_double(p + 8, offsets[i].x);
    put_double(p + 16, offsets[i].y);
    put_double(p + 24, offsets[i].z);
  }
}

int Decode_Calibration_Offsets(const uint8_t* data, size_t len, S_QUAT offsets[kSensors]) {
  if (!data || len < kCalibOffsetBytes) return kCalibFileShort;
  S_QUAT q[kSensors];
  for (int i = 0; i < kSensors; ++i) {
    const uint8_t* p = data + 32 * i;
    q[i] = S_QUAT{get_double(p), get_double(p + 8), get_double(p + 16), get_double(p + 24)};
    if (!quat_finite(q[i])) return kCalibFileNotFinite;
  }
  for (int i = 0; i < kSensors; ++i) {
    // Each component is finite but their squares may still overflow; then
    // the length is not 1 either.
    const double n2 = q[i].w * q[i].w + q[i].x * q[i].x + q[i].y * q[i].y + q[i].z * q[i].z;
    if (!(std::fabs(n2 - 1) <= kCalibUnitTolerance)) return kCalibFileNotUnit;
  }
  for (int i = 0; i < kSensors; ++i) offsets[i] = q[i];
  return kCalibFileOk;
}

int Calib_Pose_Count(const MOTION_DATA* m) {
  return ring_count(ring_pos(m->state.pose_write), ring_pos(m->state.pose_start));
}

void Add_Calib_Pose(MOTION_DATA* m) {
  MOTION_STATE& st = m->state;
  for (const S_QUAT& q : m->sensor_quat) {
    if (!quat_finite(q)) return;
  }
  st.pose_write = ring_pos(st.pose_write);
  st.pose_start = ring_pos(st.pose_start);
  if (st.pose_write != st.pose_start) {
    const CALIB_POSE& last = m->calib_poses[ring_pos(st.pose_write - 1)];
    if (quat_dist(&m->sensor_quat[0], &last.q[0]) < kPoseMoveMin) return;
  }
  CALIB_POSE& p = m->calib_poses[st.pose_write];
  for (int i = 0; i < kSensors; ++i) p.q[i] = m->sensor_quat[i];
  st.pose_write = ring_pos(st.pose_write + 1);
  // A raise of the hand at an ordinary speed adds about one pose per 0.01 rad
  // of palm turn, some 60 up to the 35 degrees that end it: a ring that
  // emptied itself when full would leave the solver only the last few. The
  // oldest pose goes instead.
  if (st.pose_write == st.pose_start) st.pose_start = ring_pos(st.pose_start + 1);
}

double Calib_Mean_Error(MOTION_DATA* m, int s, const S_QUAT* left, const S_QUAT* offset) {
  if (s < 0 || s >= kSensors) return 0;
  const int start = ring_pos(m->state.pose_start);
  const int n = Calib_Pose_Count(m);
  if (n == 0) return 0;
  const S_QUAT identity;
  double sum = 0;
  for (int k = 0; k < n; ++k) {
    const CALIB_POSE& p = m->calib_poses[(start + k) % kCalibPoses];
    const S_QUAT c = quat_conj(quat_mul_norm(p.q[0], m->offsets[0]));
    const S_QUAT t = quat_mul_norm(quat_mul_norm(*left, p.q[s]), *offset);
    const S_QUAT d = quat_mul_norm(c, t);
    sum += quat_dist(&identity, &d);
  }
  return std::sqrt(sum / n);
}

void Solve_Calib_Offset(MOTION_DATA* m, int s) {
  if (s <= 0 || s >= kSensors || Calib_Pose_Count(m) == 0) return;
  S_QUAT L;
  S_QUAT& O = m->offsets[s];
  double a = 1;
  int iterations = 0;
  while (a > 0.01 && iterations < kSolverIterations) {
    const double E = Calib_Mean_Error(m, s, &L, &O);
    double g[3];
    for (int j = 0; j < 3; ++j) {
      S_QUAT p = O;
      double* c[3] = {&p.x, &p.y, &p.z};
      *c[j] += kGradientStep;
      g[j] = (E - Calib_Mean_Error(m, s, &L, &p)) / kGradientStep;
    }
    a = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + E * E);
    const double k = E < 0.05 ? E : 0.05;
    O = quat_norm(S_QUAT{O.w, O.x + k * g[0], O.y + k * g[1], O.z + k * g[2]});

    const double E2 = Calib_Mean_Error(m, s, &L, &O);
    double h[3];
    for (int j = 0; j < 3; ++j) {
      S_QUAT p = L;
      double* c[3] = {&p.x, &p.y, &p.z};
      *c[j] += kGradientStep;
      h[j] = (E2 - Calib_Mean_Error(m, s, &p, &O)) / kGradientStep;
    }
    const double k2 = E2 < 0.05 ? E2 : 0.05;
    L = quat_norm(S_QUAT{L.w, L.x + k2 * h[0], L.y + k2 * h[1], L.z + k2 * h[2]});
    iterations++;
  }
  INSTANCE_DATA* inst = m->instance;
  if (inst && inst->log_stream) {
    print_c(inst->log_stream, "err %lf %d - %d\n", a, iterations, Calib_Pose_Count(m));
  }
  m->sensor_quat[s] = quat_mul_norm(L, m->sensor_quat[s]);
  m->smooth_quat[s] = quat_mul_norm(L, m->smooth_quat[s]);
}

namespace {

const char* name_problem(const INSTANCE_DATA* inst) {
  return Calibration_Glove_Unknown(inst)
             ? "nothing tells this glove apart (no address, no module identifier, no hand); name a calibration_file"
             : "the calibration file name is too long";
}

// Every glove without an address once kept its calibration under the name
// of address zero, each overwriting the other's: nothing in such a file says
// whose it is, so it is never taken for this glove's own. The owner may name
// it in "calibration_file"; otherwise the glove calibrates once and keeps
// its own file from then on. Said once a connection.
void tell_shared_file(MOTION_DATA* m, const char* own) {
  INSTANCE_DATA* inst = m->instance;
  if (m->state.shared_calib_told || address_known(inst) || inst->calibration_file[0] != 0) return;
  m->state.shared_calib_told = 1;
  char shared[sizeof inst->calibration_file];
  if (!format_fits(shared, sizeof shared, "%scalibration_00_00_00_00_00_00.dat", inst->calibration_path)) return;
  FILE* f = fopen(shared, "rb");
  if (!f) return;
  fclose(f);
  print_debug(inst, -1,
              "Calibration file %s not restored: every glove without an address wrote it; "
              "this glove keeps its own in %s\n",
              shared, own);
}

}  // namespace

bool Save_Calibration(MOTION_DATA* m) {
  INSTANCE_DATA* inst = m->instance;
  if (inst->debug > 1 && inst->log_stream) {
    print_c(inst->log_stream, "---calibration data start----\n");
    for (int i = 0; i < kSensors; ++i) {
      const S_QUAT& o = m->offsets[i];
      print_c(inst->log_stream, "%d: %8.5lf %8.5lf %8.5lf %8.5lf \n", i, o.w, o.x, o.y, o.z);
    }
    print_c(inst->log_stream, "---calibration data stop----\n");
  }
  for (const S_QUAT& q : m->offsets) {
    if (!quat_finite(q)) {
      print_debug(inst, -1, "Calibration not saved: the offsets are not finite\n");
      return false;
    }
  }
  char name[sizeof inst->calibration_file];
  if (Build_Calibration_File_Name(inst, name, sizeof name) == 0) {
    print_debug(inst, -1, "Calibration not saved: %s\n", name_problem(inst));
    return false;
  }
  uint8_t bytes[kCalibFileBytes];
  Encode_Calibration_File(m->offsets, bytes);
  // The folder may be new (an instance of the connector keeps its files in
  // a folder of its own); the old file stays whole until the new one is
  // complete on disk.
  // The lines name the file from anywhere: a connector's instances keep
  // theirs under a relative folder.
  if (!make_folders_for(name)) {
    const int err = errno;
    print_debug(inst, -1, "Calibration not saved: cannot make the folder of %s: %s\n", absolute_path(name).c_str(),
                strerror(err));
    return false;
  }
  if (!replace_file(name, bytes, sizeof bytes, 0666)) {
    const int err = errno;
    print_debug(inst, -1, "Calibration not saved: cannot write %s: %s\n", absolute_path(name).c_str(), strerror(err));
    return false;
  }
  return true;
}

bool Load_Calibration(MOTION_DATA* m, bool test_only) {
  INSTANCE_DATA* inst = m->instance;
  char name[sizeof inst->calibration_file];
  if (Build_Calibration_File_Name(inst, name, sizeof name) == 0) {
    if (!test_only) {
      // A restore is tried once the glove has answered its scan; what did
      // not tell it apart then never will: stop trying, once, with a line.
      print_debug(inst, -1, "Calibration not restored: %s\n", name_problem(inst));
      inst->save_calibration = 3;
    }
    return false;
  }
  FILE* f = fopen(name, "rb");
  if (!f) {
    if (!test_only) tell_shared_file(m, name);
    return false;
  }
  if (test_only) {
    fclose(f);
    return true;
  }
  uint8_t bytes[kCalibOffsetBytes];
  const size_t got = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  S_QUAT offsets[kSensors];
  const int status = Decode_Calibration_Offsets(bytes, got, offsets);
  if (status == kCalibFileOk) {
    MOTION_STATE& st = m->state;
    st.calib_frames = kFusionSettleFrames + 1;
    st.calib_state = 2;
    for (int i = 0; i < kSensors; ++i) {
      m->offsets[i] = offsets[i];
      m->sensor_quat[i] = quat_conj(offsets[i]);
      m->smooth_quat[i] = quat_conj(offsets[i]);
    }
    print_debug(inst, 1, "Restored calibration data from %s\n", name);
  } else {
    const char* why = status == kCalibFileShort       ? "too short"
                      : status == kCalibFileNotFinite ? "values not finite"
                                                      : "offsets not of unit length";
    print_debug(inst, -1, "Calibration file %s refused: %s (%zu bytes read)\n", name, why, got);
  }
  inst->save_calibration = 3;
  return true;
}

double Calib_Frame_Start(MOTION_DATA* m) {
  MOTION_STATE& st = m->state;
  INSTANCE_DATA* inst = m->instance;
  Add_Calib_Pose(m);
  double worst = 0;
  for (int i = 0; i < kSensors; ++i) {
    print_debug(inst, 9, "%5.3f ", st.fit_error[i]);
    // A fit error that is not finite must keep the phase from starting.
    const double e = std::isfinite(st.fit_error[i]) ? st.fit_error[i] : 1.0;
    if (i == 0 || e > worst) worst = e;
  }
  print_debug(inst, 9, "\n");
  st.max_fit_error = worst < 0.99 ? worst : 0.99;
  for (int i = 0; i < kSensors; ++i) m->calibrated_quat[i] = quat_mul_norm(quat_norm(m->sensor_quat[i]), m->offsets[i]);
  return worst;
}

int Run_Calibration(MOTION_DATA* m) {
  MOTION_STATE& st = m->state;
  INSTANCE_DATA* inst = m->instance;
  const double M = Calib_Frame_Start(m);

  // A restore waits for 200 central samples or 35 arm samples.
  if (st.calib_state != 2 && inst->save_calibration == 1 &&
      (st.calib_frames >= 200 || st.arm_samples >= 35)) {
    Load_Calibration(m, false);
  }

  for (int k = 0; k < 2; ++k) {
    const S_VECT& r = m->mag_raw[k];
    if (!m->state.mag_present[k] || (r.x == 0 && r.y == 0 && r.z == 0)) continue;
    S_VECT out;
    const S_VECT reading{r.x, r.y, -r.z};
    Update_Mag_Calib(&m->mag_calib[k], &out, &reading, &m->sensor_quat[k == 0 ? 1 : 8]);
  }

  const S_QUAT& wrist = m->sensor_quat[1];
  const double wrist2 = wrist.w * wrist.w + wrist.x * wrist.x + wrist.y * wrist.y + wrist.z * wrist.z;
  if (st.calib_frames > kFusionSettleFrames && st.calib_state == 0 && M < 0.1 &&
      (wrist2 > 0.9 || inst->hand_kind == kHandKindManga)) {
    st.calib_state = 1;
    for (int i = 0; i < kSensors; ++i) m->offsets[i] = quat_conj(m->sensor_quat[i]);
    if (inst->log_stream) print_c(inst->log_stream, "up your hand 45 degrees for calibration\n");
    st.pose_start = ring_pos(st.pose_write);
    return 0;
  }

  if (st.calib_state == 1 && m->calibrated_quat[0].w < std::cos(kRaisedHalfAngle)) {
    align_sensors(m);
    st.pose_write = ring_pos(st.pose_start);
    st.calib_state = 2;
    if (inst->log_stream) {
      print_c(inst->log_stream, "calibration performed %d %d\n", st.pose_start, st.pose_write);
    }
    // 3 is what a restore leaves: a recalibration after it must still keep
    // its result, or the deleted file would be gone for good.
    const int mode = inst->save_calibration;
    if (mode == 1 || mode == 2 || mode == 3) Save_Calibration(m);
    log_offsets(inst, m->offsets);
  }

  if (st.calib_state >= 2) {
    Search_History_Yaw(m);
    Apply_Yaw_Correction(m);
  }
  return 0;
}
