// Configuration files: includes, application includes, the engine's
// configuration, the log of a first load, and the reload watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "clock.h"
#include "conf_files.h"
#include "conf_support.h"
#include "lua_scripts.h"
#include "instance_records.h"
#include "motion_records.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {

class ConfFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }
  std::string File(const std::string& name) { return dir_.Slash() + name; }
  void Put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    ASSERT_TRUE(Write_Text(File(name), text));
  }
  void Load(bool reload = false) {
    ctx_.conf_path = File("connector_1.conf");
    ctx_.app_id_path = File("app_id.dat");
    Load_Conf_File(&ctx_, ctx_.conf_path.c_str(), reload, 0);
  }

  TempDir dir_{"qx5_conf"};
  CONF_CONTEXT ctx_;
  Capture_Log log_;
};

TEST_F(ConfFiles, IncludesStopBelowDepthTen) {
  for (int i = 0; i <= 11; ++i) {
    const std::string name = i == 0 ? "connector_1.conf" : "f" + std::to_string(i) + ".conf";
    Put(name, "input in" + std::to_string(i) + " bool finger_bend 0\ninclude f" + std::to_string(i + 1) + ".conf\n");
  }
  Load();
  EXPECT_EQ(ctx_.watched.size(), 11u);
  EXPECT_STREQ(ctx_.conf->inputs[10].name, "in10");
  EXPECT_EQ(ctx_.conf->inputs[11].type, kInputFree);
  EXPECT_EQ(ctx_.watched.back().path, File("connector_1.conf"));  // newest first
}

TEST_F(ConfFiles, SelfIncludeIsReadElevenTimes) {
  Put("connector_1.conf", "use_finger_speed 0 1 2\ninclude connector_1.conf\n");
  Load();
  ASSERT_EQ(ctx_.watched.size(), 11u);
  for (const WATCHED_FILE& w : ctx_.watched) EXPECT_EQ(w.path, File("connector_1.conf"));
}

TEST_F(ConfFiles, ApplicationIncludesFollowTheIdFile) {
  Put("connector_1.conf", "include app_id.dat\ninclude_app input.conf\n");
  Put("default/input.conf", "SerialNumber default-serial\n");
  Put("game1/input.conf", "SerialNumber game-serial\n");
  Load();
  EXPECT_STREQ(ctx_.conf->SerialNumber, "default-serial");
  ctx_.conf = std::make_unique<DRIVER_CONF>();
  ctx_.watched.clear();
  Put("app_id.dat", "# app.key.1\ndefine_steamvr_name game1\n");
  Load();
  EXPECT_STREQ(ctx_.conf->SerialNumber, "game-serial");
  EXPECT_STREQ(ctx_.conf->app_name, "game1");
}

TEST_F(ConfFiles, PathsThatDoNotFitAreRefusedNotCut) {
  // A folder deep enough that folder + name passes the path buffer.
  std::string deep;
  for (int i = 0; i < 4; ++i) deep += std::string(200, 'd') + "/";
  const std::string name(200, 'n');
  const std::string full = deep + name;
  const size_t fits = kConfPathMax - 1 - dir_.Slash().size() - deep.size();
  ASSERT_LT(fits, name.size());
  // The file a cut path would name exists, and must not be read.
  Put(deep + name.substr(0, fits), "SerialNumber cut\n");
  Put(deep + "connector_1.conf", "include " + name + "\ninput s bool lua " + name + "\n");
  ctx_.conf_path = File(deep + "connector_1.conf");
  ASSERT_EQ(Start_Script_Host(SCRIPT_HOST_PROGRAM), 1);
  Load_Conf_File(&ctx_, ctx_.conf_path.c_str(), false, 0);
  EXPECT_STREQ(ctx_.conf->SerialNumber, "");
  EXPECT_TRUE(log_.Has("Error at line 1: include " + name));
  EXPECT_EQ(ctx_.conf->inputs[0].source, kSourceNone);
  Stop_Script_Host();
}

TEST_F(ConfFiles, FirstLoadEchoesAndReportsReloadIsSilent) {
  Put("connector_1.conf", "# comment\nSerialNumber s1\n\nbogus line\n  hand left\n");
  Load();
  const std::string opened = "Open/reload conf file " + File("connector_1.conf") + "\n";
  const std::string first = opened + "SerialNumber s1\nError at line 4: bogus line\n  hand left\n";
  EXPECT_EQ(log_.Text(), first);
  Load(true);
  EXPECT_EQ(log_.Text(), first + opened);
  EXPECT_EQ(ctx_.conf->hand, -1);
}

