#include "serial.h"

#include <asm/ioctl.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "text.h"

namespace {

constexpr const char* kDevPrefix = "/dev/";
constexpr const char* kWinDevicePrefix = "\\\\.\\";

// A wait that a signal keeps cutting short is retried this many times with
// its full time-out before it counts as a time-out.
constexpr int kPollRetries = 8;

bool is_com_name(const char* s) {
  if (!text_starts_nocase(s, "COM")) return false;
  s += 3;
  if (*s < '0' || *s > '9') return false;
  while (*s >= '0' && *s <= '9') ++s;
  return *s == 0;
}

struct SpeedEntry {
  int baud;
  speed_t code;
};

constexpr SpeedEntry kSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

bool speed_code(int baud, speed_t* code) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.baud == baud) {
      *code = e.code;
      return true;
    }
  }
  return false;
}

// Rates outside the B-constant table go through the kernel's termios2
// request with an arbitrary rate (BOTHER). Its layout and flag values are
// those of the generic kernel headers (x86, ARM, RISC-V); those headers
// cannot be included next to the C library's termios.h.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv)
struct KernelTermios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr unsigned long kGetTermios2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kSetTermios2 = _IOW('T', 0x2B, KernelTermios2);
constexpr tcflag_t kCbaud = 0010017;
constexpr tcflag_t kBother = 0010000;
constexpr int kIbaudShift = 16;

int set_any_speed(int fd, int baud) {
  KernelTermios2 t{};
  if (ioctl(fd, kGetTermios2, &t) != 0) return -1;
  t.c_cflag &= ~(kCbaud | (kCbaud << kIbaudShift));
  t.c_cflag |= kBother | (kBother << kIbaudShift);
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, kSetTermios2, &t) == 0 ? 0 : -1;
}
#else
int set_any_speed(int, int) { return -1; }
#endif

int open_status(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return kSerialNotFound;
    case EBUSY:
    case EWOULDBLOCK:
      return kSerialBusy;
    case EACCES:
    case EPERM:
    case EROFS:
      return kSerialDenied;
    default:
      return kSerialFailed;
  }
}

// Waits for `events` on fd. 1 ready, 0 time-out, -1 failure or hang-up.
int wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  for (int tries = 0; tries < kPollRetries; ++tries) {
    p.revents = 0;
    const int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    // Hang-up and errors win: the caller has already taken what was buffered.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    return 1;
  }
  return 0;
}

}  // namespace

int serial_device_path(const char* name, char* path, size_t cap) {
  if (path && cap > 0) path[0] = 0;
  if (!path || cap == 0 || !name) return kSerialBadName;
  if (strncmp(name, kWinDevicePrefix, strlen(kWinDevicePrefix)) == 0) {
    name += strlen(kWinDevicePrefix);
  }
  if (name[0] == 0) return kSerialBadName;
  if (is_com_name(name)) return kSerialComName;
  const bool fits = name[0] == '/' ? format_fits(path, cap, "%s", name)
                                   : format_fits(path, cap, "%s%s", kDevPrefix, name);
  if (!fits) {
    path[0] = 0;
    return kSerialBadName;
  }
  return kSerialOk;
}

int serial_open(const char* name, int baud, int* fd_out) {
  if (!fd_out) return kSerialFailed;
  *fd_out = -1;
  char path[512] = {};
  const int st = serial_device_path(name, path, sizeof path);
  if (st != kSerialOk) return st;
  if (baud <= 0) return kSerialSettings;

  // A configured name may come from a client: anything that is not a
  // character device is refused before it is opened, since opening some
  // files or FIFOs already has effects.
  struct stat sb {};
  if (stat(path, &sb) != 0) return open_status(errno);
  if (!S_ISCHR(sb.st_mode)) return kSerialNotTty;

  const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return open_status(errno);

  // The path may have been swapped for another device between the look and
  // the open: what was opened must be the device that was looked at, and a
  // terminal, before anything about it is changed.
  struct stat opened {};
  termios t{};
  if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != sb.st_rdev ||
      !isatty(fd) || tcgetattr(fd, &t) != 0) {
    close(fd);
    return kSerialNotTty;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? kSerialBusy : kSerialFailed;
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    close(fd);
    return kSerialFailed;
  }

  // Parity and stop bits are the port's own; raw mode would clear parity.
  const tcflag_t framing = t.c_cflag & (PARENB | PARODD | CSTOPB);
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD | framing;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With the descriptor non-blocking, VMIN 1 makes "no data yet" EAGAIN and
  // leaves a read of 0 bytes to mean hang-up; poll does the waiting.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  speed_t code = 0;
  const bool standard = speed_code(baud, &code);
  if (standard) {
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
  // A device that refuses a setting is still used, with what it has: the
  // caller hears of it and decides.
  bool refused = tcsetattr(fd, TCSANOW, &t) != 0;
  if (!standard && set_any_speed(fd, baud) != 0) refused = true;

  // A pseudo-terminal has no modem lines and refuses this; that is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);

  *fd_out = fd;
  return refused ? kSerialSettingsRefused : kSerialOk;
}

int serial_frame_bits(int fd, int* parity, int* stop_bits) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  if (parity) *parity = !(t.c_cflag & PARENB) ? 0 : (t.c_cflag & PARODD) ? 1 : 2;
  if (stop_bits) *stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return 0;
}

int serial_set_frame_bits(int fd, int parity, int stop_bits) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
  if (parity != 0) t.c_cflag |= PARENB;
  if (parity == 1) t.c_cflag |= PARODD;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int serial_read(int fd, uint8_t* buf, int cap, int timeout_ms) {
  if (fd < 0 || !buf || cap <= 0) return -1;
  for (int tries = 0; tries < kPollRetries; ++tries) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(cap));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;  // hang-up (see VMIN in serial_open)
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (tries > 0 && timeout_ms <= 0) return 0;
    const int w = wait_fd(fd, POLLIN, timeout_ms);
    if (w <= 0) return w;
  }
  return 0;
}

int serial_write(int fd, const uint8_t* buf, int count, int timeout_ms) {
  if (fd < 0 || (!buf && count > 0) || count < 0) return -1;
  int done = 0;
  int stalls = 0;
  while (done < count) {
    const ssize_t n = write(fd, buf + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int>(n);
      stalls = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (++stalls > kPollRetries) return done;
    const int w = wait_fd(fd, POLLOUT, timeout_ms);
    if (w < 0) return -1;
    if (w == 0) return done;
  }
  return done;
}

void serial_close(int* fd) {
  if (!fd || *fd < 0) return;
  ioctl(*fd, TIOCNXCL);
  close(*fd);
  *fd = -1;
}

const char* serial_status_text(int status) {
  switch (status) {
    case kSerialOk: return "ok";
    case kSerialSettingsRefused: return "the device refused its settings";
    case kSerialBadName: return "no port name";
    case kSerialComName: return "a COM port name has no device on this system";
    case kSerialNotFound: return "no such device";
    case kSerialBusy: return "device busy";
    case kSerialDenied: return "permission denied";
    case kSerialNotTty: return "not a serial device";
    case kSerialSettings: return "no usable baud rate";
    default: return "open failed";
  }
}
