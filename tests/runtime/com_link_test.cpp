// Link mode 2 end to end: an instance runs Run_Processing on a thread of the
// test, its COM link opens a real pseudo-terminal, and the simulated glove
// (in this process, or the glove_sim program) stands on the other side. A
// UDP client on the loopback address talks to the instance as any client
// would. Plus the port search over a fake sysfs tree, the port opening and
// the line reader on a real pseudo-terminal.
#include "com_link.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "config.h"
#include "glove_device.h"
#include "glove_sim.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "pipeline.h"
#include "pty.h"
#include "run.h"
#include "serial.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_sysfs.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/pty_io.h"
#include "support/test_instance.h"
#include "support/text_scan.h"
#include "support/udp_client.h"
#include "text.h"
#include "wired_device.h"

using namespace glove_sim;

namespace fs = std::filesystem;

namespace {


// Frames the frame codec handed to the pipeline with finger samples in them,
// in this process. In link mode 2 every received record reaches the pipeline,
// scan responses and acknowledgements too; only the glove's data carries
// finger samples.
std::atomic<int> g_frames_with_fingers{0};
void Count_Frame(MOTION_DATA*, const SENSOR_FRAME* f, int) {
  if (f->finger_count[0] != 0) g_frames_with_fingers++;
}

// A UDP client of the instance on the loopback address.
struct UdpClient : Test_Udp_Client {
  using Test_Udp_Client::Test_Udp_Client;
  // Sends "connect" until a state message comes. The first state message, or empty.
  std::string Connect() const { return Await_State("{\"type\":\"connect\"}", 5000, 300); }
};

// The simulated glove's wired USB device in this process, on the master side
// of a pseudo-terminal whose slave a symbolic link names (as the glove_sim
// program does). Unplug closes the master: the port hangs up.
class SimGlove {
 public:
  explicit SimGlove(const std::string& link, double rate_hz = 100) : link_(link) {
    if (pty_open(&master_, slave_, sizeof slave_) != 0) return;
    pty_set_nonblocking(master_);
    if (pty_link(slave_, link_.c_str()) != 0) return;
    GLOVE_CONFIG gc;  // a right hand
    glove_sim_init(&sim_, gc, nullptr);
    glove_device_init(&glove_, &sim_);
    WIRED_CONFIG wc;
    wc.rate_hz = rate_hz;
    wired_device_init(&wired_, &glove_, wc, microtime());
    pump_ = std::thread([this] { Pump(); });
  }
  ~SimGlove() {
    Unplug();
    pty_unlink(slave_, link_.c_str());
  }
  bool ok() const { return pump_.joinable(); }
  const char* slave() const { return slave_; }

  // Like a real unplug, the device's path goes before the device: a path
  // left naming a freed pseudo-terminal would lead the instance's reopening
  // into whichever device gets that number next (another test's).
  void Unplug() {
    quit_ = true;
    if (pump_.joinable()) pump_.join();
    pty_unlink(slave_, link_.c_str());
    pty_close(&master_);
  }

  std::vector<VIBRATION> Vibrations() {
    std::lock_guard<std::mutex> g(mu_);
    return glove_.vibrations;
  }
  size_t Records() {
    std::lock_guard<std::mutex> g(mu_);
    return glove_.received.size();
  }
  bool Host_Open() {
    std::lock_guard<std::mutex> g(mu_);
    return !host_gone_;
  }
  uint32_t Version(int m) {
    std::lock_guard<std::mutex> g(mu_);
    return glove_.module[m].version;
  }
  int Battery() {
    std::lock_guard<std::mutex> g(mu_);
    uint16_t v_b = 0, v_p = 0;
    return glove_battery(&sim_, 0, &v_b, &v_p);
  }

 private:
  void Pump() {
    while (!quit_) {
      bool gone;
      {
        std::lock_guard<std::mutex> g(mu_);
        wired_device_tick(&wired_, microtime());
        wired_device_serve_fd(&wired_, master_, 2, &host_gone_);
        gone = host_gone_;
      }
      // Nobody has the port open: the master reports the hang-up at once.
      if (gone) real_sleep_ms(1);
    }
  }

