#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "client_records.h"
#include "clock.h"
#include "engine_log.h"
#include "instance_records.h"
#include "ipv4.h"
#include "motion_records.h"
#include "numtext.h"
#include "random.h"
#include "text.h"

namespace {

// The calibration names keep 998 characters, one less than their members
// could; every other text fills its member.
constexpr size_t kCalibrationNameMax = 998;

constexpr int kDefaultLinkPort = 53452;
constexpr int kDefaultClientPort = 53450;
constexpr int64_t kDefaultLinkTimeoutUs = 10000000;

template <size_t N>
void copy_member(char (&dst)[N], const char* src, size_t max_chars) {
  copy_text(dst, std::min(N, max_chars + 1), src);
}

const char* or_empty(const char* s) { return s ? s : ""; }

// Keyword file separators: the control bytes and the blank. Bytes from 128 up
// belong to UTF-8 texts (paths, names) and are never separators.
bool is_separator(unsigned char c) { return c >= 1 && c <= 32; }

// White space between the words of an argument, as the C locale has it.
bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <size_t N>
bool key_in(const char* key, const char* const (&keys)[N]) {
  for (const char* k : keys) {
    if (text_equal_nocase(key, k)) return true;
  }
  return false;
}

// Where the keywords being applied come from while a loader runs on this
// thread: what it refuses and what is no keyword are counted for its host,
// and a keyword file's lines are named with the file.
struct KEYWORD_SOURCE {
  const char* file = nullptr;
  int line = 0;
  int refused = 0;
  int unknown = 0;
  // The last "debug_file": opened once the whole configuration is taken,
  // so a command line that is refused truncates no log.
  bool debug_file = false;
  char debug_path[kKeywordLineMax + 1] = {};
};
thread_local KEYWORD_SOURCE* g_source = nullptr;

// Makes a source the current one for a loader's life; its counts go on to
// the loader around it (a keyword file's to the command line's).
class Source_Scope {
 public:
  explicit Source_Scope(KEYWORD_SOURCE* s) : s_(s), outer_(g_source) { g_source = s; }
  ~Source_Scope() {
    g_source = outer_;
    if (outer_) {
      outer_->refused += s_->refused;
      outer_->unknown += s_->unknown;
      if (s_->debug_file) {
        outer_->debug_file = true;
        copy_text(outer_->debug_path, s_->debug_path);
      }
    }
  }
  Source_Scope(const Source_Scope&) = delete;
  Source_Scope& operator=(const Source_Scope&) = delete;

