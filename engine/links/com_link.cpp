// Link mode 2: the glove's wired USB device on a serial port of this
// computer. The host thread reads "BRX" blocks into the frame decoder; a send
// thread per open port writes the sequencer's records as "BTX" blocks.
#include "com_link.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "client_service.h"
#include "clock.h"
#include "command_sequencer.h"
#include "dongle_protocol.h"
#include "engine_log.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "run.h"
#include "serial.h"
#include "text.h"
#include "usb_ports.h"

namespace {

// Pauses of the link loop.
constexpr int kCycleMs = 100;
constexpr int kIdleMs = 300;
constexpr int kRetryOpenMs = 1000;
constexpr int kCloseDelayMs = 300;
// The longest single sleep, so the stop flag is seen soon.
constexpr int kSleepStepMs = 20;
// The send thread: least time between two batches, its pause between looks,
// and its pause while it has nothing to do.
constexpr uint64_t kSendPeriodUs = 50000;
constexpr int kSendWaitMs = 26;
constexpr int kSendIdleMs = 100;
// Seconds of client silence after which the glove is no longer polled.
constexpr int64_t kClientActiveSeconds = 60;

// Members that client threads change, read under proc_mutex.
bool connect_requested(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(proc_mutex);
  return inst->connect_request != 0;
}

// Sleeps ms in short steps; returns early once the stop flag is set. With
// next_us, the clients are served after every step while a connection is
// wanted.
void pause_link(INSTANCE_DATA* inst, int ms, uint64_t* next_us = nullptr) {
  while (ms > 0 && !Instance_Stop_Requested(inst)) {
    const int step = ms < kSleepStepMs ? ms : kSleepStepMs;
    sleep_ms(step);
    ms -= step;
    if (next_us && connect_requested(inst)) Serve_Clients(inst, next_us);
  }
}

// The state between two connections: the sequencer starts again, the wired
// device has three devices behind it, no smoothing, and clients see mode 2.
void reset_session(INSTANCE_DATA* inst) {
  Reset_Link_Session(inst);
  inst->wired_devices = 3;
  inst->smooth_movements = 0;
  inst->connect_state = 2;
}

// The device went away: what the glove reported goes with it, so the state
// messages that go on do not show a glove that is not there.
void forget_glove(INSTANCE_DATA* inst) {
  inst->battery = -1;
  inst->v_b = 0;
  inst->v_p = 0;
  inst->temperature = -1;
  for (uint32_t& w : inst->hw_info) w = 0;
  for (uint64_t& id : inst->module_id) id = 0;
  inst->frames_rx = 0;
  inst->frames_tx = 0;
  inst->rx_count = 0;
}

// What the log last said about opening the port, so that a port that keeps
// failing the same way is said once, not at every retry.
struct OPEN_REPORT {
  char port[sizeof INSTANCE_DATA::port_name] = {};
  int status = kSerialOk;
  bool failing = false;
};

void report_open_failure(INSTANCE_DATA* inst, OPEN_REPORT* r, const char* port, int status) {
  // Once per outage: a device on its way back can fail with a second reason
  // (gone, then busy while it settles), which is no news to the reader.
  if (r->failing && strcmp(r->port, port) == 0) return;
  r->failing = true;
  r->status = status;
  copy_text(r->port, sizeof r->port, port);
  if (status == kSerialNotFound && strcmp(port, kAutoPortName) == 0) {
    print_debug(inst, 0, "Can't open COM port %s: no glove device found\n", port);
  } else {
    print_debug(inst, 0, "Can't open COM port %s: %s\n", port, serial_status_text(status));
  }
}

void report_open(INSTANCE_DATA* inst, OPEN_REPORT* r, const char* port, int status) {
  if (status == kSerialSettingsRefused) {
    print_debug(inst, 0, "COM port %s refused its settings; used as it is\n", port);
  }
  print_debug(inst, 0, "COM port %s open\n", port);
  r->failing = false;
}

// The port to open: the configured name, or for "auto" the glove's device.
// Returns false when there is none to try.
bool port_to_open(INSTANCE_DATA* inst, char* port, size_t cap) {
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    copy_text(port, cap, inst->port_name);
  }
  if (strcmp(port, kAutoPortName) != 0) return true;
  char found[kComNameSize];
  char hwid[kComNameSize];
  if (!Find_Glove_Port(found, sizeof found, hwid, sizeof hwid)) return false;
  print_c(stdout, "comname=%s hwname=%s\n", found, hwid);
  copy_text(port, cap, found);
  std::lock_guard<RecursiveLock> g(proc_mutex);
  // A client may have configured another port meanwhile: that one wins.
  if (strcmp(inst->port_name, kAutoPortName) == 0) {
    copy_text(inst->port_name, sizeof inst->port_name, found);
  }
  return true;
}

