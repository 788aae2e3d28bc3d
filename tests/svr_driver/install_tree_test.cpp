// cmake --install's VR driver folder, installed by the user into a scratch
// prefix and used from there as README tells a user to: laid out as the
// runtime loads a driver and owned by the user; the configuration GUI's
// controller files land in its conf/ when the folder is the runtime's
// drivers/vorta; and, loaded by the stand-in runtime from where it was
// installed with an example copied into conf/ and the simulated glove behind
// it, every input the controllers create is declared in the installed input
// profile (read with python3's json module, not ours), the profile property
// names that file, an application's haptic request reaches the glove, the
// arm holds the hand at a plausible distance from the headset, and the
// controller and the skeleton's index finger turn as the simulated hand does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "config_files.h"
#include "driver_rig.h"
#include "pty_glove.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/strict_json.h"
#include "vr_driver_host.h"

namespace {

constexpr const char* kDriverName = "vorta";
constexpr const char* kProfile = "resources/input/vorta_qx5_glove_profile.json";
// Seconds for the engine to open the port, scan the glove and stream.
constexpr int kGloveMs = 15000;

// One source of the input profile: its type, the component flags it sets
// true, and the skeleton it names.
struct PROFILE_SOURCE {
  std::string type;
  std::set<std::string> flags;
  std::string skeleton;
};

struct PROFILE {
  std::string error;   // empty when the file was read
  std::string jsonid, controller_type;
  std::map<std::string, PROFILE_SOURCE> sources;
};

// The profile as python3's json module reads it: strict JSON (the runtime
// refuses a file with a trailing comma or a comment), one line out per key
// and source.
PROFILE Read_Profile(const std::string& path) {
  static const char kScript[] =
      "import json, sys\n"
      "p = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print('jsonid\\t' + str(p.get('jsonid', '')))\n"
      "print('controller_type\\t' + str(p.get('controller_type', '')))\n"
      "for k, v in p.get('input_source', {}).items():\n"
      "    flags = [f for f in ('click', 'touch', 'value', 'force') if v.get(f) is True]\n"
      "    print('\\t'.join(['source', k, str(v.get('type', '')), ' '.join(flags), str(v.get('skeleton', ''))]))\n";
  PROFILE p;
  const std::string python = Python3_Path();
  if (python.empty()) {
    p.error = "no python3 on PATH";
    return p;
  }
  TempDir dir("qx5_profile");
  const std::string script = dir.Slash() + "read.py", out = dir.Slash() + "out.txt";
  Write_Bytes(script, std::vector<uint8_t>(kScript, kScript + sizeof kScript - 1));
  Child_Output io;
  io.log_path = out.c_str();
  const pid_t pid = Spawn_Child(python.c_str(), {script, path}, io);
  int status = 0;
  if (pid <= 0 || !Wait_Child(pid, 30000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    p.error = "python3 could not read " + path + ": " + Read_Text(out);
    return p;
  }
  std::istringstream lines(Read_Text(out));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() == 2 && f[0] == "jsonid") p.jsonid = f[1];
    if (f.size() == 2 && f[0] == "controller_type") p.controller_type = f[1];
    if (f.size() >= 3 && f[0] == "source") {
      PROFILE_SOURCE& s = p.sources[f[1]];
      s.type = f[2];
      std::istringstream flags(f.size() > 3 ? f[3] : "");
      while (flags >> field) s.flags.insert(field);
      if (f.size() > 4) s.skeleton = f[4];
    }
  }
  return p;
}

