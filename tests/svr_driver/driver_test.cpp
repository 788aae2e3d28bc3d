// The plug-in linked into the test and driven by the stand-in runtime: the
// factory, start-up from the folder tree, the controllers' properties and
// components, inputs, battery, haptic events, the frame that never waits for
// the engine, and the end.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <lua.hpp>

#include <algorithm>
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
#include "driver_rig.h"
#include "svr_driver/hostile_scripts.h"
#include "instance_records.h"
#include "locks.h"
#include "lua_scripts.h"
#include "motion_records.h"
#include "support/eventually.h"
#include "vorta_driver.h"
#include "vr_driver_host.h"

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
  // The headset moves a little every frame (a frozen pose is no pose).
  for (int i = 0; i < 3; ++i) {
    vr::HmdMatrix34_t m = {{{1, 0, 0, 0.01f * static_cast<float>(i)}, {0, 1, 0, 1.6f}, {0, 0, 1, 0}}};
    host_.Set_Raw_Pose(0, m);
    host_.Run_Frames(1);
  }
  EXPECT_TRUE(Component("/input/l/click").bool_value);
  EXPECT_FLOAT_EQ(Component("/input/l/value").scalar_value, 1.0f) << host_.Log_Text();
  const std::string log = host_.Log_Text();
  int ran = 0;
  for (size_t p = 0; (p = log.find("(ran /input/u/v)", p)) != std::string::npos; ++p) ++ran;
  EXPECT_EQ(ran, 4) << log;  // the update at activation and three frames
}

