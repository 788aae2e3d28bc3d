#include "calibration.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "file_times.h"
#include "glove_sim.h"
#include "instance_records.h"
#include "motion_records.h"
#include "sim_hand.h"
#include "support/files.h"
#include "text.h"
#include "support/figures.h"

using namespace glove_sim;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// ---------------------------------------------------------------------------
// Closed-form rotations, kept apart from the library under test.
// ---------------------------------------------------------------------------

S_QUAT Rz(double a) { return S_QUAT{std::cos(a / 2), 0, 0, std::sin(a / 2)}; }
double Angle(const S_QUAT& a, const S_QUAT& b) {
  double d = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
  const double na = std::sqrt(a.w * a.w + a.x * a.x + a.y * a.y + a.z * a.z);
  const double nb = std::sqrt(b.w * b.w + b.x * b.x + b.y * b.y + b.z * b.z);
  d /= na * nb;
  return 2 * std::acos(d > 1 ? 1 : d);
}
S_QUAT Unit(double w, double x, double y, double z) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  return S_QUAT{w / n, x / n, y / n, z / n};
}

S_QUAT Unit_Of(const S_QUAT& q) { return Unit(q.w, q.x, q.y, q.z); }

// The file's bytes written out by hand: little-endian doubles.
std::vector<uint8_t> Expected_File(const S_QUAT* o) {
  std::vector<uint8_t> b(504, 0);
  for (int i = 0; i < 9; ++i) {
    const double v[4] = {o[i].w, o[i].x, o[i].y, o[i].z};
    for (int c = 0; c < 4; ++c) {
      uint64_t bits;
      memcpy(&bits, &v[c], 8);
      for (int k = 0; k < 8; ++k) b[32 * i + 8 * c + k] = static_cast<uint8_t>(bits >> (8 * k));
    }
  }
  return b;
}

bool Same_Bits(const S_QUAT& a, const S_QUAT& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Nine distinct unit quaternions.
void Sample_Offsets(S_QUAT* o) {
  for (int i = 0; i < 9; ++i) o[i] = Unit(0.9 - 0.05 * i, 0.1 * i - 0.3, 0.2 + 0.01 * i, -0.15 * (i % 3));
}

// ---------------------------------------------------------------------------
// Fixture: one record, a temporary folder, the log in a temporary file.
// ---------------------------------------------------------------------------

class Calibration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    dir = temp_.path.string();
    m = New_Record();
  }
  void TearDown() override {
    m.reset();
  }

  std::unique_ptr<MOTION_DATA> New_Record() {
    auto r = std::make_unique<MOTION_DATA>();
    INSTANCE_DATA* inst = r->instance;
    Parse_MAC(inst, "12:34:56:78:9A:BC");
    copy_text(inst->calibration_path, (dir + "/").c_str());
    inst->log_stream = tmpfile();
    inst->log_owned = true;
    inst->debug = 1;
    return r;
  }

  std::string File() const { return dir + "/calibration_12_34_56_78_9A_BC.dat"; }

  static std::string Log(MOTION_DATA* r) { return Stream_Text(r->instance->log_stream); }

  TempDir temp_{"qx5_calib"};
  std::string dir;
  std::unique_ptr<MOTION_DATA> m;
};

// ---------------------------------------------------------------------------
// File name
// ---------------------------------------------------------------------------