  std::string link_;
  int master_ = -1;
  char slave_[128] = {};
  GLOVE_SIM sim_;
  GLOVE_DEVICE glove_;
  WIRED_DEVICE wired_;
  std::mutex mu_;
  bool host_gone_ = true;
  std::atomic<bool> quit_{false};
  std::thread pump_;
};

// The glove_sim program as a subprocess: "glove_sim wired --link PATH".
struct GloveProgram : Child_Process {
  bool Start(const std::string& link) {
    return Child_Process::Start(GLOVE_SIM_PROGRAM, {"wired", "--link", link}) &&
           Read_Line(5000) == "glove_sim ready " + link;
  }
};

// One instance in link mode 2 whose Run_Processing runs on a thread of the
// test, its log in a temporary file.
class ComInstance : public Test_Instance {
 public:
  ComInstance(int port, const std::string& com, int daemon, int debug = 1)
      : Test_Instance({"com_link_test", "/caddr=127.0.0.1", "/cport=" + std::to_string(port),
                       "/name=test", "/com=" + com, "/daemon=" + std::to_string(daemon), "/right",
                       "/debug=" + std::to_string(debug)}) {}
};

std::string Hex8(uint32_t v) {
  char t[16];
  format_text(t, sizeof t, "%08x", v);
  return t;
}

class ComLink : public testing::Test {
 protected:
  void SetUp() override {
    Set_Frame_Observer(Count_Frame);
    ASSERT_FALSE(dir_.path.empty());
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { Set_Frame_Observer(nullptr); }
  std::string Link() const { return (dir_.path / "glove").string(); }

  TempDir dir_{"qx5_com_link"};
  int port_ = -1;
};

// ---------------------------------------------------------------------------
// A glove on the port
// ---------------------------------------------------------------------------

TEST_F(ComLink, StreamsFramesReportsStateAndCarriesVibration) {
  SimGlove glove(Link());
  ASSERT_TRUE(glove.ok());
  ComInstance in(port_, Link(), 1);
  ASSERT_TRUE(in.loaded());
  in.Start();
  UdpClient client(port_);

  // Nothing is opened before a client asks for the connection.
  real_sleep_ms(300);
  EXPECT_EQ(in.Com_Handle(), -1);

  ASSERT_FALSE(client.Connect().empty());
  // The glove's modules answer the scan, the battery record arrives and the
  // frames are counted.
  const std::string state = client.State_Until([](const std::string& m) {
    return Json_Int(m, "frames_rx") > 0 && Json_Int(m, "frames_tx") > 0 &&
           Json_Int(m, "battery") >= 0 && m.find("\"hw_info\":\"00000000") == std::string::npos;
  });
  ASSERT_FALSE(state.empty()) << in.Log();
  EXPECT_NE(state.find("\"mode\":2"), std::string::npos) << state;
  EXPECT_NE(state.find("\"glove\":\"rh\""), std::string::npos) << state;
  EXPECT_EQ(Json_Int(state, "battery"), glove.Battery()) << state;
  std::string hw;
  for (int m = 0; m < kModules; ++m) hw += Hex8(glove.Version(m)) + " ";
  EXPECT_NE(state.find("\"hw_info\":\"" + hw + "\""), std::string::npos) << state << "\n" << hw;
  // One send every 50 ms at most.
  EXPECT_LE(Json_Int(state, "frames_tx"), 21) << state;

  // Decoded frames, the finger sensors among them, reach the pipeline.
  EXPECT_TRUE(Eventually([] { return g_frames_with_fingers.load() > 20; })) << in.Log();
  EXPECT_TRUE(in.Locked([](INSTANCE_DATA* i) { return i->phase == 3 && i->connect_state == 2; }));

  // A vibration for the index finger reaches the glove's finger module as an
  // actuator program.
  client.Send(
      "{\"dst\":\"\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":0,\"code\":\"40\"}}");
  std::vector<VIBRATION> v;
  ASSERT_TRUE(Eventually([&] {
    v = glove.Vibrations();
    return !v.empty();
  }));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].module, 1);
  EXPECT_EQ(glove_actuator_finger(2, v[0].actuator), 1);
  ASSERT_FALSE(v[0].pattern.empty());
  EXPECT_EQ(v[0].pattern[0], 40);

  ASSERT_TRUE(in.Stop()) << in.Log();
  EXPECT_TRUE(Eventually([&] { return !glove.Host_Open(); }));
  EXPECT_NE(in.Log().find("Start COM thread (hand 1)\n"), std::string::npos);
}

