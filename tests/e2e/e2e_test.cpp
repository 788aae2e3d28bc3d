// One glove from its COM port to its clients, through the real programs:
// glove_sim stands as the wired USB device on a pseudo-terminal,
// Vorta_QX5_processing runs the COM link and the pipeline, and the test is
// the clients (and the mirror instance) on UDP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calibration.h"
#include "instance_records.h"
#include "motion_records.h"
#include "net.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/free_port.h"
#include "support/strict_json.h"
#include "support/text_scan.h"
#include "support/udp_client.h"

extern char** environ;

namespace {


using Child = Logged_Child;

using Client = Test_Udp_Client;

bool Has_Type(const std::string& msg, const char* type) {
  return msg.find(std::string("\"type\":\"") + type + "\"") != std::string::npos;
}

class GloveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    dir_ = temp_.Slash();
    link_ = dir_ + "glove";
    port_ = Free_Port();
    ASSERT_GT(port_, 0);
    glove_ = std::make_unique<Child>(
        GLOVE_SIM_BIN, std::vector<std::string>{"wired", "--link", link_, "--mac", "12:34:56:78:9A:BC"},
        dir_ + "glove.log");
    ASSERT_TRUE(glove_->started());
    struct stat st {};
    const uint64_t end = Deadline_Ms(3000);
    while (lstat(link_.c_str(), &st) != 0 && monotonic_us() < end) real_sleep_ms(10);
    ASSERT_EQ(lstat(link_.c_str(), &st), 0) << "the simulated glove made no device link";
  }
  void TearDown() override {
    program_.reset();
    glove_.reset();
  }

  void Start_Program(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/com=" + link_, "/name=e2e", "/cport=" + std::to_string(port_),
                                     "/calibration_path=" + dir_, "/save_calibration=1"};
    for (std::string& a : extra) args.push_back(a);
    program_ = std::make_unique<Child>(QX5_PROCESSING_BIN, args, dir_ + "program.log");
    ASSERT_TRUE(program_->started());
  }

  // Sends connect until a state message comes back (the program may still be
  // starting), then type every half second. Returns the first state.
  std::string Connect(Client* c, int seconds = 5) {
    return c->Await_State("{\"type\":\"connect\"}", (seconds) * 1000, 300);
  }

  // Receives for the given time, keeping the client registered; counts
  // messages by type and keeps the last state.
  struct Tally {
    int position = 0, raw = 0, state = 0, mirror = 0;
    double frames_rx_max = 0;  // frames a second, the most a state reported
    double palm_speed_max = 0;  // m/s, the fastest palm "spd" of any position
    std::string last_state, last_position;
  };
  // The length of the palm's "spd", -1 when the message has none.
  static double Palm_Speed(const std::string& msg) {
    const size_t palm = msg.find("\"palm\":{");
    const size_t at = palm == std::string::npos ? palm : msg.find("\"spd\":[", palm);
    double v[3];
    if (at == std::string::npos || sscanf(msg.c_str() + at + 7, "%lf,%lf,%lf", &v[0], &v[1], &v[2]) != 3) {
      return -1;
    }
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  }
  Tally Listen(Client* c, int span_ms, const char* keep = "{\"type\":\"position\"}") {
    Tally t;
    const uint64_t end = Deadline_Ms(span_ms);
    uint64_t next = monotonic_us();
    while (monotonic_us() < end) {
      if (monotonic_us() >= next) {
        c->Send(keep);
        next = Deadline_Ms(500);
      }
      const std::string m = c->Receive(20);
      if (m.empty()) continue;
      if (Has_Type(m, "position")) {
        t.position++;
        t.last_position = m;
        t.palm_speed_max = std::max(t.palm_speed_max, Palm_Speed(m));
      } else if (Has_Type(m, "raw_data")) {
        t.raw++;
      } else if (Has_Type(m, "state")) {
        t.state++;
        t.last_state = m;
        const double v = Json_Number(m, "frames_rx", 0);
        if (v > t.frames_rx_max) t.frames_rx_max = v;
      } else if (Has_Type(m, "mirror")) {
        t.mirror++;
      }
    }
    return t;
  }

  // Waits until the state's "calibrated" satisfies pred; the last value.
  template <class Pred>
  double Wait_Calibrated(Client* c, Pred pred, int limit_ms) {
    double v = -1;
    const uint64_t end = Deadline_Ms(limit_ms);
    while (monotonic_us() < end) {
      const Tally t = Listen(c, 300);
      if (!t.last_state.empty()) v = Json_Number(t.last_state, "calibrated");
      if (pred(v)) break;
    }
    return v;
  }

  std::string dir_, link_;
  int port_ = 0;
  TempDir temp_{"qx5_e2e"};  // outlives the two programs writing into it
  std::unique_ptr<Child> glove_, program_;
};

