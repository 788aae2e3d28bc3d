#pragma once
// The client service of a processing instance: its UDP and TCP sockets, the
// table of at most 32 clients, and the messages sent to them.
//
// Any program may send one-line JSON commands by UDP (one datagram, split
// into lines) or over a TCP connection; the instance answers with state,
// raw_data and position messages. A UDP client enters the table with its
// first datagram and leaves after 30 s of silence; a TCP client enters with
// its connection and leaves when it closes or stops taking data.
#include <cstdint>

#include "motion_output.h"

struct INSTANCE_DATA;
struct CLIENT_ENTRY;

// Largest datagram or TCP line read from a client.
constexpr int kMaxClientLine = 69999;
// Largest text sent to a TCP client, before its line end.
constexpr int kMaxTcpText = 69990;
// Seconds of silence after which a UDP client is purged.
constexpr int kClientIdleSeconds = 30;
// Time a TCP client's writer thread gets to send one piece of its outbox;
// a client that does not take it is dropped (tcp_outbox.h).
constexpr int kTcpSendTimeoutMs = 500;
// Poll periods of the client threads: the longest a thread takes to see
// the stop flag.
constexpr int kUdpPollMs = 100;
constexpr int kAcceptPollMs = 200;
constexpr int kTcpInPollMs = 100;

// The version text of the state message.
constexpr const char* kStateVersion = "3.1";

// Process set-up, once before any instance starts.
void Init_Sys_Functions();

// Makes an IPv4 socket of type 2 (UDP) or 1 (TCP) and binds it to addr
// (network order, 0 = any) and port (with address reuse when port is not 0).
// Returns 0 with *sock set, the error code when the socket cannot be made,
// or 1 when it cannot be bound; *sock is -1 on failure. error, when given,
// gets the system's reason for a failure (errno).
int CreateAndBind(uint32_t addr, int port, int* sock, int type, int* error = nullptr);

// Takes the first free client entry for sock, ip (network order) and port;
// returns its index, or -1 when all 32 are taken.
int Add_Client(INSTANCE_DATA* inst, int sock, uint32_t ip, int port);
// Writes the counts of bounded log lines (the clients' and the instance's,
// LOG_BOUND) whose time has come.
void Log_Due_Lines(INSTANCE_DATA* inst);
// Writes the due counts (Log_Due_Lines) and frees every UDP client silent
// for more than 30 s. TCP clients stay.
void Purge_Clients(INSTANCE_DATA* inst);
// Sends text to every UDP client that shares a flag with mask and is no
// mirror peer, and queues it in the outbox of every TCP client; a TCP client
// whose outbox is full is dropped. Never waits on a TCP client.
void Send_To_Clients(INSTANCE_DATA* inst, const char* text, int mask);
// Who sent a command: its entry and what held the entry then, so that an
// answer given later reaches that client only, never one that took the
// entry over meanwhile.
struct CLIENT_ID {
  int32_t index = -1;
  int socket = -1;
  uint32_t ip = 0;
  uint16_t port = 0;
};
// The identity of entry index as it is now (under proc_mutex).
CLIENT_ID Client_Id(INSTANCE_DATA* inst, int index);
// The entry while it still holds the client id names, else null. Under
// proc_mutex, which the caller holds for as long as it uses the entry.
CLIENT_ENTRY* Client_Entry(INSTANCE_DATA* inst, const CLIENT_ID& id);
// Sends text, as Send_To_Clients with mask 1 would, to the one client id
// names, while its entry still holds it; nothing when it has left.
void Send_To_Client(INSTANCE_DATA* inst, const CLIENT_ID& id, const char* text);
// True when Send_To_Clients with this mask would reach some client.
bool Clients_Want(INSTANCE_DATA* inst, int mask);
// The clients Send_To_Clients with this mask would reach (bit i: entry i).
CLIENT_SET Client_Takers(INSTANCE_DATA* inst, int mask);
// Send_To_Clients for text of len bytes to the takers found for mask; an
// entry that no longer takes mask is passed over.
void Send_To_Takers(INSTANCE_DATA* inst, const char* text, int len, int mask, CLIENT_SET takers);
// Sends text, announced by a mirror message, to the mirror instance.
void Send_Mirror(INSTANCE_DATA* inst, const char* text);
// True when a mirror instance is configured (address and port).
bool Mirror_Wanted(INSTANCE_DATA* inst);
// The pipeline's output to this service (Client_Takers, Send_To_Takers,
// Send_Mirror without its second look, Mirror_Wanted), which
// Run_Processing sets on its instance.
extern const MOTION_OUTPUT kClientServiceOutput;
// Builds the state message and sends it to the clients (mask 1).
void Send_State(INSTANCE_DATA* inst);

// How often the link loops send the state message and purge silent clients.
constexpr uint64_t kStatePeriodUs = 300000;
// The part of every link loop that serves the clients: Send_State and
// Purge_Clients once every kStatePeriodUs. *next_us is the loop's own (0 at
// its start). A clock set back by more than a period starts the period anew,
// so the messages do not pause until the clock has caught up.
void Serve_Clients(INSTANCE_DATA* inst, uint64_t* next_us);

// Client threads; each takes the INSTANCE_DATA* and ends on its stop flag
// within its poll period, or when its socket is shut down.
void Thread_QX5_UDP(void* arg);
void Thread_QX5_TCP(void* arg);
void Thread_QX5_TCP_in(void* arg);

// Starts Thread_QX5_UDP and Thread_QX5_TCP on the bound client sockets,
// counted in nt. Returns 1 when both started, 0 otherwise.
int Start_Client_Threads(INSTANCE_DATA* inst);
