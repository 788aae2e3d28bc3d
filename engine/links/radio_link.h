#pragma once
// Link mode 0: the glove's radio through the dongles the connector owns.
//
// The instance keeps one TCP connection per configured connector link and
// speaks the connector's JSON requests over it: "scan" finds the glove,
// "mml_req" carries the dongle's radio setting lines and "CONNECT" or
// "ATTACH", and "req_data" exchanges one byte frame, answered by
// "send_data". Every radio cycle the sequencer's records go to the best link
// while the other connected links are polled with an empty frame; the first
// good answers end the wait and go to the frame decoder. The answer time-out
// follows the measured round trip.
//
// Locks: a link's requests are serialised by its own lock (SERVER_LINK::lock),
// so a client thread forwarding "scan" or "adapters" (Exec_Link_JSON) and the
// host thread's exchanges never interleave on one connection. A client thread
// waits for the lock with a deadline; the host thread never waits for it: a
// link another thread holds sits out that radio cycle (its connect, attach,
// scan or exchange). Order: proc_mutex, a link's lock, udp_mutex; nothing
// waits on the network while it holds proc_mutex.
#include <cstddef>
#include <cstdint>

#include "client_records.h"

struct INSTANCE_DATA;

// Longest line the connector reads from a client (it cuts longer ones).
constexpr int kConnectorLineMax = 10000;
// Bytes of a poll frame: header, glove address, check byte.
constexpr int kPollFrameLen = 11;
// Line capacities of the answers the link reads.
constexpr int kScanAnswerCap = 71000;
constexpr int kMmlAnswerCap = 9900;
constexpr int kDataAnswerCap = 69900;
// How long a client thread waits for a link another thread is using.
constexpr int kLinkLockMs = 1000;
// A link's connects to the connector start at most this often; one under way
// is given up after a second.
constexpr int64_t kConnectSpacingUs = 500000;
// The adaptive answer time-out's bounds.
constexpr int kRfTimeoutMin = 10;
constexpr int kRfTimeoutMax = 200;

// The link loop of link mode 0; returns only when the stop flag is set.
void Run_RF_Link(INSTANCE_DATA* inst);

// Opens link i's TCP connection when it has none, without waiting: a
// connect starts (at most every kConnectSpacingUs of the clock) and is looked
// at on the next calls until it is made, fails or passes its 1-s deadline. A
// link another thread holds is left for the next call. A connection made
// clears the glove's frame references. Called without proc_mutex.
void Connect_Link(INSTANCE_DATA* inst, int i);
// How long a link's connector stays silent before the log says so.
constexpr int64_t kConnectorSilentUs = 2000000;
// Notes whether link i's connector answered (a connection made, a datagram
// back) or not (a connection refused or timed out, a command unanswered):
// the log says once "the connector at ADDRESS:PORT does not answer" after
// kConnectorSilentUs without an answer, and once when it answers again,
// once for all the links to that connector. The link loop's thread only,
// holding no link's lock (it takes proc_mutex).
void Note_Connector_Answer(INSTANCE_DATA* inst, int i, bool answers);
// Link i's connector address and port, read under proc_mutex, which every
// change of them holds.
void Link_Address(INSTANCE_DATA* inst, int i, uint32_t* ip, int* port);
// Closes link i's sockets under its lock, waiting at most wait_ms for a
// thread that uses it; when it does not let go, the connection is only shut
// down (the thread wakes and fails) and stays open for that thread, while
// the connect under way and the command socket (the ended link loop's own)
// are closed.
void Close_Link_Sockets(INSTANCE_DATA* inst, int i, int wait_ms);
// The next received byte (0..255); -1 nothing waiting; -2 the socket failed;
// -3 the peer closed (both close the socket).
int Read_Link_Byte(INSTANCE_DATA* inst, int i);
// Waits up to timeout_ms for data on the links whose mark is set; the number
// of marked links with data, 0 at time-out or when no marked link is open.
int Wait_Links(INSTANCE_DATA* inst, const uint8_t mark[kMaxLinks], int timeout_ms);
// Sends one text line (a line end added) on link i.
void Send_Link_Line(INSTANCE_DATA* inst, int i, const char* text);
// One line from link i within timeout_ms: its length (at most cap - 1
// characters), 0 when no whole line came in time or the link failed. A line
// whose end has not arrived stays with the link for the next call.
int Get_Link_Line(INSTANCE_DATA* inst, int i, char* out, int cap, int timeout_ms);
// Forwards one client JSON line to the connector and copies the answer line
// into out (cap bytes, cut to fit). False in link modes other than 0, for a
// line the connector could not take whole (not printable ASCII, or longer
// than its line limit), when the link is busy, and when no answer came.
// Called without proc_mutex.
bool Exec_Link_JSON(INSTANCE_DATA* inst, const char* text, char* out, int cap, int timeout_ms);
// Scans for the glove; 1 when one of the wanted hand was found and its
// address set.
int Resolve_MAC_Via_RF(INSTANCE_DATA* inst);
// Once per cycle: keeps the glove connected through at least one link
// ("CONNECT" while it is not heard, "ATTACH" on one more link while it is).
// Non-zero while the glove is connected through some link.
int Connect_Glove_Via_RF(INSTANCE_DATA* inst);
// One radio exchange: sends the n record bytes in buf (cap bytes) and puts
// the answer's records in their place. Their length; 0 without an active
// link or a good answer.
int Exchange_Frame_RF(INSTANCE_DATA* inst, uint8_t* buf, int n, int cap);
// Checks link i's answer frame and takes its link status records.
void Parse_Link_Status(INSTANCE_DATA* inst, int i);

