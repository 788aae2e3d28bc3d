// Link mode 0: the glove's radio through the connector's dongles, one TCP
// connection per configured connector link.
#include "radio_link.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "calibration.h"
#include "client_service.h"
#include "clock.h"
#include "command_sequencer.h"
#include "engine_log.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "json_reader.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "numtext.h"
#include "process.h"
#include "random.h"
#include "run.h"
#include "text.h"

namespace {

using Guard = std::lock_guard<RecursiveLock>;

constexpr int kConnectTimeoutMs = 1000;
// The host thread takes a link only when it is free: a link a client's
// forwarded request holds sits the cycle out.
constexpr int kNoWait = 0;
constexpr int kScanChannelFirst = 37;
constexpr int kScanChannelLast = 39;
constexpr int kScanTimeMs = 2000;
constexpr int kScanAnswerMs = 3000;
constexpr int kAttachAnswerMs = 500;
constexpr int kConnectAnswerMs = 25000;
constexpr int64_t kTrySpacingUs = 2000000;
constexpr int64_t kSignalFreshUs = 50000;
constexpr int kScanItemsMax = 1000;
constexpr int kScanItemMax = 256;
constexpr int kOkSearchMax = 256;
constexpr int kWaitStepMs = 2;
// The longest single wait of a line read, so a thread polls its clock.
constexpr int kLineWaitStepMs = 10;
constexpr int64_t kClientActiveSeconds = 60;
// Room of a request line: the connector's line limit and its line end.
constexpr int kRequestMax = kConnectorLineMax + 2;
// Bytes of a command frame the connector can take in one line.
constexpr int kFrameBytesMax = (kConnectorLineMax - 100) / 2;

// A link's lock for this scope, taken within a deadline (real time: a test
// may run the settable clock). owns_lock() says whether it was had. The wait
// polls: the locks with a time-out of the C library are not seen by the
// thread checker.
using Link_Lock = std::unique_lock<std::mutex>;
Link_Lock lock_link(SERVER_LINK& l, int wait_ms) {
  Link_Lock g(l.lock, std::defer_lock);
  if (g.try_lock() || wait_ms <= 0) return g;
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(wait_ms) * 1000;
  while (monotonic_us() < end) {
    real_sleep_ms(1);
    if (g.try_lock()) break;
  }
  return g;
}

// The link's connection, its buffers and its partial line go together.
void close_link(SERVER_LINK& l) {
  net_close(&l.socket);
  l.stream_len = 0;
  l.stream_pos = 0;
  l.line_len = 0;
}

int next_scan_channel(INSTANCE_DATA* inst) {
  int ch = inst->scan_channel + 1;
  if (ch > kScanChannelLast || ch < kScanChannelFirst) ch = kScanChannelFirst;
  inst->scan_channel = ch;
  return ch;
}

int next_request_link(INSTANCE_DATA* inst) {
  const int n = Link_Count(inst);
  if (n == 0) return -1;
  int i = inst->request_rotation;
  if (i < 0 || i >= n) i = 0;
  inst->request_rotation = i + 1 >= n ? 0 : i + 1;
  return i;
}

// Empties the link's stream and discards every byte already received, the
// partial line with it: the next line read is the answer to what follows.
void drain_link(INSTANCE_DATA* inst, int i) {
  SERVER_LINK& l = inst->links[i];
  l.stream_len = 0;
  l.stream_pos = 0;
  l.line_len = 0;
  while (Read_Link_Byte(inst, i) >= 0) {
  }
  l.stream_len = 0;
  l.stream_pos = 0;
}

// The "type" of the connector's answer to a request of type request: a
// scan gives "answer", "adapters" "adapters_list", "mml_req" "mml_resp";
// empty for a request whose answer is not known here.
const char* answer_type_of(const char* request) {
  char type[32];
  type[0] = 0;
  x_json(request, "\"type\"", type, sizeof type - 1);
  if (text_equal_nocase(type, "scan")) return "answer";
  if (text_equal_nocase(type, "adapters")) return "adapters_list";
  if (text_equal_nocase(type, "mml_req")) return "mml_resp";
  return "";
}

// One answer line to the request within timeout_ms: a line of its answer
// type or the connector's "error" (any line but a late frame answer when the
// type is not known). Lines that a timed-out earlier request left on the
// connection (late frame answers, a late scan or "mml_resp") are passed over.
int get_answer_line(INSTANCE_DATA* inst, int i, const char* request, char* out, int cap, int timeout_ms) {
  const char* want = answer_type_of(request);
  const uint64_t deadline = microtime() + static_cast<uint64_t>(timeout_ms) * 1000;
  for (;;) {
    const uint64_t now = microtime();
    const int left = now > deadline ? 0 : static_cast<int>((deadline - now) / 1000);
    const int n = Get_Link_Line(inst, i, out, cap, left);
    if (n <= 0) return n;
    char type[32];
    type[0] = 0;
    x_json(out, "\"type\"", type, sizeof type - 1);
    const bool taken = want[0] != 0 ? strcmp(type, want) == 0 || strcmp(type, "error") == 0
                                    : strcmp(type, "send_data") != 0;
    if (taken) return n;
    print_debug(inst, 8, "late answer skipped: %.60s\n", out);
    if (microtime() > deadline) return 0;
  }
}

uint8_t xor_bytes(const uint8_t* p, int n) {
  uint8_t x = 0;
  for (int k = 0; k < n; ++k) x ^= p[k];
  return x;
}

// The "req_data" line for a frame of body bytes (header included).
bool build_data_request(char* out, size_t cap, int slot, int seq, const uint8_t* body, int len) {
  int pos = format_text(out, cap, "{\"type\":\"req_data\",\"dev\":%d,\"seq\":%d,\"binary\":\"", slot, seq);
  if (pos < 0) return false;
  static const char kHex[] = "0123456789abcdef";
  for (int k = 0; k < len; ++k) {
    if (static_cast<size_t>(pos) + 2 >= cap) return false;
    out[pos++] = kHex[body[k] >> 4];
    out[pos++] = kHex[body[k] & 15];
  }
  out[pos] = 0;
  return format_fits(out + pos, cap - static_cast<size_t>(pos), "\"}");
}

// A value of up to cap - 1 characters behind a quoted key of text.
void read_key(const char* text, const char* key, char* out, int cap) {
  out[0] = 0;
  x_json(text, key, out, cap - 1);
}

// Splits the inside of the scan answer's "data" array into its objects; fn
// gets each one (cut to kScanItemMax characters) until it returns false.
template <class Fn>
void for_each_item(const char* data, Fn fn) {
  const char* p = data;
  for (int count = 0; count < kScanItemsMax; ++count) {
    const char* open = strchr(p, '{');
    if (!open) return;
    const char* close = strchr(open, '}');
    const size_t len = close ? static_cast<size_t>(close - open + 1) : strlen(open);
    char item[kScanItemMax + 1];
    copy_text_n(item, sizeof item, open, len);
    fn(item);
    if (!close) return;
    p = close + 1;
  }
}

// "aa:bb:cc:dd:ee:ff" into six bytes in text order.
bool parse_address(const char* text, uint8_t out[6]) {
  for (int k = 0; k < 6; ++k) {
    const int hi = hex_digit(static_cast<unsigned char>(text[0]));
    const int lo = hi < 0 ? -1 : hex_digit(static_cast<unsigned char>(text[1]));
    if (lo < 0) return false;
    out[k] = static_cast<uint8_t>(hi * 16 + lo);
    text += 2;
    if (k < 5 && *text++ != ':') return false;
  }
  return true;
}

constexpr char kConnectVerb[] = "CONNECT";
constexpr char kAttachVerb[] = "ATTACH";

// What a "CONNECT" or "ATTACH" through one link needs, read under proc_mutex.
struct ATTACH_REQUEST {
  char text[400] = {};
  bool addressed = false;
  bool safe = false;
};

ATTACH_REQUEST attach_request(INSTANCE_DATA* inst, int slot, const char* verb) {
  ATTACH_REQUEST r;
  Guard g(proc_mutex);
  // A client's "connect" empties the address text, but the glove found last
  // keeps the instance: both verbs name it by the address bytes, which stay
  // (another person's glove of the same hand may be in range).
  char address[sizeof inst->mac_text];
  copy_text(address, sizeof address, inst->mac_text);
  if (address[0] == 0 && Glove_Address_Known(inst)) Glove_Address_Text(inst->mac, address, sizeof address);
  r.addressed = address[0] != 0;
  r.safe = Radio_Setting_Safe(inst->set_rf) && Radio_Setting_Safe(inst->set_ch) &&
           Radio_Setting_Safe(inst->set_tm) && Radio_Setting_Safe(address);
  if (!r.safe || !r.addressed) return r;
  r.safe = format_fits(r.text, sizeof r.text,
                       "{\"type\":\"mml_req\",\"dev\":\"%d\",\"txt\":\"%s|%s|%s|%s %s\"}", slot,
                       inst->set_rf, inst->set_ch, inst->set_tm, verb, address);
  return r;
}

bool glove_address_known(INSTANCE_DATA* inst) {
  Guard g(proc_mutex);
  return Glove_Address_Known(inst);
}

void log_unsafe_settings(INSTANCE_DATA* inst) {
  print_debug(inst, -1,
              "radio setting lines refused: \"|\", quotes, backslashes and control characters "
              "cannot go to the dongle\n");
}

// Sends the radio setting lines and "verb address" as an "mml_req" on link
// i and reads its answer line into answer (kMmlAnswerCap bytes): its length;
// 0 when none came, -1 when nothing was sent (no address, unsafe settings,
// a busy link).
int attach_exchange(INSTANCE_DATA* inst, int i, const char* verb, char* answer, int timeout_ms) {
  answer[0] = 0;
  SERVER_LINK& l = inst->links[i];
  const ATTACH_REQUEST req = attach_request(inst, l.slot, verb);
  if (!req.addressed) return -1;
  if (!req.safe) {
    log_unsafe_settings(inst);
    return -1;
  }
  Link_Lock g = lock_link(l, kNoWait);
  if (!g.owns_lock()) return -1;
  // Only an attempt that goes out is logged: a link a client holds is
  // passed over every cycle.
  print_debug(inst, 2, "Try %s glove, %d\n", strcmp(verb, kAttachVerb) == 0 ? "attach" : "connect", i);
  drain_link(inst, i);
  Send_Link_Line(inst, i, req.text);
  return get_answer_line(inst, i, req.text, answer, kMmlAnswerCap, timeout_ms);
}

}  // namespace