// How one connection's read loop ended.
enum ReadEnd { kReadStopped, kReadNoRequest, kReadEndRequest, kReadDeviceGone };

// Reads blocks from an open port until the connection ends.
ReadEnd read_blocks(INSTANCE_DATA* inst, int fd, uint64_t* next_state_us) {
  DONGLE_STREAM stream;
  dongle_stream_serial(&stream, fd, kComPortTimeoutMs);
  char line[kComLineSize];
  uint8_t record[kComRecordSize];
  int64_t last_second = wall_seconds();
  int32_t rx_count = 0;

  for (;;) {
    if (Instance_Stop_Requested(inst)) return kReadStopped;
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      if (!inst->connect_request) return kReadNoRequest;
      if (inst->end_request) return kReadEndRequest;
    }
    Serve_Clients(inst, next_state_us);

    const uint64_t t0 = microtime();
    int len = 0;
    const int n = dongle_read_line(&stream, line, sizeof line, kComPortTimeoutMs);
    if (n < 0) return kReadDeviceGone;
    if (n > 0) {
      print_debug(inst, 5, "read %s\n", line);
      const int r = dongle_read_brx_record(&stream, line, record, sizeof record);
      if (r == kDongleFailed) return kReadDeviceGone;
      if (r > 0) len = r;
    }
    print_debug(inst, 8, "recv (%d) = %ld\n", len, static_cast<long>(microtime() - t0));

    if (len > 0) {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      if (log_wanted(inst, 5)) {
        char hex[3 * kComRecordSize + 1];
        format_hex_bytes(hex, sizeof hex, record, static_cast<size_t>(len));
        print_debug(inst, 4, "read COM %d - %s\n", len, hex);
      }
      inst->rx_count = ++rx_count;
      process_rx(inst, record, static_cast<unsigned>(len));
    }

    const int64_t second = wall_seconds();
    if (second != last_second) {
      last_second = second;
      std::lock_guard<RecursiveLock> g(proc_mutex);
      inst->frames_rx = rx_count;
      inst->rx_count = 0;
      rx_count = 0;
      print_debug(inst, 1, "FPS %3d/%3d\n", inst->frames_rx, inst->frames_tx);
    }
  }
}

// Starts the send thread for fd. Null when it cannot be started.
std::shared_ptr<COM_SENDER> start_sender(INSTANCE_DATA* inst, int fd) {
  auto sender = std::make_shared<COM_SENDER>();
  sender->inst = inst;
  sender->fd = fd;
  auto* arg = new std::shared_ptr<COM_SENDER>(sender);
  if (Start_Instance_Thread(inst, Thread_COM_Send, arg, 0) != 1) {
    delete arg;
    return nullptr;
  }
  return sender;
}

// Stops the send thread and waits, kSenderStopMs at most, until it no
// longer touches the port. True when the caller may close the port; false
// when the thread still runs and now owns it. Real time: a test may run the
// settable clock, which would not move here.
bool stop_sender(INSTANCE_DATA* inst, COM_SENDER* sender) {
  sender->stop.store(true);
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(kSenderStopMs) * 1000;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(sender->mu);
      if (sender->done) return true;
      if (monotonic_us() >= end) {
        sender->abandoned = true;
        break;
      }
    }
    real_sleep_ms(1);
  }
  print_debug(inst, -1, "COM send thread still writing after %d ms; it closes the port\n", kSenderStopMs);
  return false;
}