 private:
  KEYWORD_SOURCE* s_;
  KEYWORD_SOURCE* outer_;
};

// " in FILE line N" while a keyword file is read, else empty.
void where_text(char* buf, size_t cap) {
  buf[0] = 0;
  if (g_source && g_source->file) format_text(buf, cap, " in %s line %d", g_source->file, g_source->line);
}

// Set while a client's keyword is applied whose lines its bound holds back
// (Set_Client_Keyword); only the thread applying it is quiet.
thread_local bool t_keyword_quiet = false;
// Set when the keyword being applied on this thread refused its value: it
// is then not echoed as if it were taken.
thread_local bool t_value_refused = false;

// Key and value texts come from files and other programs: shown with their
// control bytes escaped (shown_text).
using Shown = char[shown_text_cap(kKeywordLineMax)];

void refuse_value(const char* key, const char* value, const char* why = "not a finite number in range") {
  t_value_refused = true;
  if (t_keyword_quiet) return;
  char where[kKeywordLineMax + 40];
  where_text(where, sizeof where);
  Shown k, v;
  shown_text(k, sizeof k, key);
  shown_text(v, sizeof v, value);
  print_c(stderr, "Keyword %s: value %s%srefused (%s)%s\n", k, v, v[0] ? " " : "", why, where);
  if (g_source) ++g_source->refused;
}

// Names a key that is no keyword: a typo such as "cprot" would otherwise
// leave the default in force without a word. "ini" (the "/ini=" argument
// reaches the keywords too) and "exit_enable" (which the connector gives
// its instances) are no keywords by design; "recalibrate" with 0 and
// "hand" with a refused value act on no value but are no typos.
void name_unknown(const char* key) {
  static const char* const kQuiet[] = {"ini", "exit_enable", "recalibrate", "hand"};
  if (t_keyword_quiet || key_in(key, kQuiet)) return;
  char where[kKeywordLineMax + 40];
  where_text(where, sizeof where);
  Shown k;
  shown_text(k, sizeof k, key);
  print_c(stderr, "Keyword %s unknown, ignored%s\n", k, where);
  if (g_source) ++g_source->unknown;
}

// Digits, with a sign before them: the whole text, not just its start.
const char* skip_digits(const char* p) {
  while (*p >= '0' && *p <= '9') ++p;
  return p;
}
// A decimal number with an optional fraction and exponent.
bool whole_real(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  const char* start = p;
  p = skip_digits(p);
  bool digits = p > start;
  if (*p == '.') {
    const char* frac = ++p;
    p = skip_digits(p);
    digits = digits || p > frac;
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    const char* exp = p;
    p = skip_digits(p);
    if (p == exp) return false;
  }
  return *p == 0;
}

// A decimal integer. A value that is not a whole number (abc, 12x), an
// empty one (an unset shell variable, a file line without its value) and
// one that overflows are refused with one line that names the keyword, and
// leave *out alone: taking them as 0 or as their leading digits would
// quietly configure something the user did not write (for a port, the
// default one, whose running instance the run would then end).
bool int_value(const char* key, const char* text, int32_t* out) {
  int32_t v = 0;
  if (text[0] == 0) {
    refuse_value(key, text, "empty, no number");
    return false;
  }
  const NumStatus st = read_whole_int(text, &v);
  if (st != kNumOk) {
    if (st == kNumNone) {
      refuse_value(key, text, "not a number");
    } else {
      refuse_value(key, text);
    }
    return false;
  }
  *out = v;
  return true;
}

// A port number, digits only: 0 (the default where there is one) to 65535.
bool port_value(const char* key, const char* text, int32_t* out) {
  int32_t v = 0;
  if (!int_value(key, text, &v)) return false;
  if (v < 0 || v > 65535) {
    refuse_value(key, text, "out of range: a port is 0 to 65535");
    return false;
  }
  if (read_whole_digits(text, &v) != kNumOk) {
    refuse_value(key, text, "a port is written in digits alone");
    return false;
  }
  *out = v;
  return true;
}

// An address to bind or send to: dotted IPv4 or a host name with an IPv4
// address. Anything else is refused by name, never taken as the all-ones
// address, where a socket would bind or send without a word.
bool addr_value(const char* key, const char* text, uint32_t* out) {
  const char* why = nullptr;
  if (resolve_ipv4(text, out, &why)) return true;
  refuse_value(key, text, why);
  return false;
}

// A floating-point number; a value that is not one, overflow, nan and inf
// are refused.
bool real_value(const char* key, const char* text, double* out) {
  double v = 0;
  if (text[0] == 0) {
    refuse_value(key, text, "empty, no number");
    return false;
  }
  if (!whole_real(text)) {
    refuse_value(key, text, "not a number");
    return false;
  }
  NumStatus st = read_leading_double(text, &v);
  if (st == kNumRange || st == kNumNotFinite || !std::isfinite(v)) {
    refuse_value(key, text);
    return false;
  }
  *out = v;
  return true;
}

bool float_value(const char* key, const char* text, float* out) {
  double v = 0;
  if (!real_value(key, text, &v)) return false;
  if (std::fabs(v) > FLT_MAX) {
    refuse_value(key, text);
    return false;
  }
  *out = static_cast<float>(v);
  return true;
}

// A glove address: exactly six hexadecimal pairs joined by colons. Any other
// text (empty, "zz", five pairs, "...:1G") is refused by name: read as "no
// address" or as its readable start, the instance would take the strongest
// glove of the hand, another person's in a room of them. 00:00:00:00:00:00
// is a whole address and stays the owner's "any glove of the hand".
bool glove_address_value(const char* key, const char* text) {
  bool ok = strlen(text) == 17;
  for (int i = 0; ok && i < 17; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    ok = i % 3 == 2 ? c == ':' : hex_digit(c) >= 0;
  }
  if (!ok) refuse_value(key, text, text[0] ? "not six hexadecimal pairs xx:xx:xx:xx:xx:xx" : "empty, no glove address");
  return ok;
}

// The name goes into JSON messages as a quoted string without escapes: quotes,
// backslashes and control characters could end the string or add keys, and
// bytes that are not UTF-8 make every message that carries it unreadable to a
// strict reader. Printable ASCII and whole UTF-8 characters are kept; a
// character that does not fit is dropped whole.
template <size_t N>
void copy_clean_name(char (&dst)[N], const char* src) {
  const size_t cap = N - 1;
  size_t k = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  while (*p && k < cap) {
    if (*p < 0x80) {
      if (!json_unsafe_char(*p)) dst[k++] = static_cast<char>(*p);
      ++p;
      continue;
    }
    const size_t n = utf8_char_length(p);
    if (n == 0) {
      ++p;
      continue;
    }
    if (k + n > cap) break;
    memcpy(dst + k, p, n);
    k += n;
    p += n;
  }
  dst[k] = 0;
}

void set_link(SERVER_LINK& link, uint32_t ip, int32_t port, int32_t slot) {
  link.ip = ip;
  link.port = port;
  link.slot = slot;
  link.state = 1;
}

// (seconds + 15-bit random) mod span, worked out without ever overflowing or
// going negative, whatever the clock says.
int32_t draw_channel(int32_t span) {
  int64_t t = wall_seconds() % span;
  if (t < 0) t += span;
  int64_t r = qx5_rand() % span;
  return static_cast<int32_t>((t + r) % span);
}

void set_hand(INSTANCE_DATA* inst, int32_t sign, int32_t kind) {
  inst->hand_sign = sign;
  inst->hand_kind = kind;
}

// Opens the debug file as the log stream. One that cannot be opened (a
// missing folder, a folder, no right to write) is said on standard error
// with the reason, and the stream the instance had stays its log; returns
// 0 with errno set, else 1.
int open_debug_file(INSTANCE_DATA* inst, const char* path) {
  FILE* f = fopen(path, "w");
  if (!f) {
    const int error = errno;
    Shown shown;
    shown_text(shown, sizeof shown, path);
    print_c(stderr, "Can't open debug file %s: %s\n", shown, strerror(error));
    errno = error;
    return 0;
  }
  FILE* old = inst->log_stream;
  // Only a stream the instance opened itself is closed; the host's standard
  // output or a plug-in's file belong to their owners.
  if (old && inst->log_owned && old != stdout && old != stderr) fclose(old);
  inst->log_stream = f;
  inst->log_owned = true;
  return 1;
}

// Reads one line without its line end into buf, which holds
// kKeywordLineMax + 2 bytes. Returns false at the end of the file. A line
// longer than kKeywordLineMax is read to its end and reported in *too_long.
bool read_line(FILE* f, char* buf, bool* too_long) {
  size_t stored = 0, total = 0;
  bool any = false;
  int c;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (stored < static_cast<size_t>(kKeywordLineMax) + 1) buf[stored++] = static_cast<char>(c);
    ++total;
  }
  // A carriage return of a CRLF line end is not part of the line.
  if (total > 0 && total == stored && buf[stored - 1] == '\r') {
    --stored;
    --total;
  }
  buf[stored] = 0;
  *too_long = total > static_cast<size_t>(kKeywordLineMax);
  return any;
}

