#include "client_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client_service.h"
#include "clock.h"
#include "config.h"
#include "instance_records.h"
#include "json_reader.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "support/files.h"
#include "support/text_scan.h"
#include "text.h"

namespace {

constexpr uint64_t kNow = 13300000000000000ull;  // a fixed microtime, whole milliseconds

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void put_le_float(std::vector<uint8_t>& rec, size_t off, float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  for (int i = 0; i < 4; ++i) rec[off + i] = static_cast<uint8_t>(bits >> (8 * i));
}

std::string native_line(const char* type, const char* glove, const std::string& hex) {
  return std::string("{\"type\":\"") + type + "\",\"glove\":\"" + glove + "\",\"data\":\"" + hex + "\"}";
}

// The value of a quoted key in a message, read with the system's own reader.
std::string json_value(const std::string& text, const char* key) {
  char buf[1000];
  if (x_json(text.c_str(), key, buf, sizeof buf - 1) == 0) return "<absent>";
  return buf;
}

class ClientCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kNow);
    motion_ = std::make_unique<MOTION_DATA>();
    m_ = motion_.get();
    inst_ = m_->instance;
    inst_->daemon = 1;
    inst_->debug = 5;
    log_ = tmpfile();
    inst_->log_stream = log_;
  }

  void TearDown() override {
    inst_->log_stream = nullptr;
    if (log_) fclose(log_);
    net_close(&inst_->udp_socket);
    net_close(&rx_);
    motion_.reset();
    clock_use_real();
  }

  std::string log_text() {
    return Stream_Text(log_);
  }

  void command(const std::string& line, int index = 0) {
    Process_Client_JSON(inst_, index, line.c_str());
  }
  // A command a second after the one before: a refusal of it is logged
  // whole, not only counted.
  void refused_apart(const std::string& line) {
    clock_advance_ms(1000);
    command(line);
  }

  // A real UDP peer on loopback. The instance sends over its own UDP socket;
  // entry 0 is a UDP client at the peer's address, and so is the mirror.
  void open_peer() {
    rx_ = net_socket(kSockUdp);
    ASSERT_GE(rx_, 0);
    ASSERT_EQ(net_bind(rx_, net_loopback(), 0), 0);
    rx_port_ = net_local_port(rx_);
    inst_->udp_socket = net_socket(kSockUdp);
    ASSERT_GE(inst_->udp_socket, 0);
    inst_->clients[0].socket = inst_->udp_socket;
    inst_->clients[0].ip = net_loopback();
    inst_->clients[0].port = static_cast<uint16_t>(rx_port_);
  }

  void use_peer_as_mirror() {
    inst_->maddr = net_loopback();
    inst_->mport = rx_port_;
  }

  // The next datagram at the peer, NUL bytes included.
  std::string receive() {
    if (net_wait_readable(rx_, 5000) != 1) return "<nothing>";
    char buf[70000];
    int n = net_recvfrom(rx_, buf, sizeof buf, nullptr, nullptr);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

  // Proves that nothing else was sent so far: a marker sent now by the test
  // must be the next datagram.
  void expect_nothing_sent() {
    int s = net_socket(kSockUdp);
    ASSERT_GE(s, 0);
    ASSERT_EQ(net_sendto(s, "marker", 6, net_loopback(), rx_port_), 6);
    net_close(&s);
    EXPECT_EQ(receive(), "marker");
  }

  std::unique_ptr<MOTION_DATA> motion_;
  MOTION_DATA* m_ = nullptr;
  INSTANCE_DATA* inst_ = nullptr;
  FILE* log_ = nullptr;
  int rx_ = -1;
  int rx_port_ = 0;
};

// ---------------------------------------------------------------------------
// Link switches and client flags
// ---------------------------------------------------------------------------

TEST_F(ClientCommandsTest, DisconnectIsObeyedOnlyBelowDaemonTwo) {
  struct Case {
    int daemon;
    bool obeyed;
  } cases[] = {{0, true}, {1, true}, {2, false}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon);
    inst_->daemon = c.daemon;
    inst_->end_request = 0;
    inst_->connect_request = 1;
    inst_->clients[0].flags = kClientRaw | kClientCommand;
    command("{\"type\":\"disconnect\"}");
    EXPECT_EQ(inst_->end_request, c.obeyed ? 1 : 0);
    EXPECT_EQ(inst_->connect_request, c.obeyed ? 0 : 1);
    EXPECT_EQ(inst_->clients[0].flags, c.obeyed ? 0 : kClientRaw | kClientCommand);
  }
  EXPECT_NE(log_text().find("Get request for disconnect (0)\n"), std::string::npos);
}

TEST_F(ClientCommandsTest, ConnectForgetsTheAddressTextUnlessBound) {
  for (int bound = 0; bound <= 1; ++bound) {
    SCOPED_TRACE(bound);
    Parse_MAC(inst_, "aa:bb:cc:dd:ee:0f");
    inst_->mac_bound = static_cast<uint8_t>(bound);
    inst_->end_request = 1;
    inst_->connect_request = 0;
    command("{\"type\":\"connect\"}");
    EXPECT_EQ(inst_->connect_request, 1);
    EXPECT_EQ(inst_->end_request, 0);
    EXPECT_STREQ(inst_->mac_typed, bound ? "aa:bb:cc:dd:ee:0f" : "");
    EXPECT_STREQ(inst_->mac_text, bound ? "0f:ee:dd:cc:bb:aa" : "");
    EXPECT_EQ(inst_->mac[0], 0x0f);  // the address bytes stay
    EXPECT_EQ(inst_->mac[5], 0xaa);
  }
}