// ---- shared with the USB link ---------------------------------------------

int Link_Count(const INSTANCE_DATA* inst) {
  const int n = inst->link_count;
  return n < 0 ? 0 : (n > kMaxLinks ? kMaxLinks : n);
}

void Pause_Link(INSTANCE_DATA* inst, int ms) {
  constexpr int kStep = 20;
  while (ms > 0 && !Instance_Stop_Requested(inst)) {
    const int s = ms < kStep ? ms : kStep;
    sleep_ms(s);
    ms -= s;
  }
}

bool Glove_Address_Known(const INSTANCE_DATA* inst) {
  for (const uint8_t b : inst->mac) {
    if (b != 0) return true;
  }
  return false;
}

void Glove_Address_Text(const uint8_t mac[6], char* out, size_t cap) {
  format_text(out, cap, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void Set_Glove_Address(INSTANCE_DATA* inst, const uint8_t mac[6]) {
  memcpy(inst->mac, mac, 6);
  const uint8_t* m = inst->mac;
  Glove_Address_Text(m, inst->mac_text, sizeof inst->mac_text);
  format_text(inst->mac_typed, sizeof inst->mac_typed, "%02x:%02x:%02x:%02x:%02x:%02x", m[5], m[4], m[3], m[2],
              m[1], m[0]);
}

// ---- decisions ----------------------------------------------------------

int Choose_Best_Link(const LINK_CHOICE* links, int count, int64_t now, int32_t req_seq) {
  int active[kMaxLinks];
  int n = 0;
  int best = -1;
  for (int k = 0; k < count && k < kMaxLinks; ++k) {
    if (links[k].state != 2) continue;
    active[n++] = k;
    if (links[k].h_rssi == 0 || now - links[k].last_data_time >= kSignalFreshUs) continue;
    if (best < 0 || links[k].h_rssi > links[best].h_rssi) best = k;
  }
  if (n == 0) return -1;
  if (best >= 0) return best;
  const int64_t seq = req_seq < 0 ? -static_cast<int64_t>(req_seq) : req_seq;
  return active[seq % n];
}

int Adapt_RF_Timeout(int timeout_ms, int rtt_ms) {
  int next;
  if (rtt_ms >= 0) {
    int target = rtt_ms < 10 ? rtt_ms + 4 : rtt_ms + rtt_ms / 2;
    if (target < kRfTimeoutMin) target = kRfTimeoutMin;
    next = timeout_ms - 1 > target ? timeout_ms - 1 : target;
  } else {
    next = timeout_ms + 1;
  }
  return next > kRfTimeoutMax ? kRfTimeoutMax : next;
}

bool Read_Link_Status(const uint8_t* frame, int len, LINK_STATUS* st) {
  *st = LINK_STATUS{};
  if (len < 8 || frame[0] != len - 1 || xor_bytes(frame + 1, len - 1) != 0) return false;
  int pos = 8;
  while (pos + 2 <= len) {
    const int rl = frame[pos];
    const int tag = frame[pos + 1];
    const uint8_t* d = frame + pos + 2;
    if (pos + 2 + rl > len) break;
    if (rl == 8 && tag == 9) {
      st->found |= 1;
      st->data_flag = d[5];
      st->h_rssi = static_cast<int8_t>(d[6]);
      st->h_gain = static_cast<int8_t>(d[7]);
    } else if (rl == 2 && tag == 8) {
      st->found |= 2;
      st->g_rssi = static_cast<int8_t>(d[0]);
      st->g_gain = static_cast<int8_t>(d[1]);
    }
    pos += 2 + rl;
  }
  return true;
}

int Check_Answer_Frame(const uint8_t* frame, int len, const uint8_t mac[6]) {
  // The length byte must describe exactly the decoded bytes, and the frame
  // must hold the address, the unread byte and the check byte.
  if (len < 9 || frame[0] != len - 1) return -1;
  for (int k = 0; k < 6; ++k) {
    if (frame[1 + k] != mac[5 - k]) return -1;
  }
  if (xor_bytes(frame + 1, len - 1) != 0) return -1;
  return 8;
}

bool Pick_Scanned_Glove(const char* answer, int hand_kind, char* src, size_t cap, int32_t* rssi,
                        int32_t* battery) {
  char type[64];
  read_key(answer, "\"type\"", type, sizeof type);
  if (strcmp(type, "answer") != 0) return false;
  std::unique_ptr<char[]> data(new char[kScanAnswerCap + 1]);
  data[0] = 0;
  if (x_json(answer, "\"data\"", data.get(), kScanAnswerCap) == 0) return false;
  const char* want = hand_kind == 1 ? "L" : hand_kind == 2 ? "R" : hand_kind == kHandKindManga ? "M" : "";
  int32_t best = -1000;
  bool found = false;
  for_each_item(data.get(), [&](const char* item) {
    char s[kScanItemMax], r[32], t[16], f[16], b[32];
    read_key(item, "\"src\"", s, sizeof s);
    if (s[0] == 0) return;
    read_key(item, "\"flags\"", f, sizeof f);
    if (strcmp(f, "42") == 0) return;
    read_key(item, "\"rssi\"", r, sizeof r);
    read_key(item, "\"type\"", t, sizeof t);
    read_key(item, "\"battery\"", b, sizeof b);
    int32_t v = 0;
    read_leading_int(r, &v);
    if (v < best || want[0] == 0 || !text_equal_nocase(t, want)) return;
    upper_ascii(s);
    copy_text(src, cap, s);
    int32_t bat = 0;
    read_leading_int(b, &bat);
    *battery = bat;
    *rssi = v;
    best = v;
    found = true;
  });
  return found;
}

bool Mml_Answer_Ok(const char* line) {
  char type[64];
  read_key(line, "\"type\"", type, sizeof type);
  if (strcmp(type, "mml_resp") != 0) return false;
  char txt[kOkSearchMax + 1];
  read_key(line, "\"txt\"", txt, sizeof txt);
  const size_t n = strlen(txt);
  return n >= 3 && strcmp(txt + n - 3, "|OK") == 0;
}

bool Radio_Setting_Safe(const char* line) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p; ++p) {
    if (*p == '|' || json_unsafe_char(*p)) return false;
  }
  return true;
}

