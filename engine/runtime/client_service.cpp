#include "client_service.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "ble_bluez.h"
#include "client_commands.h"
#include "clock.h"
#include "config.h"
#include "engine_log.h"
#include "file_times.h"
#include "instance_records.h"
#include "json_check.h"
#include "locks.h"
#include "motion_output.h"
#include "motion_records.h"
#include "net.h"
#include "process.h"
#include "run.h"
#include "tcp_outbox.h"
#include "text.h"

namespace {

using Guard = std::lock_guard<RecursiveLock>;

// The stop flag and the client sockets are written by other threads (the
// host that stops the instance, net_close); every reader here takes them
// with an atomic load (Instance_Stop_Requested, net_load_socket).

void clear_entry(CLIENT_ENTRY* c) {
  c->socket = -1;
  c->ip = 0;
  c->port = 0;
  c->flags = 0;
  c->outbox = nullptr;
}

bool is_udp_client(const CLIENT_ENTRY& c, int udp) { return c.socket >= 0 && c.socket == udp; }
// A TCP client has its own connection and no sender address. An entry that
// holds a datagram sender's address but not the current UDP socket is left
// over from a closed socket and is nobody's to write to.
bool is_tcp_client(const CLIENT_ENTRY& c, int udp) {
  return c.socket >= 0 && c.socket != udp && c.ip == 0 && c.port == 0;
}

// The entry of a UDP sender, added when it is new; -1 when the table is
// full. Called under proc_mutex.
int udp_client_index(INSTANCE_DATA* inst, int udp, uint32_t ip, uint16_t port) {
  for (int i = 0; i < kMaxClients; ++i) {
    const CLIENT_ENTRY& c = inst->clients[i];
    if (is_udp_client(c, udp) && c.ip == ip && c.port == port) return i;
  }
  return Add_Client(inst, udp, ip, port);
}

// Whether a datagram holds at least one line that is a JSON object with a
// "type" (json_check.h). Lines are the runs of bytes of 32 and above, as the
// commands are split below.
bool holds_a_command(const char* buf, int n) {
  int pos = 0;
  while (pos < n) {
    while (pos < n && static_cast<unsigned char>(buf[pos]) < 32) ++pos;
    const int start = pos;
    while (pos < n && static_cast<unsigned char>(buf[pos]) >= 32) ++pos;
    if (pos > start && json_object_with_type(buf + start, static_cast<size_t>(pos - start))) return true;
  }
  return false;
}

// The text of a TCP message: at most kMaxTcpText characters and a line end.
// Only built under proc_mutex, which Send_To_Clients holds.
char g_tcp_text[kMaxTcpText + 2];

// Ends a client thread: logs its last line with the count it leaves behind
// and lowers nt, both under nt_mutex, so the host cannot destroy the
// instance between the two.
void end_thread(INSTANCE_DATA* inst, int level, const char* fmt, bool traced = true) {
  Guard g(nt_mutex);
  if (traced) print_debug(inst, level, fmt, inst->nt - 1);
  Instance_Thread_Done(inst);
}

// Whether a new TCP connection's thread writes its lines: a client can open
// and close connections at will, so they go through the instance's bound,
// and the repeats it holds back are counted (at a level the log filters
// out, none of its lines would be written anyway).
bool tcp_connection_traced(INSTANCE_DATA* inst) {
  Guard g(proc_mutex);
  return Bounded_Line_Whole(inst, 1, &inst->tcp_log, "TCP clients: %d more connections\n");
}

}  // namespace

void Init_Sys_Functions() {
  // proc_mutex, udp_mutex and nt_mutex are ready before main; sockets need
  // no start-up and sleeps no timer setting here.
  raise_process_priority();
  // A calibration save beyond a file size limit fails and says so.
  ignore_file_size_signal();
  // Bluetooth LE through the system's bluetooth daemon when it runs; else
  // mode 3 finds no adapter.
  ble_use_system_backend();
}

