// Which client texts count as commands: one JSON object with a top-level
// "type" string. The system's own senders' messages pass; noise, other JSON
// and broken JSON do not.
#include "json_check.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

bool Check(const std::string& s) { return json_object_with_type(s.data(), s.size()); }

TEST(JsonObjectWithType, CommandsOfTheSystemPass) {
  const char* const pass[] = {
      "{\"type\":\"exit\"}",
      "{\"type\":\"configure\",\"param\":\"recalibrate\",\"value\":\"1\"}",
      "{\"dst\":\"lh\",\"type\":\"vibration\",\"data\":{\"type\":1,\"dur\":0,\"code\":\"40\"}}",
      "{\"type\":\"orientation\",\"data\":{\"type\":\"hmd\",\"px\":-1.5e-3,\"py\":0,\"pz\":2.25E+2}}",
      "{\"type\":\"wrist_quat\",\"data\":\"1,0,0,0,0.5\"}",
      " { \"a\" : [ 1 , true , false , null , { } , [ ] ] , \"type\" : \"raw\" } ",
      "{\"type\":\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}",
      "{\"type\":\"n\xc3\xa9\"}",
      // Backslashes as the system's senders write them, unescaped.
      "{\"type\":\"configure\",\"param\":\"com\",\"value\":\"\\\\.\\COM3\"}",
      "{\"type\":\"raw\",\"path\":\"C:\\\"}",
  };
  for (const char* s : pass) EXPECT_TRUE(Check(s)) << s;
}

TEST(JsonObjectWithType, EverythingElseFails) {
  const std::string deep = std::string(kJsonCheckDepth, '[') + std::string(kJsonCheckDepth, ']');
  const std::string fail[] = {
      "",
      "not json",
      "{}",
      "[\"type\",\"raw\"]",
      "\"type\"",
      "{\"kind\":\"raw\"}",
      "{\"type\":1}",
      "{\"type\":null}",
      "{\"data\":{\"type\":\"raw\"}}",
      "{\"typeX\":\"raw\"}",
      "{\"type\":\"raw\"",
      "{\"type\":\"raw\"} x",
      "{\"type\":\"raw\"}{\"type\":\"raw\"}",
      "{\"type\":\"raw\",}",
      "{\"type\" \"raw\"}",
      "{'type':'raw'}",
      "{type:\"raw\"}",
      std::string("{\"type\":\"r\x01w\"}"),
      "{\"type\":\"raw\",\"n\":01}",
      "{\"type\":\"raw\",\"n\":1.}",
      "{\"type\":\"raw\",\"n\":-}",
      "{\"type\":\"raw\",\"n\":1e}",
      "{\"type\":\"raw\",\"n\":NaN}",
      "{\"type\":\"raw\",\"n\":tru}",
      "{\"type\":\"raw\",\"a\":[1,]}",
      "{\"type\":\"raw\",\"a\":" + deep + "}",
  };
  for (const std::string& s : fail) EXPECT_FALSE(Check(s)) << s;
  // The length is the text's end: nothing behind it is read.
  const std::string whole = "{\"type\":\"raw\"}";
  EXPECT_FALSE(json_object_with_type(whole.data(), whole.size() - 1));
  EXPECT_FALSE(json_object_with_type(nullptr, 4));
  // Nesting up to the limit is fine.
  const std::string inner = std::string(kJsonCheckDepth - 1, '[') + std::string(kJsonCheckDepth - 1, ']');
  EXPECT_TRUE(Check("{\"type\":\"raw\",\"a\":" + inner + "}"));
}

// The strict form takes only RFC 8259 strings: a backslash must begin one of
// its escapes.
TEST(JsonObjectWithType, StrictFormTakesOnlyEscapesAsTheStandardWritesThem) {
  const std::pair<std::string, bool> cases[] = {
      {"{\"type\":\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"}", true},
      {"{\"type\":\"answer\",\"data\":[{\"name\":\"_\\u00d8\\u00ff\"}]}", true},
      {"{\"type\":\"n\xc3\xa9\"}", true},
      {"{\"type\":\"configure\",\"param\":\"com\",\"value\":\"\\\\.\\COM3\"}", false},
      {"{\"type\":\"raw\",\"path\":\"C:\\\"}", false},
      {"{\"type\":\"raw\",\"u\":\"\\u00g0\"}", false},
      {"{\"type\":\"raw\",\"u\":\"\\u00\"}", false},
      {"{\"type\":\"raw\"} x", false},
  };
  for (const auto& [text, strict] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_strict_object_with_type(text.data(), text.size()), strict);
  }
  EXPECT_FALSE(json_strict_object_with_type(nullptr, 4));
}

// The strict form's strings are UTF-8 by RFC 3629's table of well-formed
// byte sequences; the command check still takes a client's other bytes (the
// names it sets are cleaned where they are taken).
TEST(JsonObjectWithType, StrictFormTakesOnlyWellFormedUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"A", true},
      {"\x7f", true},
      {"\xc2\x80", true},                   // U+0080, the first of two bytes
      {"\xdf\xbf", true},                   // U+07FF
      {"\xe0\xa0\x80", true},               // U+0800
      {"\xed\x9f\xbf", true},               // U+D7FF, below the surrogates
      {"\xee\x80\x80", true},               // U+E000, above them
      {"\xef\xbf\xbf", true},               // U+FFFF
      {"\xf0\x90\x80\x80", true},           // U+10000
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF, the last
      {"\xff", false},                       // never in UTF-8
      {"\xfe", false},
      {"\x80", false},                       // a continuation byte alone
      {"\xc3", false},                       // cut: the string ends
      {"\xe2\x82", false},                   // cut after two of three
      {"\xe2\x82x", false},                  // cut by an ASCII byte
      {"\xf0\x9f\x98", false},               // cut after three of four
      {"\xc0\xaf", false},                   // overlong '/'
      {"\xc1\xbf", false},                   // overlong U+007F
      {"\xe0\x9f\xbf", false},               // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},           // overlong U+FFFF
      {"\xed\xa0\x80", false},               // U+D800, an encoded surrogate
      {"\xed\xbf\xbf", false},               // U+DFFF
      {"\xf4\x90\x80\x80", false},           // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},       // five bytes
  };
  for (const auto& [bytes, well_formed] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    for (const std::string& text : {"{\"type\":\"raw\",\"name\":\"" + bytes + "\"}", "{\"type\":\"" + bytes + "\"}",
                                    "{\"" + bytes + "\":1,\"type\":\"raw\"}"}) {
      EXPECT_EQ(json_strict_object_with_type(text.data(), text.size()), well_formed);
      EXPECT_TRUE(Check(text));
    }
  }
}

}  // namespace