TEST_F(ComLink, PollsOnlyWhileAClientWasActiveWithinAMinute) {
  SimGlove glove(Link());
  ASSERT_TRUE(glove.ok());
  ComInstance in(port_, Link(), 1);
  in.Start();
  UdpClient client(port_);
  ASSERT_FALSE(client.Connect().empty());
  ASSERT_TRUE(Eventually([&] { return glove.Records() > 10; }));

  // The last client message a minute and a second ago: polling stops, the
  // port stays open.
  // Records already on their way may still come, however late a loaded
  // machine delivers them; polling has stopped once 400 ms pass without
  // one, which never happens while it goes on (a record every few ms).
  in.Locked([](INSTANCE_DATA* i) { return i->last_client_time = wall_seconds() - 61; });
  size_t quiet = 0;
  EXPECT_TRUE(Eventually([&] {
    const size_t before = glove.Records();
    real_sleep_ms(400);
    quiet = glove.Records();
    return quiet == before;
  }, 10000)) << glove.Records() << " records";
  EXPECT_GE(in.Com_Handle(), 0);

  // Any client message brings it back.
  client.Send("{\"type\":\"position\"}");
  EXPECT_TRUE(Eventually([&] { return glove.Records() > quiet + 5; }));
  ASSERT_TRUE(in.Stop());
}

// ---------------------------------------------------------------------------
// The same bodies against the glove in this process and the glove_sim program
// ---------------------------------------------------------------------------

enum class GloveKind { kInProcess, kProgram };

// A glove on the link's path: the simulated device in this process, or the
// glove_sim program. Unplug takes the device and its path away (the master
// closed, or the program killed); Plug puts a
// new one on the same path. Unplugged devices are kept until the end, so
// that none removes a later one's path.
class PluggedGlove {
 public:
  PluggedGlove(GloveKind kind, std::string link) : kind_(kind), link_(std::move(link)) {}
  bool Plug() {
    if (kind_ == GloveKind::kInProcess) {
      sims_.push_back(std::make_unique<SimGlove>(link_));
      return sims_.back()->ok();
    }
    programs_.push_back(std::make_unique<GloveProgram>());
    return programs_.back()->Start(link_);
  }
  void Unplug() {
    if (!sims_.empty()) sims_.back()->Unplug();
    if (!programs_.empty()) {
      unlink(link_.c_str());  // the killed program cannot take its path away
      programs_.back()->Kill();
    }
  }
  // Whether the device no longer sees the port open; for the program,
  // which does not tell, always true.
  bool Host_Closed() { return sims_.empty() || !sims_.back()->Host_Open(); }

 private:
  GloveKind kind_;
  std::string link_;
  std::vector<std::unique_ptr<SimGlove>> sims_;
  std::vector<std::unique_ptr<GloveProgram>> programs_;
};

// The glove on the path, an instance in link mode 2 and a client of it.
struct ComRig {
  PluggedGlove glove;
  ComInstance in;
  UdpClient client;
  ComRig(GloveKind kind, const std::string& link, int port, int daemon)
      : glove(kind, link), in(port, link, daemon), client(port) {}
  // Plugs the glove, starts the instance and asks for the connection; true
  // once a state message came.
  bool Connect() {
    if (!glove.Plug()) return false;
    in.Start();
    return !client.Connect().empty();
  }
};

class ComLinkBoth : public ComLink, public testing::WithParamInterface<GloveKind> {};

INSTANTIATE_TEST_SUITE_P(Glove, ComLinkBoth, testing::Values(GloveKind::kInProcess, GloveKind::kProgram),
                         [](const testing::TestParamInfo<GloveKind>& i) {
                           return i.param == GloveKind::kInProcess ? std::string("InProcess")
                                                                   : std::string("Program");
                         });

