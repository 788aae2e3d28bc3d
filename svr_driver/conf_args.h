#pragma once
// The argument text of one configuration line, read token by token.
#include "driver_conf.h"
#include "numtext.h"

struct CONF_LINE {
  DRIVER_CONF* conf = nullptr;
  char* arguments = nullptr;   // the whole argument text
  const char* rest = nullptr;  // what the tokens read so far left
  bool reload = false;
  const char* folder = "";
  char token[kConfTextSize] = {};

  // The next token (empty when the text is used up).
  const char* next() {
    rest += Read_Conf_Token(conf, rest, token);
    return token;
  }
  int next_int() { return atoi_c(next()); }
  double next_double() { return atof_c(next()); }
};

// A bone number 0..31 from the current token, or -1.
inline int conf_bone_number(const char* token) {
  const int n = atoi_c(token);
  return n >= 0 && n < kBoneCount ? n : -1;
}

// The branches of Parse_Conf_Keyword for inputs, gestures and haptics; each
// returns 1 when the line is taken. line.token holds the first argument.
int Parse_Gesture_Keyword(CONF_LINE& line, GESTURE_COND* gesture);
int Parse_Input_Keyword(CONF_LINE& line);
int Parse_Output_Keyword(CONF_LINE& line);
int Parse_Haptic_Effect(CONF_LINE& line);
int Parse_Haptic_Bind(CONF_LINE& line);
