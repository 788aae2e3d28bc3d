// The whole updater against the simulated glove's wired device on a
// pseudo-terminal: identification, chain scan, glove types, questions,
// uploads with their parts, activation, reset and the wait for the module,
// and every way that can fail. Waits between tries run on the settable
// clock, so the retries cost no time; the device's time follows it.
#include "update_flow.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "clock.h"
#include "serial.h"
#include "sim_port.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "test_image.h"
#include "support/text_scan.h"

namespace {

using glove_sim::GLOVE_DEVICE;
using glove_sim::WIRED_DEVICE;
using glove_sim::WIRED_PROGRAMMING;

constexpr uint64_t kStartUs = 13'000'000'000'000'000ull;

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kStartUs);
    ASSERT_FALSE(dir_.path.empty());
    link_ = (dir_.path / "glove").string();
    fw_ = (dir_.path / "fw").string();
    std::filesystem::create_directory(fw_);
    Plug(3);
    out_ = tmpfile();
    in_ = tmpfile();
    ASSERT_TRUE(out_ && in_);
  }
  void TearDown() override {
    sim_.reset();
    clock_use_real();
    if (out_) fclose(out_);
    if (in_) fclose(in_);
  }

  void Plug(uint16_t kind) {
    sim_.reset();
    sim_ = std::make_unique<SimPort>(link_, kind);
    ASSERT_TRUE(sim_->ok());
  }

  void Put(const char* name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(Write_Bytes(fw_ + "/" + name, bytes));
  }

  void Console(const std::string& text) {
    fclose(in_);
    in_ = tmpfile();
    ASSERT_NE(in_, nullptr);
    fputs(text.c_str(), in_);
    rewind(in_);
  }

  // Runs the program with these arguments on a fresh updater state.
  std::string Run(std::vector<std::string> args) {
    u_ = UPDATER{};
    u_.out = out_;
    u_.in = in_;
    u_.firmware_dir = fw_.c_str();
    u_.find_port = SimPort::Find;
    u_.find_port_ctx = sim_.get();
    UPDATER_LIMITS& l = u_.limits;
    l.port_timeout_ms = 50;  // the real one: a loaded machine still answers within it
    l.probe_tries = 5;
    l.record_attempts = record_attempts_;
    l.apply_attempts = 4;
    l.apply_send_fails = 3;
    l.reopen_tries = reopen_tries_;
    l.final_probes = 6;
    args.insert(args.begin(), "Vorta_QX5_updater");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    const size_t before = Stream_Text(out_).size();
    status_ = Updater_Main(&u_, static_cast<int>(argv.size()), argv.data());
    return Stream_Text(out_).substr(before);
  }

  // A fresh device with a failure injected.
  void Plug_Failing(const std::function<void(WIRED_PROGRAMMING&)>& inject) {
    Plug(3);
    sim_->With([&](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) {
      inject(p);
      return 0;
    });
  }

  int status_ = -1;  // the last run's exit status
  int record_attempts_ = 8;
  int reopen_tries_ = 3;
  TempDir dir_{"qx5_updater"};
  std::string link_, fw_;
  std::unique_ptr<SimPort> sim_;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  UPDATER u_;
};

