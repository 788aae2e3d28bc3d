#include "json_reader.h"

#include <cstring>

namespace {

// Control characters, the blank, and every byte from 128 up (negative as a
// signed char) separate a key from its colon and value.
bool is_blank(char c) { return c != 0 && static_cast<signed char>(c) <= 32; }

// Copies a string value starting behind its opening quote at src[i].
int read_string(const char* src, int i, char* dst, int maxlen) {
  int k = 0;
  while (src[i] != 0 && src[i] != '"' && k < maxlen) dst[k++] = src[i++];
  dst[k] = 0;
  // Behind the closing quote (or behind the first character not copied);
  // at the end of the text the end itself.
  return src[i] != 0 ? i + 1 : i;
}

// Copies what lies between src[i - 1], an opening bracket, and its closer.
// Both kinds count towards the depth, inside strings too.
int read_bracket(const char* src, int i, char opener, char* dst, int maxlen) {
  int braces = 0, squares = 0;
  int k = 0;
  while (src[i] != 0 && k < maxlen) {
    const char c = src[i];
    if (c == '{') {
      ++braces;
    } else if (c == '[') {
      ++squares;
    } else if (c == '}') {
      if (opener == '{' && braces == 0 && squares == 0) break;
      --braces;
    } else if (c == ']') {
      if (opener == '[' && braces == 0 && squares == 0) break;
      --squares;
    }
    dst[k++] = c;
    ++i;
  }
  dst[k] = 0;
  return i;
}

// A number, true, false or null: runs up to the next closer, commas included.
int read_plain(const char* src, int i, char* dst, int maxlen) {
  int k = 0;
  while (src[i] != 0 && src[i] != ']' && src[i] != '}' && k < maxlen) dst[k++] = src[i++];
  dst[k] = 0;
  return i;
}

}  // namespace

int x_json(const char* src, const char* key, char* dst, int maxlen) {
  dst[0] = 0;
  if (maxlen < 0) maxlen = 0;

  int i;
  if (key[0] != 0) {
    // The first occurrence decides, wherever it stands.
    const char* at = strstr(src, key);
    if (at == nullptr) return 0;
    i = static_cast<int>(at - src) + static_cast<int>(strlen(key));
    while (is_blank(src[i])) ++i;
    if (src[i] != ':') return 0;
    ++i;
    while (is_blank(src[i])) ++i;
    if (src[i] == 0) return 0;
  } else {
    const char* at = strchr(src, '{');
    if (at == nullptr) return 0;
    i = static_cast<int>(at - src);
  }

  const char first = src[i];
  if (first == '"') return read_string(src, i + 1, dst, maxlen);
  if (first == '[' || first == '{') return read_bracket(src, i + 1, first, dst, maxlen);
  return read_plain(src, i, dst, maxlen);
}

namespace {

// Values handed from level to level and into dst stay below the buffer size
// with room to spare.
constexpr int kTagValueMax = 9998;
// Longest key taken from a path (quotes and NUL fit in kKeySize).
constexpr int kPathKeyMax = 996;
constexpr int kKeySize = 1000;

}  // namespace

int find_json_tag(const char* src, const char* path, char* dst, const char* amount) {
  if (amount == nullptr || amount[0] == 0) return 0;
  dst[0] = 0;

  // dst collects each level's value; the text of the next level is a copy of it.
  char level_text[kJsonTagSize];
  const char* text = src;
  char key[kKeySize];

  for (int level = 0;; ++level) {
    if (amount[level] == 0) {
      dst[0] = 0;
      return 0;
    }

    // The key is quoted unless it is empty: an empty key takes the first object.
    int klen = 0;
    int p = 0;
    while (path[p] != 0 && path[p] != ':') {
      if (p < kPathKeyMax) key[1 + klen++] = path[p];
      ++p;
    }
    if (klen > 0) {
      key[0] = '"';
      key[1 + klen] = '"';
      key[2 + klen] = 0;
    } else {
      key[0] = 0;
    }

    const int wanted = static_cast<signed char>(amount[level]) - '0';
    dst[0] = 0;
    int pos = 0;
    for (int n = 0; n < wanted; ++n) {
      if (n > 0) {
        // The next search starts one character behind the last result; a
        // value that ran to the end of the text leaves nothing to search.
        if (text[pos] == 0) {
          dst[0] = 0;
          return 0;
        }
        ++pos;
      }
      const int r = x_json(text + pos, key, dst, kTagValueMax);
      if (r == 0) {
        dst[0] = 0;
        return 0;
      }
      pos += r;
    }

    if (path[p] == 0) return 1;
    path += p + 1;
    // dst holds at most kTagValueMax characters and its NUL.
    memcpy(level_text, dst, strlen(dst) + 1);
    text = level_text;
  }
}