// Shared with the USB link (usb_link.cpp).

// The configured links, within 0..kMaxLinks.
int Link_Count(const INSTANCE_DATA* inst);
// Sleeps ms in short steps; returns early once the stop flag is set.
void Pause_Link(INSTANCE_DATA* inst, int ms);
// Stores the glove address (mac bytes 0..5) with its two texts: mac_text in
// stored order, mac_typed reversed. Called under proc_mutex.
void Set_Glove_Address(INSTANCE_DATA* inst, const uint8_t mac[6]);
// Whether a glove address is set (mac bytes 0..5 not all zero): a glove was
// found, or the owner named one. A client's "connect" empties only the
// texts, so the glove found last keeps the instance. Under proc_mutex.
bool Glove_Address_Known(const INSTANCE_DATA* inst);
// The text of mac bytes 0..5 in stored order, as mac_text holds it.
void Glove_Address_Text(const uint8_t mac[6], char* out, size_t cap);

// The decisions of the link, free of sockets and clocks.

// One link as the best-link choice sees it.
struct LINK_CHOICE {
  int32_t state = 0;
  int32_t h_rssi = 0;
  int64_t last_data_time = 0;
};
// The link for the command frame among links[0..count): the active one
// (state 2) with the highest non-zero h_rssi whose data is less than 50 ms
// old at now (the lower index on equal signal); without one, active link
// number req_seq modulo their count. -1 when no link is active.
int Choose_Best_Link(const LINK_CHOICE* links, int count, int64_t now, int32_t req_seq);
// The next answer time-out from the current one and the round trip of the
// first good answer in whole ms (-1: no good answer).
int Adapt_RF_Timeout(int timeout_ms, int rtt_ms);
// Checks an answer frame of len bytes for the glove address mac (stored
// order): its length byte, its address and its check byte. The offset of its
// records (8) when it is good, -1 when not.
int Check_Answer_Frame(const uint8_t* frame, int len, const uint8_t mac[6]);
// The link status records of a checked frame, into the link's signal values.
struct LINK_STATUS {
  int found = 0;       // bit 1: a tag 9 record, bit 2: a tag 8 record
  int data_flag = 0;   // tag 9 byte 5
  int32_t h_rssi = 0;
  int32_t h_gain = 0;
  int32_t g_rssi = 0;
  int32_t g_gain = 0;
};
// Walks the records of a frame of len bytes (from byte 8, none may pass the
// end). False when the frame's length byte or check byte is wrong.
bool Read_Link_Status(const uint8_t* frame, int len, LINK_STATUS* st);
// The glove a scan answer offers for hand_kind: its address as the
// connector wrote it ("src", upper-cased) in src (cap bytes), its signal and
// battery. False when the answer is no scan answer or has no such glove.
bool Pick_Scanned_Glove(const char* answer, int hand_kind, char* src, size_t cap, int32_t* rssi,
                        int32_t* battery);
// Whether an "mml_req" answer line says the dongle took every command.
bool Mml_Answer_Ok(const char* line);
// Whether a radio setting line can go into an "mml_req" as it is: no "|"
// (which starts another dongle command), quote, backslash or control
// character.
bool Radio_Setting_Safe(const char* line);
// Whether a client's line can go to the connector whole: printable ASCII
// within the connector's line limit.
bool Link_Line_Forwardable(const char* text);
// Decodes the hexadecimal "binary" of an answer (two digits a byte, an odd
// last digit alone, a pair that is not hexadecimal 0) into out; the byte
// count, at most cap.
int Decode_Link_Hex(const char* text, uint8_t* out, int cap);
