// The radio link (mode 0) and the USB link (mode 1) against a scripted
// connector on loopback, and their decisions on their own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "client_commands.h"
#include "client_service.h"
#include "clock.h"
#include "config.h"
#include "fake_connector.h"
#include "instance_records.h"
#include "ipv4.h"
#include "locks.h"
#include "motion_records.h"
#include "radio_link.h"
#include "run.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/text_scan.h"
#include "text.h"
#include "usb_link.h"

namespace {

// ---- decisions ----

TEST(Radio_Decisions, BestLinkIsTheFreshStrongestElseTheRotation) {
  const int64_t now = 1'000'000'000;
  struct Case {
    const char* name;
    LINK_CHOICE links[2];
    int32_t seq;
    int want;
  } cases[] = {
      {"fresher weaker loses to 20 ms old -60", {{2, -60, now - 20000}, {2, -70, now - 10000}}, 0, 0},
      {"data 50 ms old has no say", {{2, -40, now - 50000}, {2, -70, now - 10000}}, 0, 1},
      {"equal signal: the lower index", {{2, -60, now}, {2, -60, now}}, 7, 0},
      {"no signal: rotation, seq 0", {{2, 0, now}, {2, 0, now}}, 0, 0},
      {"no signal: rotation, seq 1", {{2, 0, now}, {2, 0, now}}, 1, 1},
      {"only the active link", {{1, -30, now}, {2, 0, now}}, 4, 1},
      {"none active", {{1, -30, now}, {0, 0, now}}, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Choose_Best_Link(c.links, 2, now, c.seq), c.want) << c.name;
}

TEST(Radio_Decisions, TimeoutFollowsTheRoundTrip) {
  EXPECT_EQ(Adapt_RF_Timeout(30, 6), 29);
  EXPECT_EQ(Adapt_RF_Timeout(10, 8), 12);
  EXPECT_EQ(Adapt_RF_Timeout(30, 40), 60);
  EXPECT_EQ(Adapt_RF_Timeout(10, 1), 10);
  EXPECT_EQ(Adapt_RF_Timeout(199, 400), 200);
  int t = 195;
  for (int i = 0; i < 10; ++i) t = Adapt_RF_Timeout(t, -1);
  EXPECT_EQ(t, 200);
}

using Answer = Fake_Connector;
std::string Answer_Frame(const uint8_t mac[6], const std::string& records, int flag = 1, int8_t h_rssi = -60) {
  return Answer::Answer_Frame(mac, records, flag, h_rssi);
}
std::string Hex(const std::string& b) { return Answer::Hex(b); }

const uint8_t kMac[6] = {0x10, 0x00, 0x00, 0xee, 0xff, 0xc0};

TEST(Radio_Decisions, AnswerFramesAreCheckedBeforeUse) {
  const std::string good = Answer_Frame(kMac, "\x01\x0d\x55");
  auto check = [](const std::string& f) {
    return Check_Answer_Frame(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), kMac);
  };
  EXPECT_EQ(check(good), 8);
  std::string longer = good;
  longer[0] = static_cast<char>(longer[0] + 5);  // claims more than came
  EXPECT_EQ(check(longer), -1);
  std::string shorter = good;
  shorter[0] = 3;
  EXPECT_EQ(check(shorter), -1);
  std::string bad_check = good;
  bad_check.back() ^= 1;
  EXPECT_EQ(check(bad_check), -1);
  const uint8_t other[6] = {0x11, 0, 0, 0xee, 0xff, 0xc0};
  EXPECT_EQ(Check_Answer_Frame(reinterpret_cast<const uint8_t*>(good.data()), static_cast<int>(good.size()), other), -1);
  EXPECT_EQ(check(std::string(1, '\0')), -1);  // "no glove" from the dongle

  LINK_STATUS st;
  ASSERT_TRUE(Read_Link_Status(reinterpret_cast<const uint8_t*>(good.data()), static_cast<int>(good.size()), &st));
  EXPECT_EQ(st.found, 3);
  EXPECT_EQ(st.h_rssi, -60);
  EXPECT_EQ(st.h_gain, 3);
  EXPECT_EQ(st.g_rssi, -50);
  EXPECT_EQ(st.g_gain, 1);
  EXPECT_EQ(st.data_flag, 1);
  // A status record that would pass the end is not read.
  std::string cut(1, '\0');
  cut += std::string(7, '\0') + std::string("\x08\x09\x01", 3);
  uint8_t x = 0;
  for (size_t k = 1; k < cut.size(); ++k) x ^= static_cast<uint8_t>(cut[k]);
  cut += static_cast<char>(x);
  cut[0] = static_cast<char>(cut.size() - 1);
  ASSERT_TRUE(Read_Link_Status(reinterpret_cast<const uint8_t*>(cut.data()), static_cast<int>(cut.size()), &st));
  EXPECT_EQ(st.found, 0);
}

TEST(Radio_Decisions, ScanAnswerPicksTheStrongestGloveOfTheHand) {
  const std::string answer =
      "{\"type\":\"answer\",\"seq\":-1,\"data\":["
      "{\"src\":\"c0:ff:ee:00:00:01\",\"device\":\"QX5\",\"name\":\"a\",\"rssi\":\"-40\",\"type\":\"R\",\"flags\":\"42\",\"battery\":\"1\",\"fw\":\"0105\"},"
      "{\"src\":\"c0:ff:ee:00:00:02\",\"device\":\"QX5\",\"name\":\"b\",\"rssi\":\"-60\",\"type\":\"r\",\"flags\":\"06\",\"battery\":\"70\",\"fw\":\"0105\"},"
      "{\"src\":\"c0:ff:ee:00:00:03\",\"device\":\"QX5\",\"name\":\"c\",\"rssi\":\"-60\",\"type\":\"R\",\"flags\":\"06\",\"battery\":\"80\",\"fw\":\"0105\"},"
      "{\"src\":\"c0:ff:ee:00:00:04\",\"device\":\"QX5\",\"name\":\"d\",\"rssi\":\"-10\",\"type\":\"L\",\"flags\":\"06\",\"battery\":\"90\",\"fw\":\"0105\"},"
      "{\"src\":\"\",\"rssi\":\"0\",\"type\":\"R\"}]}";
  char src[64];
  int32_t rssi = 0, battery = 0;
  ASSERT_TRUE(Pick_Scanned_Glove(answer.c_str(), 2, src, sizeof src, &rssi, &battery));
  EXPECT_STREQ(src, "C0:FF:EE:00:00:03");  // equal signal: the later one; "42" never
  EXPECT_EQ(rssi, -60);
  EXPECT_EQ(battery, 80);
  ASSERT_TRUE(Pick_Scanned_Glove(answer.c_str(), 1, src, sizeof src, &rssi, &battery));
  EXPECT_STREQ(src, "C0:FF:EE:00:00:04");
  EXPECT_FALSE(Pick_Scanned_Glove(answer.c_str(), 3, src, sizeof src, &rssi, &battery));
  EXPECT_FALSE(Pick_Scanned_Glove("{\"type\":\"error\",\"seq\":1}", 2, src, sizeof src, &rssi, &battery));
}

TEST(Radio_Decisions, LinesAndSettingsThatMayGoToTheConnector) {
  EXPECT_TRUE(Mml_Answer_Ok("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|OK\"}"));
  EXPECT_FALSE(Mml_Answer_Ok("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|ERROR\"}"));
  EXPECT_FALSE(Mml_Answer_Ok("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"\"}"));
  EXPECT_FALSE(Mml_Answer_Ok("{\"type\":\"answer\",\"txt\":\"x|OK\"}"));

  EXPECT_TRUE(Radio_Setting_Safe("SET_RF 863 FSK 10000 30 60"));
  for (const char* bad : {"SET_RF 1|RESET", "SET_CH \"x", "SET_TM \\1", "SET_TM 1\n2", "SET_TM 1\r"}) {
    EXPECT_FALSE(Radio_Setting_Safe(bad)) << bad;
  }
  EXPECT_TRUE(Link_Line_Forwardable("{\"type\":\"adapters\"}"));
  EXPECT_FALSE(Link_Line_Forwardable(""));
  EXPECT_FALSE(Link_Line_Forwardable("{\"type\":\"scan\"}\n{\"type\":\"mml_req\"}"));
  EXPECT_FALSE(Link_Line_Forwardable("{\"type\":\"scan\",\"x\":\"\xc3\xa9\"}"));
  EXPECT_TRUE(Link_Line_Forwardable(std::string(kConnectorLineMax, 'a').c_str()));
  EXPECT_FALSE(Link_Line_Forwardable(std::string(kConnectorLineMax + 1, 'a').c_str()));
}

TEST(Usb_Decisions, ListAndCommandAnswers) {
  static const char kList[] = "0 0004\0002 0003\0005 0103\0OK";
  const int len = sizeof kList;
  EXPECT_EQ(Parse_List_Answer(kList, len, 0), 2);
  EXPECT_EQ(Parse_List_Answer(kList, len, 1), 5);
  EXPECT_EQ(Parse_List_Answer(kList, len, 3), 5);  // fewer: the last fitting one
  static const char kNone[] = "0 0004\0-1 0003\0OK";
  EXPECT_EQ(Parse_List_Answer(kNone, sizeof kNone, 0), -1);

  static const char kOk[] = "POWER 0 9F\0OK";
  EXPECT_TRUE(Command_Answer_Ok(kOk, sizeof kOk));
  static const char kResp[] = "SCAN_RESP 1 00050103 c0ffee0000100000";
  EXPECT_TRUE(Command_Answer_Ok(kResp, sizeof kResp));
  static const char kErr[] = "ERROR";
  EXPECT_FALSE(Command_Answer_Ok(kErr, sizeof kErr));

  int32_t module = 0;
  uint32_t word = 0;
  uint64_t id = 0;
  ASSERT_TRUE(Parse_Scan_Answer("SCAN_RESP 1 03010500 c0ffee0000100000", &module, &word, &id));
  EXPECT_EQ(module, 1);
  EXPECT_EQ(word, 0x03010500u);
  EXPECT_EQ(id, 0xc0ffee0000100000ull);
  // A word longer than any buffer is read within bounds.
  const std::string longword = std::string(5000, 'W') + " 1 03010500 c0ffee0000100000";
  EXPECT_TRUE(Parse_Scan_Answer(longword.c_str(), &module, &word, &id));
  EXPECT_FALSE(Parse_Scan_Answer("SCAN_RESP 1", &module, &word, &id));
  double vb = 0, vp = 0;
  int32_t hand = 0;
  ASSERT_TRUE(Parse_Device_Answer("DEVICE_RESP 80.000000 3900.000000 5000.000000 2", &vb, &vp, &hand));
  EXPECT_EQ(vb, 3900.0);
  EXPECT_EQ(vp, 5000.0);
  EXPECT_EQ(hand, 2);
  EXPECT_FALSE(Parse_Device_Answer("DEVICE_RESP 80", &vb, &vp, &hand));
}

// ---- against the scripted connector ----

class Link_Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    motion_ = new MOTION_DATA();
    inst_ = motion_->instance;
    char a0[] = "p", a1[] = "/right";
    char* argv[] = {a0, a1};
    ASSERT_EQ(Load_Config(2, argv, inst_), 1);
    log_ = tmpfile();
    inst_->log_stream = log_;
    inst_->debug = 8;
    for (int k = 0; k < 2; ++k) {
      inst_->links[k].ip = net_loopback();
      inst_->links[k].port = fake_.Port();
      inst_->links[k].slot = k;
    }
    inst_->link_count = 2;
  }
  void TearDown() override {
    if (settable_clock_) clock_use_real();
    // As a host does before it destroys the records: every thread of the
    // instance has ended, not just said it would. Records whose threads did
    // not end stay alive.
    const bool ended = Stop_Instance(inst_, 5000) == 1;
    EXPECT_TRUE(ended) << "threads left: " << Instance_Threads(inst_);
    if (!ended) return;
    for (int k = 0; k < kMaxLinks; ++k) Close_Link_Sockets(inst_, k, 0);
    inst_->log_stream = nullptr;
    delete motion_;
    fclose(log_);
  }
  // The glove c0:ff:ee:00:00:10, as a scan or the owner sets it.
  void Set_Address() {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    const uint8_t stored[6] = {0xc0, 0xff, 0xee, 0x00, 0x00, 0x10};
    Set_Glove_Address(inst_, stored);
  }
  // Link 0 alone, connected, then the settable clock.
  void Connect_One_On_The_Settable_Clock() {
    inst_->link_count = 1;
    ASSERT_TRUE(Eventually([&] {
      Connect_Link(inst_, 0);
      return inst_->links[0].socket != -1;
    }));
    clock_use_fake(13'000'000'000'000'000ull);
    settable_clock_ = true;
  }
  void Connect_Both() {
    // The connects do not wait: they are looked at again on every call.
    ASSERT_TRUE(Eventually([&] {
      Connect_Link(inst_, 0);
      Connect_Link(inst_, 1);
      return inst_->links[0].socket != -1 && inst_->links[1].socket != -1;
    }));
    ASSERT_TRUE(Eventually([&] { return fake_.Connections() == 2; }));
  }
  // The instance's UDP socket, and a UDP client of it: its socket and its
  // entry in the client table.
  void Add_Udp_Client(int* client, int* index) {
    ASSERT_EQ(CreateAndBind(net_loopback(), 0, &inst_->udp_socket, kSockUdp), 0);
    *client = net_socket(kSockUdp);
    ASSERT_EQ(net_bind(*client, net_loopback(), 0), 0);
    *index = Add_Client(inst_, inst_->udp_socket, net_loopback(), net_local_port(*client));
    ASSERT_GE(*index, 0);
  }
  // The engine's threads may still be writing to it.
  std::string Log() { return Stream_Text(log_); }
  Fake_Connector fake_;
  MOTION_DATA* motion_ = nullptr;
  INSTANCE_DATA* inst_ = nullptr;
  FILE* log_ = nullptr;
  bool settable_clock_ = false;
};