bool Link_Line_Forwardable(const char* text) {
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p, ++n) {
    if (*p < 0x20 || *p > 0x7E || n >= static_cast<size_t>(kConnectorLineMax)) return false;
  }
  return n > 0;
}

int Decode_Link_Hex(const char* text, uint8_t* out, int cap) {
  int n = 0;
  for (const char* p = text; *p && n < cap; p += 2) {
    const int hi = hex_digit(static_cast<unsigned char>(p[0]));
    if (p[1] == 0) {
      out[n++] = static_cast<uint8_t>(hi < 0 ? 0 : hi);
      break;
    }
    const int lo = hex_digit(static_cast<unsigned char>(p[1]));
    out[n++] = hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi * 16 + lo);
  }
  return n;
}

// ---- the connection -----------------------------------------------------

void Link_Address(INSTANCE_DATA* inst, int i, uint32_t* ip, int* port) {
  Guard g(proc_mutex);
  *ip = inst->links[i].ip;
  *port = inst->links[i].port;
}

void Connect_Link(INSTANCE_DATA* inst, int i) {
  SERVER_LINK& l = inst->links[i];
  if (net_load_socket(&l.socket) != kInvalidSocket) return;
  uint32_t ip;
  int port;
  Link_Address(inst, i, &ip, &port);
  Link_Lock g = lock_link(l, kNoWait);
  if (!g.owns_lock() || l.socket != kInvalidSocket) return;
  const int64_t now = static_cast<int64_t>(microtime());
  if (l.connecting == kInvalidSocket) {
    if (now < l.next_connect_time) return;
    l.next_connect_time = now + kConnectSpacingUs;
    int s = net_socket(kSockTcp);
    if (s == kInvalidSocket) return;
    if (net_bind(s, 0, 0) != 0 || net_connect_start(s, ip, port) < 0) {
      print_debug(inst, 2, "link %d: no connection to the connector\n", i);
      net_close(&s);
      g.unlock();
      Note_Connector_Answer(inst, i, false);
      return;
    }
    l.connecting = s;
    l.connect_deadline = now + static_cast<int64_t>(kConnectTimeoutMs) * 1000;
  }
  const int r = net_connect_done(l.connecting, 0);
  if (r == 1 && now <= l.connect_deadline) return;
  if (r != 0) {
    print_debug(inst, 2, "link %d: no connection to the connector\n", i);
    net_close(&l.connecting);
    g.unlock();
    Note_Connector_Answer(inst, i, false);
    return;
  }
  int s = l.connecting;
  l.connecting = kInvalidSocket;
  net_set_request_stream(s);
  l.stream_len = 0;
  l.stream_pos = 0;
  l.line_len = 0;
  __atomic_store_n(&l.socket, s, __ATOMIC_RELEASE);
  g.unlock();
  Note_Connector_Answer(inst, i, true);
  // Made again while it carried the glove (a connector that restarted, say,
  // within the glove's time-out): the glove's counters and sums ran on
  // meanwhile, so its next records are no steps from the ones before. A
  // link that did not carry it changes nothing of the glove's records.
  // proc_mutex comes before the link's lock.
  Guard pg(proc_mutex);
  bool carried;
  {
    Udp_Guard udp;
    carried = l.last_data_time != 0;
  }
  if (carried) Forget_Frame_References(inst);
}