TEST_F(ClientCommandsTest, CommandsSetClientFlags) {
  struct Case {
    const char* line;
    int flags;
  } cases[] = {
      {"{\"type\":\"raw\"}", kClientCommand | kClientRaw},
      {"{\"type\":\"mirror\"}", kClientCommand | kClientMirror},
      {"{\"type\":\"position\"}", kClientCommand},
      {"{\"type\":\"unknown\"}", kClientCommand},
      {"not json at all", kClientCommand},
      {"{\"type\":\"exit\"}", kClientCommand},  // daemon 1: nothing happens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    inst_->clients[3].flags = 0;
    inst_->clients[3].last_time = 0;
    command(c.line, 3);
    EXPECT_EQ(inst_->clients[3].flags, c.flags);
    EXPECT_EQ(inst_->clients[3].last_time, wall_seconds());
  }
  // Flags only grow.
  command("{\"type\":\"raw\"}", 3);
  command("{\"type\":\"mirror\"}", 3);
  EXPECT_EQ(inst_->clients[3].flags, kClientCommand | kClientRaw | kClientMirror);
  EXPECT_NE(log_text().find("in 3: {\"type\":\"raw\"}\n"), std::string::npos);
}

TEST_F(ClientCommandsTest, IndexOutsideTheTableIsIgnored) {
  command("{\"type\":\"connect\"}", -1);
  command("{\"type\":\"connect\"}", kMaxClients);
  EXPECT_EQ(inst_->connect_request, 0);
}