std::string Seq_Of(const std::string& line) {
  const size_t at = line.find("\"seq\":");
  return at == std::string::npos ? "" : line.substr(at + 6, line.find(',', at) - at - 6);
}

// The connector's scan answer that hears the right glove c0:ff:ee:00:00:10.
const char kScanOfTheGlove[] =
    "{\"type\":\"answer\",\"seq\":-1,\"data\":[{\"src\":\"10:00:00:ee:ff:c0\",\"device\":\"QX5\",\"name\":\"g\","
    "\"rssi\":\"-55\",\"type\":\"R\",\"flags\":\"06\",\"battery\":\"77\",\"fw\":\"0105\"}]}";

TEST_F(Link_Rig, ScanFindsTheGloveAndAForwardedRequestMovesTheChannel) {
  fake_.On_Tcp([](int, const std::string& line) -> std::vector<std::string> {
    if (line.find("\"scan\"") != std::string::npos) {
      return {Fake_Connector::Line(kScanOfTheGlove)};
    }
    return {Fake_Connector::Line("{\"type\":\"adapters_list\",\"seq\":-1,\"data\":[{\"0\":\"RF\"}]}")};
  });
  Connect_Both();
  ASSERT_EQ(Resolve_MAC_Via_RF(inst_), 1);
  EXPECT_STREQ(inst_->mac_text, "c0:ff:ee:00:00:10");
  EXPECT_STREQ(inst_->mac_typed, "10:00:00:ee:ff:c0");
  EXPECT_EQ(inst_->mac[0], 0xc0);
  EXPECT_EQ(inst_->battery, 77);
  EXPECT_EQ(inst_->links[0].h_rssi, -55);

  char out[kScanAnswerCap];
  ASSERT_TRUE(Exec_Link_JSON(inst_, "{\"type\":\"adapters\"}", out, sizeof out, 1000));
  EXPECT_STREQ(out, "{\"type\":\"adapters_list\",\"seq\":-1,\"data\":[{\"0\":\"RF\"}]}");
  ASSERT_EQ(Resolve_MAC_Via_RF(inst_), 1);
  const std::vector<std::string> lines = fake_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"type\":\"scan\",\"dev\":\"0\",\"channel\":\"37\",\"timeout\":\"2000\"}");
  EXPECT_EQ(lines[2], "{\"type\":\"scan\",\"dev\":\"0\",\"channel\":\"39\",\"timeout\":\"2000\"}");
}