void Note_Connector_Answer(INSTANCE_DATA* inst, int i, bool answers) {
  SERVER_LINK& l = inst->links[i];
  const int64_t now = static_cast<int64_t>(microtime());
  if (answers) {
    l.silent_since = 0;
  } else if (l.silent_since == 0) {
    l.silent_since = now;
  }
  // A connector counts as silent once it has not answered for a while: a
  // restart, or one answer missed on a loaded machine, says nothing.
  const bool silent = l.silent_since != 0 && now - l.silent_since >= kConnectorSilentUs;
  if (silent == (l.silent_said != 0) || (!silent && answers == false)) return;
  l.silent_said = silent ? 1 : 0;
  uint32_t ip;
  int port;
  Link_Address(inst, i, &ip, &port);
  // Links to the same connector speak once for it.
  const int n = Link_Count(inst);
  for (int k = 0; k < n; ++k) {
    if (k == i) continue;
    uint32_t kip;
    int kport;
    Link_Address(inst, k, &kip, &kport);
    if (kip == ip && kport == port && inst->links[k].silent_said == l.silent_said) return;
  }
  char text[16];
  net_ipv4_text(ip, text, sizeof text);
  print_debug(inst, 0, silent ? "the connector at %s:%d does not answer\n" : "the connector at %s:%d answers again\n",
              text, port);
}

void Close_Link_Sockets(INSTANCE_DATA* inst, int i, int wait_ms) {
  SERVER_LINK& l = inst->links[i];
  Link_Lock g = lock_link(l, wait_ms);
  if (!g.owns_lock()) {
    // A thread still uses the link: its socket is shut down under it, so it
    // wakes and fails, but its number is not handed to another socket.
    const int s = net_load_socket(&l.socket);
    if (s != kInvalidSocket) net_shutdown(s);
    print_debug(inst, -1, "link %d still in use: its connection is shut down, not closed\n", i);
    // A connect under way and the command socket are the link loop's alone,
    // and it has ended: a client thread that still holds the link uses only
    // the connection. Each is taken atomically, so it closes once.
    net_close(&l.connecting);
    net_close(&l.command_socket);
    return;
  }
  close_link(l);
  net_close(&l.connecting);
  net_close(&l.command_socket);
}

int Read_Link_Byte(INSTANCE_DATA* inst, int i) {
  SERVER_LINK& l = inst->links[i];
  if (l.stream_pos < l.stream_len) return l.stream[l.stream_pos++];
  if (l.socket == kInvalidSocket) return -1;
  // One receive that does not wait, rather than a poll before it: this runs
  // for every answer of every frame.
  const int n = net_recv_now(l.socket, l.stream, kLinkBuffer);
  if (n == kNetNothingYet) return -1;
  if (n < 0) {
    close_link(l);
    return -2;
  }
  if (n == 0) {
    close_link(l);
    return -3;
  }
  // A connector that answers a line in two sends: acknowledged at once, the
  // second does not wait for our delayed acknowledgement.
  net_set_quickack(l.socket);
  l.stream_len = n;
  l.stream_pos = 1;
  return l.stream[0];
}

int Wait_Links(INSTANCE_DATA* inst, const uint8_t mark[kMaxLinks], int timeout_ms) {
  int socks[kMaxLinks];
  const int n = Link_Count(inst);
  int open = 0;
  for (int k = 0; k < kMaxLinks; ++k) {
    socks[k] = k < n && mark[k] ? inst->links[k].socket : kInvalidSocket;
    // Bytes already in a stream count as waiting.
    if (socks[k] != kInvalidSocket && inst->links[k].stream_pos < inst->links[k].stream_len) return 1;
    // The same socket twice waits once.
    for (int j = 0; j < k; ++j) {
      if (socks[j] == socks[k]) socks[k] = kInvalidSocket;
    }
    if (socks[k] != kInvalidSocket) ++open;
  }
  if (open == 0) return 0;
  const int r = net_wait_readable_any(socks, kMaxLinks, timeout_ms, nullptr);
  return r < 0 ? 0 : r;
}