TEST_F(GloveE2E, PositionForEveryFrameRawForRawClientsAndCopiesToTheMirror) {
  Client mirror(port_);
  ASSERT_GT(mirror.Local_Port(), 0);
  Start_Program({"/maddr=127.0.0.1", "/mport=" + std::to_string(mirror.Local_Port())});
  Client pos(port_), raw(port_);
  ASSERT_FALSE(Connect(&pos).empty()) << "no state message";
  raw.Send("{\"type\":\"raw\"}");

  // Wait until the glove streams (after its start-up exchange and the
  // connection wait); over the COM port every record is a frame of its own.
  // The stream is steady once two seconds in a row report about the same
  // frame rate.
  const uint64_t end = Deadline_Ms(15000);
  double steady = 0, before = 0;
  while (steady == 0 && monotonic_us() < end) {
    const double rate = Listen(&pos, 1100).frames_rx_max;
    if (rate > 0 && before > 0 && std::fabs(rate - before) <= 0.2 * before) steady = rate;
    before = rate;
  }
  ASSERT_GT(steady, 0) << "no steady position stream";
  Listen(&raw, 300, "{\"type\":\"raw\"}");  // the raw client's backlog

  // Two seconds of the stream. The counts are judged against the frame rate
  // the program itself reports, not against a rate this machine may not
  // reach.
  Tally raw_tally;
  int copies = 0, announced = 0;
  std::thread raw_side([&] { raw_tally = Listen(&raw, 2000, "{\"type\":\"raw\"}"); });
  std::thread mirror_side([&] {
    const uint64_t stop = Deadline_Ms(2000);
    while (monotonic_us() < stop) {
      const std::string m = mirror.Receive(20);
      if (m.find("{\"type\":\"mirror\"}") == 0) announced++;
      if (Has_Type(m, "position")) copies++;
    }
  });
  const Tally t = Listen(&pos, 2000);
  raw_side.join();
  mirror_side.join();
  // One position per frame the link hands on, as its states count them.
  const double link_rate = std::max(t.frames_rx_max, steady);
  RecordProperty("position_messages_in_2s", t.position);
  RecordProperty("reported_frames_per_second", static_cast<int>(link_rate));
  ASSERT_GT(link_rate, 0) << "the states report no frames";
  const double frames = 2 * link_rate;
  EXPECT_GT(t.position, 0.7 * frames);
  EXPECT_LT(t.position, 1.2 * frames);
  EXPECT_GT(raw_tally.raw, 0.7 * frames) << "raw_data";
  EXPECT_GT(raw_tally.position, 0.7 * frames) << "a raw-data client gets position too";
  EXPECT_LE(std::abs(raw_tally.raw - raw_tally.position), 4) << "one raw_data beside every position";
  EXPECT_GT(copies, 0.7 * frames) << "mirror copies";
  EXPECT_GE(announced, copies - 1) << "every copy is announced";
  EXPECT_EQ(t.raw, 0) << "a plain client gets no raw_data";
  EXPECT_NE(t.last_position.find("\"fullname\":\"e2e\""), std::string::npos) << t.last_position;
  EXPECT_NE(t.last_position.find("\"fingers\":["), std::string::npos);
}

