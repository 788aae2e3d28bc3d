#pragma once
// Serial devices: the glove's wired USB device and a radio dongle behind a
// serial port, and pseudo-terminals in test rigs. A port is a plain file
// descriptor (-1 when closed), opened raw and exclusive; reads and writes
// wait with millisecond time-outs through poll, because termios can only
// express waits in tenths of a second.
//
// Port names, as the configuration gives them ("com" keyword, the second
// value of "usb", the updater's command line) and as the USB port search
// reports them, map to device paths like this:
//   "/dev/ttyUSB0", "/dev/serial/by-id/..."  a name beginning with "/" is the
//                                           path itself, used unchanged;
//   "ttyACM0", "serial/by-id/..."           any other name is taken relative
//                                           to /dev ("/dev/ttyACM0");
//   "\\.\ttyACM0"                           the device-namespace prefix of
//                                           configuration files written on
//                                           Windows is dropped first;
//   "COM7", "com12", "\\.\COM7"             a Windows COM number names no
//                                           device here: refused with
//                                           kSerialComName, never guessed.
// An empty name is refused with kSerialBadName.
//
// Exclusive use: the port is put into exclusive mode (TIOCEXCL), so further
// opens of the device fail with EBUSY, and it also holds a non-blocking
// exclusive flock, so a second open through serial_open fails with
// kSerialBusy. The kernel lets a process with CAP_SYS_ADMIN (root) past
// TIOCEXCL; the flock still keeps two of our own programs from sharing a
// port when they run as root.
#include <cstddef>
#include <cstdint>

enum SerialStatus {
  kSerialOk = 0,
  kSerialBadName = -1,   // empty name, or the path does not fit
  kSerialComName = -2,   // a Windows "COMn" name: no meaning on this system
  kSerialNotFound = -3,  // no such device
  kSerialBusy = -4,      // the device is in exclusive use
  kSerialDenied = -5,    // no permission to open the device
  kSerialNotTty = -6,    // the path is not a terminal device (a plain file, a pipe)
  kSerialSettings = -7,  // no usable baud rate was asked for
  kSerialFailed = -8,    // any other failure of the system
  // Open, but the device refused raw mode or the baud rate: it runs with the
  // settings it has. *fd is the open descriptor.
  kSerialSettingsRefused = 1
};

// Maps a configured port name to its device path (rules above).
// Returns kSerialOk, kSerialBadName or kSerialComName; path is empty on failure.
int serial_device_path(const char* name, char* path, size_t cap);

// Opens the named port for reading and writing: raw mode, 8 data bits, the
// receiver on, modem control lines ignored, no flow control, the given baud
// rate (any rate the driver takes; 921,600 and 2,000,000 among them; a
// pseudo-terminal takes every rate and ignores it), and DTR and RTS dropped
// where the device has them. Parity and stop bits stay as the port had them.
// Returns kSerialOk, or kSerialSettingsRefused when the device refused the
// settings but is open; *fd is then the open descriptor (close-on-exec).
// On any other status *fd is -1.
int serial_open(const char* name, int baud, int* fd);

// The framing of an open port (or of a pseudo-terminal's master, which is
// its slave's): parity (0 none, 1 odd, 2 even) and stop bits (1 or 2).
// Returns 0, or -1 when fd is no terminal.
int serial_frame_bits(int fd, int* parity, int* stop_bits);
// Sets them, the rest of the settings unchanged. 0, or -1.
int serial_set_frame_bits(int fd, int parity, int stop_bits);

// Reads up to cap bytes, waiting at most timeout_ms (0: only what is there)
// for the first one. Returns the count read (> 0), 0 when nothing came
// within the time-out, -1 when the read failed or the device went away.
int serial_read(int fd, uint8_t* buf, int cap, int timeout_ms);

// Writes count bytes, waiting at most timeout_ms each time the device
// cannot take more. Returns count when all were written, fewer when the
// time-out ran out first, -1 when the write failed or the device went away.
int serial_write(int fd, const uint8_t* buf, int count, int timeout_ms);

// Releases exclusive mode, closes the port and sets *fd to -1; a -1 is left
// alone, so closing twice is harmless.
void serial_close(int* fd);

// Short description of a status for log lines ("device busy", ...).
const char* serial_status_text(int status);
