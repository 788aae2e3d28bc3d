#pragma once
// A slot's device: a radio dongle behind a USB serial chip (ftdi seam) or a
// USB serial device on a serial port. Every operation takes the FTDI path
// when the slot has an FTDI index and handle, else the serial path when it
// has a port name and an open port, else it does nothing.
//
// Reads take what the port has in one call into the slot's receive buffer;
// lines and frames are served from there, never a system call per byte.
#include <cstdint>

// Line buffers hold at least this.
constexpr int kDeviceLineMax = 200;
constexpr int kFtdiBaud = 2000000;
constexpr int kFtdiReadTimeoutMs = 50;
// The serial port's read and write time-out.
constexpr int kComTimeoutMs = 15;
constexpr int kAtLineMax = 1000;

// Opens the chip at the index and sets it up for the dongle; the handle or
// -1.
int Open_FTDI_Device(int index);
// One line (1..200 characters): CR ends it, LF is dropped, a CR before the
// first character is skipped. 0 when none came within timeout_ms (time runs
// out also while the device sends only line ends), -1 when a device read
// failed. The wait is a chip's latency at least, and a line begun goes on
// while its bytes keep coming within that of each other; one given up on is
// dropped, its rest with it. buffer holds kDeviceLineMax + 1.
int Read_Device_Line(int slot, char* buffer, int timeout_ms);
// The text and CR: 1 when both writes went out, else 0.
int Write_Device_Line(int slot, const char* text);
// Bytes written, 0 on failure or without a device.
int Write_Device_Binary(int slot, const uint8_t* bytes, int count);
// The text, CR and count bytes in one write: 1 when all went out, else 0.
int Write_Device_Command(int slot, const char* text, const uint8_t* bytes, int count);
// A frame of length bytes; with a length of 0 or below, the device's own
// framing: a length byte n and n bytes, stored with the length byte (n + 1
// bytes). The frame's length, 0 when it did not arrive whole (or no
// device; what is missing of it is then owed, see Device_Catch_Up), -1
// when a read failed. buffer holds at least cap bytes; a frame
// that does not fit is read and dropped (0).
int Read_Device_Frame(int slot, uint8_t* buffer, int length, int cap);
// Up to five attempts of the command and its answer lines; 1 when a line
// matched the pattern (that line is copied to out when set), else 0.
int Device_AT_Command(int slot, const char* command, const char* pattern, char* out);
// Drops what the device sent and nobody read (before each request), on
// both paths; first takes what it owes of answers given up on (a frame that
// came too late), and purges nothing while some of that is still to come.
void Purge_Device(int slot);
// Reads and drops what the device owes of answers given up on, waiting up
// to timeout_ms: 1 when nothing is owed any more, 0 when some is still to
// come, -1 when a read failed.
int Device_Catch_Up(int slot, int timeout_ms);
// A read found the device gone from the bus (unplugged): nothing will come
// from this handle any more.
bool Device_Gone(int slot);
// The device has lost what it owed (it stayed silent a whole answer window).
void Forget_Owed_Answers(int slot);
