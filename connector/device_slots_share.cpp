#include "device_slots_share.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "clock.h"
#include "device_slots.h"
#include "pipe.h"
#include "text.h"

namespace {

// What the slot remembers of a requester: when its rest ends and when its
// last request ended (microtime; a clock set back ends both).
struct SHARE_ENTRY {
  int32_t address = 0;
  uint16_t port = 0;
  uint64_t rest_until = 0;
  uint64_t last_end = 0;
  // Until when the text request after a scan counts with the scan.
  uint64_t follow_until = 0;
};

// Under crt_mutex.
struct SLOT_SHARE {
  std::vector<REQUESTER> queued;  // admitted and not yet released
  std::vector<SHARE_ENTRY> entries;
};
SLOT_SHARE g_share[kDeviceSlots];

// A requester's entry is forgotten once it has rested and been idle this
// long: the table holds the slot's recent requesters only.
constexpr uint64_t kForgetUs = 120000000;

bool same(const REQUESTER& r, int32_t address, uint16_t port) { return r.address == address && r.port == port; }

SHARE_ENTRY* entry_of(SLOT_SHARE& s, int32_t address, uint16_t port) {
  for (SHARE_ENTRY& e : s.entries) {
    if (e.address == address && e.port == port) return &e;
  }
  return nullptr;
}

// Someone other than (address, port) uses the slot now.
bool others_active(const SLOT_SHARE& s, int32_t address, uint16_t port, uint64_t now) {
  for (const REQUESTER& r : s.queued) {
    if (!same(r, address, port)) return true;
  }
  for (const SHARE_ENTRY& e : s.entries) {
    if ((e.address != address || e.port != port) && now >= e.last_end && now - e.last_end < kActiveGapUs) return true;
  }
  return false;
}

bool resting(SLOT_SHARE& s, int32_t address, uint16_t port, uint64_t now) {
  const SHARE_ENTRY* e = entry_of(s, address, port);
  return e && now >= e->last_end && now < e->rest_until && others_active(s, address, port, now);
}

bool is_data_exchange(const uint8_t* payload, int length) { return length > 0 && payload[0] == 0; }

// A scan: "{SCAN ..." as the service builds it from a JSON scan, or a raw
// "SCAN" command line.
bool is_scan(const uint8_t* payload, int length) {
  const char* p = reinterpret_cast<const char*>(payload);
  if (length > 0 && p[0] == '{') {
    ++p;
    --length;
  }
  return length >= 4 && text_starts_nocase(p, "SCAN");
}

// Under crt_mutex: the hold of a request (a scan or not) that ended now.
void note_hold(int slot, int32_t address, uint16_t port, uint64_t held, bool scan, uint64_t now) {
  SLOT_SHARE& s = g_share[slot];
  s.entries.erase(std::remove_if(s.entries.begin(), s.entries.end(),
                                 [&](const SHARE_ENTRY& e) {
                                   return now < e.last_end || (now >= e.rest_until && now - e.last_end > kForgetUs);
                                 }),
                  s.entries.end());
  SHARE_ENTRY* e = entry_of(s, address, port);
  if (!e) {
    s.entries.push_back(SHARE_ENTRY{address, port, 0, 0});
    e = &s.entries.back();
  }
  e->last_end = now;
  // A short request after a long one leaves the rest as it is. Only a radio
  // dongle is shared by gloves that search: a wired device's commands wait
  // for its answer lines and rest nobody.
  if (held >= kLongHoldUs && Slot_Kind(slot) == kKindRadio) e->rest_until = std::max(e->rest_until, now + kShareRestFactor * held + kShareRestExtraUs);
  e->follow_until = scan ? now + kFollowUpUs : 0;
}

struct QUEUED {
  int32_t seq = -1;
  int32_t address = 0;
  uint32_t port = 0;
  uint64_t at = 0;
  std::vector<uint8_t> payload;
};

// The slot thread's own: requests taken from the pipe, and the one handed
// out last.
struct SLOT_QUEUE {
  std::deque<QUEUED> waiting;
  bool handed = false;
  bool scan = false;
  int32_t address = 0;
  uint16_t port = 0;
  uint64_t handed_at = 0;
};
SLOT_QUEUE g_queue[kDeviceSlots];

bool is_data_exchange(const QUEUED& q) { return is_data_exchange(q.payload.data(), static_cast<int>(q.payload.size())); }

// The request whose turn it is: the first data exchange, unless the oldest
// text request has waited long enough.
size_t pick(const std::deque<QUEUED>& waiting, uint64_t now) {
  const QUEUED& first = waiting.front();
  if (!is_data_exchange(first) && (now < first.at || now - first.at >= kTextWaitMaxUs)) return 0;
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (is_data_exchange(waiting[i])) return i;
  }
  return 0;
}

}  // namespace

