// Link mode 1: the glove's wired USB device, served by the connector over
// UDP. Text commands find the device slot and the glove module; byte
// datagrams carry the sequencer's items and the device's answers.
#include "usb_link.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "calibration.h"
#include "client_records.h"
#include "client_service.h"
#include "clock.h"
#include "command_sequencer.h"
#include "engine_log.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "like_mask.h"
#include "locks.h"
#include "motion_records.h"
#include "net.h"
#include "numtext.h"
#include "radio_link.h"
#include "run.h"
#include "text.h"

namespace {

using Guard = std::lock_guard<RecursiveLock>;

constexpr int kBinHeader = 4;
constexpr int64_t kDrainUs = 100000;
constexpr int kListMs = 50;
constexpr int kCommandMs = 500;
constexpr int kDeviceTries = 3;
constexpr int kWiredModules = 4;
constexpr int kWordMax = 64;
constexpr int64_t kClientActiveSeconds = 60;
// Frames in a row without an answer (about five seconds) after which the
// wired device counts as gone and is searched for again.
constexpr int kLostFrames = 50;
// Frames in a row without an answer after which the connector (restarted,
// say) or its device counts as away: its first answer after them opens a
// new session of the glove's records unless the glove's counters show that
// its running sums bridge the gap (frame_codec.h).
constexpr int kAwayFrames = 3;
// While frames go unanswered, the connector is asked whether it answers at
// most this often.
constexpr int64_t kProbeUs = 500000;
// Room of a text command and its answer.
constexpr int kCommandCap = kLinkBuffer;

// ---- bounded reading of answer words ----

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A word of at most cap - 1 characters; the rest of a longer word is passed
// over. False when there is none.
bool read_word(const char** p, char* out, size_t cap) {
  const char* s = skip_blanks(*p);
  size_t n = 0;
  while (*s && *s != ' ' && *s != '\t') {
    if (n + 1 < cap) out[n++] = *s;
    ++s;
  }
  out[n] = 0;
  *p = s;
  return n > 0;
}

// Up to digits hexadecimal digits, as "%0Nx" reads them.
bool read_hex(const char** p, int digits, uint64_t* out) {
  const char* s = skip_blanks(*p);
  uint64_t v = 0;
  int n = 0;
  while (n < digits && hex_digit(static_cast<unsigned char>(*s)) >= 0) {
    v = v << 4 | static_cast<uint64_t>(hex_digit(static_cast<unsigned char>(*s)));
    ++s;
    ++n;
  }
  *p = s;
  *out = v;
  return n > 0;
}

bool read_int(const char** p, int32_t* out) {
  char w[kWordMax];
  if (!read_word(p, w, sizeof w)) return false;
  return read_leading_int(w, out) == kNumOk;
}

bool read_double(const char** p, double* out) {
  char w[kWordMax];
  if (!read_word(p, w, sizeof w)) return false;
  return read_leading_double(w, out) == kNumOk;
}

// The text command datagram for a command on link i: "LIST" and JSON go as
// they are, the rest behind the link's slot. False when it needs a slot the
// link does not have, or does not fit.
bool command_datagram(const SERVER_LINK& l, const char* cmd, char* out, size_t cap) {
  if (text_equal_nocase(cmd, "LIST") || cmd[0] == '{') return format_fits(out, cap, "%s", cmd);
  if (l.list_slot < 0) return false;
  return format_fits(out, cap, "%d %s", l.list_slot, cmd);
}

// Stores a datagram in the link's answer (udp_mutex held): a frame answer
// without its header, text whole.
void store_datagram(SERVER_LINK& l, const uint8_t* d, int n) {
  l.answer_deadline = 0;
  l.answer_text = d[0] != 0;
  if (d[0] == 0) {
    const int body = n >= kBinHeader ? n - kBinHeader : 0;
    memcpy(l.answer, d + (n - body), static_cast<size_t>(body));
    l.answer_len = body;
  } else {
    memcpy(l.answer, d, static_cast<size_t>(n));
    l.answer_len = n;
  }
  l.answer[l.answer_len] = 0;
  l.answer_time = static_cast<int64_t>(microtime());
}

// The one address the connector at ip answers from, when there is one: ip
// itself, or 127.0.0.1 for a connector on this computer named by 0.0.0.0 or
// 127.0.0.1 (sent_by_connector below). Another loopback address may be
// answered from itself or from 127.0.0.1.
bool answer_source(uint32_t ip, uint32_t* from) {
  if (ip == 0 || ip == net_loopback()) {
    *from = net_loopback();
    return true;
  }
  if (net_is_loopback(ip)) return false;
  *from = ip;
  return true;
}

// Opens the datagram sockets a link lacks: on the loopback interface when the
// connector is on this computer, so nothing from the network reaches them.
// Each is connected to where the connector answers from: the system then
// drops every other sender's datagram before it takes a place in the
// socket's queue, so a flood of them costs the link nothing, and never the
// room of a real answer.
void open_link_sockets(INSTANCE_DATA* inst) {
  const int n = Link_Count(inst);
  for (int k = 0; k < n; ++k) {
    SERVER_LINK& l = inst->links[k];
    uint32_t ip;
    int port;
    Link_Address(inst, k, &ip, &port);
    const uint32_t local = net_is_loopback(ip) ? net_loopback() : 0;
    uint32_t from = 0;
    const bool one_source = answer_source(ip, &from);
    for (int* sock : {&l.socket, &l.command_socket}) {
      if (net_load_socket(sock) != kInvalidSocket) continue;
      int s = kInvalidSocket;
      if (CreateAndBind(local, 0, &s, kSockUdp) != 0) continue;
      // Unconnected (no route yet, say), the check of each sender below
      // still drops them.
      if (one_source) net_connect(s, from, port, 0);
      __atomic_store_n(sock, s, __ATOMIC_RELEASE);
    }
  }
}

// Whether a datagram from from_ip:from_port is the answer of the connector
// at ip:port: from that address, or from 127.0.0.1 for a connector on this
// computer that listens on every address (the kernel answers from there,
// whichever of 127.0.0.0/8 or 0.0.0.0 the link names). Any other local
// program can bind another loopback address to the connector's port.
bool sent_by_connector(uint32_t ip, int port, uint32_t from_ip, uint16_t from_port) {
  if (from_port != port) return false;
  if (from_ip == ip) return true;
  return (ip == 0 || net_is_loopback(ip)) && from_ip == net_loopback();
}

// One datagram of link i's socket s into d (kLinkDatagramMax + 1 bytes):
// its length when the link's connector sent it and it fits, 0 when nothing
// usable came, kForeign when another sender's was dropped. Frames and
// DEVICE answers choose the glove and its hand: a datagram from any other
// address or port is dropped, and a flood of them writes a line a second.
constexpr int kForeign = -1;
int receive_from_connector(INSTANCE_DATA* inst, int i, int s, uint8_t* d) {
  uint32_t from_ip = 0;
  uint16_t from_port = 0;
  const int n = net_recvfrom_whole(s, d, kLinkDatagramMax + 1, &from_ip, &from_port);
  if (n < 1 || n > kLinkDatagramMax) return 0;
  uint32_t ip;
  int port;
  Link_Address(inst, i, &ip, &port);
  if (sent_by_connector(ip, port, from_ip, from_port)) return n;
  int32_t count;
  {
    Udp_Guard udp;
    count = Log_Bound_Count(&inst->links[i].foreign_log, static_cast<int64_t>(microtime()));
  }
  if (count == 1) {
    char text[16];
    net_ipv4_text(from_ip, text, sizeof text);
    print_debug(inst, 3, "datagram from %s:%d dropped: not the connector of link %d\n", text, from_port, i);
  } else if (count > 1) {
    print_debug(inst, 3, "%d datagrams from other senders dropped: not the connector of link %d\n", count, i);
  }
  return kForeign;
}

// The last non-empty zero-separated line of an answer.
const char* last_line(const char* answer, int len) {
  const char* last = "";
  for (int pos = 0; pos < len;) {
    const char* line = answer + pos;
    const size_t n = strnlen(line, static_cast<size_t>(len - pos));
    if (n > 0) last = line;
    pos += static_cast<int>(n) + 1;
  }
  return last;
}

}  // namespace