TEST_P(ComLinkBoth, StreamsAndReportsTheGlove) {
  ComRig rig(GetParam(), Link(), port_, 1);
  ASSERT_TRUE(rig.Connect());
  ComInstance& in = rig.in;
  PluggedGlove& glove = rig.glove;
  UdpClient& client = rig.client;
  const std::string state = client.State_Until([](const std::string& m) {
    return Json_Int(m, "frames_rx") > 0 && Json_Int(m, "frames_tx") > 0 && Json_Int(m, "battery") >= 0 &&
           m.find("\"hw_info\":\"00000000") == std::string::npos;
  });
  ASSERT_FALSE(state.empty()) << in.Log();
  EXPECT_NE(state.find("\"mode\":2"), std::string::npos) << state;
  EXPECT_TRUE(Eventually([] { return g_frames_with_fingers.load() > 20; })) << in.Log();
  EXPECT_NE(in.Log().find("COM port " + Link() + " open\n"), std::string::npos) << in.Log();
  ASSERT_TRUE(in.Stop()) << in.Log();
  EXPECT_TRUE(Eventually([&] { return glove.Host_Closed(); }));
}

TEST_P(ComLinkBoth, DisconnectClosesThePortAndConnectOpensItAgain) {
  ComRig rig(GetParam(), Link(), port_, 1);
  ASSERT_TRUE(rig.Connect());
  ComInstance& in = rig.in;
  PluggedGlove& glove = rig.glove;
  UdpClient& client = rig.client;
  ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0 && g_frames_with_fingers.load() > 10; }));

  client.Send("{\"type\":\"disconnect\"}");
  ASSERT_TRUE(Eventually([&] { return in.Com_Handle() == -1; }));
  EXPECT_TRUE(Eventually([&] { return glove.Host_Closed(); }));
  // The port was closed once: a descriptor opened now (most likely under the
  // port's old number) is not closed under us by a late second close.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  real_sleep_ms(300);
  EXPECT_NE(fcntl(probe, F_GETFD), -1);
  close(probe);
  // The session starts again from the module scan at the next connection.
  EXPECT_TRUE(in.Locked([](INSTANCE_DATA* i) {
    return i->phase == 0 && i->wired_devices == 3 && i->connect_request == 0;
  }));

  const int before = g_frames_with_fingers.load();
  client.Send("{\"type\":\"connect\"}");
  ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0; }));
  EXPECT_TRUE(Eventually([&] { return g_frames_with_fingers.load() > before + 10; }));
  ASSERT_TRUE(in.Stop());
}

// The device is unplugged and a new one comes up on the same path, with
// daemon value 0 and 1 alike: the connection stays wanted, the state goes
// on without the glove's values, the dead port is said once in the log, and
// the link opens the new device, scans and configures it and streams again.
TEST_P(ComLinkBoth, UnplugKeepsTheConnectionAndReopensTheNewDevice) {
  for (int daemon : {0, 1}) {
    SCOPED_TRACE("daemon " + std::to_string(daemon));
    ComRig rig(GetParam(), Link(), port_, daemon);
    ASSERT_TRUE(rig.Connect());
    ComInstance& in = rig.in;
    PluggedGlove& glove = rig.glove;
    UdpClient& client = rig.client;
    ASSERT_FALSE(client.State_Until([](const std::string& m) {
                   return Json_Int(m, "frames_rx") > 0 && Json_Int(m, "battery") >= 0;
                 }).empty())
        << in.Log();

    glove.Unplug();
    ASSERT_TRUE(Eventually([&] { return in.Com_Handle() == -1; })) << in.Log();
    EXPECT_TRUE(in.Locked([](INSTANCE_DATA* i) { return i->phase == 0 && i->connect_request == 1; }));
    // The state goes on, without the glove's battery and frames.
    const std::string gone = client.State_Until([](const std::string& m) {
      return m.find("\"battery\"") == std::string::npos && Json_Int(m, "frames_rx") == 0;
    });
    EXPECT_FALSE(gone.empty()) << in.Log();
    // Several attempts to open the dead path (one a second), one log line.
    const std::string cant = "Can't open COM port " + Link() + ": ";
    ASSERT_TRUE(Eventually([&] { return Count(in.Log(), cant) == 1; }, 5000)) << in.Log();
    real_sleep_ms(2500);
    EXPECT_EQ(Count(in.Log(), cant), 1u) << in.Log();
    EXPECT_NE(in.Log().find("the device went away"), std::string::npos) << in.Log();

    ASSERT_TRUE(glove.Plug());
    ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0; })) << in.Log();
    // The new glove is scanned and configured again before it streams.
    const int before = g_frames_with_fingers.load();
    EXPECT_TRUE(Eventually([&] { return g_frames_with_fingers.load() > before + 20; })) << in.Log();
    EXPECT_TRUE(in.Locked([](INSTANCE_DATA* i) { return i->phase == 3; })) << in.Log();
    const std::string log = in.Log();
    EXPECT_EQ(Count(log, "COM port " + Link() + " open\n"), 2u) << log;
    EXPECT_GE(Count(log, "Scan resp"), 8u) << log;  // four modules, at each connection
    ASSERT_TRUE(in.Stop());
  }
}

