#pragma once
// The engine's process-wide locks and the thread count of an instance.
//
// Lock order: proc_mutex before udp_mutex; nt_mutex is taken alone. No
// thread takes proc_mutex while it holds udp_mutex.
#include <cstddef>
#include <cstdint>

#include "sync.h"

struct INSTANCE_DATA;

// The client tables, command handling, sending to clients, frame decoding
// and the command sequencer of every instance in the process.
extern RecursiveLock proc_mutex;
// Connector link buffers and link state, and the vibration slots (written by
// the client commands and the plug-in, read and cleared by the sequencer,
// cleared by the frame codec's acknowledgement); entered through Udp_Guard.
extern RecursiveLock udp_mutex;
// The thread count nt of every instance.
extern RecursiveLock nt_mutex;
// Holders of udp_mutex (nothing decides on it); changed only inside it.
extern int32_t cnt_lock;

void lock_udp();
void unlock_udp();

// Holds udp_mutex for its scope (lock_udp on the way in, unlock_udp on the
// way out). Every reader and writer of the vibration slots takes one.
class Udp_Guard {
 public:
  Udp_Guard() { lock_udp(); }
  ~Udp_Guard() { unlock_udp(); }
  Udp_Guard(const Udp_Guard&) = delete;
  Udp_Guard& operator=(const Udp_Guard&) = delete;
};

// Starts fn(arg) on a detached thread counted in inst->nt. The count is
// raised before the thread starts, so a stopping host that waits for nt to
// reach 0 cannot miss a thread that has not run yet; when the start fails it
// is lowered again. Returns 1 when the thread started, 0 if not.
int Start_Instance_Thread(INSTANCE_DATA* inst, void (*fn)(void*), void* arg, size_t stack);
// Counts the calling thread in inst->nt, for a thread the instance's host
// started (the link loop on the host thread); it ends with
// Instance_Thread_Done like every other.
void Enter_Instance_Thread(INSTANCE_DATA* inst);
// Lowers inst->nt for a thread that is ending. After this the thread must
// not touch the instance: its host may destroy the records at once.
void Instance_Thread_Done(INSTANCE_DATA* inst);
// inst->nt, read under nt_mutex.
int Instance_Threads(INSTANCE_DATA* inst);