// ---- answers ----

int Parse_List_Answer(const char* answer, int len, int wanted) {
  int slot = -1;
  int fitting = 0;
  for (int pos = 0; pos < len;) {
    const char* line = answer + pos;
    const size_t n = strnlen(line, static_cast<size_t>(len - pos));
    pos += static_cast<int>(n) + 1;
    char text[kWordMax * 2];
    copy_text_n(text, sizeof text, line, n);
    const char* p = text;
    int32_t s = 0;
    uint64_t kind = 0;
    if (!read_int(&p, &s) || !read_hex(&p, 4, &kind) || s < 0) continue;
    if (kind != 3 && kind != 259) continue;
    slot = s;
    if (fitting++ == wanted) break;
  }
  return slot;
}

bool Command_Answer_Ok(const char* answer, int len) {
  const char* last = last_line(answer, len);
  return strcmp(last, "OK") == 0 || Check_Like_Mask("%RESP%", last);
}

bool Parse_Scan_Answer(const char* line, int32_t* module, uint32_t* word, uint64_t* id) {
  const char* p = line;
  char w[kWordMax];
  uint64_t mw = 0, mid = 0;
  if (!read_word(&p, w, sizeof w) || !read_int(&p, module) || !read_hex(&p, 8, &mw) || !read_hex(&p, 16, &mid)) {
    return false;
  }
  *word = static_cast<uint32_t>(mw);
  *id = mid;
  return true;
}

