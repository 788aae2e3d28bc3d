#include "device_slots.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "clock.h"
#include "device_slots_share.h"
#include "pipe.h"
#include "text.h"

DEVICE_SLOT device_slots[kDeviceSlots];
DEVICE_DESCRIPTION device_descriptions[kDeviceSlots];
char balloon_text[kBalloonTextSize];
std::atomic<int> debug_level{0};
RecursiveLock crt_mutex;

namespace {
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One pipe lock per slot, distinct from crt_mutex; slot threads take it
// only to close their write end once they no longer read.
std::mutex g_pipe_lock[kDeviceSlots];

// The connection id of every TCP request in a slot's pipe or under way on
// its thread, once per request (the requester entries cannot tell: a fourth
// requester takes the entry of one that still waits); under crt_mutex. A
// pipe holds a few dozen records at most.
std::vector<int32_t> g_tcp_under_way[kDeviceSlots];

bool tracked(int32_t address, uint16_t port) { return port == 0 && address != 0; }

// Under crt_mutex.
void forget_tcp_request(int slot, int32_t address) {
  std::vector<int32_t>& v = g_tcp_under_way[slot];
  auto it = std::find(v.begin(), v.end(), address);
  if (it != v.end()) v.erase(it);
}
}  // namespace

DEVICE_SLOT::DEVICE_SLOT() {
  last_rx_time = wall_seconds();
  last_keepalive_time = last_rx_time;
}

void lock() { crt_mutex.lock(); }
void unlock() { crt_mutex.unlock(); }

namespace {
// Back to the free state. The kind and the write end are read by client
// threads without crt_mutex, so they change atomically; the pipe lock keeps
// a writer from seeing the write end change under it.
void reset_slot(int slot) {
  std::lock_guard<std::mutex> g(g_pipe_lock[slot]);
  lock();
  DEVICE_SLOT& s = device_slots[slot];
  const DEVICE_SLOT fresh;
  Set_Slot_Kind(slot, kKindNone);
  __atomic_store_n(&s.pipe_write, -1, __ATOMIC_RELEASE);
  s.ftdi_index = fresh.ftdi_index;
  memcpy(s.port_name, fresh.port_name, sizeof s.port_name);
  s.ftdi_handle = -1;
  s.com_handle = -1;
  s.pending = 0;
  for (REQUESTER& r : s.requester) r = REQUESTER{};
  s.ring = 0;
  s.pipe_read = -1;
  Set_Slot_Time(&s.last_rx_time, fresh.last_rx_time);
  Set_Slot_Time(&s.last_keepalive_time, fresh.last_keepalive_time);
  s.rx_pos = 0;
  s.rx_len = 0;
  s.owed_frames = 0;
  s.owed_bytes = 0;
  s.owed_since = 0;
  s.gone = false;
  s.line_cut = false;
  g_tcp_under_way[slot].clear();
  Slot_Share_Reset(slot);
  unlock();
}
}  // namespace

void Init_Device_Slots() {
  for (int i = 0; i < kDeviceSlots; ++i) reset_slot(i);
  lock();
  for (DEVICE_DESCRIPTION& d : device_descriptions) d = DEVICE_DESCRIPTION();
  balloon_text[0] = 0;
  unlock();
}

void Free_Device_Slot(int slot) {
  if (Valid_Slot(slot)) reset_slot(slot);
}

int printfc(const char* format, ...) {
  char buf[10000];
  va_list ap;
  va_start(ap, format);
  const int n = vformat_text(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n <= 0) return n;
  size_t done = 0;
  while (done < static_cast<size_t>(n)) {
    const ssize_t w = write(STDOUT_FILENO, buf + done, static_cast<size_t>(n) - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return n;
}

void printfc_bytes(const uint8_t* bytes, int count) {
  constexpr int kPiece = 1024;
  char hex[3 * kPiece + 1];
  for (int done = 0; done < count; done += kPiece) {
    const int n = count - done < kPiece ? count - done : kPiece;
    format_hex_bytes(hex, sizeof hex, bytes + done, static_cast<size_t>(n));
    printfc("%s", hex);
  }
  printfc("\n");
}

void Add_Balloon_Line(const char* description) {
  char line[kDescriptionSize + 16];
  format_text(line, sizeof line, "Attached %s\n", description ? description : "");
  lock();
  const size_t have = strnlen(balloon_text, sizeof balloon_text);
  if (have + strlen(line) <= 508) copy_text(balloon_text + have, sizeof balloon_text - have, line);
  unlock();
}

int Slot_Kind(int slot) {
  if (!Valid_Slot(slot)) return kKindNone;
  return __atomic_load_n(&device_slots[slot].kind, __ATOMIC_ACQUIRE);
}

void Set_Slot_Kind(int slot, int kind) {
  if (Valid_Slot(slot)) __atomic_store_n(&device_slots[slot].kind, kind, __ATOMIC_RELEASE);
}

int Is_Slot_Requester(int slot, int32_t address, uint16_t port) {
  if (!Valid_Slot(slot)) return 0;
  lock();
  int found = 0;
  for (const REQUESTER& r : device_slots[slot].requester) {
    if (r.address == address && r.port == port) found = 1;
  }
  unlock();
  return found;
}

int Queue_Slot_Request(int slot, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                       int length) {
  if (!Valid_Slot(slot) || length <= 0 || !payload) return 0;
  lock();
  DEVICE_SLOT& s = device_slots[slot];
  if (Slot_Kind(slot) == kKindNone || __atomic_load_n(&s.pipe_write, __ATOMIC_ACQUIRE) < 0) {
    unlock();
    return 0;
  }
  // No client holds more than its place in the queue, nor searches on while
  // it rests (device_slots_share.h).
  if (!Slot_Share_Admit(slot, address, port, payload, length, microtime())) {
    unlock();
    return 0;
  }
  ++s.pending;
  const int at = s.ring;
  const REQUESTER overwritten = s.requester[at];
  s.requester[at] = REQUESTER{address, port};
  s.ring = (at + 1) % kRequesterEntries;
  if (tracked(address, port)) g_tcp_under_way[slot].push_back(address);
  unlock();
  // Never waits for the slot thread: a client thread (the one UDP thread
  // above all) that waited on a busy slot would stall every other device
  // and client it serves.
  if (Try_Write_Slot_Pipe(slot, seq, address, port, payload, length) == 1) return 1;
  // No room, or the slot ended meanwhile: the caller refuses the request
  // like one for an empty slot, and the ring is put back as it was. The
  // entry taken may have been an older client's that still waits: clearing
  // it would let that client queue a second request.
  lock();
  if (s.pending > 0) --s.pending;
  if (s.requester[at].address == address && s.requester[at].port == port) s.requester[at] = overwritten;
  // Unless another request took the next entry meanwhile.
  if (s.ring == (at + 1) % kRequesterEntries) s.ring = at;
  if (tracked(address, port)) forget_tcp_request(slot, address);
  Slot_Share_Release(slot, address, port);
  unlock();
  return 0;
}

void Release_Slot_Requester(int slot, int32_t address, uint16_t port) {
  if (!Valid_Slot(slot) || address == 0) return;
  lock();
  DEVICE_SLOT& s = device_slots[slot];
  if (s.pending > 0) --s.pending;
  for (REQUESTER& r : s.requester) {
    if (r.address == address && r.port == port) r = REQUESTER{};
  }
  Slot_Share_Executed(slot, address, port);
  Slot_Share_Release(slot, address, port);
  unlock();
}

void Slot_Request_Done(int slot, int32_t address, uint16_t port) {
  if (!Valid_Slot(slot) || !tracked(address, port)) return;
  lock();
  forget_tcp_request(slot, address);
  unlock();
}

std::vector<int32_t> Tcp_Requesters_Under_Way() {
  std::vector<int32_t> ids;
  lock();
  for (const std::vector<int32_t>& v : g_tcp_under_way) ids.insert(ids.end(), v.begin(), v.end());
  unlock();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

namespace {
// A record as it travels through the pipe; the close signal when length is 0
// and there is no payload. Its size in bytes.
int build_record(uint8_t* record, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                 int length) {
  if (length == 0 && !payload) {
    put_le16(record, 0);
    return 2;
  }
  put_le16(record, static_cast<uint16_t>(length + 10));
  put_le32(record + 2, static_cast<uint32_t>(seq));
  put_le32(record + 6, static_cast<uint32_t>(address));
  put_le16(record + 10, port);
  if (length > 0) memcpy(record + kPipeHeaderBytes, payload, static_cast<size_t>(length));
  return kPipeHeaderBytes + length;
}
}  // namespace

int Write_Pipe_Message(int pipe, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                       int length) {
  if (length > kPipePayloadMax) length = kPipePayloadMax;
  if (length < 0) length = 0;
  uint8_t record[kPipeHeaderBytes + kPipePayloadMax];
  const int total = build_record(record, seq, address, port, payload, length);
  int done = 0;
  while (done < total) {
    const int w = pipe_write(pipe, record + done, total - done);
    if (w <= 0) return 0;
    done += w;
  }
  return 1;
}

int Write_Slot_Pipe(int slot, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                    int length) {
  if (!Valid_Slot(slot)) return 0;
  std::lock_guard<std::mutex> g(g_pipe_lock[slot]);
  const int fd = __atomic_load_n(&device_slots[slot].pipe_write, __ATOMIC_ACQUIRE);
  if (fd < 0) return 0;
  return Write_Pipe_Message(fd, seq, address, port, payload, length);
}

int Try_Write_Slot_Pipe(int slot, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                        int length) {
  if (!Valid_Slot(slot) || length < 0 || length > kPipePayloadMax) return 0;
  uint8_t record[kPipeHeaderBytes + kPipePayloadMax];
  const int total = build_record(record, seq, address, port, payload, length);
  // Every writer takes the pipe lock, so the room seen is there for this
  // record.
  std::lock_guard<std::mutex> g(g_pipe_lock[slot]);
  const int fd = __atomic_load_n(&device_slots[slot].pipe_write, __ATOMIC_ACQUIRE);
  if (fd < 0) return 0;
  const int r = pipe_try_write(fd, record, total, kPipeBufferBytes);
  if (r == 0) return kPipeFull;
  return r == total ? 1 : 0;
}

namespace {
// Reads exactly n bytes: n, or the count that came before the end.
int read_full(int pipe, uint8_t* buf, int n) {
  int done = 0;
  while (done < n) {
    const int r = pipe_read(pipe, buf + done, n - done);
    if (r <= 0) break;
    done += r;
  }
  return done;
}
}  // namespace

int Read_Pipe_Message(int pipe, int32_t* seq, int32_t* address, uint32_t* port, uint8_t* payload) {
  uint8_t head[kPipeHeaderBytes];
  if (read_full(pipe, head, 2) != 2) return -1;
  const int l = get_le16(head);
  if (l > kPipeLengthMax) return -2;
  if (l < 10) return 0;
  // The rest of the record in one read (a writer puts a record in whole):
  // one system call less for every request a slot executes.
  static thread_local std::unique_ptr<uint8_t[]> rest(new uint8_t[kPipeLengthMax]);
  if (read_full(pipe, rest.get(), l) != l) return -3;
  memcpy(head + 2, rest.get(), 10);
  const int n = l - 10;
  memcpy(payload, rest.get() + 10, static_cast<size_t>(n));
  if (seq) *seq = static_cast<int32_t>(get_le32(head + 2));
  if (address) *address = static_cast<int32_t>(get_le32(head + 6));
  if (port) *port = get_le16(head + 10);
  return n;
}

int Open_Slot_Pipe(int slot) {
  if (!Valid_Slot(slot)) return 0;
  // A writer that finds the read end gone gets an error, not the signal
  // that would end the process.
  ignore_broken_pipe();
  int r = -1, w = -1;
  // Room for the longest record, which an empty pipe always takes whole.
  if (pipe_create(&r, &w, kPipeHeaderBytes + kPipePayloadMax) != 0) return 0;
  Slot_Queue_Reset(slot);
  std::lock_guard<std::mutex> g(g_pipe_lock[slot]);
  device_slots[slot].pipe_read = r;
  __atomic_store_n(&device_slots[slot].pipe_write, w, __ATOMIC_RELEASE);
  return 1;
}

void Close_Slot_Pipe(int slot) {
  if (!Valid_Slot(slot)) return;
  pipe_close(&device_slots[slot].pipe_read);
  std::lock_guard<std::mutex> g(g_pipe_lock[slot]);
  int fd = __atomic_exchange_n(&device_slots[slot].pipe_write, -1, __ATOMIC_ACQ_REL);
  pipe_close(&fd);
}