TEST_F(ClientCommandsTest, ExitEndsTheProcessOnlyWithDaemonZero) {
  inst_->daemon = 0;
  EXPECT_EXIT(command("{\"type\":\"exit\"}"), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// configure
// ---------------------------------------------------------------------------

std::string configure_line(const std::string& param, const std::string& value) {
  return "{\"type\":\"configure\",\"param\":\"" + param + "\",\"value\":\"" + value + "\"}";
}

TEST_F(ClientCommandsTest, ConfigureChangesRecalibrationRadioAndName) {
  command(configure_line("recalibrate", "1"));
  EXPECT_EQ(m_->state.recalibrate_count, 1);
  command(configure_line("SET_RF", "868 FSK 10000 30 60"));
  EXPECT_STREQ(inst_->set_rf, "SET_RF 868 FSK 10000 30 60");
  command(configure_line("name", "Left\\\\Glove"));
  EXPECT_STREQ(inst_->name, "LeftGlove");
}

TEST_F(ClientCommandsTest, ConfigureRefusesPathsAndUnsafeRadioLines) {
  const std::string path = testing::TempDir() + "qx5_client_debug_file.txt";
  std::filesystem::remove(path);
  copy_text(inst_->calibration_file, "glove.cal");
  copy_text(inst_->calibration_path, "/var/qx5");
  copy_text(inst_->set_ch, "SET_CH 5 15 5 15");
  copy_text(inst_->set_tm, "SET_TM 8 -70 -99 0");
  copy_text(inst_->set_rf, "SET_RF 863 FSK 10000 30 60");
  const char* lines[] = {
      "{\"type\":\"configure\",\"param\":\"debug_file\",\"value\":\"PATH\"}",
      "{\"type\":\"configure\",\"param\":\"Calibration_File\",\"value\":\"/tmp/x.cal\"}",
      "{\"type\":\"configure\",\"param\":\"calibration_path\",\"value\":\"/tmp\"}",
      "{\"type\":\"configure\",\"param\":\"INI\",\"value\":\"/tmp/other.ini\"}",
      "{\"type\":\"configure\",\"param\":\"set_rf\",\"value\":\"868 FSK|SET_CH 1\"}",
      "{\"type\":\"configure\",\"param\":\"set_ch\",\"value\":\"1 2 'x' 3\"}",
      "{\"type\":\"configure\",\"param\":\"set_tm\",\"value\":\"8 -70 \\\\ 0\"}",
  };
  for (const char* l : lines) {
    std::string line = l;
    if (size_t at = line.find("PATH"); at != std::string::npos) line.replace(at, 4, path);
    SCOPED_TRACE(line);
    refused_apart(line);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(inst_->log_stream, log_);
  EXPECT_STREQ(inst_->calibration_file, "glove.cal");
  EXPECT_STREQ(inst_->calibration_path, "/var/qx5");
  EXPECT_STREQ(inst_->set_ch, "SET_CH 5 15 5 15");
  EXPECT_STREQ(inst_->set_tm, "SET_TM 8 -70 -99 0");
  EXPECT_STREQ(inst_->set_rf, "SET_RF 863 FSK 10000 30 60");
  const std::string log = log_text();
  EXPECT_NE(log.find("configure debug_file refused from a client\n"), std::string::npos);
  EXPECT_NE(log.find("configure INI refused from a client\n"), std::string::npos);
  EXPECT_NE(log.find("configure set_tm refused from a client\n"), std::string::npos);

  // Control characters cannot come through a client thread's line, but the
  // plug-in and other callers hand lines over directly.
  EXPECT_EQ(Set_Client_Keyword(inst_, "set_rf 868\rX", "set_rf", "868\rX"), -1);
  EXPECT_EQ(Set_Client_Keyword(inst_, "set_rf 868 FSK", "set_rf", "868"), 1);
  EXPECT_EQ(Set_Client_Keyword(inst_, "nothing 1", "nothing", "1"), 0);
}

// The instance's identity, its mirror peer, its port and the link that
// reaches its glove belong to its owner: a client's "configure" of them
// changes nothing and is logged. The command line and keyword files keep
// them.
TEST_F(ClientCommandsTest, ConfigureRefusesTheOwnersKeywordsAndTheLink) {
  inst_->daemon = 2;
  inst_->caddr = 0x0100007f;
  inst_->cport = 53450;
  inst_->maddr = 0;
  inst_->mport = 0;
  copy_text(inst_->port_name, "auto");
  inst_->link_count = 2;
  for (int k = 0; k < 2; ++k) {
    inst_->links[k].ip = 0x0100007f;
    inst_->links[k].port = 53452;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"daemon", "0"},      {"DAEMON", "0"},          {"caddr", "0.0.0.0"},
      {"cport", "1"},       {"client", "0.0.0.0 1"},  {"maddr", "10.0.0.9"},
      {"mport", "9"},       {"Mirror", "10.0.0.9 9"}, {"com", "/dev/tty"},
      {"com", "/dev/null"}, {"COM", "ttyS0"},         {"com", "auto"},
      {"usb", "1"},         {"USB", "0"},             {"usb", ""},
      {"ble", ""},          {"saddr", "10.0.0.9"},    {"sport", "9"},
      {"SERVER", "10.0.0.9 9 0"},
  };
  for (const auto& [key, value] : refused) {
    SCOPED_TRACE(key);
    refused_apart(configure_line(key, value));
    EXPECT_NE(log_text().find(std::string("configure ") + key + " refused from a client\n"), std::string::npos);
  }
  EXPECT_EQ(inst_->daemon, 2);
  EXPECT_EQ(inst_->caddr, 0x0100007fu);
  EXPECT_EQ(inst_->cport, 53450);
  EXPECT_EQ(inst_->maddr, 0u);
  EXPECT_EQ(inst_->mport, 0);
  EXPECT_STREQ(inst_->port_name, "auto");
  EXPECT_EQ(inst_->link_mode, 0);
  EXPECT_EQ(Count(log_text(), "<->"), 0u);
  // The connector links stay where the owner put them: the glove's requests
  // cannot be sent to a client's listener.
  EXPECT_EQ(inst_->link_count, 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(inst_->links[k].ip, 0x0100007fu);
    EXPECT_EQ(inst_->links[k].port, 53452);
  }

  for (const char* key : {"daemon", "cport", "mport"}) {
    EXPECT_EQ(Set_Config_Keyword(inst_, "", key, "7", "", ""), 1);
  }
  EXPECT_EQ(Set_Config_Keyword(inst_, "", "com", "/dev/ttyS0", "", ""), 1);
  EXPECT_EQ(inst_->daemon, 7);
  EXPECT_EQ(inst_->cport, 7);
  EXPECT_EQ(inst_->mport, 7);
  EXPECT_STREQ(inst_->port_name, "/dev/ttyS0");
  EXPECT_EQ(inst_->link_mode, 2);
  EXPECT_EQ(Set_Config_Keyword(inst_, "", "ble", "", "", ""), 1);
  EXPECT_EQ(inst_->link_mode, 3);
}

// A client that sends refused commands as fast as it can: its first refusal
// is logged whole, the rest are counted and the count logged at most once a
// second, when the next refusal comes or when the link loop's purge finds it
// due. Each client is bounded on its own.
TEST_F(ClientCommandsTest, RefusalsOfAClientAreLoggedOnceThenCountedAtMostOnceASecond) {
  const int a = Add_Client(inst_, 100, 0, 0);
  const int b = Add_Client(inst_, 101, 0, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string refused = configure_line("daemon", "0");
  const std::string whole = "configure daemon refused from a client\n";
  for (int i = 0; i < 1000; ++i) command(refused, a);
  EXPECT_EQ(Count(log_text(), "refused"), 1u) << log_text();
  EXPECT_EQ(Count(log_text(), whole), 1u);

  clock_advance_ms(999);
  command(refused, a);
  command(configure_line("ble", ""), b);
  EXPECT_EQ(Count(log_text(), "refused"), 2u) << log_text();
  EXPECT_EQ(Count(log_text(), "configure ble refused from a client\n"), 1u);

  clock_advance_ms(1);
  command(configure_line("caddr", "0.0.0.0"), a);
  EXPECT_EQ(Count(log_text(), "configure refused 1001 more times from a client\n"), 1u) << log_text();
  EXPECT_EQ(Count(log_text(), "configure caddr"), 0u);

  // The flood stops: its count waits for the purge a second later.
  for (int i = 0; i < 10; ++i) command(refused, a);
  Purge_Clients(inst_);
  clock_advance_ms(999);
  Purge_Clients(inst_);
  EXPECT_EQ(Count(log_text(), "configure refused 10 more times from a client\n"), 0u);
  clock_advance_ms(1);
  Purge_Clients(inst_);
  Purge_Clients(inst_);
  EXPECT_EQ(Count(log_text(), "configure refused 10 more times from a client\n"), 1u) << log_text();
  EXPECT_EQ(Count(log_text(), "more times"), 2u);

  // A refusal long after the last line, nothing counted: logged whole again.
  clock_advance_ms(5000);
  command(configure_line("mport", "9"), a);
  EXPECT_EQ(Count(log_text(), "configure mport refused from a client\n"), 1u) << log_text();
  command(refused, a);
  clock_advance_ms(1000);
  Purge_Clients(inst_);
  EXPECT_EQ(Count(log_text(), "configure refused 1 more times from a client\n"), 1u) << log_text();

  // A new client in the entry starts afresh.
  inst_->clients[a].socket = -1;
  ASSERT_EQ(Add_Client(inst_, 102, 0, 0), a);
  command(refused, a);
  EXPECT_EQ(Count(log_text(), whole), 2u) << log_text();
  // Accepted commands are not counted.
  command(configure_line("recalibrate", "1"), b);
  clock_advance_ms(2000);
  Purge_Clients(inst_);
  EXPECT_EQ(Count(log_text(), "more times"), 3u) << log_text();
}

// A client may quiet the log but not make it louder than its owner set it:
// at level 9 every frame writes lines, as fast as the glove runs.
TEST_F(ClientCommandsTest, ConfigureOfTheLogLevelStaysAtOrBelowTheOwners) {
  ASSERT_EQ(Set_Config_Keyword(inst_, "debug 3", "debug", "3", "", ""), 1);
  struct Step {
    const char* value;
    bool refused;
    int32_t level;  // the level afterwards
  } steps[] = {{"9", true, 3}, {"4", true, 3}, {"1", false, 1}, {"3", false, 3}, {"2", false, 2},
               {"99999999999", true, 2}, {"-1", false, -1}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.value);
    const size_t before = Count(log_text(), "configure debug refused from a client\n");
    refused_apart(configure_line("debug", st.value));
    EXPECT_EQ(Count(log_text(), "configure debug refused from a client\n"), before + (st.refused ? 1 : 0));
    EXPECT_EQ(inst_->debug, st.level);
  }
  // The owner's keyword files may still raise it.
  EXPECT_EQ(Set_Config_Keyword(inst_, "debug 9", "debug", "9", "", ""), 1);
  EXPECT_EQ(inst_->debug, 9);
}

TEST_F(ClientCommandsTest, NameIsCleanedWhereverItIsSet) {
  Set_Config_Keyword(inst_, "name x", "name", "a\"b\\c\x01" "d'e\x7f" "f", "", "");
  EXPECT_STREQ(inst_->name, "abcdef");
  // Cleaning happens before the length limit, so 31 clean characters remain.
  Set_Config_Keyword(inst_, "", "name", "\"\"\"\"0123456789012345678901234567890123", "", "");
  EXPECT_STREQ(inst_->name, "0123456789012345678901234567890");

  // Bytes that are not UTF-8 would make every message with the name
  // unreadable to a strict reader: only whole, well-formed characters stay.
  const std::pair<std::string, std::string> bytes[] = {
      {"\xff\xfeok", "ok"},
      {"Gl\xc3\xb6ve", "Gl\xc3\xb6ve"},
      {"\xf0\x9f\x96\x90hand", "\xf0\x9f\x96\x90hand"},
      {"a\xc3", "a"},                    // cut short at the end
      {"a\xc3x", "ax"},                  // a continuation byte missing
      {"\x80\xbf" "b", "b"},               // stray continuation bytes
      {"\xc0\xaf\xe0\x80\xaf" "c", "c"},   // overlong forms
      {"\xed\xa0\x80" "d", "d"},           // a surrogate
      {"\xf4\x90\x80\x80" "e", "e"},       // above U+10FFFF
      {std::string(30, 'a') + "\xc3\xb6", std::string(30, 'a')},  // no half character at the limit
  };
  for (const auto& [in, out] : bytes) {
    SCOPED_TRACE(in);
    command(configure_line("name", in));
    EXPECT_EQ(std::string(inst_->name), out);
  }

  auto other = std::make_unique<MOTION_DATA>();
  char a0[] = "prog", a1[] = "/name=\"My\\Glove\"";
  char* argv[] = {a0, a1, nullptr};
  Load_Config(2, argv, other->instance);
  EXPECT_STREQ(other->instance->name, "MyGlove");
}

// ---------------------------------------------------------------------------
// Poses
// ---------------------------------------------------------------------------

TEST_F(ClientCommandsTest, OrientationOfTheHeadsetStoresItsPositionAsXZY) {
  EXPECT_EQ(Process_Orientation(
                "{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"px\":1.5,\"py\":-2,\"pz\":3.25}}", inst_),
            1);
  EXPECT_EQ(m_->hmd_pos.x, 1.5);
  EXPECT_EQ(m_->hmd_pos.y, 3.25);
  EXPECT_EQ(m_->hmd_pos.z, -2);
  // Missing coordinates count as 0.
  EXPECT_EQ(Process_Orientation("{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"py\":\"4\"}}", inst_), 1);
  EXPECT_EQ(m_->hmd_pos.x, 0);
  EXPECT_EQ(m_->hmd_pos.y, 0);
  EXPECT_EQ(m_->hmd_pos.z, 4);
}

TEST_F(ClientCommandsTest, OrientationOfTheRightHandSetsTheControllerFlag) {
  struct Case {
    const char* data;
    int before;
    int after;
  } cases[] = {
      {"\"type\":\"RightHand\",\"hs\":\"1,0,0,0,1,2,3\",\"cf\":true", 0, 1},
      {"\"type\":\"RightHand\",\"hs\":\"1,0,0,0,1,2,3\",\"cf\":FALSE", 1, 0},
      {"\"type\":\"RightHand\",\"cf\":\"False\"", 1, 0},
      {"\"type\":\"RightHand\",\"hs\":\"1,0,0,0\"", 1, 1},
      {"\"type\":\"RightHand\",\"hs\":\"1,0,0,0\"", 0, 0},
      // A plain value runs to the closing brace, so a false that is not last
      // reads as something else.
      {"\"type\":\"RightHand\",\"cf\":false,\"hs\":\"1,0,0,0\"", 0, 1},
      {"\"type\":\"LeftHand\",\"cf\":true", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("{\"type\":\"orientation\",\"data\":{") + c.data + "}}";
    SCOPED_TRACE(line);
    m_->controller_flag = static_cast<uint8_t>(c.before);
    EXPECT_EQ(Process_Orientation(line.c_str(), inst_), 1);
    EXPECT_EQ(m_->controller_flag, c.after);
  }
  EXPECT_EQ(Process_Orientation("{\"type\":\"orientation\",\"hs\":\"1\"}", inst_), 0);
  EXPECT_EQ(Process_Orientation("{\"type\":\"wrist_quat\",\"data\":{\"type\":\"hmd\"}}", inst_), 0);
}

TEST_F(ClientCommandsTest, WristQuatSetsTheExternalWristAndYawCorrection) {
  m_->state.yaw_correction = 0.125;
  EXPECT_EQ(Process_Wrist_Quat("{\"type\":\"wrist_quat\",\"data\":\"0.5,-0.5,0.5,-0.5,0.25\"}", inst_), 1);
  EXPECT_EQ(m_->ext_wrist_quat.w, 0.5);
  EXPECT_EQ(m_->ext_wrist_quat.x, -0.5);
  EXPECT_EQ(m_->ext_wrist_quat.y, 0.5);
  EXPECT_EQ(m_->ext_wrist_quat.z, -0.5);
  EXPECT_EQ(m_->state.yaw_correction, 0.25);
  // Values not given take their defaults; the yaw correction keeps its value.
  EXPECT_EQ(Process_Wrist_Quat("{\"type\":\"wrist_quat\",\"data\":\"0.75\"}", inst_), 1);
  EXPECT_EQ(m_->ext_wrist_quat.w, 0.75);
  EXPECT_EQ(m_->ext_wrist_quat.x, 0);
  EXPECT_EQ(m_->ext_wrist_quat.z, 0);
  EXPECT_EQ(m_->state.yaw_correction, 0.25);
  EXPECT_EQ(Process_Wrist_Quat("{\"type\":\"wrist_quat\"}", inst_), 0);
}

TEST_F(ClientCommandsTest, HandTrackingStoresPositionOrientationAndTime) {
  EXPECT_EQ(Process_Hand_Pose("{\"type\":\"unreal_oculus_hand_tracking\",\"x\":0.1,\"y\":\"0.2\",\"z\":0.3,"
                              "\"qx\":0.4,\"qy\":0.5,\"qz\":0.6,\"qw\":0.7}",
                              inst_),
            1);
  EXPECT_EQ(m_->hand_pose_pos.x, 0.1);
  EXPECT_EQ(m_->hand_pose_pos.y, 0.2);
  EXPECT_EQ(m_->hand_pose_pos.z, 0.3);
  EXPECT_EQ(m_->hand_pose.x, 0.4);
  EXPECT_EQ(m_->hand_pose.y, 0.5);
  EXPECT_EQ(m_->hand_pose.z, 0.6);
  EXPECT_EQ(m_->hand_pose.w, 0.7);
  EXPECT_EQ(m_->hand_pose_time, kNow);
  // Missing values are 0.
  EXPECT_EQ(Process_Hand_Pose("{\"type\":\"unreal_oculus_hand_tracking\",\"qw\":1}", inst_), 1);
  EXPECT_EQ(m_->hand_pose_pos.x, 0);
  EXPECT_EQ(m_->hand_pose.x, 0);
  EXPECT_EQ(m_->hand_pose.w, 1);
  EXPECT_EQ(Process_Hand_Pose("{\"type\":\"hand_tracking\",\"qw\":1}", inst_), 0);
}

TEST_F(ClientCommandsTest, NativeHandRecordOnlyForThisSide) {
  inst_->hand_sign = 1;
  const std::string right = native_line("oculus_native_hand_hex", "rh", "0102fF");
  command(right);
  EXPECT_EQ(inst_->native_hand.len, 3);
  EXPECT_EQ(inst_->native_hand.data[0], 0x01);
  EXPECT_EQ(inst_->native_hand.data[2], 0xff);
  EXPECT_EQ(inst_->native_hand.time_us, kNow);
  EXPECT_EQ(inst_->clients[0].flags, kClientCommand | kClientNative);

  inst_->clients[1].flags = 0;
  command(native_line("oculus_native_hand_hex", "lh", "aabbccdd"), 1);
  command(native_line("oculus_native_hand_hex", "", "aabbccdd"), 1);
  EXPECT_EQ(inst_->native_hand.len, 3);
  EXPECT_EQ(inst_->native_hand.data[0], 0x01);
  EXPECT_EQ(inst_->clients[1].flags, kClientCommand);

  inst_->hand_sign = -1;
  EXPECT_EQ(Process_Native_Hex(native_line("oculus_native_hand_hex", "lh", "aabb").c_str(), inst_), 1);
  EXPECT_EQ(inst_->native_hand.len, 2);
}

TEST_F(ClientCommandsTest, NativeHeadsetRecordGivesThePositionFromItsFloats) {
  inst_->hand_sign = -1;
  std::vector<uint8_t> rec(360, 0);
  put_le_float(rec, 24, 1.5f);
  put_le_float(rec, 28, 2.5f);
  put_le_float(rec, 32, -3.0f);
  EXPECT_EQ(Process_Native_Hex(native_line("oculus_native_hmd_hex", "lh", hex_of(rec)).c_str(), inst_), 1);
  EXPECT_EQ(inst_->native_hmd.len, 360);
  EXPECT_EQ(inst_->native_hmd.time_us, kNow);
  EXPECT_EQ(m_->hmd_pos.x, 1.5);
  EXPECT_EQ(m_->hmd_pos.y, -3.0);
  EXPECT_EQ(m_->hmd_pos.z, 2.5);

  // Another length is stored but not used.
  rec.push_back(0);
  put_le_float(rec, 24, 9.0f);
  EXPECT_EQ(Process_Native_Hex(native_line("oculus_native_hmd_hex", "lh", hex_of(rec)).c_str(), inst_), 1);
  EXPECT_EQ(inst_->native_hmd.len, 361);
  EXPECT_EQ(m_->hmd_pos.x, 1.5);
}

TEST_F(ClientCommandsTest, NativeHexRefusesTextThatIsNotWholeHexPairsOrTooLong) {
  inst_->hand_sign = 1;
  std::vector<uint8_t> full(kNativeDataLen, 0x5a);
  EXPECT_EQ(Process_Native_Hex(native_line("oculus_native_hand_hex", "rh", hex_of(full)).c_str(), inst_), 1);
  EXPECT_EQ(inst_->native_hand.len, kNativeDataLen);

  inst_->native_hand.len = 7;
  const std::string refused[] = {
      hex_of(std::vector<uint8_t>(kNativeDataLen + 1, 0x11)),
      hex_of(std::vector<uint8_t>(3 * kNativeDataLen, 0x11)),
      "abc",
      "0g",
      "12 4",
  };
  for (const std::string& hex : refused) {
    SCOPED_TRACE(hex.size());
    EXPECT_EQ(Process_Native_Hex(native_line("oculus_native_hand_hex", "rh", hex).c_str(), inst_), 0);
    EXPECT_EQ(inst_->native_hand.len, 7);
    EXPECT_EQ(inst_->native_hand.data[0], 0x5a);
  }
}

// A number that is not finite refuses the whole message: the motion state
// keeps every value, and the message still counts as handled.
TEST_F(ClientCommandsTest, PoseMessagesWithNumbersThatAreNotFiniteChangeNothing) {
  inst_->hand_sign = 1;
  std::vector<uint8_t> hmd(360, 0);
  put_le_float(hmd, 28, std::numeric_limits<float>::quiet_NaN());
  std::vector<uint8_t> hmd_inf(360, 0);
  put_le_float(hmd_inf, 32, -std::numeric_limits<float>::infinity());
  const std::string lines[] = {
      "{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"px\":nan,\"py\":1,\"pz\":2}}",
      "{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"px\":1,\"py\":1,\"pz\":\"inf\"}}",
      "{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"px\":1e999}}",
      "{\"type\":\"orientation\",\"data\":{\"type\":\"RightHand\",\"hs\":\"nan,0,0,0,0,0,0\",\"cf\":false}}",
      "{\"type\":\"orientation\",\"data\":{\"type\":\"RightHand\",\"hs\":\"1,0,0,0,0,0,-INF\",\"cf\":false}}",
      "{\"type\":\"wrist_quat\",\"data\":\"1,0,0,0,nan\"}",
      "{\"type\":\"wrist_quat\",\"data\":\"infinity,0,0,0,0.5\"}",
      "{\"type\":\"unreal_oculus_hand_tracking\",\"x\":0.1,\"qw\":\"NaN\"}",
      "{\"type\":\"unreal_oculus_hand_tracking\",\"x\":-inf,\"qw\":1}",
      "{\"type\":\"unreal_oculus_hand_tracking\",\"z\":1e400}",
      native_line("oculus_native_hmd_hex", "rh", hex_of(hmd)),
      native_line("oculus_native_hmd_hex", "rh", hex_of(hmd_inf)),
  };
  m_->hmd_pos.set(7, 8, 9);
  m_->ext_wrist_quat.set(0.5, 0.5, 0.5, 0.5);
  m_->state.yaw_correction = 0.3;
  m_->hand_pose.set(0, 1, 0, 0);
  m_->hand_pose_pos.set(4, 5, 6);
  m_->controller_flag = 1;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 90));
    int handled = Process_Orientation(line.c_str(), inst_) + Process_Wrist_Quat(line.c_str(), inst_) +
                  Process_Native_Hex(line.c_str(), inst_) + Process_Hand_Pose(line.c_str(), inst_);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(m_->hmd_pos.x, 7);
    EXPECT_EQ(m_->hmd_pos.y, 8);
    EXPECT_EQ(m_->hmd_pos.z, 9);
    EXPECT_EQ(m_->ext_wrist_quat.w, 0.5);
    EXPECT_EQ(m_->ext_wrist_quat.x, 0.5);
    EXPECT_EQ(m_->state.yaw_correction, 0.3);
    EXPECT_EQ(m_->hand_pose.w, 0);
    EXPECT_EQ(m_->hand_pose.x, 1);
    EXPECT_EQ(m_->hand_pose_pos.x, 4);
    EXPECT_EQ(m_->hand_pose_pos.z, 6);
    EXPECT_EQ(m_->hand_pose_time, 0u);
    EXPECT_EQ(m_->controller_flag, 1);
    EXPECT_EQ(inst_->native_hmd.len, 0);
  }
}