// ---------------------------------------------------------------------------
// The block framing on the port, against a scripted device
// ---------------------------------------------------------------------------

// A scan response block of a module: tag 5, version word, identifier.
std::string Scan_Block(int address, uint32_t version, uint64_t id) {
  std::string b = "BRX " + std::to_string(address) + " 13\r";
  b += '\x05';
  for (int i = 0; i < 4; ++i) b += static_cast<char>((version >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) b += static_cast<char>((id >> (8 * i)) & 0xff);
  return b;
}

// Reads and drops what the link wrote to the device.
void Drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

TEST_F(ComLink, ReadsBlocksDropsIncompleteOnesAndSkipsOtherLines) {
  int master = -1;
  char slave[128];
  ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);
  pty_set_nonblocking(master);
  // Debug 8 logs each line read and each read's end, so the test sees when
  // the port time-out ended a block.
  ComInstance in(port_, slave, 1, 8);
  in.Start();
  UdpClient client(port_);
  ASSERT_FALSE(client.Connect().empty());
  ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0; }));
  Drain(master);

  // A block whose last byte never comes is dropped (it would be module 1's
  // scan response), and the reader starts over with the next line.
  std::string cut = Scan_Block(2, 0x00060103, 0x1111);
  Write_All(master, cut.substr(0, cut.size() - 1));
  ASSERT_TRUE(Eventually([&] {
    const std::string log = in.Log();
    const size_t at = log.find("read BRX 2 13\n");
    return at != std::string::npos && log.find("recv (0)", at) != std::string::npos;
  })) << in.Log();
  Drain(master);
  // Lines that are no block; a count beyond the record buffer (nothing of
  // what follows is taken for it); a count of 0; a count the record cannot
  // hold, whose bytes are read and dropped; then good blocks.
  Write_All(master, "\r\nOK\r\nhello\r\nBRX 1 5000\r\nBRX 1 0\r");
  Write_All(master, "BRX 1 300\r" + std::string(300, '\x05'));
  Write_All(master, Scan_Block(0, 0x00030104, 0xC0FFEE0000000003ull));
  Write_All(master, "BRX 1 5\rab");  // cut: "ab" and 3 bytes of the next line
  Write_All(master, Scan_Block(1, 0x00030105, 0xC0FFEE0000000002ull));
  ASSERT_TRUE(Eventually([&] {
    Drain(master);
    return in.Locked([](INSTANCE_DATA* i) { return i->hw_info[3] == 0x00030104; });
  })) << in.Log();
  EXPECT_TRUE(in.Locked([](INSTANCE_DATA* i) {
    return i->module_id[3] == 0xC0FFEE0000000003ull && i->hw_info[1] == 0 && i->hw_info[2] == 0;
  })) << in.Log();

  ASSERT_TRUE(in.Stop());
  pty_close(&master);
}

// ---------------------------------------------------------------------------
// Ports that are no serial device
// ---------------------------------------------------------------------------

TEST_F(ComLink, OpensOnlySerialDevices) {
  const std::string file = (dir_.path / "notes.txt").string();
  std::ofstream(file) << "keep";
  const std::string fifo = (dir_.path / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int master = -1;
  char slave[128];
  ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);

  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {file, kSerialNotTty},
      {fifo, kSerialNotTty},
      {(dir_.path / "missing").string(), kSerialNotFound},
      {"COM12", kSerialComName},
      {"\\\\.\\COM12", kSerialComName},
      {"", kSerialBadName},
      {slave, kSerialOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 99;
    int fd = Open_COM_Port(c.name.c_str(), &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fd >= 0, c.status == kSerialOk);
    serial_close(&fd);
  }
  pty_close(&master);
}

