// driver_vorta.so loaded by the stand-in runtime, its engine in link mode 2
// on a pseudo-terminal with the simulated glove behind it: what the glove
// does reaches the runtime, what the runtime asks for reaches the glove, a
// client of the engine cannot end the VR server, a changed file is reloaded,
// and the end leaves no thread behind. Plus the vr_host program with the
// plug-in and a watcher that must end with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "driver_rig.h"
#include "pty_glove.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/udp_client.h"
#include "vr_driver_host.h"

namespace {

// Seconds for the engine to open the port, scan the glove and stream.
constexpr int kGloveMs = 15000;

class DriverE2E : public testing::Test {
 protected:
  // One tree for the suite: the library is loaded once per process, and it
  // keeps the path it was first loaded by.
  static void SetUpTestSuite() {
    tree_ = new Driver_Tree();
    ASSERT_EQ(symlink(DRIVER_LIBRARY, tree_->Library().c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    for (const char* name : {"connector_0.conf", "engine.ini"}) std::filesystem::remove(tree_->Conf(name));
    std::filesystem::remove(Debug_File());
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
    glove_sim::hand_scenario_demo(&script_);
  }
  // The right glove's engine on the port and the controller around it.
  void Configure(const std::string& extra = "") {
    tree_->Put(tree_->Conf("engine.ini"), "right\ncom " + Link() + "\ncaddr 127.0.0.1\ncport " + std::to_string(port_) +
                                            "\nname e2e\nmac c0:ff:ee:00:00:02\ndebug 1\n");
    tree_->Put_Conf(0, "SerialNumber qx5-right\nhand right\nqx5_config " + tree_->Conf("engine.ini") +
                          "\noutput /output/haptic 0\nhaptic_bind 0 0 1 127 10000 10007 0 100000\n"
                          "debug 1 " + Debug_File() + "\n" + extra);
  }
  std::string Link() const { return tree_->dir.path.string() + "/glove"; }
  std::string Debug_File() const { return tree_->dir.path.string() + "/debug.log"; }
  // Frames at the runtime's pace until pred holds (real time, bounded).
  template <class P>
  bool Frames_Until(P pred, int limit_ms = kGloveMs) {
    return Eventually(
        [&] {
          host_.Run_Frames(1);
          return pred();
        },
        limit_ms, 11);
  }
  float Last_Float(int32_t prop) {
    float v = -1;
    for (const VR_PROPERTY_WRITE& w : host_.Property_Writes()) {
      if (w.prop == prop) v = w.Float();
    }
    return v;
  }

  static Driver_Tree* tree_;
  int port_ = -1;
  glove_sim::HAND_SCENARIO script_;
  Vr_Driver_Host host_;
};

Driver_Tree* DriverE2E::tree_ = nullptr;

TEST_F(DriverE2E, TheGloveReachesTheRuntimeAndTheRuntimeReachesTheGlove) {
  Pty_Glove glove(Link(), &script_);
  ASSERT_TRUE(glove.ok());
  Configure();
  const int threads_before = Thread_Count();
  ASSERT_TRUE(host_.Load(tree_->Library().c_str())) << host_.Error();
  ASSERT_EQ(host_.Start(), 0) << host_.Log_Text();

  // The glove's battery, as the runtime's fraction.
  ASSERT_TRUE(Frames_Until([&] { return std::fabs(Last_Float(vr::Prop_DeviceBatteryPercentage_Float) * 100 - glove.Battery()) < 0.5; }))
      << host_.Log_Text();

  // The pose follows the glove: a unit rotation that moves as the hand
  // moves, never a number that is not one.
  vr::HmdQuaternion_t first{};
  bool moved = false;
  ASSERT_TRUE(Frames_Until([&] {
    const vr::DriverPose_t p = host_.Devices()[1].last_pose;
    const vr::HmdQuaternion_t q = p.qRotation;
    EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-6);
    EXPECT_FALSE(std::isnan(p.vecPosition[0]) || std::isnan(p.vecVelocity[0]));
    if (first.w == 0 && first.x == 0) first = q;
    moved = std::fabs(q.w - first.w) + std::fabs(q.x - first.x) + std::fabs(q.y - first.y) + std::fabs(q.z - first.z) > 0.01;
    return moved;
  })) << host_.Log_Text();
  EXPECT_TRUE(host_.Devices()[1].last_pose.poseIsValid);

  // An application asks for the index finger's motor at strength 60: the
  // glove's finger module gets that program.
  VR_COMPONENT haptic;
  ASSERT_TRUE(host_.Component("/output/haptic", &haptic));
  host_.Queue_Haptic(haptic.handle, 10001.0f, 0, 60);
  std::vector<glove_sim::VIBRATION> v;
  ASSERT_TRUE(Frames_Until([&] {
    v = glove.Vibrations();
    return !v.empty();
  })) << host_.Log_Text();
  EXPECT_EQ(glove_sim::glove_actuator_finger(2, v[0].actuator), 1);
  ASSERT_FALSE(v[0].pattern.empty());
  EXPECT_EQ(v[0].pattern[0], 60);

  // A client of the engine cannot end the VR server or reconfigure it.
  // (Each is the first refusal of its client, so each is logged whole.)
  Test_Udp_Client client(port_), other(port_);
  client.Send("{\"type\":\"configure\",\"param\":\"daemon\",\"value\":\"0\"}");
  other.Send("{\"type\":\"configure\",\"param\":\"debug_file\",\"value\":\"/tmp/qx5_never\"}");
  client.Send("{\"type\":\"exit\"}");
  ASSERT_TRUE(Eventually([&] {
    const std::string log = Read_Text(Debug_File());
    return log.find("configure daemon refused from a client") != std::string::npos &&
           log.find("configure debug_file refused from a client") != std::string::npos;
  })) << Read_Text(Debug_File());
  const int frames = host_.Devices()[1].pose_updates;
  host_.Run_Frames(5);
  EXPECT_EQ(host_.Devices()[1].pose_updates, frames + 5);  // still here

  // The end: every thread the plug-in started (watcher, engine, its client
  // threads) has ended, and the port is closed.
  host_.Stop();
  // The engine's threads count themselves out just before they return, so
  // the last of them may still be on its way out of the system.
  EXPECT_TRUE(Eventually([&] { return Thread_Count() == threads_before; }))
      << Thread_Count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(Eventually([&] { return !glove.Host_Open(); }));
}

// The glove goes away (its port closes) and comes back on the same link:
// while it is away the runtime gets no pose to use or extrapolate, and when
// it is back the pose is of the new glove's frames.
TEST_F(DriverE2E, AGloveLostAndBackGivesNoPoseBetweenAndNoLeap) {
  auto glove = std::make_unique<Pty_Glove>(Link(), &script_);
  ASSERT_TRUE(glove->ok());
  Configure();
  ASSERT_TRUE(host_.Load(tree_->Library().c_str())) << host_.Error();
  ASSERT_EQ(host_.Start(), 0) << host_.Log_Text();
  auto pose = [&] { return host_.Devices()[1].last_pose; };
  ASSERT_TRUE(Frames_Until([&] { return pose().poseIsValid; })) << host_.Log_Text();

  glove.reset();
  ASSERT_TRUE(Frames_Until([&] { return !pose().poseIsValid; })) << Read_Text(Debug_File());
  host_.Run_Frames(3);
  vr::DriverPose_t p = pose();
  EXPECT_FALSE(p.poseIsValid || p.deviceIsConnected);
  EXPECT_EQ(p.poseTimeOffset, 0);
  for (double v : p.vecVelocity) EXPECT_EQ(v, 0);

  glove = std::make_unique<Pty_Glove>(Link(), &script_);
  ASSERT_TRUE(Frames_Until([&] { return pose().poseIsValid; })) << Read_Text(Debug_File());
  // From then on: poses of the glove's last frames, never of the old glove.
  for (int i = 0; i < 50; ++i) {
    if (i > 0) {
      host_.Run_Frames(1);
      real_sleep_ms(11);
    }
    p = pose();
    EXPECT_TRUE(p.deviceIsConnected) << i;
    EXPECT_TRUE(p.poseIsValid) << i;
    EXPECT_LE(p.poseTimeOffset, 0) << i;
    EXPECT_GT(p.poseTimeOffset, -0.5) << i;
  }
  host_.Stop();
}

// Rest for a second, then the index finger bends to 1.2 rad and the thumb
// (its tip against its base) to 0.8 rad within 1.5 s, and they stay bent.
void Bend_Index_Script(glove_sim::HAND_SCENARIO* s) {
  glove_sim::HAND_POSE rest, bent;
  bent.bend[glove_sim::kSlotIndex] = 1.2;
  bent.bend[glove_sim::kSlotThumbTip] = 0.8;
  s->keys = {{0, rest}, {6.0, rest}, {7.5, bent}};
  s->loop = false;
}

// A finger_bend input on the index finger (bend 0 to 1.2 rad): the value it
// should read at bend b, given its limits and whether it is two-sided.
struct BEND_INPUT {
  const char* name;
  double lo, hi;
  bool two_sided;
  double Expected(double b) const {
    const double s = (std::clamp(b, lo, hi) - lo) / (hi - lo);
    return two_sided ? (s - 0.5) * 2 : s;
  }
};

TEST_F(DriverE2E, SkeletonGesturesAndBendInputsFollowTheFingers) {
  Bend_Index_Script(&script_);
  Pty_Glove glove(Link(), &script_);
  // Bone 6 takes the index finger's rotation against the hand; the gesture
  // holds while the engine's index bend value lies in 0.5 .. 3. The bend
  // inputs read the index finger within limits that hold the whole bend,
  // and within 0 .. 0.5, which the bent finger passes early.
  const BEND_INPUT inputs[] = {{"/input/f1/value", 0, 2, false},
                               {"/input/f2/value", 0, 2, true},
                               {"/input/s1/value", 0, 0.5, false},
                               {"/input/s2/value", 0, 0.5, true}};
  // The thumb's input reads its bend within 0 .. 1.6 rad.
  std::string extra = "skeleton /skeleton/hand/right /s /b\nbone_src 6 3 WXYZ 0\n"
                      "input /input/g/click bool gest_any -1 0 3 0.5 3\n"
                      "input /input/t/value float_1 finger_bend 0 0 1.6\n";
  for (const BEND_INPUT& in : inputs) {
    extra += std::string("input ") + in.name + (in.two_sided ? " float_2" : " float_1") + " finger_bend 1 " +
             std::to_string(in.lo) + " " + std::to_string(in.hi) + "\n";
  }
  Configure(extra);
  ASSERT_TRUE(host_.Load(tree_->Library().c_str()));
  ASSERT_EQ(host_.Start(), 0);
  VR_COMPONENT skeleton, gesture;
  int compared = 0, saturated = 0;
  bool held_at_rest = false, held_bent = false, thumb_bent = false;
  const uint64_t deadline = Deadline_Ms(30000);
  double t;
  while ((t = glove.Time()) < 8.0 && monotonic_us() < deadline) {
    host_.Run_Frames(1);
    real_sleep_ms(11);
    if (t < 4.0) continue;  // the engine settles and calibrates
    // What the engine shows is its last frame, some samples behind the
    // glove (more under a sanitizer): the truth within the last 0.3 s.
    double bend = 0, off = 1e9, low = 1e9, high = -1e9, thumb_low = 1e9, thumb_high = -1e9;
    const auto angle_of = [&](const VR_COMPONENT& sk) {
      const vr::HmdQuaternionf_t q = sk.bones[vr::VRSkeletalMotionRange_WithController][6].orientation;
      return 2 * std::acos(std::min(1.0, static_cast<double>(std::fabs(q.w))));
    };
    ASSERT_TRUE(host_.Component("/skeleton/hand/right", &skeleton));
    ASSERT_TRUE(host_.Component("/input/g/click", &gesture));
    const double angle = angle_of(skeleton);
    for (double back = 0; back <= 0.3; back += 0.005) {
      glove_sim::HAND_POSE truth;
      glove_sim::hand_pose_at(&script_, t - back, &truth);
      const double b = truth.bend[glove_sim::kSlotIndex];
      thumb_low = std::min(thumb_low, truth.bend[glove_sim::kSlotThumbTip]);
      thumb_high = std::max(thumb_high, truth.bend[glove_sim::kSlotThumbTip]);
      low = std::min(low, b);
      high = std::max(high, b);
      if (std::fabs(angle - b) < off) {
        off = std::fabs(angle - b);
        bend = b;
      }
    }
    // Each input lies within what the true bend gave over that time, give
    // or take the engine's bend error (0.08 rad) through its scale.
    for (const BEND_INPUT& in : inputs) {
      VR_COMPONENT c;
      ASSERT_TRUE(host_.Component(in.name, &c));
      const double tol = 0.08 / (in.hi - in.lo) * (in.two_sided ? 2 : 1);
      EXPECT_GE(c.scalar_value, in.Expected(low) - tol) << in.name << " glove time " << t;
      EXPECT_LE(c.scalar_value, in.Expected(high) + tol) << in.name << " glove time " << t;
      if (in.hi < 1 && low > in.hi + 0.1) {
        EXPECT_EQ(c.scalar_value, 1.0f) << in.name << " saturates, glove time " << t;
        ++saturated;
      }
    }
    // Afterwards the hand rests and the engine's automatic calibration may
    // take the bent hand as its new reference: the bone and the gesture
    // are compared until the bend is done.
    if (t >= 7.5) continue;
    EXPECT_LT(off, 0.08) << "glove time " << t << " bone angle " << angle;
    VR_COMPONENT thumb;
    ASSERT_TRUE(host_.Component("/input/t/value", &thumb));
    EXPECT_GE(thumb.scalar_value, (thumb_low - 0.1) / 1.6) << "thumb, glove time " << t;
    EXPECT_LE(thumb.scalar_value, (thumb_high + 0.1) / 1.6) << "thumb, glove time " << t;
    thumb_bent |= thumb.scalar_value > 0.3;
    ++compared;
    // The engine's bend value crosses 0.5 about half way through the
    // bend; a slow machine sees few frames of the bent finger.
    if (bend < 0.2) held_at_rest |= gesture.bool_value;
    if (bend > 0.6) held_bent |= gesture.bool_value;
  }
  EXPECT_GT(compared, 50);
  EXPECT_GT(saturated, 0);
  EXPECT_FALSE(held_at_rest);
  EXPECT_TRUE(held_bent);
  EXPECT_TRUE(thumb_bent);
  host_.Stop();
}

TEST_F(DriverE2E, AChangedFileIsReloaded) {
  Pty_Glove glove(Link(), &script_);
  Configure("input /input/a/click bool finger_bend 1 0.3 0.7\n");
  ASSERT_TRUE(host_.Load(tree_->Library().c_str()));
  ASSERT_EQ(host_.Start(), 0);
  host_.Run_Frames(1);
  // An edit moves the file's time: the watcher reads the file again.
  tree_->Put_Conf(0, "SerialNumber qx5-right\nhand right\noutput /output/haptic 0\n"
                    "haptic_bind 5 0 1 127 10000 10007 0 100000\n");
  ASSERT_TRUE(Set_File_Time(tree_->Conf("connector_0.conf"), time(nullptr) + 5));
  ASSERT_TRUE(Eventually([&] {
    const std::string log = host_.Log_Text();
    const size_t first = log.find("Open/reload conf file " + tree_->Conf("connector_0.conf"));
    return first != std::string::npos && log.find("Open/reload conf file", first + 1) != std::string::npos;
  }, 5000)) << host_.Log_Text();
  host_.Run_Frames(1);
  host_.Stop();
}

// The threads of this process inside an open system call now.
std::vector<std::string> Threads_In_Open() {
  std::vector<std::string> in_open;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && number == SYS_openat) in_open.push_back(task.path().filename().string());
  }
  return in_open;
}

