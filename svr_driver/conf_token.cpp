// Tokens, defines and paths of the driver configuration language.
#include <cstring>

#include "clock.h"
#include "driver_conf.h"
#include "locks.h"
#include "text.h"

namespace {

// Control characters, the space and every byte from 0x80 up (negative as a
// signed byte) separate tokens.
bool conf_blank(unsigned char c) { return c != 0 && static_cast<signed char>(c) <= 32; }

}  // namespace

DRIVER_CONF::DRIVER_CONF() {
  // The record gives this array no initialiser of its own, so without the loop its entries would
  // start indeterminate.
  for (int& v : debug_values) v = -1;
}

void Init_Driver_Conf(DRIVER_CONF* conf, int connector) {
  conf->connector = connector;
  conf->creation_time = wall_seconds();
}

int Read_Conf_Token(DRIVER_CONF* conf, const char* text, char* token) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : "");
  size_t i = 0;
  int n = 0;
  while (conf_blank(s[i])) ++i;
  // A quoted token ends only at the same kind of quote, so "it's" in double quotes keeps its
  // apostrophe, and blanks inside are kept.
  if (s[i] == '"' || s[i] == '\'') {
    const unsigned char quote = s[i++];
    while (s[i] && s[i] != quote && n < kConfTokenMax) token[n++] = static_cast<char>(s[i++]);
    // When the closing quote is missing, the token takes the rest of the text and the index must
    // not step past the NUL.
    if (s[i] == quote) ++i;
  } else {
    while (s[i] && !conf_blank(s[i]) && n < kConfTokenMax) token[n++] = static_cast<char>(s[i++]);
  }
  token[n] = 0;
  while (conf_blank(s[i])) ++i;

  // Free entries have empty names, so an empty token is not looked up. The first matching define
  // wins and its value is not looked up again; quoted tokens are replaced too.
  if (n > 0 && conf) {
    const int count = conf->define_count < kDefineMax ? conf->define_count : kDefineMax;
    for (int d = 0; d < count; ++d) {
      if (conf->defines[d].name == token) {
        copy_text(token, kConfTextSize, conf->defines[d].value.c_str());
        break;
      }
    }
  }
  // Counts source characters, not those of a define's value: for "ab" in quotes, one blank and x,
  // it returns 5.
  return static_cast<int>(i);
}

void Conf_App_Name(DRIVER_CONF* conf, char* out, size_t cap) {
  std::lock_guard<RecursiveLock> lock(nt_mutex);
  copy_text(out, cap, conf->app_name);
}

int Build_Conf_Path(DRIVER_CONF* conf, const char* folder, const char* name, bool app, char* out) {
  const char* cut = name ? name : "";
  bool fits;
  if (app) {
    char app_name[kConfTextSize];
    Conf_App_Name(conf, app_name, sizeof app_name);
    fits = format_fits(out, kConfPathMax, "%s%s/%s", folder ? folder : "", app_name, cut);
  } else {
    fits = format_fits(out, kConfPathMax, "%s%s", folder ? folder : "", cut);
  }
  // A cut path could name a different file, so none is left behind.
  if (!fits) out[0] = 0;
  return fits ? 1 : 0;
}