TEST_F(ConfFiles, MissingFilesAreSkipped) {
  Put("connector_1.conf", "include nothere.conf\nSerialNumber s\n");
  Load();
  EXPECT_EQ(ctx_.watched.size(), 1u);
  EXPECT_STREQ(ctx_.conf->SerialNumber, "s");
  CONF_CONTEXT none;
  Load_Conf_File(&none, File("absent.conf").c_str(), false, 0);
  EXPECT_TRUE(none.watched.empty());
}

TEST_F(ConfFiles, EngineIsConfiguredOnceAtTheFirstLoad) {
  MOTION_DATA engine;
  ctx_.engine = &engine;
  Put("engine.ini", "right\nname glove7\n");
  Put("connector_1.conf", "qx5_config " + File("engine.ini") + "\nqx5_config " + File("engine.ini") + "\n");
  Load();
  EXPECT_EQ(engine.instance->hand_sign, 1);
  EXPECT_STREQ(engine.instance->name, "glove7");
  EXPECT_TRUE(log_.Has("/ini=" + File("engine.ini")));
  EXPECT_TRUE(log_.Has("Error at line 2: qx5_config"));  // a second one is refused

  Put("engine.ini", "left\nname other\n");
  ctx_.watched.clear();
  Load(true);
  EXPECT_EQ(engine.instance->hand_sign, 1);
  EXPECT_STREQ(engine.instance->name, "glove7");
}

// The engine's debug file that cannot be opened is said in the driver log;
// the engine is configured all the same and the VR server runs on.
TEST_F(ConfFiles, AnEngineDebugFileThatCannotOpenIsSaidInTheDriverLog) {
  MOTION_DATA engine;
  ctx_.engine = &engine;
  Put("engine.ini", "right\nname glove7\ndebug_file /nonexistent/qx5/engine.log\n");
  Put("connector_1.conf", "qx5_config " + File("engine.ini") + "\n");
  Load();
  EXPECT_EQ(engine.instance->hand_sign, 1);
  EXPECT_STREQ(engine.instance->name, "glove7");
  EXPECT_FALSE(engine.instance->log_owned);
  EXPECT_TRUE(log_.Has("qx5_config " + File("engine.ini") + ": can't open its debug file: No such file or directory"))
      << log_.Text();
}

TEST_F(ConfFiles, WatcherReloadsOnNewFileTimeOrApplication) {
  clock_use_fake(kFileTimeEpochUs + 1000000000ull * 1000000ull);
  Put("connector_1.conf", "include part.conf\nSerialNumber first\n");
  Put("part.conf", "palm_vector 1 2 3\n");
  ASSERT_TRUE(Set_File_Time(File("part.conf"), 1000));
  Load();
  ASSERT_EQ(ctx_.watched.size(), 2u);
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 0);  // nothing changed, no id file

  Put("part.conf", "palm_vector 4 5 6\n");
  Put("connector_1.conf", "include part.conf\nSerialNumber second\n");
  ASSERT_TRUE(Set_File_Time(File("part.conf"), 2000));
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 1);
  EXPECT_EQ(ctx_.conf->palm_vector.x, 4);               // every-load keywords change
  EXPECT_STREQ(ctx_.conf->SerialNumber, "first");       // first-load ones do not
  EXPECT_EQ(ctx_.watched.size(), 2u);
  EXPECT_EQ(ctx_.last_watch_time, wall_seconds());
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 0);

  Put("app_id.dat", "# app.a\ndefine_steamvr_name a\n");
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 1);
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 0);
  Put("app_id.dat", "# app.a\ndefine_steamvr_name changed\n");  // only the first line counts
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 0);
  Put("app_id.dat", "# app.b\ndefine_steamvr_name b\n");
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 1);

  // A top-level file gone: the list stays empty and every look tries again.
  std::filesystem::remove(File("connector_1.conf"));
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 1);
  EXPECT_TRUE(ctx_.watched.empty());
  EXPECT_EQ(Conf_Watch_Check(&ctx_), 1);
  EXPECT_EQ(ctx_.reloads.load(), 5);
  clock_use_real();
}

TEST_F(ConfFiles, WatcherThreadReloadsAndStops) {
  clock_use_fake(kFileTimeEpochUs + 1000000000ull * 1000000ull);
  Put("connector_1.conf", "palm_vector 1 1 1\n");
  ASSERT_TRUE(Set_File_Time(File("connector_1.conf"), 1000));
  Load();
  ASSERT_EQ(Start_Conf_Watcher(&ctx_), 1);
  Put("connector_1.conf", "palm_vector 7 7 7\n");
  ASSERT_TRUE(Set_File_Time(File("connector_1.conf"), 2000));
  EXPECT_TRUE(Eventually([&] { return ctx_.reloads.load() >= 1; }));
  EXPECT_EQ(Stop_Conf_Watchers(5000), 0);
  EXPECT_EQ(ctx_.conf->palm_vector.x, 7);
  clock_use_real();
}

}  // namespace

