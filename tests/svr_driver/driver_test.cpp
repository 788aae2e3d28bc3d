// The plug-in linked into the test and driven by the stand-in runtime: the
// factory, start-up from the folder tree, the controllers' properties and
// components, inputs, battery, haptic events, the frame that never waits for
// the engine, and the end.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "clock.h"
#include "driver_locks.h"
#include "engine_log.h"
#include "process.h"
#include "support/free_port.h"
#include "support/stalled_resolver.h"
#include "driver_rig.h"
#include "svr_driver/hostile_scripts.h"
#include "instance_records.h"
#include "locks.h"
#include "lua_scripts.h"
#include "motion_records.h"
#include "support/eventually.h"
#include "support/files.h"
#include "vorta_driver.h"
#include "vr_driver_host.h"
#include "support/text_scan.h"

namespace {

class Driver : public testing::Test {
 protected:
  void SetUp() override {
    Set_Driver_Library_Path(tree_.Library().c_str());
    host_.Attach(Driver_Factory);
  }
  void TearDown() override {
    host_.Stop();
    Set_Driver_Library_Path(nullptr);
    clock_use_real();
  }
  Vorta_Controller* Controller(int m) { return The_Vorta_Driver().controllers[m]; }
  // Runs the controller's hand under update_mutex, as a frame would see it.
  template <class F>
  void With_Hand(int m, F f) {
    std::lock_guard<RecursiveLock> u(update_mutex);
    f(Controller(m)->hand);
  }
  // Controller 0 from conf, on the settable clock (the configuration
  // watcher, whose sleeps would move it, ended first).
  void Start_On_Settable_Clock(const std::string& conf) {
    tree_.Put_Conf(0, conf);
    ASSERT_EQ(host_.Start(), 0);
    ASSERT_EQ(Stop_Conf_Watchers(5000), 0);
    clock_use_fake(microtime());
  }
  // An engine frame of controller 0 now: the palm turned about the
  // vertical. A settling frame is one the engine takes while a new
  // connection settles: its time moves, its orientations do not.
  void Engine_Frame(double palm_turn, bool settling = false) {
    MOTION_DATA* engine = Controller(0)->engine;
    std::lock_guard<RecursiveLock> p(proc_mutex);
    engine->instance->just_connected = settling ? 1 : 0;
    engine->state.sensor_time[0] = microtime();
    engine->state.central_record_time = microtime();
    engine->state.calib_frames = kFusionSettleFrames + 1;
    if (!settling) engine->calibrated_quat[0] = S_QUAT{std::cos(palm_turn / 2), 0, 0, std::sin(palm_turn / 2)};
  }
  VR_COMPONENT Component(const std::string& name) {
    VR_COMPONENT c;
    EXPECT_TRUE(host_.Component(name, &c)) << name;
    return c;
  }