TEST_F(Link_Rig, ForwardedLinesMustReachTheConnectorWhole) {
  fake_.On_Tcp([](int, const std::string&) {
    return std::vector<std::string>{Fake_Connector::Line("{\"type\":\"adapters_list\",\"data\":[]}")};
  });
  Connect_Both();
  char out[1000];
  EXPECT_FALSE(Exec_Link_JSON(inst_, "{\"type\":\"scan\"}\r{\"type\":\"mml_req\",\"txt\":\"RESET\"}", out, sizeof out, 500));
  EXPECT_FALSE(Exec_Link_JSON(inst_, std::string(kConnectorLineMax + 1, 'x').c_str(), out, sizeof out, 500));
  EXPECT_TRUE(fake_.Lines().empty());
  // A link another thread holds is busy for a forwarded request.
  {
    std::lock_guard<std::mutex> held0(inst_->links[0].lock);
    std::lock_guard<std::mutex> held1(inst_->links[1].lock);
    std::atomic<bool> result{true};
    std::thread t([&] { result = Exec_Link_JSON(inst_, "{\"type\":\"adapters\"}", out, sizeof out, 500); });
    t.join();
    EXPECT_FALSE(result.load());
  }
  EXPECT_TRUE(fake_.Lines().empty());
  inst_->link_mode = 1;
  EXPECT_FALSE(Exec_Link_JSON(inst_, "{\"type\":\"adapters\"}", out, sizeof out, 500));
  inst_->link_mode = 0;
  // A long answer is cut to the caller's room.
  char small[8];
  ASSERT_TRUE(Exec_Link_JSON(inst_, "{\"type\":\"adapters\"}", small, sizeof small, 1000));
  EXPECT_STREQ(small, "{\"type\"");
}

// A client's "scan" goes to the connector as the client wrote it, and the
// connector's answer line goes back to the client, run after proc_mutex.
TEST_F(Link_Rig, ClientScanIsForwardedAndAnswered) {
  const std::string answer = "{\"type\":\"answer\",\"seq\":4,\"data\":[]}";
  fake_.On_Tcp([&](int, const std::string&) { return std::vector<std::string>{Fake_Connector::Line(answer)}; });
  Connect_Both();
  int client = -1, index = -1;
  ASSERT_NO_FATAL_FAILURE(Add_Udp_Client(&client, &index));
  const char line[] = "{\"type\":\"scan\",\"timeout\":\"100\",\"seq\":4}";
  DEFERRED_REQUEST req;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    Process_Client_JSON(inst_, index, line, &req);
  }
  Run_Deferred_Request(inst_, &req);
  ASSERT_EQ(fake_.Lines().size(), 1u);
  EXPECT_EQ(fake_.Lines()[0], line);
  char buf[1000] = {};
  ASSERT_EQ(net_wait_readable(client, 2000), 1);
  const int n = net_recvfrom(client, buf, sizeof buf - 1, nullptr, nullptr);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), answer);
  net_close(&client);
  net_close(&inst_->udp_socket);
}

// While a glove is on the link, clients' forwarded requests go one at a
// time, and after each the glove has the links for three times as long as
// the request held them, at least a second; a request in between is
// answered busy at once and never reaches the connector. Without a glove
// they go as they come.
TEST_F(Link_Rig, ClientRequestsWhileAGloveIsOnTheLinkTakeTurnsWithTheGlove) {
  clock_use_fake(13300000000000000ull);
  // The script runs under the fake's lock: while it holds an answer, the
  // test looks at `held`, not at the fake's lines.
  std::atomic<bool> hold{false}, held{false}, release{false};
  fake_.On_Tcp([&](int, const std::string&) {
    if (hold) {
      held = true;
      while (!release) real_sleep_ms(1);
      clock_advance_ms(2000);  // the connector takes two seconds to answer
    }
    return std::vector<std::string>{Fake_Connector::Line("{\"type\":\"answer\",\"seq\":-1,\"data\":[]}")};
  });
  Connect_Both();
  int client = -1, index = -1;
  ASSERT_NO_FATAL_FAILURE(Add_Udp_Client(&client, &index));
  auto scan = [&] {
    DEFERRED_REQUEST req;
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      Process_Client_JSON(inst_, index, "{\"type\":\"scan\",\"timeout\":\"100\"}", &req);
    }
    Run_Deferred_Request(inst_, &req);
  };
  // The type of the next answer the client receives.
  auto answer = [&] {
    char buf[1000] = {};
    if (net_wait_readable(client, 5000) != 1) return std::string("<none>");
    const int n = net_recvfrom(client, buf, sizeof buf - 1, nullptr, nullptr);
    const std::string m(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (m == "{\"type\":\"error\",\"txt\":\"busy\"}") return std::string("busy");
    return m.find("{\"type\":\"answer\"") == 0 ? std::string("answer") : m;
  };

  inst_->connect_state = 2;
  struct Step {
    int64_t after_ms;  // the clock moves on this much first
    const char* answer;
  } steps[] = {{0, "answer"}, {0, "busy"}, {999, "busy"}, {1, "answer"}, {500, "busy"}, {500, "answer"}};
  size_t forwarded = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(std::to_string(st.after_ms) + " " + st.answer);
    clock_advance_ms(st.after_ms);
    scan();
    EXPECT_EQ(answer(), st.answer);
    if (std::string(st.answer) == "answer") ++forwarded;
    EXPECT_EQ(fake_.Lines().size(), forwarded);
  }

  // One under way (the connector holds its answer): another is busy.
  clock_advance_ms(1000);
  hold = true;
  std::thread first(scan);
  const bool arrived = Eventually([&] { return held.load(); });
  if (arrived) {
    scan();
    EXPECT_EQ(answer(), "busy");
  }
  release = true;
  first.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(answer(), "answer");
  hold = false;
  forwarded += 1;
  EXPECT_EQ(fake_.Lines().size(), forwarded);
  // It held the links two seconds: the glove's turn is six.
  clock_advance_ms(5900);
  scan();
  EXPECT_EQ(answer(), "busy");
  clock_advance_ms(600);
  scan();
  EXPECT_EQ(answer(), "answer");
  forwarded += 1;

  // No glove on the link: requests go as they come.
  inst_->connect_state = 0;
  for (int i = 0; i < 3; ++i) {
    scan();
    EXPECT_EQ(answer(), "answer");
  }
  EXPECT_EQ(fake_.Lines().size(), forwarded + 3);
  net_close(&client);
  net_close(&inst_->udp_socket);
  clock_use_real();
}

// A link's lock held by another thread (a client's forwarded request) for
// the holder's scope.
class Held_Link {
 public:
  explicit Held_Link(SERVER_LINK& l) : l_(l) {
    t_ = std::thread([this] {
      std::lock_guard<std::mutex> g(l_.lock);
      held_ = true;
      while (!release_) real_sleep_ms(1);
    });
    while (!held_) real_sleep_ms(1);
  }
  ~Held_Link() {
    release_ = true;
    t_.join();
  }

 private:
  SERVER_LINK& l_;
  std::atomic<bool> held_{false}, release_{false};
  std::thread t_;
};