// One batch of records, each [target][L][L + 1 bytes], written as "BTX"
// blocks in the order the sequencer made them.
void send_batch(INSTANCE_DATA* inst, DONGLE_STREAM* stream, const uint8_t* buf, int n) {
  int pos = 0;
  while (n - pos >= 3) {
    const int len = buf[pos + 1] + 3;
    if (len > n - pos) break;
    dongle_write_btx_record(stream, buf + pos, len);
    print_debug(inst, 4, "send m BTX %d %d (%d)\n", buf[pos], buf[pos + 1] + 1, buf[pos + 2]);
    pos += len;
  }
}

}  // namespace

int Find_USB_Port(char* port_name, size_t port_cap, char* hardware_id, size_t hwid_cap, int index,
                  const char* sysfs_root) {
  if (port_name && port_cap > 0) port_name[0] = 0;
  if (hardware_id && hwid_cap > 0) hardware_id[0] = 0;
  USB_SERIAL_PORT port;
  if (usb_serial_port_at(sysfs_root, index, &port) != 1) return -1;
  if (port.port_path[0] == 0) return 0;
  copy_text(port_name, port_cap, port.port_path);
  copy_text(hardware_id, hwid_cap, port.hardware_id);
  return 1;
}

int Find_Glove_Port(char* port_name, size_t port_cap, char* hardware_id, size_t hwid_cap,
                    const char* sysfs_root) {
  const std::vector<USB_SERIAL_PORT> gloves = Glove_Ports(sysfs_root);
  if (!gloves.empty()) {
    copy_text(port_name, port_cap, gloves[0].port_path);
    copy_text(hardware_id, hwid_cap, gloves[0].hardware_id);
    return 1;
  }
  if (port_name && port_cap > 0) port_name[0] = 0;
  if (hardware_id && hwid_cap > 0) hardware_id[0] = 0;
  return 0;
}

int Open_COM_Port(const char* name, int* status) {
  int fd = -1;
  // A device that refuses a setting is used as it is: the result of writing
  // the port's state does not decide.
  const int st = serial_open(name, kComBaud, &fd);
  if (status) *status = st;
  return st == kSerialOk || st == kSerialSettingsRefused ? fd : -1;
}

int Read_COM_Line(int handle, char* line, int timeout_ms) {
  DONGLE_STREAM stream;
  dongle_stream_serial(&stream, handle, kComPortTimeoutMs);
  // The stream ends with this call: what follows the line stays on the port.
  stream.read_ahead = 0;
  const int r = dongle_read_line(&stream, line, kComLineSize, timeout_ms);
  return r < 0 ? -1 : r;
}

