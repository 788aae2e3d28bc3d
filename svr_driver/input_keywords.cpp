// Inputs, gestures and haptics of the driver configuration language.
#include <cstring>
#include <string>

#include "conf_args.h"
#include "driver_conf.h"
#include "lua_scripts.h"
#include "text.h"

namespace {

// A cursor of its own over part of a line (a gesture text, one side of "|").
CONF_LINE sub_line(DRIVER_CONF* conf, const char* text) {
  CONF_LINE l;
  l.conf = conf;
  // Only the pointer is kept, so text has to outlive the cursor.
  l.rest = text;
  return l;
}

// index, low and high limit from the next three tokens.
void read_limits(CONF_LINE& l, INPUT_SLOT* s) {
  const std::string index = l.next();
  const std::string low = l.next();
  const std::string high = l.next();
  // Missing tokens fall back to -1, 0 and 1: "3 0.2" gives index 3, low 0.2 and high 1.
  s->index = index.empty() ? -1 : atoi_c(index.c_str());
  s->low = low.empty() ? 0 : atof_c(low.c_str());
  s->high = high.empty() ? 1 : atof_c(high.c_str());
}

int effect_number(const char* t) {
  const int e = atoi_c(t);
  // -1 means no effect: can_play turns it away.
  return e < 0 || e > 255 ? -1 : e;
}

// One side of a gest_on_off line: "mode effect hold { condition }". The
// limits are read from the text behind the mode word when s is given.
void parse_gesture_side(DRIVER_CONF* conf, GESTURE_COND* g, const char* text, INPUT_SLOT* s) {
  CONF_LINE l = sub_line(conf, text);
  const std::string mode = l.next();
  // The conditions are read with a cursor of their own, so l still stands behind the mode word
  // afterwards and read_limits starts again at the token that gave the effect.
  Parse_Gesture_Conditions(conf, g, mode.c_str(), l.rest);
  if (s) read_limits(l, s);
}

// The position in these two lists is added to kInputBool and kSourceFingerBend below, so the words
// have to stay in the order of those enums, and the loop bounds 3 and 9 have to follow their
// lengths.
const char* const kTypeWords[] = {"bool", "float_1", "float_2"};
const char* const kSourceWords[] = {"finger_bend",      "joystick_click",   "joystick_touch",
                                    "joystick_x",       "joystick_y",       "thumbstick_click",
                                    "thumbstick_touch", "thumbstick_x",     "thumbstick_y"};

}  // namespace

void Parse_Gesture_Conditions(DRIVER_CONF* conf, GESTURE_COND* g, const char* mode, const char* text) {
  g->all = text_equal_nocase(mode ? mode : "", "all") ? 1 : 0;
  CONF_LINE l = sub_line(conf, text ? text : "");
  g->effect = effect_number(l.next());
  int64_t hold = 0;
  read_leading_int64(l.next(), &hold);
  g->hold_time = hold;
  int n = 0;
  while (n < kGestureConditions) {
    const char* t = l.next();
    if (!t[0]) break;
    // The prefix is stripped before the number is read: "!4 0.2 0.8" gives modifier 1, value index
    // 4 and the range 0.2 to 0.8.
    int modifier = 0;
    if (t[0] == '!') modifier = 1;
    if (t[0] == '~') modifier = 2;
    g->modifier[n] = modifier;
    g->value_index[n] = atoi_c(t + (modifier ? 1 : 0));
    g->minimum[n] = l.next_double();
    g->maximum[n] = l.next_double();
    ++n;
  }
  // Conditions past kGestureConditions are ignored. Entries from count on keep what an earlier
  // parse left there, so readers have to stop at count.
  g->count = n;
}

int Parse_Gesture_Keyword(CONF_LINE& line, GESTURE_COND* gesture) {
  // The token already read is the mode word; the rest starts at the effect.
  Parse_Gesture_Conditions(line.conf, gesture, line.token, line.rest);
  return 1;
}