void Send_Link_Line(INSTANCE_DATA* inst, int i, const char* text) {
  SERVER_LINK& l = inst->links[i];
  print_debug(inst, 8, "send %s\n", text);
  const size_t n = strlen(text);
  if (n == 0 || l.socket == kInvalidSocket) return;
  char buf[kRequestMax + 1];
  if (n >= sizeof buf - 1) return;
  memcpy(buf, text, n);
  size_t len = n;
  const unsigned char last = static_cast<unsigned char>(text[n - 1]);
  if (last > 0x20 && last < 0x80) buf[len++] = '\n';
  if (net_send_all(l.socket, buf, static_cast<int>(len), kConnectTimeoutMs) < 0) {
    // A connection that takes nothing is reopened by the next cycle.
    close_link(l);
  }
}

int Get_Link_Line(INSTANCE_DATA* inst, int i, char* out, int cap, int timeout_ms) {
  SERVER_LINK& l = inst->links[i];
  if (cap <= 0) return 0;
  out[0] = 0;
  // The line grows in the link, so a line that is not whole at the deadline
  // is there for the next read.
  const int room = (cap < kLinkBuffer ? cap : kLinkBuffer) - 1;
  const uint64_t deadline = microtime() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms) * 1000;
  for (;;) {
    const int c = Read_Link_Byte(inst, i);
    if (c < -1) {
      l.line_len = 0;
      return 0;
    }
    if (c == -1) {
      // A link without its connection reads nothing until the cycle reopens it.
      if (l.socket == kInvalidSocket) return 0;
      // A zero time-out takes what is there: waiting out the rest of the
      // millisecond would hold every frame's position back that long.
      if (timeout_ms <= 0) return 0;
      const uint64_t now = microtime();
      if (now > deadline) return 0;
      // Wait for the socket instead of spinning; the clock decides.
      const uint64_t left_ms = (deadline - now + 999) / 1000;
      net_wait_readable(l.socket, left_ms < kLineWaitStepMs ? static_cast<int>(left_ms) : kLineWaitStepMs);
      if (clock_is_fake()) sleep_ms(1);
      continue;
    }
    if (c >= 32) {
      if (l.line_len < room) {
        l.line[l.line_len++] = static_cast<char>(c);
        continue;
      }
      // One character more than the line holds ends it and is dropped.
    } else if (l.line_len == 0) {
      continue;
    }
    // A line begun by a read with more room is cut to this one's.
    const int n = l.line_len < room ? l.line_len : room;
    memcpy(out, l.line, static_cast<size_t>(n));
    out[n] = 0;
    l.line_len = 0;
    print_debug(inst, 8, "get %s\n", out);
    return n;
  }
}

bool Exec_Link_JSON(INSTANCE_DATA* inst, const char* text, char* out, int cap, int timeout_ms) {
  if (cap <= 0) return false;
  out[0] = 0;
  int i;
  {
    Guard g(proc_mutex);
    if (inst->link_mode != 0) return false;
    print_debug(inst, 5, "Perform onetime command via RF %s\n", text);
    next_scan_channel(inst);
    i = next_request_link(inst);
  }
  if (i < 0) return false;
  // The connector cuts long lines and ends a line at any control or non-ASCII
  // byte: such a line would reach it as something else than the client sent.
  if (!Link_Line_Forwardable(text)) {
    print_debug(inst, 1, "request not forwarded: not printable ASCII within %d characters\n",
                kConnectorLineMax);
    return false;
  }
  SERVER_LINK& l = inst->links[i];
  Link_Lock g = lock_link(l, kLinkLockMs);
  if (!g.owns_lock()) {
    print_debug(inst, 5, "link %d busy\n", i);
    return false;
  }
  drain_link(inst, i);
  Send_Link_Line(inst, i, text);
  std::unique_ptr<char[]> line(new char[kScanAnswerCap]);
  const int n = get_answer_line(inst, i, text, line.get(), kScanAnswerCap, timeout_ms);
  print_debug(inst, 5, "got json ans : %s\n", line.get());
  if (n <= 0) return false;
  copy_text(out, static_cast<size_t>(cap), line.get());
  return true;
}

int Resolve_MAC_Via_RF(INSTANCE_DATA* inst) {
  int i, channel, slot, hand_kind;
  {
    Guard g(proc_mutex);
    print_debug(inst, 2, "Resolve MAC via RF\n");
    channel = next_scan_channel(inst);
    i = next_request_link(inst);
    if (i < 0) return 0;
    slot = inst->links[i].slot;
    hand_kind = inst->hand_kind;
  }
  SERVER_LINK& l = inst->links[i];
  std::unique_ptr<char[]> line(new char[kScanAnswerCap]);
  int n;
  {
    Link_Lock g = lock_link(l, kNoWait);
    if (!g.owns_lock()) return 0;
    char request[200];
    format_text(request, sizeof request, "{\"type\":\"scan\",\"dev\":\"%d\",\"channel\":\"%d\",\"timeout\":\"%d\"}",
                slot, channel, kScanTimeMs);
    drain_link(inst, i);
    Send_Link_Line(inst, i, request);
    n = get_answer_line(inst, i, request, line.get(), kScanAnswerCap, kScanAnswerMs);
  }
  print_debug(inst, 5, "got json ans : %s\n", line.get());
  if (n <= 0) return 0;

  char src[kScanItemMax] = {};
  int32_t rssi = 0, battery = 0;
  if (!Pick_Scanned_Glove(line.get(), hand_kind, src, sizeof src, &rssi, &battery)) return 0;
  uint8_t a[6];
  if (!parse_address(src, a)) return 0;

  Guard g(proc_mutex);
  inst->battery = battery;
  {
    Udp_Guard udp;
    l.h_rssi = rssi;
  }
  const uint8_t stored[6] = {a[5], a[4], a[3], a[2], a[1], a[0]};
  Set_Glove_Address(inst, stored);
  print_debug(inst, 3, "found MAC %s\n", src);
  return 1;
}

