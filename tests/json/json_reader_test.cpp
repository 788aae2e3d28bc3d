#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "json_reader.h"

namespace {

// A heap copy of exactly the text and its NUL, so a read past the end shows
// under AddressSanitizer.
std::unique_ptr<char[]> exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

struct XCase {
  const char* what;
  std::string src;
  const char* key;
  int maxlen;
  const char* value;
  int result;
};

TEST(XJson, Cases) {
  const XCase cases[] = {
      {"string value", R"({"type":"state"})", "\"type\"", 100, "state", 15},
      {"empty string", R"({"a":""})", "\"a\"", 100, "", 7},
      {"the quoted word first stands as a value", R"({"kind":"type","type":"x"})", "\"type\"", 100,
       "", 0},
      {"quoted key", R"({"a":"type:5","type":"b"})", "\"type\"", 100, "b", 24},
      {"unquoted key found inside a value", R"({"a":"type:5","type":"b"})", "type", 100,
       "5\",\"type\":\"b\"", 24},
      {"unquoted key followed by its quote", R"({"type":"b"})", "type", 100, "", 0},
      {"first occurrence decides", R"({"a":1,"a":2})", "\"a\"", 100, "1,\"a\":2", 12},
      {"blank before the closer is copied", R"({"a": 12 })", "\"a\"", 100, "12 ", 9},
      {"a comma does not end a number", R"({"a":5,"b":6})", "\"a\"", 100, "5,\"b\":6", 12},
      {"number in a list", R"({"a":[1,2],"b":0})", "\"b\"", 100, "0", 16},
      {"nested list", R"({"a":[1,[2,3]],"b":0})", "\"a\"", 100, "1,[2,3]", 13},
      {"object", R"({"o":{"b":{"c":1}},"z":2})", "\"o\"", 100, "\"b\":{\"c\":1}", 17},
      {"brackets inside strings count", R"({"a":{"b":"}"},"c":1})", "\"a\"", 100, "\"b\":\"",
       11},
      {"a closer of the opening kind inside an open object", R"({"a":[{]}],"c":1})", "\"a\"", 100,
       "{]}],\"c\":1}", 17},
      {"no escapes", R"({"a":"x\"y"})", "\"a\"", 100, "x\\", 9},
      {"blanks and high bytes around the colon", "{\"a\"\x80 :\xff\t\"v\"}", "\"a\"", 100, "v", 12},
      {"no colon behind the key", R"({"a" 1})", "\"a\"", 100, "", 0},
      {"text ends behind the key", "{\"a\"  ", "\"a\"", 100, "", 0},
      {"text ends behind the colon", "{\"a\": \x90", "\"a\"", 100, "", 0},
      {"key longer than the rest of the text", R"({"ty)", "\"type\"", 100, "", 0},
      {"key missing", R"({"a":1})", "\"b\"", 100, "", 0},
      {"empty text", "", "\"a\"", 100, "", 0},
      {"empty key takes the first object", R"(x[{"a":{"b":1}}]y)", "", 100, "\"a\":{\"b\":1}", 14},
      {"empty key without an object", "abc", "", 100, "", 0},
      // Cut at maxlen: behind the first character not copied for a string,
      // that character itself otherwise.
      {"string cut", R"({"s":"abcde"})", "\"s\"", 3, "abc", 10},
      {"string cut before its quote", R"({"s":"abc"})", "\"s\"", 3, "abc", 10},
      {"string cut to nothing", R"({"s":"abc"})", "\"s\"", 0, "", 7},
      {"list cut", R"({"a":[1,2,3]})", "\"a\"", 2, "1,", 8},
      {"number cut", R"({"a":12345})", "\"a\"", 2, "12", 7},
      {"negative maxlen copies nothing", R"({"a":12345})", "\"a\"", -5, "", 5},
      // Values that run to the end of the text end with it.
      {"unterminated string", R"({"a":"abc)", "\"a\"", 100, "abc", 9},
      {"string cut at its last character", R"({"a":"abc)", "\"a\"", 2, "ab", 9},
      {"unterminated number", R"({"a":12)", "\"a\"", 100, "12", 7},
      {"unterminated list", R"({"a":[1,2)", "\"a\"", 100, "1,2", 9},
  };
  for (const auto& c : cases) {
    auto src = exact(c.src);
    std::unique_ptr<char[]> dst(new char[(c.maxlen > 0 ? c.maxlen : 0) + 1]);
    dst[0] = 'x';
    EXPECT_EQ(x_json(src.get(), c.key, dst.get(), c.maxlen), c.result) << c.what;
    EXPECT_STREQ(dst.get(), c.value) << c.what;
  }
}

