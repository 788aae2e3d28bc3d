// The device session: identification, the answers built from device lines,
// and requests executed against a scripted (and a hostile) device.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "clock.h"
#include "connector_rig.h"
#include "device_peer.h"
#include "device_session.h"
#include "support/strict_json.h"
#include "support/udp_client.h"

namespace {

// Answer lines as the session collects them: each with its zero byte.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + '\0';
  return s;
}

std::string Scan(const std::string& lines, int cap = kAnswerBuffer) {
  std::vector<char> out(static_cast<size_t>(cap));
  const int n = Build_Scan_Answer(lines.data(), static_cast<int>(lines.size()), 7, out.data(), cap);
  EXPECT_EQ(n, static_cast<int>(strlen(out.data())) + 1);
  return out.data();
}

constexpr const char* kHead = "{\"type\":\"answer\",\"seq\":7,\"data\":[";

struct Scan_Case {
  const char* name;
  std::string lines;
  std::string items;
};

TEST(Scan_Answer, ItemsFromTheDongleLines) {
  const char* g1 = "MAC=01:02:03:04:05:06 NAME=G1 DEVICE=QX5 TYPE=2 RSSI=-60 BATTERY=80 FW=0105 FLAGS=x";
  const std::string item1 =
      "{\"src\":\"06:05:04:03:02:01\",\"device\":\"QX5\",\"name\":\"G1\",\"rssi\":\"-60\",\"type\":\"R\","
      "\"flags\":\"x\",\"battery\":\"80\",\"fw\":\"0105\"}";
  const Scan_Case cases[] = {
      {"one glove", Lines({g1, "OK"}), item1},
      {"a glove reported twice", Lines({g1, g1, "OK"}), item1},
      {"no name", Lines({"MAC=01:02:03:04:05:06 DEVICE=QX5", "OK"}), ""},
      {"no device", Lines({"MAC=01:02:03:04:05:06 NAME=G"}), ""},
      {"older glove",
       Lines({"MAC=aa:bb:cc:dd:ee:ff UUID=025f9299ec9c1cbd1e47740cfb67bda8 NAME=QX4_L DEVICE=QX5 TYPE=2"}),
       "{\"src\":\"ff:ee:dd:cc:bb:aa\",\"device\":\"QX4\",\"name\":\"QX4_L\",\"rssi\":\"0\",\"type\":\"L\","
       "\"flags\":\"\",\"battery\":\"0\",\"fw\":\"0000\"}"},
      {"address pairs that cannot be read are 0", Lines({"MAC=12:zz NAME=G DEVICE=X"}),
       "{\"src\":\"00:00:00:00:00:12\",\"device\":\"X\",\"name\":\"G\",\"rssi\":\"0\",\"type\":\"\","
       "\"flags\":\"\",\"battery\":\"0\",\"fw\":\"0000\"}"},
      {"a name that tries to add keys",
       Lines({"MAC=01:00:00:00:00:00 NAME=a\",\"evil\":\"1 DEVICE=Q\\ FLAGS=\"}"}),
       "{\"src\":\"00:00:00:00:00:01\",\"device\":\"Q\\\\\",\"name\":\"a\\\",\\\"evil\\\":\\\"1\",\"rssi\":\"0\","
       "\"type\":\"\",\"flags\":\"\\\"}\",\"battery\":\"0\",\"fw\":\"0000\"}"},
      // The second address is a substring of neither, but "01:02:03:04:05:0" is
      // part of the first item's text: only equal addresses are duplicates.
      {"addresses compared whole",
       Lines({"MAC=01:02:03:04:05:06 NAME=A DEVICE=D", "MAC=11:02:03:04:05:06 NAME=B DEVICE=D"}),
       "{\"src\":\"06:05:04:03:02:01\",\"device\":\"D\",\"name\":\"A\",\"rssi\":\"0\",\"type\":\"\",\"flags\":\"\","
       "\"battery\":\"0\",\"fw\":\"0000\"},{\"src\":\"06:05:04:03:02:11\",\"device\":\"D\",\"name\":\"B\","
       "\"rssi\":\"0\",\"type\":\"\",\"flags\":\"\",\"battery\":\"0\",\"fw\":\"0000\"}"},
      {"nothing came", "", ""},
  };
  for (const Scan_Case& c : cases) EXPECT_EQ(Scan(c.lines), kHead + c.items + "]}") << c.name;
}

