// The dongle text protocol over a scripted device (a fake stream on the
// settable clock) and once over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "clock.h"
#include "dongle_protocol.h"
#include "pty.h"
#include "serial.h"
#include "support/pty_io.h"

namespace {

constexpr uint64_t kStartUs = 13'000'000'000'000'000ull;

// A device that sends a script: runs of bytes and pauses. A read waits for
// at most its time-out on the settable clock, as a port read would; after
// the script the device stays silent. Written bytes are collected.
struct ScriptedDevice {
  struct Step {
    std::string bytes;
    int pause_ms = 0;
    bool fail = false;
  };
  std::deque<Step> steps;
  std::string written;
  int ms_per_byte = 0;  // time each delivered byte takes on the line
  bool write_fails = false;
  int reads = 0;        // read calls made

  ScriptedDevice& send(const std::string& b) {
    steps.push_back({b, 0, false});
    return *this;
  }
  ScriptedDevice& pause(int ms) {
    steps.push_back({"", ms, false});
    return *this;
  }
  ScriptedDevice& fail() {
    steps.push_back({"", 0, true});
    return *this;
  }
  size_t pending() const {
    size_t n = 0;
    for (const Step& s : steps) n += s.bytes.size();
    return n;
  }

  static int read(DONGLE_STREAM* s, uint8_t* buf, int cap, int timeout_ms) {
    auto* d = static_cast<ScriptedDevice*>(s->ctx);
    d->reads++;
    for (;;) {
      if (d->steps.empty()) {
        clock_advance_ms(timeout_ms);
        return 0;
      }
      Step& st = d->steps.front();
      if (st.fail) return -1;
      if (st.pause_ms > 0) {
        if (st.pause_ms > timeout_ms) {
          st.pause_ms -= timeout_ms;
          clock_advance_ms(timeout_ms);
          return 0;
        }
        clock_advance_ms(st.pause_ms);
        d->steps.pop_front();
        continue;
      }
      if (st.bytes.empty()) {
        d->steps.pop_front();
        continue;
      }
      const int n = std::min(cap, static_cast<int>(st.bytes.size()));
      memcpy(buf, st.bytes.data(), static_cast<size_t>(n));
      st.bytes.erase(0, static_cast<size_t>(n));
      clock_advance_ms(static_cast<int64_t>(d->ms_per_byte) * n);
      return n;
    }
  }
  static int write(DONGLE_STREAM* s, const uint8_t* buf, int count) {
    auto* d = static_cast<ScriptedDevice*>(s->ctx);
    if (d->write_fails) return -1;
    d->written.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(count));
    return count;
  }
};

class Dongle : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_use_fake(kStartUs);
    s_.read = ScriptedDevice::read;
    s_.write = ScriptedDevice::write;
    s_.ctx = &dev_;
    s_.port_timeout_ms = 15;
  }
  void TearDown() override { clock_use_real(); }

  // A new device on the stream: nothing of the last one is still buffered.
  void fresh_device() {
    dev_ = ScriptedDevice{};
    s_.rx_pos = 0;
    s_.rx_len = 0;
  }

  int64_t elapsed_ms() const { return static_cast<int64_t>(microtime() - kStartUs) / 1000; }

  // Reads engine-style lines until a time-out; each result as text, or as
  // "<n>" for a non-positive result.
  std::vector<std::string> engine_lines(int timeout_ms) {
    std::vector<std::string> out;
    for (;;) {
      char line[kDongleLineMax + 1];
      const int r = dongle_read_line(&s_, line, sizeof line, timeout_ms);
      if (r <= 0) {
        out.push_back("<" + std::to_string(r) + ">");
        return out;
      }
      EXPECT_EQ(static_cast<size_t>(r), strlen(line));
      out.push_back(line);
    }
  }

  ScriptedDevice dev_;
  DONGLE_STREAM s_;
};

using Lines = std::vector<std::string>;

TEST_F(Dongle, EngineLinesEndAtCarriageReturn) {
  struct Case {
    std::string bytes;
    Lines want;
  };
  const std::string l250(250, 'x');
  const Case cases[] = {
      {"\r\nOK\r\n", {"OK", "<0>"}},
      {"\r\n\r\nOK\r\n", {"OK", "<0>"}},
      {"ATI\rVORTA QX5 00040102\r\nOK\r\n", {"ATI", "VORTA QX5 00040102", "OK", "<0>"}},
      {"A\nB\r", {"AB", "<0>"}},
      {l250 + "\r\n", {std::string(200, 'x'), std::string(50, 'x'), "<0>"}},
      {std::string(200, 'y') + "\r\n", {std::string(200, 'y'), "<0>"}},
      {"partial", {"<0>"}},
  };
  for (const Case& c : cases) {
    fresh_device();
    dev_.send(c.bytes);
    EXPECT_EQ(engine_lines(100), c.want) << c.bytes.substr(0, 40);
  }
}