TEST_F(UpdateFlow, UpgradesEveryModuleWithItsParts) {
  // The chain: wrist modules at 0 and 1 (type 3), the central module at 2
  // (type 6), the glove at 3 (type 5), all at firmware 0x0103.
  Put("central.bin", Test_Image(0x0105, 6, 150));
  Put("cpld_a.bin", Test_Image(0x0201, 7, 20));
  Put("wrist.bin", Test_Image(0x0104, 3, 60));
  Put("glove.bin", Test_Image(0x0106, 5, 80));
  const std::string out = Run({link_, "-f", "-l", "-r", "-l"});
  EXPECT_EQ(status_, kUpdaterOk);

  EXPECT_EQ(out.rfind(kUpdaterBanner, 0), 0u) << out;
  EXPECT_NE(out.find("VORTA 00030200\nOK\nCheck chain\nSCAN_RESP 0 03010300 "), std::string::npos)
      << out;
  EXPECT_NE(out.find("module type=0006 ver=0103 sn=c0ffee0000020001\n"
                     "update glove type eq=1 - res=1 (t=0) type=0006\n"
                     "update glove type eq=2 - res=1 (t=0) type=0006\n"
                     "found new version central.bin (ver 0105)\nUpgrade ? [y/N] : "
                     "Perform upgrade...\nUpdate CPLD ver 0201\nprobe module 2...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Start uploading fw module 0006 ver 0105 len 158\n"), std::string::npos);
  EXPECT_NE(out.find("write/verify at 00010080 ok (158/158)  \r\n"), std::string::npos);
  EXPECT_EQ(Count(out, "Update CPLD ver"), 1u);
  EXPECT_EQ(Count(out, "Successful\n"), 4u) << out;
  EXPECT_EQ(Count(out, "perform reset\n"), 3u);  // the wrist and central images
  EXPECT_EQ(out.find("Upgrade failed"), std::string::npos);
  EXPECT_EQ(out.find("Glove fw failed"), std::string::npos);

  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE& g, WIRED_PROGRAMMING& p) {
    EXPECT_EQ(g.module[0].version, 0x00050106u);  // through the central module
    EXPECT_EQ(g.module[1].version, 0x00060105u);
    EXPECT_EQ(g.module[2].version, 0x00030104u);
    EXPECT_EQ(g.module[3].version, 0x00030104u);
    EXPECT_EQ(p.parts, (std::map<uint32_t, uint32_t>{{7, 0x201}}));
    EXPECT_EQ(p.glove_type[2], 2);  // left, then right
    EXPECT_EQ(p.resets, 3);
    return 0;
  });

  // A second run finds every module up to date.
  const std::string again = Run({link_, "-f"});
  EXPECT_EQ(status_, kUpdaterOk);
  EXPECT_EQ(Count(again, "Skip\n"), 4u) << again;
  EXPECT_NE(again.find("found central.bin, skip version 0105\n"), std::string::npos);
  EXPECT_EQ(again.find("Perform upgrade"), std::string::npos);
}

// Part files of types 8 and 9 are looked for before the central and the
// wrist image, but fit no module: the upgrade ends before a single record
// reaches the device, and nothing after it is tried.
TEST_F(UpdateFlow, PartsThatFitNoModuleAreRefused) {
  struct Case {
    uint16_t part;
    uint16_t module;  // the image the part goes with
    const char* said;
  } cases[] = {
      {8, 6, "Perform upgrade...\nUpdate CPLD ver 0200\nprobe module 2...\n"
             "can't upload part.bin to module type 0006: its type does not fit the module\nUpgrade failed\n"},
      {9, 3, "Perform upgrade...\nUpdate CPLD ver 0200\nprobe module 0...\n"
             "can't upload part.bin to module type 0003: its type does not fit the module\nUpgrade failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    Plug(3);
    std::filesystem::remove_all(fw_);
    std::filesystem::create_directory(fw_);
    Put("main.bin", Test_Image(0x0105, c.module, 100));
    Put("cpld_a.bin", Test_Image(0x0201, 7, 20));
    Put("part.bin", Test_Image(0x0200, c.part, 20));
    const std::string out = Run({link_, "-f"});
    EXPECT_EQ(status_, kUpdaterFailed);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("Start uploading"), std::string::npos) << out;
    EXPECT_EQ(out.find("Successful"), std::string::npos) << out;
    sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) {
      EXPECT_EQ(p.records, 0);
      EXPECT_EQ(p.applies, 0);
      EXPECT_TRUE(p.parts.empty());
      return 0;
    });
  }
}

