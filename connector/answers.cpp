/*
 * Turns the answer lines collected from a device into one JSON message in the caller's buffer.
 * Both builders write a head, walk the lines with each_line, add text through the append helpers
 * and close with a short tail. They share one write position with their callbacks: it moves on
 * only past pieces that leave room for the tail, and goes back when an item has to be dropped.
 */
#include "answers.h"

#include <cstring>
#include <string>
#include <vector>

#include "numtext.h"
#include "text.h"

namespace {

constexpr int kValueMax = 49;
constexpr const char* kOldGloveUuid = "025F9299EC9C1CBD1E47740CFB67BDA8";
constexpr const char* kScanTail = "]}";
constexpr const char* kMmlTail = "\"}";

// The value after the first occurrence of key: the run of characters above
// 0x20 (bytes from 0x80 up end it too), at most 49.
void field(const char* line, const char* key, char* value) {
  value[0] = 0;
  const char* p = strstr(line, key);
  if (!p) return;
  p += strlen(key);
  int n = 0;
  while (n < kValueMax && static_cast<signed char>(p[n]) > 0x20) {
    value[n] = p[n];
    ++n;
  }
  value[n] = 0;
}

int decimal(const char* v) {
  int32_t x = 0;
  read_leading_int(v, &x);
  return x;
}

// Up to four leading hexadecimal digits, as "%04x" reads them.
int hex4(const char* v) {
  // Example: "1A2" gives 1, 26, then 418, which "%04x" in the scan answer prints as 01a2.
  int x = 0;
  for (int i = 0; i < 4 && hex_digit(static_cast<unsigned char>(v[i])) >= 0; ++i) {
    x = x * 16 + hex_digit(static_cast<unsigned char>(v[i]));
  }
  return x;
}

// Six hexadecimal pairs joined by ":"; pairs that cannot be read stay 0.
void read_mac(const char* v, int pair[6]) {
  for (int i = 0; i < 6; ++i) pair[i] = 0;
  const char* p = v;
  for (int i = 0; i < 6; ++i) {
    int x = 0, digits = 0;
    while (digits < 2 && hex_digit(static_cast<unsigned char>(*p)) >= 0) {
      x = x * 16 + hex_digit(static_cast<unsigned char>(*p++));
      ++digits;
    }
    // One digit is enough for a pair, none ends the reading. So does a third digit, where ":" is
    // expected: "123:45" leaves 0x12 and five zeros.
    if (digits == 0) return;
    pair[i] = x;
    if (i < 5 && *p++ != ':') return;
  }
}

bool append(char* out, int cap, int* pos, const char* s, int reserve) {
  const int n = static_cast<int>(strlen(s));
  // reserve counts the bytes to keep free after s, the terminating zero included, so it must be at
  // least 1.
  if (*pos + n + reserve > cap) return false;
  memcpy(out + *pos, s, static_cast<size_t>(n));
  *pos += n;
  out[*pos] = 0;
  return true;
}

// Walks the lines of an answer buffer.
template <class Fn>
void each_line(const char* lines, int length, Fn fn) {
  int p = 0;
  while (p < length) {
    const char* line = lines + p;
    const int n = static_cast<int>(strnlen(line, static_cast<size_t>(length - p)));
    if (p + n >= length) break;  // a line without its zero byte is not taken
    if (!fn(line)) return;
    p += n + 1;
  }
}

}  // namespace

bool Append_Json_Escaped(char* out, int cap, int* pos, const char* src, int reserve) {
  int p = *pos;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s) {
    char esc[6];
    const int n = json_escape_byte(*s, esc);
    // *pos has not moved, but bytes already copied may have replaced the zero at out[*pos]. A
    // caller that goes on must write it again, as both builders do.
    if (p + n + reserve > cap) return false;
    memcpy(out + p, esc, static_cast<size_t>(n));
    p += n;
  }
  *pos = p;
  out[p] = 0;
  return true;
}