int Connect_Glove_Via_RF(INSTANCE_DATA* inst) {
  const int count = Link_Count(inst);
  if (count == 0) return 0;
  const int64_t now = static_cast<int64_t>(microtime());
  bool heard;
  {
    Guard g(proc_mutex);
    heard = now < inst->last_data_time + inst->link_timeout;
    Udp_Guard udp;
    for (int k = 0; k < count; ++k) {
      SERVER_LINK& l = inst->links[k];
      if (heard && now < l.last_data_time + inst->link_timeout) {
        l.state = 2;
      } else {
        l.state = 1;
        l.last_data_time = 0;
      }
    }
  }

  std::unique_ptr<char[]> line(new char[kMmlAnswerCap]);
  if (heard) {
    int i;
    {
      Udp_Guard udp;
      i = qx5_rand() % count;
    }
    SERVER_LINK& l = inst->links[i];
    // Heard through another link: the glove is connected, whatever becomes
    // of this attempt.
    if (net_load_socket(&l.socket) == kInvalidSocket) return 1;
    int64_t tried;
    {
      Udp_Guard udp;
      if (l.state == 2 || now - l.last_try_time < kTrySpacingUs) return 1;
      tried = l.last_try_time;
      l.last_try_time = now;
    }
    const int n = attach_exchange(inst, i, kAttachVerb, line.get(), kAttachAnswerMs);
    if (n < 0) {
      // Busy with a client's request: tried again on a later cycle.
      Udp_Guard udp;
      l.last_try_time = tried;
      return 1;
    }
    print_debug(inst, 2, "Try attach glove %d, res=%d %s\n", i, n, line.get());
    if (n <= 0 || !Mml_Answer_Ok(line.get())) return 1;
    Udp_Guard udp;
    l.state = 2;
    l.last_data_time = static_cast<int64_t>(microtime());
    return n;
  }

  int i;
  {
    Guard g(proc_mutex);
    inst->just_connected = 1;
    for (uint32_t& w : inst->hw_info) w = 0;
    for (uint64_t& id : inst->module_id) id = 0;
    for (uint8_t& s : inst->sensor_expected) s = 0;
    i = inst->connect_rotation % count;
    if (i < 0) i += count;
    inst->connect_rotation = (i + 1) % count;
  }
  SERVER_LINK& l = inst->links[i];
  int64_t tried;
  {
    Udp_Guard udp;
    if (now - l.last_try_time < kTrySpacingUs) return 0;
    tried = l.last_try_time;
    l.last_try_time = now;
  }
  if (net_load_socket(&l.socket) == kInvalidSocket) return 0;
  // No glove was ever found (or the owner asked for another by clearing its
  // address): a CONNECT without one would only earn the dongle's ERROR,
  // cycle after cycle. It is found first, as at the start of a connection.
  // How often a search may take a dongle that other instances share is the
  // connector's to say: it sees every requester and how long the dongle
  // spent on each, and refuses a search beyond its share.
  if (!glove_address_known(inst) && !Resolve_MAC_Via_RF(inst)) return 0;
  const int n = attach_exchange(inst, i, kConnectVerb, line.get(), kConnectAnswerMs);
  if (n < 0) {
    Udp_Guard udp;
    l.last_try_time = tried;
    return 0;
  }
  print_debug(inst, 2, "Result %d, res=%d %s\n", i, n, line.get());
  {
    Udp_Guard udp;
    l.last_try_time = static_cast<int64_t>(microtime());
  }
  if (n <= 0 || !Mml_Answer_Ok(line.get())) return 0;

  Guard g(proc_mutex);
  {
    Udp_Guard udp;
    const int64_t t = static_cast<int64_t>(microtime());
    l.state = 2;
    l.last_try_time = t;
    l.last_data_time = t;
    inst->last_data_time = t;
    inst->phase = 0;
    inst->step = 0;
    for (int32_t& a : inst->ir_ack) a = 0;
    for (int32_t& a : inst->ack_count) a = 0;
  }
  // A glove heard again after its time-out ran on meanwhile: its first
  // records must not be differenced against the ones before the silence.
  Forget_Frame_References(inst);
  print_debug(inst, -1, "Glove is connected (%d)\n", i);
  if (inst->save_calibration == 1 && inst->motion && Load_Calibration(inst->motion, true)) {
    inst->motion->state.calib_file_exists = 1;
  }
  return n;
}

void Parse_Link_Status(INSTANCE_DATA* inst, int i) {
  SERVER_LINK& l = inst->links[i];
  l.h_rssi = 0;
  const int len = l.answer_len < 0 ? 0 : (l.answer_len > kLinkBuffer ? kLinkBuffer : l.answer_len);
  LINK_STATUS st;
  if (!Read_Link_Status(l.answer, len, &st)) return;
  if (st.found & 1) {
    l.h_rssi = st.h_rssi;
    l.h_gain = st.h_gain;
    if (st.data_flag != 0) {
      const int64_t now = static_cast<int64_t>(microtime());
      l.last_data_time = now;
      inst->last_data_time = now;
    }
    if (i == inst->status_link) inst->link_rssi = st.h_rssi;
  }
  if (st.found & 2) {
    l.g_rssi = st.g_rssi;
    l.g_gain = st.g_gain;
  }
}