  Driver_Tree tree_;
  Vr_Driver_Host host_;
};

TEST(DriverFactory, HandsOutTheProviderForItsOneVersion) {
  struct Case {
    const char* name;
    bool provider;
  };
  const Case cases[] = {{"IServerTrackedDeviceProvider_004", true},
                        {"IServerTrackedDeviceProvider_003", false},
                        {"iservertrackeddeviceprovider_004", false},
                        {"", false}};
  for (const Case& c : cases) {
    int code = -1;
    void* p = Driver_Factory(c.name, &code);
    EXPECT_EQ(p != nullptr, c.provider) << c.name;
    EXPECT_EQ(code, c.provider ? 0 : 105) << c.name;
  }
  int code = -1;
  EXPECT_EQ(Driver_Factory(nullptr, &code), nullptr);
  EXPECT_EQ(code, 105);
}

TEST(DriverFactory, RootIsThreeFoldersAboveTheLibrary) {
  struct Case {
    const char* library;
    const char* root;
  };
  const Case cases[] = {{"/a/drivers/x/bin/linux64/driver_vorta.so", "/a/drivers/x/"},
                        {"/x/bin/linux64/driver_vorta.so", "/x/"},
                        {"/bin/linux64/driver_vorta.so", "/b"},
                        {"driver_vorta.so", "dr"}};
  for (const Case& c : cases) {
    char root[256];
    Driver_Root_Folder(c.library, root, sizeof root);
    EXPECT_STREQ(root, c.root) << c.library;
  }
}

// The plug-in's own file: found (1), no loaded file at the address (-1,
// logged as path_2), or a path that does not fit (0, path_1).
TEST(DriverFactory, ItsOwnFileIsFoundOrTheFailureNamed) {
  char path[4096];
  EXPECT_EQ(module_path_of(reinterpret_cast<const void*>(&Driver_Factory), path, sizeof path), 1);
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(module_path_of(reinterpret_cast<const void*>(&Driver_Factory), path, 4), 0);
  int on_stack = 0;
  EXPECT_EQ(module_path_of(&on_stack, path, sizeof path), -1);
}

TEST_F(Driver, AddsAControllerForEachFileWithASerialNumber) {
  tree_.Put_Conf(0, "SerialNumber glove0\nhand right\nRenderModelName m0\n");
  tree_.Put_Conf(3, "hand left\n");
  tree_.Put_Conf(15, "SerialNumber glove15\nhand left\n");
  tree_.Put_Conf(16, "SerialNumber glove16\n");
  EXPECT_EQ(host_.Start(), 0);
  std::vector<std::string> serials;
  for (const VR_DEVICE& d : host_.Devices()) {
    if (d.driver) serials.push_back(d.serial);
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"glove0", "glove15"}));
  EXPECT_EQ(Controller(3), nullptr);
  const std::string log = host_.Log_Text();
  EXPECT_NE(log.find("Added controller glove0 model m0 hand 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Added controller glove15 model  hand -1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Can't add controller - incompleted conf file\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("glove16"), std::string::npos) << log;
}

TEST_F(Driver, StartsTheWatcherByPathWithItsArgumentsWhole) {
  // A root with a blank and quotes: a shell would split or eat them.
  Driver_Tree tree("dir with 'quotes' and \"more\"");
  Set_Driver_Library_Path(tree.Library().c_str());
  const std::string out = tree.dir.path.string() + "/watcher_args";
  tree.Put(tree.Bin() + "Vorta_Overlay", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "'\n");
  chmod((tree.Bin() + "Vorta_Overlay").c_str(), 0755);
  // No configuration: 103, and the watcher still starts.
  EXPECT_EQ(host_.Start(), 103);
  EXPECT_NE(host_.Log_Text().find("No config files found for Vorta driver\n"), std::string::npos);
  std::string args;
  ASSERT_TRUE(Eventually([&] {
    args = Read_Text(out);
    return args.size() > 0 && args.back() == '\n' && args.find("app_id") != std::string::npos;
  }));
  EXPECT_EQ(args, tree.Conf("steamvr_app_definitions.dat") + "\n" + tree.Conf("steamvr_app_id.dat") + "\n");
}

TEST_F(Driver, AMissingRuntimeInterfaceEndsStartUp) {
  tree_.Put_Conf(0, "SerialNumber glove0\n");
  host_.Refuse_Interface("IVRDriverManager_001");
  EXPECT_EQ(host_.Start(), 105);
  EXPECT_EQ(Controller(0), nullptr);
  EXPECT_TRUE(host_.Devices().size() == 1);
}

TEST_F(Driver, WritesThePropertiesInOrderAndCreatesTheComponents) {
  tree_.Put_Conf(2,
                 "SerialNumber g\nhand right\nControllerType knuckles\nIconPathDeviceNotReady /i/nr.png\n"
                 "skeleton /skeleton/hand/right /s/path /b/pose\n"
                 "input /input/a/click bool finger_bend 1 0.3 0.7\n"
                 "input /input/t/value float_1 finger_bend 2\n"
                 "input /input/x/value float_2 finger_bend 1 0 1\n"
                 "output /output/haptic 0\n");
  ASSERT_EQ(host_.Start(), 0);
  const vr::PropertyContainerHandle_t container = Controller(2)->container;
  ASSERT_NE(container, 0u);
  std::vector<VR_PROPERTY_WRITE> writes;
  for (const VR_PROPERTY_WRITE& w : host_.Property_Writes()) {
    if (w.container == container) writes.push_back(w);
  }
  struct Want {
    int32_t prop;
    uint32_t tag;
    std::string text;  // strings
    int64_t number;    // the others
  };
  const Want want[] = {{7000, 5, "knuckles", 0},      {2004, 3, "", 2},          {2007, 4, "", 0},
                       {1038, 4, "", 0},              {3007, 2, "", 2},          {5004, 5, "", 0},
                       {5001, 5, "/i/nr.png", 0},     {5002, 5, "/i/nr.png", 0}, {5003, 5, "/i/nr.png", 0},
                       {5005, 5, "/i/nr.png", 0},     {5006, 5, "/i/nr.png", 0}, {5007, 5, "/i/nr.png", 0},
                       {5008, 5, "/i/nr.png", 0},     {1026, 4, "", 1},          {1010, 4, "", 1},
                       {1027, 4, "", 0},              {1031, 5, "Vorta OpenVR driver 1.31 27-May-2024", 0}};
  ASSERT_GE(writes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const VR_PROPERTY_WRITE& w = writes[i];
    EXPECT_EQ(w.prop, want[i].prop) << i;
    EXPECT_EQ(w.tag, want[i].tag) << i;
    if (w.tag == 5) {
      EXPECT_EQ(w.Text(), want[i].text) << i;
      EXPECT_EQ(w.value.size(), want[i].text.size() + 1) << i;
    } else if (w.tag == 3) {
      EXPECT_EQ(w.Uint64(), static_cast<uint64_t>(want[i].number)) << i;
    } else if (w.tag == 2) {
      EXPECT_EQ(w.Int(), want[i].number) << i;
    } else {
      EXPECT_EQ(w.Bool(), want[i].number != 0) << i;
    }
  }
  // Then every frame: charging, and no charge while the glove reported none.
  EXPECT_EQ(writes[std::size(want)].prop, 1011);
  for (const VR_PROPERTY_WRITE& w : writes) EXPECT_NE(w.prop, 1012);

  std::vector<std::pair<std::string, int>> made;
  for (const VR_COMPONENT& c : host_.Components()) made.push_back({c.name, c.kind});
  const std::vector<std::pair<std::string, int>> expected = {{"/skeleton/hand/right", kComponentSkeleton},
                                                             {"/input/a/click", kComponentBool},
                                                             {"/input/t/value", kComponentScalar},
                                                             {"/input/x/value", kComponentScalar},
                                                             {"/output/haptic", kComponentHaptic}};
  EXPECT_EQ(made, expected);
  EXPECT_EQ(Component("/input/x/value").units, 1);
  EXPECT_EQ(Component("/skeleton/hand/right").skeleton_path, "/s/path");
}

TEST_F(Driver, FingerBendInputsFollowTheBendWithHysteresis) {
  tree_.Put_Conf(1,
                 "SerialNumber g\nhand right\ninput /input/a/click bool finger_bend 1 0.3 0.7\n"
                 "input /input/b/click bool finger_bend 1 0.7 0.3\n"
                 "input /input/x/value float_2 finger_bend 1 0 1\n");
  ASSERT_EQ(host_.Start(), 0);
  struct Step {
    double bend;
    bool a, b;
    float x;
  };
  // The inverted input starts true: the first update saw a bend of 0.
  // Beyond its limits the two-sided input saturates at -1 and +1.
  const Step steps[] = {{0.5, false, true, 0},       {0.8, true, false, 0.6f},   {0.5, true, false, 0},
                        {0.2, false, true, -0.6f},   {0.25, false, true, -0.5f}, {1.3, true, false, 1.0f},
                        {-0.2, false, true, -1.0f}};
  for (const Step& s : steps) {
    With_Hand(1, [&](HAND_STATE* h) { h->finger_angles[1].x = s.bend; });
    host_.Run_Frames(1);
    EXPECT_EQ(Component("/input/a/click").bool_value, s.a) << s.bend;
    EXPECT_EQ(Component("/input/b/click").bool_value, s.b) << s.bend;
    EXPECT_NEAR(Component("/input/x/value").scalar_value, s.x, 1e-6) << s.bend;
  }
}

TEST_F(Driver, AGestureHoldsOnlyAfterItsHoldTimeFromTheFrameItFirstHeld) {
  tree_.Put_Conf(1, "SerialNumber g\nhand right\ninput /input/g/click bool gest_any -1 500000 3 0.5 1\n");
  ASSERT_EQ(host_.Start(), 0);
  // The configuration watcher's sleeps would move the settable clock.
  ASSERT_EQ(Stop_Conf_Watchers(5000), 0);
  clock_use_fake(microtime());
  // A long quiet spell before the gesture: its wait starts when it holds.
  clock_advance_ms(5000);
  host_.Run_Frames(1);
  With_Hand(1, [](HAND_STATE* h) { h->values[3] = 0.8; });
  const int64_t steps_ms[] = {0, 400, 99, 1};
  const bool held[] = {false, false, false, true};
  for (size_t i = 0; i < std::size(steps_ms); ++i) {
    clock_advance_ms(steps_ms[i]);
    host_.Run_Frames(1);
    EXPECT_EQ(Component("/input/g/click").bool_value, held[i]) << i;
  }
  // One frame without it restarts the wait.
  With_Hand(1, [](HAND_STATE* h) { h->values[3] = 0.1; });
  host_.Run_Frames(1);
  EXPECT_FALSE(Component("/input/g/click").bool_value);
  With_Hand(1, [](HAND_STATE* h) { h->values[3] = 0.9; });
  host_.Run_Frames(1);
  clock_advance_ms(499);
  host_.Run_Frames(1);
  EXPECT_FALSE(Component("/input/g/click").bool_value);
  clock_advance_ms(1);
  host_.Run_Frames(1);
  EXPECT_TRUE(Component("/input/g/click").bool_value);
}

// The first script call, made at the controller's activation, is not lost;
// then the scripts see the headset's table and their hand's name.
TEST_F(Driver, LuaInputsSeeTheHandAndTheHeadset) {
  tree_.Put(tree_.Conf("in.lua"),
            "function _LUA_PROCESSING_(name, hand, dt)\n"
            "  local w = hmd and hmd.q_w or -1\n"
            "  return 1, (hand == 'left_hand') and 1 or 0, w, -1, ''\n"
            "end\n");
  // A script whose input type is not known still runs every frame.
  tree_.Put(tree_.Conf("say.lua"),
            "function _LUA_PROCESSING_(name, hand, dt)\n  return 0, 0, 0, -1, 'ran ' .. name\nend\n");
  tree_.Put_Conf(4, "SerialNumber g\nhand left\nhmd_tracker 0\ninput /input/l/click bool lua in.lua\n"
                    "input /input/l/value float_1 lua in.lua\ninput /input/u/v vector lua say.lua\n");
  ASSERT_EQ(host_.Start(), 0);
  EXPECT_NE(host_.Log_Text().find("(ran /input/u/v)"), std::string::npos) << host_.Log_Text();
  EXPECT_TRUE(Component("/input/l/click").bool_value);
  // The headset moves a little every frame (a frozen pose is no pose); a
  // frame whose results come too late under load applies nothing, so the
  // frames run until one applied them.
  int i = 0;
  ASSERT_TRUE(Eventually([&] {
    vr::HmdMatrix34_t m = {{{1, 0, 0, 0.01f * static_cast<float>(i++ % 50)}, {0, 1, 0, 1.6f}, {0, 0, 1, 0}}};
    host_.Set_Raw_Pose(0, m);
    host_.Run_Frames(1);
    return Component("/input/l/value").scalar_value == 1.0f;
  }, 30000)) << host_.Log_Text();
  EXPECT_TRUE(Component("/input/l/click").bool_value);
}

// How long the calling thread was blocked (asleep, waiting on something)
// between two looks: its wall time less the time it ran and the time it
// stood ready to run while the machine ran others.
struct THREAD_TIMES {
  uint64_t wall = 0, cpu = 0, queued = 0;
};

THREAD_TIMES Thread_Times() {
  THREAD_TIMES t;
  if (FILE* f = fopen("/proc/thread-self/schedstat", "r")) {
    unsigned long long on_cpu = 0, queued = 0;
    if (fscanf(f, "%llu %llu", &on_cpu, &queued) == 2) t.queued = queued;
    fclose(f);
  }
  timespec c{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
  t.cpu = static_cast<uint64_t>(c.tv_sec) * 1000000000ull + static_cast<uint64_t>(c.tv_nsec);
  t.wall = monotonic_ns();
  return t;
}

uint64_t Blocked_Ns(const THREAD_TIMES& a, const THREAD_TIMES& b) {
  const uint64_t ran = (b.cpu - a.cpu) + (b.queued - a.queued);
  const uint64_t wall = b.wall - a.wall;
  return wall > ran ? wall - ran : 0;
}

// Scripts written to hold the frame (hostile_scripts.h), each in an input
// beside an ordinary script's input; sixteen looping inputs; and a hostile
// script that comes with a reload while the frames run. No frame waits on
// the script host longer than the scripts' budget (the time the frame slept
// on the host, as the plug-in counts it, whatever the machine's load does to
// when the thread runs again), the end is blocked no longer than the bound
// of a hung host, and the ordinary script runs (once the hostile one is set
// aside, when it hangs the host).
TEST_F(Driver, NoScriptHoldsTheFrame) {
  struct Case {
    std::string what, script;
    int inputs = 1;
    bool reload = false;  // the script comes with a reload, after a good one
  };
  std::vector<Case> cases;
  for (const HOSTILE_SCRIPT& h : Hostile_Scripts()) cases.push_back({h.what, h.script});
  cases.push_back({"sixteen looping inputs", "function _LUA_PROCESSING_() while true do end end\n", 16});
  cases.push_back({"an xpcall whose message handler loops at the top level, through a reload",
                   "xpcall(error, function() while true do end end)\nfunction _LUA_PROCESSING_() return 0 end\n", 1,
                   true});
  // The ordinary script's value changes every call: each frame it applies
  // is an update of its component.
  tree_.Put(tree_.Conf("good.lua"),
            "local n = 0\nfunction _LUA_PROCESSING_()\n  n = n + 1\n  return 1, 1, 0.25 + n % 2 * 0.5\nend\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string conf = "SerialNumber a\nhand right\n";
    for (int i = 0; i < c.inputs; ++i) conf += "input /input/s" + std::to_string(i) + "/click bool lua case.lua\n";
    conf += "input /input/g/value float_1 lua good.lua\n";
    tree_.Put(tree_.Conf("case.lua"), c.reload ? "function _LUA_PROCESSING_() return 0 end\n" : c.script);
    tree_.Put_Conf(0, conf);
    Vr_Driver_Host host;
    host.Attach(Driver_Factory);
    ASSERT_EQ(host.Start(), 0);
    ASSERT_EQ(Stop_Conf_Watchers(5000), 0);
    // The reload runs beside the frames, as the configuration watcher's
    // would; the ordinary script is judged from its end on.
    std::thread reload;
    std::atomic<bool> reloaded{!c.reload};
    if (c.reload) {
      tree_.Put(tree_.Conf("case.lua"), c.script);
      ASSERT_TRUE(Set_File_Time(tree_.Conf("connector_0.conf"), wall_seconds() + 100));
      reload = std::thread([this, &reloaded] {
        Conf_Watch_Check(&Controller(0)->ctx);
        reloaded.store(true);
      });
    }
    MOTION_DATA* engine = Controller(0)->engine;
    uint64_t longest = 0;
    int frames = 0;
    bool good = false;
    VR_COMPONENT g;
    int updates_before = -1;
    const uint64_t patience = monotonic_us() + 60000000;
    while ((frames < 20 || !good) && monotonic_us() < patience) {
      {
        std::lock_guard<RecursiveLock> p(proc_mutex);
        engine->instance->just_connected = 0;
        engine->state.sensor_time[0] = microtime() + static_cast<uint64_t>(frames);
      }
      host.Run_Frames(1);
      longest = std::max(longest, The_Vorta_Driver().script_wait_ns.load());
      ++frames;
      if (!host.Component("/input/g/value", &g)) break;
      if (updates_before < 0 && reloaded.load()) updates_before = g.updates;
      good = updates_before >= 0 && g.updates >= updates_before + 3;
      real_sleep_ms(1);
    }
    if (reload.joinable()) reload.join();
    EXPECT_TRUE(good) << host.Log_Text().substr(0, 6000);
    // The file is what is set aside, once, however many inputs call it (one
    // input at a time would hang the host three times each).
    const std::string log = host.Log_Text();
    EXPECT_LE(Count(log, "case.lua is set aside"), 1u) << log.substr(0, 6000);
    EXPECT_LE(longest, static_cast<uint64_t>(kLuaFrameBudgetNs)) << frames << " frames";
    const THREAD_TIMES before = Thread_Times();
    host.Stop();
    EXPECT_LE(Blocked_Ns(before, Thread_Times()), static_cast<uint64_t>(kScriptHostHangNs));
  }
}

// A script that takes longer than the budget but ends: its result comes too
// late for its frame, and a late result applies nothing.
TEST_F(Driver, ALateResultAppliesNothing) {
  tree_.Put(tree_.Conf("slow.lua"),
            "function _LUA_PROCESSING_()\n"
            "  if calls then\n"
            "    local t = os.clock() + 0.02\n"
            "    while os.clock() < t do end\n"
            "  end\n"
            "  calls = (calls or 0) + 1\n"
            "  return 1, 1, calls > 1 and 0.9 or 0.25\n"
            "end\n");
  tree_.Put_Conf(0, "SerialNumber a\nhand right\ninput /input/v/value float_1 lua slow.lua\n");
  ASSERT_EQ(host_.Start(), 0);
  EXPECT_FLOAT_EQ(Component("/input/v/value").scalar_value, 0.25f);  // at activation, in time
  for (int i = 0; i < 30; ++i) {
    host_.Run_Frames(1);
    real_sleep_ms(5);
  }
  const VR_COMPONENT v = Component("/input/v/value");
  EXPECT_FLOAT_EQ(v.scalar_value, 0.25f);
  EXPECT_EQ(v.updates, 1);
  EXPECT_NE(host_.Log_Text().find("lua (/input/v/value) no result within the frame's time for scripts"),
            std::string::npos);
}

// A plug-in whose script host is missing says so once and runs its other
// inputs; its scripts' inputs have no source.
TEST_F(Driver, WithoutTheScriptHostTheOtherInputsRun) {
  std::filesystem::remove(tree_.Bin() + kScriptHostProgram);
  tree_.Put(tree_.Conf("good.lua"), Good_Script());
  tree_.Put_Conf(0, "SerialNumber a\nhand right\ninput /input/g/value float_1 lua good.lua\n"
                    "input /input/b/click bool gest_any -1 0 3 -1 1\n");
  ASSERT_EQ(host_.Start(), 0);
  host_.Run_Frames(3);
  const std::string log = host_.Log_Text();
  const std::string said = "Can't start the script host " + tree_.Bin() + kScriptHostProgram;
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said));
  EXPECT_EQ(Controller(0)->conf()->inputs[0].source, kSourceNone);
  EXPECT_TRUE(Component("/input/b/click").bool_value);
}

