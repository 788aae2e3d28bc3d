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
// its escapes. What it takes, the command check takes too.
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
    if (strict) EXPECT_TRUE(Check(text));
  }
  EXPECT_FALSE(json_strict_object_with_type(nullptr, 4));
}

}  // namespace