TEST_F(UpdateFlow, AsksBeforeEachUpgrade) {
  Put("central.bin", Test_Image(0x0105, 6, 10));
  struct Case {
    const char* typed;
    bool upgraded;
  } cases[] = {{"Y\n", false}, {"", false}, {"yes\n", false}, {"\ny\n", false}, {"  y\n", true}};
  for (const Case& c : cases) {
    Console(c.typed);
    const std::string out = Run({link_});
    EXPECT_NE(out.find("Upgrade ? [y/N] : "), std::string::npos);
    EXPECT_EQ(out.find("Successful\n") != std::string::npos, c.upgraded) << c.typed << out;
    EXPECT_EQ(Count(out, "Skip\n"), c.upgraded ? 3u : 4u) << c.typed << out;
  }
}

TEST_F(UpdateFlow, GloveFirmwareThroughTheModuleBefore) {
  // The glove does not answer: its firmware is flashed through position 2.
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.dead[3] = 1; });
  Put("glove.bin", Test_Image(0x0104, 5, 40));
  const std::string out = Run({link_, "-f"});
  EXPECT_NE(out.find("Glove fw failed, require flash\n\nList : \n"), std::string::npos) << out;
  EXPECT_NE(out.find("module type=0005 ver=0000 sn=0000000000000000\n"
                     "found new version glove.bin (ver 0104)\nUpgrade ? [y/N] : "
                     "Perform upgrade...\nprobe module 2...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Successful\n"), std::string::npos);
  EXPECT_EQ(out.find("perform reset"), std::string::npos);
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE& g, WIRED_PROGRAMMING& p) {
    EXPECT_EQ(g.module[0].version, 0x00050104u);
    EXPECT_EQ(p.dead[3], 0);
    return 0;
  });
}

TEST_F(UpdateFlow, FailuresOfTheUpload) {
  struct Case {
    const char* what;
    std::function<void(WIRED_PROGRAMMING&)> inject;
    bool end_mark;
    std::vector<std::string> said;
    bool success;
  } cases[] = {
      {"records unanswered", [](WIRED_PROGRAMMING& p) { p.silent["PROG"] = -1; }, true,
       {"prog failed at offset 00010000\nUpgrade failed\n"}, false},
      {"records refused three times", [](WIRED_PROGRAMMING& p) { p.error["PROG"] = 3; }, true,
       {}, true},
      {"wrong echoes", [](WIRED_PROGRAMMING& p) { p.prog_wrong_echo = 2; }, true, {}, true},
      {"activation refused", [](WIRED_PROGRAMMING& p) { p.apply_status = 0; }, true,
       {"can'd apply fw\nUpgrade failed\n"}, false},
      {"plain OK to APPLY", [](WIRED_PROGRAMMING& p) { p.apply_plain_ok = 2; }, true,
       {"try apply, attempt=3\n"}, true},
      {"APPLY unanswered", [](WIRED_PROGRAMMING& p) { p.silent["APPLY"] = 2; }, true,
       {"try apply, attempt=1\nperform reset\n"}, true},
      {"module never back", [](WIRED_PROGRAMMING& p) { p.never_back = 1; }, true,
       {"wait for result...\nno answer to \"SCAN 2\" yet, waiting for it...\n"
        "no answer to \"SCAN 2\" after 6 tries\nUpgrade failed\n"}, false},
      {"no end mark", [](WIRED_PROGRAMMING&) {}, false,
       {"Perform upgrade...\nprobe module 2...\n"
        "can't upload central.bin to module type 0006: no end mark FF FF FF FF\nUpgrade failed\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plug_Failing(c.inject);
    Put("central.bin", Test_Image(0x0105, 6, 100, c.end_mark));
    const std::string out = Run({link_, "-f"});
    EXPECT_EQ(status_, c.success ? kUpdaterOk : kUpdaterFailed) << out;
    for (const std::string& s : c.said) EXPECT_NE(out.find(s), std::string::npos) << out;
    EXPECT_EQ(out.find("Successful\n") != std::string::npos, c.success) << out;
    EXPECT_EQ(out.find("completed\n") != std::string::npos, c.success) << out;
    if (!c.success) {
      EXPECT_EQ(out.find("module type=0005"), std::string::npos) << out;
    }
  }
}

TEST_F(UpdateFlow, DeviceReturnsUnderAnotherPortName) {
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.replug_on_reset = 1; });
  Put("central.bin", Test_Image(0x0105, 6, 100));
  const std::string first = sim_->Slave();
  const std::string out = Run({link_, "-f"});
  EXPECT_EQ(sim_->Replugs(), 1);
  const std::string now = sim_->Slave();
  EXPECT_NE(now, first);
  // Found again after the reset: at once, or when the probes find the old
  // port gone (the device may leave only after the updater reopened it).
  const size_t reset = out.find("perform reset\n");
  const size_t found = out.find("\ncomname=" + now + " hwname=USB\\VID_319E&PID_0301&REV_0100\n");
  const size_t completed = out.find("completed\n");
  ASSERT_NE(reset, std::string::npos) << out;
  EXPECT_GT(found, reset) << out;
  EXPECT_GT(completed, found) << out;
  EXPECT_NE(completed, std::string::npos) << out;
  EXPECT_NE(out.find("Successful\n"), std::string::npos);

  // A device that does not come back ends the program.
  Plug(3);
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.replug_on_reset = 1; });
  sim_->Leave_For_Good();
  const std::string gone = Run({link_, "-f"});
  // (Told as soon as the reset's reopen or the probes after it find it gone.)
  EXPECT_EQ(status_, kUpdaterFailed);
  const size_t told = gone.find("device on " + link_ + " is gone, waiting for it...\ncan't open " + link_ +
                                ": no such device\n");
  ASSERT_NE(told, std::string::npos) << gone;
  EXPECT_GT(told, gone.find("perform reset\n")) << gone;
  EXPECT_EQ(gone.find("Upgrade failed"), std::string::npos);
  EXPECT_EQ(gone.find("module type=0005"), std::string::npos);
}

