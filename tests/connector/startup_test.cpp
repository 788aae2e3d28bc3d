// The connector's command line, title and in-process instance vectors as
// tables; the program itself as a subprocess: one connector per title, a
// taken port in either mode, refused options, its help on a terminal and
// off one, console mode against the simulated dongle on a pseudo-terminal,
// and an in-process instance serving its client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device_slots.h"
#include "instances.h"
#include "net.h"
#include "pty.h"
#include "startup.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_sysfs.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/udp_client.h"
#include "window_registry.h"

namespace {

namespace fs = std::filesystem;

struct Option_Case {
  std::vector<std::string> args;
  const char* bind_address;
  const char* title;
  int bind_port;
  int flags;
  int debug;
  int help;
  const char* said = "";  // on standard error
  int refused = 0;
};

TEST(Connector_Options, EveryOptionItsDefaultsAndTheTitle) {
  constexpr int R = kLinkRadio, B = kLinkBle, U = kLinkUsb, C = kRunConsole;
  const Option_Case cases[] = {
      {{}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0},
      {{"/com7"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, U | 7, 0, 0},
      {{"/com12", "/com5"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, U | 5, 0, 0},
      // A COM number that is none is refused, never taken as "any port" or
      // as its low bits ("/usb" is every COM port).
      {{"/com"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /com refused (not a number)\n", 1},
      {{"/com+7"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /com+7 refused (not a number)\n", 1},
      {{"/comX"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /comX refused (not a number)\n", 1},
      {{"/com70000"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /com70000 refused (out of range)\n", 1},
      {{"/radio"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R, 0, 0},
      {{"/ble"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, B, 0, 0},
      {{"/radio", "/ble"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0},
      {{"/usb"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, U, 0, 0},
      {{"/all"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0},
      {{"/usb", "/all"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, U | R | B, 0, 0},
      {{"/all", "/usb"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, U, 0, 0},
      {{"/radio", "/all"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0},
      {{"/console"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, C | R | B, 0, 0},
      {{"/Console", "/USB"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /Console unknown, ignored\nVorta_QX5_connector: option /USB unknown, ignored\n"},
      {{"/addr=192.168.1.20"}, "192.168.1.20", "Vorta_QX5_connector 1401a8c0 53452", 53452, R | B, 0, 0},
      {{"/addr=0.0.0.0"}, "0.0.0.0", "Vorta_QX5_connector 00000000 53452", 53452, R | B, 0, 0},
      // Empty: binds any address; the title carries what the library makes
      // of an empty text.
      {{"/addr="}, "", "Vorta_QX5_connector ffffffff 53452", 53452, R | B, 0, 0},
      {{"/addr=123456789012345678901234"}, "12345678901234567890", "Vorta_QX5_connector ffffffff 53452", 53452,
       R | B, 0, 0},
      {{"/port=60001"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 60001", 60001, R | B, 0, 0},
      {{"/port=0"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 0", 53451, R | B, 0, 0},
      // A port is written in digits: a sign is refused, never read.
      {{"/port=-5"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /port=-5 refused (not a number)\n", 1},
      {{"/port=+5"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /port=+5 refused (not a number)\n", 1},
      {{"/port=abc"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /port=abc refused (not a number)\n", 1},
      {{"/port=60001", "/port=99999"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 60001", 60001, R | B, 0, 0,
       "Vorta_QX5_connector: option /port=99999 refused (out of range)\n", 1},
      {{"/debug=3"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 3, 0},
      {{"/debug=3x"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /debug=3x refused (not a number)\n", 1},
      {{"/?"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 1},
      {{"/help"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 1},
      {{"-h"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 1},
      {{"--help"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 1},
      {{"/HELP"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /HELP unknown, ignored\n"},
      {{"/prc=127.0.0.1:53460", "/BLE=127.0.0.1:53461"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452,
       R | B, 0, 0},
      {{"/prc=127.0.0.1:5346O", "/ble=127.0.0.1"}, "127.0.0.1", "Vorta_QX5_connector 0100007f 53452", 53452, R | B,
       0, 0,
       "Vorta_QX5_connector: option /prc=127.0.0.1:5346O refused (not address:port)\n"
       "Vorta_QX5_connector: option /ble=127.0.0.1 refused (not address:port)\n",
       2},
      // The address is checked where the option is read, as the instance's
      // keywords would check it.
      {{"/prc=999.1.1.1:5000", "/ble=:5000", "/prc=127.0.0.1:+5000"}, "127.0.0.1",
       "Vorta_QX5_connector 0100007f 53452", 53452, R | B, 0, 0,
       "Vorta_QX5_connector: option /prc=999.1.1.1:5000 refused (not a dotted IPv4 address (four numbers 0 to "
       "255))\n"
       "Vorta_QX5_connector: option /ble=:5000 refused (not address:port)\n"
       "Vorta_QX5_connector: option /prc=127.0.0.1:+5000 refused (not address:port)\n",
       3},
  };
  for (const Option_Case& c : cases) {
    std::vector<std::string> all = {"Vorta_QX5_connector"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    debug_level = 0;
    CONNECTOR_OPTIONS o;
    testing::internal::CaptureStderr();
    Parse_Connector_Options(static_cast<int>(argv.size()), argv.data(), &o);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(said, c.said) << what;
    EXPECT_EQ(o.refused, c.refused) << what;
    EXPECT_STREQ(o.bind_address, c.bind_address) << what;
    EXPECT_EQ(o.bind_port, c.bind_port) << what;
    EXPECT_EQ(o.link_flags, c.flags) << what;
    EXPECT_EQ(debug_level.load(), c.debug) << what;
    EXPECT_EQ(o.help, c.help) << what;
    char title[kTitleSize];
    Connector_Title(o, title, sizeof title);
    EXPECT_STREQ(title, c.title) << what;
  }
  debug_level = 0;
}

struct Instance_Case {
  const char* option;
  const char* title_address;
  std::vector<std::string> argv;  // empty: no instance
};

TEST(Connector_Instances, TheGeneratedArgumentVectors) {
  const std::vector<std::string> prc = {"",
                                        "/caddr=127.0.0.1",
                                        "/cport=53460",
                                        "/saddr=127.0.0.1",
                                        "/sport=53452",
                                        "/daemon=1",
                                        "/exit_enable=0",
                                        "/save_calibration=1",
                                        "/calibration_path=config_data/"};
  std::vector<std::string> ble = prc;
  ble[2] = "/cport=53450";
  ble.push_back("/ble");
  std::vector<std::string> any = prc;
  any[3] = "/saddr=127.0.0.1";
  std::vector<std::string> lan = prc;
  lan[1] = "/caddr=10.0.0.7";
  lan[3] = "/saddr=192.168.1.20";
  const Instance_Case cases[] = {
      {"/prc=127.0.0.1:53460", "127.0.0.1", prc},
      {"/PRC=127.0.0.1:53460", "127.0.0.1", prc},
      {"/ble=127.0.0.1:53450", "127.0.0.1", ble},
      {"/Ble=127.0.0.1:53450", "127.0.0.1", ble},
      {"/prc=127.0.0.1:53460", "0.0.0.0", any},
      {"/prc=10.0.0.7:53460", "192.168.1.20", lan},
      {"/prc=127.0.0.1", "127.0.0.1", {}},
      {"/prc=:53460", "127.0.0.1", {}},
      {"/prc=", "127.0.0.1", {}},
      {"/prc=127.0.0.1:0", "127.0.0.1", {}},
      {"/prc=127.0.0.1:x", "127.0.0.1", {}},
      {"/prc=999.1.1.1:53460", "127.0.0.1", {}},
      {"/prc127.0.0.1:53460", "127.0.0.1", {}},
      {"/ble", "127.0.0.1", {}},
      {"/port=53460", "127.0.0.1", {}},
  };
  for (const Instance_Case& c : cases) {
    PROCESSING_ARGS a;
    const int built = Build_Processing_Args(c.option, c.title_address, 53452, &a);
    EXPECT_EQ(built, c.argv.empty() ? 0 : 1) << c.option;
    if (!built) continue;
    ASSERT_EQ(a.argc, static_cast<int>(c.argv.size())) << c.option;
    for (int i = 0; i < kProcessingArgs; ++i) {
      EXPECT_EQ(a.argv[i], i < a.argc ? c.argv[static_cast<size_t>(i)] : std::string()) << c.option << " " << i;
    }
  }
  // The text after the prefix is cut to 49 characters before it is split:
  // the "x" behind them is not read.
  PROCESSING_ARGS a;
  const std::string text = "127.0.0.1:" + std::string(34, '0') + "12345";
  ASSERT_EQ(text.size(), 49u);
  EXPECT_EQ(Build_Processing_Args(("/prc=" + text + "x").c_str(), "127.0.0.1", 1, &a), 1);
  EXPECT_STREQ(a.argv[2], "/cport=12345");
}

// The program as a subprocess, without a desktop, its window in a folder
// of the test's own.
class Connector_Program : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("QX5_WINDOW_DIR", (temp_.path / "windows").c_str(), 1);
    fs::create_directories(temp_.path / "windows");
    fs::permissions(temp_.path / "windows", fs::perms::owner_all);
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
  }
  std::string Title(int port) const { return "Vorta_QX5_connector 0100007f " + std::to_string(port); }
  // Lines of its output until one equals want; whether it came.
  static bool Await_Line(Child_Process& p, const std::string& want, std::string* seen, int limit_ms = 10000) {
    const uint64_t end = Deadline_Ms(limit_ms);
    while (monotonic_us() < end) {
      const std::string line = p.Read_Line(Ms_Until(end));
      *seen += line + "\n";
      if (line == want) return true;
    }
    return false;
  }
  // Everything it wrote, once it has ended.
  static std::string Read_Rest(Child_Process& p) {
    std::string s;
    char buf[4096];
    for (;;) {
      pollfd f{p.out, POLLIN, 0};
      if (poll(&f, 1, 5000) <= 0) break;
      const ssize_t n = read(p.out, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }
  // The line that says another program holds the port for a kind of socket.
  std::string Taken(const char* kind) const {
    return std::string("can't bind in ") + kind + " sock (-1) on 127.0.0.1:" + std::to_string(port_) +
           ": Address already in use";
  }
  // No USB bus, no radio: only a COM port number no system has.
  std::vector<std::string> Quiet(int port) const { return {"/usb", "/com65000", "/port=" + std::to_string(port)}; }
  TempDir temp_{"qx5_connector_program"};
  int port_ = 0;
};

TEST_F(Connector_Program, ASecondConnectorWithTheSameTitleEndsWithZero) {
  Child_Process first;
  ASSERT_TRUE(first.Start(CONNECTOR_PROGRAM, Quiet(port_)));
  const std::string title = Title(port_);
  ASSERT_TRUE(Eventually([&] { return window_find(kConnectorClass, title.c_str(), nullptr, 0) == 1; }, 10000));

  std::vector<std::string> args = Quiet(port_);
  args.push_back("/debug=1");
  Child_Process second;
  ASSERT_TRUE(second.Start(CONNECTOR_PROGRAM, args, {}, true));
  std::string seen;
  // The first one holds the port: the second binds nothing (no UDP port is
  // shared), says so, finds the first one's window and starts nothing.
  EXPECT_TRUE(Await_Line(second, Taken("UDP"), &seen)) << seen;
  EXPECT_TRUE(Await_Line(second, "Can't open UDP socket", &seen)) << seen;
  EXPECT_TRUE(Await_Line(second, "Vorta_QX5_connector: " + title + " runs already", &seen)) << seen;
  EXPECT_EQ(second.Wait_Exit(10000), 0);
  EXPECT_EQ(seen.find("start processing"), std::string::npos) << seen;
  EXPECT_EQ(first.Wait_Exit(0), -1) << "the first one ended";

  // Another port is another title: that one stays.
  const int other = Free_Port();
  Child_Process third;
  ASSERT_TRUE(third.Start(CONNECTOR_PROGRAM, Quiet(other)));
  const std::string third_title = Title(other);
  EXPECT_TRUE(
      Eventually([&] { return window_find(kConnectorClass, third_title.c_str(), nullptr, 0) == 1; }, 10000));
  EXPECT_EQ(third.Wait_Exit(0), -1);
}

TEST_F(Connector_Program, ADisplayThatCannotBeOpenedLeavesItServingWithoutTheTray) {
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X999")) << "a display :999 runs here";
  setenv("DISPLAY", ":999", 1);
  const std::string log = (temp_.path / "connector.log").string();
  Logged_Child connector(CONNECTOR_PROGRAM, Quiet(port_), log);
  unsetenv("DISPLAY");
  ASSERT_TRUE(connector.started());
  const std::string said = "Vorta_QX5_connector: the display cannot be opened, running without the tray icon";
  EXPECT_TRUE(Eventually([&] { return Read_Text(log).find(said) != std::string::npos; }, 20000)) << Read_Text(log);
  Test_Udp_Client udp(port_);
  udp.Send("{\"type\":\"adapters\",\"seq\":6}");
  EXPECT_NE(udp.Receive(5000).find("\"seq\":6"), std::string::npos);
  // Still there: its window is held by a live process.
  const std::string title = Title(port_);
  EXPECT_EQ(window_find(kConnectorClass, title.c_str(), nullptr, 0), 1) << Read_Text(log);
}

// Another program holds the port for one kind of socket: in console mode
// and in tray mode without a display, at log level 0 too, the connector
// names the socket, the address, the port and the reason, and ends with
// status 1 without starting anything (no discovery, no window, no instance).
TEST_F(Connector_Program, ATakenPortEndsTheConnectorInEitherModeAndIsNamed) {
  struct Case {
    int held_type;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {kSockUdp, {Taken("UDP"), "Can't open UDP socket"}},
      {kSockTcp, {Taken("TCP"), "Can't open TCP socket"}},
  };
  const std::string title = Title(port_);
  for (const Case& c : cases) {
    for (const char* mode : {"/console", "/radio"}) {
      SCOPED_TRACE(mode);
      int held = net_socket(c.held_type);
      ASSERT_EQ(net_bind(held, net_loopback(), port_), 0);
      if (c.held_type == kSockTcp) {
        ASSERT_EQ(net_listen(held, 1), 0);
      }
      std::vector<std::string> args = Quiet(port_);
      args.push_back(mode);
      Child_Process connector;
      ASSERT_TRUE(connector.Start(CONNECTOR_PROGRAM, args, {}, true));
      std::string seen;
      for (const std::string& line : c.lines) EXPECT_TRUE(Await_Line(connector, line, &seen)) << seen;
      EXPECT_EQ(connector.Wait_Exit(10000), 1) << seen;
      seen += connector.Read_Line(1000);
      EXPECT_EQ(seen.find("start BLE discovery"), std::string::npos) << seen;
      EXPECT_EQ(seen.find("start processing"), std::string::npos) << seen;
      EXPECT_EQ(seen.find("without the tray icon"), std::string::npos) << seen;
      EXPECT_EQ(window_find(kConnectorClass, title.c_str(), nullptr, 0), 0);
      EXPECT_EQ(net_local_port(held), port_);
      net_close(&held);
    }
  }
}

// A refused option ends the connector with status 2, the refusal and the
// help on standard error, before it binds a socket, registers a window or
// starts an instance: the instance its "/prc=" names would first send the
// exit messages to the client port there. Its service port is held here
// all along (a port merely found free can be taken by anyone meanwhile): a
// connector that tried to bind it would say so and end with status 1.
TEST_F(Connector_Program, ARefusedOptionEndsItBeforeAnythingStarts) {
  const int client_port = Free_Port();
  ASSERT_GT(client_port, 0);
  int older = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(older, net_loopback(), client_port), 0);
  int service = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(service, net_loopback(), 0), 0);
  const int port = net_local_port(service);
  const std::string prc = "/prc=127.0.0.1:" + std::to_string(client_port);
  const std::string help = std::string(kConnectorBanner) + kConnectorHelp;
  const struct {
    const char* bad;
    const char* why;
  } cases[] = {{"/port=abc", "not a number"},
               {"/port=99999", "out of range"},
               {"/port=+5", "not a number"},
               {"/debug=x", "not a number"},
               {"/com7x", "not a number"},
               {"/com", "not a number"},
               {"/prc=999.1.1.1:5000", "not a dotted IPv4 address (four numbers 0 to 255)"}};
  for (const auto& [bad, why] : cases) {
    SCOPED_TRACE(bad);
    std::vector<std::string> args = Quiet(port);
    args.push_back(prc);
    args.push_back(bad);
    Child_Process connector;
    ASSERT_TRUE(connector.Start(CONNECTOR_PROGRAM, args, {}, true));
    EXPECT_EQ(connector.Wait_Exit(10000), 2);
    EXPECT_EQ(Read_Rest(connector), std::string("Vorta_QX5_connector: option ") + bad + " refused (" + why + ")\n" + help);
    EXPECT_EQ(window_find(kConnectorClass, Title(port).c_str(), nullptr, 0), 0);
  }
  char buf[64];
  EXPECT_EQ(net_recv_now(older, buf, sizeof buf), kNetNothingYet) << "the exit messages went out";
  EXPECT_EQ(net_recv_now(service, buf, sizeof buf), kNetNothingYet);
  net_close(&older);
  net_close(&service);
}

// The help waits for a key only where one can be pressed: on a terminal it
// says "Press any key..." and ends at the first key (no Enter); from a pipe
// it says nothing of the kind and ends at once. Status 0 either way.
TEST_F(Connector_Program, HelpWaitsForAKeyOnlyOnATerminal) {
  const std::string help = std::string(kConnectorBanner) + kConnectorHelp;
  int no_input[2];
  ASSERT_EQ(pipe(no_input), 0);
  close(no_input[1]);
  Child_Output from_pipe;
  from_pipe.in_fd = no_input[0];
  Child_Process piped;
  ASSERT_TRUE(piped.Start(CONNECTOR_PROGRAM, {"--help"}, from_pipe));
  close(no_input[0]);
  EXPECT_EQ(piped.Wait_Exit(10000), 0);
  EXPECT_EQ(Read_Rest(piped), help);

  int master = -1;
  char slave_path[128];
  ASSERT_EQ(pty_open(&master, slave_path, sizeof slave_path), 0);
  const int slave = open(slave_path, O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  Child_Output from_terminal;
  from_terminal.in_fd = slave;
  Child_Process typed;
  ASSERT_TRUE(typed.Start(CONNECTOR_PROGRAM, {"/?"}, from_terminal));
  close(slave);
  std::string seen;
  EXPECT_TRUE(Await_Line(typed, "Press any key...", &seen)) << seen;
  EXPECT_EQ(typed.Wait_Exit(300), -1) << "it ended without a key";
  ASSERT_EQ(write(master, "q", 1), 1);
  EXPECT_EQ(typed.Wait_Exit(10000), 0);
  pty_close(&master);
}

TEST_F(Connector_Program, ATcpSocketThatCannotListenEndsTheConnector) {
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan ? asan : "";
  // The sanitizer's runtime would refuse a library loaded before it.
  setenv("ASAN_OPTIONS", (saved_asan + ":verify_asan_link_order=0").c_str(), 1);
  setenv("LD_PRELOAD", LISTEN_FAILS_LIB, 1);
  for (const char* mode : {"/console", "/debug=1"}) {
    std::vector<std::string> args = Quiet(port_);
    args.push_back(mode);
    Child_Process connector;
    ASSERT_TRUE(connector.Start(CONNECTOR_PROGRAM, args, {}, true)) << mode;
    std::string seen;
    const std::string line =
        "Can't listen socket on 127.0.0.1:" + std::to_string(port_) + ": Address already in use";
    EXPECT_TRUE(Await_Line(connector, line, &seen)) << mode << seen;
    EXPECT_EQ(connector.Wait_Exit(10000), 1) << mode << seen;
    EXPECT_EQ(seen.find("start BLE discovery"), std::string::npos) << mode << seen;
  }
  unsetenv("LD_PRELOAD");
  if (asan) {
    setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

TEST_F(Connector_Program, ConsoleModeFindsTheDongleOnAPseudoTerminalAndAScanListsTheGloves) {
  // The dongle's USB serial device in a fake sysfs tree; its device name
  // leads to the simulated dongle's pseudo-terminal.
  const fs::path sys = temp_.path / "sys";
  const fs::path dev = temp_.path / "dev";
  fs::create_directories(dev);
  Sysfs_Acm(sys, sys / "devices/pci0000:00/usb1/1-1", "319e", "0301", "0100", nullptr, "ttyACM0");
  Child_Process dongle;
  ASSERT_TRUE(dongle.Start(GLOVE_SIM_PROGRAM, {"dongle", "--link", (dev / "ttyACM0").string(), "--gloves", "2"}));
  ASSERT_EQ(dongle.Read_Line(10000), "glove_sim dongle ready " + (dev / "ttyACM0").string());

  setenv("QX5_SYSFS_ROOT", sys.c_str(), 1);
  setenv("QX5_DEV_DIR", dev.c_str(), 1);
  Child_Process connector;
  ASSERT_TRUE(connector.Start(CONNECTOR_PROGRAM, {"/console", "/usb", "/port=" + std::to_string(port_)}));
  unsetenv("QX5_SYSFS_ROOT");
  unsetenv("QX5_DEV_DIR");
  std::string seen;
  ASSERT_TRUE(Await_Line(connector, "bind UDP sock 127.0.0.1 : " + std::to_string(port_) + " (0)", &seen)) << seen;

  Test_Udp_Client udp(port_);
  std::string answer;
  const uint64_t end = Deadline_Ms(20000);
  while (monotonic_us() < end && answer.find("\"type\":\"answer\"") == std::string::npos) {
    udp.Send("{\"type\":\"scan\",\"seq\":5,\"timeout\":200}");
    answer = udp.Receive(5000);
    if (answer.find("\"type\":\"answer\"") == std::string::npos) real_sleep_ms(200);
  }
  EXPECT_EQ(answer.rfind("{\"type\":\"answer\",\"seq\":5,\"data\":[", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"src\":\"c0:ff:ee:00:00:10\",\"device\":\"QX5\",\"name\":\"QX5_R0\""), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\"src\":\"c0:ff:ee:00:00:11\",\"device\":\"QX5\",\"name\":\"QX5_L1\""), std::string::npos)
      << answer;
  // The adapter list names the slot's device.
  udp.Send("{\"type\":\"adapters\",\"seq\":6}");
  const std::string adapters = udp.Receive(5000);
  EXPECT_NE(adapters.find("\"seq\":6"), std::string::npos) << adapters;
}

TEST_F(Connector_Program, AnInProcessInstanceEchoesItsVectorAndServesItsClients) {
  const int client_port = Free_Port();
  std::vector<std::string> args = Quiet(port_);
  args.push_back("/debug=1");
  args.push_back("/prc=127.0.0.1:" + std::to_string(client_port));
  Child_Process p;
  ASSERT_TRUE(p.Start(CONNECTOR_PROGRAM, args));
  const std::vector<std::string> echo = {"start p0 = ",
                                         "start p1 = /caddr=127.0.0.1",
                                         "start p2 = /cport=" + std::to_string(client_port),
                                         "start p3 = /saddr=127.0.0.1",
                                         "start p4 = /sport=" + std::to_string(port_),
                                         "start p5 = /daemon=1",
                                         "start p6 = /exit_enable=0",
                                         "start p7 = /save_calibration=1",
                                         "start p8 = /calibration_path=config_data/",
                                         "Vorta QX5 processing Version 1.51 27-May-2024"};
  std::string seen;
  for (const std::string& line : echo) ASSERT_TRUE(Await_Line(p, line, &seen)) << line << "\n" << seen;
  EXPECT_EQ(seen.find("start p9"), std::string::npos);

  // Without a glove address the instance sends no state; it answers an
  // adapter list by asking this connector through its service ("busy" only
  // while its link to the connector is still being made).
  Test_Udp_Client client(client_port);
  const auto answers = [&client] {
    const uint64_t end = Deadline_Ms(15000);
    std::string last;
    while (monotonic_us() < end) {
      client.Send("{\"type\":\"adapters\"}");
      const std::string a = client.Receive(500);
      if (!a.empty()) last = a;
      if (a.find("adapters_list") != std::string::npos) return a;
    }
    return last;
  };
  EXPECT_EQ(answers(), "{\"type\":\"adapters_list\",\"seq\":-1,\"data\":[]}")
      << "the instance does not reach its connector";
  // A client's exit command does not end the connector (daemon 1).
  client.Send("{\"type\":\"exit\"}");
  EXPECT_FALSE(answers().empty());
  EXPECT_EQ(p.Wait_Exit(0), -1);
}

}  // namespace
