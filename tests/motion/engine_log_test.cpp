#include "engine_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

#include "clock.h"
#include "instance_records.h"
#include "motion_records.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

class EngineLogTest : public testing::Test {
 protected:
  void SetUp() override {
    motion_ = std::make_unique<MOTION_DATA>();
    inst_ = motion_->instance;
    stream_ = tmpfile();
    ASSERT_NE(stream_, nullptr);
    inst_->log_stream = stream_;
  }
  void TearDown() override {
    inst_->log_stream = nullptr;
    fclose(stream_);
  }

  // Everything written to the stream so far.
  std::string Written() {
    return Stream_Text(stream_);
  }

  std::unique_ptr<MOTION_DATA> motion_;
  INSTANCE_DATA* inst_ = nullptr;
  FILE* stream_ = nullptr;
};

TEST_F(EngineLogTest, LevelFilter) {
  struct Case {
    int debug, level;
    bool prints;
  } cases[] = {
      {3, 3, true},  {3, 4, false}, {3, 0, true},   {0, 0, true},  {0, 1, false},
      {0, -1, true}, {5, -1, true}, {-2, -1, true}, {-2, 0, true}, {-2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "debug " << c.debug << " level " << c.level);
    ASSERT_EQ(ftruncate(fileno(stream_), 0), 0);
    rewind(stream_);
    inst_->debug = c.debug;
    print_debug(inst_, c.level, "x=%d\n", 7);
    print_debug_line(inst_, c.level, "y");
    EXPECT_EQ(Written(), c.prints ? "x=7\ny\n" : "");
  }
}

TEST_F(EngineLogTest, NoStreamIsSilent) {
  inst_->log_stream = nullptr;
  inst_->debug = 9;
  print_debug(inst_, -1, "lost %s\n", "line");
  print_debug_line(inst_, -1, "lost");
  print_debug(nullptr, -1, "lost");
  inst_->log_stream = stream_;
  EXPECT_EQ(Written(), "");
}

TEST_F(EngineLogTest, LongTextIsCutAt2045Characters) {
  const std::string text(3000, 'a');
  print_debug(inst_, 0, "%s", text.c_str());
  EXPECT_EQ(Written(), std::string(2045, 'a'));
}

TEST_F(EngineLogTest, LineEndAddedOnlyWhenMissing) {
  const std::string text(3000, 'b');
  print_debug_line(inst_, 0, "%s", "abc");
  print_debug_line(inst_, 0, "def\n");
  print_debug_line(inst_, 0, "%s", text.c_str());
  print_debug(inst_, 0, "%s", "");  // empty: nothing
  EXPECT_EQ(Written(), "abc\ndef\n" + std::string(2045, 'b') + "\n");
}

TEST_F(EngineLogTest, LineIsFlushedToTheFile) {
  const TempDir dir("qx5_engine_log");
  ASSERT_FALSE(dir.path.empty());
  const fs::path p = dir.path / "flush.log";
  FILE* f = fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  inst_->log_stream = f;
  print_debug_line(inst_, 0, "%d %.2f", 42, 1.5);
  EXPECT_EQ(Read_Text(p.string()), "42 1.50\n");
  inst_->log_stream = stream_;
  fclose(f);
}

// A bounded line: the first `burst` lines of a run whole, then one count a
// second at most, a count that waits written once due, and a run after a
// quiet second whole again. A line the level filters out is not counted.
TEST_F(EngineLogTest, BoundedLinesAreWholeForABurstThenCountedOnceASecond) {
  clock_use_fake(13300000000000000ull);
  inst_->debug = 1;
  LOG_BOUND b;
  b.burst = 2;
  auto line = [&](int i) { print_bounded(inst_, 1, &b, "x %d more times\n", "x %d\n", i); };
  for (int i = 0; i < 10; ++i) line(i);
  EXPECT_EQ(Written(), "x 0\nx 1\n");
  print_bound_due(inst_, &b);
  clock_advance_ms(999);
  print_bound_due(inst_, &b);
  EXPECT_EQ(Written(), "x 0\nx 1\n");
  clock_advance_ms(1);
  line(10);  // the ninth repeat held back: it carries the count
  EXPECT_EQ(Written(), "x 0\nx 1\nx 9 more times\n");
  line(11);
  clock_advance_ms(1000);
  print_bound_due(inst_, &b);
  print_bound_due(inst_, &b);
  EXPECT_EQ(Written(), "x 0\nx 1\nx 9 more times\nx 1 more times\n");
  clock_advance_ms(1000);
  line(12);
  line(13);
  line(14);
  EXPECT_EQ(Written(), "x 0\nx 1\nx 9 more times\nx 1 more times\nx 12\nx 13\n");
  // Above the debug level: neither written nor counted.
  inst_->debug = 0;
  for (int i = 0; i < 5; ++i) line(i);
  inst_->debug = 1;
  clock_advance_ms(1000);
  print_bound_due(inst_, &b);
  EXPECT_EQ(Written(), "x 0\nx 1\nx 9 more times\nx 1 more times\nx 12\nx 13\nx 1 more times\n");
  clock_use_real();
}

// Lines of clients: each client's own bound tells its first line from its
// repeats, and the bound of all clients' lines of the kind lets a burst of
// first lines out whole, one more every kClientsFirstLineUs; everything else,
// of every client, is one count, written at most once a second.
TEST_F(EngineLogTest, ClientLinesAreBoundedForEachClientAndForAllTogether) {
  clock_use_fake(13300000000000000ull);
  inst_->debug = 1;
  LOG_BOUND all;
  all.burst = 3;
  LOG_BOUND own[6];
  auto line = [&](int c) { print_client_bounded(inst_, 1, &own[c], &all, "y %d more times\n", "y %d\n", c); };
  line(0);
  line(0);  // a repeat: counted
  line(1);
  line(2);
  line(3);  // a fourth client's first line: no room
  EXPECT_EQ(Written(), "y 0\ny 1\ny 2\n");
  clock_advance_ms(1000);
  print_bound_due(inst_, &all);
  EXPECT_EQ(Written(), "y 0\ny 1\ny 2\ny 2 more times\n");
  // The room of one first line comes back each kClientsFirstLineUs.
  clock_advance_ms(static_cast<int>(kClientsFirstLineUs / 1000) - 1000);
  line(4);
  line(5);
  EXPECT_EQ(Written(), "y 0\ny 1\ny 2\ny 2 more times\ny 4\n");
  clock_advance_ms(1000);
  print_bound_due(inst_, &all);
  EXPECT_EQ(Written(), "y 0\ny 1\ny 2\ny 2 more times\ny 4\ny 1 more times\n");
  clock_use_real();
}

}  // namespace
