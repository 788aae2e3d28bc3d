#include "wired_programming.h"

#include <cctype>
#include <cstring>

#include "glove_device.h"
#include "numtext.h"
#include "text.h"
#include "wired_device.h"

namespace glove_sim {

namespace {

constexpr int kRecordBytes = 70;
constexpr int kRecordData = 64;
constexpr uint32_t kGloveTypeAddress = 0xFF00;

uint32_t kind_of(const WIRED_DEVICE* dev, int m) { return dev->glove->module[m].version >> 16; }

uint32_t base_of(uint32_t kind) { return kind == 0x506 || kind == 0x505 ? 0x20000u : 0x10000u; }

std::string word_of(const char* line) {
  std::string w;
  for (; *line && *line != ' '; ++line) w += static_cast<char>(toupper(static_cast<unsigned char>(*line)));
  return w;
}

// Takes one from a count of injected failures (-1 never runs out).
bool take(std::map<std::string, int>& counts, const std::string& word) {
  auto it = counts.find(word);
  if (it == counts.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

// "WORD p ..." : the position and the text after it and its blank.
bool position_of(const char* line, int* p, const char** rest) {
  const char* s = strchr(line, ' ');
  if (!s) return false;
  ++s;
  int32_t v = 0;
  if (read_leading_int(s, &v) != kNumOk || v < 0 || v >= kProgPositions) return false;
  while (*s >= '0' && *s <= '9') ++s;
  while (*s == ' ') ++s;
  *p = v;
  *rest = s;
  return true;
}

bool module_up(const WIRED_DEVICE* dev, const WIRED_PROGRAMMING* pr, int p, double t) {
  return wired_module_at(dev, p) >= 0 && !pr->dead[p] && !pr->gone[p] && t >= pr->down_until[p];
}

void do_prog(WIRED_DEVICE* dev, WIRED_PROGRAMMING* pr, int p, const char* hex, bool lower) {
  uint8_t b[kRecordBytes];
  for (int i = 0; i < kRecordBytes; ++i) {
    const int hi = hex_digit(static_cast<unsigned char>(hex[2 * i]));
    const int lo = hi < 0 ? -1 : hex_digit(static_cast<unsigned char>(hex[2 * i + 1]));
    if (lo < 0) {
      wired_device_answer(dev, "ERROR");
      return;
    }
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (hex[2 * kRecordBytes] != 0) {
    wired_device_answer(dev, "ERROR");
    return;
  }
  const uint32_t address = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  uint32_t sum = 0;
  for (int i = 0; i < kRecordData; i += 2) sum += b[6 + i] | (b[7 + i] << 8);
  if (static_cast<uint16_t>(sum) != (b[4] | (b[5] << 8))) {
    wired_device_answer(dev, "ERROR");
    return;
  }
  const uint32_t kind = kind_of(dev, wired_module_at(dev, p));
  if (lower && address == (kind == 0x506 ? 0x10000u : 0u) + kGloveTypeAddress && b[6] == 1) {
    pr->glove_type[p] = b[7];
  } else {
    std::array<uint8_t, kRecordData> data;
    memcpy(data.data(), b + 6, kRecordData);
    pr->staged[p][address] = data;
    ++pr->records;
  }
  std::string echo;
  for (int i = 0; i < 2 * kRecordBytes; ++i) echo += static_cast<char>(toupper(static_cast<unsigned char>(hex[i])));
  if (pr->prog_wrong_echo > 0) {
    --pr->prog_wrong_echo;
    echo[echo.size() - 1] = echo.back() == '0' ? '1' : '0';
  }
  char text[200];
  format_text(text, sizeof text, "PROG_RESP %d %s", p, echo.c_str());
  wired_device_answer(dev, text);
}

// Activates the image staged for position p; its status.
int do_apply(WIRED_DEVICE* dev, WIRED_PROGRAMMING* pr, int p) {
  const int m = wired_module_at(dev, p);
  const uint32_t kind = kind_of(dev, m);
  std::vector<uint8_t> image;
  const uint32_t base = base_of(kind);
  for (auto it = pr->staged[p].find(base); it != pr->staged[p].end();
       it = pr->staged[p].find(base + static_cast<uint32_t>(image.size()))) {
    image.insert(image.end(), it->second.begin(), it->second.end());
  }
  pr->staged[p].clear();
  if (image.size() < 8 || pr->apply_status == 0) return 0;
  const uint32_t version = image[0] | (image[1] << 8);
  const uint32_t type = image[2] | (image[3] << 8);
  if (type == kind) {
    dev->glove->module[m].version = (kind << 16) | version;
  } else if ((type == 5 || type == 0x505) && m > 0) {
    // The glove firmware sits behind this module: the glove module.
    GLOVE_MODULE& glove = dev->glove->module[m - 1];
    glove.version = (type << 16) | version;
    const int behind = wired_address_of(dev, m - 1);
    if (behind >= 0) pr->dead[behind] = 0;
  } else {
    pr->parts[type] = version;
  }
  ++pr->applies;
  return pr->apply_status;
}

}  // namespace

bool wired_programming_line(WIRED_DEVICE* dev, const char* line, double t) {
  WIRED_PROGRAMMING* pr = dev->prog;
  if (!pr) return false;
  const std::string word = word_of(line);
  if (take(pr->silent, word)) return true;
  if (take(pr->leave_on, word)) {
    pr->replug_pending = 1;
    return true;
  }
  if (take(pr->error, word)) {
    wired_device_answer(dev, "ERROR");
    return true;
  }
  int p = 0;
  const char* rest = nullptr;
  char text[200];
  if (word == "UPTIME") {
    int32_t n = 0;
    read_leading_int(line + 6, &n);
    format_text(text, sizeof text, "UPTIME_RESP %d %llu", n,
                static_cast<unsigned long long>(t * 1000));
    wired_device_answer(dev, text);
    return true;
  }
  if (word != "PROG" && word != "APPLY" && word != "RESET" && word != "SCAN") return false;
  if (!position_of(line, &p, &rest) || !module_up(dev, pr, p, t)) {
    wired_device_answer(dev, "ERROR");
    return true;
  }
  if (word == "SCAN") return false;  // the wired device answers for a module that is up
  if (word == "PROG") {
    do_prog(dev, pr, p, rest, line[0] == 'p');
  } else if (word == "APPLY") {
    if (pr->apply_plain_ok > 0) {
      --pr->apply_plain_ok;
      wired_device_answer(dev, "OK");
      return true;
    }
    const int status = do_apply(dev, pr, p);
    format_text(text, sizeof text, "APPLY_RESP %d %d", p, status);
    wired_device_answer(dev, text);
  } else {
    wired_device_answer(dev, "OK");
    ++pr->resets;
    pr->down_until[p] = t + pr->reset_down_s;
    if (pr->never_back) pr->gone[p] = 1;
    if (pr->replug_on_reset) pr->replug_pending = 1;
  }
  return true;
}

}  // namespace glove_sim