TEST_F(Dongle, EngineLineCutsAtTheCallersBuffer) {
  dev_.send("ABCDEFGH\r");
  char line[5];
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 100), 4);
  EXPECT_STREQ(line, "ABCD");
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 100), 4);
  EXPECT_STREQ(line, "EFGH");
}

TEST_F(Dongle, EngineLineTimeOutRunsFromTheStartOfTheRead) {
  // A line that starts after a pause inside the time-out is read whole.
  dev_.pause(40).send("OK\r");
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 100), 2);
  EXPECT_LT(elapsed_ms(), 100);

  // Silence: the reader gives up at the first silent port read that ends at
  // or after the time-out (100 ms in 15 ms reads: 7 reads, 105 ms).
  clock_set_us(kStartUs);
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 100), kDongleTimeout);
  EXPECT_EQ(elapsed_ms(), 105);

  // A partial line followed by silence is dropped.
  clock_set_us(kStartUs);
  dev_.send("BRX 2").pause(500).send(" 18\r");
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 50), kDongleTimeout);
  EXPECT_STREQ(line, "");

  // Time-out 0: one silent read.
  fresh_device();
  clock_set_us(kStartUs);
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 0), kDongleTimeout);
  EXPECT_EQ(elapsed_ms(), 15);
}

TEST_F(Dongle, EngineLineUnderWayIsNotCutByTheTimeOut) {
  dev_.ms_per_byte = 1;
  dev_.send("ABCDEFGHIJKLMNOPQRST\r");
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 5), 20);
  EXPECT_STREQ(line, "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(Dongle, EngineLineStreamOfLineEndsCannotHoldTheReader) {
  dev_.ms_per_byte = 1;
  dev_.send(std::string(5000, '\n'));
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 50), kDongleTimeout);
  // Given up after the first read's worth, not after the whole stream.
  EXPECT_GT(dev_.pending() + static_cast<size_t>(dongle_buffered(&s_)), 4000u);
}

TEST_F(Dongle, FailedReadIsReported) {
  dev_.send("OK").fail();
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 100), kDongleFailed);
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), kDongleFailed);
  DONGLE_STREAM none;
  EXPECT_EQ(dongle_read_line(&none, line, sizeof line, 100), kDongleTimeout);
  EXPECT_EQ(dongle_read_line(nullptr, line, sizeof line, 100), kDongleTimeout);
}

TEST_F(Dongle, UpdaterLinesEndAtLineFeed) {
  dev_.send("\r\nOK\r\n" + std::string(250, 'z') + "\r\nSCAN_RESP 1\r\npart");
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 0);  // the empty line
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 2);
  EXPECT_STREQ(line, "OK");
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 200);
  EXPECT_EQ(std::string(line), std::string(200, 'z'));
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 50);
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 11);
  EXPECT_STREQ(line, "SCAN_RESP 1");
  // No byte within the port's time-out: give up at once, the part dropped.
  const int64_t before = elapsed_ms();
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(elapsed_ms() - before, 15);
}

TEST_F(Dongle, UpdaterLineDropsEveryCarriageReturn) {
  // Carriage returns inside a line are dropped, however many, up to the
  // bound; they never end the line.
  dev_.send("SCAN" + std::string(150, '\r') + "_RESP 1\r\n");
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), 11);
  EXPECT_STREQ(line, "SCAN_RESP 1");
  // More than that is a faulty device, not a line: reported as a failed
  // read, and a stream of them cannot hold the reader.
  dev_.send("OK" + std::string(5000, '\r'));
  EXPECT_EQ(dongle_read_line_lf(&s_, line, sizeof line), kDongleFailed);
  EXPECT_STREQ(line, "");
  EXPECT_GT(dev_.pending() + static_cast<size_t>(dongle_buffered(&s_)), 4000u);
}