TEST_F(Driver, BatteryIsReportedOnceTheGloveKnowsIt) {
  tree_.Put_Conf(0, "SerialNumber g\nhand right\n");
  ASSERT_EQ(host_.Start(), 0);
  Vorta_Controller* c = Controller(0);
  {
    std::lock_guard<RecursiveLock> p(proc_mutex);
    c->engine->instance->battery = 55;
    c->engine->instance->v_p = 4500;
  }
  host_.Run_Frames(2);
  float charge = -1;
  bool charging = false;
  for (const VR_PROPERTY_WRITE& w : host_.Property_Writes()) {
    if (w.container != c->container) continue;
    if (w.prop == vr::Prop_DeviceBatteryPercentage_Float) charge = w.Float();
    if (w.prop == vr::Prop_DeviceIsCharging_Bool) charging = w.Bool();
  }
  EXPECT_FLOAT_EQ(charge, 0.55f);
  EXPECT_TRUE(charging);
}

TEST_F(Driver, AHapticEventReachesOnlyTheControllerWithThatComponent) {
  const std::string conf = "hand right\noutput /output/haptic 0\nhaptic_bind 0 1 0 1 0 1 0 1000\n";
  tree_.Put_Conf(0, "SerialNumber a\n" + conf);
  tree_.Put_Conf(1, "SerialNumber b\n" + conf);
  ASSERT_EQ(host_.Start(), 0);
  VR_COMPONENT a;
  ASSERT_TRUE(host_.Component("/output/haptic", &a, Controller(0)->container));
  host_.Queue_Haptic(a.handle, 0.1f, 320, 0.5f);
  host_.Queue_Event(vr::VREvent_t{vr::VREvent_PropertyChanged, 1, 0, {}});
  host_.Run_Frames(1);
  EXPECT_EQ(Controller(0)->conf()->haptic_binds[0].state, 1);
  EXPECT_EQ(Controller(1)->conf()->haptic_binds[0].state, 0);
  const std::string log = host_.Log_Text();
  size_t events = 0;
  for (size_t p = 0; (p = log.find("event 1700 - 0 (Input_HapticVibration)\n", p)) != std::string::npos; ++p) ++events;
  EXPECT_EQ(events, 2u) << log;
  EXPECT_EQ(log.find("event 111"), std::string::npos);
  EXPECT_NE(log.find("Am=0.500000 dur=0.100000 freq=320.000000\n"), std::string::npos) << log;
  // The upper bound is outside the rule.
  Controller(0)->conf()->haptic_binds[0].state = 0;
  host_.Queue_Haptic(a.handle, 0.1f, 320, 1.0f);
  host_.Run_Frames(1);
  EXPECT_EQ(Controller(0)->conf()->haptic_binds[0].state, 0);
}