namespace {

TEST(OverlayName, ThePluginStartsTheProgramThatIsBuilt) {
  const std::filesystem::path built = OVERLAY_PROGRAM;
  EXPECT_EQ(built.filename().string(), kOverlayProgram);
  EXPECT_TRUE(std::filesystem::exists(built));
}

}  // namespace

namespace {

// The application name changes on the watcher thread while the runtime's
// thread builds script paths from it; both go through nt_mutex (the
// ThreadSanitizer run checks it).
TEST_F(ConfFiles, ApplicationNameIsSharedUnderTheLock) {
  Put("connector_1.conf", "define_steamvr_name game1\n");
  Load();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char out[kConfPathMax];
    while (!done.load()) {
      Build_Conf_Path(ctx_.conf.get(), "/f/", "x.lua", true, out);
      const std::string path = out;
      EXPECT_TRUE(path == "/f/game1/x.lua" || path == "/f/default/x.lua") << path;
    }
  });
  for (int i = 0; i < 200; ++i) {
    ctx_.watched.clear();
    Load(true);
  }
  done.store(true);
  reader.join();
}

// A configuration file named without a folder lies in the current folder:
// its includes are looked for there, not under the file's own name.
TEST_F(ConfFiles, BareFileNameIncludesFromTheCurrentFolder) {
  Put("connector_1.conf", "include part.conf\n");
  Put("part.conf", "SerialNumber from-part\n");
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path);
  Load_Conf_File(&ctx_, "connector_1.conf", false, 0);
  std::filesystem::current_path(old);
  EXPECT_STREQ(ctx_.conf->SerialNumber, "from-part");
  ASSERT_EQ(ctx_.watched.size(), 2u);
  EXPECT_EQ(ctx_.watched.front().path, "part.conf");
}

}  // namespace

// A script that left a raising __newindex on the globals makes the host
// refuse the plug-in's hand table; the corrected script, loaded by a reload,
// runs in a fresh state, and the other controller's script is loaded into
// it again.
TEST_F(ConfFiles, AReloadLoadsTheScriptsIntoAFreshState) {
  ASSERT_EQ(Start_Script_Host(SCRIPT_HOST_PROGRAM), 1);
  CONF_CONTEXT other;
  other.conf->connector = 2;
  ctx_.conf->connector = 1;
  Put("other.conf", "input /in/o bool lua other.lua\n");
  Put("other.lua", "calls = 0\nfunction _LUA_PROCESSING_() calls = calls + 1 return calls end\n");
  Load_Conf_File(&other, File("other.conf").c_str(), false, 0);
  Put("connector_1.conf", "input /in/a bool lua a.lua\n");
  Put("a.lua",
      "function _LUA_PROCESSING_()\n"
      "  setmetatable(_G, {__newindex = function(t, k) error('no new global ' .. k) end})\n"
      "  return 1\n"
      "end\n");
  ASSERT_TRUE(Set_File_Time(File("connector_1.conf"), 1000));
  Load();
  ASSERT_EQ(ctx_.conf->inputs[0].source, kSourceLua);
  // The calls, then a frame with the hand's table and both calls.
  EXPECT_EQ(Call_Lua_Input(other.conf.get(), 0, 1).apply, 1);
  EXPECT_EQ(Call_Lua_Input(ctx_.conf.get(), 0, 1).apply, 1);
  const auto frame = [&] {
    SCRIPT_EXCHANGE ex;
    ex.tables.push_back(SCRIPT_TABLE{kTableRightHand, std::vector<double>(Table_Size(kTableRightHand), 0.5)});
    Add_Lua_Call(&ex, ctx_.conf.get(), 0, 2);
    Add_Lua_Call(&ex, other.conf.get(), 0, 2);
    Run_Script_Exchange(&ex, kScriptHostAnswerNs);
    return ex;
  };
  SCRIPT_EXCHANGE ex = frame();
  EXPECT_TRUE(log_.Has("lua tables not set: ")) << log_.Text();
  EXPECT_TRUE(log_.Has("no new global right_hand"));
  EXPECT_EQ(ex.calls[1].result.apply, 2);

  Put("a.lua", "function _LUA_PROCESSING_() return right_hand and right_hand.palm.q_w * 4 or 0 end\n");
  ASSERT_TRUE(Set_File_Time(File("connector_1.conf"), 2000));
  ASSERT_EQ(Conf_Watch_Check(&ctx_), 1);
  EXPECT_EQ(ctx_.conf->inputs[0].source, kSourceLua);
  ex = frame();
  EXPECT_EQ(ex.calls[0].result.status, 0) << ex.calls[0].result.message;
  EXPECT_EQ(ex.calls[0].result.apply, 2);
  EXPECT_EQ(ex.calls[1].result.apply, 1);  // its globals begin anew
  Stop_Script_Host();
}