// A device that goes away in the middle of an upload (its records, its
// activation, its reset) and comes back two and a half minutes later: the
// console says at once that it is gone and that the updater waits, again
// each minute of the wait, and the upload goes on once it is back.
TEST_F(UpdateFlow, SaysWhileItWaitsForTheDevice) {
  struct Case {
    const char* word;  // the command the device leaves on
    const char* before;
    const char* after;
  } cases[] = {
      {"PROG", "Start uploading fw module 0006 ver 0105 len 108\n", "write/verify at 00010040 ok (108/108)"},
      {"APPLY", "try apply, attempt=1\n", "completed\n"},
      {"RESET", "perform reset\n", "completed\n"},
  };
  reopen_tries_ = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Plug(3);
    sim_->With([&](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.leave_on[c.word] = 1; });
    sim_->Away_For(150'000);
    Put("central.bin", Test_Image(0x0105, 6, 100));
    const std::string out = Run({link_, "-f"});
    const std::string waited = "device on " + link_ + " is gone, waiting for it...\n" +
                               "still waiting for the device on " + link_ + " (1 min)...\n" +
                               "still waiting for the device on " + link_ + " (2 min)...\n" +
                               "comname=" + sim_->Slave() + " hwname=USB\\VID_319E&PID_0301&REV_0100\n";
    const size_t at = out.find(waited);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(Count(out, "is gone"), 1u) << out;
    EXPECT_LT(out.find(c.before), at) << out;
    EXPECT_NE(out.find(c.after, at), std::string::npos) << out;
    EXPECT_NE(out.find("Successful\n"), std::string::npos) << out;
  }
  // A device that never comes back: told once a minute until the tries run
  // out (100 tries at 5 s: eight minutes and a quarter).
  Plug(3);
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.leave_on["PROG"] = 1; });
  sim_->Leave_For_Good();
  Put("central.bin", Test_Image(0x0105, 6, 100));
  const std::string out = Run({link_, "-f"});
  EXPECT_EQ(Count(out, "still waiting for the device on " + link_), 8u) << out;
  EXPECT_NE(out.find("(8 min)...\ncan't open " + link_ + ": no such device\n"), std::string::npos) << out;
  EXPECT_EQ(status_, kUpdaterFailed);
}