int CreateAndBind(uint32_t addr, int port, int* sock, int type, int* error) {
  __atomic_store_n(sock, -1, __ATOMIC_RELEASE);
  int s = net_socket(type);
  if (s < 0) {
    const int e = net_last_error();
    if (error) *error = e;
    return e;
  }
  // Reuse lets a new TCP listener bind while connections of an ended
  // instance linger. A UDP socket gets none: on Linux any program, of any
  // user, that sets reuse could then bind the same port beside ours and read
  // the clients' datagrams. An older instance of our own is ended by the exit
  // messages before this bind, so it needs no sharing.
  if (port != 0 && type == kSockTcp) net_set_reuse(s);
  if (net_bind(s, addr, port) != 0) {
    if (error) *error = net_last_error();
    net_close(&s);
    return 1;
  }
  __atomic_store_n(sock, s, __ATOMIC_RELEASE);
  return 0;
}

int Add_Client(INSTANCE_DATA* inst, int sock, uint32_t ip, int port) {
  Guard g(proc_mutex);
  for (int i = 0; i < kMaxClients; ++i) {
    CLIENT_ENTRY& c = inst->clients[i];
    if (c.socket != -1) continue;
    c.socket = sock;
    c.ip = ip;
    c.port = static_cast<uint16_t>(port);
    c.last_time = wall_seconds();
    c.flags = 0;
    c.log = CLIENT_LOG{};
    return i;
  }
  return -1;
}

void Log_Due_Lines(INSTANCE_DATA* inst) {
  Guard g(proc_mutex);
  for (CLIENT_ENTRY& c : inst->clients) {
    if (c.socket != -1) Log_Due_Client_Lines(&c.log);
  }
  Log_Due_Configure(inst, &inst->clients_log);
  CLIENT_LOG& all = inst->clients_log;
  for (LOG_BOUND* b : {&inst->tcp_log, &inst->scan_log, &inst->central_log, &all.numbers, &all.disconnect, &all.forward}) {
    print_bound_due(inst, b);
  }
}

void Purge_Clients(INSTANCE_DATA* inst) {
  Guard g(proc_mutex);
  int udp = net_load_socket(&inst->udp_socket);
  int64_t now = wall_seconds();
  // A flood of lines that has stopped still gets its count.
  Log_Due_Lines(inst);
  for (CLIENT_ENTRY& c : inst->clients) {
    if (c.socket == -1) continue;
    if (is_udp_client(c, udp) && c.last_time + kClientIdleSeconds < now) clear_entry(&c);
  }
}

namespace {

bool udp_client_takes(const CLIENT_ENTRY& c, int mask) {
  return c.ip != 0 && c.port != 0 && !(c.flags & kClientMirror) && (c.flags & mask);
}

}  // namespace

static_assert(kMaxClients <= 32, "a CLIENT_SET holds one bit an entry");

CLIENT_SET Client_Takers(INSTANCE_DATA* inst, int mask) {
  Guard g(proc_mutex);
  int udp = net_load_socket(&inst->udp_socket);
  CLIENT_SET takers = 0;
  for (int i = 0; i < kMaxClients; ++i) {
    const CLIENT_ENTRY& c = inst->clients[i];
    if (is_udp_client(c, udp) ? udp_client_takes(c, mask) : is_tcp_client(c, udp)) {
      takers |= CLIENT_SET{1} << i;
    }
  }
  return takers;
}

bool Clients_Want(INSTANCE_DATA* inst, int mask) { return Client_Takers(inst, mask) != 0; }