// A client that points "com" at a plain file or at the glove's device gets
// no port opened; the owner that names the glove's device gets it opened.
TEST_F(ComLink, ConfiguredPortIsOpenedOnlyWhenItIsASerialDeviceTheOwnerNamed) {
  const std::string file = (dir_.path / "notes.txt").string();
  std::ofstream(file) << "keep";
  SimGlove glove(Link());
  ASSERT_TRUE(glove.ok());
  // Debug 9 logs every pass of the link's loop; while a client is connected
  // each pass tries the port once, after the "cycle" line.
  ComInstance in(port_, file, 1, 9);
  in.Start();
  UdpClient client(port_);
  ASSERT_FALSE(client.Connect().empty());

  // Two open attempts go by (the third pass since the connection starts
  // after the second attempt) while the clients are served.
  const size_t passes = Count(in.Log(), "cycle\n");
  const uint64_t until = Deadline_Ms(5000);
  while (Count(in.Log(), "cycle\n") < passes + 3) {
    ASSERT_LT(monotonic_us(), until) << in.Log();
    EXPECT_EQ(in.Com_Handle(), -1);
    EXPECT_FALSE(client.Receive_State(1000).empty());
  }
  EXPECT_EQ(in.Com_Handle(), -1);
  client.Send("{\"type\":\"configure\",\"param\":\"com\",\"value\":\"" + file + "\"}");
  real_sleep_ms(300);
  EXPECT_EQ(in.Com_Handle(), -1);

  // A client may name no port; the owner of the instance (its command line,
  // its keyword files) may name any. (A second client, whose first refusal
  // is logged whole.)
  UdpClient other(port_);
  other.Send("{\"type\":\"configure\",\"param\":\"com\",\"value\":\"" + Link() + "\"}");
  ASSERT_TRUE(Eventually([&] { return Count(in.Log(), "configure com refused from a client\n") == 2; }))
      << in.Log();
  EXPECT_EQ(in.Com_Handle(), -1);
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    const std::string line = "com " + Link();
    Set_Config_Keyword(in.inst(), line.c_str(), "com", Link().c_str(), "", "");
  }
  ASSERT_TRUE(Eventually([&] { return in.Com_Handle() >= 0; })) << in.Log();
  EXPECT_TRUE(Eventually([&] { return g_frames_with_fingers.load() > 10; }));
  ASSERT_TRUE(in.Stop());

  std::ifstream f(file);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
}

// ---------------------------------------------------------------------------
// Line reader on a pseudo-terminal
// ---------------------------------------------------------------------------

// Open_COM_Port sets raw mode and the baud rate, and leaves the parity and
// stop bits as the port has them. (A pseudo-terminal takes no parity, so
// only the stop bits can be shown here.)
TEST(ComPort, KeepsTheStopBitsThePortHas) {
  struct Case {
    int parity, stop_bits;
  } cases[] = {{0, 1}, {0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parity) + " " + std::to_string(c.stop_bits));
    int master = -1;
    char slave[128];
    ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);
    // Another program left the port with this framing.
    int other = -1;
    ASSERT_EQ(serial_open(slave, 9600, &other), kSerialOk);
    ASSERT_EQ(serial_set_frame_bits(other, c.parity, c.stop_bits), 0);
    serial_close(&other);
    int status = -100;
    int fd = Open_COM_Port(slave, &status);
    ASSERT_GE(fd, 0) << serial_status_text(status);
    EXPECT_EQ(status, kSerialOk);
    int parity = -1, stop_bits = -1;
    ASSERT_EQ(serial_frame_bits(fd, &parity, &stop_bits), 0);
    EXPECT_EQ(parity, c.parity);
    EXPECT_EQ(stop_bits, c.stop_bits);
    serial_close(&fd);
    pty_close(&master);
  }
}