TEST_F(Driver, ADeactivatedControllerIsLeftAlone) {
  tree_.Put_Conf(0, "SerialNumber a\nhand right\noutput /output/haptic 0\nhaptic_bind 0 1 0 1 0 1 0 1000\n");
  ASSERT_EQ(host_.Start(), 0);
  host_.Run_Frames(2);
  Controller(0)->Deactivate();
  const int updates = host_.Devices()[1].pose_updates;
  VR_COMPONENT a = Component("/output/haptic");
  host_.Queue_Haptic(a.handle, 0.1f, 320, 0.5f);
  host_.Run_Frames(3);
  EXPECT_EQ(host_.Devices()[1].pose_updates, updates);
  EXPECT_EQ(Controller(0)->conf()->haptic_binds[0].state, 0);
  EXPECT_NE(host_.Log_Text().find("Stop controller with conf file " + tree_.Conf("connector_0.conf") + "\n"),
            std::string::npos);
}

TEST_F(Driver, TheFrameDoesNotWaitForALongEngineOperation) {
  tree_.Put_Conf(0, "SerialNumber a\nhand right\n");
  ASSERT_EQ(host_.Start(), 0);
  {
    std::lock_guard<RecursiveLock> p(proc_mutex);
    Controller(0)->engine->instance->battery = 40;
  }
  std::atomic<bool> held{false}, release{false};
  std::thread slow([&] {
    std::lock_guard<RecursiveLock> p(proc_mutex);
    held = true;
    while (!release) real_sleep_ms(1);
  });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  const uint64_t skipped = The_Vorta_Driver().skipped_copies.load();
  host_.Run_Frames(3);
  EXPECT_EQ(The_Vorta_Driver().skipped_copies.load(), skipped + 3);
  With_Hand(0, [](HAND_STATE* h) { EXPECT_EQ(h->battery, -1); });  // no copy was made
  release = true;
  slow.join();
  host_.Run_Frames(1);
  With_Hand(0, [](HAND_STATE* h) { EXPECT_EQ(h->battery, 40); });
}