TEST_F(UpdateFlow, FindsTheDeviceByItsHardwareId) {
  const std::string out = Run({"AUTO"});
  EXPECT_NE(out.find("comname=" + sim_->Slave() + " hwname=USB\\VID_319E&PID_0301&REV_0100\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("VORTA 00030200\n"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Skip\n"), 4u);

  // Only other USB serial devices: the search finds none.
  u_ = UPDATER{};
  u_.out = out_;
  u_.find_port = [](void*, int index, USB_SERIAL_PORT* port) {
    if (index > 1) return -1;
    *port = USB_SERIAL_PORT{};
    copy_text(port->port_path, "/dev/qx5_other");
    copy_text(port->hardware_id, "USB\\VID_0403&PID_6001");
    return 1;
  };
  const char* argv[] = {"Vorta_QX5_updater", "auto"};
  const size_t before = Stream_Text(out_).size();
  EXPECT_EQ(Updater_Main(&u_, 2, argv), kUpdaterFailed);
  EXPECT_EQ(Stream_Text(out_).substr(before),
            std::string(kUpdaterBanner) + "can't open auto: no USB device with hardware id USB\\VID_319E&PID_0301\n");
}

TEST_F(UpdateFlow, RefusesWhatItCannotUpdate) {
  EXPECT_EQ(Run({"COM5"}), std::string(kUpdaterBanner) + "can't open COM5: a COM port name has no device on this system\n");
  EXPECT_EQ(status_, kUpdaterFailed);

  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.silent["ATE0"] = -1; });
  EXPECT_EQ(Run({link_}), std::string(kUpdaterBanner) + "can't check " + link_ + ": no answer to \"ATE0\"\n");
  EXPECT_EQ(status_, kUpdaterFailed);
  Plug(3);
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.error["ATE0"] = -1; });
  EXPECT_EQ(Run({link_}),
            std::string(kUpdaterBanner) + "can't check " + link_ + ": it answered \"ERROR\" to \"ATE0\"\n");
  EXPECT_EQ(status_, kUpdaterFailed);

  Plug(4);  // a radio dongle
  std::string out = Run({link_});
  EXPECT_NE(out.find("VORTA 00040200\nOK\nnot a QX5 suit/glove module\n"), std::string::npos)
      << out;
  EXPECT_EQ(status_, kUpdaterFailed);

  Plug(3);
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& p) { return p.dead[0] = 1; });
  out = Run({link_});
  EXPECT_NE(out.find("Check chain\nno modules found\n"), std::string::npos) << out;
  EXPECT_EQ(status_, kUpdaterFailed);
}

// A command line it does not take is refused with the usage before the
// port is touched; --help and -h print the usage wherever they stand.
TEST_F(UpdateFlow, CommandLine) {
  const std::string usage = "format : updater.exe <comport> | auto\nusage: Vorta_QX5_updater PORT|auto ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // the line before the usage
  } cases[] = {
      {{}, kUpdaterUsage, ""},
      {{"--help"}, kUpdaterOk, ""},
      {{"-h"}, kUpdaterOk, ""},
      {{"LINK", "-f", "--help"}, kUpdaterOk, ""},
      {{"LINK", "-x"}, kUpdaterUsage, "unknown option \"-x\"\n"},
      {{"LINK", "-f", "-F"}, kUpdaterUsage, "unknown option \"-F\"\n"},
      {{"LINK", "-test"}, kUpdaterUsage, "unknown option \"-test\"\n"},
      {{"LINK", "-t5x"}, kUpdaterUsage, "unknown option \"-t5x\"\n"},
      {{"LINK", "force"}, kUpdaterUsage, "unknown option \"force\"\n"},
      {{"-f", "LINK"}, kUpdaterUsage, "no port given: \"-f\" is not a port (the port comes first)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "LINK") a = link_;
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args.back());
    const std::string out = Run(args);
    EXPECT_EQ(status_, c.status);
    EXPECT_EQ(out.rfind(std::string(kUpdaterBanner) + c.said + usage, 0), 0u) << out;
    for (const char* option : {"-f ", "-l ", "-r ", "-m ", "-off ", "-tN ", "-h, --help "})
      EXPECT_NE(out.find(std::string("\n  ") + option), std::string::npos) << option << out;
  }
  // The device heard nothing.
  sim_->With([](WIRED_DEVICE& w, GLOVE_DEVICE&, WIRED_PROGRAMMING&) {
    EXPECT_TRUE(w.commands.empty());
    return 0;
  });
  // A number after -t is the link test's.
  u_ = UPDATER{};
  const char* argv[] = {"Vorta_QX5_updater", "LINK", "-t12", "-f"};
  EXPECT_EQ(Parse_Updater_Options(&u_, 4, argv), nullptr);
  EXPECT_EQ(u_.link_test, 1);
  EXPECT_EQ(u_.link_test_n, 12);
  EXPECT_EQ(u_.force, 1);
}