constexpr int kUsedTokens = 4;
using Token = char[kKeywordLineMax + 1];

// Cuts a line into its first four tokens: runs of non-separators, or texts in
// double or single quotes (without the quotes). The character ending a token
// is consumed.
void split_tokens(const char* line, Token* tokens) {
  for (int t = 0; t < kUsedTokens; ++t) tokens[t][0] = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
  while (is_separator(*p)) ++p;
  for (int t = 0; t < kUsedTokens && *p; ++t) {
    const unsigned char* start;
    if (*p == '"' || *p == '\'') {
      unsigned char quote = *p++;
      start = p;
      while (*p && *p != quote) ++p;
    } else {
      start = p;
      while (*p && !is_separator(*p)) ++p;
    }
    copy_text_n(tokens[t], sizeof(Token), reinterpret_cast<const char*>(start),
                static_cast<size_t>(p - start));
    if (*p) ++p;
    while (is_separator(*p)) ++p;
  }
}

void trim_separators(char* line) {
  size_t n = strlen(line);
  while (n > 0 && is_separator(static_cast<unsigned char>(line[n - 1]))) line[--n] = 0;
}

// Next white-space separated word of text into word (bounded); advances text.
void next_word(const char** text, char* word, size_t cap) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(*text);
  while (is_white(*p)) ++p;
  const unsigned char* start = p;
  while (*p && !is_white(*p)) ++p;
  copy_text_n(word, cap, reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  *text = reinterpret_cast<const char*>(p);
}