TEST_F(GloveE2E, CalibrationFileRestoredAtTheNextStartAndDeletedByRecalibrate) {
  Start_Program();
  Client c(port_);
  const std::string state = Connect(&c);
  ASSERT_FALSE(state.empty()) << "no state message";
  // A wired glove has no address: its file is named after its hand module's
  // identifier, which the simulated glove makes of its address and the
  // module number 0.
  const std::string file = dir_ + "calibration_123456789ABC0000.dat";

  // A calibration as the program itself would have saved it.
  S_QUAT offsets[kSensors];
  for (int k = 0; k < kSensors; ++k) offsets[k].set(std::cos(0.05 * k), 0, 0, std::sin(0.05 * k));
  uint8_t bytes[kCalibFileBytes];
  Encode_Calibration_File(offsets, bytes);
  program_->Stop();
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes, 1, sizeof bytes, f), sizeof bytes);
  fclose(f);

  // The next start restores it: calibrated at once.
  Start_Program();
  ASSERT_FALSE(Connect(&c).empty());
  const double restored = Wait_Calibrated(&c, [](double v) { return v == 2; }, 5000);
  EXPECT_EQ(restored, 2) << "the calibration file was not restored";

  // "recalibrate" starts the calibration over and deletes the file.
  c.Send("{\"type\":\"configure\",\"param\":\"recalibrate\",\"value\":\"1\"}");
  const double after = Wait_Calibrated(&c, [](double v) { return v >= 0 && v < 2; }, 3000);
  EXPECT_GE(after, 0);
  EXPECT_LT(after, 2);
  struct stat st {};
  EXPECT_NE(stat(file.c_str(), &st), 0) << "the calibration file is still there";
  unlink(file.c_str());
}

// A right glove (the fixture's) and a left one on COM ports of their own,
// each with its own program, one calibration folder for both: each
// calibrates, and after a restart each restores its own file, never the
// other's.
TEST_F(GloveE2E, LeftAndRightWiredGlovesEachRestoreTheirOwnCalibration) {
  const std::string left_link = dir_ + "left";
  Child left_glove(GLOVE_SIM_BIN,
                   {"wired", "--link", left_link, "--hand", "left", "--mac", "0A:0B:0C:0D:0E:0F"},
                   dir_ + "left_glove.log");
  ASSERT_TRUE(left_glove.started());
  struct stat link_st {};
  const uint64_t made = Deadline_Ms(3000);
  while (lstat(left_link.c_str(), &link_st) != 0 && monotonic_us() < made) real_sleep_ms(10);
  ASSERT_EQ(lstat(left_link.c_str(), &link_st), 0) << "the left glove made no device link";
  const int left_port = Free_Port();
  ASSERT_GT(left_port, 0);
  ASSERT_NE(left_port, port_);
  struct Side {
    const char* hand;
    std::string link;
    int port;
    std::string file;
    std::unique_ptr<Child> program;
  } sides[2] = {{"right", link_, port_, dir_ + "calibration_123456789ABC0000.dat", nullptr},
                {"left", left_link, left_port, dir_ + "calibration_0A0B0C0D0E0F0000.dat", nullptr}};
  auto start = [&](Side& s, int run) {
    s.program = std::make_unique<Child>(
        QX5_PROCESSING_BIN,
        std::vector<std::string>{"/com=" + s.link, "/cport=" + std::to_string(s.port), "/hand=" + std::string(s.hand),
                                 "/calibration_path=" + dir_, "/save_calibration=1", "/debug=1"},
        dir_ + s.hand + std::to_string(run) + ".log");
    return s.program->started();
  };
  auto exists = [](const std::string& f) {
    struct stat st {};
    return stat(f.c_str(), &st) == 0;
  };

  // First run: each glove goes through the calibration (the simulated hand
  // rests, then raises the arm) and saves it.
  for (Side& s : sides) ASSERT_TRUE(start(s, 1));
  Client right(port_), left(left_port);
  Client* clients[2] = {&right, &left};
  for (Client* c : clients) ASSERT_FALSE(Connect(c).empty()) << "no state message";
  const uint64_t end = Deadline_Ms(40000);
  while (monotonic_us() < end && !(exists(sides[0].file) && exists(sides[1].file))) {
    for (Client* c : clients) Listen(c, 250);
  }
  for (Side& s : sides) {
    EXPECT_TRUE(exists(s.file)) << s.hand << " glove saved no calibration of its own:\n" << Read_Text(dir_ + s.hand + "1.log");
    s.program->Stop();
  }
  EXPECT_FALSE(exists(dir_ + "calibration_00_00_00_00_00_00.dat"));
  const std::vector<uint8_t> saved[2] = {Read_Bytes(sides[0].file), Read_Bytes(sides[1].file)};

  // Second run, the left glove first this time: each is calibrated at once
  // from its own file.
  // New clients: the first run's may still hold its last messages.
  for (int i : {1, 0}) ASSERT_TRUE(start(sides[i], 2));
  Client right2(port_), left2(left_port);
  Client* clients2[2] = {&right2, &left2};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sides[i].hand);
    ASSERT_FALSE(Connect(clients2[i]).empty());
    EXPECT_EQ(Wait_Calibrated(clients2[i], [](double v) { return v == 2; }, 8000), 2);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string log = Read_Text(dir_ + sides[i].hand + "2.log");
    EXPECT_NE(log.find("Restored calibration data from " + sides[i].file), std::string::npos) << log;
    EXPECT_EQ(log.find("Restored calibration data from " + sides[1 - i].file), std::string::npos) << log;
    EXPECT_EQ(Read_Bytes(sides[i].file), saved[i]) << "a restore writes nothing";
  }
}