TEST(Scan_Answer, ItemsThatDoNotFitAreLeftOut) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) {
    char l[96];
    snprintf(l, sizeof l, "MAC=%02x:%02x:00:00:00:00 NAME=G%d DEVICE=QX5", i & 255, i >> 8, i);
    lines += std::string(l) + '\0';
  }
  const std::string full = Scan(lines);
  EXPECT_LT(full.size(), static_cast<size_t>(kAnswerBuffer));
  EXPECT_GT(full.size(), static_cast<size_t>(kAnswerBuffer - 200));
  EXPECT_EQ(full.substr(full.size() - 4), "\"}]}");
  const std::string small = Scan(lines, 400);
  EXPECT_LE(small.size() + 1, 400u);
  EXPECT_EQ(small.substr(small.size() - 2), "]}");
  EXPECT_EQ(small.find("G1\""), small.rfind("G1\""));
}

TEST(Mml_Answer, LinesJoinedAndEscaped) {
  char out[256];
  const std::string two = Lines({"OK", "SCAN_RESP 1 \"x\""});
  const int n = Build_MML_Resp(two.data(), static_cast<int>(two.size()), 3, out, sizeof out);
  EXPECT_EQ(n, static_cast<int>(strlen(out)) + 1);
  EXPECT_STREQ(out, "{\"type\":\"mml_resp\",\"seq\":3,\"txt\":\"OK|SCAN_RESP 1 \\\"x\\\"\"}");
  Build_MML_Resp("", -1, 4, out, sizeof out);
  EXPECT_STREQ(out, "{\"type\":\"mml_resp\",\"seq\":4,\"txt\":\"\"}");
  const std::string ctl = Lines({"a\tb"});
  Build_MML_Resp(ctl.data(), static_cast<int>(ctl.size()), 5, out, sizeof out);
  EXPECT_STREQ(out, "{\"type\":\"mml_resp\",\"seq\":5,\"txt\":\"a\\u0009b\"}");
}

TEST(Device_Answers, HighBytesAreEscapedAndEveryAnswerIsStrictJson) {
  std::string every;  // every byte a device line can hold
  for (int c = 1; c < 256; ++c) {
    if (c != '\r' && c != '\n') every += static_cast<char>(c);
  }
  const std::string lines = Lines({"caf\xe9 OK", every.c_str(), "MAC=01:02:03:04:05:06 NAME=G\xc3\xb6 DEVICE=Q\xff"});
  std::vector<char> out(kAnswerBuffer);
  std::vector<std::string> answers;
  Build_MML_Resp(lines.data(), static_cast<int>(lines.size()), 1, out.data(), kAnswerBuffer);
  answers.emplace_back(out.data());
  EXPECT_EQ(answers.back().rfind("{\"type\":\"mml_resp\",\"seq\":1,\"txt\":\"caf\\u00e9 OK|\\u0001", 0), 0u)
      << answers.back();
  Build_Scan_Answer(lines.data(), static_cast<int>(lines.size()), 2, out.data(), kAnswerBuffer);
  answers.emplace_back(out.data());
  EXPECT_EQ(Strict_Json_Faults(answers), "");
}

struct Ident_Case {
  const char* name;
  const char* ati;
  int kind;
  const char* description;
};

class Session : public Service_Rig {
 protected:
  void SetUp() override {
    Service_Rig::SetUp();
    ftdi_sim_clear();
  }
  void TearDown() override {
    ftdev_close(&device_slots[0].ftdi_handle);
    Service_Rig::TearDown();
  }
  void Attach(Scripted_Device* d, int kind) {
    ASSERT_TRUE(Put_In_Slot(d));
    Set_Slot_Kind(0, kind);
  }
  // The device attached in slot 0 and a UDP client to answer: requests are
  // executed for (me_, udp_port_).
  void Attach_For_Udp(Scripted_Device* d, int kind) {
    Attach(d, kind);
    udp_ = std::make_unique<Test_Udp_Client>(port_);
    udp_port_ = static_cast<uint16_t>(udp_->Local_Port());
  }
  std::unique_ptr<Test_Udp_Client> udp_;
  const int32_t me_ = static_cast<int32_t>(net_loopback());
  uint16_t udp_port_ = 0;
};

