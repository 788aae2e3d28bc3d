// Inputs, gestures and haptics of the configuration language.
#include <gtest/gtest.h>

#include <string>

#include "conf_support.h"

namespace {

// The slots fill in the order of the lines, so the test can look at inputs[0] and inputs[1]
// directly.
TEST(InputKeyword, FingerBendSlotIsReusedByName) {
  auto conf = New_Conf();
  EXPECT_EQ(Conf_Line(conf.get(), "input /input/a/click bool finger_bend 1 0.3 0.7"), 1);
  const INPUT_SLOT& s = conf->inputs[0];
  EXPECT_STREQ(s.name, "/input/a/click");
  EXPECT_EQ(s.type, kInputBool);
  EXPECT_EQ(s.source, kSourceFingerBend);
  EXPECT_EQ(s.index, 1);
  EXPECT_DOUBLE_EQ(s.low, 0.3);
  EXPECT_DOUBLE_EQ(s.high, 0.7);
  EXPECT_EQ(Conf_Line(conf.get(), "input /input/b/value float_2 thumbstick_x"), 1);
  EXPECT_EQ(conf->inputs[1].type, kInputFloat2);
  EXPECT_EQ(conf->inputs[1].source, kSourceThumbstickX);
  // This source word came without a finger number or bounds: the index then reads -1 and the upper
  // bound 1.
  EXPECT_EQ(conf->inputs[1].index, -1);
  EXPECT_DOUBLE_EQ(conf->inputs[1].high, 1);
  // The same line again, and on a reload, updates slot 0 in place.
  EXPECT_EQ(Conf_Line(conf.get(), "input /input/a/click float_1 finger_bend 2 0.1 0.9", true), 1);
  EXPECT_EQ(conf->inputs[0].type, kInputFloat1);
  EXPECT_EQ(conf->inputs[0].index, 2);
  // Slot 2 is still free, so the repeated name was matched to slot 0 and did not take a new one.
  EXPECT_EQ(conf->inputs[2].type, kInputFree);

  // Every source word, in order.
  const char* sources[] = {"finger_bend", "joystick_click", "joystick_touch", "joystick_x",
                           "joystick_y", "thumbstick_click", "thumbstick_touch", "thumbstick_x",
                           "thumbstick_y"};
  // A fresh configuration for each word keeps the result in slot 0. The source constants must run
  // from 1 for finger_bend to 9 for thumbstick_y in the array's order. The upper-case BOOL also
  // shows that the type word is accepted in capitals.
  for (int i = 0; i < 9; ++i) {
    auto c = New_Conf();
    EXPECT_EQ(Conf_Line(c.get(), std::string("input n BOOL ") + sources[i]), 1);
    EXPECT_EQ(c->inputs[0].source, i + 1) << sources[i];
  }
}

TEST(InputKeyword, UnknownTypeLeavesSlotFreeAndFullTableRefuses) {
  auto conf = New_Conf();
  // An unknown type still returns 1, so the return value alone does not tell whether a slot was
  // taken.
  EXPECT_EQ(Conf_Line(conf.get(), "input x button finger_bend 0"), 1);
  EXPECT_EQ(conf->inputs[0].type, kInputFree);
  EXPECT_EQ(Conf_Line(conf.get(), "input y bool finger_bend 0"), 1);
  EXPECT_STREQ(conf->inputs[0].name, "y");  // took the free slot
  // Slot 0 holds y, and the loop fills slots 1 to kInputSlots - 2, leaving one for the output
  // line. Inputs and outputs share the table, so after that both keywords are refused a new name.
  for (int i = 1; i < kInputSlots - 1; ++i) {
    ASSERT_EQ(Conf_Line(conf.get(), "input in" + std::to_string(i) + " bool finger_bend 0"), 1);
  }
  EXPECT_EQ(Conf_Line(conf.get(), "output /output/haptic 3"), 1);
  EXPECT_EQ(conf->inputs[kInputSlots - 1].type, kInputOutput);
  EXPECT_EQ(conf->inputs[kInputSlots - 1].index, 3);
  EXPECT_EQ(Conf_Line(conf.get(), "input new bool finger_bend 0"), 0);
  EXPECT_EQ(Conf_Line(conf.get(), "output /output/other 1"), 0);
  // The loop created in5, and updating a known name needs no free slot.
  EXPECT_EQ(Conf_Line(conf.get(), "input in5 float_1 finger_bend 4"), 1);  // known name still taken
}

TEST(GestureKeyword, ConditionsModesAndEffects) {
  auto conf = New_Conf();
  // After the mode come the effect 4 and the hold time 500000, then groups of index, minimum and
  // maximum: 2 0.1 0.9 and !5 0 1. The ! is stored as modifier 1 and taken off the index.
  EXPECT_EQ(Conf_Line(conf.get(), "input x float_1 gest_any 4 500000 2 0.1 0.9 !5 0 1"), 1);
  const INPUT_SLOT& s = conf->inputs[0];
  EXPECT_EQ(s.type, kInputFloat1);
  EXPECT_EQ(s.source, kSourceGesture);
  const GESTURE_COND& g = s.on_gesture;
  EXPECT_EQ(g.all, 0);
  EXPECT_EQ(g.effect, 4);
  EXPECT_EQ(g.hold_time, 500000);
  ASSERT_EQ(g.count, 2);
  EXPECT_EQ(g.value_index[0], 2);
  EXPECT_EQ(g.modifier[0], 0);
  EXPECT_DOUBLE_EQ(g.minimum[0], 0.1);
  EXPECT_DOUBLE_EQ(g.maximum[0], 0.9);
  EXPECT_EQ(g.value_index[1], 5);
  EXPECT_EQ(g.modifier[1], 1);

  // The ~ is stored as modifier 2. The group stops after its minimum, 1.
  EXPECT_EQ(Conf_Line(conf.get(), "gesture_calibration ALL 300 0 ~7 1"), 1);
  EXPECT_EQ(conf->gesture_calibration.all, 1);
  EXPECT_EQ(conf->gesture_calibration.effect, -1);  // 300 is no effect
  EXPECT_EQ(conf->gesture_calibration.modifier[0], 2);
  EXPECT_EQ(conf->gesture_calibration.value_index[0], 7);
  EXPECT_EQ(conf->gesture_calibration.maximum[0], 0);  // a missing bound reads 0
  // The two numbers are the effect and the hold time, so no condition is left to count.
  EXPECT_EQ(Conf_Line(conf.get(), "thumbstick_on any 1 2"), 1);
  EXPECT_EQ(conf->thumbstick_on.count, 0);
  EXPECT_EQ(Conf_Line(conf.get(), "thumbstick_off all -5 0 1 0 1"), 1);
  EXPECT_EQ(conf->thumbstick_off.effect, -1);

  // At most 20 conditions.
  std::string line = "gesture_calibration all 1 0";
  // Groups 0 to 24 are written but only the first 20 are kept, so the last entry, 19, holds index
  // 19. The surplus does not make the line fail.
  for (int i = 0; i < 25; ++i) line += " " + std::to_string(i) + " 0 1";
  EXPECT_EQ(Conf_Line(conf.get(), line), 1);
  EXPECT_EQ(conf->gesture_calibration.count, kGestureConditions);
  EXPECT_EQ(conf->gesture_calibration.value_index[19], 19);

  // Conditions go through defines.
  Conf_Line(conf.get(), "define BEND 3");
  // The earlier thumbstick_on line left no conditions; this one replaces it, and BEND is read as
  // index 3.
  EXPECT_EQ(Conf_Line(conf.get(), "thumbstick_on all 1 0 BEND 0 1"), 1);
  EXPECT_EQ(conf->thumbstick_on.value_index[0], 3);
}

TEST(GestureKeyword, OnOffLatchSplitsAtTheBar) {
  auto conf = New_Conf();
  // Each side of the bar has its own mode, effect, hold time and conditions: all with 0.8 to 1
  // switches on, any with 0 to 0.2 switches off.
  EXPECT_EQ(Conf_Line(conf.get(), "input x bool gest_on_off all -1 0 1 0.8 1 | any -1 0 1 0 0.2"), 1);
  const INPUT_SLOT& s = conf->inputs[0];
  EXPECT_EQ(s.source, kSourceGestureOnOff);
  EXPECT_EQ(s.on_gesture.all, 1);
  EXPECT_EQ(s.on_gesture.count, 1);
  EXPECT_DOUBLE_EQ(s.on_gesture.minimum[0], 0.8);
  EXPECT_EQ(s.on_gesture.effect, -1);
  EXPECT_EQ(s.off_gesture.all, 0);
  EXPECT_EQ(s.off_gesture.count, 1);
  EXPECT_DOUBLE_EQ(s.off_gesture.maximum[0], 0.2);
  // Without a bar the off gesture has no conditions.
  EXPECT_EQ(Conf_Line(conf.get(), "input y bool gest_on_off all 2 0 1 0.8 1"), 1);
  EXPECT_EQ(conf->inputs[1].off_gesture.count, 0);
  EXPECT_EQ(conf->inputs[1].on_gesture.effect, 2);
}

TEST(HapticKeywords, EffectPatternAndBindRanges) {
  auto conf = New_Conf();
  // The pattern has spaces, quotes and a bar of its own, and all must come back unchanged: the bar
  // separates nothing here.
  const std::string pattern = "{\"type\":1,\"dur\":100,\"code\":\"0\"} | {\"type\":2}";
  EXPECT_EQ(Conf_Line(conf.get(), "haptic_effect 7 3 200000 " + pattern + "\n"), 1);
  const HAPTIC_EFFECT& e = conf->haptic_effects[7];
  EXPECT_EQ(e.repeats, 3);
  EXPECT_EQ(e.interval, 200000);
  EXPECT_EQ(std::string(e.pattern), pattern);  // as written, line end not included
  // Defines do not reach the pattern; a byte above 127 ends it.
  Conf_Line(conf.get(), "define PAT X");
  EXPECT_EQ(Conf_Line(conf.get(), "haptic_effect 10 PAT 0 PAT"), 1);
  EXPECT_STREQ(conf->haptic_effects[10].pattern, "PAT");
  // The C++ escape \xa9 ends at the r because r is no hex digit; a following letter from a to f
  // would be read as part of it.
  EXPECT_EQ(Conf_Line(conf.get(), "haptic_effect 8 1 0 {\"dur\":1}\xc3\xa9rest"), 1);
  EXPECT_STREQ(conf->haptic_effects[8].pattern, "{\"dur\":1}");
  // A pattern of 2000 characters is cut to 1022 and the line still counts as accepted.
  EXPECT_EQ(Conf_Line(conf.get(), "haptic_effect 9 1 0 " + std::string(2000, 'p')), 1);
  EXPECT_EQ(std::string(conf->haptic_effects[9].pattern).size(), 1022u);
  for (const char* bad : {"haptic_effect 256 1 0 x", "haptic_effect -1 1 0 x"}) {
    EXPECT_EQ(Conf_Line(conf.get(), bad), 0) << bad;
  }
  EXPECT_EQ(conf->haptic_effects[255].repeats, 1);

  EXPECT_EQ(Conf_Line(conf.get(), "haptic_bind 3 5 0 1 0 1 0 1000"), 1);
  const HAPTIC_BIND& b = conf->haptic_binds[3];
  EXPECT_EQ(b.effect, 5);
  EXPECT_FLOAT_EQ(b.amplitude_max, 1);
  EXPECT_FLOAT_EQ(b.frequency_max, 1000);
  EXPECT_EQ(b.state, 0);
  // The bind number and the effect number are both held to 0 to 255. An effect of -1 is refused in
  // a line although an unset bind holds that value.
  for (const char* bad : {"haptic_bind 256 1 0 1 0 1 0 1", "haptic_bind 1 256 0 1 0 1 0 1",
                          "haptic_bind 1 -1 0 1 0 1 0 1"}) {
    EXPECT_EQ(Conf_Line(conf.get(), bad), 0) << bad;
  }
  // The refused lines gave amplitude_min as 0, so the -1 here shows that they left bind 1 unset.
  EXPECT_EQ(conf->haptic_binds[1].effect, -1);
  EXPECT_FLOAT_EQ(conf->haptic_binds[1].amplitude_min, -1);
}

}  // namespace