// Lines that an earlier request left on the connection (a late "mml_resp"
// of an attach that timed out, a late frame answer, a scan's answer) are no
// answer to a client's request: only its own answer type or the connector's
// error is.
TEST_F(Link_Rig, ALateLineOfAnotherRequestIsNoAnswerToAClient) {
  const std::string scan_answer = "{\"type\":\"answer\",\"seq\":-1,\"data\":[]}";
  fake_.On_Tcp([&](int, const std::string& line) -> std::vector<std::string> {
    if (line.find("\"scan\"") != std::string::npos) {
      return {Fake_Connector::Line("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|OK\"}"),
              Fake_Connector::Line("{\"type\":\"send_data\",\"dev\":0,\"seq\":3,\"binary\":\"00\"}"),
              Fake_Connector::Line(scan_answer)};
    }
    if (line.find("\"adapters\"") != std::string::npos) return {Fake_Connector::Line(scan_answer)};
    return {Fake_Connector::Line("{\"type\":\"error\",\"seq\":-1}")};
  });
  Connect_Both();
  char out[1000];
  ASSERT_TRUE(Exec_Link_JSON(inst_, "{\"type\":\"scan\",\"timeout\":\"10\"}", out, sizeof out, 2000));
  EXPECT_EQ(std::string(out), scan_answer);
  EXPECT_FALSE(Exec_Link_JSON(inst_, "{\"type\":\"adapters\"}", out, sizeof out, 300));
  EXPECT_STREQ(out, "");
  // The connector's refusal is its answer.
  ASSERT_TRUE(Exec_Link_JSON(inst_, "{\"type\":\"mml_req\",\"dev\":\"0\",\"txt\":\"AT\"}", out, sizeof out, 2000));
  EXPECT_STREQ(out, "{\"type\":\"error\",\"seq\":-1}");
}

// An unreachable connector costs the radio cycle a look, never a wait: a
// connect that hangs stays under way and is given up after its second, and
// a link's attempts start at most every kConnectSpacingUs of the clock.
TEST_F(Link_Rig, ConnectsToAnUnreachableConnectorNeverWaitAndAreSpacedOnTheSettableClock) {
  // Link 0: a connector whose accept queue is full, so a connect hangs.
  int full = net_socket(kSockTcp);
  ASSERT_EQ(net_bind(full, net_loopback(), 0), 0);
  ASSERT_EQ(net_listen(full, 0), 0);
  int queued = net_socket(kSockTcp);
  ASSERT_EQ(net_connect(queued, net_loopback(), net_local_port(full), 1000), 0);
  inst_->links[0].port = net_local_port(full);
  // Link 1: nobody listens.
  inst_->links[1].port = Free_Port();
  clock_use_fake(13'000'000'000'000'000ull);
  struct Real_Again {
    ~Real_Again() { clock_use_real(); }
  } real_again;
  auto failures = [&](int link) {
    return Count(Log(), "link " + std::to_string(link) + ": no connection to the connector\n");
  };

  for (int i = 0; i < 20; ++i) Connect_Link(inst_, 0);
  EXPECT_EQ(inst_->links[0].socket, -1);
  EXPECT_NE(inst_->links[0].connecting, -1);
  clock_advance_ms(1000);
  Connect_Link(inst_, 0);
  EXPECT_NE(inst_->links[0].connecting, -1);
  EXPECT_EQ(failures(0), 0u);
  clock_advance_ms(1);
  Connect_Link(inst_, 0);
  EXPECT_EQ(inst_->links[0].connecting, -1);
  EXPECT_EQ(failures(0), 1u);

  // The refused connect ends at once or at the next look; then the link
  // waits out its spacing, however often it is asked.
  ASSERT_TRUE(Eventually([&] {
    Connect_Link(inst_, 1);
    return failures(1) == 1;
  }));
  for (int i = 0; i < 50; ++i) Connect_Link(inst_, 1);
  clock_advance_ms(kConnectSpacingUs / 1000 - 1);
  for (int i = 0; i < 50; ++i) Connect_Link(inst_, 1);
  EXPECT_EQ(failures(1), 1u);
  clock_advance_ms(1);
  ASSERT_TRUE(Eventually([&] {
    Connect_Link(inst_, 1);
    return failures(1) == 2;
  }));
  EXPECT_EQ(inst_->links[1].socket, -1);
  net_close(&queued);
  net_close(&full);
}

// The radio cycle never waits for a link: one that a client's forwarded
// request holds sits the cycle out (no connect, no CONNECT, no ATTACH, its
// attempt not used up) and is tried on a later cycle.
TEST_F(Link_Rig, ALinkAClientHoldsSitsTheRadioCycleOut) {
  Set_Address();
  fake_.On_Tcp([](int, const std::string&) {
    return std::vector<std::string>{Fake_Connector::Line("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|OK\"}")};
  });
  inst_->link_count = 1;
  {
    Held_Link held(inst_->links[0]);
    for (int i = 0; i < 3; ++i) Connect_Link(inst_, 0);
    EXPECT_EQ(inst_->links[0].socket, -1);
    EXPECT_EQ(inst_->links[0].connecting, -1);
  }
  ASSERT_TRUE(Eventually([&] {
    Connect_Link(inst_, 0);
    return inst_->links[0].socket != -1;
  }));
  {
    Held_Link held(inst_->links[0]);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(Connect_Glove_Via_RF(inst_), 0);
    EXPECT_EQ(inst_->links[0].last_try_time, 0);
    EXPECT_EQ(Resolve_MAC_Via_RF(inst_), 0);
    // The glove heard, but not through this link: an ATTACH would go out.
    inst_->last_data_time = static_cast<int64_t>(microtime());
    for (int k = 0; k < 10; ++k) EXPECT_NE(Connect_Glove_Via_RF(inst_), 0);
    inst_->last_data_time = 0;
  }
  EXPECT_TRUE(fake_.Lines().empty());
  // Only an attempt that goes out is logged.
  EXPECT_EQ(Log().find("Try connect glove"), std::string::npos);
  EXPECT_EQ(Log().find("Try attach glove"), std::string::npos);
  EXPECT_GT(Connect_Glove_Via_RF(inst_), 0);
  EXPECT_EQ(fake_.Lines().size(), 1u);
  EXPECT_EQ(Count(Log(), "Try connect glove, 0\n"), 1u);
}

// After a stop that timed out a client thread may still be using a link:
// its socket is only shut down under that thread (which wakes and fails),
// not closed, so its number cannot pass to another socket under it; once
// the link is free it is closed. A connect under way and the command socket
// are the ended link loop's alone: they are closed at once.
TEST_F(Link_Rig, LinkSocketsAreClosedOnlyUnderTheLinksLock) {
  Connect_Both();
  const int s = inst_->links[0].socket;
  SERVER_LINK& l = inst_->links[0];
  l.connecting = net_socket(kSockTcp);
  ASSERT_EQ(CreateAndBind(net_loopback(), 0, &l.command_socket, kSockUdp), 0);
  const int connecting = l.connecting;
  const int command = l.command_socket;
  ASSERT_NE(connecting, -1);
  {
    Held_Link held(inst_->links[0]);
    Close_Link_Sockets(inst_, 0, 20);
    EXPECT_EQ(inst_->links[0].socket, s);
    char b;
    EXPECT_LE(net_recv(s, &b, 1), 0);  // shut down: nothing more comes
    EXPECT_EQ(l.connecting, -1);
    EXPECT_EQ(l.command_socket, -1);
    for (const int fd : {connecting, command}) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "left open: " << fd;
  }
  Close_Link_Sockets(inst_, 0, 20);
  Close_Link_Sockets(inst_, 1, 20);
  EXPECT_EQ(inst_->links[0].socket, -1);
  EXPECT_EQ(inst_->links[1].socket, -1);
}

TEST_F(Link_Rig, APartialLineWaitsForItsEnd) {
  Connect_Both();
  fake_.Send_Raw(0, "{\"type\":\"ans");
  ASSERT_TRUE(Eventually([&] { return Wait_Links(inst_, std::array<uint8_t, 4>{1, 0, 0, 0}.data(), 0) > 0; }));
  char out[100];
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 0), 0);
  fake_.Send_Raw(0, std::string("wer\"}\0\r\n", 8));
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 2000), 17);
  EXPECT_STREQ(out, "{\"type\":\"answer\"}");

  // A line begun with more room is cut to the room of the read that ends it.
  fake_.Send_Raw(0, "abcdefghij");
  ASSERT_TRUE(Eventually([&] { return Wait_Links(inst_, std::array<uint8_t, 4>{1, 0, 0, 0}.data(), 0) > 0; }));
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 0), 0);
  fake_.Send_Raw(0, std::string("\0", 1));
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(Get_Link_Line(inst_, 0, small, sizeof small, 2000), 4);
  EXPECT_STREQ(small, "abcd");
}

