#include "like_mask.h"

#include <cstring>
#include <memory>
#include <new>

// The matcher is defined by a walk that, at each "%", tries the rest of the
// mask at up to 256 places of the text, each try a walk of its own with its
// own 256-position limit. Tried literally that is exponential in the number
// of "%". Here the mask is taken as runs of literals between "%" and, run by
// run, the set of text positions at which the next run may start is carried
// forward: the same answers in O(mask length x text length).

namespace {

// Positions a walk may look at before it gives up.
constexpr int kWalkLimit = 256;
// Places of the text one "%" tries.
constexpr size_t kPercentTries = 256;
// Texts up to this length need no heap for the position sets.
constexpr size_t kStackText = 512;

// Length of the literal run at the start of m, up to the next "%" or the end;
// kWalkLimit when the walk gives up first.
int run_length(const char* m) {
  int n = 0;
  while (n < kWalkLimit && m[n] != 0 && m[n] != '%') ++n;
  return n;
}

// Whether the run m[0..len) matches the text at t; "_" takes any character
// but the end of the text.
bool run_matches(const char* m, int len, const char* t) {
  for (int i = 0; i < len; ++i) {
    if (t[i] == 0) return false;
    if (m[i] != '_' && m[i] != t[i]) return false;
  }
  return true;
}

int match_runs(const char* mask, const char* text, unsigned char* cur, unsigned char* next,
               size_t tlen) {
  // cur marks the positions in [lo, hi) at which the run at `mask` may start.
  size_t lo = 0, hi = 1;
  cur[0] = 1;
  const char* run = mask;
  for (;;) {
    const int len = run_length(run);
    if (len == kWalkLimit) return 0;
    const size_t ulen = static_cast<size_t>(len);

    if (run[len] == 0) {
      // The last run must end exactly with the text.
      if (tlen < ulen) return 0;
      const size_t b = tlen - ulen;
      return b >= lo && b < hi && cur[b] && run_matches(run, len, text + b) ? 1 : 0;
    }

    // A "%" ends this run.
    const bool percent_ends_mask = run[len + 1] == 0;
    size_t next_lo = 0, next_hi = 0, covered = 0;
    bool any = false;
    for (size_t b = lo; b < hi; ++b) {
      if (!cur[b] || !run_matches(run, len, text + b)) continue;
      if (percent_ends_mask) return 1;
      const size_t at = b + ulen;
      if (at >= tlen) continue;  // nothing left for the rest of the mask
      const size_t end = at + kPercentTries < tlen ? at + kPercentTries : tlen;
      size_t from = at > covered ? at : covered;
      if (!any) {
        next_lo = at;
        any = true;
      }
      for (; from < end; ++from) next[from] = 1;
      if (end > covered) covered = end;
      next_hi = covered;
    }
    if (percent_ends_mask || !any) return 0;

    memset(cur + lo, 0, hi - lo);
    unsigned char* t = cur;
    cur = next;
    next = t;
    lo = next_lo;
    hi = next_hi;
    run += len + 1;
  }
}

}  // namespace

int Check_Like_Mask(const char* mask, const char* text) {
  // The leading run decides most calls without any bookkeeping.
  const int len = run_length(mask);
  if (len == kWalkLimit) return 0;
  if (!run_matches(mask, len, text)) return 0;
  if (mask[len] == 0) return text[len] == 0 ? 1 : 0;
  if (mask[len + 1] == 0) return 1;
  if (text[len] == 0) return 0;

  const size_t tlen = strlen(text);
  const size_t cells = tlen + 1;
  if (cells <= kStackText) {
    unsigned char a[kStackText] = {};
    unsigned char b[kStackText] = {};
    return match_runs(mask, text, a, b, tlen);
  }
  std::unique_ptr<unsigned char[]> a(new (std::nothrow) unsigned char[cells]());
  std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[cells]());
  // Without memory for the bookkeeping there is no answer to give but "no match".
  if (!a || !b) return 0;
  return match_runs(mask, text, a.get(), b.get(), tlen);
}