// ---------------------------------------------------------------------------
// Vibration
// ---------------------------------------------------------------------------

TEST(ParseVibration, CommandsTable) {
  struct Case {
    const char* line;
    int ok;
    int actuator;
    int strength;
    std::vector<int> pattern;
    const char* dst;
  } cases[] = {
      // The form the system's own senders write.
      {"{\"dst\":\"rh\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":0,\"code\":\"40\"}}", 1, 1, 0,
       {40, 0, 0, 0, 0, 0, 0, 0}, "rh"},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"index\",\"dur\":1300,\"str\":2,\"code\":\"0\"}}", 1, 1, 2,
       {60, 60, 60, 60, 60, 60, 60, 60}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"index\",\"dur\":1199,\"str\":1,\"code\":\"0\"}}", 1, 1, 1,
       {61, 61, 61, 61, 61, 61, 61, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":0,\"dur\":0,\"str\":1}}", 1, 0, 1, {61, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":0,\"str\":1,\"code\":\"0 9 9\"}}", 1, 0, 1,
       {61, 0, 9, 0, 0, 0, 0, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":0,\"dur\":-500,\"str\":1}}", 1, 0, 1, {61, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"Wrist\",\"dur\":150,\"str\":9}}", 1, 5, 5,
       {57, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"thumb\",\"dur\":150,\"str\":-2,\"code\":\"0\"}}", 1, 0, 0,
       {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"middle\",\"dur\":450,\"str\":3,\"code\":\"0 1 2 3 4 5 6 7\"}}", 1,
       2, 3, {59, 59, 59, 0, 4, 5, 6, 7}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"third\",\"dur\":450,\"str\":3,\"code\":\"0\"}}", 1, 3, 3,
       {59, 59, 59, 0, 0, 0, 0, 0}, ""},
      // A first code number other than 0 keeps the codes, strength or not.
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"LITTLE\",\"str\":3,\"code\":\"10 20 300 -1\"}}", 1, 4, 3,
       {10, 20, 44, 255, 0, 0, 0, 0}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"shoulder\",\"code\":\"1 2 3 4 5 6 7 8 9\"}}", 1, 6, 0,
       {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"6\",\"code\":\"3\"}}", 1, 6, 0, {3, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"{\"dst\":\"0123456789abcdefghijkl\",\"type\":\"vibration\",\"data\":{\"type\":2}}", 1, 2, 0,
       {0, 0, 0, 0, 0, 0, 0, 0}, "0123456789abcdefghi"},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"7\",\"code\":\"3\"}}", 0, 0, 0, {}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":7}}", 0, 0, 0, {}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"palm\",\"code\":\"3\"}}", 0, 0, 0, {}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"type\":\"8\"}}", 0, 0, 0, {}, ""},
      {"{\"type\":\"vibration\",\"data\":{\"code\":\"3\"}}", 0, 0, 0, {}, ""},
      {"{\"type\":\"vibro\",\"data\":{\"type\":1}}", 0, 0, 0, {}, ""},
      // The type searched is the one behind "dst".
      {"{\"type\":\"x\",\"dst\":\"lh\",\"type\":\"vibration\",\"data\":{\"type\":1}}", 1, 1, 0,
       {0, 0, 0, 0, 0, 0, 0, 0}, "lh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VIBRO_CMD cmd;
    ASSERT_EQ(Parse_Vibration(c.line, &cmd), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(cmd.actuator, c.actuator);
    EXPECT_EQ(cmd.strength, c.strength);
    EXPECT_STREQ(cmd.dst, c.dst);
    std::vector<int> got(cmd.pattern, cmd.pattern + kVibroPatternLen);
    EXPECT_EQ(got, c.pattern);
  }
}

std::string vibration_to(const char* dst) {
  return std::string("{\"dst\":\"") + dst + "\",\"type\":\"vibration\",\"data\":{\"type\":5,\"dur\":0,\"code\":\"33\"}}";
}

TEST_F(ClientCommandsTest, VibrationForThisGloveFillsTheSlotOtherwiseGoesToTheMirror) {
  open_peer();
  use_peer_as_mirror();
  Parse_MAC(inst_, "AA:BB:CC:DD:EE:0F");
  inst_->hand_sign = -1;
  struct Case {
    const char* dst;
    bool local;
  } cases[] = {
      {"aa:bb:cc:dd:ee:0f", true}, {"AA:BB:CC:DD:EE:0F", true}, {"0F:EE:DD:CC:BB:AA", true},
      {"lh", true},                {"", true},                  {"rh", false},
      {"11:22:33:44:55:66", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    inst_->vibro[5] = VIBRO_SLOT{};
    inst_->vibro[5].hold = 4;
    inst_->vibro[5].sent = 2;
    const std::string line = vibration_to(c.dst);
    command(line, 1);
    if (c.local) {
      EXPECT_EQ(inst_->vibro[5].pattern[0], 33);
      EXPECT_EQ(inst_->vibro[5].hold, 0);
      EXPECT_EQ(inst_->vibro[5].sent, 0);
      expect_nothing_sent();
    } else {
      EXPECT_EQ(inst_->vibro[5].pattern[0], 0);
      EXPECT_EQ(inst_->vibro[5].hold, 4);
      const std::string head = receive();
      EXPECT_EQ(head, std::string("{\"type\":\"mirror\"}", 18));
      EXPECT_EQ(receive(), line + std::string(1, '\0'));
    }
  }
  EXPECT_NE(log_text().find("get vibro " + vibration_to("lh") + "\n"), std::string::npos);

  // Right-hand instances take "rh".
  inst_->hand_sign = 1;
  command(vibration_to("rh"), 1);
  EXPECT_EQ(inst_->vibro[5].pattern[0], 33);
  expect_nothing_sent();
}

TEST_F(ClientCommandsTest, VibrationFromAMirrorPeerIsNotMirroredBack) {
  open_peer();
  use_peer_as_mirror();
  inst_->hand_sign = 1;
  command("{\"type\":\"mirror\"}", 2);
  command(vibration_to("lh"), 2);
  EXPECT_EQ(inst_->vibro[5].pattern[0], 0);
  expect_nothing_sent();
}

// ---------------------------------------------------------------------------
// scan and adapters
// ---------------------------------------------------------------------------

TEST(ScanTimeout, CappedWithoutOverflow) {
  struct Case {
    int64_t requested;
    int64_t scan;
    int64_t answer;
  } cases[] = {
      {1, 1, 5001},
      {1000, 1000, 6000},
      {kScanTimeoutMaxMs, kScanTimeoutMaxMs, kScanTimeoutMaxMs + 5000},
      {kScanTimeoutMaxMs + 1, kScanTimeoutMaxMs, kScanTimeoutMaxMs + 5000},
      {std::numeric_limits<int64_t>::max(), kScanTimeoutMaxMs, kScanTimeoutMaxMs + 5000},
      {std::numeric_limits<int32_t>::max(), kScanTimeoutMaxMs, kScanTimeoutMaxMs + 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(Scan_Time_Ms(c.requested), c.scan);
    EXPECT_EQ(Scan_Answer_Timeout_Ms(c.requested), c.answer);
  }
}

TEST_F(ClientCommandsTest, ScanAndAdaptersAnswerTheClients) {
  open_peer();
  struct Case {
    int link_mode;
    const char* line;
    const char* type;  // of the answer; null: no answer
  } cases[] = {
      {0, "{\"type\":\"scan\"}", "error"},
      {0, "{\"type\":\"scan\",\"timeout\":\"99999999999999999999999\"}", "error"},
      {1, "{\"type\":\"scan\",\"timeout\":2000}", "error"},
      {3, "{\"type\":\"scan\",\"timeout\":\"500\"}", "answer"},
      {0, "{\"type\":\"scan\",\"timeout\":\"0\"}", nullptr},
      {0, "{\"type\":\"scan\",\"timeout\":-5}", nullptr},
      {0, "{\"type\":\"scan\",\"timeout\":\"soon\"}", nullptr},
      {0, "{\"type\":\"adapters\"}", "error"},
      {2, "{\"type\":\"adapters\"}", "error"},
      {3, "{\"type\":\"adapters\"}", "adapters_list"},
  };
  // Each case twice: run at once (no deferred record), and the way the
  // client threads run it: left in a deferred record under proc_mutex, and
  // answered only once the thread runs it after unlocking.
  for (const Case& c : cases) {
    for (bool deferred : {false, true}) {
      SCOPED_TRACE(std::string(c.line) + (deferred ? " deferred" : " at once"));
      inst_->link_mode = c.link_mode;
      if (deferred) {
        DEFERRED_REQUEST req;
        {
          std::lock_guard<RecursiveLock> g(proc_mutex);
          Process_Client_JSON(inst_, 0, c.line, &req);
        }
        EXPECT_EQ(req.kind != kDeferNone, c.type != nullptr);
        expect_nothing_sent();
        inst_->link_mode = 2;  // the answer follows the mode the command came in
        Run_Deferred_Request(inst_, &req);
        EXPECT_EQ(req.kind, kDeferNone);
      } else {
        command(c.line);
      }
      if (!c.type) {
        expect_nothing_sent();
        continue;
      }
      const std::string answer = receive();
      EXPECT_EQ(json_value(answer, "\"type\""), c.type);
      if (std::string(c.type) == "error") {
        EXPECT_EQ(json_value(answer, "\"txt\""), "busy");
      } else if (std::string(c.type) == "answer") {
        // No adapter: the scan hears nothing.
        EXPECT_EQ(answer, "{\"type\":\"answer\",\"data\":[]}");
      } else {
        const std::string list = json_value(answer, "\"data\"");
        EXPECT_EQ(json_value(list, "\"16\""), "BLE");
      }
    }
  }
}

}  // namespace