// The engine's last sensor data time is 0 until the glove's first frame and
// again after a lost glove on the links that clear the engine's records.
TEST_F(Driver, NoPoseWithoutAGloveAndNoLeapWhenItComesBack) {
  Start_On_Settable_Clock("SerialNumber a\nhand right\npalm_vector 0 0.19 0\n");
  if (HasFatalFailure()) return;
  auto frame = [&](double palm_turn) { Engine_Frame(palm_turn); };
  auto pose = [&] {
    host_.Run_Frames(1);
    return host_.Devices()[1].last_pose;
  };
  // Without a glove no pose; on a glove's first frame (the first ever, or
  // the first after it was lost) a pose at rest, of now.
  auto expect_still = [](const vr::DriverPose_t& p, bool glove, const char* when) {
    EXPECT_EQ(p.poseIsValid, glove) << when;
    EXPECT_EQ(p.deviceIsConnected, glove) << when;
    EXPECT_EQ(p.poseTimeOffset, 0) << when;
    for (double v : p.vecVelocity) EXPECT_EQ(v, 0) << when;
  };
  expect_still(pose(), false, "no glove yet");

  frame(0);
  expect_still(pose(), true, "first frame");
  // The hand rests a while (past the first second, in which no speed is
  // measured), then the palm turns within 10 ms: the speed is the step over
  // 10 ms, through the speed filter (a fifth of it).
  for (int i = 0; i < 110; ++i) {
    clock_advance_ms(10);
    frame(0);
    pose();
  }
  const vr::DriverPose_t first = pose();
  clock_advance_ms(10);
  frame(0.2);
  const vr::DriverPose_t second = pose();
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(second.vecVelocity[k], (second.vecPosition[k] - first.vecPosition[k]) / 0.01 / 5, 1e-9) << k;
  }
  EXPECT_GT(std::fabs(second.vecVelocity[0]), 0.1);
  clock_advance_ms(5);
  EXPECT_NEAR(pose().poseTimeOffset, -0.005, 1e-9);  // no new frame: older by 5 ms

  {
    std::lock_guard<RecursiveLock> p(proc_mutex);
    Reset_Motion_State(Controller(0)->engine);
  }
  expect_still(pose(), false, "glove lost");
  clock_advance_ms(60000);
  expect_still(pose(), false, "still lost");

  // Back a minute later with the hand turned a quarter: no speed across the
  // gap, no time offset from the old frame. In the glove's first seconds the
  // heading correction pulls the hand's heading to the body's quickly: the
  // pose back shows that pull taken up (the hand's place at the body's
  // heading, where it rested first), not the pose from before the loss.
  frame(1.57);
  const vr::DriverPose_t back = pose();
  expect_still(back, true, "glove back");
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(back.vecPosition[k], first.vecPosition[k], 1e-6) << k;
  EXPECT_GT(std::fabs(back.vecPosition[0] - second.vecPosition[0]), 0.03);
}