int Build_Scan_Answer(const char* lines, int length, int32_t seq, char* out, int cap) {
  int pos = format_text(out, static_cast<size_t>(cap), "{\"type\":\"answer\",\"seq\":%d,\"data\":[", seq);
  // Two characters of tail and the zero byte: 3 bytes that no item may use, so a full list can
  // still be closed.
  const int reserve = static_cast<int>(strlen(kScanTail)) + 1;
  std::vector<std::string> seen;
  each_line(lines, length, [&](const char* line) {
    char mac[kValueMax + 1], uuid[kValueMax + 1], device[kValueMax + 1], name[kValueMax + 1];
    char flags[kValueMax + 1], rssi[kValueMax + 1], battery[kValueMax + 1], fw[kValueMax + 1];
    char type[kValueMax + 1];
    field(line, "MAC=", mac);
    field(line, "UUID=", uuid);
    field(line, "DEVICE=", device);
    field(line, "NAME=", name);
    field(line, "FLAGS=", flags);
    field(line, "RSSI=", rssi);
    field(line, "BATTERY=", battery);
    field(line, "FW=", fw);
    field(line, "TYPE=", type);
    if (!mac[0] || !name[0]) return true;
    int pair[6];
    read_mac(mac, pair);
    char src[18];
    // The pairs are written in reverse: MAC=01:02:03:04:05:06 becomes 06:05:04:03:02:01.
    // Duplicates are compared in this form.
    format_text(src, sizeof src, "%02x:%02x:%02x:%02x:%02x:%02x", pair[5], pair[4], pair[3], pair[2],
                pair[1], pair[0]);
    const char* hand = "";
    // This UUID overrides whatever DEVICE says, and the hand then comes from the name. For a QX5
    // it comes from TYPE; otherwise it stays empty.
    if (text_equal_nocase(uuid, kOldGloveUuid)) {
      copy_text(device, "QX4");
      if (text_equal_nocase(name, "QX4_L")) hand = "L";
      if (text_equal_nocase(name, "QX4_R")) hand = "R";
    }
    if (text_equal_nocase(device, "QX5")) {
      const int t = decimal(type);
      hand = t == 1 ? "L" : t == 2 ? "R" : t == 3 ? "M" : hand;
    }
    // Tested only here because the UUID above can supply a missing device.
    if (!device[0]) return true;
    for (const std::string& s : seen) {
      if (s == src) return true;
    }
    const int start = pos;
    char num[64];
    bool ok = append(out, cap, &pos, seen.empty() ? "" : ",", reserve) &&
              append(out, cap, &pos, "{\"src\":\"", reserve) && append(out, cap, &pos, src, reserve) &&
              append(out, cap, &pos, "\",\"device\":\"", reserve) &&
              Append_Json_Escaped(out, cap, &pos, device, reserve) &&
              append(out, cap, &pos, "\",\"name\":\"", reserve) &&
              Append_Json_Escaped(out, cap, &pos, name, reserve);
    // A number and a fixed string need no escaping. The longest result is 43 characters, which num
    // holds.
    format_text(num, sizeof num, "\",\"rssi\":\"%d\",\"type\":\"%s\",\"flags\":\"", decimal(rssi), hand);
    ok = ok && append(out, cap, &pos, num, reserve) && Append_Json_Escaped(out, cap, &pos, flags, reserve);
    format_text(num, sizeof num, "\",\"battery\":\"%d\",\"fw\":\"%04x\"}", decimal(battery), hex4(fw));
    ok = ok && append(out, cap, &pos, num, reserve);
    if (!ok) {
      // An item that does not fit is left out whole.
      pos = start;
      out[pos] = 0;
      return true;
    }
    // Noted only once written whole: a later line with the same address gets another try if this
    // one did not fit, and the comma depends on items really present.
    seen.emplace_back(src);
    return true;
  });
  append(out, cap, &pos, kScanTail, 1);
  return pos + 1;
}

// Joins the lines with "|": OK and A=1 give OK|A=1. The first line that does not fit ends the
// text, while the scan answer skips such an item and tries the next.
int Build_MML_Resp(const char* lines, int length, int32_t seq, char* out, int cap) {
  int pos = format_text(out, static_cast<size_t>(cap), "{\"type\":\"mml_resp\",\"seq\":%d,\"txt\":\"", seq);
  const int reserve = static_cast<int>(strlen(kMmlTail)) + 1;
  bool first = true;
  each_line(lines, length, [&](const char* line) {
    const int start = pos;
    if ((!first && !append(out, cap, &pos, "|", reserve)) || !Append_Json_Escaped(out, cap, &pos, line, reserve)) {
      pos = start;
      out[pos] = 0;
      return false;
    }
    first = false;
    return true;
  });
  append(out, cap, &pos, kMmlTail, 1);
  return pos + 1;
}