void Send_To_Takers(INSTANCE_DATA* inst, const char* text, int len, int mask, CLIENT_SET takers) {
  if (!text || len < 0) return;
  Guard g(proc_mutex);
  int udp = net_load_socket(&inst->udp_socket);
  const size_t full = static_cast<size_t>(len);
  size_t trimmed = full;
  while (trimmed > 0 && static_cast<unsigned char>(text[trimmed - 1]) < '!') --trimmed;
  int tcp_len = -1;  // built at the first TCP client

  for (CLIENT_SET left = takers; left != 0; left &= left - 1) {
    const int i = __builtin_ctz(left);
    if (i >= kMaxClients) break;
    CLIENT_ENTRY& c = inst->clients[i];
    // Each entry is looked at again: one that changed hands since the set
    // was found gets nothing it did not ask for.
    if (is_udp_client(c, udp)) {
      if (!udp_client_takes(c, mask)) continue;
      net_sendto(udp, text, static_cast<int>(trimmed), c.ip, c.port);
      if (log_wanted(inst, 8)) {
        char addr[20];
        net_ipv4_text(c.ip, addr, sizeof addr);
        print_debug(inst, 8, "send info UDP to %d : %s:%d\n", i, addr, c.port);
      }
      print_debug(inst, 6, "%s\n\n", text);
    } else if (is_tcp_client(c, udp)) {
      inst->last_client_time = wall_seconds();
      if (!c.outbox) continue;  // its reading thread is still setting it up
      if (tcp_len < 0) {
        size_t n = full < static_cast<size_t>(kMaxTcpText) ? full : static_cast<size_t>(kMaxTcpText);
        memcpy(g_tcp_text, text, n);
        if (n == 0 || g_tcp_text[n - 1] != '\n') g_tcp_text[n++] = '\n';
        g_tcp_text[n] = 0;
        tcp_len = static_cast<int>(n);
      }
      int sock = c.socket;
      if (!Tcp_Outbox_Put(c.outbox, g_tcp_text, tcp_len)) {
        // A client whose outbox is full (or whose writer could not send
        // within the time-out) is dropped, so it never holds up the others.
        // The entry goes first; the shutdown wakes its reading thread, which
        // owns the outbox and the close.
        clear_entry(&c);
        net_shutdown(sock);
        continue;
      }
      print_debug(inst, 5, "send info TCP to %d\n", i);
      print_debug(inst, 6, "%s\n", text);
    }
  }
}

void Send_To_Clients(INSTANCE_DATA* inst, const char* text, int mask) {
  if (!text) return;
  Guard g(proc_mutex);
  Send_To_Takers(inst, text, static_cast<int>(strlen(text)), mask, Client_Takers(inst, mask));
}

CLIENT_ID Client_Id(INSTANCE_DATA* inst, int index) {
  CLIENT_ID id;
  if (index < 0 || index >= kMaxClients) return id;
  Guard g(proc_mutex);
  const CLIENT_ENTRY& c = inst->clients[index];
  id.index = index;
  id.socket = c.socket;
  id.ip = c.ip;
  id.port = c.port;
  return id;
}

CLIENT_ENTRY* Client_Entry(INSTANCE_DATA* inst, const CLIENT_ID& id) {
  if (id.index < 0 || id.index >= kMaxClients || id.socket < 0) return nullptr;
  CLIENT_ENTRY& c = inst->clients[id.index];
  if (c.socket != id.socket || c.ip != id.ip || c.port != id.port) return nullptr;
  return &c;
}

void Send_To_Client(INSTANCE_DATA* inst, const CLIENT_ID& id, const char* text) {
  if (!text) return;
  Guard g(proc_mutex);
  if (!Client_Entry(inst, id)) return;
  Send_To_Takers(inst, text, static_cast<int>(strlen(text)), kClientCommand, CLIENT_SET{1} << id.index);
}

bool Mirror_Wanted(INSTANCE_DATA* inst) {
  Guard g(proc_mutex);
  return inst->maddr != 0 && inst->mport != 0;
}

namespace {

// The mirror message and the text, to a mirror instance the caller has
// found configured.
void mirror_text(INSTANCE_DATA* inst, const char* text) {
  if (!text) return;
  Guard g(proc_mutex);
  static const char kMirror[] = "{\"type\":\"mirror\"}";
  int udp = net_load_socket(&inst->udp_socket);
  net_sendto(udp, kMirror, static_cast<int>(sizeof kMirror), inst->maddr, inst->mport);
  net_sendto(udp, text, static_cast<int>(strlen(text) + 1), inst->maddr, inst->mport);
}

}  // namespace