// One "/key=values" or "/key values" argument.
void apply_argument(INSTANCE_DATA* inst, const char* arg) {
  char copy[kArgumentMax + 1];
  copy_text(copy, arg);
  char* split = copy + 1 + strcspn(copy + 1, "= \t");
  const char* rest = "";
  if (*split) {
    *split = 0;
    rest = split + 1;
  }
  char values[3][kArgumentMax + 1];
  for (auto& v : values) next_word(&rest, v, sizeof v);
  if (!Set_Config_Keyword(inst, arg + 1, copy + 1, values[0], values[1], values[2])) name_unknown(copy + 1);
}

}  // namespace

int Load_Config(int argc, char** argv, INSTANCE_DATA* inst, CONFIG_REPORT* report) {
  CONFIG_REPORT local;
  CONFIG_REPORT* r = report ? report : &local;
  *r = CONFIG_REPORT{};
  KEYWORD_SOURCE source;
  auto counts = [&] {
    r->refused = source.refused;
    r->unknown = source.unknown;
  };
  Source_Scope scope(&source);

  for (auto& link : inst->links) link.list_slot = -1;
  inst->link_timeout = kDefaultLinkTimeoutUs;
  copy_text(inst->name, "VortaQX5");
  const uint32_t loopback = parse_ipv4("127.0.0.1");
  inst->caddr = loopback;
  Set_Radio_Band(inst, 863);

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!arg) continue;
    if (text_starts_nocase(arg, "/ini=")) {
      if (!Load_Ini_File(arg + 5, inst)) {
        r->file_error = errno;
        r->failed_file = arg + 5;
        counts();
        return 0;
      }
    }
    if (arg[0] == '/') {
      apply_argument(inst, arg);
    } else {
      // "cport=5000" or the 3 of "/debug 3" given apart: said, not guessed.
      Shown shown;
      shown_text(shown, sizeof shown, arg);
      print_c(stderr, "Argument %s ignored (keywords begin with \"/\")\n", shown);
      ++source.unknown;
    }
  }
  counts();

  if ((inst->link_count == 0 || inst->links[0].port == 0 || inst->links[0].ip == 0) &&
      inst->link_mode != 3) {
    inst->link_count = 2;
    for (int i = 0; i < 2; ++i) set_link(inst->links[i], loopback, kDefaultLinkPort, i);
  }
  if (inst->cport == 0) inst->cport = kDefaultClientPort;

  bool no_address = std::all_of(std::begin(inst->mac), std::end(inst->mac),
                                [](uint8_t b) { return b == 0; });
  if (no_address && inst->name[0] == 0) {
    print_c(stderr, "No module name / MAC addressd defined\n");
    r->no_name = 1;
    return 0;
  }
  // A refused value leaves an earlier one, or the default, in force: a
  // typed port would give way to the default one, whose older instance the
  // run then ends. Nothing runs on what the owner did not write.
  if (r->refused != 0) return 0;
  // The whole log would be lost without a word: the host decides whether
  // to run on (a process of its own ends, a host serving others says it).
  if (source.debug_file && !open_debug_file(inst, source.debug_path)) {
    r->debug_file_error = errno;
    return 0;
  }
  return 1;
}

