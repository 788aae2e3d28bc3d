#include "device_line.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "numtext.h"
#include "serial.h"
#include "text.h"

namespace {

// Indexes the search looks at before it gives up on a list that never ends.
constexpr int kSearchIndexMax = 256;

int find_port(UPDATER* u, int index, USB_SERIAL_PORT* port) {
  if (u->find_port) return u->find_port(u->find_port_ctx, index, port);
  return usb_serial_port_at(nullptr, index, port);
}

void keep_device(UPDATER* u, const USB_SERIAL_PORT& port) {
  copy_text(u->comname, port.port_path);
  copy_text(u->hwname, port.hardware_id);
  copy_text(u->serial, port.serial);
  u->searched = 1;
}

// Whether a listed device is the one the run started with: the same hardware
// id, and the same serial number when the device has one.
bool same_device(const UPDATER* u, const USB_SERIAL_PORT& port) {
  if (!text_equal_nocase(port.hardware_id, u->hwname)) return false;
  return u->serial[0] == 0 || strcmp(port.serial, u->serial) == 0;
}

// The device path a port name opens, resolved through links; empty when it
// names no device.
void resolved_path(const char* name, char* out, size_t cap) {
  out[0] = 0;
  char path[kNameSize];
  if (serial_device_path(name, path, sizeof path) != kSerialOk) return;
  char real[PATH_MAX];
  if (realpath(path, real)) copy_text(out, cap, real);
}

// Opens the device of the run under the name it has now, when it shows up
// under another one. 1 when open.
int open_found_again(UPDATER* u) {
  if (!u->searched) return 0;
  for (int i = 0; i < kSearchIndexMax; ++i) {
    USB_SERIAL_PORT port;
    const int r = find_port(u, i, &port);
    if (r < 0) break;
    if (r == 0 || !same_device(u, port) || strcmp(port.port_path, u->port_path) == 0) continue;
    copy_text(u->port_path, port.port_path);
    keep_device(u, port);
    if (Open_Dongle_Port(u)) {
      updater_print(u, "comname=%s hwname=%s\n", u->comname, u->hwname);
      return 1;
    }
  }
  return 0;
}

}  // namespace

void updater_print(UPDATER* u, const char* fmt, ...) {
  FILE* f = u->out ? u->out : stdout;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vformat_text(text, sizeof text, fmt, ap);
  va_end(ap);
  fputs(text, f);
  fflush(f);
}

int Open_Dongle_Port(UPDATER* u) {
  Close_Dongle_Port(u);
  int fd = -1;
  errno = 0;
  const int st = serial_open(u->port_path, kUpdaterBaud, &fd);
  if (st != kSerialOk) {
    // A device that refused its settings is open but would not speak at
    // the updater's speed: it counts as not opened.
    if (fd >= 0) serial_close(&fd);
    u->open_status = st;
    u->open_errno = errno;
    return 0;
  }
  u->port_handle = fd;
  dongle_stream_serial(&u->stream, fd, u->limits.port_timeout_ms);
  u->line_failed = 0;
  return 1;
}

const char* Open_Failure_Text(const UPDATER* u) {
  if (u->open_status == kUpdaterNoDevice) return "no USB device with hardware id USB\\VID_319E&PID_0301";
  if (u->open_status == kSerialFailed && u->open_errno != 0) return strerror(u->open_errno);
  return serial_status_text(u->open_status);
}

void Print_Cant_Open(UPDATER* u) { updater_print(u, "can't open %s: %s\n", u->port_path, Open_Failure_Text(u)); }

void Close_Dongle_Port(UPDATER* u) {
  serial_close(&u->port_handle);
  dongle_stream_serial(&u->stream, -1, u->limits.port_timeout_ms);
}

int read_dongle_line(UPDATER* u, char line[kAnswerSize]) {
  const int r = dongle_read_line_lf(&u->stream, line, kAnswerSize);
  if (r < 0) {
    u->line_failed = 1;
    return 0;
  }
  return r;
}

void drain_dongle_lines(UPDATER* u) {
  char line[kAnswerSize];
  for (int i = 0; i < kAnswerLinesMax && read_dongle_line(u, line) > 0; ++i) {
  }
}

int write_dongle_line(UPDATER* u, const char* text) {
  if (dongle_write_line(&u->stream, text) == kDongleOk) return 1;
  u->line_failed = 1;
  return 0;
}

int Send_Dongle_Command(UPDATER* u, const char* command, char* answer, int n) {
  u->line_failed = 0;
  const int r = dongle_command_updater(&u->stream, command, n, answer, answer ? kAnswerSize : 0);
  if (r == kDongleFailed) u->line_failed = 1;
  return r == kDongleEndOk || r == kDongleEndResp ? 1 : 0;
}

int Find_Updater_Port(UPDATER* u) {
  for (int i = 0; i < kSearchIndexMax; ++i) {
    USB_SERIAL_PORT port;
    const int r = find_port(u, i, &port);
    if (r < 0) break;
    if (r == 0 || !text_starts_nocase(port.hardware_id, kUpdaterHardwareId)) continue;
    keep_device(u, port);
    copy_text(u->port_path, port.port_path);
    updater_print(u, "comname=%s hwname=%s\n", u->comname, u->hwname);
    return 1;
  }
  u->open_status = kUpdaterNoDevice;
  return 0;
}

int Note_Port_Device(UPDATER* u) {
  if (u->searched) return 1;
  char want[PATH_MAX];
  resolved_path(u->port_path, want, sizeof want);
  if (want[0] == 0) return 0;
  for (int i = 0; i < kSearchIndexMax; ++i) {
    USB_SERIAL_PORT port;
    const int r = find_port(u, i, &port);
    if (r < 0) break;
    if (r == 0) continue;
    char have[PATH_MAX];
    resolved_path(port.port_path, have, sizeof have);
    if (strcmp(have, want) != 0) continue;
    keep_device(u, port);
    return 1;
  }
  return 0;
}

int Reopen_Dongle_Port(UPDATER* u) {
  Close_Dongle_Port(u);
  // The wait may last hours: the user hears at once that the device is
  // gone, and then once a minute that the updater still waits for it.
  WAIT_NOTES wait;
  char first[kNameSize + 64], what[kNameSize + 32];
  format_text(first, sizeof first, "device on %s is gone, waiting for it...", u->port_path);
  format_text(what, sizeof what, "the device on %s", u->port_path);
  for (int i = 0; i < u->limits.reopen_tries; ++i) {
    if (Open_Dongle_Port(u) || open_found_again(u)) return 1;
    Note_Wait(u, &wait, 0, first, what);
    sleep_ms(u->limits.reopen_delay_ms);
  }
  return 0;
}

void Note_Wait(UPDATER* u, WAIT_NOTES* w, uint64_t notice_us, const char* first_line, const char* what) {
  const uint64_t now = microtime();
  if (w->since == 0) w->since = now;
  if (!w->said) {
    if (now - w->since < notice_us) return;
    updater_print(u, "%s\n", first_line);
    w->said = true;
    w->told = now;
    return;
  }
  if (now - w->told < kWaitReportUs) return;
  w->told += kWaitReportUs;
  updater_print(u, "still waiting for %s (%d min)...\n", what, static_cast<int>((now - w->since) / kWaitReportUs));
}