TEST(DongleEndLines, EngineAndUpdaterRules) {
  struct Case {
    const char* line;
    const char* command;
    int engine;
    int updater;
  };
  const Case cases[] = {
      {"OK", "ATE0", kDongleEndOk, kDongleEndOk},
      {"ERROR", "ATE0", kDongleEndError, kDongleEndError},
      {"ok", "ATE0", kDongleNotEnd, kDongleEndOk},
      {"error", "PROG 1 00", kDongleNotEnd, kDongleEndError},
      {"OK 1", "ATE0", kDongleNotEnd, kDongleEndOk},
      {" OK", "ATE0", kDongleNotEnd, kDongleEndOk},
      {"ERRORS", "ATE0", kDongleNotEnd, kDongleNotEnd},
      {"SCAN_RESP 1 00030100 0011223344556677", "SCAN 1", kDongleEndResp, kDongleEndResp},
      {"scan_resp 1", "SCAN 1", kDongleNotEnd, kDongleEndResp},
      {"SCAN_RESPX 1", "SCAN 1", kDongleEndResp, kDongleNotEnd},
      {"Prog_Resp 1 ABCD", "PROG 1 ABCD", kDongleNotEnd, kDongleEndResp},
      {"PROG_RESP 1", "SCAN 1", kDongleEndResp, kDongleNotEnd},
      {"UPTIME_RESP 0 123", "UPTIME 0", kDongleEndResp, kDongleEndResp},
      {"RESP", "AT", kDongleEndResp, kDongleNotEnd},
      {"VORTA QX5 00040102", "ATI", kDongleNotEnd, kDongleNotEnd},
      {"", "AT", kDongleNotEnd, kDongleNotEnd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dongle_end_line(c.line), c.engine) << c.line;
    EXPECT_EQ(dongle_end_line_updater(c.line, c.command), c.updater) << c.line << " / " << c.command;
  }
}

struct Collected {
  std::vector<std::string> lines;
  int stop_after = -1;
};

int collect(void* ctx, const char* line, int len) {
  auto* c = static_cast<Collected*>(ctx);
  c->lines.emplace_back(line, static_cast<size_t>(len));
  return c->stop_after >= 0 && static_cast<int>(c->lines.size()) >= c->stop_after;
}

TEST_F(Dongle, EngineAnswerRunsToItsEndLine) {
  struct Case {
    std::string bytes;
    int end;
    Lines lines;
  };
  const Case cases[] = {
      {"\r\nOK\r\n", kDongleEndOk, {"OK"}},
      {"VORTA QX5 00040102\r\nOK\r\n", kDongleEndOk, {"VORTA QX5 00040102", "OK"}},
      {"SCAN_RESP 0 00030100 0011223344556677\r\nOK\r\n", kDongleEndResp,
       {"SCAN_RESP 0 00030100 0011223344556677"}},
      {"MAC=1 NAME=x\r\nERROR\r\n", kDongleEndError, {"MAC=1 NAME=x", "ERROR"}},
      {"half an answer\r\n", kDongleTimeout, {"half an answer"}},
  };
  for (const Case& c : cases) {
    fresh_device();
    dev_.send(c.bytes);
    Collected got;
    EXPECT_EQ(dongle_read_answer(&s_, 200, -1, collect, &got), c.end) << c.bytes;
    EXPECT_EQ(got.lines, c.lines) << c.bytes;
  }
}

TEST_F(Dongle, EngineAnswerKeepsItsOverallDeadline) {
  for (int i = 0; i < 10; ++i) dev_.pause(100).send("line\r\n");
  dev_.send("OK\r\n");
  Collected got;
  EXPECT_EQ(dongle_read_answer(&s_, 200, 250, collect, &got), kDongleTimeout);
  EXPECT_EQ(got.lines.size(), 3u);

  fresh_device();
  dev_.send("a\r\nb\r\nc\r\nOK\r\n");
  Collected two;
  two.stop_after = 2;
  EXPECT_EQ(dongle_read_answer(&s_, 200, -1, collect, &two), kDongleTimeout);
  EXPECT_EQ(two.lines, (Lines{"a", "b"}));

  fresh_device();
  dev_.send("a\r\n").fail();
  EXPECT_EQ(dongle_read_answer(&s_, 200, -1, nullptr, nullptr), kDongleFailed);
}