int Load_Ini_File(const char* path, INSTANCE_DATA* inst) {
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) return 0;
  Load_Ini_Stream(f, path, inst);
  // A folder opens but cannot be read: as good as missing.
  const int error = ferror(f) ? errno : 0;
  fclose(f);
  errno = error;
  return error == 0 ? 1 : 0;
}

int Load_Ini_Stream(FILE* f, const char* name, INSTANCE_DATA* inst) {
  char line[kKeywordLineMax + 2];
  Token tokens[kUsedTokens];
  bool too_long = false;
  KEYWORD_SOURCE source;
  source.file = or_empty(name);
  Source_Scope scope(&source);
  while (read_line(f, line, &too_long)) {
    ++source.line;
    if (too_long) {
      // Applying part of a line could set a wrong value or a wrong key.
      print_c(stderr, "Keyword file %s line %d refused (longer than %d characters)\n",
              source.file, source.line, kKeywordLineMax);
      ++source.refused;
      continue;
    }
    trim_separators(line);
    split_tokens(line, tokens);
    if (tokens[0][0] == 0 || tokens[0][0] == '#') continue;
    if (!Set_Config_Keyword(inst, line, tokens[0], tokens[1], tokens[2], tokens[3])) name_unknown(tokens[0]);
  }
  return 1;
}

