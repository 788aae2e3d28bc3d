// The VR application watcher against the stand-in runtime's client side:
// in this process poll by poll, and as the real program in a subprocess.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "clock.h"
#include "overlay.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "vr_client.h"
#include "vr_host.h"

namespace {

// In these cases bytes up to 0x20, the double quote and bytes from 0x80 up become '_', one for
// each byte, so c3 a9 gives two. 0x7f and '!' (0x21) are kept.
TEST(OverlayKeys, SanitizedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"steam.app.620", "steam.app.620"},
      {"a b\"c\td", "a_b_c_d"},
      {"x\x7f" "y", "x\x7fy"},
      {"caf\xc3\xa9", "caf__"},
      {"\x01\x20!", "__!"},
  };
  for (const Case& c : cases) {
    char key[kAppKeySize] = {};
    memcpy(key, c.in.data(), c.in.size());
    Sanitize_App_Key(key);
    EXPECT_EQ(std::string(key), c.out);
  }
}

TEST(OverlayDefinitions, FirstMatchingLineNamesTheKey) {
  TempDir dir("qx5_overlay");
  ASSERT_FALSE(dir.path.empty());
  const std::string defs = dir.Slash() + "defs.dat";
  // Each line tests one rule of the lookup: leading blanks and a tab as separator are accepted, a
  // third word is ignored, case matters, and the first of two app.A lines wins. A key without a
  // name gives an empty name, and the 200 letters of app.long are cut to 127.
  ASSERT_TRUE(Write_Text(defs, "app.A GameA extra\napp.a lower\n  app.B\tGameB\napp.A Second\napp.one\n" +
                                   std::string("app.long ") + std::string(200, 'n') + "\n"));
  struct Case {
    const char* key;
    std::string name;
  } cases[] = {
      {"app.A", "GameA"}, {"app.a", "lower"}, {"app.B", "GameB"}, {"app.C", "default"},
      {"app.one", ""},    {"app.long", std::string(127, 'n')},
  };
  for (const Case& c : cases) {
    char name[kAppDisplayNameMax + 1] = "untouched";
    // An absent key such as app.C still counts as success, with the name default; 0 is kept for a
    // file that could not be read.
    EXPECT_EQ(Find_App_Name(defs.c_str(), c.key, name, sizeof name), 1);
    EXPECT_EQ(std::string(name), c.name) << c.key;
  }
  // Missing, or there but unreadable (a folder opens, then fails to read):
  // no name, and the reason.
  struct Bad {
    std::string path;
    int err;
  } bad[] = {{dir.Slash() + "none", ENOENT}, {dir.path.string(), EISDIR}};
  for (const Bad& b : bad) {
    char name[kAppDisplayNameMax + 1] = "untouched";
    errno = 0;
    EXPECT_EQ(Find_App_Name(b.path.c_str(), "app.A", name, sizeof name), 0) << b.path;
    EXPECT_EQ(errno, b.err) << b.path;
    EXPECT_STREQ(name, "untouched");
  }
}

// Sets up one watcher state against a runtime host in this process, with its files in a temporary
// folder, so a test can change the scene and then call Overlay_Poll by hand. out_ catches what the
// watcher prints, and a poll returns 1 when it has written the id file.
class OverlayPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    // The fake clock stands still at Unix second 1700000000, which is why the log lines can be
    // compared as whole text.
    clock_use_fake(kFileTimeEpochUs + 1700000000ull * 1000000ull);
    socket_ = dir_.Slash() + "vr.sock";
    // The host is told its socket path directly but the client is not, so the variable has to be
    // in place before the client is opened and initialised.
    setenv("QX5_VR_HOST", socket_.c_str(), 1);
    ASSERT_EQ(Vr_Host_Start(&host_, socket_.c_str()), 1);
    vr::EVRInitError err = vr::VRInitError_Unknown;
    std::string why;
    ASSERT_EQ(Vr_Client_Open(&client_, &err, &why), 1) << why;
    ASSERT_NE(client_.InitInternal2(&err, vr::VRApplication_Background, nullptr), 0u);
    st_.client = &client_;
    st_.definitions = dir_.Slash() + "defs.dat";
    st_.id_file = dir_.Slash() + "app_id.dat";
    st_.log_path = dir_.Slash() + "testovr.log";
    out_ = tmpfile();
    st_.out = out_;
    ASSERT_TRUE(Write_Text(st_.definitions, "app.A GameA\napp.B GameB\n"));
  }
  void TearDown() override {
    // The client goes first, while the host it talks to still runs. The variable and the clock are
    // process-wide and must not reach the next test.
    client_.ShutdownInternal();
    Vr_Client_Close(&client_);
    Vr_Host_Stop(&host_);
    unsetenv("QX5_VR_HOST");
    fclose(out_);
    clock_use_real();
  }
  std::string Id() { return Read_Text(st_.id_file); }

  TempDir dir_{"qx5_overlay"};
  std::string socket_;
  VR_HOST host_;
  VR_CLIENT client_;
  OVERLAY_STATE st_;
  FILE* out_ = nullptr;
};