// Every frame's answer is followed by a zero time-out read for more lines; a
// read that waited for the clock to move on held each position back by a
// millisecond.
TEST_F(Link_Rig, AZeroTimeoutReadTakesWhatIsThereWithoutWaiting) {
  Connect_Both();
  constexpr uint64_t kT = 1700000000000000ull;
  clock_use_fake(kT);
  char out[100];
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 0), 0);
  EXPECT_EQ(microtime(), kT);

  fake_.Send_Raw(0, std::string("{\"type\":\"answer\"}\r\n{\"ty", 23));
  ASSERT_TRUE(Eventually([&] { return Wait_Links(inst_, std::array<uint8_t, 4>{1, 0, 0, 0}.data(), 0) > 0; }));
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 0), 17);
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 0), 0);
  EXPECT_EQ(microtime(), kT);

  // A time-out still waits for it, on the settable clock.
  EXPECT_EQ(Get_Link_Line(inst_, 0, out, sizeof out, 5), 0);
  EXPECT_GE(microtime(), kT + 5000);
  clock_use_real();
}

TEST_F(Link_Rig, ConnectSendsTheSettingsAndTakesOnlyAWholeOk) {
  Set_Address();
  std::atomic<int> answer{0};
  fake_.On_Tcp([&](int, const std::string&) {
    return std::vector<std::string>{Fake_Connector::Line(
        answer == 0 ? "{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|OK\"}"
                    : "{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|ERROR\"}")};
  });
  Connect_Both();
  const int n = Connect_Glove_Via_RF(inst_);
  EXPECT_GT(n, 0);
  ASSERT_EQ(fake_.Lines().size(), 1u);
  EXPECT_EQ(fake_.Lines()[0], std::string("{\"type\":\"mml_req\",\"dev\":\"0\",\"txt\":\"") + inst_->set_rf + "|" +
                                  inst_->set_ch + "|" + inst_->set_tm + "|CONNECT c0:ff:ee:00:00:10\"}");
  EXPECT_EQ(inst_->links[0].state, 2);
  EXPECT_NE(inst_->last_data_time, 0);
  EXPECT_NE(Log().find("Glove is connected (0)"), std::string::npos);

  // Heard: link 1 gets an ATTACH at most every 2 s; an ERROR leaves it out
  // while the glove stays connected.
  answer = 1;
  for (int i = 0; i < 20 && fake_.Lines().size() < 2; ++i) EXPECT_NE(Connect_Glove_Via_RF(inst_), 0);
  ASSERT_EQ(fake_.Lines().size(), 2u);
  EXPECT_NE(fake_.Lines()[1].find("|ATTACH c0:ff:ee:00:00:10\"}"), std::string::npos);
  EXPECT_EQ(inst_->links[1].state, 1);
}

// The settable clock drives the spacing of the attempts and the glove's
// time-out; the connector answers every CONNECT with an ERROR.
TEST_F(Link_Rig, AttemptsAreSpacedAndTheGloveTimesOutOnTheSettableClock) {
  Set_Address();
  fake_.On_Tcp([](int, const std::string&) {
    return std::vector<std::string>{Fake_Connector::Line("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"ERROR\"}")};
  });
  ASSERT_NO_FATAL_FAILURE(Connect_One_On_The_Settable_Clock());

  EXPECT_EQ(Connect_Glove_Via_RF(inst_), 0);
  EXPECT_EQ(fake_.Lines().size(), 1u);
  clock_advance_ms(1000);
  EXPECT_EQ(Connect_Glove_Via_RF(inst_), 0);  // within 2 s of the last try
  EXPECT_EQ(fake_.Lines().size(), 1u);
  clock_advance_ms(2100);
  EXPECT_EQ(Connect_Glove_Via_RF(inst_), 0);
  EXPECT_EQ(fake_.Lines().size(), 2u);

  // Heard (data within link_timeout through link 0): connected, no attempt.
  const int64_t now = static_cast<int64_t>(microtime());
  inst_->last_data_time = now;
  inst_->links[0].last_data_time = now;
  clock_advance_ms(5000);
  EXPECT_NE(Connect_Glove_Via_RF(inst_), 0);
  EXPECT_EQ(inst_->links[0].state, 2);
  EXPECT_EQ(fake_.Lines().size(), 2u);
  // Heard through a link without its connection: still connected.
  inst_->link_count = 2;
  inst_->links[1].socket = -1;
  for (int i = 0; i < 10; ++i) EXPECT_NE(Connect_Glove_Via_RF(inst_), 0);
  inst_->link_count = 1;
  // Silent for link_timeout: lost, and connected again from the start.
  clock_advance_ms(inst_->link_timeout / 1000);
  inst_->just_connected = 0;
  EXPECT_EQ(Connect_Glove_Via_RF(inst_), 0);
  EXPECT_EQ(inst_->links[0].state, 1);
  EXPECT_EQ(inst_->links[0].last_data_time, 0);
  EXPECT_EQ(inst_->just_connected, 1);
  EXPECT_EQ(fake_.Lines().size(), 3u);
}