namespace {

int apply_keyword(INSTANCE_DATA* inst, const char* line, const char* key, const char* value1,
                  const char* value2, const char* value3) {
  auto is = [key](const char* word) { return text_equal_nocase(key, word); };
  auto is_hand = [&](const char* word) { return is(word) || (is("hand") && text_equal_nocase(value1, word)); };
  int32_t n = 0, n2 = 0;
  double x = 0;

  if (is("mac")) {
    if (glove_address_value(key, value1)) {
      Parse_MAC(inst, value1);
      inst->mac_bound = inst->mac_text[0] != 0;
    }
  } else if (is("mac_temp")) {
    if (glove_address_value(key, value1)) Parse_MAC(inst, value1);
  } else if (is("name")) {
    copy_clean_name(inst->name, value1);
  } else if (is("debug")) {
    if (int_value(key, value1, &n)) {
      inst->debug = n;
      inst->owner_debug = n;
    }
  } else if (is("debug_file")) {
    if (value1[0] == 0) {
      refuse_value(key, value1, "empty, no file");
    } else if (g_source) {
      g_source->debug_file = true;
      copy_text(g_source->debug_path, value1);
    } else {
      open_debug_file(inst, value1);
    }
  } else if (is_hand("left")) {
    set_hand(inst, -1, 1);
  } else if (is_hand("right")) {
    set_hand(inst, 1, 2);
  } else if (is_hand("manga")) {
    set_hand(inst, 0, 3);
  } else if (is("hand")) {
    // Still no keyword, but a typed side that is none of the three is said:
    // the glove of either hand would be taken.
    refuse_value(key, value1, "not left, right or manga");
    return 0;
  } else if (is("usb")) {
    n = 1;
    if (value1[0] == 0 || int_value(key, value1, &n)) {
      inst->link_mode = n;
      copy_text(inst->port_name, value2);
    }
  } else if (is("com")) {
    if (value1[0] == 0) {
      refuse_value(key, value1, "empty, no port");
    } else {
      inst->link_mode = 2;
      copy_text(inst->port_name, value1);
    }
  } else if (is("ble")) {
    inst->link_mode = 3;
  } else if (is("daemon")) {
    if (int_value(key, value1, &n)) inst->daemon = n;
  } else if (is("saddr")) {
    uint32_t ip = 0;
    if (addr_value(key, value1, &ip)) {
      inst->link_count = 2;
      for (int i = 0; i < 2; ++i) set_link(inst->links[i], ip, inst->links[i].port, i);
    }
  } else if (is("sport")) {
    if (port_value(key, value1, &n)) {
      inst->link_count = 2;
      for (int i = 0; i < 2; ++i) set_link(inst->links[i], inst->links[i].ip, n, i);
    }
  } else if (is("caddr")) {
    addr_value(key, value1, &inst->caddr);
  } else if (is("cport")) {
    if (port_value(key, value1, &n)) inst->cport = n;
  } else if (is("maddr")) {
    addr_value(key, value1, &inst->maddr);
  } else if (is("mport")) {
    if (port_value(key, value1, &n)) inst->mport = n;
  } else if (is("freq")) {
    if (int_value(key, value1, &n)) Set_Radio_Band(inst, n);
  } else if (is("channel")) {
    // The band chooses the channels anew, so the value only shows until then.
    if (int_value(key, value1, &n)) {
      inst->channel = n;
      inst->channel2 = n;
      Set_Radio_Band(inst, inst->frequency);
    }
  } else if (is("save_calibration")) {
    if (int_value(key, value1, &n)) inst->save_calibration = n;
  } else if (is("finger_correction")) {
    if (int_value(key, value1, &n)) inst->finger_correction = n;
  } else if (is("imu_flag")) {
    if (int_value(key, value1, &n)) inst->imu_flag = n;
  } else if (is("calibration_file")) {
    copy_member(inst->calibration_file, value1, kCalibrationNameMax);
  } else if (is("calibration_path")) {
    copy_member(inst->calibration_path, value1, kCalibrationNameMax);
  } else if (is("server")) {
    int32_t slot = 0;
    uint32_t ip = 0;
    if (port_value(key, value2, &n) && int_value(key, value3, &slot) && inst->link_count < kMaxLinks &&
        addr_value(key, value1, &ip)) {
      set_link(inst->links[inst->link_count], ip, n, slot);
      ++inst->link_count;
    }
  } else if (is("client")) {
    if (port_value(key, value2, &n) && addr_value(key, value1, &inst->caddr)) {
      inst->cport = n;
    }
  } else if (is("mirror")) {
    if (port_value(key, value2, &n) && addr_value(key, value1, &inst->maddr)) {
      inst->mport = n;
    }
  } else if (is("wrist_simulation")) {
    if (int_value(key, value1, &n)) inst->wrist_simulation = n != 0;
  } else if (is("shoulder_simulation")) {
    if (int_value(key, value1, &n)) inst->shoulder_simulation = n != 0;
  } else if (is("ir")) {
    if (int_value(key, value1, &n) && int_value(key, value2, &n2) && n >= 0 && n < kIrCodes) {
      inst->ir_code[n] = n2;
    }
  } else if (is("set_rf")) {
    copy_text(inst->set_rf, line);
  } else if (is("set_tm")) {
    copy_text(inst->set_tm, line);
  } else if (is("set_ch")) {
    copy_text(inst->set_ch, line);
  } else if (is("capture")) {
    n = 1;
    if (value1[0] == 0 || int_value(key, value1, &n)) inst->capture = n;
  } else if (is("test")) {
    if (int_value(key, value1, &n)) inst->test = n;
  } else if (is("enable_thumbstick")) {
    if (int_value(key, value1, &n)) inst->enable_thumbstick = n;
  } else if (is("smooth_movements")) {
    if (int_value(key, value1, &n)) inst->smooth_movements = n;
  } else if (is("min_frame_delay")) {
    float f = 0;
    if (float_value(key, value1, &f)) inst->min_frame_delay = f;
  } else if (is("test_vibro")) {
    if (int_value(key, value1, &n)) inst->test_vibro = n;
  } else if (is("shoulder_len")) {
    if (real_value(key, value1, &x)) inst->shoulder_len = x;
  } else if (is("elbow_len")) {
    if (real_value(key, value1, &x)) inst->elbow_len = x;
  } else if (is("palm_len")) {
    if (real_value(key, value1, &x)) inst->palm_len = x;
  } else if (is("mag")) {
    if (real_value(key, value1, &x)) inst->mag = x != 0;
  } else if (is("palm_order")) {
    copy_text(inst->palm_order, value1);
  } else if (is("elbow_order")) {
    copy_text(inst->elbow_order, value1);
  } else if (is("shoulder_order")) {
    copy_text(inst->shoulder_order, value1);
  } else if (is("ext_palm_order")) {
    copy_text(inst->ext_palm_order, value1);
  } else if (is("recalibrate")) {
    if (!int_value(key, value1, &n)) return 1;
    if (n <= 0) return 0;
    if (inst->motion) ++inst->motion->state.recalibrate_count;
  } else {
    return 0;
  }
  return 1;
}

}  // namespace