// No script takes the frame loop down, however it fails or tries to get
// past the bound: each case runs its frames with a fresh engine frame each
// time (so the hand table is published every frame), the frame loop goes on
// to the last frame, and the end (which closes the state and runs every
// finalizer left) returns.
TEST_F(Driver, NoScriptStopsTheFrameLoop) {
  Dl_info lua_library{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&lua_newstate), &lua_library), 0);
  const std::string liblua = lua_library.dli_fname;
  // A pattern search that takes about a second when it is let run.
  const std::string long_set = "string.find(string.rep('a', 500), '[' .. string.rep('b', 4000) .. 'a]*c')";
  struct Case {
    const char* what;
    std::string script;
    int frames;
    const char* log_has;    // or null
    const char* log_lacks;  // or null
    // Judged on a budget clock that stands still: the case is about the
    // state's memory, and filling it takes a slow build several frames.
    bool timeless = false;
  };
  const Case cases[] = {
      {"a history table that grows 20 KiB a frame",
       "history = {}\n"
       "function _LUA_PROCESSING_()\n"
       "  history[#history + 1] = string.rep('x', 20480) .. #history\n"
       "  return 0, 0, 0, 0, ''\n"
       "end\n",
       2000, "not enough memory", nullptr},
      {"the state filled to the last bytes: the next hand table has no room",
       "junk, size = {}, 1 << 16\n"
       "local function put() junk[#junk + 1] = string.rep('x', size) end\n"
       "function _LUA_PROCESSING_()\n"
       "  while size >= 1 do\n"
       "    if not pcall(put) then collectgarbage() size = size // 2 end\n"
       "  end\n"
       "  return 0, 0, 0, 0, ''\n"
       "end\n",
       5, "set aside", nullptr, true},
      {"a raising __newindex on the globals meets the hand table",
       "function _LUA_PROCESSING_()\n"
       "  if not getmetatable(_G) then\n"
       "    rawset(_G, 'right_hand', nil)\n"
       "    setmetatable(_G, {__newindex = function(t, k) error('no new global ' .. k) end})\n"
       "  end\n"
       "  return 0, 0, 0, 0, ''\n"
       "end\n",
       5, "no new global right_hand", nullptr},
      // The collector runs a finalizer with the hook off, in any frame's
      // allocation or at the end.
      {"finalizers that loop, left for the collector and the end",
       "collectgarbage('incremental', 1, 1000)\n"
       "function _LUA_PROCESSING_()\n"
       "  for i = 1, 50 do\n"
       "    local mt = {}\n"
       "    setmetatable({}, mt)\n"
       "    mt.__gc = function() while true do end end\n"
       "    setmetatable({}, {__gc = function() while true do end end})\n"
       "  end\n"
       "  return 0, 0, 0, 0, ''\n"
       "end\n",
       20, "scripts cannot set a finalizer", nullptr},
      {"gmatch takes a leading ^ as a character, not an anchor",
       "function _LUA_PROCESSING_()\n"
       "  for _ in string.gmatch(string.rep('^', 500), '^^*^*b') do end\n"
       "  return 0, 0, 0, 0, ''\n"
       "end\n",
       3, "pattern too costly", nullptr},
      {"a long set is tried character by character",
       "function _LUA_PROCESSING_()\n  " + long_set + "\n  return 0, 0, 0, 0, ''\nend\n", 3,
       "pattern too costly", nullptr},
      {"the library's own functions are out of reach",
       "function _LUA_PROCESSING_()\n"
       "  local found = {}\n"
       "  pcall(function() found[1] = select(2, debug.getupvalue(string.find, 1)) end)\n"
       "  string.gsub('x', 'x', function()\n"
       "    pcall(function() found[2] = debug.getinfo(2, 'f').func end)\n"
       "    pcall(function() found[3] = select(2, debug.getlocal(3, 1)) end)\n"
       "  end)\n"
       "  for _, f in pairs(found) do\n"
       "    if type(f) == 'function' and f ~= string.find and f ~= string.gsub then\n"
       "      f(string.rep('a', 500), '[' .. string.rep('b', 4000) .. 'a]*c')\n"
       "      return 0, 0, 0, 0, 'reached the library itself'\n"
       "    end\n"
       "  end\n"
       "  return 0, 0, 0, 0, ''\n"
       "end\n",
       3, nullptr, "reached the library itself"},
      {"package.loadlib cannot bring the whole debug library back",
       "function _LUA_PROCESSING_()\n"
       "  local open = package.loadlib and package.loadlib('" + liblua + "', 'luaopen_debug')\n"
       "  if open then open().sethook() end\n"
       "  while true do end\n"
       "end\n",
       3, "the frame's time for scripts is spent", nullptr},
      {"nor can require through a C library path",
       "function _LUA_PROCESSING_()\n"
       "  package.loaded.debug = nil\n"
       "  package.cpath = '" + liblua + "'\n"
       "  local ok, d = pcall(require, 'debug')\n"
       "  if ok then d.sethook() end\n"
       "  while true do end\n"
       "end\n",
       3, "the frame's time for scripts is spent", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vr_Driver_Host host;
    host.Attach(Driver_Factory);
    tree_.Put(tree_.Conf("case.lua"), c.script);
    tree_.Put_Conf(0, "SerialNumber a\nhand right\ninput /input/s/click bool lua case.lua\n");
    if (c.timeless) Set_Lua_Budget_Clock([]() -> uint64_t { return 0; });
    ASSERT_EQ(host.Start(), 0);
    ASSERT_EQ(Stop_Conf_Watchers(5000), 0);
    clock_use_fake(microtime());
    MOTION_DATA* engine = Controller(0)->engine;
    const int before = host.Devices()[1].pose_updates;
    for (int i = 0; i < c.frames; ++i) {
      {
        std::lock_guard<RecursiveLock> p(proc_mutex);
        engine->instance->just_connected = 0;
        engine->state.sensor_time[0] = microtime();
        engine->state.central_record_time = microtime();
        engine->state.calib_frames = kFusionSettleFrames + 1;
      }
      host.Run_Frames(1);
      clock_advance_ms(11);
    }
    EXPECT_EQ(host.Devices()[1].pose_updates - before, c.frames);
    host.Stop();
    Set_Lua_Budget_Clock(nullptr);
    clock_use_real();
    const std::string log = host.Log_Text();
    if (c.log_has) {
      EXPECT_NE(log.find(c.log_has), std::string::npos) << log.substr(0, 4000);
    }
    if (c.log_lacks) {
      EXPECT_EQ(log.find(c.log_lacks), std::string::npos);
    }
  }
}