TEST(ComLine, ReadsLinesTimesOutAndSeesTheDeviceGo) {
  int master = -1;
  char slave[128];
  ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);
  int fd = Open_COM_Port(slave);
  ASSERT_GE(fd, 0);
  char line[kComLineSize];

  Write_All(master, "\r\n\r\nSCAN_RESP 1\r\n" + std::string(250, 'x') + "\r");
  EXPECT_EQ(Read_COM_Line(fd, line, 100), 11);
  EXPECT_STREQ(line, "SCAN_RESP 1");
  EXPECT_EQ(Read_COM_Line(fd, line, 100), 200);
  EXPECT_EQ(Read_COM_Line(fd, line, 100), 50);
  // Nothing more: a time-out.
  const uint64_t t0 = monotonic_us();
  EXPECT_EQ(Read_COM_Line(fd, line, 50), 0);
  EXPECT_GE(monotonic_us() - t0, 45000u);
  // The device goes away: a failed read.
  pty_close(&master);
  EXPECT_EQ(Read_COM_Line(fd, line, 100), -1);
  serial_close(&fd);
}

// ---------------------------------------------------------------------------
// The port search over a fake sysfs tree
// ---------------------------------------------------------------------------

// A USB device with one CDC ACM interface and its tty, laid out like the
// kernel's tree.
void Add_Acm(const fs::path& root, const char* usb, const char* vid, const char* pid,
             const char* tty) {
  Sysfs_Acm(root, root / "devices/pci0000:00/usb1" / usb, vid, pid, nullptr, nullptr, tty);
}

TEST(ComPortSearch, FindsPortsByIndexTheGloveByItsIdAndWhatAClientMayName) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = dir.path;
  Add_Acm(root, "1-1", "1a86", "7523", "ttyACM0");
  Add_Acm(root, "1-2", "319e", "0301", "ttyACM2");
  Add_Acm(root, "1-3", "319E", "0301", "ttyACM10");

  char port[kComNameSize];
  char hwid[kComNameSize];
  EXPECT_EQ(Find_USB_Port(port, sizeof port, hwid, sizeof hwid, 0, root.c_str()), 1);
  EXPECT_STREQ(port, "/dev/ttyACM0");
  EXPECT_STREQ(hwid, "USB\\VID_1A86&PID_7523");
  EXPECT_EQ(Find_USB_Port(port, sizeof port, hwid, sizeof hwid, 2, root.c_str()), 1);
  EXPECT_STREQ(port, "/dev/ttyACM10");
  EXPECT_EQ(Find_USB_Port(port, sizeof port, hwid, sizeof hwid, 3, root.c_str()), -1);
  EXPECT_STREQ(port, "");
  EXPECT_EQ(Find_USB_Port(port, sizeof port, hwid, sizeof hwid, 0, (root / "none").c_str()), -1);

  // Two gloves: the lower index wins. Small buffers are cut, not overrun.
  EXPECT_EQ(Find_Glove_Port(port, sizeof port, hwid, sizeof hwid, root.c_str()), 1);
  EXPECT_STREQ(port, "/dev/ttyACM2");
  EXPECT_STREQ(hwid, "USB\\VID_319E&PID_0301");
  char small[8];
  EXPECT_EQ(Find_Glove_Port(small, sizeof small, hwid, sizeof hwid, root.c_str()), 1);
  EXPECT_STREQ(small, "/dev/tt");

  // No glove among the devices.
  TempDir other;
  Add_Acm(other.path, "1-1", "1a86", "7523", "ttyACM0");
  EXPECT_EQ(Find_Glove_Port(port, sizeof port, hwid, sizeof hwid, other.path.c_str()), 0);
  EXPECT_STREQ(port, "");
  EXPECT_STREQ(hwid, "");
}

TEST(ComPortSearch, ConcurrentSearchesKeepTheirOwnResults) {
  // Two instances searching at once, each in its own tree: neither ever sees
  // the other's result.
  TempDir a, b;
  Add_Acm(a.path, "1-1", "319e", "0301", "ttyACM0");
  Add_Acm(b.path, "1-1", "1a86", "7523", "ttyACM0");
  Add_Acm(b.path, "1-2", "319e", "0301", "ttyUSB3");
  std::atomic<int> wrong{0};
  auto search = [&](const fs::path& root, const char* want) {
    for (int k = 0; k < 50; ++k) {
      char port[kComNameSize];
      char hwid[kComNameSize];
      if (Find_Glove_Port(port, sizeof port, hwid, sizeof hwid, root.c_str()) != 1 ||
          strcmp(port, want) != 0) {
        wrong++;
      }
    }
  };
  std::thread t1(search, a.path, "/dev/ttyACM0");
  std::thread t2(search, b.path, "/dev/ttyUSB3");
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