TEST_F(OverlayPoll, WritesOnlyWhenTheApplicationChanges) {
  EXPECT_EQ(Overlay_Poll(&st_), 0);  // nothing in front
  EXPECT_FALSE(std::filesystem::exists(st_.id_file));
  Vr_Host_Set_Scene(&host_, 4242, "app.A");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  EXPECT_EQ(Id(), "# app.A\ndefine_steamvr_name GameA\n");
  EXPECT_EQ(Overlay_Poll(&st_), 0);
  Vr_Host_Set_Scene(&host_, 77, "app.B");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  EXPECT_EQ(Id(), "# app.B\ndefine_steamvr_name GameB\n");
  // Going back to an earlier application counts as a change: the key is compared with the last one
  // written, not with all those seen before.
  Vr_Host_Set_Scene(&host_, 4242, "app.A");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  EXPECT_EQ(Overlay_Poll(&st_), 0);
  EXPECT_EQ(Stream_Text(out_), "# app.A\ndefine_steamvr_name GameA\n# app.B\ndefine_steamvr_name GameB\n"
                               "# app.A\ndefine_steamvr_name GameA\n");
  // One log line a poll, errors included, with the key as the runtime gave it.
  EXPECT_EQ(Read_Text(st_.log_path),
            "1700000000 - 0 104 ()\n1700000000 - 4242 0 (app.A)\n1700000000 - 4242 0 (app.A)\n"
            "1700000000 - 77 0 (app.B)\n1700000000 - 4242 0 (app.A)\n1700000000 - 4242 0 (app.A)\n");
}

TEST_F(OverlayPoll, UnknownAndUnsafeKeys) {
  Vr_Host_Set_Scene(&host_, 5, "my \"game\"\x01");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  // The space and quote before the word become two underscores, the quote and byte 0x01 after it
  // two more. No definition has this key, so the name is default.
  EXPECT_EQ(Id(), "# my__game__\ndefine_steamvr_name default\n");
  EXPECT_EQ(Overlay_Poll(&st_), 0);  // compared in the sanitised form
  Vr_Host_Set_Scene(&host_, 5, "app.A", vr::VRApplicationError_BufferTooSmall);  // the key query fails
  EXPECT_EQ(Overlay_Poll(&st_), 0);
  EXPECT_NE(Read_Text(st_.log_path).find(" - 5 200 ()\n"), std::string::npos);
}

// A missing definitions file or id folder: tried again every poll, said
// once (and again only when the reason changes or it worked in between).
TEST_F(OverlayPoll, MissingFilesAreRetriedEverySecond) {
  std::filesystem::remove(st_.definitions);
  Vr_Host_Set_Scene(&host_, 9, "app.B");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Overlay_Poll(&st_), 0);
  EXPECT_FALSE(std::filesystem::exists(st_.id_file));
  ASSERT_TRUE(Write_Text(st_.definitions, "app.B Late\n"));
  // The definitions work again from here, so the next polls get as far as writing. The text goes
  // to out_ once, before the first failed write, and neither the retries nor the final success
  // print it again.
  st_.id_file = dir_.Slash() + "later/app_id.dat";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Overlay_Poll(&st_), 0);  // the id file's folder is missing
  std::filesystem::create_directory(dir_.Slash() + "later");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  EXPECT_EQ(Id(), "# app.B\ndefine_steamvr_name Late\n");
  EXPECT_EQ(Stream_Text(out_),
            "Can't read the application definitions file " + st_.definitions +
                ": No such file or directory (tried again every second)\n"
                "# app.B\ndefine_steamvr_name Late\n"
                "Can't write the application id file " + st_.id_file +
                ": No such file or directory (tried again every second)\n");
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.Slash() + "later")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(OverlayPoll, LostRuntimeIsFoundAgain) {
  Vr_Host_Set_Scene(&host_, 1, "app.A");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  // Kept to show that the poll after the restart initialised the client anew: the token differs
  // although the test never calls InitInternal2 again.
  const uint32_t token = client_.GetInitToken();
  Vr_Host_Stop(&host_);
  EXPECT_EQ(Overlay_Poll(&st_), 0);
  EXPECT_NE(Read_Text(st_.log_path).find(" - 0 105 ()\n"), std::string::npos);
  ASSERT_EQ(Vr_Host_Start(&host_, socket_.c_str()), 1);
  Vr_Host_Set_Scene(&host_, 2, "app.B");
  EXPECT_EQ(Overlay_Poll(&st_), 1);
  EXPECT_NE(client_.GetInitToken(), token);
  EXPECT_EQ(Id(), "# app.B\ndefine_steamvr_name GameB\n");
}