// A module that is there but silent: the updater says when its wait begins
// and then each minute, in the record loop and in the wait for the module
// after its reset. The clock runs a minute for each second the updater
// sleeps, so the minutes pass within a few tries.
TEST_F(UpdateFlow, SaysWhileTheModuleIsSilent) {
  static const CLOCK_BACKEND* fake = nullptr;
  fake = clock_backend();
  static const CLOCK_BACKEND stretched = {
      [] { return fake->microtime(); }, [] { return fake->wall_seconds(); },
      [](int ms) { clock_advance_ms(static_cast<int64_t>(ms) * 60); }};
  struct Case {
    const char* what;
    std::function<void(WIRED_PROGRAMMING&)> inject;
    int record_attempts;
    std::string said;
  } cases[] = {
      {"records unanswered", [](WIRED_PROGRAMMING& p) { p.silent["PROG"] = -1; }, 40,
       "Start uploading fw module 0006 ver 0105 len 108\n"
       "no answer to the record at 00010000, waiting for the device...\n"
       "still waiting for an answer to the record at 00010000 (1 min)...\n"},
      {"module never back", [](WIRED_PROGRAMMING& p) { p.never_back = 1; }, 8,
       "wait for result...\n"
       "no answer to \"SCAN 2\" yet, waiting for it...\n"
       "still waiting for an answer to \"SCAN 2\" (2 min)...\n"
       "still waiting for an answer to \"SCAN 2\" (3 min)...\n"
       "still waiting for an answer to \"SCAN 2\" (4 min)...\n"
       "still waiting for an answer to \"SCAN 2\" (5 min)...\n"
       "no answer to \"SCAN 2\" after 6 tries\nUpgrade failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plug_Failing(c.inject);
    Put("central.bin", Test_Image(0x0105, 6, 100));
    record_attempts_ = c.record_attempts;
    clock_set_backend(&stretched);
    const std::string out = Run({link_, "-f"});
    clock_set_backend(fake);
    const int status = status_;
    EXPECT_EQ(status, kUpdaterFailed);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(Count(out, "waiting for the device...\n") + Count(out, "waiting for it...\n"), 1u) << out;
  }
}

// The program itself with what a user may give it: each line says why, the
// status tells a script, and nothing is written or sent.
TEST_F(UpdateFlow, ProgramSaysWhyAndEndsNonZero) {
  clock_use_real();
  const std::string image = fw_ + "/central.bin";
  Put("central.bin", Test_Image(0x0105, 6, 100));
  const std::vector<uint8_t> before = Read_Bytes(image);
  int held = -1;  // the device in use by another program
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // the line after the banner
  } cases[] = {
      {{}, 2, "format : updater.exe <comport> | auto\n"},
      {{"--help"}, 0, "format : updater.exe <comport> | auto\n"},
      {{"LINK", "-x"}, 2, "unknown option \"-x\"\n"},
      {{fw_ + "/none"}, 1, "can't open " + fw_ + "/none: no such device\n"},
      {{image}, 1, "can't open " + image + ": not a serial device\n"},
      {{"COM3", "-f"}, 1, "can't open COM3: a COM port name has no device on this system\n"},
      {{"LINK", "-f"}, 1, "can't open LINK: device busy\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string said = c.said;
    for (std::string& a : args)
      if (a == "LINK") a = link_;
    for (size_t at = said.find("LINK"); at != std::string::npos; at = said.find("LINK")) said.replace(at, 4, link_);
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
    if (said.find("busy") != std::string::npos) {
      ASSERT_EQ(serial_open(link_.c_str(), 921600, &held), kSerialOk);
    }
    Child_Process p;
    ASSERT_TRUE(p.Start(UPDATER_PROGRAM, args));
    std::string out;
    for (std::string line = p.Read_Line(5000); !line.empty(); line = p.Read_Line(5000)) out += line + "\n";
    EXPECT_EQ(p.Wait_Exit(5000), c.status) << out;
    EXPECT_EQ(out.rfind(std::string(kUpdaterBanner) + said, 0), 0u) << out;
    serial_close(&held);
  }
  EXPECT_EQ(Read_Bytes(image), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fw_), std::filesystem::directory_iterator()), 1);
  sim_->With([](WIRED_DEVICE& w, GLOVE_DEVICE&, WIRED_PROGRAMMING&) {
    EXPECT_TRUE(w.commands.empty());
    return 0;
  });
}