// A glove that goes silent on a link that keeps the engine's records (the
// radio and USB links through the connector, a COM port that stays open):
// its last frame only grows old. The runtime's frames come every 11 ms.
TEST_F(Driver, ASilentGloveIsLostAndComesBackWithoutALeap) {
  Start_On_Settable_Clock("SerialNumber a\nhand right\npalm_vector 0 0.19 0\nelbow_vector 0 0.25 0\n");
  if (HasFatalFailure()) return;
  auto frame = [&](double palm_turn, bool settling = false) { Engine_Frame(palm_turn, settling); };
  struct SEEN {
    vr::DriverPose_t pose;
    double yaw_correction;
  };
  auto runtime_frame = [&] {
    clock_advance_ms(11);
    host_.Run_Frames(1);
    SEEN s{host_.Devices()[1].last_pose, 0};
    With_Hand(0, [&](HAND_STATE* h) { s.yaw_correction = h->yaw_correction; });
    return s;
  };
  auto speed = [](const vr::DriverPose_t& p) {
    return std::sqrt(p.vecVelocity[0] * p.vecVelocity[0] + p.vecVelocity[1] * p.vecVelocity[1] +
                     p.vecVelocity[2] * p.vecVelocity[2]);
  };
  // The palm rests turned 0.5 rad from the body's heading: the heading
  // correction pulls it towards the body, quickly in the glove's first 15 s.
  SEEN s{};
  for (int i = 0; i < 1460; ++i) {
    frame(0.5);
    s = runtime_frame();
    ASSERT_TRUE(s.pose.poseIsValid) << i;
  }
  const double correction = s.yaw_correction;
  ASSERT_NE(correction, 0);
  const uint64_t last_frame = microtime() - 11000;

  // Silent for 16 s: each frame's pose is the last one, valid only while it
  // is at most 0.3 s old; after that the glove is lost: not connected, no
  // speed, no age, the heading correction still. (Past the glove's first
  // 15 s the correction is slow, so the hand's pose after the return moves
  // only with the hand.)
  for (int i = 0; i < 1455; ++i) {
    s = runtime_frame();
    const double age = static_cast<double>(microtime() - last_frame) / 1e6;
    const vr::DriverPose_t& p = s.pose;
    EXPECT_EQ(p.poseIsValid, age <= 0.3) << "age " << age;
    EXPECT_EQ(p.deviceIsConnected, p.poseIsValid) << "age " << age;
    EXPECT_EQ(p.result, vr::TrackingResult_Running_OK);
    if (p.poseIsValid) {
      EXPECT_NEAR(p.poseTimeOffset, -age, 1e-9);
    } else {
      EXPECT_EQ(p.poseTimeOffset, 0) << "age " << age;
      EXPECT_EQ(speed(p), 0) << "age " << age;
    }
    EXPECT_EQ(s.yaw_correction, correction) << "age " << age;
  }

  // Back with the hand turned a further 1.2 rad while it was away: the
  // engine's first frames still carry the hand as it was (its connection
  // settles), then the turn arrives in one step, and the pose goes on
  // catching up for a while. The pose comes back with the new hand, and no
  // frame shows a speed for the first second; then the resting hand's.
  const vr::DriverPose_t before = s.pose;
  for (int i = 0; i < 5; ++i) {
    frame(0.5, true);
    s = runtime_frame();
    EXPECT_FALSE(s.pose.poseIsValid) << "settling " << i;
  }
  frame(0.5);
  s = runtime_frame();
  EXPECT_TRUE(s.pose.poseIsValid);
  for (int i = 0; i < 120; ++i) {
    // The turn arrives in steps over 0.5 s.
    frame(0.5 + 1.2 * std::min(1.0, (i + 1) / 45.0));
    s = runtime_frame();
    EXPECT_TRUE(s.pose.poseIsValid) << i;
    if (i < 85) {
      EXPECT_EQ(speed(s.pose), 0) << "frame " << i << " after the return";
    } else {
      EXPECT_LT(speed(s.pose), 0.03) << "frame " << i << " after the return";
    }
  }
  double moved = 0;
  for (int k = 0; k < 3; ++k) moved += std::pow(s.pose.vecPosition[k] - before.vecPosition[k], 2);
  EXPECT_GT(std::sqrt(moved), 0.1);
  // The correction stepped once for each of the hand's frames since, and
  // never beyond a step each.
  EXPECT_LE(std::fabs(s.yaw_correction - correction), 121 * 0.0314159265359 + 1e-9);
  EXPECT_LT(std::fabs(s.yaw_correction), 3.1);
}