int Set_Config_Keyword(INSTANCE_DATA* inst, const char* line, const char* key,
                       const char* value1, const char* value2, const char* value3) {
  key = or_empty(key);
  value1 = or_empty(value1);
  t_value_refused = false;
  const int r = apply_keyword(inst, or_empty(line), key, value1, or_empty(value2), or_empty(value3));
  // The echo says what was taken: a refused value is said on standard
  // error instead.
  if (!t_keyword_quiet && !t_value_refused) {
    Shown k, v;
    shown_text(k, sizeof k, key);
    shown_text(v, sizeof v, value1);
    print_c(stdout, "%s <-> %s\n", k, v);
  }
  t_value_refused = false;
  return r;
}

namespace {

// Keywords that open, write or point at a file or a folder.
bool names_a_path(const char* key) {
  static const char* const kPathKeys[] = {"debug_file", "calibration_file", "calibration_path", "ini"};
  return key_in(key, kPathKeys);
}

// The radio setting lines go to the dongle as they are; "|", quotes,
// backslashes and control characters could split them into more commands.
bool unsafe_radio_line(const char* key, const char* line) {
  if (!text_equal_nocase(key, "set_rf") && !text_equal_nocase(key, "set_ch") &&
      !text_equal_nocase(key, "set_tm")) {
    return false;
  }
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p; ++p) {
    if (*p == '|' || json_unsafe_char(*p)) return true;
  }
  return false;
}

// The instance's identity and where it sends on its own: the daemon value
// (which keeps a host's instance alive through "exit"), the client address
// and port, the mirror peer (which receives the whole stream) and the
// connector links (which receive the glove's requests and hand it frames).
// Only the command line and keyword files set them.
bool set_only_by_the_owner(const char* key) {
  static const char* const kOwnerKeys[] = {"daemon", "caddr",  "cport", "client", "maddr",
                                           "mport",  "mirror", "saddr", "sport",  "server"};
  return key_in(key, kOwnerKeys);
}

// The keywords that choose how the glove is reached (and "com" the port it
// is opened on): a client's change takes the running glove from the owner's
// link, or decodes its frames by another link's layout.
bool chooses_the_link(const char* key) {
  static const char* const kLinkKeys[] = {"usb", "com", "ble"};
  return key_in(key, kLinkKeys);
}

// A log level above the owner's: every frame would write lines a client
// asked for, as fast as the glove runs.
bool raises_the_log(const INSTANCE_DATA* inst, const char* key, const char* value) {
  if (!text_equal_nocase(key, "debug")) return false;
  int32_t n = 0;
  return read_leading_int(value, &n) != kNumOk || n > inst->owner_debug;
}

void log_refusal_count(INSTANCE_DATA* inst, int32_t count) {
  print_debug(inst, -1, "configure refused %d more times from a client\n", count);
}

void log_echo_count(int32_t count) {
  print_c(stdout, "configure from a client %d more times, not echoed\n", count);
}

}  // namespace