// The program itself.
class OverlayProgram : public ::testing::Test {
 protected:
  // No host is started here: each test runs its own, or none to see the program without a runtime.
  // XDG_STATE_HOME moves the program's log into the temporary folder.
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    socket_ = dir_.Slash() + "vr.sock";
    setenv("QX5_VR_HOST", socket_.c_str(), 1);
    setenv("XDG_STATE_HOME", dir_.path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QX5_VR_HOST");
    unsetenv("XDG_STATE_HOME");
  }
  TempDir dir_{"qx5_overlay"};
  std::string socket_;
};

// A command line it cannot run names what is missing and the usage on
// standard error (status 2); asked for help, the usage on standard output.
TEST_F(OverlayProgram, UsageOnAWrongCommandLineOrHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // the first line said; the usage follows
  } cases[] = {
      {{}, 2, "Vorta_Overlay: no files given"},
      {{"only-one"}, 2, "Vorta_Overlay: no application id file given"},
      {{"--help"}, 0, "usage: Vorta_Overlay DEFINITIONS_FILE ID_FILE"},
      {{"-h", "id"}, 0, "usage: Vorta_Overlay DEFINITIONS_FILE ID_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Child_Process both;
    // The last argument adds standard error to what Read_Line sees. The second run below leaves it
    // out, so the same error lines must not turn up on standard output.
    ASSERT_TRUE(both.Start(OVERLAY_PROGRAM, c.args, {}, true));
    EXPECT_EQ(both.Read_Line(5000), c.first);
    if (c.status != 0) {
      EXPECT_EQ(both.Read_Line(5000), "usage: Vorta_Overlay DEFINITIONS_FILE ID_FILE");
    }
    EXPECT_EQ(both.Wait_Exit(5000), c.status);
    // Standard output alone: the usage when asked for, nothing otherwise.
    Child_Process out;
    ASSERT_TRUE(out.Start(OVERLAY_PROGRAM, c.args));
    EXPECT_EQ(out.Read_Line(5000), c.status == 0 ? c.first : "");
    EXPECT_EQ(out.Wait_Exit(5000), c.status);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Slash() + "id"));
}

TEST_F(OverlayProgram, NoRuntimeOrTooOldEndsWithAMessage) {
  {
    Child_Process p;
    // The first argument holds a space and must stay one argument. The start line is printed even
    // when no runtime runs, and the exit status is 0 all the same.
    ASSERT_TRUE(p.Start(OVERLAY_PROGRAM, {"defs file", "id"}));
    EXPECT_EQ(p.Read_Line(5000), "start defs file id");
    EXPECT_EQ(p.Read_Line(5000),
              "Unable to init VR runtime: The VR runtime is not running, and a background program does not start it "
              "(121)");
    EXPECT_EQ(p.Wait_Exit(5000), 0);
  }
  VR_HOST host;
  host.offer_system = false;
  ASSERT_EQ(Vr_Host_Start(&host, socket_.c_str()), 1);
  Child_Process p;
  ASSERT_TRUE(p.Start(OVERLAY_PROGRAM, {"d", "i"}));
  EXPECT_EQ(p.Read_Line(5000), "start d i");
  EXPECT_EQ(p.Read_Line(5000), "Unable to init VR runtime: Interface not found (105)");
  EXPECT_EQ(p.Wait_Exit(5000), 0);
  Vr_Host_Stop(&host);
}

