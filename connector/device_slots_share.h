#pragma once
// How the requesters of one slot share its device.
//
// The slot thread sees every request and how long the device itself spent on
// it, so the share is decided here, in device time, not by each client on its
// own clock (which counts the wait behind others and its own time-outs):
// - A requester has at most one request queued or under way on a slot, so
//   one client, whatever it sends, never holds more than its place in the
//   queue. The queue is bounded as a whole (kSlotQueueMax).
// - The slot thread takes what its pipe holds and executes data exchanges
//   (binary requests: a streaming glove's frames) before text requests
//   (scans, CONNECT, raw command lines), unless a text request has waited
//   kTextWaitMaxUs already; text requests keep their order.
// - A request that held a radio dongle long (a scan, a CONNECT to a glove out
//   of range) gives its requester a rest of kShareRestFactor times that hold
//   and kShareRestExtraUs more:
//   while another requester uses the slot, its next text request is refused
//   until the rest is over (its data exchanges, short by nature, are not).
//   When nobody else uses the slot there is no rest. A scan and the text
//   request that follows it within kFollowUpUs (the "CONNECT" to the glove
//   it found) count as one search: that one is not held back.
#include <cstdint>

// Requests queued or under way on one slot, all requesters together.
constexpr int kSlotQueueMax = 512;
// A hold shorter than this is an ordinary exchange and earns no rest.
constexpr uint64_t kLongHoldUs = 100000;
// After a long hold the others get ten times as long and 1.5 s more: a lost
// glove's instance, which tries again every 2 s, gets its next "CONNECT"
// 8 s after one that held the device 0.5 s (a seventeenth of the device's
// time) and 12 s after one that held it 1 s (a thirteenth), so it is back
// within 10 or 15 s while a streaming glove keeps the rest.
constexpr uint64_t kShareRestFactor = 10;
constexpr uint64_t kShareRestExtraUs = 1500000;
// Another requester uses the slot while it has a request queued or under
// way, or had one end this recently (a streaming glove's next exchange
// follows its answer within a radio cycle).
constexpr uint64_t kActiveGapUs = 250000;
// A text request waits behind data exchanges at most this long.
constexpr uint64_t kTextWaitMaxUs = 500000;
// How soon after a scan its "CONNECT" comes (the instance sends it on its
// next cycle or two).
constexpr uint64_t kFollowUpUs = 1000000;

// Under crt_mutex. Admits a request (its payload) of (address, port) to the
// slot: 1, or 0 when the requester already has one there, the slot's queue
// is full, or it is a text request and the requester rests while another
// uses the slot. The connector's own requester (address 0) is always
// admitted and not counted.
int Slot_Share_Admit(int slot, int32_t address, uint16_t port, const uint8_t* payload, int length,
                     uint64_t now_us);
// Under crt_mutex: the request admitted last for (address, port) is gone
// (released after its execution, or refused by a full pipe).
void Slot_Share_Release(int slot, int32_t address, uint16_t port);
// The slot thread, under crt_mutex, when it releases the requester of the
// request Next_Slot_Request handed it: that request's hold of the device
// ends now.
void Slot_Share_Executed(int slot, int32_t address, uint16_t port);
// Under crt_mutex: forgets the slot's requests and rests (a freed slot).
void Slot_Share_Reset(int slot);
// Whether (address, port) rests on the slot now (tests, logs).
int Slot_Share_Resting(int slot, int32_t address, uint16_t port, uint64_t now_us);

// The slot thread's next request, in place of reading the pipe in order:
// takes every record the pipe holds, then returns the one whose turn it is,
// with Read_Pipe_Message's results (the close signal and pipe failures come
// at once; requests still queued then are forgotten with the slot). Its hold
// of the device lasts until its requester is released.
int Next_Slot_Request(int slot, int32_t* seq, int32_t* address, uint32_t* port, uint8_t* payload);
// Empties the slot thread's queue (a new session).
void Slot_Queue_Reset(int slot);