// Any program that starts beside a running one sends "connect", which
// empties the glove's address text. The glove found keeps the instance:
// while it is heard an ATTACH names it, and once it is lost (12 s out of
// range on the settable clock) the CONNECT names it too, without a scan that
// could take another person's glove of the same hand (the scan here offers
// a stronger one).
TEST_F(Link_Rig, AGloveLostAfterAClientsConnectIsConnectedAgainByItsAddress) {
  fake_.On_Tcp([](int, const std::string& line) -> std::vector<std::string> {
    if (line.find("\"scan\"") != std::string::npos) {
      return {Fake_Connector::Line(
          "{\"type\":\"answer\",\"seq\":-1,\"data\":[{\"src\":\"10:00:00:ee:ff:c0\",\"device\":\"QX5\","
          "\"name\":\"g\",\"rssi\":\"-55\",\"type\":\"R\",\"flags\":\"06\",\"battery\":\"77\",\"fw\":\"0105\"},"
          "{\"src\":\"10:00:00:ee:ff:44\",\"device\":\"QX5\",\"name\":\"h\",\"rssi\":\"-40\",\"type\":\"R\","
          "\"flags\":\"06\",\"battery\":\"77\",\"fw\":\"0105\"}]}")};
    }
    // The dongle connects a glove in range by its address, nothing else.
    const bool addressed = line.find(" c0:ff:ee:00:00:10\"}") != std::string::npos ||
                           line.find(" 44:ff:ee:00:00:10\"}") != std::string::npos;
    return {Fake_Connector::Line(std::string("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|") +
                                 (addressed ? "OK" : "ERROR") + "\"}")};
  });
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    const uint8_t stored[6] = {0xc0, 0xff, 0xee, 0x00, 0x00, 0x10};
    Set_Glove_Address(inst_, stored);
  }
  Connect_Both();
  clock_use_fake(13'000'000'000'000'000ull);
  struct Real_Again {
    ~Real_Again() { clock_use_real(); }
  } real_again;
  ASSERT_GT(Connect_Glove_Via_RF(inst_), 0) << Log();

  // A second client's "connect" while the glove runs.
  ASSERT_EQ(CreateAndBind(net_loopback(), 0, &inst_->udp_socket, kSockUdp), 0);
  const int index = Add_Client(inst_, inst_->udp_socket, net_loopback(), Free_Port());
  ASSERT_GE(index, 0);
  {
    DEFERRED_REQUEST req;
    std::lock_guard<RecursiveLock> g(proc_mutex);
    Process_Client_JSON(inst_, index, "{\"type\":\"connect\"}", &req);
  }
  EXPECT_STREQ(inst_->mac_text, "");
  clock_advance_ms(2100);
  for (int k = 0; k < 200 && fake_.Lines().size() < 2; ++k) EXPECT_NE(Connect_Glove_Via_RF(inst_), 0);
  ASSERT_EQ(fake_.Lines().size(), 2u);
  EXPECT_NE(fake_.Lines()[1].find("|ATTACH c0:ff:ee:00:00:10\"}"), std::string::npos) << fake_.Lines()[1];

  // Out of range for 12 s: lost, and connected again by its address.
  clock_advance_ms(12000);
  int connected = 0;
  for (int k = 0; k < 3 && connected == 0; ++k) {
    connected = Connect_Glove_Via_RF(inst_);
    clock_advance_ms(2100);
  }
  EXPECT_GT(connected, 0) << Log();
  const std::vector<std::string> lines = fake_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[2].find("|CONNECT c0:ff:ee:00:00:10\"}"), std::string::npos) << lines[2];
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find(" \"}"), std::string::npos) << "sent without an address: " << l;
    EXPECT_EQ(l.find("\"scan\""), std::string::npos) << "a scan for a glove that was found: " << l;
  }
  EXPECT_EQ(inst_->mac[5], 0x10);

  // The owner asks for another glove by clearing the address: the link
  // scans for the strongest of the hand before its CONNECT.
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    Set_Config_Keyword(inst_, "", "mac", "00:00:00:00:00:00", "", "");
    inst_->last_data_time = 0;
  }
  clock_advance_ms(12000);
  connected = 0;
  for (int k = 0; k < 3 && connected == 0; ++k) {
    connected = Connect_Glove_Via_RF(inst_);
    clock_advance_ms(2100);
  }
  EXPECT_GT(connected, 0) << Log();
  const std::vector<std::string> again = fake_.Lines();
  ASSERT_GE(again.size(), lines.size() + 2);
  EXPECT_NE(again[lines.size()].find("\"type\":\"scan\""), std::string::npos) << again[lines.size()];
  EXPECT_NE(again[lines.size() + 1].find("|CONNECT 44:ff:ee:00:00:10\"}"), std::string::npos)
      << again[lines.size() + 1];
  net_close(&inst_->udp_socket);
}

// How much of a shared dongle the link's own searches may take is the
// connector's to decide (it sees every requester and the dongle's own time):
// whatever a scan or a CONNECT held the dongle, the next search goes out on
// the link's own spacing (the settable clock stands for the dongle's time).
TEST_F(Link_Rig, SearchesAreSpacedByTheLinkAloneWhateverTheyHeldTheDongle) {
  std::atomic<int> held_ms{2000};
  fake_.On_Tcp([&](int, const std::string& line) -> std::vector<std::string> {
    clock_advance_ms(held_ms);
    if (line.find("\"scan\"") != std::string::npos) {
      return {Fake_Connector::Line("{\"type\":\"answer\",\"seq\":-1,\"data\":[]}")};
    }
    return {Fake_Connector::Line("{\"type\":\"mml_resp\",\"seq\":-1,\"txt\":\"OK|OK|OK|ERROR\"}")};
  });
  ASSERT_NO_FATAL_FAILURE(Connect_One_On_The_Settable_Clock());
  // Calls a cycle apart until the next request goes out: the seconds since
  // the last one ended.
  auto next_request = [&] {
    const size_t before = fake_.Lines().size();
    const uint64_t from = microtime();
    for (int k = 0; k < 1000 && fake_.Lines().size() == before; ++k) {
      clock_advance_ms(100);
      Connect_Glove_Via_RF(inst_);
    }
    EXPECT_EQ(fake_.Lines().size(), before + 1);
    return static_cast<double>(microtime() - from - static_cast<uint64_t>(held_ms) * 1000) / 1e6;
  };
  Connect_Glove_Via_RF(inst_);  // no glove found yet: a scan
  ASSERT_EQ(fake_.Lines().size(), 1u);
  EXPECT_LE(next_request(), 0.2);  // the next scan
  Set_Address();
  held_ms = 500;
  next_request();  // a CONNECT now
  EXPECT_NEAR(next_request(), 2.0, 0.2);
  for (const std::string& l : fake_.Lines()) EXPECT_EQ(l.find(" \"}"), std::string::npos) << l;
}

TEST_F(Link_Rig, UnsafeRadioSettingsAreNeverSent) {
  Set_Address();
  copy_text(inst_->set_rf, "SET_RF 863|RESET");
  Connect_Both();
  EXPECT_EQ(Connect_Glove_Via_RF(inst_), 0);
  real_sleep_ms(50);
  EXPECT_TRUE(fake_.Lines().empty());
  EXPECT_NE(Log().find("radio setting lines refused"), std::string::npos);
}

TEST_F(Link_Rig, ExchangeSendsTheFrameToTheBestLinkAndPollsTheOther) {
  memcpy(inst_->mac, kMac, 6);
  const std::string good = Answer_Frame(kMac, "\x01\x0d\x55", 1, -58);
  const uint8_t other[6] = {0x11, 0, 0, 0xee, 0xff, 0xc0};
  const std::string foreign = Answer_Frame(other, "\x01\x0d\x66");
  fake_.On_Tcp([&](int conn, const std::string& line) {
    const std::string head = "{\"type\":\"send_data\",\"dev\":0,\"seq\":" + Seq_Of(line) + ",\"binary\":\"";
    // The command frame gets another glove's frame first, then the glove's;
    // the poll gets nothing.
    if (conn != 0) return std::vector<std::string>{};
    return std::vector<std::string>{Fake_Connector::Line(head + Hex(foreign) + "\"}"),
                                    Fake_Connector::Line(head + Hex(good) + "\"}")};
  });
  Connect_Both();
  const int64_t now = static_cast<int64_t>(microtime());
  for (int k = 0; k < 2; ++k) inst_->links[k].state = 2;
  inst_->links[0].h_rssi = -60;
  inst_->links[0].last_data_time = now - 20000;
  inst_->links[1].h_rssi = -70;
  inst_->links[1].last_data_time = now - 10000;
  inst_->rf_timeout_ms = 200;

  uint8_t buf[256] = {0x02, 0x17, 0xaa, 0xbb};
  const int n = Exchange_Frame_RF(inst_, buf, 4, sizeof buf);
  const std::string want = good.substr(8);
  ASSERT_EQ(n, static_cast<int>(want.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), want);
  EXPECT_EQ(inst_->best_link, 0);
  EXPECT_EQ(inst_->links[0].h_rssi, -58);
  EXPECT_EQ(inst_->link_rssi, -58);
  EXPECT_EQ(inst_->links[0].g_rssi, -50);
  EXPECT_LT(inst_->rf_timeout_ms, 200);

  ASSERT_TRUE(Eventually([&] { return fake_.Lines().size() == 2; }));
  std::string cmd, poll;
  for (const std::string& l : fake_.Lines()) (l.find("\"dev\":0") != std::string::npos ? cmd : poll) = l;
  // Header, address, check byte (XOR of the address and the records), records.
  uint8_t x = 0;
  for (uint8_t b : kMac) x ^= b;
  char check[3], check_all[3];
  snprintf(check, sizeof check, "%02x", x);
  snprintf(check_all, sizeof check_all, "%02x", x ^ 0x02 ^ 0x17 ^ 0xaa ^ 0xbb);
  EXPECT_EQ(cmd, "{\"type\":\"req_data\",\"dev\":0,\"seq\":1,\"binary\":\"00000000" + Hex(std::string(reinterpret_cast<const char*>(kMac), 6)) +
                     check_all + "0217aabb\"}");
  EXPECT_EQ(poll, "{\"type\":\"req_data\",\"dev\":1,\"seq\":1,\"binary\":\"00000000" + Hex(std::string(reinterpret_cast<const char*>(kMac), 6)) +
                      check + "\"}");
  EXPECT_NE(Log().find("bad c0:ff:ee:00:00:10 to c0:ff:ee:00:00:11"), std::string::npos);
}