bool Parse_Device_Answer(const char* line, double* v_battery, double* v_power, int32_t* hand) {
  const char* p = line;
  char w[kWordMax];
  double level = 0;
  return read_word(&p, w, sizeof w) && read_double(&p, &level) && read_double(&p, v_battery) &&
         read_double(&p, v_power) && read_int(&p, hand);
}

// ---- the exchanges ----

int Receive_Link(INSTANCE_DATA* inst, int i, int64_t timeout_us) {
  SERVER_LINK& l = inst->links[i];
  std::unique_ptr<uint8_t[]> d(new uint8_t[kLinkDatagramMax + 2]);
  const uint64_t end = microtime() + static_cast<uint64_t>(timeout_us < 0 ? 0 : timeout_us);
  for (;;) {
    const int s = net_load_socket(&l.command_socket);
    if (s == kInvalidSocket) return 0;
    if (net_wait_readable(s, 1) == 1) {
      const int n = receive_from_connector(inst, i, s, d.get());
      if (n > 0) {
        Udp_Guard udp;
        store_datagram(l, d.get(), n);
        return n;
      }
    } else if (clock_is_fake()) {
      sleep_ms(1);
    }
    if (microtime() > end) return 0;
  }
}

namespace {

// Receive_Links, counting in *foreign the datagrams of other senders it
// dropped.
int receive_links(INSTANCE_DATA* inst, int64_t timeout_us, int* foreign) {
  const int count = Link_Count(inst);
  int socks[kMaxLinks];
  for (int k = 0; k < kMaxLinks; ++k) {
    socks[k] = k < count ? net_load_socket(&inst->links[k].socket) : kInvalidSocket;
    for (int j = 0; j < k; ++j) {
      if (socks[j] == socks[k]) socks[k] = kInvalidSocket;
    }
  }
  uint8_t ready[kMaxLinks] = {};
  const int wait_ms = static_cast<int>((timeout_us < 0 ? 0 : timeout_us) / 1000);
  if (net_wait_readable_any(socks, kMaxLinks, wait_ms, ready) <= 0) return 0;
  std::unique_ptr<uint8_t[]> d(new uint8_t[kLinkDatagramMax + 2]);
  for (int k = 0; k < count; ++k) {
    if (!ready[k]) continue;
    const int n = receive_from_connector(inst, k, socks[k], d.get());
    if (n == kForeign) ++*foreign;
    if (n <= 0) continue;
    if (inst->debug > 5 && inst->log_stream) {
      char hex[3 * 64 + 1];
      format_hex_bytes(hex, sizeof hex, d.get(), static_cast<size_t>(n < 64 ? n : 64));
      print_debug(inst, 6, "Got UDP pkt (%d) %d : %s\n", k, n, hex);
    }
    SERVER_LINK& l = inst->links[k];
    bool status;
    {
      Udp_Guard udp;
      store_datagram(l, d.get(), n);
      status = !(l.text_pending || n < 2 || d[1] != 0);
    }
    if (!status) {
      print_debug(inst, 8, "got srv %d - %d (%.*s) %02x %02x %02x\n", k, n, l.answer_text ? l.answer_len : 0,
                  reinterpret_cast<const char*>(l.answer), d[0], n > 1 ? d[1] : 0, n > 2 ? d[2] : 0);
    } else {
      // The signal values are the frame decoder's and the state message's too.
      Guard g(proc_mutex);
      Parse_Link_Status(inst, k);
    }
    return n;
  }
  return 0;
}

// Datagrams one drain takes at most: pending answers are a few, so a
// sender that floods the link (the connector's port on another loopback
// address, say) cannot hold the link's commands and frames in the drain.
constexpr int kDrainForeignMax = 16;
constexpr int kDrainMax = 256;

// Discards the frame answers that are pending, waiting up to wait_us for
// each (each is stored as usual).
void drain_frame_answers(INSTANCE_DATA* inst, int64_t wait_us) {
  int foreign = 0;
  for (int taken = 0; taken < kDrainMax;) {
    const int before = foreign;
    if (receive_links(inst, wait_us, &foreign) > 0) {
      ++taken;
    } else if (foreign == before || foreign >= kDrainForeignMax) {
      return;
    }
  }
}

}  // namespace