// A sanitizer's allocator does work of its own inside an allocation (ASan
// recycles its quarantine of freed blocks there, some milliseconds at a
// time), which no budget of the plug-in can stop: frame times are judged in
// builds without one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX5_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX5_TEST_SANITIZED 1
#endif
#ifdef QX5_TEST_SANITIZED
constexpr bool kFrameTimesJudged = false;
#else
constexpr bool kFrameTimesJudged = true;
#endif

// The CPU time of the calling thread: what a frame costs the runtime's
// thread, whatever else the machine runs meanwhile.
uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Scripts written to hold the frame, alone and sixteen inputs at once: no
// frame gives the scripts more than their budget and what one library call
// or one hook period adds past its end (each bounded well below the
// budget); the end returns, and a good script loaded afterwards works.
TEST_F(Driver, EveryFrameStaysWithinTheScriptsBudget) {
  std::vector<HOSTILE_SCRIPT> cases = Hostile_Scripts();
  cases.push_back({"sixteen looping inputs", "function _LUA_PROCESSING_() while true do end end\n"});
  const uint64_t limit = 2 * static_cast<uint64_t>(kLuaFrameBudgetNs);
  for (const HOSTILE_SCRIPT& c : cases) {
    SCOPED_TRACE(c.what);
    const int inputs = std::string(c.what) == "sixteen looping inputs" ? 16 : 1;
    std::string conf = "SerialNumber a\nhand right\n";
    for (int i = 0; i < inputs; ++i) conf += "input /input/s" + std::to_string(i) + "/click bool lua case.lua\n";
    tree_.Put(tree_.Conf("case.lua"), c.script);
    Vr_Driver_Host host;
    host.Attach(Driver_Factory);
    tree_.Put_Conf(0, conf);
    ASSERT_EQ(host.Start(), 0);
    ASSERT_EQ(Stop_Conf_Watchers(5000), 0);
    for (int i = 0; i < inputs; ++i) ASSERT_EQ(Controller(0)->conf()->inputs[i].source, kSourceLua);
    MOTION_DATA* engine = Controller(0)->engine;
    uint64_t longest = 0;
    for (int i = 0; i < 30; ++i) {
      {
        std::lock_guard<RecursiveLock> p(proc_mutex);
        engine->instance->just_connected = 0;
        engine->state.sensor_time[0] = microtime() + static_cast<uint64_t>(i);
      }
      const uint64_t start = thread_cpu_ns();
      host.Run_Frames(1);
      longest = std::max(longest, thread_cpu_ns() - start);
    }
    if (kFrameTimesJudged) {
      EXPECT_LE(longest, limit);
    }
    EXPECT_TRUE(host.Log_Text().find("the frame's time for scripts is spent") != std::string::npos);
    const uint64_t end = thread_cpu_ns();
    host.Stop();
    if (kFrameTimesJudged) {
      EXPECT_LE(thread_cpu_ns() - end, limit);
    }
  }
  // The state closed with the last host: a new one loads the good script.
  tree_.Put(tree_.Conf("good.lua"), Good_Script());
  tree_.Put_Conf(0, "SerialNumber a\nhand right\ninput /input/g/value float_1 lua good.lua\n");
  ASSERT_EQ(host_.Start(), 0);
  host_.Run_Frames(2);
  EXPECT_FLOAT_EQ(Component("/input/g/value").scalar_value, 0.5f) << host_.Log_Text();
  EXPECT_NE(host_.Log_Text().find("(/input/g/value 5050)"), std::string::npos);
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
  EXPECT_EQ(Thread_Count(), before + 2);  // the two configuration watchers
  host_.Stop();
  EXPECT_EQ(Thread_Count(), before);
  EXPECT_EQ(Controller(0), nullptr);
}

}  // namespace

namespace {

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