TEST_F(Dongle, UpdaterAnswer) {
  char answer[kDongleLineMax + 1];

  dev_.send("noise\r\nscan_resp 1 00030100 0011223344556677\r\n");
  EXPECT_EQ(dongle_read_answer_updater(&s_, "SCAN 1", 10, answer, sizeof answer), kDongleEndResp);
  EXPECT_STREQ(answer, "scan_resp 1 00030100 0011223344556677");

  fresh_device();
  dev_.send("ok\r\n");
  EXPECT_EQ(dongle_read_answer_updater(&s_, "ATE0", 10, answer, sizeof answer), kDongleEndOk);

  // ERROR drains what follows up to a silent read.
  fresh_device();
  dev_.send("error\r\nsome detail\r\n").pause(100).send("late\r\n");
  EXPECT_EQ(dongle_read_answer_updater(&s_, "PROG 1 00", 10, answer, sizeof answer),
            kDongleEndError);
  EXPECT_STREQ(answer, "error");
  EXPECT_EQ(dev_.pending(), 6u);

  // n silent reads in a row: about n x the port time-out. A line that does
  // not end the answer starts the count again.
  fresh_device();
  s_.port_timeout_ms = 50;
  clock_set_us(kStartUs);
  EXPECT_EQ(dongle_read_answer_updater(&s_, "SCAN 0", 2, answer, sizeof answer), kDongleTimeout);
  EXPECT_EQ(elapsed_ms(), 100);
  dev_.pause(60).send("other\r\n").pause(60).send("OK\r\n");
  EXPECT_EQ(dongle_read_answer_updater(&s_, "SCAN 0", 2, answer, sizeof answer), kDongleEndOk);
  EXPECT_STREQ(answer, "OK");
}

TEST_F(Dongle, UpdaterCommandDropsOnePendingLineFirst) {
  dev_.send("SCAN_RESP 0 stale\r\nSCAN_RESP 1 00030100 0011223344556677\r\n");
  char answer[kDongleLineMax + 1];
  EXPECT_EQ(dongle_command_updater(&s_, "SCAN 1", 10, answer, sizeof answer), kDongleEndResp);
  EXPECT_STREQ(answer, "SCAN_RESP 1 00030100 0011223344556677");
  EXPECT_EQ(dev_.written, "SCAN 1\r");
}

TEST_F(Dongle, CommandLinesEndWithCarriageReturnOnly) {
  EXPECT_EQ(dongle_write_line(&s_, "AT"), kDongleOk);
  EXPECT_EQ(dongle_write_line(&s_, ""), kDongleOk);
  const std::string prog = "PROG 2 " + std::string(140, 'A');
  EXPECT_EQ(dongle_write_line(&s_, prog.c_str()), kDongleOk);
  EXPECT_EQ(dev_.written, "AT\r\r" + prog + "\r");
  dev_.write_fails = true;
  EXPECT_EQ(dongle_write_line(&s_, "AT"), kDongleFailed);
}

TEST_F(Dongle, BtxRecordOfLengthByteFiveSendsSixBytes) {
  const uint8_t record[] = {3, 5, 0x41, 1, 2, 3, 4, 0xff, 0xee};  // two bytes past the record
  EXPECT_EQ(dongle_write_btx_record(&s_, record, sizeof record), kDongleOk);
  EXPECT_EQ(dev_.written, std::string("BTX 3 6\r\x41\x01\x02\x03\x04\xff", 14));

  dev_.written.clear();
  EXPECT_EQ(dongle_write_btx_record(&s_, record, 7), kDongleBadArg);  // needs 8
  EXPECT_EQ(dongle_write_btx_record(&s_, record, 2), kDongleBadArg);
  EXPECT_EQ(dongle_write_btx(&s_, -1, record, 1), kDongleBadArg);
  EXPECT_EQ(dev_.written, "");

  // A block too big to join with its line still goes out whole, in order.
  std::vector<uint8_t> big(1500, 0x5a);
  EXPECT_EQ(dongle_write_btx(&s_, 1, big.data(), static_cast<int>(big.size())), kDongleOk);
  EXPECT_EQ(dev_.written, "BTX 1 1500\r" + std::string(1500, 'Z'));
}

TEST_F(Dongle, BrxBlockBecomesARecord) {
  std::string bytes;
  for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<char>(0xa0 + i));
  // The line ends at its CR and the raw bytes follow at once.
  dev_.send("BRX 2 18\r" + bytes + "OK\r\n");
  char line[kDongleLineMax + 1];
  ASSERT_EQ(dongle_read_line(&s_, line, sizeof line, 15), 8);
  uint8_t record[1024] = {};
  ASSERT_EQ(dongle_read_brx_record(&s_, line, record, sizeof record), 20);
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(record[1], 17);
  EXPECT_EQ(memcmp(record + 2, bytes.data(), 18), 0);
  // The stream is in step: the line after the raw bytes.
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 15), 2);
  EXPECT_STREQ(line, "OK");
}