// The program at its question with a console that stays open: Enter alone
// answers No at once, and nothing is uploaded.
TEST_F(UpdateFlow, ProgramTakesEnterAloneAsNo) {
  clock_use_real();
  Put("central.bin", Test_Image(0x0105, 6, 10));
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  Child_Output io;
  io.in_fd = in[0];
  io.cwd = fw_.c_str();  // where it looks for images
  Child_Process p;
  ASSERT_TRUE(p.Start(UPDATER_PROGRAM, {link_}, io));
  close(in[0]);
  auto read_until = [&](const std::string& what, int ms) {
    std::string out;
    const uint64_t end = Deadline_Ms(ms);
    while (out.find(what) == std::string::npos && monotonic_us() < end) out += p.Read_Line(200) + "\n";
    return out;
  };
  const std::string asked = read_until("Upgrade ? [y/N] : ", 20000);
  ASSERT_NE(asked.find("found new version central.bin"), std::string::npos) << asked;
  ASSERT_EQ(write(in[1], "\n", 1), 1);
  const std::string answered = read_until("Skip", 5000);
  EXPECT_NE(answered.find("Skip"), std::string::npos) << "Enter alone was not taken:\n" << answered;
  EXPECT_EQ(answered.find("Perform upgrade"), std::string::npos) << answered;
  close(in[1]);
  EXPECT_EQ(p.Wait_Exit(20000), 0);
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE&, WIRED_PROGRAMMING& prog) {
    EXPECT_EQ(prog.applies, 0);
    return 0;
  });
}

TEST_F(UpdateFlow, LinkTest) {
  clock_use_real();  // the report comes once a wall-clock second
  sim_->With([](WIRED_DEVICE&, GLOVE_DEVICE& g, WIRED_PROGRAMMING&) { return g.keep_log = 1; });
  u_ = UPDATER{};
  u_.out = out_;
  u_.limits.link_test_reports = 1;
  const char* argv[] = {"Vorta_QX5_updater", link_.c_str(), "-t7"};
  copy_text(u_.port_path, link_.c_str());
  Updater_Main(&u_, 3, argv);
  const std::string out = Stream_Text(out_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\n( *\d+)/( *\d+)/( *\d+) : ( *\d+)\n$)")))
      << out;
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_EQ(m[1].length(), 3);
  EXPECT_EQ(m[4].length(), 6);
  sim_->With([](WIRED_DEVICE& w, GLOVE_DEVICE&, WIRED_PROGRAMMING&) {
    EXPECT_GT(std::count(w.commands.begin(), w.commands.end(), "UPTIME 7"), 0);
    return 0;
  });
}

}  // namespace