int Exchange_Frame_RF(INSTANCE_DATA* inst, uint8_t* buf, int n, int cap) {
  const int count = Link_Count(inst);
  if (count == 0) return 0;
  if (n < 0 || n > kFrameBytesMax) {
    print_debug(inst, 1, "command frame of %d bytes refused\n", n);
    return 0;
  }

  // The links another thread is not using now: a link that carries a
  // client's request sits this exchange out.
  Link_Lock locks[kMaxLinks];
  LINK_CHOICE choice[kMaxLinks];
  uint8_t mac[6];
  int32_t seq;
  int timeout_ms;
  int best;
  const int64_t now = static_cast<int64_t>(microtime());
  {
    Guard g(proc_mutex);
    memcpy(mac, inst->mac, sizeof mac);
    timeout_ms = inst->rf_timeout_ms;
    // No wait for a lock here: proc_mutex is held.
    for (int k = 0; k < count; ++k) locks[k] = lock_link(inst->links[k], 0);
    Udp_Guard udp;
    for (int k = 0; k < count; ++k) {
      SERVER_LINK& l = inst->links[k];
      if (l.state != 2 || !locks[k].owns_lock()) continue;
      choice[k].state = 2;
      choice[k].h_rssi = l.h_rssi;
      choice[k].last_data_time = l.last_data_time;
    }
    best = Choose_Best_Link(choice, count, now, inst->req_seq);
    if (best < 0) {
      print_debug(inst, 6, "no active links\n");
      return 0;
    }
    seq = ++inst->req_seq;
    inst->best_link = best;
    inst->status_link = best;
  }
  if (timeout_ms < 1) timeout_ms = 1;

  // The frame: header, address, check byte, records.
  uint8_t body[kPollFrameLen + kFrameBytesMax];
  body[0] = 0;
  body[1] = 0;
  body[2] = 0;
  body[3] = 0;
  memcpy(body + 4, mac, 6);
  body[10] = static_cast<uint8_t>(xor_bytes(body + 4, 6));
  std::unique_ptr<char[]> request(new char[kRequestMax]);
  uint8_t mark[kMaxLinks] = {};
  const uint64_t sent = microtime();
  for (int k = 0; k < count; ++k) {
    if (k == best || choice[k].state != 2) continue;
    SERVER_LINK& l = inst->links[k];
    {
      Udp_Guard udp;
      l.answer_time = 0;
      l.answer_deadline = static_cast<int64_t>(sent) + static_cast<int64_t>(timeout_ms) * 1000;
    }
    drain_link(inst, k);
    if (!build_data_request(request.get(), kRequestMax, l.slot, seq, body, kPollFrameLen)) continue;
    Send_Link_Line(inst, k, request.get());
    mark[k] = 1;
  }
  {
    SERVER_LINK& l = inst->links[best];
    body[2] = static_cast<uint8_t>(l.slot);
    memcpy(body + kPollFrameLen, buf, static_cast<size_t>(n));
    body[10] = static_cast<uint8_t>(body[10] ^ xor_bytes(buf, n));
    {
      Udp_Guard udp;
      l.answer_time = 0;
      l.answer_deadline = static_cast<int64_t>(sent) + static_cast<int64_t>(timeout_ms) * 1000;
    }
    if (build_data_request(request.get(), kRequestMax, l.slot, seq, body, kPollFrameLen + n)) {
      Send_Link_Line(inst, best, request.get());
      mark[best] = 1;
    }
  }

  int result = 0;
  int good = 0;
  uint8_t answered[kMaxLinks] = {};
  int rtt_ms = -1;
  std::unique_ptr<char[]> line(new char[kDataAnswerCap]);
  std::unique_ptr<char[]> hex(new char[kJsonTagSize]);
  uint8_t frame[kJsonTagSize / 2 + 1];
  const uint64_t end = sent + static_cast<uint64_t>(timeout_ms) * 1000;
  if (Wait_Links(inst, mark, timeout_ms) > 0) {
    while (good == 0 && microtime() <= end && !Instance_Stop_Requested(inst)) {
      Wait_Links(inst, mark, kWaitStepMs);
      for (int k = 0; k < count; ++k) {
        if (!mark[k]) continue;
        int len;
        while ((len = Get_Link_Line(inst, k, line.get(), kDataAnswerCap, 0)) > 0) {
          print_debug(inst, 8, "got res %d = %s\n", k, line.get());
          char type[32], seq_text[32];
          read_key(line.get(), "\"type\"", type, sizeof type);
          read_key(line.get(), "\"seq\"", seq_text, sizeof seq_text);
          int32_t s = 0;
          if (strcmp(type, "send_data") != 0 || read_leading_int(seq_text, &s) != kNumOk || s != seq) continue;
          hex[0] = 0;
          x_json(line.get(), "\"binary\"", hex.get(), kJsonTagSize - 2);
          const int fl = Decode_Link_Hex(hex.get(), frame, static_cast<int>(sizeof frame));
          const int at = Check_Answer_Frame(frame, fl, mac);
          if (at < 0) {
            if (fl >= 7) {
              print_debug(inst, 8, "bad %02x:%02x:%02x:%02x:%02x:%02x to %02x:%02x:%02x:%02x:%02x:%02x\n", mac[5],
                          mac[4], mac[3], mac[2], mac[1], mac[0], frame[1], frame[2], frame[3], frame[4], frame[5],
                          frame[6]);
            } else {
              print_debug(inst, 8, "short answer of %d bytes dropped\n", fl);
            }
            continue;
          }
          SERVER_LINK& l = inst->links[k];
          {
            Udp_Guard udp;
            memcpy(l.answer, frame, static_cast<size_t>(fl));
            l.answer_len = fl;
            l.answer_deadline = 0;
          }
          answered[k] = 1;
          const int keep = fl - at;
          if (keep <= cap) {
            memcpy(buf, frame + at, static_cast<size_t>(keep));
            result = keep;
          }
          if (good++ == 0) rtt_ms = static_cast<int>((microtime() - sent) / 1000);
        }
      }
    }
  }

  // The status records go in under proc_mutex, which comes before the links.
  for (Link_Lock& l : locks) {
    if (l.owns_lock()) l.unlock();
  }
  {
    Guard g(proc_mutex);
    for (int k = 0; k < count; ++k) {
      if (answered[k]) Parse_Link_Status(inst, k);
    }
    inst->rf_timeout_ms = Adapt_RF_Timeout(inst->rf_timeout_ms, good > 0 ? rtt_ms : -1);
  }
  print_debug(inst, 8, "got good %d \n", good);
  return good > 0 ? result : 0;
}