// GetPose runs on another thread of the runtime while the frame copies the
// engine's output into the same hand state (a ThreadSanitizer run checks
// the two never overlap).
TEST_F(Driver, GetPoseOnAnotherThreadDuringTheFramesCopy) {
  tree_.Put_Conf(0, "SerialNumber a\nhand right\npalm_vector 0 0.19 0\n");
  ASSERT_EQ(host_.Start(), 0);
  Vorta_Controller* c = Controller(0);
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    for (uint64_t t = 0; !stop; ++t) {
      {
        std::lock_guard<RecursiveLock> p(proc_mutex);
        c->engine->instance->just_connected = 0;
        c->engine->state.sensor_time[0] = microtime();
        c->engine->state.central_record_time = microtime();
        c->engine->state.calib_frames = kFusionSettleFrames + 1;
        c->engine->calibrated_quat[0] = S_QUAT{std::cos(t * 1e-3), 0, 0, std::sin(t * 1e-3)};
      }
      real_sleep_ms(1);  // a glove's pace: the frame's copy gets its turn
    }
  });
  std::atomic<int> poses{0};
  std::thread runtime([&] {
    while (!stop) {
      const vr::DriverPose_t p = c->GetPose();
      EXPECT_FALSE(std::isnan(p.vecPosition[0]));
      ++poses;
    }
  });
  int frames = 0;
  EXPECT_TRUE(Eventually([&] {
    host_.Run_Frames(1);
    return ++frames > 20 && poses.load() > 50 && host_.Devices()[1].last_pose.poseIsValid;
  }));
  stop = true;
  engine.join();
  runtime.join();
}