int Parse_Input_Keyword(CONF_LINE& line) {
  DRIVER_CONF* c = line.conf;
  const std::string name = line.token;
  int slot = -1;
  for (int i = 0; i < kInputSlots && slot < 0; ++i) {
    // New names take the first free slot, so slots fill from the front and a repeated name meets
    // its own slot before a free one and sets it up again. This holds as long as no slot is freed
    // in between.
    if (c->inputs[i].name == name || c->inputs[i].type == kInputFree) slot = i;
  }
  if (slot < 0) return 0;
  INPUT_SLOT& s = c->inputs[slot];
  const std::string type = line.next();
  const std::string source = line.next();

  if (text_equal_nocase(source.c_str(), "gest_all") || text_equal_nocase(source.c_str(), "gest_any")) {
    s.source = kSourceGesture;
    const bool all = text_equal_nocase(source.c_str(), "gest_all");
    Parse_Gesture_Conditions(c, &s.on_gesture, all ? "all" : "any", line.rest);
    CONF_LINE l = sub_line(c, line.rest);
    read_limits(l, &s);
  } else if (text_equal_nocase(source.c_str(), "lua") || text_equal_nocase(source.c_str(), "lua_app")) {
    const std::string file = line.next();
    const std::string on = line.next();
    const std::string off = line.next();
    const bool app = text_equal_nocase(source.c_str(), "lua_app");
    char path[kConfPathMax];
    // A name that does not fit the path buffer is refused like a missing
    // script, never cut into the name of another file.
    if (Build_Conf_Path(c, line.folder, file.c_str(), app, path) && Load_Lua_Script(c, slot, path, !line.reload)) {
      // Outside a reload, getting here means the host has accepted the script. On a reload the
      // load does not wait, so it only means that the file was read and kept; a refusal then shows
      // in a later exchange.
      s.on_gesture.effect = on.empty() ? -1 : effect_number(on.c_str());
      s.off_gesture.effect = off.empty() ? -1 : effect_number(off.c_str());
      s.source = kSourceLua;
      copy_text(s.script_path, sizeof s.script_path, path);
    } else {
      s.source = kSourceNone;
    }
    // Read after a failed load too, so the slot's index and limits follow the line either way.
    read_limits(line, &s);
  } else if (text_equal_nocase(source.c_str(), "gest_on_off")) {
    s.source = kSourceGestureOnOff;
    std::string text = line.rest;
    const size_t bar = text.find('|');
    // Copied before text is cut at the bar. The limits come from this side alone; without a bar it
    // is empty and they become -1, 0 and 1.
    const std::string off_text = bar == std::string::npos ? std::string() : text.substr(bar + 1);
    if (bar != std::string::npos) text.resize(bar);
    parse_gesture_side(c, &s.on_gesture, text.c_str(), nullptr);
    parse_gesture_side(c, &s.off_gesture, off_text.c_str(), &s);
  } else {
    read_limits(line, &s);
  }

  copy_text(s.name, name.c_str());
  for (int i = 0; i < 3; ++i) {
    // An unknown type word changes nothing, so a slot that was free stays free for the next line.
    if (text_equal_nocase(type.c_str(), kTypeWords[i])) s.type = kInputBool + i;
  }
  for (int i = 0; i < 9; ++i) {
    // The gesture and Lua words are not in this list, so the source set in their branches
    // survives; "joystick_x" gives kSourceFingerBend + 3.
    if (text_equal_nocase(source.c_str(), kSourceWords[i])) s.source = kSourceFingerBend + i;
  }
  return 1;
}

int Parse_Output_Keyword(CONF_LINE& line) {
  DRIVER_CONF* c = line.conf;
  for (INPUT_SLOT& s : c->inputs) {
    // Unlike inputs, outputs are not looked up by name: each line takes a new slot, and 0 is
    // returned when none is free.
    if (s.type != kInputFree) continue;
    copy_text(s.name, line.token);
    s.type = kInputOutput;
    s.index = line.next_int();
    return 1;
  }
  return 0;
}

int Parse_Haptic_Effect(CONF_LINE& line) {
  const int id = atoi_c(line.token);
  if (id < 0 || id >= kHapticEffects) return 0;
  HAPTIC_EFFECT& e = line.conf->haptic_effects[id];
  e.repeats = line.next_int();
  e.interval = line.next_int();
  // The pattern is JSON text: it is taken as written, without tokens or
  // defines, up to the line end or the first byte outside printable ASCII.
  int n = 0;
  // As a signed char, a byte from 128 up is negative and ends the pattern just as a tab or the
  // terminating zero does. The pattern buffer needs one byte more than kHapticPatternMax for the
  // zero written below.
  for (const char* p = line.rest; n < kHapticPatternMax && static_cast<signed char>(*p) >= 32; ++p) {
    e.pattern[n++] = *p;
  }
  e.pattern[n] = 0;
  return 1;
}

int Parse_Haptic_Bind(CONF_LINE& line) {
  const int id = atoi_c(line.token);
  const int effect = line.next_int();
  // A refused line leaves the rule as it was. Effect 0 is valid and drives one actuator directly,
  // while a negative effect marks a rule that Match_Haptic_Binds skips.
  if (id < 0 || id >= kHapticBinds || effect < 0 || effect > 255) return 0;
  HAPTIC_BIND& b = line.conf->haptic_binds[id];
  b.effect = effect;
  // The upper limits are exclusive when matched: with amplitudes 0.5 to 1, a request of 0.5 fits
  // and one of 1 does not, so neighbouring rules can share a limit without both firing.
  b.amplitude_min = static_cast<float>(line.next_double());
  b.amplitude_max = static_cast<float>(line.next_double());
  b.duration_min = static_cast<float>(line.next_double());
  b.duration_max = static_cast<float>(line.next_double());
  b.frequency_min = static_cast<float>(line.next_double());
  b.frequency_max = static_cast<float>(line.next_double());
  return 1;
}