// A caller reads on behind a result, as the list readers of the commands do.
TEST(XJson, ResultsLetACallerReadOn) {
  const char* src = R"({"v":[{"n":"a"},{"n":"b"},{"n":"c"}]})";
  char v[100];
  ASSERT_GT(x_json(src, "\"v\"", v, 99), 0);
  std::string seen;
  char n[10];
  for (int at = 0, r; (r = x_json(v + at, "\"n\"", n, 9)) > 0; at += r + 1) seen += n;
  EXPECT_EQ(seen, "abc");
}

struct TagCase {
  const char* what;
  std::string src;
  const char* path;
  const char* amount;
  int found;
  const char* value;
};

TEST(FindJsonTag, Cases) {
  const std::string data = R"({"data":[{"x":1},{"x":2}]})";
  const TagCase cases[] = {
      {"second x inside data", data, "data:x", "12", 1, "2"},
      {"first x inside data", data, "data:x", "11", 1, "1"},
      {"no third x", data, "data:x", "13", 0, ""},
      {"one level", data, "data", "1", 1, R"({"x":1},{"x":2})"},
      {"second level without a digit", data, "data:x", "1", 0, ""},
      {"empty amount", data, "data", "", 0, ""},
      {"digit 0 is an empty value", data, "data", "0", 1, ""},
      {"an empty value has nothing inside", data, "data:x", "01", 0, ""},
      {"extra digits are not used", data, "data", "1999", 1, R"({"x":1},{"x":2})"},
      {"missing key", data, "nope", "1", 0, ""},
      {"third of three", R"({"l":[{"x":1},{"x":2},{"x":3}]})", "l:x", "13", 1, "3"},
      {"second object of a repeated key", R"({"a":{"b":1},"a":{"b":2}})", "a:b", "21", 1, "2"},
      {"three levels", R"({"a":{"b":{"c":"deep"}}})", "a:b:c", "111", 1, "deep"},
      {"empty first key takes objects", R"([{"x":3},{"x":4}])", ":x", "21", 1, "4"},
      {"empty path", R"(a{"x":3}b)", "", "1", 1, R"("x":3)"},
      {"a closer in a string leaves the list open", R"({"s":[{"n":"a]"}]})", "s:n", "11", 1, "a]"},
      {"number keeps what follows it", R"({"a":{"b":5,"c":6}})", "a:b", "11", 1, "5,\"c\":6"},
      // A value that runs to the end of the text leaves no later occurrence.
      {"number runs to the end", R"({"x":1)", "x", "2", 0, ""},
      {"string runs to the end", R"({"x":"ab)", "x", "2", 0, ""},
      {"first of an unterminated text", R"({"x":1)", "x", "1", 1, "1"},
      {"second level runs to the end", R"({"a":[{"x":1})", "a:x", "12", 0, ""},
  };
  for (const auto& c : cases) {
    auto src = exact(c.src);
    std::unique_ptr<char[]> dst(new char[kJsonTagSize]);
    // Without an amount nothing is read and dst stays as it was.
    dst[0] = 'x';
    dst[1] = 0;
    EXPECT_EQ(find_json_tag(src.get(), c.path, dst.get(), c.amount), c.found) << c.what;
    EXPECT_STREQ(dst.get(), c.amount[0] != 0 ? c.value : "x") << c.what;
  }
  char dst[kJsonTagSize] = "untouched";
  EXPECT_EQ(find_json_tag(data.c_str(), "data", dst, nullptr), 0);
  EXPECT_STREQ(dst, "untouched");
}

TEST(FindJsonTag, LongValuesAreCut) {
  std::unique_ptr<char[]> dst(new char[kJsonTagSize]);
  // A value longer than the buffer is cut at 9,998 characters, at every level.
  const std::string big(12000, 'v');
  auto src = exact(R"({"a":")" + big + R"("})");
  ASSERT_EQ(find_json_tag(src.get(), "a", dst.get(), "1"), 1);
  EXPECT_EQ(strlen(dst.get()), 9998u);
  src = exact(R"({"o":{"a":")" + big + R"("}})");
  ASSERT_EQ(find_json_tag(src.get(), "o:a", dst.get(), "11"), 1);
  EXPECT_EQ(strlen(dst.get()), 9998u - 5);  // the cut outer value began with "a":"

  // A string cut at its last character ends exactly at the end of the text:
  // there is nothing behind it for a second occurrence.
  src = exact(R"({"a":")" + std::string(9999, 's'));
  EXPECT_EQ(find_json_tag(src.get(), "a", dst.get(), "2"), 0);
  EXPECT_STREQ(dst.get(), "");

  // Keys longer than 996 characters are cut; the path goes on at its colon.
  const std::string key(1200, 'k');
  src = exact("{\"" + key.substr(0, 996) + "\":{\"b\":7}}");
  EXPECT_EQ(find_json_tag(src.get(), (key + ":b").c_str(), dst.get(), "11"), 1);
  EXPECT_STREQ(dst.get(), "7");
}

}  // namespace