void Send_Mirror(INSTANCE_DATA* inst, const char* text) {
  Guard g(proc_mutex);
  if (Mirror_Wanted(inst)) mirror_text(inst, text);
}

const MOTION_OUTPUT kClientServiceOutput = {Client_Takers, Send_To_Takers, mirror_text, Mirror_Wanted};

void Send_State(INSTANCE_DATA* inst) {
  // The frame path writes what the state reports (battery, counts, the
  // calibration) under proc_mutex; a link's loop may call this without it.
  Guard g(proc_mutex);
  const uint8_t* mac = inst->mac;
  bool no_address = true;
  for (int i = 0; i < 6; ++i) no_address = no_address && mac[i] == 0;
  if (no_address && inst->link_mode != 2) return;

  const MOTION_STATE& st = inst->motion->state;
  double calibrated = st.calib_state != 0 ? st.calib_state : 1.0 - st.max_fit_error;
  if (st.calib_file_exists && calibrated < 2) calibrated = 0;

  const char* glove = inst->hand_kind == 1   ? "lh"
                      : inst->hand_kind == 2 ? "rh"
                      : inst->hand_kind == kHandKindManga ? "m"
                                             : "";
  char text[600];
  int n = format_text(text, sizeof text,
                      "{\"src\":\"%02x:%02x:%02x:%02x:%02x:%02x\",\"version\":\"%s\",\"type\":\"state\","
                      "\"glove\":\"%s\",\"mode\":%d,\"calibrated\":%0.4lf,\"frames_rx\":%d,\"frames_tx\":%d",
                      mac[5], mac[4], mac[3], mac[2], mac[1], mac[0], kStateVersion, glove,
                      inst->connect_state, calibrated, inst->frames_rx, inst->frames_tx);
  if (n < 0) return;
  if (inst->battery >= 0) {
    n += format_text(text + n, sizeof text - n, ",\"battery\":%d,\"v_b\":%d,\"v_p\":%d", inst->battery, inst->v_b,
                     inst->v_p);
  }
  n += format_text(text + n, sizeof text - n, ",\"temperature\":%d,\"hw_info\":\"", inst->temperature);
  for (uint32_t word : inst->hw_info) n += format_text(text + n, sizeof text - n, "%08x ", word);
  format_text(text + n, sizeof text - n, "\"}");

  print_debug(inst, 3, "%s\n", text);
  Send_To_Clients(inst, text, kClientCommand);
}

void Serve_Clients(INSTANCE_DATA* inst, uint64_t* next_us) {
  const uint64_t now = microtime();
  if (now < *next_us && *next_us - now <= kStatePeriodUs) return;
  *next_us = now + kStatePeriodUs;
  Guard g(proc_mutex);
  Send_State(inst);
  Purge_Clients(inst);
}