// The program with a file it cannot use: one line naming the file and the
// reason, however many polls fail, nothing written, and the id file once
// the file is there.
TEST_F(OverlayProgram, SaysOnceWhichFileFails) {
  VR_HOST host;
  ASSERT_EQ(Vr_Host_Start(&host, socket_.c_str()), 1);
  Vr_Host_Set_Scene(&host, 31, "app.A");
  // said is the expected message without its ending, and mend is the path whose repair lets the
  // program go on: equal to defs for a definitions file to put in place, otherwise a folder to
  // create.
  struct Case {
    std::string defs, id, said, mend;
  } cases[] = {
      {dir_.Slash() + "none.dat", dir_.Slash() + "id.dat",
       "Can't read the application definitions file " + dir_.Slash() + "none.dat: No such file or directory",
       dir_.Slash() + "none.dat"},
      // A folder opens but cannot be read: no "default" from it.
      {dir_.Slash() + "folder.dat", dir_.Slash() + "id.dat",
       "Can't read the application definitions file " + dir_.Slash() + "folder.dat: Is a directory",
       dir_.Slash() + "folder.dat"},
      {dir_.Slash() + "defs.dat", dir_.Slash() + "conf/id.dat",
       "Can't write the application id file " + dir_.Slash() + "conf/id.dat: No such file or directory",
       dir_.Slash() + "conf"},
  };
  ASSERT_TRUE(Write_Text(dir_.Slash() + "defs.dat", "app.A GameA\n"));
  std::filesystem::create_directory(dir_.Slash() + "folder.dat");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Child_Process p;
    ASSERT_TRUE(p.Start(OVERLAY_PROGRAM, {c.defs, c.id}));
    EXPECT_EQ(p.Read_Line(5000), "start " + c.defs + " " + c.id);
    std::string line = p.Read_Line(5000);
    // With readable definitions the text is printed before the write fails, so the third case has
    // these two lines ahead of its message.
    if (line == "# app.A") {
      EXPECT_EQ(p.Read_Line(5000), "define_steamvr_name GameA");
      line = p.Read_Line(5000);
    }
    EXPECT_EQ(line, c.said + " (tried again every second)");
    // Two more polls say nothing.
    EXPECT_EQ(p.Read_Line(2500), "");
    EXPECT_FALSE(std::filesystem::exists(c.id));
    if (c.mend == c.defs) {
      // Removing also copes with the first case, where nothing is there yet, and with the second,
      // where an empty folder has the name the file needs.
      std::filesystem::remove(c.defs);
      ASSERT_TRUE(Write_Text(c.defs, "app.A Mended\n"));
      EXPECT_EQ(p.Read_Line(5000), "# app.A");
      EXPECT_EQ(p.Read_Line(5000), "define_steamvr_name Mended");
    } else {
      std::filesystem::create_directory(c.mend);
    }
    // Only the first line is compared, because the name is Mended or GameA depending on the case.
    // The wait is needed as the text is printed before the file is written.
    EXPECT_TRUE(Eventually([&] { return Read_Text(c.id).rfind("# app.A\n", 0) == 0; }));
    // Stopped before the id file is removed: the next case checks that no such file exists, and
    // the first two share id.dat.
    p.Kill();
    std::filesystem::remove(c.id);
  }
  Vr_Host_Stop(&host);
}

TEST_F(OverlayProgram, ReportsTheApplicationInFront) {
  VR_HOST host;
  ASSERT_EQ(Vr_Host_Start(&host, socket_.c_str()), 1);
  Vr_Host_Set_Scene(&host, 31, "app.A");
  const std::string defs = dir_.Slash() + "defs.dat", id = dir_.Slash() + "id.dat";
  ASSERT_TRUE(Write_Text(defs, "app.A GameA\n"));
  std::filesystem::create_directory(dir_.Slash() + "vorta_qx5");
  Child_Process p;
  ASSERT_TRUE(p.Start(OVERLAY_PROGRAM, {defs, id}));
  EXPECT_EQ(p.Read_Line(5000), "start " + defs + " " + id);
  EXPECT_EQ(p.Read_Line(5000), "# app.A");
  EXPECT_EQ(p.Read_Line(5000), "define_steamvr_name GameA");
  // The text is printed before the file is written.
  EXPECT_TRUE(Eventually([&] { return Read_Text(id) == "# app.A\ndefine_steamvr_name GameA\n"; }));
  // This read does not wait, so it relies on the poll logging before it writes the id file. It
  // searches for the end of one line because the real clock supplies the time and later polls add
  // more lines.
  EXPECT_NE(Read_Text(dir_.Slash() + "vorta_qx5/testovr.log").find(" - 31 0 (app.A)\n"), std::string::npos);
  p.Kill();
  Vr_Host_Stop(&host);
}

}  // namespace
