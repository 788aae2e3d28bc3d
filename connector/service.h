#pragma once
// The connector service: one UDP socket and one TCP listening socket on the
// connector's address and port. Requests come in three forms (JSON, text,
// binary datagrams); each is answered at once (adapter list, refusals) or
// queued on a device slot, whose thread answers the requester directly.
//
// TCP requesters are named by a connection id, not by the socket: a socket
// number is reused by the system as soon as it is closed, so an answer for
// a connection that ended could reach another client. Ids run from 1 and
// are not reused while the process runs; an answer to a connection that
// has ended reaches nobody.
#include <cstdint>

// The first four bytes of every binary request and answer:
// [0] 0  [1] sub-command (0 RB, 1 BTX, 2 several BTX items)  [2] slot
// [3] sub 1: target / source address, sub 2: number of items / answers.
struct BIN_HEADER {
  uint8_t zero = 0;
  uint8_t sub = 0;
  uint8_t slot = 0;
  uint8_t arg = 0;
};
constexpr int kBinHeaderBytes = 4;

// Buffers handed to the two request handlers hold at least this.
constexpr int kServerTextBuffer = 70000;
// Datagrams of this length or more are not taken.
constexpr int kDatagramLimit = 59999;
// Open TCP connections at most. A new one beyond them closes one that has
// no request queued or under way: one that never asked anything first, else
// the one that has gone longest without a request. Such closings (and new
// connections refused when every open one waits for an answer) happen at
// most kTcpRoomPerSecond times a second after a first kTcpRoomBurst; a new
// connection that would need more waits unaccepted meanwhile.
constexpr int kTcpConnectionsMax = 256;
constexpr int kTcpRoomPerSecond = 20;
constexpr int kTcpRoomBurst = 20;
// A TCP line: where it is ended without a line end, and where it is cut.
constexpr int kTcpLineEnd = 69990;
constexpr int kTcpLineCut = 10000;

// The service's UDP socket, from which every UDP answer goes out.
extern int server_udp_socket;
extern int server_tcp_socket;

// Binds the socket of the given type (net.h kSockUdp / kSockTcp) to ip
// (network order, 0 any) and port: 0 when bound, the error code when no
// socket could be made, -1 when binding failed (*sock is then -1). error,
// when given, gets the system's reason for a failure (errno).
int Create_Server_Socket(int* sock, int type, uint32_t ip, int port, int* error = nullptr);

// Binds both sockets and starts the UDP and the TCP accept thread. Returns
// 0, -1 when a socket could not be bound, kServiceListenFailed when the TCP
// socket could not listen (nothing is left running either way); a failure
// is said on standard error with the address, the port and the reason.
// With address_text, the bound UDP socket is logged with it.
constexpr int kServiceListenFailed = -2;
int Start_Connector_Service(uint32_t ip, int port, const char* address_text = nullptr);
// Stops the service threads and every connection thread (a flag and a
// shutdown wake them), waits for them with a bound and closes the sockets.
void Stop_Connector_Service();

void Thread_QX5_Server_UDP(void* arg);
void Thread_QX5_Server_TCP(void* arg);
void Thread_QX5_Server_TCP_in(void* arg);

// One received datagram (len bytes in a buffer of kServerTextBuffer, a zero
// byte is put after them) from (address, port).
void Process_Server_Datagram(char* buf, int len, int32_t address, uint16_t port);
// One request; text is writable, zero-terminated and holds
// kServerTextBuffer bytes; immediate answers are built in it. 1 when the
// request was taken (queued, or a list answered), 0 when it was refused or
// answered nothing.
int Process_Server_JSON(char* text, int32_t address, uint16_t port);
int Process_Server_MML(char* text, int32_t address, uint16_t port);
// Sends one answer. length below 1: the text and its zero byte. A TCP
// requester (port 0) gets CR LF after the bytes unless they end in one.
void Send_Server_Reply(const char* text, int length, int32_t address, uint16_t port);

// Splits a TCP byte stream into request lines by the service's rules: a
// byte below 0x20 or above 0x7F ends a line (and is skipped while the line
// is empty), a line ends after kTcpLineEnd characters without one, and is
// then cut to kTcpLineCut characters.
struct TCP_LINE_READER {
  char line[kServerTextBuffer] = {};
  int len = 0;
};
// Feeds bytes; on_line gets each complete line (zero-terminated, in a
// buffer of kServerTextBuffer bytes it may write into).
void Tcp_Line_Feed(TCP_LINE_READER* r, const uint8_t* data, int n, void (*on_line)(void* ctx, char* line),
                   void* ctx);

// Connection registry (for tests and the slot threads): whether a
// connection id names a live connection.
bool Tcp_Connection_Live(int32_t id);
// With cap connections or more open (not counting those already closing),
// shuts down the one to close first (see kTcpConnectionsMax): 1 when one
// was, 0 when there is room, -1 when every open one has a request under way.
int Drop_Idlest_Tcp_Connection(int cap);