TEST_F(Link_Rig, NoGoodAnswerGrowsTheTimeout) {
  memcpy(inst_->mac, kMac, 6);
  const std::string wrong_len = [] {
    std::string f = Answer_Frame(kMac, "\x01\x0d\x55");
    f[0] = static_cast<char>(f[0] + 40);
    return f;
  }();
  fake_.On_Tcp([&](int, const std::string& line) {
    // An old sequence number, then a frame whose length byte lies.
    return std::vector<std::string>{
        Fake_Connector::Line("{\"type\":\"send_data\",\"dev\":0,\"seq\":99,\"binary\":\"" + Hex(Answer_Frame(kMac, "")) + "\"}"),
        Fake_Connector::Line("{\"type\":\"send_data\",\"dev\":0,\"seq\":" + Seq_Of(line) + ",\"binary\":\"" + Hex(wrong_len) + "\"}")};
  });
  Connect_Both();
  inst_->links[0].state = 2;
  inst_->rf_timeout_ms = 20;
  uint8_t buf[64] = {0x01, 0x17, 0x00};
  EXPECT_EQ(Exchange_Frame_RF(inst_, buf, 3, sizeof buf), 0);
  EXPECT_EQ(inst_->rf_timeout_ms, 21);
  inst_->links[0].state = 1;
  EXPECT_EQ(Exchange_Frame_RF(inst_, buf, 3, sizeof buf), 0);
  EXPECT_NE(Log().find("no active links"), std::string::npos);
}

// ---- mode 1 ----

// The connector's answers for a wired glove (hand module at chain position
// 1, kind 5; module at 0 of kind 6) in slot 5, the refusal of its frames
// optional.
// A connector answer: every line followed by its zero byte.
template <size_t N>
std::vector<std::string> Z(const char (&s)[N]) {
  return {std::string(s, N)};
}
std::vector<std::string> Wired_Answers(const std::string& d, bool refuse_frames) {
  if (d == "LIST") return Z("2 0004\0005 0003\0OK");
  if (d == "5 SCAN 0") return Z("SCAN_RESP 0 03010600 c0ffee0000100001");
  if (d == "5 SCAN 1") return Z("SCAN_RESP 1 03010500 c0ffee0000100000");
  if (d == "5 POWER 0 9f") return Z("POWER 0 9F\0OK");
  if (d == "5 DEVICE 0") return Z("DEVICE_RESP 80.000000 3900.000000 5000.000000 2");
  if (!d.empty() && d[0] == 0) {
    if (refuse_frames) return Z("ERROR");
    return {std::string("\0\x02\x05\x01", 4) + std::string("\x01\x02\x17\x01\x02", 5)};
  }
  return {};
}

TEST_F(Link_Rig, UsbFindsTheSlotAndTheGloveModule) {
  inst_->link_mode = 1;
  fake_.On_Udp([](const std::string& d) { return Wired_Answers(d, false); });
  for (SERVER_LINK& l : inst_->links) {
    ASSERT_EQ(CreateAndBind(0, 0, &l.socket, 2), 0);
    ASSERT_EQ(CreateAndBind(0, 0, &l.command_socket, 2), 0);
  }
  inst_->links[0].slot = 0;
  ASSERT_EQ(Resolve_MAC_Via_USB(inst_), 1) << Log();
  EXPECT_EQ(inst_->links[0].list_slot, 5);
  EXPECT_STREQ(inst_->mac_text, "c0:ff:ee:00:00:10");
  EXPECT_STREQ(inst_->mac_typed, "10:00:00:ee:ff:c0");
  EXPECT_EQ(inst_->wired_devices, 1);
  EXPECT_EQ(inst_->hand_kind, 2);
  const std::vector<std::string> sent = fake_.Datagrams();
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[0], "LIST");
  EXPECT_EQ(sent[1], "5 SCAN 0");
  EXPECT_EQ(sent[2], "5 POWER 0 9f");
  EXPECT_EQ(sent[3], "5 SCAN 1");
  EXPECT_EQ(sent[4], "5 DEVICE 0");

  // Another address is not taken for a glove whose address is known.
  inst_->mac[0] = 0x99;
  EXPECT_EQ(Resolve_MAC_Via_USB(inst_), 0);
}

// Frame answers and DEVICE answers choose the glove and its hand: the USB
// link takes a datagram only from its connector's address and port.
TEST_F(Link_Rig, UsbRefusesDatagramsFromAnyOtherSender) {
  inst_->link_mode = 1;
  inst_->link_count = 1;
  fake_.On_Udp([](const std::string& d) { return Wired_Answers(d, false); });
  SERVER_LINK& l = inst_->links[0];
  ASSERT_EQ(CreateAndBind(net_loopback(), 0, &l.socket, kSockUdp), 0);
  ASSERT_EQ(CreateAndBind(net_loopback(), 0, &l.command_socket, kSockUdp), 0);
  int foreign = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(foreign, net_loopback(), 0), 0);
  const std::string frame = std::string("\0\x02\x05\x01", 4) + std::string("\x01\x02\x17\x01\x02", 5);
  const std::string device = "DEVICE_RESP 80.000000 3900.000000 5000.000000 1";
  net_sendto(foreign, frame.data(), static_cast<int>(frame.size()), net_loopback(), net_local_port(l.socket));
  net_sendto(foreign, device.data(), static_cast<int>(device.size()), net_loopback(), net_local_port(l.command_socket));
  EXPECT_EQ(Receive_Links(inst_, 300000), 0);
  EXPECT_EQ(Receive_Link(inst_, 0, 300000), 0);
  EXPECT_EQ(l.answer_len, 0);
  // The second within the same second only counts towards the next line.
  EXPECT_EQ(Count(Log(), "datagram from 127.0.0.1:" + std::to_string(net_local_port(foreign)) + " dropped"), 1u)
      << Log();

  // The connector's own answer is taken.
  l.list_slot = 5;
  const uint8_t items[] = {1, 0, 11};
  ASSERT_GT(Send_Frame_UDP(inst_, items, sizeof items, 1), 0);
  EXPECT_GT(Receive_Links(inst_, 900000), 0);
  EXPECT_EQ(l.answer_len, 5);
  net_close(&foreign);
}

// A connector on this computer that listens on every address answers from
// 127.0.0.1, whichever local address the link names: its answers are taken,
// while another port of the same address stays refused.
TEST_F(Link_Rig, UsbTakesTheAnswersOfALocalConnectorOnEveryAddress) {
  inst_->link_mode = 1;
  inst_->link_count = 1;
  SERVER_LINK& l = inst_->links[0];
  int connector = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(connector, 0, 0), 0);
  int foreign = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(foreign, net_loopback(), 0), 0);
  const std::string frame = std::string("\0\x02\x05\x01", 4) + std::string("\x01\x02\x17\x01\x02", 5);
  char buf[64];
  for (const char* named : {"127.0.1.1", "0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(named);
    Close_Link_Sockets(inst_, 0, 0);
    ASSERT_EQ(CreateAndBind(net_loopback(), 0, &l.socket, kSockUdp), 0);
    l.ip = parse_ipv4(named);
    l.port = net_local_port(connector);
    l.list_slot = 5;
    l.answer_len = 0;
    const uint8_t items[] = {1, 0, 11};
    ASSERT_GT(Send_Frame_UDP(inst_, items, sizeof items, 1), 0);
    uint32_t from_ip = 0;
    uint16_t from_port = 0;
    ASSERT_EQ(net_wait_readable(connector, 1000), 1);
    ASSERT_GT(net_recvfrom(connector, buf, sizeof buf, &from_ip, &from_port), 0);
    net_sendto(foreign, frame.data(), static_cast<int>(frame.size()), from_ip, from_port);
    EXPECT_EQ(Receive_Links(inst_, 300000), 0);
    net_sendto(connector, frame.data(), static_cast<int>(frame.size()), from_ip, from_port);
    EXPECT_GT(Receive_Links(inst_, 900000), 0);
    EXPECT_EQ(l.answer_len, 5);
  }
  net_close(&foreign);
  net_close(&connector);
}

