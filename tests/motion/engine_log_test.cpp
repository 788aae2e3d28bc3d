#include "engine_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace
