#include "service.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "device_slots.h"
#include "engine_log.h"
#include "json_reader.h"
#include "net.h"
#include "numtext.h"
#include "random.h"
#include "sync.h"
#include "tcp_outbox.h"
#include "text.h"

int server_udp_socket = -1;
int server_tcp_socket = -1;

namespace {

constexpr int kListBudget = 50000;
constexpr int kTcpSendTimeoutMs = 1000;
constexpr int kStopWaitMs = 5000;
// Picks of a connection to close that its new requests may undo in a row
// before a new connection is turned away instead.
constexpr int kDropAttempts = 16;

std::atomic<bool> g_stop{false};
std::atomic<int> g_threads{0};

// Answers reach a TCP client through its outbox, which a writer thread of
// the connection drains: a slot thread never waits on a client, and a
// client that does not take its answers is dropped.
struct TCP_CONN {
  int sock = -1;
  int32_t id = 0;
  std::shared_ptr<TCP_OUTBOX> outbox;
  // When the client last sent a request (at first: connected), monotonic.
  std::atomic<uint64_t> last_request_us{0};
  // Whether the service took one of its requests (queued it, or answered a
  // list): a connection that never asked anything is closed first.
  std::atomic<bool> asked{false};
  bool dropped = false;  // closed to make room; under g_conn_lock
  // Held by the connection's thread while it hands a request on and marks
  // it asked: whoever holds it sees the connection between requests.
  std::mutex request_lock;
  ~TCP_CONN() { net_close(&sock); }
};

std::mutex g_conn_lock;
std::map<int32_t, std::shared_ptr<TCP_CONN>> g_conns;
int32_t g_next_id = 1;

std::shared_ptr<TCP_CONN> find_conn(int32_t id) {
  std::lock_guard<std::mutex> g(g_conn_lock);
  auto it = g_conns.find(id);
  return it == g_conns.end() ? nullptr : it->second;
}

void end_thread() { g_threads.fetch_sub(1); }

bool start_counted(void (*fn)(void*), void* arg) {
  g_threads.fetch_add(1);
  if (start_thread(fn, arg, 0)) return true;
  g_threads.fetch_sub(1);
  return false;
}

// The writer threads of the connections, counted like every service thread.
TCP_OUTBOX_HOST outbox_host() {
  TCP_OUTBOX_HOST h;
  h.start = [](void*, void (*fn)(void*), void* arg) { return start_counted(fn, arg); };
  h.stalled = [](void*, int sock) {
    if (debug_level > 1) printfc("TCP client %d does not take its answers\n", sock);
  };
  h.ended = [](void*) { end_thread(); };
  h.send_timeout_ms = kTcpSendTimeoutMs;
  return h;
}

void send_error_text(int32_t address, uint16_t port) {
  Send_Server_Reply("ERROR", 6, address, port);
}

void send_json_error(char* text, int32_t seq, int32_t address, uint16_t port) {
  format_text(text, kServerTextBuffer, "{\"type\":\"error\",\"seq\":%d}", seq);
  Send_Server_Reply(text, -1, address, port);
}

// A JSON key's value as an integer; false when the key is missing.
bool json_int(const char* text, const char* key, char* tag, int64_t* out) {
  if (!find_json_tag(text, key, tag, "1")) return false;
  read_leading_int64(tag, out);
  return true;
}

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int first_slot_of_kind(int kind) {
  for (int i = 0; i < kDeviceSlots; ++i) {
    if (Slot_Kind(i) == kind) return i;
  }
  return -1;
}

const char* kind_name(int kind) {
  if (kind == kKindRadio) return "RF";
  if (kind == kKindBle) return "BLE";
  if (Is_Usb_Kind(kind)) return "USB";
  return nullptr;
}

// Pending count and whether the requester waits on the slot, for log lines;
// the slot number as the request gave it.
void refusal_log(const char* fmt, int64_t number, int32_t address, uint16_t port) {
  if (debug_level <= 3) return;
  const int slot = number >= 0 && number < kDeviceSlots ? static_cast<int>(number) : -1;
  int pending = 0;
  const int waiting = Valid_Slot(slot) ? Is_Slot_Requester(slot, address, port) : 0;
  if (Valid_Slot(slot)) {
    lock();
    pending = device_slots[slot].pending;
    unlock();
  }
  printfc(fmt, clamp32(number), pending, waiting);
}

// Hex pairs to bytes, left to right; a last single digit is a byte by
// itself, a pair that is not hexadecimal gives 0.
int hex_to_bytes(const char* hex, uint8_t* out, int cap) {
  int n = 0;
  const size_t len = strlen(hex);
  for (size_t i = 0; i < len && n < cap; i += 2) {
    const int hi = hex_digit(static_cast<unsigned char>(hex[i]));
    if (i + 1 >= len) {
      out[n++] = static_cast<uint8_t>(hi < 0 ? 0 : hi);
      break;
    }
    const int lo = hex_digit(static_cast<unsigned char>(hex[i + 1]));
    out[n++] = static_cast<uint8_t>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
  }
  return n;
}

// (channel + 2) mod 3 + 37, with the remainder taken into 0..2 also for
// negative channels, so every channel lands on 37, 38 or 39. The channel is
// reduced first: adding 2 to the largest one would overflow.
int scan_channel(int64_t channel) {
  int64_t r = (channel % 3 + 2) % 3;
  if (r < 0) r += 3;
  return static_cast<int>(r) + 37;
}

}  // namespace

void Send_Server_Reply(const char* text, int length, int32_t address, uint16_t port) {
  if (address == 0) return;  // nobody: the connector's own requests
  if (length < 1) length = static_cast<int>(strlen(text)) + 1;
  if (debug_level > 2) {
    printfc("send to (%d,%d) %08x:%d %s\n", net_load_socket(&server_udp_socket), length,
            static_cast<uint32_t>(address), port, text);
  }
  if (port != 0) {
    net_sendto(net_load_socket(&server_udp_socket), text, length, static_cast<uint32_t>(address), port);
    return;
  }
  std::shared_ptr<TCP_CONN> c = find_conn(address);
  if (!c) return;  // that connection has ended: the answer reaches nobody
  // The answer and its line end go out in one piece: a line end sent after
  // it would wait for the peer's delayed acknowledgement of the first part
  // (unless the peer asks for quick ones), and cost a second segment.
  const char last = text[length - 1];
  const bool add_end = last != '\r' && last != '\n';
  static thread_local std::string line;
  if (add_end) {
    line.assign(text, static_cast<size_t>(length));
    line.append("\r\n", 2);
    text = line.data();
    length += 2;
  }
  if (!Tcp_Outbox_Put(c->outbox.get(), text, length)) {
    // A client whose answers pile up unread is dropped: the shutdown wakes
    // its connection thread, which ends the connection.
    if (debug_level > 1) printfc("TCP client %d does not take its answers\n", c->id);
    net_shutdown(c->sock);
  }
}

int Process_Server_JSON(char* text, int32_t address, uint16_t port) {
  static thread_local char tag[kJsonTagSize];
  if (debug_level > 3) printfc("got JSON cmd %s\n", text);
  int64_t v = -1;
  const int32_t seq = json_int(text, "seq", tag, &v) ? clamp32(v) : -1;
  int64_t dev = -1;
  const bool has_dev = json_int(text, "dev", tag, &dev);
  if (debug_level > 3) printfc("try with %d %d\n", seq, clamp32(dev));
  int slot = static_cast<int>(dev < -1 ? -1 : dev > kDeviceSlots ? kDeviceSlots : dev);
  if (has_dev && text_equal_nocase(tag, "BLE")) {
    const int b = first_slot_of_kind(kKindBle);
    slot = b >= 0 ? b : 0;
  } else if (!has_dev || dev < 0) {
    const int r = first_slot_of_kind(kKindRadio);
    slot = r >= 0 ? r : -1;
  }

  char type[kJsonTagSize];
  if (!find_json_tag(text, "type", type, "1")) {
    send_json_error(text, seq, address, port);
    return 0;
  }
  if (text_equal_nocase(type, "adapters")) {
    int n = format_text(text, kServerTextBuffer, "{\"type\":\"adapters_list\",\"seq\":%d,\"data\":[", seq);
    bool first = true;
    for (int i = 0; i < kDeviceSlots && n < kListBudget; ++i) {
      const char* name = kind_name(Slot_Kind(i));
      if (!name) continue;
      n += format_text(text + n, static_cast<size_t>(kServerTextBuffer - n), "%s{\"%d\":\"%s\"}",
                       first ? "" : ",", i, name);
      first = false;
    }
    format_text(text + n, static_cast<size_t>(kServerTextBuffer - n), "]}");
    Send_Server_Reply(text, -1, address, port);
    return 1;
  }

  const int kind = Slot_Kind(slot);
  if (!Valid_Slot(slot) || (kind != kKindRadio && kind != kKindBle) ||
      Is_Slot_Requester(slot, address, port)) {
    send_json_error(text, seq, address, port);
    return 0;
  }
  static thread_local uint8_t payload[kJsonTagSize + 16];
  int length = 0;
  if (text_equal_nocase(type, "req_data")) {
    if (!find_json_tag(text, "binary", tag, "1") || !tag[0]) {
      send_json_error(text, seq, address, port);
      return 0;
    }
    length = hex_to_bytes(tag, payload, kJsonTagSize);
    // The slot thread reads a binary exchange by its header: without a
    // whole header the request cannot be executed.
    if (payload[0] == 0 && length < kBinHeaderBytes) {
      send_json_error(text, seq, address, port);
      return 0;
    }
    if (debug_level > 3) printfc("got binary dev %d\n", slot);
  } else if (text_equal_nocase(type, "mml_req")) {
    payload[0] = '{';
    payload[1] = 'M';
    length = 2;
    if (find_json_tag(text, "txt", tag, "1")) {
      for (const char* p = tag; *p; ++p) payload[length++] = static_cast<uint8_t>(*p == '|' ? '\n' : *p);
    }
  } else if (text_equal_nocase(type, "scan")) {
    int64_t channel = qx5_rand();
    json_int(text, "channel", tag, &channel);
    int64_t timeout = 2000;
    json_int(text, "timeout", tag, &timeout);
    length = format_text(reinterpret_cast<char*>(payload), sizeof payload, "{SCAN %d %d",
                         scan_channel(channel), clamp32(timeout)) + 1;
  } else {
    send_json_error(text, seq, address, port);
    return 0;
  }
  if (Queue_Slot_Request(slot, seq, address, port, payload, length)) return 1;
  send_json_error(text, seq, address, port);
  return 0;
}

int Process_Server_MML(char* text, int32_t address, uint16_t port) {
  if (debug_level > 2) printfc("MML %08x:%d %s\n", static_cast<uint32_t>(address), port, text);
  if (text_equal_nocase(text, "LIST")) {
    int n = 0;
    for (int i = 0; i < kDeviceSlots && n < kListBudget; ++i) {
      const int kind = Slot_Kind(i);
      if (kind == kKindNone) continue;
      n += format_text(text + n, static_cast<size_t>(kServerTextBuffer - n), "%d %04x", i, kind) + 1;
    }
    n += format_text(text + n, static_cast<size_t>(kServerTextBuffer - n), "OK") + 1;
    Send_Server_Reply(text, n, address, port);
    return 1;
  }
  if (text[0] < '0' || text[0] > '9') {
    send_error_text(address, port);
    return 0;
  }
  // The slot number saturates instead of overflowing: any long number is
  // simply no slot.
  int64_t number = 0;
  read_leading_int64(text, &number);
  const int slot = number >= kDeviceSlots ? kDeviceSlots : static_cast<int>(number);
  const char* command = strchr(text, ' ');
  if (!command) return 0;
  while (static_cast<signed char>(*command) <= 0x20 && *command) ++command;
  if (!*command) return 0;
  for (char* p = text; *p; ++p) {
    if (*p == '|') *p = '\n';
  }
  const int length = static_cast<int>(strlen(command)) + 1;
  if (!Valid_Slot(slot) || Slot_Kind(slot) == kKindNone || Is_Slot_Requester(slot, address, port) ||
      !Queue_Slot_Request(slot, -1, address, port, reinterpret_cast<const uint8_t*>(command), length)) {
    refusal_log("Error %d : %d : %d\n", number, address, port);
    send_error_text(address, port);
    return 0;
  }
  return 1;
}

void Process_Server_Datagram(char* buf, int len, int32_t address, uint16_t port) {
  buf[len] = 0;
  if (debug_level > 4) printfc("got UDP <%s> %d\n", buf, len);
  if (buf[0] != 0) {
    if (text_equal_nocase(buf, "LIST") || (buf[0] >= '0' && buf[0] <= '9')) {
      Process_Server_MML(buf, address, port);
    } else if (buf[0] == '{') {
      Process_Server_JSON(buf, address, port);
    } else {
      send_error_text(address, port);
    }
    return;
  }
  // A binary datagram too short to name its slot is refused like one for an
  // empty slot.
  const int slot = len >= kBinHeaderBytes ? static_cast<uint8_t>(buf[2]) : kDeviceSlots;
  if (debug_level > 4) printfc("got binary dev %d\n", slot);
  if (!Valid_Slot(slot) || Slot_Kind(slot) == kKindNone || Is_Slot_Requester(slot, address, port) ||
      !Queue_Slot_Request(slot, -1, address, port, reinterpret_cast<const uint8_t*>(buf), len)) {
    refusal_log("error %d : %d : %d\n", slot, address, port);
    send_error_text(address, port);
  }
}

void Thread_QX5_Server_UDP(void*) {
  static char buf[kServerTextBuffer];
  const int sock = net_load_socket(&server_udp_socket);
  while (!g_stop.load()) {
    const int ready = net_wait_readable(sock, 1000);
    if (ready == 0) continue;
    if (ready < 0) break;
    uint32_t ip = 0;
    uint16_t port = 0;
    const int n = net_recvfrom_whole(sock, buf, kDatagramLimit, &ip, &port);
    if (g_stop.load()) break;
    if (n <= 0 || n >= kDatagramLimit) continue;
    Process_Server_Datagram(buf, n, static_cast<int32_t>(ip), port);
  }
  end_thread();
}

void Tcp_Line_Feed(TCP_LINE_READER* r, const uint8_t* data, int n, void (*on_line)(void* ctx, char* line),
                   void* ctx) {
  for (int i = 0; i < n; ++i) {
    const bool ends = static_cast<signed char>(data[i]) < 0x20;
    if (ends && r->len == 0) continue;
    if (!ends) r->line[r->len++] = static_cast<char>(data[i]);
    if (ends || r->len >= kTcpLineEnd) {
      r->line[r->len < kTcpLineCut ? r->len : kTcpLineCut] = 0;
      r->len = 0;
      on_line(ctx, r->line);
    }
  }
}

namespace {
struct ConnLine {
  TCP_CONN* conn;
};
void on_tcp_line(void* ctx, char* line) {
  TCP_CONN* conn = static_cast<ConnLine*>(ctx)->conn;
  std::lock_guard<std::mutex> g(conn->request_lock);
  conn->last_request_us.store(monotonic_us());
  const int32_t id = conn->id;
  if (debug_level > 1) printfc("got tcp str %s\n", line);
  // Marked before its answer can go out (a list is answered at once): a
  // client that has its answer has asked.
  const bool asked_before = conn->asked.exchange(true);
  const int taken = line[0] == '{' ? Process_Server_JSON(line, id, 0) : Process_Server_MML(line, id, 0);
  if (!taken && !asked_before) conn->asked.store(false);
}
}  // namespace

void Thread_QX5_Server_TCP_in(void* arg) {
  std::shared_ptr<TCP_CONN> conn = find_conn(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg)));
  if (conn) {
    printfc("Start TCP thread %d\n", conn->id);
    auto reader = std::make_unique<TCP_LINE_READER>();
    ConnLine cl{conn.get()};
    uint8_t buf[4096];
    bool peer_closed = false;
    while (!g_stop.load()) {
      const int n = net_recv(conn->sock, buf, sizeof buf);
      if (n <= 0) {
        peer_closed = n == 0;
        break;
      }
      Tcp_Line_Feed(reader.get(), buf, n, on_tcp_line, &cl);
    }
    if (debug_level > 0) printfc("Close TCP thread %d\n", conn->id);
    {
      std::lock_guard<std::mutex> g(g_conn_lock);
      g_conns.erase(conn->id);
    }
    // A client that closed its side still gets the answers already queued
    // for it (a dropped one has its socket shut down, so nothing waits).
    Close_Tcp_Outbox(conn->outbox.get(), peer_closed && !g_stop.load());
    net_shutdown(conn->sock);
  }
  // The socket closes with the last hold of the connection, most often this
  // one: that comes before the thread counts itself off, so a stopped
  // service leaves no connection of its own open behind it.
  conn.reset();
  end_thread();
}

namespace {

// Room made at the bound: at most kTcpRoomBurst at once, then one every
// kRoomStepUs (the time the next one is due in a steady run, monotonic).
constexpr uint64_t kRoomStepUs = 1000000 / kTcpRoomPerSecond;
struct ROOM_BUDGET {
  uint64_t due_us = 0;
};
// How long until room may be made again; 0 now.
uint64_t room_wait_us(const ROOM_BUDGET& b, uint64_t now) {
  const uint64_t slack = static_cast<uint64_t>(kTcpRoomBurst - 1) * kRoomStepUs;
  return b.due_us > now + slack ? b.due_us - now - slack : 0;
}
void take_room(ROOM_BUDGET* b, uint64_t now) { b->due_us = (b->due_us > now ? b->due_us : now) + kRoomStepUs; }

int open_tcp_connections() {
  std::lock_guard<std::mutex> g(g_conn_lock);
  int open = 0;
  for (auto& [id, c] : g_conns) open += c->dropped ? 0 : 1;
  return open;
}

// The lines of closings and refusals at the bound: the first of a run
// whole, the rest as counts at most once a second.
struct ROOM_LOG {
  LOG_BOUND closed;
  LOG_BOUND refused;
};
void room_log_lines(int32_t closed, int32_t refused) {
  if (closed > 1) printfc("Too many TCP connections (%d): %d more closed\n", kTcpConnectionsMax, closed);
  if (refused > 1) printfc("Too many TCP connections (%d): %d more refused\n", kTcpConnectionsMax, refused);
}
void room_log(ROOM_LOG* l, int dropped) {
  const int64_t now = static_cast<int64_t>(microtime());
  if (dropped > 0) {
    const int32_t n = Log_Bound_Count(&l->closed, now);
    if (n == 1) printfc("Too many TCP connections (%d), closing the one idle longest\n", kTcpConnectionsMax);
    room_log_lines(n, 0);
  } else if (dropped < 0) {
    const int32_t n = Log_Bound_Count(&l->refused, now);
    if (n == 1) printfc("Too many TCP connections (%d), all waiting for answers: new one refused\n", kTcpConnectionsMax);
    room_log_lines(0, n);
  }
  room_log_lines(Log_Bound_Due(&l->closed, now), Log_Bound_Due(&l->refused, now));
}

}  // namespace

void Thread_QX5_Server_TCP(void*) {
  const int sock = net_load_socket(&server_tcp_socket);
  ROOM_BUDGET budget;
  ROOM_LOG log;
  while (!g_stop.load()) {
    if (debug_level > 1) printfc("Wait for accept TCP (%d)\n", sock);
    int ready = 0;
    while (!g_stop.load() && (ready = net_wait_readable(sock, 1000)) == 0) room_log(&log, 0);
    if (ready < 0 || g_stop.load()) break;
    // Every connection costs two threads and their buffers, so their number
    // is bounded. At the bound a new one takes the place of one that waits
    // for nothing (net_accept): closing new ones instead would let any
    // local process that holds idle connections lock every other client
    // out, the processing instances included. A process that reopens what
    // is closed would then turn that into a cycle as fast as the machine
    // goes, closing every connection that pauses for a moment: so room is
    // made at a bounded rate, and a new connection that finds none left
    // waits in the listen queue, unaccepted, until it is.
    for (;;) {
      const uint64_t wait = open_tcp_connections() >= kTcpConnectionsMax ? room_wait_us(budget, monotonic_us()) : 0;
      if (wait == 0 || g_stop.load()) break;
      sleep_ms(static_cast<int>(wait / 1000 < 100 ? wait / 1000 + 1 : 100));
    }
    if (g_stop.load()) break;
    int c = net_accept(sock, nullptr, nullptr);
    if (c < 0) {
      if (debug_level > 1) printfc("can't accept conn\n");
      sleep_ms(10);
      continue;
    }
    const int dropped = Drop_Idlest_Tcp_Connection(kTcpConnectionsMax);
    if (dropped != 0) take_room(&budget, monotonic_us());
    room_log(&log, dropped);
    if (dropped < 0) {
      net_close(&c);  // every open connection waits for an answer
      continue;
    }
    auto conn = std::make_shared<TCP_CONN>();
    conn->sock = c;
    conn->last_request_us.store(monotonic_us());
    conn->outbox = Open_Tcp_Outbox(outbox_host(), c);
    if (!conn->outbox) continue;  // the connection closes with conn
    {
      std::lock_guard<std::mutex> g(g_conn_lock);
      conn->id = g_next_id;
      // Ids stay positive and skip 0 (nobody); 2^31 connections pass before
      // one would come round again.
      g_next_id = g_next_id == INT32_MAX ? 1 : g_next_id + 1;
      g_conns[conn->id] = conn;
    }
    if (!start_counted(Thread_QX5_Server_TCP_in, reinterpret_cast<void*>(static_cast<intptr_t>(conn->id)))) {
      {
        std::lock_guard<std::mutex> g(g_conn_lock);
        g_conns.erase(conn->id);
      }
      Close_Tcp_Outbox(conn->outbox.get());
    }
  }
  end_thread();
}

bool Tcp_Connection_Live(int32_t id) { return find_conn(id) != nullptr; }

int Drop_Idlest_Tcp_Connection(int cap) {
  for (int attempt = 0; attempt < kDropAttempts; ++attempt) {
    // Taken before the connections' lock: crt_mutex is never held with it.
    const std::vector<int32_t> busy = Tcp_Requesters_Under_Way();
    std::shared_ptr<TCP_CONN> pick;
    bool pick_asked = false;
    uint64_t pick_last = 0;
    {
      std::lock_guard<std::mutex> g(g_conn_lock);
      int open = 0;
      for (auto& [id, c] : g_conns) {
        if (c->dropped) continue;  // on its way out
        ++open;
        // A request queued or under way keeps its connection: closing it
        // would lose the answer, and leave the request to fill the slot's
        // queue.
        if (std::binary_search(busy.begin(), busy.end(), id)) continue;
        const bool asked = c->asked.load();
        const uint64_t last = c->last_request_us.load();
        if (!pick || (!asked && pick_asked) || (asked == pick_asked && last < pick_last)) {
          pick = c;
          pick_asked = asked;
          pick_last = last;
        }
      }
      if (open < cap) return 0;
      if (!pick) return -1;
    }
    // The list was taken before the pick: a request the pick handed on
    // meanwhile would be lost with it. Between its requests (its lock held)
    // it is judged again, and picked again when it asked since.
    std::lock_guard<std::mutex> r(pick->request_lock);
    const std::vector<int32_t> now_busy = Tcp_Requesters_Under_Way();
    if (std::binary_search(now_busy.begin(), now_busy.end(), pick->id) || pick->asked.load() != pick_asked ||
        pick->last_request_us.load() != pick_last) {
      continue;
    }
    {
      std::lock_guard<std::mutex> g(g_conn_lock);
      if (pick->dropped) continue;
      pick->dropped = true;
    }
    // Its thread sees the end of the stream and closes it.
    net_shutdown(pick->sock);
    return 1;
  }
  return -1;
}

int Create_Server_Socket(int* sock, int type, uint32_t ip, int port, int* error) {
  *sock = net_socket(type);
  if (*sock < 0) {
    const int e = net_last_error();
    if (error) *error = e;
    return e;
  }
  // Reuse only for the TCP listener (a restarted connector binds while old
  // connections linger): a UDP port shared by reuse could be bound beside
  // ours by any program of any user, which would then read the requests.
  if (port != 0 && type == kSockTcp) net_set_reuse(*sock);
  if (net_bind(*sock, ip, port) != 0) {
    if (error) *error = net_last_error();
    net_close(sock);
    return -1;
  }
  return 0;
}

int Start_Connector_Service(uint32_t ip, int port, const char* address_text) {
  g_stop = false;
  // Failures go to standard error at every log level: the program ends on
  // them, and its standard output may go nowhere (the tray without /debug).
  char where[32];
  net_ipv4_text(ip, where, sizeof where);
  int error = 0;
  int r = Create_Server_Socket(&server_udp_socket, kSockUdp, ip, port, &error);
  if (r != 0) {
    print_c(stderr, "can't bind in UDP sock (%d) on %s:%d: %s\n", r, where, port, strerror(error));
    print_c(stderr, "Can't open UDP socket\n");
    return -1;
  }
  if (address_text) printfc("bind UDP sock %s : %d (%d)\n", address_text, port, 0);
  // Broadcast datagrams reach a UDP socket here without any option; this
  // one lets the socket answer to a broadcast address too.
  net_set_broadcast(server_udp_socket, 1);
  r = Create_Server_Socket(&server_tcp_socket, kSockTcp, ip, port, &error);
  if (r != 0) {
    print_c(stderr, "can't bind in TCP sock (%d) on %s:%d: %s\n", r, where, port, strerror(error));
    net_close(&server_udp_socket);
    print_c(stderr, "Can't open TCP socket\n");
    return -1;
  }
  // Listening before the accept thread runs: a client may connect as soon
  // as the service is said to be up.
  if (net_listen(server_tcp_socket, 32) != 0) {
    print_c(stderr, "Can't listen socket on %s:%d: %s\n", where, port, strerror(net_last_error()));
    net_close(&server_udp_socket);
    net_close(&server_tcp_socket);
    return kServiceListenFailed;
  }
  start_counted(Thread_QX5_Server_UDP, nullptr);
  start_counted(Thread_QX5_Server_TCP, nullptr);
  return 0;
}

void Stop_Connector_Service() {
  g_stop = true;
  net_shutdown(server_udp_socket);
  net_shutdown(server_tcp_socket);
  {
    std::lock_guard<std::mutex> g(g_conn_lock);
    for (auto& [id, c] : g_conns) net_shutdown(c->sock);
  }
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(kStopWaitMs) * 1000;
  while (g_threads.load() > 0 && monotonic_us() < end) real_sleep_ms(1);
  net_close(&server_udp_socket);
  net_close(&server_tcp_socket);
}