TEST_F(Session, IdentificationTable) {
  const Ident_Case cases[] = {
      {"radio dongle", "VORTA 00040105", kKindRadio, "Vorta RF v.0105 (0)"},
      {"wired device", "VORTA 00030200", kKindUsb, "Vorta v.0200 ()"},
      {"kind 259", "VORTA_X 01030201", kKindUsbAlt, "Vorta v.0201 ()"},
      {"unknown kind", "VORTA 00050100", kKindNone, ""},
      {"wrong name", "OTHER 00040105", kKindNone, ""},
  };
  for (const Ident_Case& c : cases) {
    Init_Device_Slots();
    ftdi_sim_clear();
    Scripted_Device d;
    d.answers["AT"] = "OK\r\n";
    d.answers["ATE0"] = "OK\r\n";
    d.answers["ATI"] = std::string(c.ati) + "\r\nOK\r\n";
    ASSERT_TRUE(Put_In_Slot(&d));
    EXPECT_EQ(Identify_Device(0), c.kind != kKindNone) << c.name;
    EXPECT_EQ(Slot_Kind(0), c.kind) << c.name;
    EXPECT_STREQ(device_descriptions[0].text, c.description) << c.name;
    ftdev_close(&device_slots[0].ftdi_handle);
  }
}

TEST_F(Session, RequestsAgainstAScriptedDongle) {
  Scripted_Device d;
  d.answers["A"] = "OK\r\n";
  d.answers["B"] = "x\r\nB_RESP\r\n";
  Attach(&d, kKindRadio);
  Test_Udp_Client udp(port_);
  const int32_t me = static_cast<int32_t>(net_loopback());
  const uint16_t port = static_cast<uint16_t>(udp.Local_Port());

  uint8_t req[kSessionBuffer] = "{MA\nB";
  EXPECT_EQ(Execute_Slot_Request(0, req, 5, 9, me, port), 1);
  static const char kMml[] = "{\"type\":\"mml_resp\",\"seq\":9,\"txt\":\"OK|x|B_RESP\"}";
  EXPECT_EQ(udp.Receive(), std::string(kMml, sizeof kMml));

  // A "BRX" answer in any letter case.
  d.answers["BTX 5 1"] = "brx 7 2\rab";
  const uint8_t btx[] = {0, 1, 0, 5, 'x'};
  memcpy(req, btx, sizeof btx);
  EXPECT_EQ(Execute_Slot_Request(0, req, sizeof btx, -1, me, port), 1);
  EXPECT_EQ(udp.Receive(), std::string("\0\x01\0\x07" "ab", 6));

  // Three BTX items of which the device answers two.
  d.answers["BTX 1 2"] = "BRX 1 2\r\x31\x32";
  d.answers["BTX 2 1"] = "BRX 2 3\rabc";
  const uint8_t items[] = {0, 2, 0, 3, 1, 1, 0xA, 0xA, 2, 0, 0xB, 3, 0, 0xC};
  memcpy(req, items, sizeof items);
  EXPECT_EQ(Execute_Slot_Request(0, req, sizeof items, -1, me, port), 1);
  EXPECT_EQ(udp.Receive(), std::string("\0\x02\0\x02\x01\x01\x31\x32\x02\x02" "abc", 13));
}