TEST_F(Dongle, BlocksComeFromOneBufferWithFewReads) {
  // As a device sends them: a glove frame's blocks back to back in one
  // piece, then blocks one a piece, then a line and its bytes in two pieces.
  std::string bytes;
  for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<char>(0x0d + i));  // a CR among them
  const std::string block = "BRX 2 18\r" + bytes;
  std::string frame;
  for (int i = 0; i < 10; ++i) frame += block;
  dev_.send(frame).send(block).send(block).send("BRX 2 18\r").send(bytes).send("brx 1 2\rOK\r\n");
  char line[kDongleLineMax + 1];
  uint8_t record[1024] = {};
  int blocks = 0;
  int frame_reads = -1;
  for (;;) {
    const int n = dongle_read_line(&s_, line, sizeof line, 15);
    ASSERT_GT(n, 0) << "after " << blocks << " blocks";
    const int r = dongle_read_brx_record(&s_, line, record, sizeof record);
    if (r == 0) break;  // the first line that is no header
    ASSERT_EQ(r, 20);
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(memcmp(record + 2, bytes.data(), 18), 0) << "block " << blocks;
    if (++blocks == 10) frame_reads = dev_.reads;
  }
  EXPECT_EQ(blocks, 13);
  EXPECT_STREQ(line, "brx 1 2");  // a skipped line: no bytes taken for it
  EXPECT_EQ(frame_reads, 1);
  EXPECT_LE(dev_.reads, 2 * blocks);
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 15), 2);
  EXPECT_STREQ(line, "OK");
}

TEST(DongleBrx, ParseLine) {
  struct Case {
    const char* line;
    int result, address, count;
  };
  const Case cases[] = {
      {"BRX 2 18", 1, 2, 18},
      {"BRX 3  4", 1, 3, 4},
      {"BRX +1 -5", 1, 1, -5},
      {"BRX 2", -1, 0, 0},
      {"BRX ", -1, 0, 0},
      // A header is "BRX" in capitals and a blank; anything else is another line.
      {"BRX", 0, 0, 0},
      {"brx 1 2", 0, 0, 0},
      {"Brx 1 2", 0, 0, 0},
      {"BRXX 1 2", 0, 0, 0},
      {"BRX1 2", 0, 0, 0},
      {"BRX\t1 2", 0, 0, 0},
      {"BRX x 3", -1, 0, 0},
      {"BRX 2 99999999999", -1, 0, 0},
      {"BTX 2 18", 0, 0, 0},
      {" BRX 2 18", 0, 0, 0},
      {"BR", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    int a = 0, n = 0;
    EXPECT_EQ(dongle_parse_brx(c.line, &a, &n), c.result) << c.line;
    EXPECT_EQ(a, c.address) << c.line;
    EXPECT_EQ(n, c.count) << c.line;
  }
}

TEST_F(Dongle, BrxBlocksThatCannotBeTakenAreDropped) {
  // After each line the device sends `follow` raw bytes, then "OK\r".
  struct Case {
    const char* line;
    int follow;
    int cap;
    int result;
  };
  const Case cases[] = {
      {"BRX 2 256", 256, 1024, 258},           // largest count a record can carry
      {"BRX 2 257", 257, 1024, kDongleDropped},  // count - 1 does not fit one byte
      {"BRX 2 1022", 1022, 1024, kDongleDropped},
      {"BRX 2 9", 9, 10, kDongleDropped},       // record needs 11 bytes
      {"BRX -1 4", 4, 1024, kDongleDropped},    // address does not fit a byte
      {"BRX 256 4", 4, 1024, kDongleDropped},
      {"BRX 2 1023", 0, 1024, kDongleDropped},  // above any block: nothing consumed
      {"BRX 2 2147483647", 0, 1024, kDongleDropped},
      {"BRX 2 -5", 0, 1024, kDongleDropped},
      {"BRX 2 0", 0, 1024, kDongleDropped},
      {"BRX 2", 0, 1024, kDongleDropped},
      {"OK", 0, 1024, 0},                      // no block line at all
  };
  for (const Case& c : cases) {
    fresh_device();
    dev_.send(std::string(static_cast<size_t>(c.follow), 'Q') + "OK\r");
    std::vector<uint8_t> record(static_cast<size_t>(c.cap) + 16, 0xcc);
    EXPECT_EQ(dongle_read_brx_record(&s_, c.line, record.data(), c.cap), c.result) << c.line;
    for (size_t i = static_cast<size_t>(c.cap); i < record.size(); ++i) {
      ASSERT_EQ(record[i], 0xcc) << c.line << ": written past the record at " << i;
    }
    // In step either way: the announced bytes were taken exactly when the
    // count was sane, and the next line is the one after them.
    char line[kDongleLineMax + 1];
    EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 15), 2) << c.line;
    EXPECT_STREQ(line, "OK") << c.line;
  }
}