int Receive_Links(INSTANCE_DATA* inst, int64_t timeout_us) {
  int foreign = 0;
  return receive_links(inst, timeout_us, &foreign);
}

int Exec_Link_Command(INSTANCE_DATA* inst, char* cmd, int cap, int timeout_ms, int i) {
  if (i < 0 || i >= Link_Count(inst) || cap <= 0) return 0;
  SERVER_LINK& l = inst->links[i];
  const uint64_t deadline = microtime() + static_cast<uint64_t>(timeout_ms) * 1000;
  // The link is free once its last request was answered or timed out.
  for (;;) {
    {
      Udp_Guard udp;
      if (l.answer_deadline < static_cast<int64_t>(microtime())) break;
    }
    if (microtime() > deadline) return 0;
    sleep_ms(1);
  }
  std::unique_ptr<char[]> text(new char[kCommandCap]);
  if (!command_datagram(l, cmd, text.get(), kCommandCap)) return 0;
  drain_frame_answers(inst, kDrainUs);
  print_debug(inst, 2, "Send command %s\n", text.get());
  {
    Udp_Guard udp;
    l.answer_time = 0;
    l.text_pending = 1;
    l.answer_deadline = static_cast<int64_t>(microtime()) + static_cast<int64_t>(timeout_ms) * 1000;
    l.answer_len = 0;
  }
  const int cs = net_load_socket(&l.command_socket);
  uint32_t ip;
  int port;
  Link_Address(inst, i, &ip, &port);
  net_sendto(cs, text.get(), static_cast<int>(strlen(text.get())), ip, port);

  bool got = false;
  for (;;) {
    int64_t until;
    {
      Udp_Guard udp;
      until = l.answer_deadline;
    }
    // Only the answer clears the deadline; the time-out ends the wait.
    if (until != 0 && static_cast<int64_t>(microtime()) > until) break;
    if (Receive_Link(inst, i, static_cast<int64_t>(timeout_ms) * 1000) > 0) {
      Udp_Guard udp;
      if (l.answer_time != 0) {
        got = true;
        break;
      }
    }
    if (microtime() > deadline) break;
  }
  int len = 0;
  {
    Udp_Guard udp;
    l.text_pending = 0;
    if (got) {
      len = l.answer_len < cap - 1 ? l.answer_len : cap - 1;
      memcpy(cmd, l.answer, static_cast<size_t>(len));
    }
    cmd[len] = 0;
    l.answer_len = 0;
  }
  if (!got) {
    // No answer: the link is free again for the next command.
    Udp_Guard udp;
    l.answer_deadline = 0;
    return 0;
  }
  for (int pos = 0; pos < len;) {
    print_debug(inst, 2, "Result : %s\n", cmd + pos);
    pos += static_cast<int>(strnlen(cmd + pos, static_cast<size_t>(len - pos))) + 1;
  }
  return Command_Answer_Ok(cmd, len) ? len : 0;
}