void Thread_COM_Send(void* arg) {
  auto* held = static_cast<std::shared_ptr<COM_SENDER>*>(arg);
  std::shared_ptr<COM_SENDER> owner = *held;
  delete held;
  COM_SENDER* sender = owner.get();
  INSTANCE_DATA* inst = sender->inst;
  DONGLE_STREAM stream;
  dongle_stream_serial(&stream, sender->fd, kComPortTimeoutMs);
  auto ending = [&] { return sender->stop.load() || Instance_Stop_Requested(inst); };

  uint8_t batch[kCommandBatchMax];
  uint64_t last_send = 0;
  int32_t sends = 0;
  int64_t last_second = wall_seconds();

  // Whether the glove is to be polled now: a connection is wanted, nothing
  // asked to end it, and a client spoke within the last minute.
  auto polling = [&] {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    return inst->connect_request != 0 && inst->connect_state != 0 && inst->end_request == 0 &&
           wall_seconds() - inst->last_client_time < kClientActiveSeconds;
  };

  while (!ending()) {
    while (!ending() && polling()) {
      const uint64_t now = microtime();
      if (now - last_send > kSendPeriodUs) {
        last_send = now;
        int n = 0;
        {
          std::lock_guard<RecursiveLock> g(proc_mutex);
          n = Prepare_Commands(inst, batch, sizeof batch, nullptr);
        }
        if (n > 0) {
          print_debug(inst, 8, "send cmd\n");
          ++sends;
          send_batch(inst, &stream, batch, n);
          print_debug(inst, 4, "send time = %ld\n", static_cast<long>(microtime() - now));
        }
      } else {
        sleep_ms(kSendWaitMs);
      }
      const int64_t second = wall_seconds();
      if (second != last_second) {
        last_second = second;
        std::lock_guard<RecursiveLock> g(proc_mutex);
        inst->frames_tx = sends;
        sends = 0;
      }
    }
    if (!ending()) sleep_ms(kSendIdleMs);
  }

  // The loop closes the port once this thread no longer writes to it,
  // unless it gave up waiting: then the port is this thread's to close.
  // The instance is left first: once done is seen the loop may return and
  // its host destroy the records.
  Instance_Thread_Done(inst);
  std::lock_guard<std::mutex> g(sender->mu);
  sender->done = true;
  if (sender->abandoned) serial_close(&sender->fd);
}

void Run_COM_Link(INSTANCE_DATA* inst) {
  Enter_Instance_Thread(inst);
  int hand_sign = 0;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    inst->last_client_time = wall_seconds();
    reset_session(inst);
    hand_sign = inst->hand_sign;
  }
  print_debug(inst, -1, "Start COM thread (hand %d)\n", hand_sign);

  uint64_t next_state_us = 0;
  OPEN_REPORT open_report;
  while (!Instance_Stop_Requested(inst)) {
    if (connect_requested(inst)) Serve_Clients(inst, &next_state_us);
    pause_link(inst, kCycleMs);
    print_debug(inst, 9, "cycle\n");
    if (Instance_Stop_Requested(inst)) break;
    if (!connect_requested(inst)) {
      pause_link(inst, kIdleMs);
      print_debug(inst, 7, "nothing to do\n");
      continue;
    }

    char port[sizeof inst->port_name];
    int status = kSerialNotFound;
    int fd = port_to_open(inst, port, sizeof port) ? Open_COM_Port(port, &status) : -1;
    if (fd < 0) {
      report_open_failure(inst, &open_report, port, status);
      pause_link(inst, kRetryOpenMs, &next_state_us);
      continue;
    }
    report_open(inst, &open_report, port, status);

    std::shared_ptr<COM_SENDER> sender = start_sender(inst, fd);
    if (!sender) {
      serial_close(&fd);
      pause_link(inst, kRetryOpenMs, &next_state_us);
      continue;
    }
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      __atomic_store_n(&inst->com_handle, fd, __ATOMIC_RELEASE);
      inst->frame_count = 0;
      inst->rx_count = 0;
      inst->link_start_time = static_cast<int64_t>(microtime());
    }

    const ReadEnd end = read_blocks(inst, fd, &next_state_us);

    // The port is closed only once the send thread has let go of it.
    const bool ours = stop_sender(inst, sender.get());
    if (end != kReadStopped) pause_link(inst, kCloseDelayMs, &next_state_us);
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      __atomic_store_n(&inst->com_handle, -1, __ATOMIC_RELEASE);
      // A lost device is no request to disconnect: the connection stays
      // wanted (a "disconnect" meanwhile has cleared it), so the state goes
      // on and the port is opened again when the device is back.
      const int32_t wanted = inst->connect_request;
      reset_session(inst);
      if (end == kReadDeviceGone) {
        inst->connect_request = wanted;
        forget_glove(inst);
        print_debug(inst, 0, "COM port %s: the device went away\n", port);
      }
      if (inst->motion) Reset_Motion_State(inst->motion);
    }
    if (ours) serial_close(&fd);
  }

  Instance_Thread_Done(inst);
}