// Empty when the profile declares the component as the runtime's input
// profile format has it: a skeleton or haptic component is a source of its
// own type; any other is a component of its source ("/input/<source>/<c>"),
// of a kind the source's type provides (x and y of a joystick or trackpad,
// click, touch, value and force where the source sets them true), scalar
// or boolean as the component is. Otherwise why not.
std::string Undeclared(const VR_COMPONENT& c, const PROFILE& p) {
  const auto source_of = [&](const std::string& path) -> const PROFILE_SOURCE* {
    const auto it = p.sources.find(path);
    return it == p.sources.end() ? nullptr : &it->second;
  };
  if (c.kind == kComponentSkeleton || c.kind == kComponentHaptic) {
    const PROFILE_SOURCE* s = source_of(c.name);
    const std::string want = c.kind == kComponentSkeleton ? "skeleton" : "haptic";
    if (!s) return "no source " + c.name;
    if (s->type != want) return c.name + " is a " + s->type + " source, not " + want;
    if (c.kind == kComponentSkeleton && !s->skeleton.empty() && s->skeleton != c.skeleton_path)
      return c.name + " names the skeleton " + s->skeleton + ", the component " + c.skeleton_path;
    return "";
  }
  const size_t cut = c.name.rfind('/');
  if (cut == std::string::npos || cut == 0) return "no source in the name " + c.name;
  const std::string source = c.name.substr(0, cut), part = c.name.substr(cut + 1);
  const PROFILE_SOURCE* s = source_of(source);
  if (!s) return "no source " + source + " for " + c.name;
  const bool axes = s->type == "joystick" || s->type == "trackpad";
  const bool provided = (axes && (part == "x" || part == "y")) ||
                        ((s->type == "trigger" || s->type == "button" || axes) && s->flags.count(part) &&
                         (part == "click" || part == "touch" || part == "value" || part == "force"));
  if (!provided) return "the " + s->type + " source " + source + " has no component " + part;
  const bool scalar = part == "x" || part == "y" || part == "value" || part == "force";
  if (scalar != (c.kind == kComponentScalar)) return c.name + " is created as the wrong kind";
  return "";
}

class InstallTree : public testing::Test {
 protected:
  // One install for the suite, by this process's user, as a user would run
  // it (no DESTDIR, no root).
  static void SetUpTestSuite() {
    dir_ = new TempDir("qx5_install");
    const std::string prefix = dir_->Slash() + "prefix";
    const std::string log = dir_->Slash() + "install.log";
    Child_Output io;
    io.log_path = log.c_str();
    // A build whose driver folder is an absolute path (a runtime's own
    // drivers/ folder) is staged below the scratch folder instead, never
    // installed over the real one.
    const std::string dest = VR_DRIVER_DIR;
    const bool absolute = !dest.empty() && dest[0] == '/';
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("DESTDIR=", 0) != 0) env_text.push_back(*e);
    }
    if (absolute) env_text.push_back("DESTDIR=" + dir_->Slash() + "stage");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const pid_t pid = Spawn_Child(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", prefix, "--component", "vr_driver"},
                                  io, env.data());
    int status = 0;
    if (pid > 0 && Wait_Child(pid, 120000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      root_ = absolute ? dir_->Slash() + "stage" + dest : prefix + "/" + dest;
    install_log_ = Read_Text(log);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(root_.empty()) << "cmake --install failed: " << install_log_; }

  static std::string At(const std::string& rel) { return root_ + "/" + rel; }
  // The runtime's folder whose drivers/vorta the install is: the GUI writes
  // <runtime>/drivers/vorta/conf.
  static std::string Runtime_Folder() {
    const std::string tail = std::string("/drivers/") + kDriverName;
    if (root_.size() <= tail.size() || root_.compare(root_.size() - tail.size(), tail.size(), tail) != 0) return "";
    return root_.substr(0, root_.size() - tail.size());
  }
  // The GUI's Configure_Steam_VR for glove kind eq_type, with the runtime's
  // path file (openvrpaths.vrpath, as the runtime writes it) naming
  // Runtime_Folder(), the templates from the source tree.
  static int Gui_Configures(int eq_type, const std::string& engine_ini) {
    TempDir config("qx5_xdg");
    std::filesystem::create_directories(config.path / "openvr");
    const std::string paths = "{\n\t\"config\" : [ \"" + config.Slash() + "steam/config\" ],\n\t\"external_drivers\" : null,\n"
                              "\t\"jsonid\" : \"vrpathreg\",\n\t\"runtime\" : [ \"" + Runtime_Folder() + "\" ],\n\t\"version\" : 1\n}\n";
    Write_Bytes((config.path / "openvr/openvrpaths.vrpath").string(), std::vector<uint8_t>(paths.begin(), paths.end()));
    const char* old = getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
    const int r = Configure_Steam_VR(std::string(GUI_SOURCE_DIR) + "/", eq_type, engine_ini);
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    return r;
  }

  static TempDir* dir_;
  static std::string root_, install_log_;
};

TempDir* InstallTree::dir_ = nullptr;
std::string InstallTree::root_;
std::string InstallTree::install_log_;

