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
// Connector link buffers and link state, and the sequencer's reading of the
// vibration slots; entered through lock_udp and left through unlock_udp.
extern RecursiveLock udp_mutex;
// The thread count nt of every instance.
extern RecursiveLock nt_mutex;
// Holders of udp_mutex (nothing decides on it); changed only inside it.
extern int32_t cnt_lock;

void lock_udp();
void unlock_udp();

// Starts fn(arg) on a detached thread counted in inst->nt. The count is
// raised before the thread starts, so a stopping host that waits for nt to
// reach 0 cannot miss a thread that has not run yet; when the start fails it
// is lowered again. Returns 1 when the thread started, 0 if not.
int Start_Instance_Thread(INSTANCE_DATA* inst, void (*fn)(void*), void* arg, size_t stack);
// Lowers inst->nt for a thread that is ending. After this the thread must
// not touch the instance: its host may destroy the records at once.
void Instance_Thread_Done(INSTANCE_DATA* inst);
// inst->nt, read under nt_mutex.
int Instance_Threads(INSTANCE_DATA* inst);