// Deactivated and activated again: the engine of the first activation runs
// on, and its log goes to the debug file of the new activation.
TEST_F(Driver, TheEngineLogFollowsANewActivation) {
  const int port = Free_Port();
  ASSERT_GT(port, 0);
  const std::string debug = tree_.dir.path.string() + "/debug.log";
  tree_.Put(tree_.Conf("engine.ini"), "right\ncom " + tree_.dir.path.string() + "/no_glove\ncaddr 127.0.0.1\ncport " +
                                          std::to_string(port) + "\n");
  tree_.Put_Conf(0, "SerialNumber a\nhand right\nqx5_config " + tree_.Conf("engine.ini") + "\ndebug 0 " + debug + "\n");
  ASSERT_EQ(host_.Start(), 0);
  Vorta_Controller* c = Controller(0);
  ASSERT_TRUE(c->engine_started.load());
  INSTANCE_DATA* inst = c->engine->instance;
  print_debug(inst, 0, "line of the first activation\n");
  const uint32_t id = c->object_id;
  c->Deactivate();
  print_debug(inst, 0, "line while deactivated\n");
  c->Activate(id);
  print_debug(inst, 0, "line of the second activation\n");
  const std::string text = Read_Text(debug);
  EXPECT_NE(text.find("line of the first activation\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("line while deactivated"), std::string::npos) << text;
  EXPECT_NE(text.find("line of the second activation\n"), std::string::npos) << text;
}

// A configuration watcher held inside its next reload (update_mutex held)
// until Release_Reload: the file's time moves, and the watcher's reload
// waits in the test's hook.
std::atomic<bool> g_in_reload{false}, g_reload_may_go{false};

bool Hold_Next_Reload(const std::string& conf_file) {
  g_in_reload = false;
  g_reload_may_go = false;
  Set_Conf_Reload_Hook([](CONF_CONTEXT*) {
    g_in_reload = true;
    while (!g_reload_may_go) real_sleep_ms(1);
  });
  return Set_File_Time(conf_file, time(nullptr) + 5) && Eventually([] { return g_in_reload.load(); });
}

// Lets the held reload go on and waits until every watcher has ended.
int Release_Reload() {
  g_reload_may_go = true;
  const int left = Stop_Conf_Watchers(5000);
  Set_Conf_Reload_Hook(nullptr);
  return left;
}

// A watcher held in a reload beyond Cleanup's wait keeps its controller: it
// finishes the reload on live records (AddressSanitizer would see freed
// ones), and a later Cleanup frees the controller once the watcher ended.
TEST_F(Driver, CleanupLeavesAControllerItsWatcherStillReloads) {
  tree_.Put_Conf(0, "SerialNumber a\nhand right\n");
  ASSERT_EQ(host_.Start(), 0);
  Vorta_Controller* c = Controller(0);
  c->Deactivate();
  ASSERT_TRUE(Hold_Next_Reload(tree_.Conf("connector_0.conf")));

  The_Vorta_Driver().watcher_stop_ms = 100;
  The_Vorta_Driver().Cleanup();
  The_Vorta_Driver().watcher_stop_ms = 5000;
  EXPECT_EQ(The_Vorta_Driver().controllers[0], nullptr);
  ASSERT_EQ(The_Vorta_Driver().abandoned.size(), 1u);
  EXPECT_EQ(The_Vorta_Driver().abandoned[0], c);

  // The reload goes on and reads the file into the kept records.
  EXPECT_EQ(Release_Reload(), 0);
  EXPECT_EQ(c->ctx.reloads.load(), 1);
  EXPECT_EQ(c->ctx.watched.size(), 1u);
  EXPECT_FALSE(c->ctx.watcher_running.load());
  host_.Stop();
  EXPECT_TRUE(The_Vorta_Driver().abandoned.empty());
}

// Activate reads the configuration (and writes its icons and component
// handles) while the watcher may reload it: it waits for the reload (a
// ThreadSanitizer run sees the two overlap otherwise).
TEST_F(Driver, ActivateWaitsForAReloadInProgress) {
  tree_.Put_Conf(0, "SerialNumber a\nhand right\nIconPathDeviceOff /i/off.png\n"
                    "input /input/a/click bool finger_bend 1 0.3 0.7\n");
  ASSERT_EQ(host_.Start(), 0);
  Vorta_Controller* c = Controller(0);
  const uint32_t id = c->object_id;
  c->Deactivate();
  ASSERT_TRUE(Hold_Next_Reload(tree_.Conf("connector_0.conf")));
  std::thread runtime([&] {
    g_reload_may_go = true;
    c->Activate(id);
  });
  runtime.join();
  EXPECT_EQ(Release_Reload(), 0);
  EXPECT_EQ(c->ctx.reloads.load(), 1);
  EXPECT_STREQ(c->conf()->IconPathDeviceStandby, "/i/off.png");
  EXPECT_NE(c->conf()->inputs[0].component, 0u);
}

TEST_F(Driver, CleanupEndsEveryThreadItStarted) {
  // A sanitizer's runtime starts a helper thread of its own with the first
  // thread of the process: let that happen before counting.
  std::thread([] {}).join();
  const int before = Thread_Count();
  tree_.Put_Conf(0, "SerialNumber a\nhand right\n");
  tree_.Put_Conf(1, "SerialNumber b\nhand left\n");
  ASSERT_EQ(host_.Start(), 0);
  // The two configuration watchers and the script host's keeper.
  EXPECT_EQ(Thread_Count(), before + 3);
  host_.Stop();
  // A thread that said it ended may take a moment to be gone.
  EXPECT_TRUE(Eventually([&] { return Thread_Count() == before; })) << Thread_Count() << " threads";
  EXPECT_EQ(Controller(0), nullptr);
}

}  // namespace

namespace {

// A resolver that does not answer while the plug-in loads the engine's
// configuration: the start-up waits for it within its bound only, the name
// is refused, and the controller is added.
TEST_F(Driver, AResolverThatDoesNotAnswerHoldsUpNoStartUp) {
  Stalled_Resolver resolver;
  tree_.Put(tree_.Conf("engine.ini"), "saddr glove.stalled.invalid\ncport 53460\n");
  tree_.Put_Conf(0, "SerialNumber a\nhand right\nqx5_config " + tree_.Conf("engine.ini") + "\n");
  EXPECT_EQ(host_.Start(), 0);
  EXPECT_TRUE(resolver.Asked(1, 0));
  resolver.Release();
  EXPECT_FALSE(resolver.Waited_Out()) << "the start-up waited for the resolver";
  ASSERT_NE(Controller(0), nullptr);
  // The rest of the file is taken.
  std::lock_guard<RecursiveLock> p(proc_mutex);
  EXPECT_EQ(Controller(0)->engine->instance->cport, 53460);
}

// The engine writes its log from its own threads while the runtime's thread
// deactivates the controller: the debug file is closed once, under its own
// lock, and the engine's stream then writes nothing.
TEST(DebugFile, TheEngineWritesWhileTheHandStateCloses) {
  TempDir dir{"qx5_debug_file"};
  const std::string path = dir.path.string() + "/debug.log";
  auto conf = std::make_unique<DRIVER_CONF>();
  snprintf(conf->debug_file, sizeof conf->debug_file, "%s", path.c_str());
  FILE* engine_log = nullptr;
  HAND_STATE* hand = Create_Hand_State(conf.get(), &engine_log);
  ASSERT_NE(engine_log, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  std::thread engine([&] {
    while (!stop) {
      fprintf(engine_log, "engine line %d\n", lines.load());
      ++lines;
    }
  });
  ASSERT_TRUE(Eventually([&] { return lines.load() > 100; }));
  Free_Hand_State(hand);
  const int at_close = lines.load();
  ASSERT_TRUE(Eventually([&] { return lines.load() > at_close + 100; }));
  stop = true;
  engine.join();
  fclose(engine_log);
  // Every line in the file is whole; none came after the close.
  const std::string text = Read_Text(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  int count = 0;
  for (char ch : text) count += ch == '\n';
  EXPECT_LE(count, at_close + 1);
}

}  // namespace