TEST_F(InstallTree, IsTheUsersAndLaidOutAsTheRuntimeLoadsADriver) {
  for (const char* f : {"driver.vrdrivermanifest", "bin/linux64/driver_vorta.so", kProfile, "resources/icons/qx5_glove.svg",
                        "conf/examples/connector_1.conf", "conf/examples/connector_2.conf",
                        "conf/examples/steamvr_app_definitions.dat"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(At(f))) << f;
  }
  EXPECT_EQ(access(At("bin/linux64/Vorta_Overlay").c_str(), X_OK), 0);
  // The script host the plug-in starts from its own folder.
  EXPECT_EQ(access(At(std::string("bin/linux64/") + QX5_SCRIPT_HOST_PROGRAM).c_str(), X_OK), 0);
  // The runtime finds the library by the folder's name, which the manifest
  // must give.
  EXPECT_NE(Read_Text(At("driver.vrdrivermanifest")).find("\"vorta\""), std::string::npos);
  EXPECT_EQ(std::filesystem::path(root_).filename(), kDriverName);
  // No controller file is installed: every one in conf/ becomes a controller.
  for (const auto& e : std::filesystem::directory_iterator(At("conf")))
    EXPECT_NE(e.path().filename().string().rfind("connector_", 0), 0u) << e.path();
  // conf/ is the user's: the watcher writes its application id file there
  // and the GUI its controller files.
  struct stat st {};
  ASSERT_EQ(stat(At("conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(access(At("conf").c_str(), W_OK), 0);

  const PROFILE p = Read_Profile(At(kProfile));
  ASSERT_TRUE(p.error.empty()) << p.error;
  EXPECT_EQ(p.jsonid, "input_profile");
  EXPECT_FALSE(p.controller_type.empty());
  ASSERT_TRUE(p.sources.count("/pose/raw"));
  EXPECT_EQ(p.sources.at("/pose/raw").type, "pose");
  // The binding screen's picture, named as the runtime reaches resources.
  EXPECT_NE(Read_Text(At(kProfile)).find("{vorta}/icons/qx5_glove.svg"), std::string::npos);
}

TEST_F(InstallTree, TheGuiWritesItsControllerFilesIntoTheInstalledConf) {
  ASSERT_FALSE(Runtime_Folder().empty()) << root_ << " is not a runtime's drivers/" << kDriverName;
  for (int kind : {1, 2}) {
    const std::string file = At("conf/connector_" + std::to_string(kind) + ".conf");
    ASSERT_EQ(Gui_Configures(kind, "/home/u/config_data/configuration_x.ini"), 1);
    const std::string tmpl = Read_Text(std::string(GUI_SOURCE_DIR) + (kind == 1 ? "/steamvr_template_left.ini" : "/steamvr_template_right.ini"));
    EXPECT_EQ(Read_Text(file), "qx5_config \"/home/u/config_data/configuration_x.ini\"\n" + tmpl);
    // The installed example is the same template below a qx5_config line.
    const std::string example = Read_Text(At("conf/examples/connector_" + std::to_string(kind) + ".conf"));
    EXPECT_NE(example.find("\nqx5_config "), std::string::npos);
    EXPECT_NE(example.find(tmpl), std::string::npos);
    std::filesystem::remove(file);
  }
}

// The simulated glove as the right glove's wired device, the right example
// copied into conf/ with its qx5_config set (README's steps), and the GUI's
// file for the left glove (whose engine finds no glove) beside it.
TEST_F(InstallTree, TheInstalledControllersBindAndTheGloveAnswers) {
  glove_sim::HAND_SCENARIO script;
  glove_sim::hand_scenario_demo(&script);
  TempDir work("qx5_install_run");
  const std::string link = work.Slash() + "glove";
  Pty_Glove glove(link, &script);
  ASSERT_TRUE(glove.ok());
  const int port = Free_Port(), left_port = Free_Port();
  ASSERT_GT(port, 0);
  ASSERT_GT(left_port, 0);
  const std::string right_ini = work.Slash() + "configuration_right.ini", left_ini = work.Slash() + "configuration_left.ini";
  const auto put = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(Write_Bytes(path, std::vector<uint8_t>(text.begin(), text.end()))) << path;
  };
  put(right_ini, "right\ncom " + link + "\ncaddr 127.0.0.1\ncport " + std::to_string(port) + "\nname install\nmac c0:ff:ee:00:00:02\n");
  put(left_ini, "left\ncom " + work.Slash() + "no_glove\ncaddr 127.0.0.1\ncport " + std::to_string(left_port) + "\nname install_left\n");
  std::istringstream example(Read_Text(At("conf/examples/connector_2.conf")));
  std::string copied, line;
  while (std::getline(example, line)) copied += (line.rfind("qx5_config ", 0) == 0 ? "qx5_config " + right_ini : line) + "\n";
  put(At("conf/connector_2.conf"), copied);
  if (!Runtime_Folder().empty()) ASSERT_EQ(Gui_Configures(1, left_ini), 1);
  else std::filesystem::copy_file(At("conf/examples/connector_1.conf"), At("conf/connector_1.conf"));

  Vr_Driver_Host host;
  // The headset stands at eye height, looking ahead.
  vr::HmdMatrix34_t head{};
  head.m[0][0] = head.m[1][1] = head.m[2][2] = 1;
  head.m[1][3] = 1.6f;
  host.Set_Raw_Pose(0, head);
  ASSERT_TRUE(host.Load(At("bin/linux64/driver_vorta.so").c_str())) << host.Error();
  ASSERT_EQ(host.Start(), 0) << host.Log_Text();
  // Every line of both files is one the plug-in understands.
  EXPECT_EQ(host.Log_Text().find("Error at line"), std::string::npos) << host.Log_Text();
  int right = -1;
  std::vector<VR_DEVICE> devices = host.Devices();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].serial == "qx5-right") right = static_cast<int>(i);
  }
  ASSERT_EQ(devices.size(), 3u) << host.Log_Text();
  ASSERT_GT(right, 0) << host.Log_Text();

  // What the runtime reads from each controller: its type is the profile's,
  // and its profile path, with {vorta} standing for the driver's resources/
  // folder, is the installed profile.
  const PROFILE p = Read_Profile(At(kProfile));
  ASSERT_TRUE(p.error.empty()) << p.error;
  for (uint32_t i = 1; i < devices.size(); ++i) {
    std::map<int32_t, std::string> text;
    for (const VR_PROPERTY_WRITE& w : host.Property_Writes()) {
      if (w.container == i + 1 && w.tag == vr::k_unStringPropertyTag) text[w.prop] = w.Text();
    }
    EXPECT_EQ(text[vr::Prop_ControllerType_String], p.controller_type) << devices[i].serial;
    const std::string path = text[vr::Prop_InputProfilePath_String];
    const std::string brace = std::string("{") + kDriverName + "}/";
    ASSERT_EQ(path.rfind(brace, 0), 0u) << devices[i].serial << ": " << path;
    EXPECT_TRUE(std::filesystem::equivalent(At("resources/" + path.substr(brace.size())), At(kProfile)))
        << devices[i].serial << ": " << path;
  }
  // Every component either template creates is one the profile declares.
  std::set<vr::PropertyContainerHandle_t> containers;
  std::set<std::string> kinds;
  for (const VR_COMPONENT& c : host.Components()) {
    EXPECT_EQ(Undeclared(c, p), "") << "container " << c.container;
    containers.insert(c.container);
    kinds.insert(std::to_string(c.kind));
  }
  EXPECT_EQ(containers.size(), 2u);
  EXPECT_EQ(kinds, (std::set<std::string>{"2", "4", "5"}));   // scalars, haptics, skeletons

  // The arm: once the glove's pose is valid, the right hand is held below
  // the headset, within an arm's reach of it and never at it (its mean
  // distance printed).
  double sum = 0, nearest = 1e9, farthest = 0, highest = -1e9;
  int valid = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        host.Run_Frames(1);
        const vr::DriverPose_t pose = host.Devices()[right].last_pose;
        if (!pose.poseIsValid) return false;
        const double dx = pose.vecPosition[0], dy = pose.vecPosition[1] - 1.6, dz = pose.vecPosition[2];
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        nearest = std::min(nearest, d);
        farthest = std::max(farthest, d);
        highest = std::max(highest, dy);
        sum += d;
        return ++valid >= 100;
      },
      kGloveMs + 30000, 11))
      << host.Log_Text();
  EXPECT_GT(nearest, 0.2);
  EXPECT_LT(farthest, 1.0);
  EXPECT_GT(sum / valid, 0.5);
  EXPECT_LT(sum / valid, 0.9);
  EXPECT_LT(highest, -0.1);
  std::printf("mean distance of the right hand from the headset: %.4f m over %d frames\n", sum / valid, valid);
  // The skeleton is a hand, not 31 bones on one point: the index finger's
  // bones reach out from the wrist by a finger's length.
  VR_COMPONENT skeleton;
  ASSERT_TRUE(host.Component("/input/skeleton/right", &skeleton));
  double finger = 0;
  for (int b = 6; b <= 10; ++b) {
    const vr::HmdVector4_t& at = skeleton.bones[vr::VRSkeletalMotionRange_WithController][b].position;
    finger += std::sqrt(at.v[0] * at.v[0] + at.v[1] * at.v[1] + at.v[2] * at.v[2]);
  }
  EXPECT_GT(finger, 0.1);
  EXPECT_LT(finger, 0.25);
  // Its index finger follows the glove's: in the next whole round of the
  // 12 s script (the engine has settled in the first), the finger, bent 90
  // degrees (3.2 to 4 s into the round, the engine's lag allowed for),
  // turns its first joint well over and its tip towards the palm (down, -y,
  // with the back of the hand up); at rest (8 to 9 s) it lies nearly
  // straight.
  double bent_angle = 0, bent_down = -9, rest_angle = 0, raised = -9;
  const double round = 12.0 * std::ceil(glove.Time() / 12.0);
  const uint64_t deadline = Deadline_Ms(60000);
  double t;
  while ((t = glove.Time() - round) < 10.0 && monotonic_us() < deadline) {
    host.Run_Frames(1);
    real_sleep_ms(11);
    ASSERT_TRUE(host.Component("/input/skeleton/right", &skeleton));
    const vr::HmdQuaternionf_t q = skeleton.bones[vr::VRSkeletalMotionRange_WithController][7].orientation;
    const double angle = 2 * std::acos(std::min(1.0, static_cast<double>(std::fabs(q.w))));
    // (0, 0, -1) turned by q: its y is -2 (y z - w x).
    const double tip_y = -2.0 * (static_cast<double>(q.y) * q.z - static_cast<double>(q.w) * q.x);
    if (t > 3.2 && t < 4.0 && angle > bent_angle) {
      bent_angle = angle;
      bent_down = -tip_y;
    }
    if (t > 8.0 && t < 9.0) rest_angle = std::max(rest_angle, angle);
    // The controller points as the hand does: raised 45 degrees at 9.5 s,
    // its pointing axis (-z) rises (the pose is turned into the runtime's
    // axes, where y is up).
    if (t > 9.2 && t < 9.9) {
      const vr::HmdQuaternion_t r = host.Devices()[right].last_pose.qRotation;
      raised = std::max(raised, -2 * (r.y * r.z - r.w * r.x));
    }
  }
  ASSERT_GE(t, 10.0) << "the glove's script did not run through the round";
  EXPECT_GT(bent_angle, 0.8);
  EXPECT_GT(bent_down, 0.5) << "the bent fingertip does not point towards the palm";
  EXPECT_LT(rest_angle, 0.35);
  EXPECT_GT(raised, 0.4);

  // An application's request of amplitude 0.5 matches the example's middle
  // rule: the glove's index and middle finger vibrate. One of duration
  // 10000 + 1 s drives the index finger with the amplitude as its step.
  VR_COMPONENT haptic;
  ASSERT_TRUE(host.Component("/output/haptic", &haptic, static_cast<vr::PropertyContainerHandle_t>(right + 1)));
  host.Queue_Haptic(haptic.handle, 0.1f, 320, 0.5f);
  std::set<int> fingers;
  ASSERT_TRUE(Eventually(
      [&] {
        host.Run_Frames(1);
        fingers.clear();
        for (const glove_sim::VIBRATION& v : glove.Vibrations()) {
          if (!v.pattern.empty() && v.pattern[0] != 0) fingers.insert(glove_sim::glove_actuator_finger(2, v.actuator));
        }
        return fingers.size() >= 2;
      },
      kGloveMs, 11))
      << host.Log_Text();
  EXPECT_EQ(fingers, (std::set<int>{1, 2}));
  // The glove may be sent the first request's programs again meanwhile:
  // what counts is that the index finger gets the step 60.
  const size_t before = glove.Vibrations().size();
  host.Queue_Haptic(haptic.handle, 10001.0f, 0, 60);
  EXPECT_TRUE(Eventually(
      [&] {
        host.Run_Frames(1);
        const std::vector<glove_sim::VIBRATION> v = glove.Vibrations();
        for (size_t i = before; i < v.size(); ++i) {
          if (glove_sim::glove_actuator_finger(2, v[i].actuator) == 1 && !v[i].pattern.empty() && v[i].pattern[0] == 60)
            return true;
        }
        return false;
      },
      kGloveMs, 11))
      << host.Log_Text();
  host.Stop();
}

}  // namespace