// ---- the loop -----------------------------------------------------------

namespace {

struct LOOP_VIEW {
  int32_t connect_request = 0;
  int32_t daemon = 0;
  int64_t last_client_time = 0;
  int32_t connect_state = 0;
  bool mac_known = false;
  uint8_t end_request = 0;
};

LOOP_VIEW loop_view(INSTANCE_DATA* inst) {
  Guard g(proc_mutex);
  LOOP_VIEW v;
  v.connect_request = inst->connect_request;
  v.daemon = inst->daemon;
  v.last_client_time = inst->last_client_time;
  v.connect_state = inst->connect_state;
  v.mac_known = Glove_Address_Known(inst);
  v.end_request = inst->end_request;
  return v;
}

void set_connect_state(INSTANCE_DATA* inst, int32_t s) {
  Guard g(proc_mutex);
  inst->connect_state = s;
}

void connect_links(INSTANCE_DATA* inst) {
  const int n = Link_Count(inst);
  for (int k = 0; k < n; ++k) Connect_Link(inst, k);
}

// One connection of the glove: cycles until end_request, the stop flag or a
// minute without clients.
void run_connection(INSTANCE_DATA* inst, uint64_t* state_timer) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kLinkBuffer]);
  int64_t last_second = wall_seconds();
  int32_t sent = 0, answered = 0;
  for (;;) {
    if (Instance_Stop_Requested(inst)) return;
    const LOOP_VIEW v = loop_view(inst);
    if (v.end_request) return;
    const int64_t second = wall_seconds();
    const bool period_closed = second != last_second;
    last_second = second;

    connect_links(inst);
    const int connected = Connect_Glove_Via_RF(inst);
    set_connect_state(inst, connected ? 2 : 1);
    Serve_Clients(inst, state_timer);

    if (!connected) {
      Pause_Link(inst, 100);
    } else {
      int n;
      {
        Guard g(proc_mutex);
        n = Prepare_Commands(inst, buf.get(), kCommandBatchMax, nullptr);
      }
      if (n <= 0) {
        sleep_ms(2);
      } else {
        const uint64_t t0 = microtime();
        ++sent;
        const int len = Exchange_Frame_RF(inst, buf.get(), n, kLinkBuffer);
        if (len > 0) ++answered;
        float pause;
        {
          Guard g(proc_mutex);
          print_debug(inst, 4, "finish %d / %d (st %d) - %lld \t %d  %d state %d %d best=%d\n", len, n, inst->phase,
                      static_cast<long long>(microtime() - t0), inst->links[0].h_rssi, inst->links[1].h_rssi,
                      inst->links[0].state, inst->links[1].state, inst->best_link);
          process_rx(inst, buf.get(), static_cast<unsigned>(len));
          pause = inst->pause_ms;
        }
        const int64_t e = static_cast<int64_t>((microtime() - t0) / 1000);
        if (pause > static_cast<float>(e)) sleep_ms(static_cast<int>(pause - static_cast<float>(e)));
      }
    }

    if (period_closed) {
      Guard g(proc_mutex);
      inst->frames_rx = answered;
      inst->frames_tx = sent;
      print_debug(inst, 1, "FPS %3d/%3d rssi=%3d delay=%f\n", answered, sent, inst->link_rssi,
                  static_cast<double>(inst->pause_ms));
      answered = 0;
      sent = 0;
    }
    if (second >= v.last_client_time + kClientActiveSeconds) return;
  }
}

}  // namespace

void Run_RF_Link(INSTANCE_DATA* inst) {
  Enter_Instance_Thread(inst);
  {
    Guard g(proc_mutex);
    inst->last_client_time = wall_seconds();
    inst->connect_state = 0;
    inst->pause_ms = 6.0f;
    print_debug(inst, -1, "Start RF thread with client port %d\n", inst->cport);
    Reset_Link_Session(inst);
  }
  uint64_t state_timer = 0;

  while (!Instance_Stop_Requested(inst)) {
    connect_links(inst);
    print_debug(inst, 7, "cycle\n");
    LOOP_VIEW v = loop_view(inst);
    // The state goes out and silent clients leave while no connection is
    // wanted too: a client sees the instance before it asks for the glove.
    Serve_Clients(inst, &state_timer);
    if (v.connect_request == 0 && v.daemon != 0) {
      Pause_Link(inst, 100);
      print_debug(inst, 7, "nothing to do\n");
      continue;
    }
    if (v.last_client_time + kClientActiveSeconds < wall_seconds()) {
      set_connect_state(inst, 0);
      print_debug(inst, 7, "idle\n");
      Pause_Link(inst, 100);
      continue;
    }
    if (v.connect_state == 0 && !v.mac_known && !Resolve_MAC_Via_RF(inst)) {
      Pause_Link(inst, 200);
      continue;
    }

    int32_t saved_calibration;
    {
      Guard g(proc_mutex);
      inst->connect_state = 1;
      saved_calibration = inst->save_calibration;
    }
    run_connection(inst, &state_timer);
    if (Instance_Stop_Requested(inst)) break;

    Pause_Link(inst, 100);
    Guard g(proc_mutex);
    if (inst->daemon == 0) {
      print_debug(inst, 1, "connection ended\n");
      if (inst->log_stream) fflush(inst->log_stream);
      process_exit_now(0);
    }
    Reset_Link_Session(inst);
    inst->save_calibration = saved_calibration;
  }

  print_debug(inst, -1, "Stop RF thread with client port %d\n", inst->cport);
  Instance_Thread_Done(inst);
}