int Slot_Share_Admit(int slot, int32_t address, uint16_t port, const uint8_t* payload, int length,
                     uint64_t now_us) {
  if (!Valid_Slot(slot)) return 0;
  if (address == 0) return 1;
  SLOT_SHARE& s = g_share[slot];
  if (static_cast<int>(s.queued.size()) >= kSlotQueueMax) return 0;
  for (const REQUESTER& r : s.queued) {
    if (same(r, address, port)) return 0;
  }
  if (!is_data_exchange(payload, length) && resting(s, address, port, now_us)) {
    const SHARE_ENTRY* e = entry_of(s, address, port);
    const bool follows_scan = now_us < e->follow_until && !is_scan(payload, length);
    if (!follows_scan) return 0;
  }
  s.queued.push_back(REQUESTER{address, port});
  return 1;
}

void Slot_Share_Release(int slot, int32_t address, uint16_t port) {
  if (!Valid_Slot(slot) || address == 0) return;
  std::vector<REQUESTER>& q = g_share[slot].queued;
  auto it = std::find_if(q.begin(), q.end(), [&](const REQUESTER& r) { return same(r, address, port); });
  if (it != q.end()) q.erase(it);
}

void Slot_Share_Executed(int slot, int32_t address, uint16_t port) {
  if (!Valid_Slot(slot) || address == 0) return;
  SLOT_QUEUE& sq = g_queue[slot];
  if (!sq.handed || sq.address != address || sq.port != port) return;
  sq.handed = false;
  const uint64_t now = microtime();
  note_hold(slot, address, port, now > sq.handed_at ? now - sq.handed_at : 0, sq.scan, now);
}

void Slot_Share_Reset(int slot) {
  if (!Valid_Slot(slot)) return;
  g_share[slot].queued.clear();
  g_share[slot].entries.clear();
}

int Slot_Share_Resting(int slot, int32_t address, uint16_t port, uint64_t now_us) {
  if (!Valid_Slot(slot)) return 0;
  lock();
  const int r = resting(g_share[slot], address, port, now_us) ? 1 : 0;
  unlock();
  return r;
}

int Next_Slot_Request(int slot, int32_t* seq, int32_t* address, uint32_t* port, uint8_t* payload) {
  if (!Valid_Slot(slot)) return -1;
  SLOT_QUEUE& sq = g_queue[slot];
  const int fd = device_slots[slot].pipe_read;
  sq.handed = false;
  // Everything the pipe holds; a wait only when nothing is queued. Writers
  // put a record in whole, so two bytes unread are a record begun.
  while (sq.waiting.empty() || pipe_unread(fd) >= 2) {
    QUEUED q;
    const int n = Read_Pipe_Message(fd, &q.seq, &q.address, &q.port, payload);
    if (n <= 0) {
      sq.waiting.clear();
      return n;
    }
    q.at = microtime();
    q.payload.assign(payload, payload + n);
    sq.waiting.push_back(std::move(q));
  }
  const uint64_t now = microtime();
  const size_t at = pick(sq.waiting, now);
  QUEUED& q = sq.waiting[at];
  const int n = static_cast<int>(q.payload.size());
  std::copy(q.payload.begin(), q.payload.end(), payload);
  if (seq) *seq = q.seq;
  if (address) *address = q.address;
  if (port) *port = q.port;
  sq.handed = true;
  sq.scan = is_scan(q.payload.data(), n);
  sq.address = q.address;
  sq.port = static_cast<uint16_t>(q.port);
  sq.handed_at = now;
  sq.waiting.erase(sq.waiting.begin() + static_cast<std::ptrdiff_t>(at));
  return n;
}

void Slot_Queue_Reset(int slot) {
  if (!Valid_Slot(slot)) return;
  g_queue[slot] = SLOT_QUEUE{};
}