namespace {

// An answer, or none, of the connector of link i, noted for every link to
// that connector: they speak once for it, so each must know what was said.
void note_connector(INSTANCE_DATA* inst, int i, bool answers) {
  uint32_t ip;
  int port;
  Link_Address(inst, i, &ip, &port);
  const int n = Link_Count(inst);
  for (int k = 0; k < n; ++k) {
    uint32_t kip;
    int kport;
    Link_Address(inst, k, &kip, &kport);
    if (kip == ip && kport == port) Note_Connector_Answer(inst, k, answers);
  }
}

// "LIST" to link i's connector into ans (kCommandCap); returns the answer's
// length as Exec_Link_Command does. The connector answers LIST itself: no
// answer at all is the connector's silence, not its device's, and is noted
// as such.
int list_connector(INSTANCE_DATA* inst, int i, char* ans) {
  copy_text(ans, kCommandCap, "LIST");
  const int len = Exec_Link_Command(inst, ans, kCommandCap, kListMs, i);
  print_debug(inst, 3, "ans %s\n", ans);
  bool heard;
  {
    Udp_Guard udp;
    heard = inst->links[i].answer_time != 0;
  }
  note_connector(inst, i, heard);
  return len;
}

}  // namespace

int Select_Link_Slot(INSTANCE_DATA* inst, int i) {
  std::unique_ptr<char[]> ans(new char[kCommandCap]);
  const int len = list_connector(inst, i, ans.get());
  SERVER_LINK& l = inst->links[i];
  if (len > 0) l.list_slot = Parse_List_Answer(ans.get(), len, l.slot);
  return l.list_slot >= 0 ? 1 : 0;
}

int Resolve_MAC_Via_USB(INSTANCE_DATA* inst) {
  print_debug(inst, 2, "Resolve MAC via USB\n");
  std::unique_ptr<char[]> cmd(new char[kCommandCap]);
  const int count = Link_Count(inst);
  int32_t hand_kind;
  bool mac_empty;
  uint8_t mac[6];
  {
    Guard g(proc_mutex);
    hand_kind = inst->hand_kind;
    // The glove found last keeps the instance, also when a client's
    // "connect" emptied the address text: any glove of the hand is taken
    // only while none was ever found (or the owner cleared the address).
    mac_empty = !Glove_Address_Known(inst);
    memcpy(mac, inst->mac, sizeof mac);
  }
  for (int i = 0; i < count; ++i) {
    if (Instance_Stop_Requested(inst)) return 0;
    if (!Select_Link_Slot(inst, i)) continue;
    for (int j = 0; j < kWiredModules; ++j) {
      format_text(cmd.get(), kCommandCap, "SCAN %d", j);
      int res = Exec_Link_Command(inst, cmd.get(), kCommandCap, kCommandMs, i);
      print_debug(inst, 2, "Scan res %s (conn=%d %d %d)\n", cmd.get(), i, inst->links[i].list_slot, res);
      int32_t module = 0;
      uint32_t word = 0;
      uint64_t id = 0;
      const bool parsed = res > 0 && Parse_Scan_Answer(cmd.get(), &module, &word, &id);
      const int kind = parsed ? static_cast<int>((__builtin_bswap32(word) >> 16) & 0xFF) : -1;
      uint8_t candidate[6];
      for (int k = 0; k < 6; ++k) candidate[k] = static_cast<uint8_t>(id >> (56 - 8 * k));
      if (kind == 6) {
        format_text(cmd.get(), kCommandCap, "POWER %d 9f", j);
        res = Exec_Link_Command(inst, cmd.get(), kCommandCap, kCommandMs, i);
        sleep_ms(100);
      } else if (kind == 5) {
        res = 0;
        for (int t = 0; t < kDeviceTries && res <= 0; ++t) {
          format_text(cmd.get(), kCommandCap, "DEVICE %d", j - 1);
          res = Exec_Link_Command(inst, cmd.get(), kCommandCap, kCommandMs, i);
        }
        if (res <= 0) break;
        double vb = 0, vp = 0;
        int32_t hand = 0;
        if (!Parse_Device_Answer(cmd.get(), &vb, &vp, &hand)) break;
        const bool ours = (hand == hand_kind && mac_empty) || memcmp(candidate, mac, sizeof mac) == 0;
        if (!ours) continue;
        Guard g(proc_mutex);
        Set_Glove_Address(inst, candidate);
        print_debug(inst, 2, "Found MAC %s Vbattery %f Vpower %f\n", inst->mac_typed, vb / 1000, vp / 1000);
        inst->wired_devices = j;
        inst->hand_kind = hand;
        if (inst->save_calibration == 1 && inst->motion && Load_Calibration(inst->motion, true)) {
          inst->motion->state.calib_file_exists = 1;
        }
        return 1;
      }
      if (res <= 0) break;
    }
  }
  return 0;
}