// Under a file size limit below the calibration file's 504 bytes the save
// fails: the program says so with the file and the reason, runs on, and
// leaves nothing behind in the folder. (Its output goes through a pipe,
// which the limit does not reach.)
TEST_F(GloveE2E, ACalibrationBeyondTheFileSizeLimitIsSaidAndTidiedUp) {
  Child_Process program;
  ASSERT_TRUE(program.Start("/usr/bin/prlimit",
                            {"--fsize=300", QX5_PROCESSING_BIN, "/com=" + link_, "/cport=" + std::to_string(port_),
                             "/calibration_path=" + dir_, "/save_calibration=1", "/debug=1"},
                            {}, true));
  ASSERT_GE(fcntl(program.out, F_SETFL, O_NONBLOCK), 0);
  std::string out;
  auto drain = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(program.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  };
  const std::string said = "Calibration not saved: cannot write " + dir_ + "calibration_123456789ABC0000.dat: File too large\n";
  Client c(port_);
  ASSERT_FALSE(Connect(&c).empty()) << "no state message";
  const uint64_t end = Deadline_Ms(40000);
  while (monotonic_us() < end && out.find(said) == std::string::npos && program.Wait_Exit(0) < 0) {
    Listen(&c, 250);
    drain();
  }
  drain();
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(program.Wait_Exit(0), -1) << "the program ended:\n" << out;
  // It still serves its client.
  EXPECT_GT(Listen(&c, 1000).position, 0);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind("calibration_", 0), 0u) << e.path();
  }
}

TEST_F(GloveE2E, StillPalmReadsNoSpeedFromTheFirstPosition) {
  // The simulated glove's hand rests, then only turns: its palm never moves.
  // The first seconds hold the COM link's start-up exchange, whose frames
  // carry no sensor records, and the settling of the glove's own central
  // fusion.
  Start_Program();
  Client c(port_);
  ASSERT_FALSE(Connect(&c).empty()) << "no state message";
  const Tally t = Listen(&c, 6000);
  ASSERT_GT(t.position, 100);
  RecordProperty("palm_speed_max_mm_s", static_cast<int>(t.palm_speed_max * 1000));
  EXPECT_LT(t.palm_speed_max, 0.05) << t.last_position;
}

// A name with bytes that are not UTF-8 sent by a client: the program keeps
// only whole characters, and every message it sends afterwards (state,
// position, raw_data) is read by a strict JSON reader.
TEST_F(GloveE2E, NameBytesLeaveEveryMessageStrictJson) {
  Start_Program();
  Client c(port_);
  ASSERT_FALSE(Connect(&c).empty()) << "no state message";
  c.Send("{\"type\":\"raw\"}");
  c.Send(std::string("{\"type\":\"configure\",\"param\":\"name\",\"value\":\"\xff\xfeGl\xc3\xb6ve\xc3\"}"));

  const std::string renamed = "\"name\":\"Gl\xc3\xb6ve\"";
  std::vector<std::string> got;
  // A hundred position and raw_data messages after the first renamed one.
  int position = -1, raw = -1;
  const uint64_t end = Deadline_Ms(15000);
  uint64_t next_keep = 0;
  while (monotonic_us() < end && (position < 100 || raw < 100)) {
    if (monotonic_us() >= next_keep) {
      c.Send("{\"type\":\"raw\"}");
      next_keep = Deadline_Ms(500);
    }
    const std::string m = c.Receive(20);
    if (m.empty()) continue;
    got.push_back(m);
    if (position < 0 && Has_Type(m, "position") && m.find(renamed) != std::string::npos) position = raw = 0;
    if (position < 0) continue;
    if (Has_Type(m, "position")) ++position;
    if (Has_Type(m, "raw_data")) ++raw;
  }
  EXPECT_GE(position, 0) << "no position message with the cleaned name";
  EXPECT_GE(position, 100);
  EXPECT_GE(raw, 100);
  EXPECT_EQ(Strict_Json_Faults(got), "");
}

}  // namespace