// A thread held in an open: still in it a while later. The watcher's
// passing opens of the configuration files are not held.
bool A_Thread_Is_Held_In_Open() {
  const std::vector<std::string> first = Threads_In_Open();
  if (first.empty()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<std::string> later = Threads_In_Open();
  return std::any_of(first.begin(), first.end(),
                     [&](const std::string& t) { return std::find(later.begin(), later.end(), t) != later.end(); });
}

bool Mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string real = std::filesystem::canonical(file).string();
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= real.size() && line.compare(line.size() - real.size(), real.size(), real) == 0) return true;
  }
  return false;
}

// The runtime unloads the library once Cleanup returned. A configuration
// watcher that Cleanup could not end (held in the open of an id file that is
// a pipe nobody writes yet) runs on in the library's code: the library stays
// mapped, and the watcher ends cleanly once its open returns. (A sanitizer's
// leak check at the end sees the kept controller freed by a later Cleanup.)
TEST_F(DriverE2E, ALibraryThatKeepsAThreadStaysMappedAfterDlclose) {
  const std::string id_file = tree_->Conf("steamvr_app_id.dat");
  std::filesystem::remove(id_file);
  ASSERT_EQ(mkfifo(id_file.c_str(), 0600), 0);
  tree_->Put_Conf(0, "SerialNumber kept\nhand right\n");
  std::thread([] {}).join();  // a sanitizer's own thread, started with the first
  const int threads = Thread_Count();
  ASSERT_TRUE(host_.Load(tree_->Library().c_str()));
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(Eventually(A_Thread_Is_Held_In_Open, 10000));
  host_.Stop();  // waits for the watcher with a bound, then keeps its controller
  ASSERT_GT(Thread_Count(), threads);
  host_.Unload();
  // Unmapped, the watcher would crash once its open returns: it is left held.
  ASSERT_TRUE(Mapped(DRIVER_LIBRARY));
  const int fd = open(id_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "# another\n", 10), 10);
  close(fd);
  EXPECT_TRUE(Eventually([&] { return Thread_Count() == threads; }, 10000));
  std::filesystem::remove(id_file);

  // Loaded again, the same library's next Cleanup frees the kept controller.
  ASSERT_TRUE(host_.Load(tree_->Library().c_str()));
  ASSERT_EQ(host_.Start(), 0);
  host_.Stop();
  host_.Unload();
  EXPECT_TRUE(Eventually([&] { return Thread_Count() == threads; }, 10000));
}

