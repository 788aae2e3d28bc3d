/*
 * Attaching a device runs in two steps: a slot is claimed under the lock, then a thread is started
 * that owns that slot until it ends. The slot number travels to the thread inside its void*
 * argument. The thread opens the device, runs the session over the slot's pipe, closes the device
 * and frees the slot. A running count, raised before each start, tells others when these threads
 * are done.
 */
#include "slot_threads.h"

#include <atomic>
#include <cstring>

#include "clock.h"
#include "device_io.h"
#include "device_session.h"
#include "device_slots.h"
#include "ftdi.h"
#include "serial.h"
#include "sync.h"
#include "text.h"

namespace {

std::atomic<int> g_running{0};

int slot_of(void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }
void* arg_of(int slot) { return reinterpret_cast<void*>(static_cast<intptr_t>(slot)); }

// Free takes all three: no FTDI index, no port name and no device kind set.
bool slot_free(const DEVICE_SLOT& s, int slot) {
  return s.ftdi_index < 0 && !s.port_name[0] && Slot_Kind(slot) == kKindNone;
}

// Under crt_mutex: the first free slot, claimed by fill. kAttachHeld when
// some slot already holds the device, -1 when none is free.
template <class Held, class Fill>
int claim(Held held, Fill fill) {
  lock();
  int found = -1;
  for (const DEVICE_SLOT& s : device_slots) {
    if (held(s)) found = kAttachHeld;
  }
  // Skipped when the first loop found a holder, since found is then kAttachHeld and not -1. fill
  // runs before unlock, so a second caller already sees the slot as taken.
  for (int i = 0; i < kDeviceSlots && found == -1; ++i) {
    if (!slot_free(device_slots[i], i)) continue;
    // Claimed as new: its silence is counted from now, not from when the
    // slot was last freed.
    const int64_t now = wall_seconds();
    Set_Slot_Time(&device_slots[i].last_rx_time, now);
    Set_Slot_Time(&device_slots[i].last_keepalive_time, now);
    fill(device_slots[i]);
    found = i;
  }
  unlock();
  return found;
}

// Counted before the thread exists: a thread that ended at once would otherwise lower the count
// before it was raised. When the start fails, both the count and the claim are undone here, as no
// thread will do it.
int start(void (*fn)(void*), int slot) {
  g_running.fetch_add(1);
  if (start_thread(fn, arg_of(slot), 0)) return slot;
  g_running.fetch_sub(1);
  Free_Device_Slot(slot);
  return -1;
}

void run_session(int slot) {
  if (Open_Slot_Pipe(slot)) Device_Session(slot);
  Close_Slot_Pipe(slot);
}

}  // namespace

void Thread_QX5_FTDI(void* arg) {
  const int slot = slot_of(arg);
  DEVICE_SLOT& s = device_slots[slot];
  if (debug_level > 0) printfc("Open FTDI port index %d\n", slot);
  s.ftdi_handle = Open_FTDI_Device(s.ftdi_index);
  if (s.ftdi_handle < 0) {
    if (debug_level > 0) printfc("Can't open ftdi %d\n", slot);
  } else {
    run_session(slot);
    ftdev_close(&s.ftdi_handle);
  }
  // Reached on a failed open too. The handle is closed before the slot is freed, so the index
  // cannot be claimed again while still open here; the count drops last, so a reader of 0 finds
  // the slot already given back.
  Free_Device_Slot(slot);
  g_running.fetch_sub(1);
}

void Thread_QX5_COM(void* arg) {
  const int slot = slot_of(arg);
  DEVICE_SLOT& s = device_slots[slot];
  if (debug_level > 0) printfc("Open COM port index %d\n", slot);
  if (serial_open(s.port_name, kFtdiBaud, &s.com_handle) != kSerialOk) {
    if (debug_level > 0) printfc("Can't open com %d\n", slot);
  } else {
    run_session(slot);
    serial_close(&s.com_handle);
  }
  Free_Device_Slot(slot);
  g_running.fetch_sub(1);
}

int Attach_FTDI_Device(int ftdi_index) {
  const int slot = claim([&](const DEVICE_SLOT& s) { return s.ftdi_index == ftdi_index; },
                         [&](DEVICE_SLOT& s) { s.ftdi_index = ftdi_index; });
  return slot < 0 ? slot : start(Thread_QX5_FTDI, slot);
}

int Attach_COM_Device(const char* port_name) {
  const int slot = claim([&](const DEVICE_SLOT& s) { return strcmp(s.port_name, port_name) == 0; },
                         [&](DEVICE_SLOT& s) { copy_text(s.port_name, port_name); });
  return slot < 0 ? slot : start(Thread_QX5_COM, slot);
}

int Slot_Threads_Running() { return g_running.load(); }

// Does not free the slot itself: the slot's own thread does that after Device_Session returns.
int Close_Slot(int slot) { return Write_Slot_Pipe(slot, 0, 0, 0, nullptr, 0); }
