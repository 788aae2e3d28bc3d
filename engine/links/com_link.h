#pragma once
// Link mode 2: the instance talks to the glove's wired USB device itself,
// over the serial port the device provides, without the connector.
//
// Run_COM_Link, on the host thread, opens the port when a client has asked
// for a connection, reads the device's "BRX" blocks into the frame decoder
// and serves the clients; for every open port it starts Thread_COM_Send,
// which sends the sequencer's records as "BTX" blocks. The loop owns the
// port: when the connection ends (a "disconnect", the device unplugged, the
// stop flag) it stops the send thread, waits until it has ended, and only
// then closes the port, once.
//
// Find_USB_Port and Open_COM_Port are the port search and the port opening
// the connector uses for the same devices.
#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>

#include "dongle_protocol.h"
#include "glove_ports.h"

struct INSTANCE_DATA;

// The port's baud rate and the time-out of each read and write.
constexpr int kComBaud = 2000000;
constexpr int kComPortTimeoutMs = 15;
// Room for one line from the device, its NUL included.
constexpr int kComLineSize = kDongleLineMax + 1;
// Room for one received record [address][count - 1][bytes].
constexpr int kComRecordSize = kDongleRecordBytesMax + 2;
// Size of the text buffers of the port search.
constexpr int kComNameSize = 1024;

// The USB serial device of the given index (in the order of
// platform/usb_ports.h), found under sysfs_root (null: the system's): 1 when
// it exists, with its device path in port_name and its hardware id in
// hardware_id; 0 when it has no port; -1 when there is no device of that
// index or the device list cannot be read. Both buffers are the caller's.
int Find_USB_Port(char* port_name, size_t port_cap, char* hardware_id, size_t hwid_cap, int index,
                  const char* sysfs_root = nullptr);

// The "auto" search: the lowest-indexed device whose hardware id begins with
// kGloveHardwareId. 1 with both buffers filled, 0 when there is none (both
// buffers then empty).
int Find_Glove_Port(char* port_name, size_t port_cap, char* hardware_id, size_t hwid_cap,
                    const char* sysfs_root = nullptr);

// Opens a port by its configured name (the name rules of platform/serial.h)
// at kComBaud, raw, DTR and RTS off; parity and stop bits stay as the port
// has them. Only a serial device is opened: any other path is refused. A
// device that refuses a setting is still opened (status
// kSerialSettingsRefused). Returns the open descriptor, or -1; *status (when
// given) is the SerialStatus of the attempt.
int Open_COM_Port(const char* name, int* status = nullptr);

// Reads one line from the port (the engine's line layer): its length, 0 when
// no complete line came within timeout_ms, -1 when the read failed (the
// device went away). line holds kComLineSize bytes.
int Read_COM_Line(int handle, char* line, int timeout_ms);

// The link loop of link mode 2; returns only when the stop flag is set.
// A device that goes away (unplugged, a failed read) leaves the connection
// wanted: the state messages go on, without the glove's values, and the port
// is opened again once the device is back, whatever the daemon value. A port
// that cannot be opened is logged once with its name and the reason, and
// again when it opens.
void Run_COM_Link(INSTANCE_DATA* inst);

// How long Run_COM_Link waits for its send thread to let go of the port.
// Should it not (a write stuck in the driver), the port is handed to the
// thread, which closes it on its way out.
constexpr int kSenderStopMs = 2000;

// What Run_COM_Link hands its send thread for one open port, shared by the
// two. The loop raises stop and waits (kSenderStopMs at most) for done
// before it closes fd; when the wait runs out it sets abandoned instead, and
// the thread closes fd when it ends.
struct COM_SENDER {
  INSTANCE_DATA* inst = nullptr;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::mutex mu;           // done and abandoned
  bool done = false;       // the thread no longer uses fd or the instance
  bool abandoned = false;  // the loop left fd to the thread
};

// The send thread of one open port; arg is a heap-allocated
// std::shared_ptr<COM_SENDER>, which it frees. Ends when the sender's stop
// or the instance's stop flag is raised.
void Thread_COM_Send(void* arg);
