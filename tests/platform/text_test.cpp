#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>

#include "numtext.h"
#include "text.h"

namespace {
TEST(Text, CopiesAreBoundedAndTerminated) {
  char small[5];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(copy_text(small, "abcdefgh"), 4u);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(copy_text(small, nullptr), 0u);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(copy_text_n(small, sizeof small, "abcdef", 2), 2u);
  EXPECT_STREQ(small, "ab");
  char none[1] = {'q'};
  EXPECT_EQ(copy_text(none, "abc"), 0u);
  EXPECT_EQ(none[0], 0);
}

TEST(Text, FormatCutsAndTellsWhetherItFitted) {
  char buf[8];
  EXPECT_EQ(format_text(buf, sizeof buf, "%s-%d", "abcdef", 42), 7);
  EXPECT_STREQ(buf, "abcdef-");
  EXPECT_FALSE(format_fits(buf, sizeof buf, "%s", "123456789"));
  EXPECT_TRUE(format_fits(buf, sizeof buf, "%s", "1234567"));
  EXPECT_STREQ(buf, "1234567");
}

// Dumps of received bytes in the trace lines: pairs with a space after
// each, cut (never overrun) at the buffer's size.
TEST(Text, HexBytesAreCutToTheBuffer) {
  const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x5c};
  char buf[16];
  EXPECT_EQ(format_hex_bytes(buf, sizeof buf, bytes, 4), 12u);
  EXPECT_STREQ(buf, "0a ff 00 5c ");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(format_hex_bytes(buf, 5, bytes, 4), 4u);
  EXPECT_STREQ(buf, "0a f");
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(format_hex_bytes(buf, 1, bytes, 4), 0u);
  EXPECT_STREQ(buf, "");
  buf[0] = '#';
  EXPECT_EQ(format_hex_bytes(buf, 0, bytes, 4), 0u);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(format_hex_bytes(buf, sizeof buf, bytes, 0), 0u);
  EXPECT_STREQ(buf, "");
}

// Frame bytes in JSON answers: bare pairs, and only whole pairs when the
// buffer runs out.
TEST(Text, HexPairsStopAtTheLastWholePair) {
  const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x5c};
  char buf[16];
  EXPECT_EQ(format_hex_pairs(buf, sizeof buf, bytes, 4), 8u);
  EXPECT_STREQ(buf, "0aff005c");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(format_hex_pairs(buf, 6, bytes, 4), 4u);
  EXPECT_STREQ(buf, "0aff");
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(format_hex_pairs(buf, 2, bytes, 4), 0u);
  EXPECT_STREQ(buf, "");
  buf[0] = '#';
  EXPECT_EQ(format_hex_pairs(buf, 0, bytes, 4), 0u);
  EXPECT_EQ(buf[0], '#');
}

TEST(Text, CaseInsensitiveCompare) {
  EXPECT_TRUE(text_equal_nocase("Debug", "DEBUG"));
  EXPECT_FALSE(text_equal_nocase("debug", "debug_file"));
  EXPECT_TRUE(text_starts_nocase("/INI=conf.txt", "/ini="));
  EXPECT_FALSE(text_starts_nocase("/in", "/ini="));
}

struct NumberCase {
  const char* text;
  NumStatus status;
  double value;
};

TEST(Numbers, LeadingDoubleAsTheCLibraryReadsIt) {
  const NumberCase cases[] = {
      {"1.5", kNumOk, 1.5},         {"  -2.25e1xyz", kNumOk, -22.5}, {"abc", kNumNone, 0},
      {"", kNumNone, 0},            {"1e999", kNumRange, HUGE_VAL},  {"nan", kNumNotFinite, NAN},
      {"-inf", kNumNotFinite, -INFINITY}, {"1e-400", kNumOk, 0},     {"0x10", kNumOk, 16},
  };
  for (const auto& c : cases) {
    double v = -7;
    EXPECT_EQ(read_leading_double(c.text, &v), c.status) << c.text;
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v)) << c.text;
    } else {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(atof_c("nan"), 0);
  EXPECT_EQ(atof_c("3.25"), 3.25);
}

TEST(Numbers, LeadingIntegerWithOverflowReported) {
  int32_t v = -1;
  EXPECT_EQ(read_leading_int("  42abc", &v), kNumOk);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(read_leading_int("x", &v), kNumNone);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(read_leading_int("3000000000", &v), kNumRange);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(read_leading_int("-3000000000", &v), kNumRange);
  EXPECT_EQ(v, INT32_MIN);
  int64_t w = 0;
  EXPECT_EQ(read_leading_int64("99999999999999999999", &w), kNumRange);
  EXPECT_EQ(atoi_c("7.9"), 7);
}

// Host programs (GUI toolkits, the VR runtime) set locales with a decimal
// comma; our texts must not change with them.
TEST(Numbers, SameTextUnderACommaLocale) {
  const char* old = setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale should use a decimal comma";
  char buf[32];
  format_text(buf, sizeof buf, "%.3f|%g", 2.5, 0.125);
  double v = 0;
  EXPECT_EQ(read_leading_double("3.75", &v), kNumOk);
  setlocale(LC_ALL, saved.c_str());
  EXPECT_STREQ(buf, "2.500|0.125");
  EXPECT_EQ(v, 3.75);
}
}  // namespace
