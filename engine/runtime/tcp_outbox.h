#pragma once
// The outbox of one TCP client: the frame path and the command handlers put
// its messages here without ever waiting on the network, and a writer thread
// of its own sends them. A client that stops reading fills its outbox (or
// lets a send time out in its writer) and is then dropped; it costs the
// frame path and the other clients nothing.
//
// The client's reading thread owns the outbox and the socket: it opens the
// outbox, and when the connection ends it closes the outbox (which waits for
// the writer to end) before it closes the socket. The processing program's
// clients (Thread_QX5_TCP_in) and the connector's use it alike.
#include <memory>

struct INSTANCE_DATA;
struct TCP_OUTBOX;

// Room of one outbox: several of the largest messages, and some seconds of
// the pose stream. Only the part in use takes memory.
constexpr int kTcpOutboxBytes = 256 * 1024;

// Who a writer thread works for: how it is started, what is said of a
// client that does not take its messages, and what is done when it ends.
struct TCP_OUTBOX_HOST {
  void* ctx = nullptr;
  bool (*start)(void* ctx, void (*fn)(void*), void* arg) = nullptr;
  void (*stalled)(void* ctx, int sock) = nullptr;  // may be null
  void (*ended)(void* ctx) = nullptr;              // may be null
  // Time the writer gets to send one piece before the client is dropped.
  int send_timeout_ms = 0;
};

// Makes the outbox of the connection sock and starts its writer thread.
// Null when the thread cannot be started.
std::shared_ptr<TCP_OUTBOX> Open_Tcp_Outbox(const TCP_OUTBOX_HOST& host, int sock);
// The same for a client of a processing instance: the writer is counted in
// the instance's nt and logs to its log.
std::shared_ptr<TCP_OUTBOX> Open_Tcp_Outbox(INSTANCE_DATA* inst, int sock);

// Queues len bytes of text. False, and nothing queued, when they do not fit
// or the writer has failed to send: the caller drops the client. Takes only
// the outbox's own lock, for a copy.
bool Tcp_Outbox_Put(TCP_OUTBOX* box, const char* text, int len);

// Ends the writer and waits until it has ended: at most one send time-out,
// less once the socket is shut down. With flush, what is queued is sent
// first (each piece with the send time-out): the answers to a client that
// closed its side after its last request. The socket stays open for its
// owner to close.
void Close_Tcp_Outbox(TCP_OUTBOX* box, bool flush = false);

// The writer thread; arg is a heap-allocated std::shared_ptr<TCP_OUTBOX>,
// which it frees.
void Thread_QX5_TCP_out(void* arg);
