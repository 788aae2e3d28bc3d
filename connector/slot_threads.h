#pragma once
// Slot threads: each opens its device, runs the device session, closes the
// device and the pipe and frees the slot.
#include <cstdint>

void Thread_QX5_FTDI(void* slot);
void Thread_QX5_COM(void* slot);

// Claims the first free slot for the chip at the FTDI index, or for the
// serial port, and starts its thread. The slot number; kAttachHeld when a
// slot holds that index or port already (checked and claimed under
// crt_mutex); -1 when no slot is free or the thread could not start.
constexpr int kAttachHeld = -2;
int Attach_FTDI_Device(int ftdi_index);
int Attach_COM_Device(const char* port_name);

// Slot threads still running (tests wait for 0 after closing their slots).
int Slot_Threads_Running();
// Writes the close signal into the slot's pipe.
int Close_Slot(int slot);