// Any local program can bind the connector's port on another loopback
// address: what it sends is dropped, and a flood of it writes the first
// line and then a count at most once a second of the clock.
TEST_F(Link_Rig, UsbDropsTheConnectorsPortOnAnotherLoopbackAddressAndBoundsItsLog) {
  inst_->link_mode = 1;
  inst_->link_count = 1;
  SERVER_LINK& l = inst_->links[0];
  ASSERT_EQ(CreateAndBind(net_loopback(), 0, &l.socket, kSockUdp), 0);
  ASSERT_EQ(CreateAndBind(net_loopback(), 0, &l.command_socket, kSockUdp), 0);
  int impostor = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(impostor, parse_ipv4("127.0.0.2"), fake_.Port()), 0);
  const std::string frame = std::string("\0\x02\x05\x01", 4) + std::string("\x01\x02\x17\x01\x02", 5);
  clock_use_fake(13'000'000'000'000'000ull);
  struct Real_Again {
    ~Real_Again() { clock_use_real(); }
  } real_again;
  const std::string dropped = "datagram from 127.0.0.2:" + std::to_string(fake_.Port()) + " dropped";
  for (int k = 0; k < 40; ++k) {
    net_sendto(impostor, frame.data(), static_cast<int>(frame.size()), net_loopback(), net_local_port(l.socket));
  }
  for (int k = 0; k < 40; ++k) EXPECT_EQ(Receive_Links(inst_, 300000), 0);
  EXPECT_EQ(l.answer_len, 0);
  EXPECT_EQ(Count(Log(), dropped), 1u) << Log();
  EXPECT_EQ(Count(Log(), "not the connector of link 0"), 1u) << Log();
  clock_advance_ms(1000);
  net_sendto(impostor, frame.data(), static_cast<int>(frame.size()), net_loopback(), net_local_port(l.command_socket));
  EXPECT_EQ(Receive_Link(inst_, 0, 300000), 0);
  EXPECT_NE(Log().find("40 datagrams from other senders dropped: not the connector of link 0\n"), std::string::npos)
      << Log();
  net_close(&impostor);
}

// Runs the USB loop until the test is done with it. The loop's return is
// no sign that every thread of the instance ended: TearDown waits for that.
struct Usb_Run {
  INSTANCE_DATA* inst;
  std::thread t;
  explicit Usb_Run(INSTANCE_DATA* i) : inst(i) {
    t = std::thread([this] { Run_USB_Link(inst); });
  }
  void End() {
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      inst->end_request = 1;
    }
    t.join();
  }
  ~Usb_Run() {
    if (t.joinable()) End();
  }
};

TEST_F(Link_Rig, UsbRefusalNeverReachesTheDecoderAndTheStateThreadEndsWithTheLoop) {
  inst_->link_mode = 1;
  inst_->link_count = 1;
  inst_->connect_request = 1;
  fake_.On_Udp([](const std::string& d) { return Wired_Answers(d, true); });
  {
    Usb_Run run(inst_);
    ASSERT_TRUE(Eventually([&] { return Log().find("text on the frame socket") != std::string::npos; }, 10000));
    EXPECT_GE(Instance_Threads(inst_), 2);  // the loop and its state thread
    // A device whose frames keep being refused is searched for again.
    ASSERT_TRUE(Eventually([&] { return Log().find("searching for it again") != std::string::npos; }, 20000));
    ASSERT_TRUE(Eventually([&] {
      const std::vector<std::string> sent = fake_.Datagrams();
      return std::count(sent.begin(), sent.end(), "LIST") >= 2;
    }, 5000));
    run.End();
  }
  EXPECT_EQ(Instance_Threads(inst_), 0);
  EXPECT_EQ(inst_->links[0].command_socket, -1);
  EXPECT_EQ(Log().find("process_rx"), std::string::npos);
  std::lock_guard<RecursiveLock> g(proc_mutex);
  EXPECT_EQ(inst_->frames_rx, 0);
}

// A flood from the connector's port on another loopback address from the
// start (frames, and DEVICE answers of another hand) holds neither the
// search nor the frames: the glove is found and its answers reach the
// decoder. The link's sockets take datagrams from its connector alone, so
// the flood never even reaches the link (nor its log).
TEST_F(Link_Rig, UsbFindsAndRunsTheGloveThroughAFloodFromAnotherLoopbackAddress) {
  inst_->link_mode = 1;
  inst_->link_count = 1;
  inst_->connect_request = 1;
  fake_.On_Udp([](const std::string& d) { return Wired_Answers(d, false); });
  int impostor = net_socket(kSockUdp);
  ASSERT_EQ(net_bind(impostor, parse_ipv4("127.0.0.2"), fake_.Port()), 0);
  const std::string frame = std::string("\0\x02\x05\x01", 4) + std::string("\x01\x02\x17\x0d\x0d\x0d\x0d", 7);
  const std::string device = "DEVICE_RESP 80.000000 1313.000000 5000.000000 1";
  struct Flood {
    std::atomic<bool> stop{false};
    std::thread t;
    ~Flood() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } flood;
  SERVER_LINK& l = inst_->links[0];
  flood.t = std::thread([&] {
    while (!flood.stop) {
      for (int k = 0; k < 20; ++k) {
        for (const int* s : {&l.socket, &l.command_socket}) {
          const int fd = net_load_socket(s);
          const std::string& d = s == &l.socket ? frame : device;
          if (fd >= 0) net_sendto(impostor, d.data(), static_cast<int>(d.size()), net_loopback(), net_local_port(fd));
        }
      }
      real_sleep_ms(10);
    }
  });
  {
    Usb_Run run(inst_);
    ASSERT_TRUE(Eventually([&] { return Log().find("Found MAC 10:00:00:ee:ff:c0") != std::string::npos; }, 20000))
        << Log();
    ASSERT_TRUE(Eventually([&] { return Count(Log(), "process_rx 5") >= 3; }, 20000)) << Log();
    flood.stop = true;
    flood.t.join();
    run.End();
  }
  EXPECT_EQ(Log().find("not the connector of link 0"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("process_rx 7"), std::string::npos);  // no impostor frame decoded
  EXPECT_EQ(inst_->hand_kind, 2);
  net_close(&impostor);
}

TEST_F(Link_Rig, UsbFrameAnswersGoToTheDecoder) {
  inst_->link_mode = 1;
  inst_->link_count = 1;
  inst_->connect_request = 1;
  fake_.On_Udp([](const std::string& d) { return Wired_Answers(d, false); });
  Usb_Run run(inst_);
  ASSERT_TRUE(Eventually([&] { return Log().find("process_rx 5") != std::string::npos; }, 10000));
  run.End();
  // Every frame datagram carries the header, the slot and the item count.
  bool framed = false;
  for (const std::string& d : fake_.Datagrams()) {
    if (!d.empty() && d[0] == 0) framed = d.size() > 4 && d[1] == 2 && d[2] == 5;
  }
  EXPECT_TRUE(framed);
}

}  // namespace