void Thread_QX5_UDP(void* arg) {
  auto* inst = static_cast<INSTANCE_DATA*>(arg);
  print_debug(inst, 1, "Start Thread_QX5_UDP (nt=%d)\n", Instance_Threads(inst));
  std::unique_ptr<char[]> buf(new char[kMaxClientLine + 1]);

  while (!Instance_Stop_Requested(inst)) {
    int udp = net_load_socket(&inst->udp_socket);
    int r = net_wait_readable(udp, kUdpPollMs);
    if (r == 0) {
      // A quiet moment: counts that wait for their line are written here
      // too, whether or not the link loop purges (COM mode without a
      // connection wanted does not).
      Log_Due_Lines(inst);
      continue;
    }
    if (r < 0) break;
    uint32_t ip = 0;
    uint16_t port = 0;
    int n = net_recvfrom(udp, buf.get(), kMaxClientLine, &ip, &port);
    if (n <= 0) continue;
    buf[n] = 0;
    // Only a sender of a command takes a table entry: any other datagram
    // (noise, a scan, a sender squatting entries) is dropped unread.
    if (!holds_a_command(buf.get(), n)) continue;

    int index;
    {
      Guard g(proc_mutex);
      index = udp_client_index(inst, udp, ip, port);
    }
    if (index < 0) continue;  // table full: the datagram is dropped

    // Every run of bytes of 32 and above is one command; control bytes
    // separate them.
    int pos = 0;
    while (pos < n) {
      while (pos < n && static_cast<unsigned char>(buf[pos]) < 32) ++pos;
      if (pos >= n) break;
      int start = pos;
      while (pos < n && static_cast<unsigned char>(buf[pos]) >= 32) ++pos;
      buf[pos] = 0;  // the separator, or the end mark at n
      ++pos;

      DEFERRED_REQUEST deferred;
      {
        Guard g(proc_mutex);
        // A purge or a "disconnect" may have freed the entry meanwhile; the
        // sender is looked up again rather than handing on a stale index.
        const CLIENT_ENTRY& c = inst->clients[index];
        if (!is_udp_client(c, udp) || c.ip != ip || c.port != port) {
          index = udp_client_index(inst, udp, ip, port);
          if (index < 0) break;
        }
        inst->last_client_time = wall_seconds();
        Process_Client_JSON(inst, index, buf.get() + start, &deferred);
      }
      Run_Deferred_Request(inst, &deferred);
    }
  }

  end_thread(inst, 1, "Stop Thread_QX5_UDP (nt=%d)\n");
}

namespace {

// Hands a new connection to a fresh Thread_QX5_TCP_in through
// accepted_socket and waits until that thread has taken it. Whoever takes
// the socket out of the slot owns it: when the stop flag ends the wait
// first, the acceptor takes it back and closes it, and the new thread finds
// the slot empty and ends.
void hand_over(INSTANCE_DATA* inst, int sock) {
  __atomic_store_n(&inst->accepted_socket, sock, __ATOMIC_RELEASE);
  if (!Start_Instance_Thread(inst, Thread_QX5_TCP_in, inst, 0)) {
    int back = __atomic_exchange_n(&inst->accepted_socket, -1, __ATOMIC_ACQ_REL);
    net_close(&back);
    return;
  }
  while (__atomic_load_n(&inst->accepted_socket, __ATOMIC_ACQUIRE) != -1) {
    if (Instance_Stop_Requested(inst)) {
      int back = __atomic_exchange_n(&inst->accepted_socket, -1, __ATOMIC_ACQ_REL);
      net_close(&back);
      return;
    }
    sleep_ms(5);
  }
}

}  // namespace

void Thread_QX5_TCP(void* arg) {
  auto* inst = static_cast<INSTANCE_DATA*>(arg);
  int ls = net_load_socket(&inst->tcp_socket);
  if (net_listen(ls, 32) != 0) {
    print_debug(inst, -1, "Can't listen socket\n");
    net_close(&inst->tcp_socket);
    Instance_Thread_Done(inst);
    return;
  }
  print_debug(inst, 1, "Start Thread_QX5_TCP (%d) (nt=%d)\n", ls, Instance_Threads(inst));
  print_debug(inst, 2, "Wait for accept TCP (%d)\n", ls);

  while (!Instance_Stop_Requested(inst)) {
    int r = net_wait_readable(ls, kAcceptPollMs);
    if (r < 0 || Instance_Stop_Requested(inst)) break;
    if (r == 0) continue;
    int c = net_accept(ls, nullptr, nullptr);
    if (c < 0) {
      print_debug(inst, 2, "can't accept conn\n");
      sleep_ms(10);
      continue;
    }
    hand_over(inst, c);
  }

  net_close(&inst->tcp_socket);
  end_thread(inst, 2, "Stop Thread_QX5_TCP (nt=%d)\n");
}