TEST(CalibrationFileName, BuildsStoresAndRefusesNamesThatDoNotFit) {
  const std::string p966(966, 'p'), p967(967, 'p'), p998(998, 'p');
  struct Case {
    const char* what;
    const char* address;
    std::string path;
    const char* file;
    std::string expected;  // empty: refused
  } cases[] = {
      {"no path", "12:34:56:78:9A:BC", "", "", "calibration_12_34_56_78_9A_BC.dat"},
      {"folder with separator", "12:34:56:78:9A:BC", "/data/gloves/", "",
       "/data/gloves/calibration_12_34_56_78_9A_BC.dat"},
      // The path is a prefix put in front unchanged.
      {"prefix without separator", "12:34:56:78:9A:BC", "/data/gloves", "",
       "/data/glovescalibration_12_34_56_78_9A_BC.dat"},
      {"address typed in lower case", "01:02:03:0a:0b:0c", "", "", "calibration_01_02_03_0A_0B_0C.dat"},
      {"name set", "12:34:56:78:9A:BC", "/ignored/", "my_glove.dat", "my_glove.dat"},
      {"999 characters fit", "12:34:56:78:9A:BC", p966, "", p966 + "calibration_12_34_56_78_9A_BC.dat"},
      {"1000 characters do not", "12:34:56:78:9A:BC", p967, "", ""},
      {"longest path", "12:34:56:78:9A:BC", p998, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MOTION_DATA m;
    INSTANCE_DATA* inst = m.instance;
    Parse_MAC(inst, c.address);
    copy_text(inst->calibration_path, c.path.c_str());
    copy_text(inst->calibration_file, c.file);
    char out[1000] = "junk";
    const size_t n = Build_Calibration_File_Name(inst, out, sizeof out);
    EXPECT_EQ(n, c.expected.size());
    EXPECT_EQ(std::string(out), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(inst->calibration_file[0], 0);
    } else {
      EXPECT_EQ(std::string(inst->calibration_file), c.expected);
    }
  }
}

// A glove without an address (the COM link) never gets the name of address
// zero, which every such glove would share: it is told apart by its hand
// module's identifier, or by its hand until (or unless) it answered its scan.
TEST(CalibrationFileName, GloveWithoutAddressIsToldApartByItsIdentifierOrHand) {
  struct Case {
    const char* what;
    uint64_t module_id;
    int32_t hand_kind;
    const char* file;
    const char* expected;  // empty: refused
  } cases[] = {
      {"identifier", 0x123456789ABC0000ull, 1, "", "/cal/calibration_123456789ABC0000.dat"},
      {"identifier, hand unknown", 0x00000000000000F1ull, 0, "", "/cal/calibration_00000000000000F1.dat"},
      {"left", 0, 1, "", "/cal/calibration_left.dat"},
      {"right", 0, 2, "", "/cal/calibration_right.dat"},
      {"manga", 0, kHandKindManga, "", "/cal/calibration_manga.dat"},
      {"nothing tells it apart", 0, 0, "", ""},
      {"the owner names one", 0, 0, "shared.dat", "shared.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MOTION_DATA m;
    INSTANCE_DATA* inst = m.instance;
    copy_text(inst->calibration_path, "/cal/");
    copy_text(inst->calibration_file, c.file);
    inst->module_id[0] = c.module_id;
    inst->hand_kind = c.hand_kind;
    char out[1000] = "junk";
    EXPECT_EQ(Build_Calibration_File_Name(inst, out, sizeof out), strlen(c.expected));
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(Calibration_Glove_Unknown(inst), c.expected[0] == 0);
    // Only the owner's name is kept: the next glove on the port gets its own.
    EXPECT_STREQ(inst->calibration_file, c.file);
  }
  MOTION_DATA m;
  INSTANCE_DATA* inst = m.instance;
  inst->module_id[0] = 0xA1;
  char out[1000];
  Build_Calibration_File_Name(inst, out, sizeof out);
  inst->module_id[0] = 0xB2;
  Build_Calibration_File_Name(inst, out, sizeof out);
  EXPECT_STREQ(out, "calibration_00000000000000B2.dat");
}

TEST(CalibrationFileName, StoredNameOutlivesPathAndBoundsTheCaller) {
  MOTION_DATA m;
  INSTANCE_DATA* inst = m.instance;
  Parse_MAC(inst, "12:34:56:78:9A:BC");
  copy_text(inst->calibration_path, "/a/");
  char out[1000];
  ASSERT_GT(Build_Calibration_File_Name(inst, out, sizeof out), 0u);
  copy_text(inst->calibration_path, "/b/");
  Build_Calibration_File_Name(inst, out, sizeof out);
  EXPECT_STREQ(out, "/a/calibration_12_34_56_78_9A_BC.dat");
  // A caller's buffer too small for the name gets nothing, not a cut name.
  char small[20] = "junk";
  EXPECT_EQ(Build_Calibration_File_Name(inst, small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(Build_Calibration_File_Name(inst, nullptr, 0), 0u);
}

// ---------------------------------------------------------------------------
// File content
// ---------------------------------------------------------------------------

TEST_F(Calibration, FileRoundTripIsExactBytes) {
  S_QUAT o[9];
  Sample_Offsets(o);
  for (int i = 0; i < 9; ++i) m->offsets[i] = o[i];
  m->instance->debug = 2;
  ASSERT_TRUE(Save_Calibration(m.get()));
  EXPECT_EQ(Read_Bytes(File()), Expected_File(o));
  // Above debug level 1 the saved values go to the log as well.
  char line[200];
  snprintf(line, sizeof line, "---calibration data start----\n0: %8.5lf %8.5lf %8.5lf %8.5lf \n", o[0].w, o[0].x,
           o[0].y, o[0].z);
  const std::string saved = Log(m.get());
  EXPECT_NE(saved.find(line), std::string::npos) << saved;
  EXPECT_NE(saved.find("---calibration data stop----\n"), std::string::npos);

  auto r = New_Record();
  r->instance->save_calibration = 1;
  EXPECT_TRUE(Load_Calibration(r.get(), true));
  EXPECT_EQ(r->state.calib_state, 0);
  ASSERT_TRUE(Load_Calibration(r.get(), false));
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Same_Bits(r->offsets[i], o[i]));
    EXPECT_TRUE(Same_Bits(r->sensor_quat[i], sim_quat_conj(o[i])));
    EXPECT_TRUE(Same_Bits(r->smooth_quat[i], sim_quat_conj(o[i])));
  }
  EXPECT_EQ(r->state.calib_state, 2);
  EXPECT_EQ(r->state.calib_frames, 601);
  EXPECT_EQ(r->instance->save_calibration, 3);
  EXPECT_NE(Log(r.get()).find("Restored calibration data from " + File() + "\n"), std::string::npos);
}

TEST_F(Calibration, BrokenFilesAreRefusedWithALogLine) {
  S_QUAT o[9];
  Sample_Offsets(o);
  const std::vector<uint8_t> good = Expected_File(o);
  auto with_value = [&](size_t at, double v) {
    std::vector<uint8_t> b = good;
    memcpy(&b[at], &v, 8);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool restored;
  } cases[] = {
      {"empty", {}, false},
      {"100 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 100), false},
      {"287 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 287), false},
      {"288 bytes: the offsets complete", std::vector<uint8_t>(good.begin(), good.begin() + 288), true},
      {"nan", with_value(8 * 5, std::numeric_limits<double>::quiet_NaN()), false},
      {"infinity", with_value(280, -std::numeric_limits<double>::infinity()), false},
      {"huge", with_value(0, 1e300), false},
      {"all zero", std::vector<uint8_t>(504, 0), false},
      {"not unit", with_value(32 * 4, 0.5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = New_Record();
    r->instance->save_calibration = 1;
    ASSERT_TRUE(Write_Bytes(File(), c.bytes));
    EXPECT_TRUE(Load_Calibration(r.get(), false));
    // Either way the restore attempts end.
    EXPECT_EQ(r->instance->save_calibration, 3);
    EXPECT_EQ(r->state.calib_state, c.restored ? 2 : 0);
    const std::string log = Log(r.get());
    if (c.restored) {
      EXPECT_TRUE(Same_Bits(r->offsets[8], o[8]));
    } else {
      for (int i = 0; i < 9; ++i) EXPECT_TRUE(Same_Bits(r->offsets[i], S_QUAT{}));
      EXPECT_NE(log.find("refused"), std::string::npos) << log;
      EXPECT_EQ(log.find("Restored"), std::string::npos);
    }
  }
}

TEST_F(Calibration, FailedSavesAreLogged) {
  ASSERT_TRUE(Write_Bytes(dir + "/a_file", {1}));
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  } cases[] = {
      {"a file where a folder should be", dir + "/a_file/sub/",
       "cannot make the folder of " + dir + "/a_file/sub/calibration_12_34_56_78_9A_BC.dat: Not a directory\n"},
      {"name too long", std::string(990, 'x'), "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = New_Record();
    copy_text(r->instance->calibration_path, c.path.c_str());
    EXPECT_FALSE(Save_Calibration(r.get()));
    const std::string log = Log(r.get());
    EXPECT_NE(log.find("Calibration not saved"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
  // A glove that nothing tells apart saves nowhere, least of all under the
  // name of address zero.
  auto r = New_Record();
  Parse_MAC(r->instance, "");
  EXPECT_FALSE(Save_Calibration(r.get()));
  EXPECT_NE(Log(r.get()).find("Calibration not saved: nothing tells this glove apart"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/calibration_00_00_00_00_00_00.dat"));
  // Offsets that are not finite never reach the file.
  m->offsets[3].x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Save_Calibration(m.get()));
  EXPECT_TRUE(Read_Bytes(File()).empty());
}

// Runs fn in a child process (for what changes the process: its working
// folder, its file size limit) and returns fn's result.
template <class Fn>
bool In_Child(Fn fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = fn();
    fflush(nullptr);  // what it logged, for the parent to read
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The connector's instances keep their files under the relative folder
// "config_data/", which nobody else makes; deeper folders alike.
TEST_F(Calibration, SaveMakesTheFoldersItsNameNeeds) {
  S_QUAT o[9];
  Sample_Offsets(o);
  for (int i = 0; i < 9; ++i) m->offsets[i] = o[i];
  const bool relative = In_Child([&] {
    copy_text(m->instance->calibration_path, "config_data/");
    return chdir(dir.c_str()) == 0 && Save_Calibration(m.get());
  });
  EXPECT_TRUE(relative);
  EXPECT_EQ(Read_Bytes(dir + "/config_data/calibration_12_34_56_78_9A_BC.dat"), Expected_File(o));
  // One that cannot be made is named from anywhere, with the reason.
  ASSERT_TRUE(Write_Bytes(dir + "/taken", {1}));
  const bool refused = In_Child([&] {
    copy_text(m->instance->calibration_path, "taken/");
    return chdir(dir.c_str()) == 0 && !Save_Calibration(m.get());
  });
  EXPECT_TRUE(refused);
  EXPECT_NE(Log(m.get()).find("Calibration not saved: cannot make the folder of " + dir +
                              "/taken/calibration_12_34_56_78_9A_BC.dat: Not a directory\n"),
            std::string::npos)
      << Log(m.get());

  copy_text(m->instance->calibration_path, (dir + "/deeper/still/").c_str());
  ASSERT_TRUE(Save_Calibration(m.get())) << Log(m.get());
  EXPECT_EQ(Read_Bytes(dir + "/deeper/still/calibration_12_34_56_78_9A_BC.dat"), Expected_File(o));
}

// A write that fails half-way (here: the file size limit of the process is
// below the file's 504 bytes) leaves the calibration saved before whole,
// and nothing else in its folder.
TEST_F(Calibration, FailedWriteLeavesTheOldFileWhole) {
  S_QUAT before[9], after[9];
  Sample_Offsets(before);
  for (int i = 0; i < 9; ++i) after[i] = sim_quat_conj(before[i]);
  ASSERT_TRUE(Write_Bytes(File(), Expected_File(before)));
  for (int i = 0; i < 9; ++i) m->offsets[i] = after[i];
  const bool saved = In_Child([&] {
    ignore_file_size_signal();
    struct rlimit small{300, 300};
    return setrlimit(RLIMIT_FSIZE, &small) == 0 && Save_Calibration(m.get());
  });
  EXPECT_FALSE(saved);
  EXPECT_NE(Log(m.get()).find("Calibration not saved: cannot write " + File() + ": File too large\n"), std::string::npos)
      << Log(m.get());
  EXPECT_EQ(Read_Bytes(File()), Expected_File(before));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().string(), File());
  }
  EXPECT_EQ(entries, 1);
  // Without the limit the new calibration replaces it.
  ASSERT_TRUE(Save_Calibration(m.get()));
  EXPECT_EQ(Read_Bytes(File()), Expected_File(after));
}

TEST_F(Calibration, RestoreTimingOfEachMode) {
  S_QUAT o[9];
  Sample_Offsets(o);
  ASSERT_TRUE(Write_Bytes(File(), Expected_File(o)));
  struct Case {
    const char* what;
    int mode;
    int calib_frames;
    int arm_samples;
    bool restored;
    int mode_after;
  } cases[] = {
      {"mode 1, 199 central samples", 1, 199, 0, false, 1},
      {"mode 1, 200 central samples", 1, 200, 0, true, 3},
      {"mode 1, 34 arm samples", 1, 0, 34, false, 1},
      {"mode 1, 35 arm samples", 1, 0, 35, true, 3},
      {"mode 2 never restores", 2, 500, 100, false, 2},
      {"mode 3 never restores", 3, 500, 100, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = New_Record();
    r->instance->save_calibration = c.mode;
    r->state.calib_frames = c.calib_frames;
    r->state.arm_samples = c.arm_samples;
    for (double& e : r->state.fit_error) e = 0.5;  // keeps the reference phase from starting
    Run_Calibration(r.get());
    EXPECT_EQ(r->state.calib_state, c.restored ? 2 : 0);
    EXPECT_EQ(r->instance->save_calibration, c.mode_after);
    EXPECT_TRUE(Same_Bits(r->offsets[2], c.restored ? o[2] : S_QUAT{}));
    if (c.restored) {
      EXPECT_EQ(r->state.calib_frames, 601);
    }
  }
  // Without a file a mode-1 instance keeps trying.
  std::filesystem::remove(File());
  auto r = New_Record();
  r->instance->save_calibration = 1;
  r->state.calib_frames = 300;
  EXPECT_FALSE(Load_Calibration(r.get(), true));
  Run_Calibration(r.get());
  EXPECT_EQ(r->instance->save_calibration, 1);
  EXPECT_EQ(r->state.calib_state, 0);
}

// The file every address-less glove once wrote under the name of address
// zero may hold another glove's calibration: it is not restored, and the
// log says so once; the glove's own file is.
TEST_F(Calibration, GloveWithoutAddressRestoresOnlyItsOwnFile) {
  S_QUAT shared[9], own[9];
  Sample_Offsets(shared);
  for (int i = 0; i < 9; ++i) own[i] = sim_quat_conj(shared[i]);
  const std::string shared_file = dir + "/calibration_00_00_00_00_00_00.dat";
  ASSERT_TRUE(Write_Bytes(shared_file, Expected_File(shared)));
  auto r = New_Record();
  Parse_MAC(r->instance, "");
  r->instance->module_id[0] = 0x1122334455660000ull;
  r->instance->save_calibration = 1;
  r->state.calib_frames = 300;
  for (double& e : r->state.fit_error) e = 0.5;
  Run_Calibration(r.get());
  Run_Calibration(r.get());
  EXPECT_EQ(r->state.calib_state, 0);
  EXPECT_EQ(r->instance->save_calibration, 1);
  const std::string log = Log(r.get());
  const std::string line = "Calibration file " + shared_file + " not restored";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";

  ASSERT_TRUE(Write_Bytes(dir + "/calibration_1122334455660000.dat", Expected_File(own)));
  Run_Calibration(r.get());
  EXPECT_EQ(r->state.calib_state, 2);
  EXPECT_TRUE(Same_Bits(r->offsets[4], own[4]));
  EXPECT_EQ(Read_Bytes(shared_file), Expected_File(shared)) << "the shared file is left as it was";
}

// ---------------------------------------------------------------------------
// Pose ring
// ---------------------------------------------------------------------------

TEST_F(Calibration, FullPoseRingKeepsTheNewestPoses) {
  // Every pose turns the central sensor by 0.02 rad, well above the
  // minimum move.
  for (int k = 1; k <= 60; ++k) {
    m->sensor_quat[0] = Rz(0.02 * k);
    m->sensor_quat[3] = Rz(-0.02 * k);
    Add_Calib_Pose(m.get());
    EXPECT_EQ(Calib_Pose_Count(m.get()), k < 50 ? k : 49);
  }
  // The oldest held pose is the 12th added, the newest the 60th.
  const int start = m->state.pose_start;
  const int last = (m->state.pose_write + 49) % 50;
  EXPECT_LT(Angle(m->calib_poses[start].q[0], Rz(0.02 * 12)), 1e-9);
  EXPECT_LT(Angle(m->calib_poses[last].q[3], Rz(-0.02 * 60)), 1e-9);
  // A pose that has not moved is not added; one that is not finite neither.
  Add_Calib_Pose(m.get());
  EXPECT_EQ(m->state.pose_write, (last + 1) % 50);
  m->sensor_quat[0] = Rz(2.0);
  m->sensor_quat[5].y = std::numeric_limits<double>::infinity();
  Add_Calib_Pose(m.get());
  EXPECT_EQ(m->state.pose_write, (last + 1) % 50);
}

TEST_F(Calibration, MeanErrorIsTheRmsDistanceToThePalm) {
  // Two poses; sensor 2 differs from the palm by a turn of b about x in
  // both: each distance is |q - 1|^2 = 2 - 2 cos(b / 2).
  const double b = 0.4;
  const S_QUAT tilt{std::cos(b / 2), std::sin(b / 2), 0, 0};
  for (int k = 0; k < 2; ++k) {
    m->sensor_quat[0] = Rz(0.3 * k);
    m->sensor_quat[2] = sim_quat_mul(Rz(0.3 * k), tilt);
    Add_Calib_Pose(m.get());
  }
  const S_QUAT id;
  EXPECT_NEAR(Calib_Mean_Error(m.get(), 2, &id, &id), std::sqrt(2 - 2 * std::cos(b / 2)), 1e-12);
  const S_QUAT undo = sim_quat_conj(tilt);
  EXPECT_NEAR(Calib_Mean_Error(m.get(), 2, &id, &undo), 0, 1e-7);
}

// ---------------------------------------------------------------------------
// The calibration procedure against the simulated hand
// ---------------------------------------------------------------------------

// Feeds the simulated glove's true sensor orientations, each seen through a
// heading of its own (what the fusion cannot know), into the sensor
// orientations, one frame every 5 ms, one central sample a frame. As the
// fusion does, each frame applies the true turn since the last frame in the
// sensor's own frame, so turns the engine puts on from the left stay.
struct ProcedureRun {
  int raise_adds = 0;       // poses added between the prompt and the raise
  int calibrated_frame = -1;
  // Largest error of each sensor's orientation relative to the palm, radians:
  // while the arm moved as one piece and the fingers moved on a still arm,
  // and while everything moved at once.
  double finger_error[kSensors] = {};
  double combined_error[kSensors] = {};
  // At the end of six more seconds of the hand and forearm moving as one
  // piece (the shoulder does not follow the forearm's roll).
  double final_error[kSensors] = {};
};

// Records the run's three errors of every sensor but the palm's, in degrees,
// under the title.
void Record_Run(const std::string& t, const ProcedureRun& run) {
  Record_Figures(t + "_deg_sensor", run.finger_error, 1, kSensors, kDeg);
  Record_Figures(t + "_all_moving_deg_sensor", run.combined_error, 1, kSensors, kDeg);
  Record_Figures(t + "_after_one_piece_deg_sensor", run.final_error, 1, kSensors, kDeg);
}

constexpr double kHeadingError[kSensors] = {0.4, -1.1, 2.0, -2.6, 0.9, 1.7, -0.5, 3.0, -2.2};

ProcedureRun Run_Procedure(MOTION_DATA* m, double raise_s, bool bend_while_raising = false) {
  HAND_POSE rest;
  HAND_POSE raised = rest;
  raised.upper_pitch = -45 * kDeg;  // the whole arm, keeping its shape
  if (bend_while_raising) {
    for (int k = 3; k <= 6; ++k) raised.bend[k] = 4 * kDeg;
  }
  // After the raise: the arm moves as one piece, then the fingers move on a
  // still arm, then everything moves at once.
  HAND_POSE r1 = raised, r2 = raised, r3 = raised;
  r1.yaw = 60 * kDeg;
  r1.upper_pitch = -10 * kDeg;
  r2.yaw = -40 * kDeg;
  r2.upper_pitch = -70 * kDeg;
  r3.upper_pitch = -30 * kDeg;
  // Rolls of forearm and hand, which the shoulder does not follow.
  HAND_POSE r4 = raised, r5 = raised;
  r4.yaw = 40 * kDeg;
  r4.upper_pitch = -60 * kDeg;
  r4.forearm_roll = 60 * kDeg;
  r5.yaw = -30 * kDeg;
  r5.upper_pitch = 10 * kDeg;
  r5.forearm_roll = -50 * kDeg;
  HAND_POSE fingers = r3;
  for (int k = 3; k <= 6; ++k) fingers.bend[k] = (20 + 10 * k) * kDeg;
  fingers.bend[7] = 30 * kDeg;
  fingers.bend[2] = 40 * kDeg;
  fingers.spread[3] = -8 * kDeg;
  fingers.spread[6] = 10 * kDeg;
  HAND_POSE a = fingers;
  a.yaw = 50 * kDeg;
  a.elbow = -30 * kDeg;
  a.forearm_roll = 40 * kDeg;
  a.wrist_bend = 25 * kDeg;
  a.wrist_side = -10 * kDeg;
  for (int k = 3; k <= 6; ++k) a.bend[k] = 20 * kDeg;
  HAND_POSE b = rest;
  b.yaw = -70 * kDeg;
  b.upper_pitch = 20 * kDeg;
  b.forearm_roll = -60 * kDeg;
  b.wrist_bend = -30 * kDeg;
  for (int k = 3; k <= 6; ++k) b.bend[k] = 70 * kDeg;
  b.bend[7] = 10 * kDeg;
  const double t0 = 3.5, t1 = t0 + raise_s, t2 = t1 + 0.5, t3 = t2 + 3, t4 = t3 + 1.5, t5 = t4 + 4,
               t6 = t5 + 6;
  HAND_SCENARIO sc;
  sc.keys = {{0, rest},     {t0, rest},      {t1, raised},      {t2, raised}, {t2 + 1, r1}, {t2 + 2, r2},
             {t3, r3},      {t4, fingers},   {t4 + 1.5, a},     {t4 + 3, b},  {t5, rest},
             {t5 + 1, r4},  {t5 + 2, r5},    {t5 + 3, r4},      {t5 + 4, r5}, {t5 + 5, r4}, {t6, r5}};
  GLOVE_CONFIG cfg;
  cfg.errors.mount_deg = 6;
  auto sim = std::make_unique<GLOVE_SIM>();
  glove_sim_init(sim.get(), cfg, &sc);

  ProcedureRun out;
  bool raising = false;
  GLOVE_TRUTH prev;
  glove_sim_truth(sim.get(), 0, &prev);
  for (int i = 0; i < kSensors; ++i)
    m->sensor_quat[i] = sim_quat_mul(Rz(kHeadingError[i]), prev.sensor[i]);
  const int frames = static_cast<int>(t6 / 0.005);
  for (int f = 1; f <= frames; ++f) {
    const double t = f * 0.005;
    GLOVE_TRUTH truth;
    glove_sim_truth(sim.get(), t, &truth);
    for (int i = 0; i < kSensors; ++i) {
      m->sensor_quat[i] = Unit_Of(sim_quat_mul(
          m->sensor_quat[i], sim_quat_mul(sim_quat_conj(prev.sensor[i]), truth.sensor[i])));
      m->smooth_quat[i] = m->sensor_quat[i];
      m->state.fit_error[i] = 0.02;
    }
    prev = truth;
    m->state.calib_frames += 1;
    const int before_write = m->state.pose_write;
    const int state_before = m->state.calib_state;
    Run_Calibration(m);
    if (state_before == 1 && m->state.calib_state == 1 && m->state.pose_write != before_write) out.raise_adds++;
    if (state_before == 1 && m->state.calib_state == 1) raising = true;
    if (raising && m->state.calib_state == 2 && out.calibrated_frame < 0) {
      out.calibrated_frame = f;
      // The pose that crosses 35 degrees is added in the calibration frame.
      out.raise_adds++;
    }
    if (t >= t2 && m->state.calib_state == 2) {
      for (int i = 1; i < kSensors; ++i) {
        const S_QUAT engine =
            sim_quat_mul(sim_quat_conj(m->calibrated_quat[0]), m->calibrated_quat[i]);
        const S_QUAT truth_rel = sim_quat_mul(sim_quat_conj(truth.segment[0]), truth.segment[i]);
        const double e = Angle(engine, truth_rel);
        double* worst = t < t4 ? out.finger_error : t < t5 ? out.combined_error : nullptr;
        if (worst && e > worst[i]) worst[i] = e;
        if (f == frames) out.final_error[i] = e;
      }
    }
  }
  return out;
}

int Solver_Poses(const std::string& log) {
  const size_t at = log.find("err ");
  if (at == std::string::npos) return -1;
  double a;
  int it, poses;
  if (sscanf(log.c_str() + at, "err %lf %d - %d", &a, &it, &poses) != 3) return -1;
  return poses;
}

TEST_F(Calibration, RaisedHandCalibrationRecoversRelativeOrientations) {
  // Raises of the whole arm by 45 degrees at three speeds; the solver must
  // see every pose of the raise up to the ring's 49.
  for (double raise_s : {0.5, 1.0, 2.0}) {
    SCOPED_TRACE(raise_s);
    auto r = New_Record();
    r->instance->save_calibration = 2;
    const ProcedureRun run = Run_Procedure(r.get(), raise_s);
    const std::string log = Log(r.get());
    ASSERT_GT(run.calibrated_frame, 0);
    EXPECT_NE(log.find("up your hand 45 degrees for calibration\n"), std::string::npos);
    EXPECT_NE(log.find("calibration performed"), std::string::npos);
    char line[200];
    const S_QUAT& o8 = r->offsets[8];
    snprintf(line, sizeof line, "8: %0.8f,%0.8f,%0.8f,%0.8f \n", o8.w, o8.x, o8.y, o8.z);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const int poses = Solver_Poses(log);
    Record_Figure("raise_" + std::to_string(static_cast<int>(raise_s * 10)) + "_poses_added", run.raise_adds);
    Record_Figure("raise_" + std::to_string(static_cast<int>(raise_s * 10)) + "_solver_poses", poses);
    EXPECT_EQ(poses, run.raise_adds < 49 ? run.raise_adds : 49);
    Record_Run("raise_" + std::to_string(static_cast<int>(raise_s * 10)) + "_error_vs_palm", run);
    for (int i = 1; i < kSensors; ++i) {
      EXPECT_LT(run.finger_error[i], 3 * kDeg) << i;
      // The heading refinement may pull a sensor away while fingers and arm
      // move together, but brings it back once the hand moves as one piece.
      EXPECT_LT(run.final_error[i], 5 * kDeg) << i;
    }
    // Mode 2 saves what it found.
    std::vector<uint8_t> expected = Expected_File(r->offsets);
    EXPECT_EQ(Read_Bytes(File()), expected);
    std::filesystem::remove(File());
  }
}

TEST_F(Calibration, FingersThatBendDuringTheRaiseStayNearTheTruth) {
  auto r = New_Record();
  r->instance->save_calibration = 2;
  const ProcedureRun run = Run_Procedure(r.get(), 1.0, true);
  Record_Run("fingers_bending_during_the_raise_error_vs_palm", run);
  for (int i = 1; i < kSensors; ++i) {
    EXPECT_LT(run.finger_error[i], 10 * kDeg) << i;
    EXPECT_LT(run.final_error[i], 10 * kDeg) << i;
  }
}

TEST_F(Calibration, RecalibrationAfterARestoreIsSaved) {
  // First start: no file, mode 1 calibrates and saves.
  m->instance->save_calibration = 1;
  Run_Procedure(m.get(), 1.0);
  ASSERT_EQ(m->state.calib_state, 2);
  const std::vector<uint8_t> first = Read_Bytes(File());
  ASSERT_EQ(first.size(), 504u);

  // Second start restores it.
  auto r = New_Record();
  r->instance->save_calibration = 1;
  r->state.calib_frames = 199;
  Run_Calibration(r.get());
  EXPECT_EQ(r->state.calib_state, 0);
  r->state.calib_frames = 200;
  Run_Calibration(r.get());
  ASSERT_EQ(r->state.calib_state, 2);
  ASSERT_EQ(r->instance->save_calibration, 3);
  EXPECT_EQ(Expected_File(r->offsets), first);

  // A recalibration request as the pipeline does it: the state restarts and
  // the file goes. The new result must be kept.
  r->state.calib_frames = 0;
  r->state.arm_samples = 0;
  r->state.calib_state = 0;
  for (int& a : r->state.aligned) a = 0;
  std::filesystem::remove(File());
  Run_Procedure(r.get(), 1.0);
  EXPECT_EQ(r->state.calib_state, 2);
  EXPECT_EQ(Read_Bytes(File()), Expected_File(r->offsets));
}

TEST_F(Calibration, ARefusedFileDoesNotBlockTheNextSave) {
  ASSERT_TRUE(Write_Bytes(File(), std::vector<uint8_t>(100, 0xAB)));
  m->instance->save_calibration = 1;
  Run_Procedure(m.get(), 1.0);
  EXPECT_NE(Log(m.get()).find("refused"), std::string::npos);
  EXPECT_EQ(m->state.calib_state, 2);
  EXPECT_EQ(Read_Bytes(File()), Expected_File(m->offsets));
}

TEST_F(Calibration, ReferencePhaseNeedsEveryFitErrorBelowOneTenth) {
  for (double e : {0.1, 0.0999}) {
    SCOPED_TRACE(e);
    auto r = New_Record();
    r->instance->save_calibration = 2;
    r->state.calib_frames = 601;
    for (double& f : r->state.fit_error) f = 0.05;
    r->state.fit_error[4] = e;
    Run_Calibration(r.get());
    EXPECT_EQ(r->state.calib_state, e < 0.1 ? 1 : 0);
    EXPECT_DOUBLE_EQ(r->state.max_fit_error, e);
  }
  // A fit error that is not finite counts as no agreement.
  auto r = New_Record();
  r->state.calib_frames = 601;
  r->state.fit_error[2] = std::numeric_limits<double>::quiet_NaN();
  Run_Calibration(r.get());
  EXPECT_EQ(r->state.calib_state, 0);
  EXPECT_EQ(r->state.max_fit_error, 0.99);
}

}  // namespace