int Send_Frame_UDP(INSTANCE_DATA* inst, const uint8_t* buf, int len, int count) {
  const int links = Link_Count(inst);
  if (links == 0) return 0;
  drain_frame_answers(inst, 0);
  print_debug(inst, 8, "flush ok\n");
  int k = links - 1;
  while (k >= 0 && inst->links[k].list_slot < 0) --k;
  if (inst->debug > 5) {
    char hex[1001];
    format_hex_bytes(hex, sizeof hex, buf, static_cast<size_t>(len));
    print_debug(inst, 8, "send usb (%d) = %s (link %d)\n", len, hex, k);
  }
  if (k < 0 || len < 0 || len > kLinkDatagramMax - 4) return 0;
  SERVER_LINK& l = inst->links[k];
  std::unique_ptr<uint8_t[]> d(new uint8_t[static_cast<size_t>(len) + 4]);
  d[0] = 0;
  d[1] = 2;
  d[2] = static_cast<uint8_t>(l.list_slot);
  d[3] = static_cast<uint8_t>(count);
  memcpy(d.get() + 4, buf, static_cast<size_t>(len));
  uint32_t ip;
  int port;
  {
    Guard g(proc_mutex);
    inst->status_link = k;
    ip = l.ip;
    port = l.port;
  }
  {
    Udp_Guard udp;
    l.answer_time = 0;
    l.text_pending = 0;
    l.answer_deadline = static_cast<int64_t>(microtime()) + kFrameAnswerUs;
    l.answer_len = 0;
  }
  return net_sendto(net_load_socket(&l.socket), d.get(), len + 4, ip, port);
}

// ---- the state thread ----

namespace {

// What Run_USB_Link shares with its state thread: the loop raises stop and
// waits for done before it returns. The thread says done only after it has
// left the instance's thread count, its last touch of the instance, so a
// host that destroys the records once the loop returned finds no thread
// still on them.
struct STATE_THREAD {
  INSTANCE_DATA* inst = nullptr;
  std::mutex mu;
  bool stop = false;
  bool done = false;
};

bool state_thread_stopping(STATE_THREAD* t) {
  std::lock_guard<std::mutex> g(t->mu);
  return t->stop;
}

std::shared_ptr<STATE_THREAD> start_state_thread(INSTANCE_DATA* inst) {
  auto t = std::make_shared<STATE_THREAD>();
  t->inst = inst;
  auto* arg = new std::shared_ptr<STATE_THREAD>(t);
  if (Start_Instance_Thread(inst, Thread_QX5_UDP_connect, arg, 0) != 1) {
    delete arg;
    return nullptr;
  }
  return t;
}

// Real time: a test may run the settable clock, which would not move here.
void stop_state_thread(INSTANCE_DATA* inst, STATE_THREAD* t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> g(t->mu);
    t->stop = true;
  }
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(kStateThreadStopMs) * 1000;
  while (monotonic_us() < end) {
    {
      std::lock_guard<std::mutex> g(t->mu);
      if (t->done) return;
    }
    real_sleep_ms(1);
  }
  print_debug(inst, -1, "state thread still running after %d ms\n", kStateThreadStopMs);
}