// The vr_host program with the plug-in: the watcher it starts ends when the
// VR server ends, even when the server is killed.
TEST(VrHostProgram, TheWatcherEndsWithTheServer) {
  Driver_Tree tree;
  ASSERT_EQ(symlink(DRIVER_LIBRARY, tree.Library().c_str()), 0);
  const std::string pid_file = tree.dir.path.string() + "/watcher.pid";
  tree.Put(tree.Bin() + "Vorta_Overlay", "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file + ".tmp' '" +
                                             pid_file + "'\nexec sleep 600\n");
  chmod((tree.Bin() + "Vorta_Overlay").c_str(), 0755);
  tree.Put_Conf(0, "SerialNumber s\nhand right\n");
  Child_Process server;
  ASSERT_TRUE(server.Start(VR_HOST_PROGRAM, {"--driver", tree.Library(), "--frames", "1000000", tree.dir.path.string() + "/vr.sock"}));
  std::string pid_text;
  ASSERT_TRUE(Eventually([&] {
    pid_text = Read_Text(pid_file);
    return !pid_text.empty();
  }, 10000));
  const pid_t watcher = static_cast<pid_t>(std::stol(pid_text));
  ASSERT_EQ(kill(watcher, 0), 0);
  server.Kill();
  EXPECT_TRUE(Eventually([&] { return kill(watcher, 0) != 0; }, 10000));
}

// Asking for help or giving an unknown option prints the usage; neither is
// ever taken for the socket's name.
TEST(VrHostProgram, HelpAndUnknownOptionsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--frams", "3"}, 2}, {{"--driver"}, 2}};
  for (const Case& c : cases) {
    Child_Process p;
    ASSERT_TRUE(p.Start(VR_HOST_PROGRAM, c.args));
    if (c.exit_code == 0) {
      EXPECT_EQ(p.Read_Line(5000).rfind("usage: vr_host", 0), 0u) << c.args[0];
    }
    EXPECT_EQ(p.Wait_Exit(5000), c.exit_code) << c.args[0];
    for (const std::string& a : c.args) EXPECT_FALSE(std::filesystem::exists(a)) << a;
  }
}

}  // namespace