TEST_F(Dongle, BrxBlockWithMissingBytesIsDropped) {
  dev_.send("abcd");  // announced 5, four come
  uint8_t record[1024];
  EXPECT_EQ(dongle_read_brx_record(&s_, "BRX 3 5", record, sizeof record), kDongleDropped);

  fresh_device();
  dev_.send("ab").fail();
  EXPECT_EQ(dongle_read_brx_record(&s_, "BRX 3 5", record, sizeof record), kDongleFailed);

  // Bytes arriving in pieces within the port's time-outs make a block.
  fresh_device();
  dev_.send("ab").pause(10).send("cde");
  EXPECT_EQ(dongle_read_brx_record(&s_, "BRX 3 5", record, sizeof record), 7);
  EXPECT_EQ(memcmp(record, "\x03\x04" "abcde", 7), 0);
}

TEST_F(Dongle, RbExchange) {
  const uint8_t out[] = {0x10, 0x20, 0x30};
  EXPECT_EQ(dongle_write_rb(&s_, out, 3), kDongleOk);
  EXPECT_EQ(dev_.written, "RB 3\r\x10\x20\x30");

  dev_.send(std::string("\x04wxyz", 5));
  uint8_t frame[256];
  EXPECT_EQ(dongle_read_rb_block(&s_, frame, sizeof frame), 5);
  EXPECT_EQ(memcmp(frame, "\x04wxyz", 5), 0);

  dev_.send(std::string("\x05wxyz", 5));  // one short
  EXPECT_EQ(dongle_read_rb_block(&s_, frame, sizeof frame), kDongleTimeout);

  dev_.send(std::string("\x06" "abcdef" "OK\r", 10));
  EXPECT_EQ(dongle_read_rb_block(&s_, frame, 4), kDongleDropped);
  char line[kDongleLineMax + 1];
  EXPECT_EQ(dongle_read_line(&s_, line, sizeof line, 15), 2);

  EXPECT_EQ(dongle_read_rb_block(&s_, frame, sizeof frame), kDongleTimeout);  // silent
}

TEST(DongleOverPty, AnswerAndBlocksThroughARealPort) {
  int master = -1;
  char slave[128];
  ASSERT_EQ(pty_open(&master, slave, sizeof slave), 0);
  int fd = -1;
  ASSERT_EQ(serial_open(slave, 2000000, &fd), kSerialOk);
  DONGLE_STREAM s;
  dongle_stream_serial(&s, fd, 15);

  // Host to device: the line and the raw bytes, unchanged.
  const uint8_t record[] = {1, 2, 0x0d, 0x0a, 0x00};
  ASSERT_EQ(dongle_write_btx_record(&s, record, sizeof record), kDongleOk);
  const std::string got = Read_Master(master, 11);
  EXPECT_EQ(got, std::string("BTX 1 3\r\r\n\0", 11));

  // Device to host: an answer, then a block whose bytes hold line ends.
  const std::string from_device = std::string("\r\nOK\r\nBRX 2 4\r") + std::string("\r\n\0\x7f", 4);
  ASSERT_EQ(write(master, from_device.data(), from_device.size()),
            static_cast<ssize_t>(from_device.size()));
  EXPECT_EQ(dongle_read_answer(&s, 200, 1000, nullptr, nullptr), kDongleEndOk);
  char line[kDongleLineMax + 1];
  ASSERT_EQ(dongle_read_line(&s, line, sizeof line, 200), 7);
  uint8_t rec[1024];
  ASSERT_EQ(dongle_read_brx_record(&s, line, rec, sizeof rec), 6);
  EXPECT_EQ(memcmp(rec, "\x02\x03\r\n\0\x7f", 6), 0);

  // Silence on the real clock: a time-out, not a failure.
  EXPECT_EQ(dongle_read_line(&s, line, sizeof line, 30), kDongleTimeout);

  serial_close(&fd);
  pty_close(&master);
}

}  // namespace
