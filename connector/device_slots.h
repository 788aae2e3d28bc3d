#pragma once
// The connector's device slots: 32 devices, each served by its own thread
// that reads requests from the slot's pipe, executes them one at a time and
// answers the requester. Also the connector's one lock (crt_mutex), its log
// facility and the pending tray notices.
//
// A request travels through the pipe as a PIPE_MESSAGE (little-endian):
//   [0..1] L = payload length + 10   [2..5] seq   [6..9] requester address
//   [10..11] requester port          [12..]  payload
// Two zero bytes alone are the close signal.
//
// Requesters: a UDP client is (IPv4 address as received, port in host
// order); a TCP client is (connection id, 0), an id that is never reused
// while the process runs (tcp_connections.h); (0, 0) is nobody.
//
// Pipe writers take the slot's pipe lock, never crt_mutex, and write only
// while the slot's write end is open; the slot thread ends by closing the
// read end first (a writer blocked on a full pipe then fails) and the write
// end under the pipe lock afterwards (Close_Slot_Pipe).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sync.h"

constexpr int kDeviceSlots = 32;
constexpr int kBleAdapterSlot = 16;
constexpr int kPortNameSize = 260;
constexpr int kDescriptionSize = 128;
constexpr int kRequesterEntries = 3;
constexpr int kPipeHeaderBytes = 12;   // L, seq, address, port
constexpr int kPipeLengthMax = 63900;  // largest L
constexpr int kPipePayloadMax = kPipeLengthMax - 10;
constexpr int kPipeReadBuffer = 64000;  // a payload buffer holds at least this
constexpr int kPipeBufferBytes = 1024;
constexpr int kBalloonTextSize = 512;
constexpr int kDeviceRxBuffer = 4096;

enum DEVICE_KIND {
  kKindNone = 0,
  kKindUsb = 3,
  kKindUsbAlt = 259,
  kKindRadio = 4,
  kKindBle = 11
};

inline bool Is_Usb_Kind(int kind) { return kind == kKindUsb || kind == kKindUsbAlt; }

struct REQUESTER {
  int32_t address = 0;
  uint16_t port = 0;
};

struct DEVICE_SLOT {
  int32_t ftdi_index = -1;
  char port_name[kPortNameSize] = {};
  int ftdi_handle = -1;
  int com_handle = -1;
  int32_t kind = kKindNone;
  int32_t pending = 0;
  REQUESTER requester[kRequesterEntries];
  int32_t ring = 0;
  int pipe_read = -1;
  int pipe_write = -1;
  int64_t last_rx_time = 0;
  int64_t last_keepalive_time = 0;
  // Bytes read from the device and not yet taken by a line or frame reader.
  uint8_t rx[kDeviceRxBuffer] = {};
  int rx_pos = 0;
  int rx_len = 0;
  // What the device still owes of answers whose reader gave up on them (the
  // device answers in order, so they come before the next request's): whole
  // frames that announce their own length, and the rest of a frame begun.
  int owed_frames = 0;
  int owed_bytes = 0;
  uint64_t owed_since = 0;  // the last byte of it came (or the debt began), microtime
  // The device is gone from the bus (a read said so): its session ends.
  bool gone = false;
  // A line was given up on mid-way: what comes up to its line end is its
  // rest, no line of its own.
  bool line_cut = false;

  DEVICE_SLOT();
};

struct DEVICE_DESCRIPTION {
  char text[kDescriptionSize] = {};
};

extern DEVICE_SLOT device_slots[kDeviceSlots];
extern DEVICE_DESCRIPTION device_descriptions[kDeviceSlots];
extern char balloon_text[kBalloonTextSize];
// Read by every thread; the tray's Debug item changes it while they run.
extern std::atomic<int> debug_level;
extern RecursiveLock crt_mutex;

void lock();
void unlock();

// Puts every slot back to free and empties every description (tests).
void Init_Device_Slots();
// Puts one slot back to free (both times now), under crt_mutex.
void Free_Device_Slot(int slot);

int printfc(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints every byte as "%02x " and then a line end, however many there are
// (printfc alone cuts a line at 10,000 bytes).
void printfc_bytes(const uint8_t* bytes, int count);
void Add_Balloon_Line(const char* description);

// Slot numbers that name a slot.
inline bool Valid_Slot(int slot) { return slot >= 0 && slot < kDeviceSlots; }
// A slot's kind read without crt_mutex by the client threads' first checks.
int Slot_Kind(int slot);
// A slot's keep-alive and receive times (whole seconds), written by its
// thread and read by the time-out pass without crt_mutex.
inline int64_t Slot_Time(const int64_t& t) { return __atomic_load_n(&t, __ATOMIC_RELAXED); }
inline void Set_Slot_Time(int64_t* t, int64_t v) { __atomic_store_n(t, v, __ATOMIC_RELAXED); }
void Set_Slot_Kind(int slot, int kind);

int Is_Slot_Requester(int slot, int32_t address, uint16_t port);
// Queues a request: 1 when it went into the pipe, 0 when the slot has no
// device (any more), its pipe is gone or has no room (the slot is busy), or
// the slot's share refuses it (device_slots_share.h); the requester is not
// recorded then. Never waits for the slot thread.
int Queue_Slot_Request(int slot, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                       int length);
// The slot thread's release after each request; the connector's own
// requester (address 0) holds no entry and no pending count.
void Release_Slot_Requester(int slot, int32_t address, uint16_t port);
// The slot thread's end of a request, once its answer (if any) has been
// handed to the service: until then a TCP requester's request is under way.
void Slot_Request_Done(int slot, int32_t address, uint16_t port);
// The TCP requesters (connection ids) with a request queued on a slot or
// under way there, sorted, each once. Requests still in a slot's pipe when
// the slot ends are forgotten with it.
std::vector<int32_t> Tcp_Requesters_Under_Way();

// Writes one record whole; returns 1 when all of it went out, 0 if not.
int Write_Pipe_Message(int pipe, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                       int length);
// Writes a record into a slot's pipe under its pipe lock, only while the
// write end is open. length 0 with no payload writes the close signal.
int Write_Slot_Pipe(int slot, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                    int length);
// The same without waiting for room in the pipe: 1 written, kPipeFull when
// the pipe had no room, 0 when the slot has no pipe or the write failed.
// There is room while the records waiting in the pipe and this one hold at
// most kPipeBufferBytes, and for any record in an empty pipe.
constexpr int kPipeFull = -1;
int Try_Write_Slot_Pipe(int slot, int32_t seq, int32_t address, uint16_t port, const uint8_t* payload,
                        int length);
// Reads one record: the payload length, 0 for the close signal, -1 when the
// length could not be read, -2 for a length above the limit, -3 when the
// pipe ended inside the record. payload holds kPipeReadBuffer bytes.
int Read_Pipe_Message(int pipe, int32_t* seq, int32_t* address, uint32_t* port, uint8_t* payload);

// Makes the slot's pipe (slot thread, before the session).
int Open_Slot_Pipe(int slot);
// Ends the slot's pipe: read end first, then the write end under the pipe
// lock (slot thread, after the session).
void Close_Slot_Pipe(int slot);