bool loop_ends(INSTANCE_DATA* inst) {
  if (Instance_Stop_Requested(inst)) return true;
  Guard g(proc_mutex);
  return inst->end_request != 0;
}

// Takes the first frame answer of any link into buf (cap bytes); its length,
// 0 when none is there. Text on a frame socket (the connector's "ERROR" for
// a refused datagram) is no answer: it is dropped.
int take_frame_answer(INSTANCE_DATA* inst, uint8_t* buf, int cap) {
  Udp_Guard udp;
  const int count = Link_Count(inst);
  for (int k = 0; k < count; ++k) {
    SERVER_LINK& l = inst->links[k];
    if (l.answer_len == 0) continue;
    const int n = l.answer_len;
    l.answer_len = 0;
    if (l.answer_text) {
      print_debug(inst, 3, "text on the frame socket of link %d dropped: %.*s\n", k, n < 60 ? n : 60,
                  reinterpret_cast<const char*>(l.answer));
      continue;
    }
    const int take = n < cap ? n : cap;
    memcpy(buf, l.answer, static_cast<size_t>(take));
    return take;
  }
  return 0;
}

}  // namespace

void Thread_QX5_UDP_connect(void* arg) {
  auto* held = static_cast<std::shared_ptr<STATE_THREAD>*>(arg);
  std::shared_ptr<STATE_THREAD> owner = *held;
  delete held;
  STATE_THREAD* t = owner.get();
  INSTANCE_DATA* inst = t->inst;
  print_debug(inst, 2, "Start Thread_QX5_UDP_connect (nt=%d)\n", Instance_Threads(inst));
  uint64_t next_us = 0;
  while (!Instance_Stop_Requested(inst) && !state_thread_stopping(t)) {
    Serve_Clients(inst, &next_us);
    sleep_ms(100);
  }
  print_debug(inst, 2, "Stop Thread_QX5_UDP_connect (nt=%d)\n", Instance_Threads(inst) - 1);
  Instance_Thread_Done(inst);
  std::lock_guard<std::mutex> g(t->mu);
  t->done = true;
}

