/*
 * Drives the configuration loader at three depths and checks what it leaves in the instance,
 * returns, echoes and complains about. Load builds an argument vector for Load_Config,
 * Load_Ini_File and Load_Ini_Stream read keyword lines, and Key hands one keyword straight to
 * Set_Config_Keyword. They all write through inst_, which points into motion_, so a test that
 * replaces motion_ has to take inst_ from it again. Standard output stays captured from SetUp to
 * TearDown, while standard error is captured just around calls whose messages matter. The radio
 * band tests reuse the same fixture and add a fake clock and a seeded random generator.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "instance_records.h"
#include "ipv4.h"
#include "motion_records.h"
#include "random.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Network-order address from its four dotted parts, built byte by byte.
uint32_t ip_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

// Gives each test its own temporary folder and a new instance, and owns the running capture of
// standard output. Tests that loop over cases renew motion_ and inst_ themselves, since SetUp runs
// once per test and not once per case.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path;
    // Tests compare untouched fields with 0 (debug, daemon, test), so they count on a new
    // MOTION_DATA starting out with those at zero.
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    // The keyword echo would flood the test output; tests that check it read it here.
    testing::internal::CaptureStdout();
    // Checked last on purpose: googletest calls TearDown even after a fatal failure in SetUp, and
    // TearDown needs a running capture to end.
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    // Failure messages go to standard output too: hand them on.
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) fputs(out.c_str(), stdout);
    // Set_Radio_Band tests install a fake clock, which is global to the process; without this, the
    // next test would inherit a frozen time.
    clock_use_real();
    motion_.reset();
  }

  // Standard output since SetUp or the last call.
  std::string TakeStdout() {
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) fputs(out.c_str(), stdout);
    // googletest allows one capture of standard output at a time, and TearDown ends one
    // unconditionally. Starting the next here keeps exactly one running whatever number of times a
    // test calls this.
    testing::internal::CaptureStdout();
    return out;
  }

  fs::path WriteFile(const std::string& name, const std::string& content) {
    // Binary mode brings "\r\n" and bytes above 127 to the loader exactly as written. The stream
    // is a temporary, so it is closed, and the file complete, by the end of that statement.
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Takes args by value because argv points into the strings' own writable buffers. The program
  // name goes in first: inserting after the pointers were collected could move the strings and
  // leave the pointers dangling. argv has no closing null pointer, so argc alone tells its length.
  int Load(std::vector<std::string> args) {
    args.insert(args.begin(), "qx5_processing");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return Load_Config(static_cast<int>(argv.size()), argv.data(), inst_);
  }

  // The source line passed along holds just the key and v1, so tests of keywords that keep the
  // whole line call Set_Config_Keyword directly. The result tells whether the keyword was
  // recognised, not whether its value was taken: "cport abc" returns 1 although refused, "NotAKey
  // v" returns 0. "hand up" and "recalibrate 0" return 0 as well.
  int Key(const char* key, const char* v1 = "", const char* v2 = "", const char* v3 = "") {
    std::string line = std::string(key) + " " + v1;
    return Set_Config_Keyword(inst_, line.c_str(), key, v1, v2, v3);
  }

  TempDir temp_{"qx5_config"};
  fs::path dir_;
  std::unique_ptr<MOTION_DATA> motion_;
  // Borrowed from motion_, never freed here; it dangles from the moment motion_ is replaced until
  // it is set again.
  INSTANCE_DATA* inst_ = nullptr;
};

// --- Argument vector -------------------------------------------------------

TEST_F(ConfigTest, ArgumentFormsSetDebug) {
  // ret defaults to 1, so just the case that must fail spells it out. Keys match in either case,
  // "=" and a blank both separate the value, the last of two settings wins, and words after the
  // number are ignored.
  struct Case {
    std::vector<std::string> args;
    int debug;
    int ret = 1;
  } cases[] = {
      {{"/debug=3"}, 3},
      {{"/debug 3"}, 3},
      // The separate 3 is no keyword argument, and "/debug" alone has no
      // value: refused, not read as 0.
      {{"/debug", "3"}, 0, 0},
      {{"/DeBuG=3"}, 3},
      {{"debug=3"}, 0},  // no slash: ignored
      {{"/debug=3", "/debug=5"}, 5},
      {{"/debug=  4   x y z"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    // Captured and dropped: the arguments without a slash produce messages that another test
    // checks word for word.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load(c.args), c.ret);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(inst_->debug, c.debug);
  }
}

TEST_F(ConfigTest, ArgumentValuesAreWordsAndLineIsArgumentWithoutSlash) {
  // The first argument shows blanks and a tab splitting a value into words, here address, port and
  // slot. The second shows that the stored line starts right after the slash, so the key itself is
  // part of set_rf and appears before SET_RF.
  EXPECT_EQ(Load({"/server=10.0.0.9   7000\t1", "/set_rf SET_RF 902 FSK 10000 30 60"}), 1);
  EXPECT_EQ(inst_->link_count, 1);
  EXPECT_EQ(inst_->links[0].ip, ip_of(10, 0, 0, 9));
  EXPECT_EQ(inst_->links[0].port, 7000);
  EXPECT_EQ(inst_->links[0].slot, 1);
  EXPECT_STREQ(inst_->set_rf, "set_rf SET_RF 902 FSK 10000 30 60");
}

TEST_F(ConfigTest, ArgumentIsReadToAtMost254Characters) {
  // The name's value starts at character 6; whatever follows character 254 is lost.
  std::string arg = "/name=" + std::string(240, ' ') + "abcdefghijklmnop";
  // "/name=" and 240 blanks fill 246 characters, which leaves 254 - 246 = 8 letters, "a" to "h".
  // The blanks before the value are skipped, so they use up the limit without reaching the name.
  EXPECT_EQ(Load({arg}), 1);
  EXPECT_STREQ(inst_->name, "abcdefgh");
}

TEST_F(ConfigTest, DefaultsOfLoadConfig) {
  EXPECT_EQ(Load({}), 1);
  EXPECT_STREQ(inst_->name, "VortaQX5");
  EXPECT_EQ(inst_->caddr, ip_of(127, 0, 0, 1));
  EXPECT_EQ(inst_->cport, 53450);
  EXPECT_EQ(inst_->link_timeout, 10000000);
  EXPECT_EQ(inst_->frequency, 863);
  // With no hand and no frequency given, the load ends up on the 863 band with the channels that a
  // left or unset hand gets, 5 and 15.
  EXPECT_STREQ(inst_->set_rf, "SET_RF 863 FSK 10000 30 60");
  EXPECT_STREQ(inst_->set_ch, "SET_CH 5 15 5 15");
  EXPECT_STREQ(inst_->set_tm, "SET_TM 8 -70 -99 0");
  // Goes over the whole links array, not just the first link_count entries: unused links must hold
  // -1 too.
  for (const auto& link : inst_->links) EXPECT_EQ(link.list_slot, -1);
}

TEST_F(ConfigTest, IniArgumentLoadsFileAndIsEchoedAsKey) {
  fs::path p = WriteFile("conf.txt", "daemon 4\n");
  std::string arg = "/INI=" + p.string();
  // The file sits between two plain arguments to show that it is read in its place and that the
  // arguments after it still apply.
  EXPECT_EQ(Load({"/debug=1", arg, "/test=9"}), 1);
  EXPECT_EQ(inst_->daemon, 4);
  EXPECT_EQ(inst_->debug, 1);
  EXPECT_EQ(inst_->test, 9);
  std::string out = TakeStdout();
  EXPECT_NE(out.find("daemon <-> 4\n"), std::string::npos);
  // The echo repeats the key as typed, "INI", although it is matched without regard to case.
  EXPECT_NE(out.find("INI <-> " + p.string() + "\n"), std::string::npos);
}

TEST_F(ConfigTest, MissingIniFileStopsLaterArguments) {
  std::string missing = "/ini=" + (dir_ / "missing.txt").string();
  // Arguments take effect one by one, so /debug=2 before the file stands and /daemon=5 after it is
  // never reached. A refused value behaves differently: the load fails too, but the remaining
  // arguments are still applied.
  EXPECT_EQ(Load({"/debug=2", missing, "/daemon=5"}), 0);
  EXPECT_EQ(inst_->debug, 2);
  EXPECT_EQ(inst_->daemon, 0);
  EXPECT_EQ(Load_Ini_File((dir_ / "missing.txt").c_str(), inst_), 0);
}

// What the loader says besides the echo, and what it makes of it: a key
// that is no keyword and an argument without its slash are named and
// skipped; a refused value (on the command line or in a file, named with
// its line) fails the load, which then opens no debug file; a folder given
// as the keyword file fails like a missing one.
TEST_F(ConfigTest, LoaderNamesWhatItSkipsAndFailsOnRefusedValues) {
  const std::string file = WriteFile("typo.ini", "debug 2\ncprot 5000\n# note\ncport abc\n").string();
  const std::string clean = WriteFile("clean.ini", "debug 2\nexit_enable 0\n").string();
  const std::string log = (dir_ / "debug.log").string();
  // err is the complete standard error text, not a part of it, so an extra message fails the case.
  // refused and unknown mirror the counters in CONFIG_REPORT; an argument without its slash counts
  // as unknown, which is why the second case expects 2 there. Unknown keys alone leave ret at 1, a
  // single refusal makes it 0.
  struct Case {
    std::vector<std::string> args;
    int ret;
    std::string err;
    int refused, unknown;
    bool log_opened;
  };
  const Case cases[] = {
      {{"/cprot=5000"}, 1, "Keyword cprot unknown, ignored\n", 0, 1, false},
      {{"cport=5000", "/debug", "3"}, 0,
       "Argument cport=5000 ignored (keywords begin with \"/\")\nKeyword debug: value refused (empty, no number)\n"
       "Argument 3 ignored (keywords begin with \"/\")\n",
       1, 2, false},
      // No keywords by design: the file argument's own key, the connector's
      // "exit_enable", "recalibrate" without a count.
      {{"/INI=" + clean, "/exit_enable=0", "/recalibrate=0"}, 1, "", 0, 0, false},
      {{"/hand=up"}, 0, "Keyword hand: value up refused (not left, right or manga)\n", 1, 0, false},
      {{"/cport=abc"}, 0, "Keyword cport: value abc refused (not a number)\n", 1, 0, false},
      {{"/debug_file=" + log, "/ini=" + file, "/test=1"}, 0,
       "Keyword cprot unknown, ignored in " + file + " line 2\nKeyword cport: value abc refused (not a number) in " +
           file + " line 4\n",
       1, 1, false},
      {{"/debug_file=" + log, "/cprot=1"}, 1, "Keyword cprot unknown, ignored\n", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    // The path is shared by the cases, so a log left by one of them would make the existence check
    // below pass or fail for the wrong reason.
    fs::remove(log);
    std::vector<std::string> args = {"qx5_processing", "/name=x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The vector is built by hand here because Load passes no report.
    CONFIG_REPORT report;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load_Config(static_cast<int>(argv.size()), argv.data(), inst_, &report), c.ret);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(report.refused, c.refused);
    EXPECT_EQ(report.unknown, c.unknown);
    EXPECT_EQ(report.failed_file, nullptr);
    // In the case with the refused port, /debug_file comes before the file that causes the
    // failure, and still no log exists. The opening therefore has to wait until the arguments have
    // been read.
    EXPECT_EQ(fs::exists(log), c.log_opened);
    EXPECT_EQ(inst_->log_owned, c.log_opened);
    // Every argument is applied around a refusal, so each is said.
    if (c.args.back() == "/test=1") {
      EXPECT_EQ(inst_->test, 1);
    }
  }

  motion_ = std::make_unique<MOTION_DATA>();
  inst_ = motion_->instance;
  std::vector<std::string> args = {"qx5_processing", "/name=x", "/ini=" + dir_.string(), "/test=1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  CONFIG_REPORT report;
  // 4 is the number of strings in args; it has to follow if that list changes.
  EXPECT_EQ(Load_Config(4, argv.data(), inst_, &report), 0);
  EXPECT_STREQ(report.failed_file, dir_.c_str());
  // On Linux a folder can be opened for reading and fails at the first read with EISDIR. The
  // loader must report that error instead of taking the folder for an empty file, and it stops
  // before /test=1 as it does for a file that does not exist.
  EXPECT_EQ(report.file_error, EISDIR);
  EXPECT_EQ(inst_->test, 0);
}

TEST_F(ConfigTest, NoNameAndNoAddressFails) {
  testing::internal::CaptureStderr();
  // An empty name is taken and replaces the default one, as the lack of a refusal line shows. The
  // load then fails because no glove address identifies the module either; the second half shows
  // that an address alone is enough.
  EXPECT_EQ(Load({"/name="}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No module name / MAC addressd defined\n");

  motion_ = std::make_unique<MOTION_DATA>();
  inst_ = motion_->instance;
  EXPECT_EQ(Load({"/name=", "/mac=01:02:03:04:05:06"}), 1);
}

// --- Connector links ---------------------------------------------------------

TEST_F(ConfigTest, LinkDefaults) {
  struct Link {
    uint32_t ip;
    int port, slot;
  };
  const uint32_t lo = ip_of(127, 0, 0, 1);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<Link> links;
  } cases[] = {
      {"none", {}, {{lo, 53452, 0}, {lo, 53452, 1}}},
      {"saddr alone", {"/saddr=10.0.0.2"}, {{lo, 53452, 0}, {lo, 53452, 1}}},
      {"sport alone", {"/sport=6000"}, {{lo, 53452, 0}, {lo, 53452, 1}}},
      {"saddr+sport",
       {"/saddr=10.0.0.2", "/sport=53452"},
       {{ip_of(10, 0, 0, 2), 53452, 0}, {ip_of(10, 0, 0, 2), 53452, 1}}},
      {"one server", {"/server 10.0.0.3 6000 1"}, {{ip_of(10, 0, 0, 3), 6000, 1}}},
      {"server port 0", {"/server 10.0.0.3 0 1"}, {{lo, 53452, 0}, {lo, 53452, 1}}},
      {"five servers",
       {"/server 10.0.0.1 6001 0", "/server 10.0.0.2 6002 1", "/server 10.0.0.3 6003 2",
        "/server 10.0.0.4 6004 3", "/server 10.0.0.5 6005 4"},
       {{ip_of(10, 0, 0, 1), 6001, 0},
        {ip_of(10, 0, 0, 2), 6002, 1},
        {ip_of(10, 0, 0, 3), 6003, 2},
        {ip_of(10, 0, 0, 4), 6004, 3}}},
      {"ble", {"/ble"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    ASSERT_EQ(Load(c.args), 1);
    // A fatal check, because the loop below indexes links by the expected count.
    ASSERT_EQ(inst_->link_count, static_cast<int>(c.links.size()));
    for (size_t i = 0; i < c.links.size(); ++i) {
      EXPECT_EQ(inst_->links[i].ip, c.links[i].ip);
      EXPECT_EQ(inst_->links[i].port, c.links[i].port);
      EXPECT_EQ(inst_->links[i].slot, c.links[i].slot);
      EXPECT_EQ(inst_->links[i].state, 1);
      EXPECT_EQ(inst_->links[i].list_slot, -1);
    }
  }
}

// Every address keyword takes dotted IPv4 text or a host name the system
// resolves to an IPv4 address ("localhost" from its hosts file). Anything
// else is refused with a line that names the keyword and the text, and the
// keyword changes nothing: never the all-ones address, where the instance
// would bind or send without a word.
TEST_F(ConfigTest, AddressesAreDottedOrAHostNameAndAnythingElseIsRefusedByName) {
  const uint32_t kLoopback = ip_of(127, 0, 0, 1);
  const struct Form {
    const char* text;
    bool taken;
    uint32_t ip;     // when taken
    const char* why;  // a word of the reason, when refused
  } forms[] = {
      {"127.0.0.1", true, kLoopback, nullptr},
      {"10.1.2.3", true, ip_of(10, 1, 2, 3), nullptr},
      {"0.0.0.0", true, 0, nullptr},
      {"localhost", true, kLoopback, nullptr},
      {"LOCALHOST", true, kLoopback, nullptr},
      {"999.1.1.1", false, 0, "dotted"},
      {"300.1.1.1", false, 0, "dotted"},
      {"1.2.3", false, 0, "dotted"},
      {"1.2.3.4.5", false, 0, "dotted"},
      {"2130706433", false, 0, "dotted"},
      {"0x7f.1", false, 0, "dotted"},
      {"", false, 0, "empty"},
      {"no.such.host.invalid", false, 0, "host name"},
      {"not an address", false, 0, nullptr},
  };
  // Each keyword, with the place its address lands.
  const struct Keyword {
    const char* key;
    const char* v2;
    const char* v3;
    // Points into the current instance, so this test must not replace motion_ while the table is
    // in use. caddr and client share one field, as do maddr and mirror, and saddr and server.
    uint32_t* where;
  } keywords[] = {
      {"caddr", "", "", &inst_->caddr},
      {"maddr", "", "", &inst_->maddr},
      {"saddr", "", "", &inst_->links[0].ip},
      {"client", "4000", "", &inst_->caddr},
      {"mirror", "5999", "", &inst_->maddr},
      {"server", "53452", "0", &inst_->links[0].ip},
  };
  // An address that no form in the table yields, so "unchanged" cannot be mistaken for a value
  // that was just written.
  const uint32_t kBefore = ip_of(10, 9, 8, 7);
  for (const Form& f : forms) {
    uint32_t ip = kBefore;
    const char* why = nullptr;
    // The resolver is checked on its own first: its result tells success, and on refusal the
    // caller's address must keep its old value. The keywords below rely on both.
    EXPECT_EQ(resolve_ipv4(f.text, &ip, &why), f.taken ? 1 : 0) << f.text;
    EXPECT_EQ(ip, f.taken ? f.ip : kBefore) << f.text;
    if (!f.taken && f.why) {
      EXPECT_NE(std::string(why ? why : "").find(f.why), std::string::npos) << f.text;
    }
    for (const Keyword& k : keywords) {
      SCOPED_TRACE(std::string(k.key) + " " + f.text);
      // Starting from no links makes "server" write to links[0] on every round, which is where the
      // table looks, and lets the count show whether this call added a link.
      inst_->link_count = 0;
      *k.where = kBefore;
      testing::internal::CaptureStderr();
      EXPECT_EQ(Key(k.key, f.text, k.v2, k.v3), 1);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(*k.where, f.taken ? f.ip : kBefore);
      EXPECT_NE(*k.where, 0xFFFFFFFFu);
      if (f.taken) {
        EXPECT_EQ(err, "");
        if (k.where == &inst_->links[0].ip) {
          EXPECT_GT(inst_->link_count, 0);
        }
      } else {
        // An empty value is left out together with its blank: "value refused (" as against "value
        // 1.2.3 refused (".
        const std::string value = f.text[0] ? std::string(f.text) + " " : "";
        // Position 0 means that the message starts with this text, not merely contains it.
        EXPECT_EQ(err.find(std::string("Keyword ") + k.key + ": value " + value + "refused ("), 0u) << err;
        EXPECT_EQ(inst_->link_count, 0) << "a refused address adds no link";
      }
    }
  }
  // The all-ones address typed as such is an address like any other.
  EXPECT_EQ(Key("caddr", "255.255.255.255"), 1);
  EXPECT_EQ(inst_->caddr, 0xFFFFFFFFu);
  EXPECT_EQ(parse_ipv4(nullptr), 0xFFFFFFFFu);
}

// --- Keyword files -------------------------------------------------------------

TEST_F(ConfigTest, KeywordFileForms) {
  // The literal is split before "0" because a hexadecimal escape takes as many digits as follow:
  // "\xAC0" would be read as one escape.
  const std::string utf8_port = "/dev/tty\xC3\x9C\xE2\x82\xAC" "0";  // bytes above 127 inside
  // Each line tries one form of the file syntax: blanks before "#", both kinds of quotes, a
  // backslash before the closing quote that escapes nothing, both line ends, and tokens beyond the
  // three values. One call reads them together, so a line that upset the reader would also show in
  // the fields set after it.
  std::string text =
      "   # a comment after blanks\n"
      "\t#daemon 9\n"
      "\n"
      "name \"my glove\"   \n"
      "calibration_path 'C:\\my calib\\'\r\n"
      "imu_flag 3\r\n"
      "com " + utf8_port + "\n"
      "server 10.0.0.5 5000 2 extra tokens\n"
      "SET_TM 15 -70 -99 0  \t\r\n"
      "\"\" 4\n"  // empty first token: skipped
      "test 6";   // last line without a line end
  fs::path p = WriteFile("forms.ini", text);
  ASSERT_EQ(Load_Ini_File(p.c_str(), inst_), 1);
  EXPECT_EQ(inst_->daemon, 0);
  EXPECT_STREQ(inst_->name, "my glove");
  EXPECT_STREQ(inst_->calibration_path, "C:\\my calib\\");
  EXPECT_EQ(inst_->imu_flag, 3);
  EXPECT_EQ(inst_->link_mode, 2);
  EXPECT_EQ(std::string(inst_->port_name), utf8_port);
  EXPECT_EQ(inst_->link_count, 1);
  EXPECT_EQ(inst_->links[0].ip, ip_of(10, 0, 0, 5));
  EXPECT_EQ(inst_->links[0].port, 5000);
  EXPECT_EQ(inst_->links[0].slot, 2);
  // The whole line is kept with its upper-case key, but the trailing blanks, the tab and the line
  // end are cut off.
  EXPECT_STREQ(inst_->set_tm, "SET_TM 15 -70 -99 0");
  EXPECT_EQ(inst_->test, 6);
}

TEST_F(ConfigTest, OverLongLineIsRefusedWhole) {
  // 498 characters are a line; one more and the whole line is dropped, tail
  // included (the tail here would otherwise read as a keyword line).
  std::string fits = "debug 6" + std::string(498 - 7, ' ');
  // "test 5" is padded to 498 characters and "daemon 7" brings the line to 506. A reader that
  // handled it in pieces would set test to 5 and then daemon to 7, so both must stay 0.
  std::string too_long = "test 5" + std::string(498 - 6, ' ') + "daemon 7";
  // The line that fits ends in "\r\n", which shows that the line end does not count towards the
  // 498.
  std::string text = fits + "\r\n" + too_long + "\n" + "imu_flag 3\n";
  fs::path p = WriteFile("long.ini", text);
  testing::internal::CaptureStderr();
  // An over-long line is reported but does not fail the file: the result is 1 and the line after
  // it is read.
  ASSERT_EQ(Load_Ini_File(p.c_str(), inst_), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(inst_->debug, 6);
  EXPECT_EQ(inst_->test, 0);
  EXPECT_EQ(inst_->daemon, 0);
  EXPECT_EQ(inst_->imu_flag, 3);
  EXPECT_NE(err.find("line 2 refused"), std::string::npos) << err;
}

TEST_F(ConfigTest, StreamReaderTakesMemoryFiles) {
  // A writable array because fmemopen takes a non-const buffer. strlen leaves out the terminating
  // zero, so the reader meets the end of the file right after the last line end.
  char text[] = "freq 2400\nright\n";
  FILE* f = fmemopen(text, strlen(text), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Load_Ini_Stream(f, "memory", inst_), 1);
  // The stream belongs to the caller: Load_Ini_Stream reads it and leaves the closing to whoever
  // opened it.
  fclose(f);
  EXPECT_EQ(inst_->frequency, 2400);
  EXPECT_EQ(inst_->hand_kind, 2);
}

// --- Keywords ------------------------------------------------------------------

TEST_F(ConfigTest, EveryCallIsEchoedAndUnknownKeyChangesNothing) {
  EXPECT_EQ(Key("NotAKey", "v"), 0);
  EXPECT_EQ(Key("DAEMON", "3"), 1);
  EXPECT_EQ(inst_->daemon, 3);
  EXPECT_EQ(TakeStdout(), "NotAKey <-> v\nDAEMON <-> 3\n");
}

// Keys and values from a binary file or a hostile argument reach the
// terminal with their control bytes escaped; UTF-8 text stays as it is.
TEST_F(ConfigTest, EchoesShowControlBytesEscaped) {
  // Returns 0 because the control bytes make this key a different word from "name". The value
  // tries a lone 0x9B and its two-byte UTF-8 form C2 9B, both escaped as control characters, while
  // C3 A9 is printable text and stays. The literals are split so that the digits after \x9b are
  // not read into the escape.
  EXPECT_EQ(Key("name\x1b]0;owned\x07", "\x1b[2J\x9b" "31m\xc2\x9b" "1m\x7f\xc3\xa9"), 0);
  EXPECT_EQ(Key("name", "gl\xc3\xb6ve\x01"), 1);
  EXPECT_EQ(TakeStdout(),
            "name\\x1b]0;owned\\x07 <-> \\x1b[2J\\x9b31m\\xc2\\x9b1m\\x7f\xc3\xa9\n"
            "name <-> gl\xc3\xb6ve\\x01\n");
  testing::internal::CaptureStderr();
  // Refusal messages go through the same escaping as the echo.
  EXPECT_EQ(Key("debug", "\x1b[31m"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Keyword debug: value \\x1b[31m refused (not a number)\n");
}

TEST_F(ConfigTest, HandAndIrEdgeCases) {
  // "left" and "hand left" have to give the same pair: kind 1 with sign -1, where right is 2 with
  // 1 and manga 3 with 0. For "ir" the first value is an index and the second the code, so "ir 2
  // 77" sets ir_code[2]. The indexes 5 and -1 store nothing in the codes checked below, yet still
  // return 1.
  struct Case {
    const char *key, *v1, *v2;
    int ret, hand_kind, hand_sign, ir2;
  } cases[] = {
      {"left", "", "", 1, 1, -1, 0},
      {"RIGHT", "", "", 1, 2, 1, 0},
      {"manga", "", "", 1, 3, 0, 0},
      {"hand", "Left", "", 1, 1, -1, 0},
      {"HAND", "right", "", 1, 2, 1, 0},
      {"hand", "MANGA", "", 1, 3, 0, 0},
      {"hand", "up", "", 0, 0, 0, 0},
      {"hand", "", "", 0, 0, 0, 0},
      {"ir", "2", "77", 1, 0, 0, 77},
      {"ir", "5", "9", 1, 0, 0, 0},
      {"ir", "-1", "9", 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.v1);
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    EXPECT_EQ(Key(c.key, c.v1, c.v2), c.ret);
    EXPECT_EQ(inst_->hand_kind, c.hand_kind);
    EXPECT_EQ(inst_->hand_sign, c.hand_sign);
    EXPECT_EQ(inst_->ir_code[2], c.ir2);
    // The neighbours are checked as well, so a code stored under the wrong index does not go
    // unnoticed.
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(inst_->ir_code[i], 0);
  }
}

TEST_F(ConfigTest, LinkModeKeywords) {
  // "usb" takes the mode from its first value and the port from its second, and falls back to mode
  // 1 without them. "com" means mode 2 and needs a port. "capture" without a number counts as 1,
  // unlike number keywords such as "daemon", which refuse an empty value.
  struct Case {
    const char *key, *v1, *v2;
    int link_mode;
    const char* port_name;
    int capture;
  } cases[] = {
      {"usb", "", "", 1, "", 0},
      {"usb", "2", "/dev/ttyUSB1", 2, "/dev/ttyUSB1", 0},
      {"com", "auto", "", 2, "auto", 0},
      {"ble", "", "", 3, "", 0},
      {"capture", "", "", 0, "", 1},
      {"capture", "5", "", 0, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.v1);
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    EXPECT_EQ(Key(c.key, c.v1, c.v2), 1);
    EXPECT_EQ(inst_->link_mode, c.link_mode);
    EXPECT_STREQ(inst_->port_name, c.port_name);
    EXPECT_EQ(inst_->capture, c.capture);
  }
}

TEST_F(ConfigTest, MacAndMacTemp) {
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  inst_->log_stream = log;
  // With a log stream and this debug level, the address also goes to the log, which the test reads
  // back below.
  inst_->debug = 3;
  EXPECT_EQ(Key("mac", "11:22:33:44:55:66"), 1);
  // The bytes are stored in reverse of the typed order: the 11 typed first ends up in mac[5].
  // mac_text follows the stored order and mac_typed the typed one, so the two must not be swapped.
  const uint8_t expected[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(memcmp(inst_->mac, expected, 6), 0);
  EXPECT_STREQ(inst_->mac_text, "66:55:44:33:22:11");
  EXPECT_STREQ(inst_->mac_typed, "11:22:33:44:55:66");
  EXPECT_EQ(inst_->mac_bound, 1);
  rewind(log);
  char line[100] = {};
  ASSERT_NE(fgets(line, sizeof line, log), nullptr);
  EXPECT_STREQ(line, "66:55:44:33:22:11 <-> 66:55:44:33:22:11\n");
  // Detached before closing, because the "mac" keywords further down would otherwise write to a
  // closed stream.
  inst_->log_stream = nullptr;
  fclose(log);

  // An all-zero address clears both texts and the binding.
  EXPECT_EQ(Key("mac", "00:00:00:00:00:00"), 1);
  EXPECT_STREQ(inst_->mac_text, "");
  EXPECT_STREQ(inst_->mac_typed, "");
  EXPECT_EQ(inst_->mac_bound, 0);

  // mac_temp never changes the binding; either case is read.
  EXPECT_EQ(Key("mac_temp", "AB:cd:Ef:44:55:66"), 1);
  // The typed form is kept in lower case, so AB and ab give the same text.
  EXPECT_STREQ(inst_->mac_typed, "ab:cd:ef:44:55:66");
  EXPECT_EQ(inst_->mac_bound, 0);
  Key("mac", "01:02:03:04:05:06");
  EXPECT_EQ(Key("mac_temp", "11:22:33:44:55:66"), 1);
  // The same keyword is tried with the binding at 0 and at 1, which shows that it keeps the value
  // instead of setting a fixed one.
  EXPECT_EQ(inst_->mac_bound, 1);
  EXPECT_STREQ(inst_->mac_typed, "11:22:33:44:55:66");
}

// A glove address that is not six hexadecimal pairs would bind no glove, or
// another one: refused by name, the owner's address (or none) stays.
TEST_F(ConfigTest, MalformedGloveAddressesAreRefused) {
  const char* const bad[] = {"",
                             "zz",
                             "11:22:33:44:55",
                             "11:22:33:44:55:1G",
                             "11:22:33:44:55:1",
                             "11:22:33:44:55:66:77",
                             "11-22-33-44-55-66",
                             "11:22:33:44:55:66 ",
                             " 11:22:33:44:55:66",
                             "1:2:3:4:5:6"};
  for (const char* key : {"mac", "mac_temp"}) {
    for (const char* text : bad) {
      SCOPED_TRACE(std::string(key) + " '" + text + "'");
      // Sets a known address and binding before each bad text, so that a partly written address
      // would show. Its own echo is taken away on the next line, leaving the last check to see
      // just what the refused keyword printed.
      EXPECT_EQ(Key("mac", "01:02:03:04:05:06"), 1);
      TakeStdout();
      testing::internal::CaptureStderr();
      EXPECT_EQ(Key(key, text), 1);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_STREQ(inst_->mac_typed, "01:02:03:04:05:06");
      EXPECT_EQ(inst_->mac_bound, 1);
      const std::string why = text[0] ? std::string(text) + " refused (not six hexadecimal pairs xx:xx:xx:xx:xx:xx)"
                                      : "refused (empty, no glove address)";
      EXPECT_EQ(err, "Keyword " + std::string(key) + ": value " + why + "\n");
      EXPECT_EQ(TakeStdout(), "") << "a refused value is not echoed";
    }
  }
}

TEST_F(ConfigTest, TextValuesAreBoundedToTheirMembers) {
  // Longer than the largest limit in the table, 998, so every member has to cut it.
  const std::string long_text(1200, 'q');
  struct Case {
    const char* key;
    // These pointers lead into the current instance and hold as long as the test does not replace
    // motion_. kept counts characters without the terminating zero.
    const char* member;
    size_t kept;
  } cases[] = {
      {"name", inst_->name, 31},
      {"com", inst_->port_name, 255},
      {"calibration_file", inst_->calibration_file, 998},
      {"calibration_path", inst_->calibration_path, 998},
      {"palm_order", inst_->palm_order, 4},
      {"elbow_order", inst_->elbow_order, 4},
      {"shoulder_order", inst_->shoulder_order, 4},
      {"ext_palm_order", inst_->ext_palm_order, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Key(c.key, long_text.c_str()), 1);
    EXPECT_EQ(std::string(c.member), long_text.substr(0, c.kept));
  }
  EXPECT_EQ(Key("usb", "1", long_text.c_str()), 1);
  EXPECT_EQ(strlen(inst_->port_name), 255u);
  EXPECT_EQ(Key("palm_order", "xz"), 1);
  // Follows a value that filled the member with "qqqq": the shorter text must end after "xz" and
  // not show leftovers.
  EXPECT_STREQ(inst_->palm_order, "xz");

  // The radio lines keep the whole source line, up to 49 characters.
  const std::string line = "SET_CH 1 2 3 4 " + std::string(60, '9');
  // The line has 15 + 60 = 75 characters, well past the limit. It goes to Set_Config_Keyword
  // directly because Key would build a line of its own, and the same text serves three keywords
  // since it is stored without being compared with the key.
  for (const char* key : {"set_rf", "set_tm", "set_ch"}) {
    EXPECT_EQ(Set_Config_Keyword(inst_, line.c_str(), key, "1", "2", "3"), 1);
  }
  EXPECT_EQ(std::string(inst_->set_rf), line.substr(0, 49));
  EXPECT_EQ(std::string(inst_->set_tm), line.substr(0, 49));
  EXPECT_EQ(std::string(inst_->set_ch), line.substr(0, 49));
}

TEST_F(ConfigTest, NumbersAreWholeNumbers) {
  EXPECT_EQ(Key("elbow_len", "0.25"), 1);
  EXPECT_DOUBLE_EQ(inst_->elbow_len, 0.25);
  // Real numbers may carry an exponent; whole numbers may not, and "1e3" is refused as a port in
  // the next test.
  EXPECT_EQ(Key("min_frame_delay", "2.5e0"), 1);
  EXPECT_FLOAT_EQ(inst_->min_frame_delay, 2.5f);
  // A switch is on for any number other than 0, so 0.5 must become 1. Converting to an integer
  // first would cut it to 0. The same rule turns -2 into 1 for wrist_simulation, while
  // smooth_movements keeps its number.
  EXPECT_EQ(Key("mag", "0.5"), 1);
  EXPECT_EQ(inst_->mag, 1);
  EXPECT_EQ(Key("mag", "0"), 1);
  EXPECT_EQ(inst_->mag, 0);
  EXPECT_EQ(Key("wrist_simulation", "-2"), 1);
  EXPECT_EQ(inst_->wrist_simulation, 1);
  EXPECT_EQ(Key("smooth_movements", "+7"), 1);
  EXPECT_EQ(inst_->smooth_movements, 7);
  EXPECT_EQ(Key("cport", "65535"), 1);
  EXPECT_EQ(inst_->cport, 65535);
  EXPECT_EQ(Key("cport", "0"), 1);  // the default port, once loaded
  EXPECT_EQ(inst_->cport, 0);
}

TEST_F(ConfigTest, RefusedValuesSayWhichKeywordAndWhyOnceAndChangeNothing) {
  // get reads the field that the keyword would change. It returns double so that one table serves
  // integers, floats and addresses; a double holds every 32-bit value exactly, so the comparison
  // loses nothing. why is the start of the reason, not necessarily all of it.
  struct Case {
    const char* key;
    const char* v1;
    const char* v2;
    const char* why;
    double (*get)(const INSTANCE_DATA*);
  } cases[] = {
      {"cport", "abc", "", "not a number", [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"cport", "99999", "", "out of range: a port is 0 to 65535",
       [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"cport", "-1", "", "out of range", [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"cport", "+5000", "", "a port is written in digits alone",
       [](const INSTANCE_DATA* i) { return double(i->cport); }},
      // An empty value (an unset variable, a file line without its value)
      // is no value, for every number and address.
      {"cport", "", "", "empty, no number", [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"client", "127.0.0.1", "", "empty, no number", [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"daemon", "", "", "empty, no number", [](const INSTANCE_DATA* i) { return double(i->daemon); }},
      {"caddr", "", "", "empty, no address", [](const INSTANCE_DATA* i) { return double(i->caddr); }},
      {"mag", "", "", "empty, no number", [](const INSTANCE_DATA* i) { return double(i->mag); }},
      {"debug_file", "", "", "empty, no file", [](const INSTANCE_DATA* i) { return double(i->log_owned); }},
      {"com", "", "", "empty, no port", [](const INSTANCE_DATA* i) { return double(i->link_mode); }},
      {"cport", "-99999999999", "", "not a finite number in range",
       [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"client", "127.0.0.1", "70000", "out of range", [](const INSTANCE_DATA* i) { return double(i->cport); }},
      {"mport", "5345o", "", "not a number", [](const INSTANCE_DATA* i) { return double(i->mport); }},
      {"sport", "1e3", "", "not a number", [](const INSTANCE_DATA* i) { return double(i->links[0].port); }},
      {"debug", "three", "", "not a number", [](const INSTANCE_DATA* i) { return double(i->debug); }},
      {"debug", "99999999999", "", "not a finite number in range",
       [](const INSTANCE_DATA* i) { return double(i->debug); }},
      {"smooth_movements", "7x", "", "not a number",
       [](const INSTANCE_DATA* i) { return double(i->smooth_movements); }},
      {"elbow_len", "0.25m", "", "not a number", [](const INSTANCE_DATA* i) { return i->elbow_len; }},
      {"elbow_len", "nan", "", "not a number", [](const INSTANCE_DATA* i) { return i->elbow_len; }},
      {"palm_len", "-inf", "", "not a number", [](const INSTANCE_DATA* i) { return i->palm_len; }},
      {"shoulder_len", "1e999", "", "not a finite number in range",
       [](const INSTANCE_DATA* i) { return i->shoulder_len; }},
      {"min_frame_delay", "1e39", "", "not a finite number in range",
       [](const INSTANCE_DATA* i) { return double(i->min_frame_delay); }},
      {"mag", "zero", "", "not a number", [](const INSTANCE_DATA* i) { return double(i->mag); }},
      {"freq", "4294968196", "", "not a finite number in range",
       [](const INSTANCE_DATA* i) { return double(i->frequency); }},
      {"ir", "99999999999", "1", "not a finite number in range",
       [](const INSTANCE_DATA* i) { return double(i->ir_code[0]); }},
  };
  // Values other than 0, so that a refused number stored as 0 would be noticed. The table includes
  // 4294968196, which is 2^32 + 900 and would wrap to a plausible 900 in 32 bits, and 1e39, which
  // fits a double but exceeds the range of the float min_frame_delay.
  inst_->cport = 5000;
  inst_->mport = 6000;
  inst_->debug = 2;
  inst_->smooth_movements = 1;
  inst_->elbow_len = 0.3;
  inst_->palm_len = 0.1;
  inst_->shoulder_len = 0.2;
  inst_->min_frame_delay = 1.5f;
  inst_->mag = 1;
  inst_->frequency = 863;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.v1 + " " + c.v2);
    const double before = c.get(inst_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Key(c.key, c.v1, c.v2), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.get(inst_), before);
    // The value refused: a port is the second value of "client".
    const std::string value = std::string(c.key) == "client" ? c.v2 : c.v1;
    const std::string want =
        std::string("Keyword ") + c.key + ": value " + value + (value.empty() ? "" : " ") + "refused (" + c.why;
    // Searching backwards from position 0 can match just there, so this is a test for the
    // beginning of the message.
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    // One line end means one message: the refusal must not be reported a second time on its way
    // up.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }

  // None of them was echoed as taken.
  EXPECT_EQ(TakeStdout(), "");

  // From the command line: said once, and the default port stands.
  inst_->cport = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load({"/name=x", "/cport=99999"}), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Keyword cport: value 99999 refused (out of range: a port is 0 to 65535)\n");
  // The load fails, yet the port left at 0 is still filled with its default.
  EXPECT_EQ(inst_->cport, 53450);
}

TEST_F(ConfigTest, RecalibrateCountsOnlyPositiveValues) {
  // The counter lives in motion_->state, outside the instance that Key passes, so the keyword has
  // to reach the data around its instance.
  int32_t& count = motion_->state.recalibrate_count;
  EXPECT_EQ(Key("recalibrate", "1"), 1);
  // Each positive value adds one request whatever its size: after 1 and 3 the count is 2, not 4.
  EXPECT_EQ(Key("RECALIBRATE", "3"), 1);
  EXPECT_EQ(count, 2);
  // Zero and negative numbers return 0 and leave the count alone, whereas an empty value is a
  // refusal and returns 1.
  EXPECT_EQ(Key("recalibrate", "0"), 0);
  EXPECT_EQ(Key("recalibrate", "-1"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Key("recalibrate", ""), 1);  // refused: no count
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Keyword recalibrate: value refused (empty, no number)\n");
  EXPECT_EQ(count, 2);
}

TEST_F(ConfigTest, DebugFileReplacesStreamAndClosesOnlyItsOwn) {
  // A stream the host gave stays open.
  FILE* host = tmpfile();
  ASSERT_NE(host, nullptr);
  inst_->log_stream = host;
  const fs::path first = dir_ / "first.log", second = dir_ / "second.log";
  EXPECT_EQ(Key("debug_file", first.c_str()), 1);
  ASSERT_NE(inst_->log_stream, nullptr);
  // log_owned records who must close the stream: true after the instance opened a file, and not
  // for the stream the host set above.
  EXPECT_TRUE(inst_->log_owned);
  EXPECT_GT(fputs("still open", host), 0);
  // fputs alone may just fill the buffer; flushing forces the write, so a stream that had been
  // closed underneath would fail here.
  EXPECT_EQ(fflush(host), 0);
  fclose(host);

  // The file the instance opened is closed (and so written out) when replaced.
  fputs("first text", inst_->log_stream);
  EXPECT_EQ(Key("debug_file", second.c_str()), 1);
  EXPECT_EQ(Read_Text(first.string()), "first text");
  EXPECT_TRUE(inst_->log_owned);

  // A file that cannot be opened is said with the reason, and the log
  // stays where it was.
  FILE* open_one = inst_->log_stream;
  // One path fails because its folders do not exist, the other because it is a folder itself. Both
  // reasons are the system's own error texts.
  const struct {
    fs::path path;
    const char* reason;
  } unopenable[] = {{dir_ / "no" / "such" / "dir.log", "No such file or directory"}, {dir_, "Is a directory"}};
  for (const auto& u : unopenable) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Key("debug_file", u.path.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't open debug file " + u.path.string() + ": " + u.reason + "\n");
    // This requires the new file to be opened before the old one is closed; the other order would
    // leave the instance without a log after a failure.
    EXPECT_EQ(inst_->log_stream, open_one);
    EXPECT_TRUE(inst_->log_owned);
  }

  // From the loader: the report says why and the configuration fails.
  CONFIG_REPORT report;
  const std::string arg = "/debug_file=" + (dir_ / "no" / "x.log").string();
  std::vector<std::string> args = {"qx5_processing", "/name=x", arg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load_Config(3, argv.data(), inst_, &report), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't open debug file"), std::string::npos);
  EXPECT_EQ(report.debug_file_error, ENOENT);
  // A log that cannot be opened has its own field in the report and is not counted as a refused
  // value, although either one makes the load return 0.
  EXPECT_EQ(report.refused, 0);
  EXPECT_EQ(inst_->log_stream, open_one);
}

// --- Radio band ------------------------------------------------------------------

class RadioBandTest : public ConfigTest {};

TEST_F(RadioBandTest, Band863IsFixed) {
  // Both 899 and -5 land on 863: a frequency below the next band is replaced by the band's own.
  // The right hand (2) gets channels 20 above those of the others, 25 and 35 instead of 5 and 15,
  // so two gloves do not share one.
  struct Case {
    int hand_kind, mhz, ch, ch2;
    const char* set_ch;
  } cases[] = {
      {2, 863, 25, 35, "SET_CH 25 35 25 35"},
      {1, 863, 5, 15, "SET_CH 5 15 5 15"},
      {0, 899, 5, 15, "SET_CH 5 15 5 15"},
      {2, -5, 25, 35, "SET_CH 25 35 25 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mhz);
    inst_->hand_kind = c.hand_kind;
    // The instance is reused between cases, which works because each call rewrites the frequency,
    // both channels and the three radio lines.
    Set_Radio_Band(inst_, c.mhz);
    EXPECT_EQ(inst_->frequency, 863);
    EXPECT_EQ(inst_->channel, c.ch);
    EXPECT_EQ(inst_->channel2, c.ch2);
    EXPECT_STREQ(inst_->set_rf, "SET_RF 863 FSK 10000 30 60");
    EXPECT_STREQ(inst_->set_ch, c.set_ch);
    EXPECT_STREQ(inst_->set_tm, "SET_TM 8 -70 -99 0");
  }
}

TEST_F(RadioBandTest, DrawnBandsFollowTimePlusRandom) {
  // The first channel is drawn from span values starting at shift, the second from as many
  // starting at shift + base2. On 902 that gives 0 to 41 and 52 to 93, and with the right hand's
  // shift of 104 it gives 104 to 145 and 156 to 197, so neither the two channels nor the two hands
  // can overlap. On 2400 the right hand starts at 50, above the 39 that the others can reach.
  struct Case {
    int mhz, hand_kind;
    int band, span, base2, shift;
    const char *set_rf, *set_tm;
  } cases[] = {
      {902, 1, 902, 42, 52, 0, "SET_RF 902 FSK 10000 30 60", "SET_TM 8 -70 -99 0"},
      {900, 2, 902, 42, 52, 104, "SET_RF 902 FSK 10000 30 60", "SET_TM 8 -70 -99 0"},
      {999, 0, 902, 42, 52, 0, "SET_RF 902 FSK 10000 30 60", "SET_TM 8 -70 -99 0"},
      {2400, 1, 2400, 15, 25, 0, "SET_RF 2400 BLE 10000 100 200", "SET_TM 15 -99 -99 0"},
      {1000, 2, 2400, 15, 25, 50, "SET_RF 2400 BLE 10000 100 200", "SET_TM 15 -99 -99 0"},
  };
  // Ordinary seconds, seconds where a 32-bit sum with the random number would
  // turn negative, and seconds far beyond 32 bits.
  const int64_t times[] = {1700000000, 2147483647 - 5, 1099511627776};
  for (int64_t t : times) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.mhz << " hand " << c.hand_kind << " t " << t);
      // Mixing in time and frequency gives different draws for different times and requested
      // frequencies, while staying repeatable from run to run.
      const uint32_t seed = static_cast<uint32_t>(t) ^ static_cast<uint32_t>(c.mhz);
      qx5_srand(seed);
      // The two draws are made in this order, first channel first. Set_Radio_Band must draw in the
      // same order, and nothing before them, for the prediction to hold.
      const int64_t r1 = qx5_rand(), r2 = qx5_rand();
      // The sum is made in 64 bits. With t = 2147483642 and a draw of 10 it is 2147483652, whose
      // remainder by 42 is 6; wrapped to 32 bits it would be negative and give -40, which is no
      // channel.
      const int ch = static_cast<int>((t + r1) % c.span) + c.shift;
      const int ch2 = c.base2 + static_cast<int>((t + r2) % c.span) + c.shift;

      clock_use_fake(kFileTimeEpochUs + static_cast<uint64_t>(t) * 1000000ull);
      // Seeding again rewinds the generator, which the two draws above have moved on.
      qx5_srand(seed);
      inst_->hand_kind = c.hand_kind;
      Set_Radio_Band(inst_, c.mhz);
      EXPECT_EQ(inst_->frequency, c.band);
      EXPECT_EQ(inst_->channel, ch);
      EXPECT_EQ(inst_->channel2, ch2);
      // These limits do not use the predicted channels, so they would still catch a formula that
      // is wrong in the same way on both sides.
      EXPECT_GE(inst_->channel, c.shift);
      EXPECT_LT(inst_->channel, c.shift + c.span);
      EXPECT_GE(inst_->channel2, c.shift + c.base2);
      EXPECT_LT(inst_->channel2, c.shift + c.base2 + c.span);
      EXPECT_STREQ(inst_->set_rf, c.set_rf);
      EXPECT_STREQ(inst_->set_tm, c.set_tm);
      // The line names the pair of channels twice, as "SET_CH 5 15 5 15" does on the fixed band.
      const std::string set_ch = "SET_CH " + std::to_string(ch) + " " + std::to_string(ch2) + " " +
                                 std::to_string(ch) + " " + std::to_string(ch2);
      EXPECT_EQ(std::string(inst_->set_ch), set_ch);
    }
  }
}

TEST_F(RadioBandTest, FreqAndChannelKeywordsRebuildAllLines) {
  inst_->hand_kind = 1;
  EXPECT_EQ(Key("freq", "2400"), 1);
  EXPECT_EQ(inst_->frequency, 2400);
  EXPECT_STREQ(inst_->set_rf, "SET_RF 2400 BLE 10000 100 200");
  // A radio line given after "freq" replaces the one that the band wrote, and the next "freq"
  // overwrites it again. The order of the keywords therefore decides which line is in force.
  EXPECT_EQ(Set_Config_Keyword(inst_, "SET_RF 863 FSK 10000 100 200", "SET_RF", "863", "FSK", "10000"), 1);
  EXPECT_STREQ(inst_->set_rf, "SET_RF 863 FSK 10000 100 200");
  EXPECT_EQ(Key("freq", "863"), 1);
  EXPECT_STREQ(inst_->set_rf, "SET_RF 863 FSK 10000 30 60");
  // The band chooses the channels; the configured value does not survive.
  EXPECT_EQ(Key("channel", "9"), 1);
  EXPECT_EQ(inst_->frequency, 863);
  // "channel" runs the band choice again with the current frequency and hand, so 863 with the left
  // hand brings back 5 and 15 instead of the 9.
  EXPECT_EQ(inst_->channel, 5);
  EXPECT_EQ(inst_->channel2, 15);
  EXPECT_STREQ(inst_->set_ch, "SET_CH 5 15 5 15");
}

}  // namespace