TEST_F(Session, HostileDeviceCountsAndOverrunningItems) {
  Scripted_Device d;
  Attach(&d, kKindUsb);
  Test_Udp_Client udp(port_);
  const int32_t me = static_cast<int32_t>(net_loopback());
  const uint16_t port = static_cast<uint16_t>(udp.Local_Port());
  uint8_t req[kSessionBuffer];
  const uint8_t btx[] = {0, 1, 0, 5, 'x'};
  const char* brx[] = {"BRX 1 999999\r", "BRX 1 -5\r", "BRX 1\r", "BRX 1 70000\r"};
  for (const char* line : brx) {
    d.answers["BTX 5 1"] = std::string(line) + std::string(300, 'z');
    memcpy(req, btx, sizeof btx);
    EXPECT_EQ(Execute_Slot_Request(0, req, sizeof btx, -1, me, port), 1) << line;
    EXPECT_EQ(udp.Receive(100), "") << line;
  }
  // An item that claims more bytes than the request holds ends the walk:
  // what lies behind the request in the buffer never reaches the device.
  memset(req, 'S', sizeof req);
  const uint8_t over[] = {0, 2, 0, 2, 1, 0, 'a', 2, 200, 'b'};
  memcpy(req, over, sizeof over);
  {
    std::lock_guard<std::mutex> g(d.m);
    d.written.clear();
  }
  Execute_Slot_Request(0, req, sizeof over, -1, me, port);
  EXPECT_EQ(d.Written(), "BTX 1 1\ra");
  // Answers that would pass a datagram's size stop the collecting.
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += "BRX 1 200\r" + std::string(200, 'q');
  d.answers["BTX 1 1"] = flood;
  memcpy(req, over, 7);
  req[3] = 0;  // no count of expected answers: collect what comes
  // On the settable clock the 50 ms of collecting never run out, so only the
  // room decides where collecting stops, however slow the machine is.
  clock_use_fake(13'000'000'000'000'000ull);
  Execute_Slot_Request(0, req, 7, -1, me, port);
  clock_use_real();
  const std::string a = udp.Receive();
  EXPECT_GT(a.size(), 50000u);
  EXPECT_LT(a.size(), static_cast<size_t>(kDatagramLimit));
}

struct Bound_Case {
  const char* name;
  std::string txt;      // the MML request's text
  std::string written;  // what reaches the dongle for it
  std::string answer;   // the answer's "txt"
  bool waits;           // whether it waits out its whole bound
};

TEST_F(Session, ARequestHoldsTheDongleForABoundedTimeWhileAnotherClientWaits) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += i ? "|X" : "X";
  const Bound_Case cases[] = {
      {"4999 empty lines are not sent", std::string(4999, '|'), "", "", false},
      {"lines between empty ones", "|A||A|", "A\rA\r", "OK|OK", false},
      // Every line gets an answer that never ends: the request is cut after
      // three lines' windows and answered with what came.
      {"answers that never end", many, "X\rX\rX\r", "busy|busy|busy", true},
  };
  Scripted_Device d;
  d.answers["A"] = "OK\r\n";
  d.answers["X"] = "busy\r\n";
  d.answers["AT"] = "OK\r\n";
  // While the dongle is silent, the settable clock runs: each read of the
  // simulated bus that finds nothing moves it on.
  constexpr int kDryStepMs = 20;
  d.answers["ATE0"] = "OK\r\n";
  d.answers["ATI"] = "VORTA 00040105\r\nOK\r\n";
  d.advance_when_dry_ms = kDryStepMs;
  ASSERT_TRUE(Put_In_Slot(&d));
  ASSERT_EQ(Open_Slot_Pipe(0), 1);
  clock_use_fake(13'000'000'000'000'000ull);
  std::thread session([] { Device_Session(0); });
  ASSERT_TRUE(Eventually([] { return Slot_Kind(0) == kKindRadio; }, 10000));
  {
    Test_Udp_Client udp(port_);
    Tcp_Peer other(port_);
    for (const Bound_Case& c : cases) {
      {
        std::lock_guard<std::mutex> g(d.m);
        d.written.clear();
        d.written_at.clear();
      }
      const uint64_t start = microtime();
      udp.Send("{\"type\":\"mml_req\",\"seq\":1,\"txt\":\"" + c.txt + "\"}");
      // The other client asks once the slot thread has taken this request
      // out of the pipe: it has reached the dongle, or it is answered. A
      // request of kilobytes finds no room behind one that came first and
      // still waits, and is refused; and while this one still lies in the
      // pipe, the other's line finds no room behind it (being a requester
      // is not enough: the slot thread may not have run yet).
      EXPECT_TRUE(Eventually([&] { return !d.Written().empty() || net_wait_readable(udp.sock, 0) == 1; }, 10000))
          << c.name;
      other.Send("0 AT\n");
      const std::string got = udp.Receive(60000);
      EXPECT_EQ(got, "{\"type\":\"mml_resp\",\"seq\":1,\"txt\":\"" + c.answer + "\"}" + '\0') << c.name;
      EXPECT_EQ(other.Line(60000), std::string("OK\0\r\n", 5)) << c.name;
      std::string w = d.Written();
      const size_t at = w.find("AT\r");
      ASSERT_NE(at, std::string::npos) << c.name;
      EXPECT_EQ(w.erase(at, 3), c.written) << c.name;
      // The dongle is held until the other client's line goes out; the clock
      // goes on moving with every dry read after that, so it is read there.
      uint64_t other_at;
      {
        std::lock_guard<std::mutex> g(d.m);
        other_at = d.written_at.count("AT") ? d.written_at["AT"] : microtime();
      }
      const int64_t held_ms = static_cast<int64_t>(other_at - start) / 1000;
      if (c.waits) {
        // Slack: one read of the bus, during which the clock moves on.
        EXPECT_GE(held_ms, kRequestWindows * kRadioCommandMs) << c.name;
        EXPECT_LE(held_ms, kRequestWindows * kRadioCommandMs + kFtdiReadTimeoutMs * kDryStepMs) << c.name;
      } else {
        EXPECT_LT(held_ms, kAnswerLineMs) << c.name;
      }
    }
  }
  Close_Slot(0);
  session.join();
  clock_use_real();
}

// What the connector prints to its console while fn runs, less the service
// accept thread's "Wait for accept TCP" line: that thread prints it when it
// starts, at a log level above 1, and under load it may first run while a
// test has the level raised, its line landing inside a dump.
template <class Fn>
std::string Console_Of(Fn fn) {
  char path[] = "/tmp/qx5_consoleXXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  char b[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) text.append(b, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  static const std::string kAcceptWait = "Wait for accept TCP (";
  for (size_t at = text.find(kAcceptWait); at != std::string::npos; at = text.find(kAcceptWait, at)) {
    const size_t end = text.find('\n', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return text;
}

TEST_F(Session, ByteDumpsAtLogLevelFive) {
  Scripted_Device d;
  d.answers["RB 300"] = "\x02\xab\xcd";
  d.answers["BTX 5 1"] = "BRX 6 2\r\x01\x02";
  Attach_For_Udp(&d, kKindRadio);
  const int32_t me = me_;
  const uint16_t port = udp_port_;
  uint8_t req[kSessionBuffer] = {0, 0, 0, 0};
  memset(req + 4, 0xee, 300);
  debug_level = 5;
  const std::string rb = Console_Of([&] { Execute_Slot_Request(0, req, 304, -1, me, port); });
  const uint8_t one[] = {0, 1, 0, 5, 'x'};
  memcpy(req, one, sizeof one);
  const std::string btx = Console_Of([&] { Execute_Slot_Request(0, req, sizeof one, -1, me, port); });
  const uint8_t items[] = {0, 2, 0, 1, 5, 0, 'x'};
  memcpy(req, items, sizeof items);
  const std::string multi = Console_Of([&] { Execute_Slot_Request(0, req, sizeof items, -1, me, port); });
  const std::string refused = Console_Of([&] {
    char text[kServerTextBuffer] = "40 AT";
    Process_Server_MML(text, me, port);
  });
  debug_level = 0;
  std::string all_ee;
  for (int i = 0; i < 300; ++i) all_ee += "ee ";
  char to[64];
  snprintf(to, sizeof to, " %08x:%d\n", static_cast<uint32_t>(me), port);
  EXPECT_NE(rb.find("Send bin 300: " + all_ee + "\n"), std::string::npos) << rb;
  EXPECT_NE(rb.find(") = 3\n02 ab cd \nsend to ("), std::string::npos) << rb;
  EXPECT_NE(rb.find(",7)" + std::string(to)), std::string::npos) << rb;
  EXPECT_NE(btx.find("res_binary = 2\n01 02 \nsend to ("), std::string::npos) << btx;
  EXPECT_NE(btx.find(",6)" + std::string(to)), std::string::npos) << btx;
  EXPECT_NE(multi.find("res_binary = 2\n01 02 \n"), std::string::npos) << multi;
  EXPECT_NE(refused.find("Error 40 : 0 : 0\n"), std::string::npos) << refused;
}

TEST_F(Session, KeepAliveIsExecutedAndItsAnswerDropped) {
  Scripted_Device d;
  d.answers["AT"] = "OK\r\n";
  Attach(&d, kKindUsb);
  Fake_Attached(1, kKindUsb);
  uint8_t req[kSessionBuffer] = "AT";
  device_slots[0].pending = 1;  // a client's request is waiting meanwhile
  EXPECT_EQ(Execute_Slot_Request(0, req, 3, -1, 0, 0), 1);
  EXPECT_EQ(d.Written(), "AT\r");
  EXPECT_EQ(device_slots[0].pending, 1);
}

}  // namespace