int Set_Client_Keyword(INSTANCE_DATA* inst, const char* line, const char* key, const char* value1,
                       CLIENT_LOG* log) {
  line = or_empty(line);
  key = or_empty(key);
  value1 = or_empty(value1);
  const int64_t now = static_cast<int64_t>(microtime());
  if (names_a_path(key) || unsafe_radio_line(key, line) || set_only_by_the_owner(key) ||
      chooses_the_link(key) || raises_the_log(inst, key, value1)) {
    int32_t count = 0;
    const bool whole = !log || Client_Bound_Count(&log->refusals, &inst->clients_log.refusals, now, &count);
    if (whole) print_debug(inst, -1, "configure %s refused from a client\n", key);
    if (count > 0) log_refusal_count(inst, count);
    return -1;
  }
  // The echo (and a refused value's line) of the run's first command is
  // written; the repeats only as their count.
  int32_t count = 0;
  const bool whole = !log || Client_Bound_Count(&log->configure, &inst->clients_log.configure, now, &count);
  t_keyword_quiet = !whole;
  // A lowered level stays the client's: the owner's stays the ceiling.
  const int32_t owner_debug = inst->owner_debug;
  const int r = Set_Config_Keyword(inst, line, key, value1, "", "");
  inst->owner_debug = owner_debug;
  t_keyword_quiet = false;
  if (count > 0) log_echo_count(count);
  return r;
}

void Log_Due_Configure(INSTANCE_DATA* inst, CLIENT_LOG* log) {
  const int64_t now = static_cast<int64_t>(microtime());
  int32_t n = Log_Bound_Due(&log->refusals, now);
  if (n > 0) log_refusal_count(inst, n);
  n = Log_Bound_Due(&log->configure, now);
  if (n > 0) log_echo_count(n);
}

void Set_Radio_Band(INSTANCE_DATA* inst, int mhz) {
  int32_t band, shift;
  if (mhz < 900) {
    band = 863;
    inst->channel = 5;
    inst->channel2 = 15;
    shift = 20;
  } else if (mhz < 1000) {
    band = 902;
    inst->channel = draw_channel(42);
    inst->channel2 = 52 + draw_channel(42);
    shift = 104;
  } else {
    band = 2400;
    inst->channel = draw_channel(15);
    inst->channel2 = 25 + draw_channel(15);
    shift = 50;
  }
  if (inst->hand_kind == 2) {
    inst->channel += shift;
    inst->channel2 += shift;
  }
  inst->frequency = band;
  if (band == 2400) {
    format_text(inst->set_rf, sizeof inst->set_rf, "SET_RF %d BLE 10000 100 200", band);
    format_text(inst->set_tm, sizeof inst->set_tm, "SET_TM 15 -99 -99 0");
  } else {
    format_text(inst->set_rf, sizeof inst->set_rf, "SET_RF %d FSK 10000 30 60", band);
    format_text(inst->set_tm, sizeof inst->set_tm, "SET_TM 8 -70 -99 0");
  }
  format_text(inst->set_ch, sizeof inst->set_ch, "SET_CH %d %d %d %d", inst->channel, inst->channel2,
              inst->channel, inst->channel2);
}

namespace {

}  // namespace

void Parse_MAC(INSTANCE_DATA* inst, const char* text) {
  // Read like a scan of six "%x" pairs joined by colons: reading stops at the
  // first pair that is not there, and every pair not read is 0.
  uint8_t typed[6] = {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(or_empty(text));
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (*p != ':') break;
      ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    int hi = hex_digit(*p);
    if (hi < 0) break;
    ++p;
    int lo = hex_digit(*p);
    if (lo >= 0) {
      ++p;
      typed[i] = static_cast<uint8_t>(hi * 16 + lo);
    } else {
      typed[i] = static_cast<uint8_t>(hi);
    }
  }
  for (int i = 0; i < 6; ++i) inst->mac[i] = typed[5 - i];
  const uint8_t* m = inst->mac;
  if (std::all_of(m, m + 6, [](uint8_t b) { return b == 0; })) {
    inst->mac_text[0] = 0;
    inst->mac_typed[0] = 0;
  } else {
    format_text(inst->mac_text, sizeof inst->mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1],
                m[2], m[3], m[4], m[5]);
    format_text(inst->mac_typed, sizeof inst->mac_typed, "%02x:%02x:%02x:%02x:%02x:%02x", m[5],
                m[4], m[3], m[2], m[1], m[0]);
  }
  print_debug(inst, 3, "%02x:%02x:%02x:%02x:%02x:%02x <-> %s\n", m[0], m[1], m[2], m[3], m[4], m[5],
              inst->mac_text);
}