void Run_USB_Link(INSTANCE_DATA* inst) {
  Enter_Instance_Thread(inst);
  {
    Guard g(proc_mutex);
    inst->last_client_time = wall_seconds();
    print_debug(inst, -1, "Start USB thread (hand %d)\n", inst->hand_sign);
    inst->connect_state = 0;
    inst->pause_ms = 6.0f;
  }
  std::shared_ptr<STATE_THREAD> state = start_state_thread(inst);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kLinkBuffer]);
  std::unique_ptr<char[]> probe(new char[kCommandCap]);

  while (!loop_ends(inst)) {
    open_link_sockets(inst);
    const int64_t c = wall_seconds();
    int32_t connect_request, daemon, connect_state;
    int64_t last_client;
    {
      Guard g(proc_mutex);
      connect_request = inst->connect_request;
      daemon = inst->daemon;
      connect_state = inst->connect_state;
      last_client = inst->last_client_time;
    }
    if (connect_request == 0 && daemon != 0) {
      Pause_Link(inst, 100);
      continue;
    }
    if (last_client + kClientActiveSeconds < c) {
      {
        Guard g(proc_mutex);
        inst->connect_state = 0;
      }
      Pause_Link(inst, 50);
      continue;
    }
    if (connect_state == 0 && !Resolve_MAC_Via_USB(inst)) {
      Pause_Link(inst, 100);
      continue;
    }
    {
      Guard g(proc_mutex);
      inst->connect_state = 1;
      // The exchanges start again (found anew, or back after the idle
      // minute): the glove's counters and sums ran on meanwhile.
      Forget_Frame_References(inst);
    }

    int64_t last_second = wall_seconds();
    int32_t sent = 0, answered = 0;
    int unanswered = 0;
    int64_t next_probe = 0;
    while (!loop_ends(inst)) {
      const int64_t second = wall_seconds();
      const bool period_closed = second != last_second;
      last_second = second;
      int n, count = 0;
      {
        Guard g(proc_mutex);
        n = Prepare_Commands(inst, buf.get(), kCommandBatchMax, &count);
        last_client = inst->last_client_time;
      }
      if (n > 0) {
        const uint64_t t0 = microtime();
        Pause_Link(inst, 100);
        print_debug(inst, 8, "send cmd\n");
        Send_Frame_UDP(inst, buf.get(), n, count);
        const uint64_t t_sent = microtime();
        ++sent;
        int len = 0;
        const uint64_t wait_end = microtime() + kFrameAnswerUs;
        while (len == 0 && microtime() <= wait_end) {
          if (Receive_Links(inst, kFrameAnswerUs) > 0) {
            len = take_frame_answer(inst, buf.get(), kLinkBuffer);
          } else if (clock_is_fake()) {
            sleep_ms(1);
          }
        }
        if (inst->debug > 5) {
          char hex[1001];
          format_hex_bytes(hex, sizeof hex, buf.get(), static_cast<size_t>(len));
          print_debug(inst, 8, "read USB %d - %ld %ld - %s\n", len, static_cast<long>(t_sent - t0),
                      static_cast<long>(microtime() - t0), hex);
        }
        float pause;
        {
          Guard g(proc_mutex);
          if (len > 0) {
            ++answered;
            note_connector(inst, inst->status_link, true);
            if (inst->pause_ms > 1) inst->pause_ms -= 0.2f;
            if (inst->pause_ms < 1) inst->pause_ms = 1;
            // The glove's counters and sums ran on while it was away; the
            // decoder tells from them whether they bridge the gap.
            if (unanswered >= kAwayFrames) inst->gap_frames = unanswered;
            process_rx(inst, buf.get(), static_cast<unsigned>(len));
          } else {
            inst->pause_ms += 0.2f;
            if (inst->pause_ms > 10) inst->pause_ms = 10;
          }
          pause = inst->pause_ms;
        }
        if (len == 0) Pause_Link(inst, static_cast<int>(pause));
        // A device that stopped answering, or whose slot the connector no
        // longer has (it refuses the frames), is searched for again: it may
        // come back in another slot.
        unanswered = len > 0 ? 0 : unanswered + 1;
        // Frames left unanswered may be the device's silence or the
        // connector's: a LIST now and then tells which, so that a silent
        // connector is said as on the radio link (after 2 s, once) and not
        // as its device.
        const int link = inst->status_link;
        if (unanswered >= kAwayFrames && link >= 0 && link < Link_Count(inst) &&
            static_cast<int64_t>(microtime()) >= next_probe) {
          list_connector(inst, link, probe.get());
          next_probe = static_cast<int64_t>(microtime()) + kProbeUs;
        }
        if (unanswered >= kLostFrames) {
          if (link < 0 || link >= Link_Count(inst) || inst->links[link].silent_said == 0) {
            print_debug(inst, 0, "the wired device does not answer; searching for it again\n");
          }
          Guard g(proc_mutex);
          Reset_Link_Session(inst);
          inst->connect_state = 0;
          break;
        }
      }
      if (n > 0 && period_closed) {
        Guard g(proc_mutex);
        inst->frames_rx = answered;
        inst->frames_tx = sent;
        print_debug(inst, 1, "FPS %3d/%3d\n", answered, sent);
        answered = 0;
        sent = 0;
      }
      if (n <= 0) Pause_Link(inst, 2);
      if (second >= last_client + kClientActiveSeconds) break;
    }
    Pause_Link(inst, 100);
  }

  const int count = Link_Count(inst);
  for (int k = 0; k < count; ++k) net_close(&inst->links[k].command_socket);
  stop_state_thread(inst, state.get());
  Instance_Thread_Done(inst);
}
