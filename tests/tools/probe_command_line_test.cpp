// The measuring programs' command lines: help is the usage, and a word they
// do not take is refused before anything is measured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

TEST(ProbeCommandLine, HelpPrintsTheUsageAndUnknownWordsAreRefused) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // the first line of each
  } cases[] = {
      {PROCESS_CPU_PROGRAM, {"--help"}, 0, "usage: process_cpu [--frames N] [--rate HZ] [--runs R] [--program PATH]", ""},
      {PROCESS_CPU_PROGRAM, {"--runs", "1", "-h"}, 0, "usage: process_cpu [--frames N] [--rate HZ] [--runs R] [--program PATH]", ""},
      {PROCESS_CPU_PROGRAM, {"fast"}, 2, "", "fast needs a value"},
      {PROCESS_CPU_PROGRAM, {"--frames", "many"}, 2, "", "--frames many refused"},
      {PROCESS_CPU_PROGRAM, {"--runs", "1", "--speed", "9"}, 2, "", "--speed 9 refused"},
      {RF_LATENCY_PROBE_PROGRAM, {"--help"}, 0, "usage: rf_latency_probe [--frames N]", ""},
      {RF_LATENCY_PROBE_PROGRAM, {"now"}, 2, "", "now needs a value"},
      {RF_LATENCY_PROBE_PROGRAM, {"--frames", "0"}, 2, "", "--frames 0 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    Child_Process out;
    ASSERT_TRUE(out.Start(c.program, c.args));
    EXPECT_EQ(out.Read_Line(10000), c.out);
    EXPECT_EQ(out.Wait_Exit(10000), c.status);
    if (c.err.empty()) continue;
    // Standard error too: the word, then the usage.
    Child_Process both;
    ASSERT_TRUE(both.Start(c.program, c.args, {}, true));
    EXPECT_EQ(both.Read_Line(10000), c.err);
    EXPECT_EQ(both.Read_Line(10000).rfind("usage: ", 0), 0u);
    EXPECT_EQ(both.Wait_Exit(10000), 2);
  }
}

}  // namespace