void Thread_QX5_TCP_in(void* arg) {
  auto* inst = static_cast<INSTANCE_DATA*>(arg);
  const bool traced = tcp_connection_traced(inst);
  if (traced) print_debug(inst, 1, "Start Thread_QX5_TCP_in (nt=%d)\n", Instance_Threads(inst));
  int sock = __atomic_exchange_n(&inst->accepted_socket, -1, __ATOMIC_ACQ_REL);
  if (sock < 0) {
    // The acceptor took the connection back while stopping.
    end_thread(inst, 1, "Stop Thread_QX5_TCP_in (nt=%d)\n", traced);
    return;
  }
  if (traced) print_debug(inst, 2, "Start TCP thread %d\n", sock);

  std::shared_ptr<TCP_OUTBOX> outbox = Open_Tcp_Outbox(inst, sock);
  int index = -1;
  if (outbox) {
    Guard g(proc_mutex);
    index = Add_Client(inst, sock, 0, 0);
    if (index >= 0) {
      inst->clients[index].outbox = outbox.get();
      inst->last_client_time = wall_seconds();
    }
  }
  if (index < 0) {
    if (outbox) Close_Tcp_Outbox(outbox.get());
    if (traced) print_debug(inst, 2, "Close TCP thread %d\n", sock);
    net_close(&sock);
    end_thread(inst, 1, "Stop Thread_QX5_TCP_in (nt=%d)\n", traced);
    return;
  }

  // The receive chunk is this thread's own: the entry may be dropped by a
  // failed send and handed to a new client while this thread still reads.
  char chunk[kClientChunk];
  int chunk_pos = 0;
  int chunk_len = 0;
  std::unique_ptr<char[]> line(new char[kMaxClientLine + 1]);
  int line_len = 0;

  for (;;) {
    if (chunk_pos >= chunk_len) {
      int r = 0;
      while (!Instance_Stop_Requested(inst) && (r = net_wait_readable(sock, kTcpInPollMs)) == 0) {
      }
      if (r <= 0) break;  // stop flag, error or shutdown
      int n = net_recv(sock, chunk, kClientChunk);
      if (n <= 0) break;
      chunk_pos = 0;
      chunk_len = n;
    }
    unsigned char b = static_cast<unsigned char>(chunk[chunk_pos++]);
    if (b >= 32) {
      // A line is cut at kMaxClientLine characters; the rest up to its end
      // is dropped rather than read as a command of its own.
      if (line_len < kMaxClientLine) line[line_len++] = static_cast<char>(b);
      continue;
    }
    if (line_len == 0) continue;  // control bytes before a line
    line[line_len] = 0;
    line_len = 0;

    DEFERRED_REQUEST deferred;
    {
      Guard g(proc_mutex);
      // Dropped after a failed send (and maybe taken by another client
      // since): this connection is done.
      if (inst->clients[index].socket != sock) break;
      inst->last_client_time = wall_seconds();
      Process_Client_JSON(inst, index, line.get(), &deferred);
    }
    Run_Deferred_Request(inst, &deferred);
  }

  // The entry is freed before the socket is closed, and only while it still
  // holds this connection: once closed, the descriptor number may come back
  // for another client.
  {
    Guard g(proc_mutex);
    CLIENT_ENTRY& c = inst->clients[index];
    if (c.socket == sock) clear_entry(&c);
  }
  // Out of the table, nobody puts into the outbox any more; its writer ends
  // before the socket it writes to is closed.
  Close_Tcp_Outbox(outbox.get());
  if (traced) print_debug(inst, 2, "Close TCP thread %d\n", sock);
  net_close(&sock);
  end_thread(inst, 2, "Stop Thread_QX5_TCP_in (nt=%d)\n", traced);
}

int Start_Client_Threads(INSTANCE_DATA* inst) {
  int ok = Start_Instance_Thread(inst, Thread_QX5_UDP, inst, 0);
  ok &= Start_Instance_Thread(inst, Thread_QX5_TCP, inst, 0);
  return ok;
}
