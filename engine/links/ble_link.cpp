/*
 * Runs one instance's Bluetooth link on its own thread: it finds the glove's address, connects,
 * exchanges frames and commands, and starts over when the connection ends. Run_BLE_Link is the
 * outer loop; each round goes through Resolve_MAC_Via_BLE, Connect_BLE and exchange, then closes
 * the device and resets the session. Received data takes another path, through the handlers
 * On_BLE_Value_Changed and On_BLE_Status_Changed. The two sides share the instance, mostly under
 * proc_mutex, and two connection flags that are read and written atomically.
 */
#include "ble_link.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "ble_advert.h"
#include "client_service.h"
#include "clock.h"
#include "command_sequencer.h"
#include "config.h"
#include "engine_log.h"
#include "frame_codec.h"
#include "instance_records.h"
#include "locks.h"
#include "motion_records.h"
#include "run.h"
#include "text.h"

namespace {

constexpr int kCycleMs = 100;
constexpr int kNoGloveMs = 300;
constexpr int kResolveScanMs = 4000;
constexpr int kTurnMs = 5;
constexpr int kScanStepMs = 20;
// With kCheckPauseMs, 50 checks add up to 5 s of pauses for each step that is retried, besides the
// time the calls take.
constexpr int kChecks = 50;
constexpr int kCheckPauseMs = 100;
// A connect (services found) that takes longer fails that attempt.
constexpr int kServicesTimeoutMs = 10000;
// A whole connect attempt (services, characteristics, subscriptions): a
// daemon whose calls each run into their time-out would otherwise hold the
// link for 50 checks of each. The stop flag ends it sooner: it is looked at
// before every step, so a stop waits for one call at most.
constexpr uint64_t kConnectAttemptUs = 30000000;
constexpr uint64_t kPurgePeriodUs = 100000;
// Commands go out more than 10 ms apart in the running phase and more than 60 ms apart before it.
constexpr uint64_t kRunWritePeriodUs = 10000;
constexpr uint64_t kStartWritePeriodUs = 60000;
constexpr int64_t kClientActiveSeconds = 60;
constexpr int kRunningPhase = 3;

// One scan at a time in the process.
std::atomic<bool> g_scanning{false};

bool connect_requested(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(proc_mutex);
  return inst->connect_request != 0;
}

bool clients_active(INSTANCE_DATA* inst) {
  std::lock_guard<RecursiveLock> g(proc_mutex);
  // Run_BLE_Link sets last_client_time when it starts, so the first minute counts as active even
  // if no client has spoken yet.
  return wall_seconds() - inst->last_client_time < kClientActiveSeconds;
}

// load and store are for ble_connected, which the status handler clears and the exchange loop
// polls without taking proc_mutex.
int32_t load(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(int32_t& v, int32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// Closes the device (its handlers have ended once this returns) and frees
// the record.
void free_link(INSTANCE_DATA* inst) {
  BLE_LINK* link = inst->ble_link;
  if (!link) return;
  // Do not hold proc_mutex here: closing waits for the handlers to end, and On_BLE_Value_Changed
  // takes that mutex, so the two could wait for each other. The record is deleted only afterwards
  // because the status handler uses it as its argument.
  ble_device_close(&link->device);
  inst->ble_link = nullptr;
  delete link;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six hexadecimal pairs, the most significant first; false when they are
// not all there.
bool typed_address(const char* text, uint64_t* out) {
  uint64_t a = 0;
  int digits = 0;
  // Anything that is not a hexadecimal digit is skipped, so "aa:bb:cc:dd:ee:ff" and "AABBCCDDEEFF"
  // both give 0xAABBCCDDEEFF. Text behind the twelfth digit is ignored.
  for (const char* p = text; *p && digits < 12; ++p) {
    if (!is_hex(*p)) continue;
    const char c = *p;
    // Setting bit 0x20 turns a capital into its small letter: 'C' (0x43) becomes 'c' (0x63), which
    // gives 2 + 10 = 12.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    a = (a << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  *out = a;
  return digits == 12;
}

void log_batch(INSTANCE_DATA* inst, const uint8_t* buf, int n) {
  if (!log_wanted(inst, 6)) return;
  // Two digits for each of up to 256 bytes and the zero byte; a longer batch is cut in the log
  // only.
  char hex[2 * 256 + 1];
  int k = 0;
  for (int i = 0; i < n && i < 256; ++i) k += format_text(hex + k, sizeof hex - k, "%02x", buf[i]);
  hex[k] = 0;
  print_debug(inst, 6, "send_cmd %s\n", hex);
}

int write_command(INSTANCE_DATA* inst, const uint8_t* buf, int len, bool with_response) {
  BLE_LINK* link = inst->ble_link;
  // A batch that is too long is refused whole, not cut. command_char is -1 until Connect_BLE has
  // subscribed to the command characteristic.
  if (len > kBleDeviceWriteMax || !link || !__atomic_load_n(&link->connected, __ATOMIC_ACQUIRE) ||
      link->command_char < 0) {
    return 0;
  }
  return ble_device_write(link->device, link->command_char, buf, len, with_response) == 0;
}

}  // namespace

void On_BLE_Advert_Received(void* inst, const BLE_ADVERT& adv) {
  Parse_BLE_Advert(static_cast<INSTANCE_DATA*>(inst), adv);
}

void On_BLE_Status_Changed(void* arg, int connected) {
  // The argument is the link record given to ble_device_open, whereas On_BLE_Value_Changed gets
  // the instance itself.
  auto* link = static_cast<BLE_LINK*>(arg);
  print_debug(link->inst, 2, "BLE callback status %d\n", connected);
  __atomic_store_n(&link->connected, static_cast<uint8_t>(connected ? 1 : 0), __ATOMIC_RELEASE);
  // Losing the device ends the loop in exchange. A reported connection does not set ble_connected:
  // Connect_BLE does that once both characteristics are subscribed.
  if (!connected) store(link->inst->ble_connected, 0);
}

void On_BLE_Value_Changed(void* arg, const uint8_t* data, int len) {
  auto* inst = static_cast<INSTANCE_DATA*>(arg);
  if (!data || len <= 0) return;
  std::lock_guard<RecursiveLock> g(proc_mutex);
  // Counted under the same lock under which exchange reads and clears the counter, so no frame is
  // lost between the two.
  ++inst->rx_count;
  process_rx(inst, data, static_cast<unsigned>(len));
}

int Scan_BLE(INSTANCE_DATA* inst, int64_t ms) {
  // A second caller does not wait: it gets 0 at once, and its clients are sent no answer.
  if (g_scanning.exchange(true)) return 0;
  BLE_SCAN* scan = nullptr;
  if (ble_scan_start(On_BLE_Advert_Received, inst, &scan) > 0) {
    // In steps, so a stop of the instance ends the scan early.
    for (int64_t left = ms; left > 0 && !Instance_Stop_Requested(inst); left -= kScanStepMs) {
      sleep_ms(static_cast<int>(left < kScanStepMs ? left : kScanStepMs));
    }
    ble_scan_stop(&scan);
  }
  // The answer is built and sent even when the scan could not start, from the entries the table
  // still holds. The buffer is too large to put on the stack lightly, and each thread has its own.
  static thread_local char answer[kBleScanAnswerMax];
  ble_scan_answer(instance_ble_table(inst), static_cast<int64_t>(microtime()), kBleAnswerHead, answer,
                  sizeof answer);
  Send_To_Clients(inst, answer, 1);
  g_scanning.store(false);
  return 1;
}

// Returns 1 once the address is known. Without a suitable glove in the table it scans and still
// returns 0; the caller's next round then picks from what the scan has entered.
int Resolve_MAC_Via_BLE(INSTANCE_DATA* inst) {
  int32_t hand_kind = 0;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    if (inst->mac_text[0] != 0) return 1;
    hand_kind = inst->hand_kind;
  }
  print_debug(inst, 2, "Resolve MAC via BLE\n");
  static thread_local BLE_DEVICE copy[kMaxBleDevices];
  const int n = ble_table_copy(instance_ble_table(inst), copy, kMaxBleDevices);
  const int64_t now = static_cast<int64_t>(microtime());
  int best = -1;
  int32_t best_rssi = -1000;
  for (int i = 0; i < n; ++i) {
    const BLE_DEVICE& d = copy[i];
    print_debug(inst, 2, "%d : %x %d %d (%d)\n", i, d.marker, d.type, d.rssi, hand_kind);
    // The strongest signal wins: of -70 and -55 the glove with -55 is taken. On a tie the first in
    // table order stays.
    if (ble_device_seen(d, now) && d.type == hand_kind && d.rssi > best_rssi) {
      best = i;
      best_rssi = d.rssi;
    }
  }
  print_debug(inst, 2, "best index %d\n", best);
  if (best < 0) {
    Scan_BLE(inst, kResolveScanMs);
    return 0;
  }
  char text[18];
  // The address comes from the copy, as the scan handler may have changed the table since then.
  ble_address_text(copy[best].address, text);
  std::lock_guard<RecursiveLock> g(proc_mutex);
  Set_Config_Keyword(inst, "", "MAC", text, "", "");
  return 1;
}

// Returns 1 with both characteristics subscribed, otherwise 0. After a failure the device may
// still be open; the next attempt closes it before opening another, and free_link does so when the
// thread ends.
int Connect_BLE(INSTANCE_DATA* inst) {
  if (!inst->ble_link) {
    inst->ble_link = new BLE_LINK;
    inst->ble_link->inst = inst;
  }
  BLE_LINK* link = inst->ble_link;
  char typed[sizeof inst->mac_typed];
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    memcpy(typed, inst->mac_typed, sizeof typed);
  }
  typed[sizeof typed - 1] = 0;
  // The close comes before the fields are reset: a handler of the earlier device could otherwise
  // still write link->connected after it was cleared.
  ble_device_close(&link->device);
  link->command_char = link->data_char = -1;
  link->connected = 0;
  uint64_t address = 0;
  if (!typed_address(typed, &address) ||
      ble_device_open(address, On_BLE_Status_Changed, link, &link->device) != 1) {
    print_debug(inst, 2, "no BLE device found\n");
    free_link(inst);
    return 0;
  }
  const uint64_t give_up = monotonic_us() + kConnectAttemptUs;
  auto go_on = [&] { return monotonic_us() < give_up && !Instance_Stop_Requested(inst); };
  if (!go_on()) return 0;
  const int services = ble_device_services(link->device, kServicesTimeoutMs);
  if (services != 1) {
    print_debug(inst, 2, "GATT request error %d\n", -services);
    return 0;
  }
  print_debug(inst, 2, "BLE device connected %s\n", typed);

  bool failed = false;
  BLE_GUID chars[kBleCharacteristicsMax];
  int n = -1;
  // A negative count means the list could not be read yet and is tried again. A count of 0 ends
  // the loop too, and the attempt then fails below for want of the two characteristics.
  for (int check = 0; check < kChecks && n < 0 && go_on(); ++check) {
    n = ble_device_characteristics(link->device, chars, kBleCharacteristicsMax);
    if (n < 0) sleep_ms(kCheckPauseMs);
  }
  if (n < 0) failed = true;
  for (int i = 0; i < n && !failed; ++i) {
    char text[37];
    guid_to_text(chars[i], text);
    const bool command = strcmp(text, kBleCommandUuid) == 0;
    if (!command && strcmp(text, kBleDataUuid) != 0) continue;
    // Stays -1 if time runs out or a stop comes before the first try, so the attempt counts as
    // failed.
    int status = -1;
    for (int check = 0; check < kChecks && go_on(); ++check) {
      status = ble_device_subscribe(link->device, i, On_BLE_Value_Changed, inst);
      if (status == 0) break;
      print_debug(inst, 3, "Exception (%d) (%d)\n", status < 0 ? 1 : 0, status);
      sleep_ms(kCheckPauseMs);
    }
    if (status != 0) {
      failed = true;
    } else if (command) {
      // The position in the list is kept because ble_device_write, like ble_device_subscribe,
      // takes the characteristic by that index.
      link->command_char = i;
    } else {
      link->data_char = i;
    }
  }
  if (failed || link->command_char < 0 || link->data_char < 0) {
    ble_device_close(&link->device);
    return 0;
  }
  // Set only now that commands can be written and data can arrive: the loop in exchange runs while
  // this is 1.
  store(inst->ble_connected, 1);
  __atomic_store_n(&link->connected, uint8_t{1}, __ATOMIC_RELEASE);
  char msg[96];
  format_text(msg, sizeof msg, "{\"src\":\"%s\",\"type\":\"connected\"}", typed);
  Send_To_Clients(inst, msg, 1);
  print_debug(inst, 2, "%s connected\n", typed);
  return 1;
}

int Write_BLE(INSTANCE_DATA* inst, const uint8_t* buf, int len) { return write_command(inst, buf, len, true); }

int Write_BLE_No_Response(INSTANCE_DATA* inst, const uint8_t* buf, int len) {
  if (write_command(inst, buf, len, false)) return 1;
  // One more try after a failed write. A batch over the size limit gets none, as it would be
  // refused again.
  return len <= kBleDeviceWriteMax && write_command(inst, buf, len, false);
}

namespace {

// The exchange of one connection; returns when it ends.
void exchange(INSTANCE_DATA* inst, uint64_t* state_us, uint64_t* purge_us) {
  uint64_t write_us = microtime();
  int64_t second = wall_seconds();
  uint8_t batch[kCommandBatchMax];
  while (!Instance_Stop_Requested(inst) && load(inst->ble_connected) == 1) {
    uint64_t now = microtime();
    int32_t phase = 0;
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      // This ends the connection whatever daemon is; Run_BLE_Link then leaves its own loop only if
      // daemon is 0.
      if (inst->end_request != 0) break;
      // Both values are in microseconds. Run_BLE_Link sets last_data_time just before the
      // exchange, so a new connection has the whole link_timeout for its first data.
      if (inst->last_data_time + inst->link_timeout < static_cast<int64_t>(now)) {
        print_debug(inst, 3, "No BLE data, timeout, break\n");
        break;
      }
      phase = inst->phase;
    }
    // Both timers belong to Run_BLE_Link, so their periods carry on from one connection to the
    // next.
    if (now - *purge_us > kPurgePeriodUs) {
      Purge_Clients(inst);
      *purge_us = now;
    }
    if (now - *state_us > kStatePeriodUs) {
      Send_State(inst);
      *state_us = now;
    }
    const uint64_t period = phase == kRunningPhase ? kRunWritePeriodUs : kStartWritePeriodUs;
    if (now - write_us > period) {
      int n = 0;
      {
        std::lock_guard<RecursiveLock> g(proc_mutex);
        // Only the preparation holds proc_mutex. The write happens outside it, so a slow device
        // call does not keep On_BLE_Value_Changed or other threads waiting.
        n = Prepare_Commands(inst, batch, sizeof batch, nullptr);
      }
      // With nothing to send write_us stays as it is, so the next turn, 5 ms later, asks again
      // instead of waiting a whole period.
      if (n > 0) {
        log_batch(inst, batch, n);
        // The running phase sends without waiting for a confirmation, to keep up with its short
        // period; before it each write asks for a response.
        if (phase == kRunningPhase) {
          Write_BLE_No_Response(inst, batch, n);
        } else {
          Write_BLE(inst, batch, n);
        }
        std::lock_guard<RecursiveLock> g(proc_mutex);
        ++inst->frame_count;
        write_us = microtime();
      }
    }
    const int64_t s = wall_seconds();
    // Once per change of the wall-clock second the counts become the frame rates. A turn held up
    // by a slow call makes that interval longer than a second.
    if (s != second) {
      second = s;
      std::lock_guard<RecursiveLock> g(proc_mutex);
      inst->frames_rx = inst->rx_count;
      inst->frames_tx = inst->frame_count;
      inst->rx_count = inst->frame_count = 0;
      print_debug(inst, 1, "FPS %3d/%3d rssi=%3d delay=%f\n", inst->frames_rx, inst->frames_tx,
                  inst->link_rssi, static_cast<double>(inst->pause_ms));
    }
    sleep_ms(kTurnMs);
    if (!clients_active(inst)) break;
  }
}

}  // namespace

void Run_BLE_Link(INSTANCE_DATA* inst) {
  Enter_Instance_Thread(inst);
  uint64_t state_us = microtime();
  uint64_t purge_us = state_us;
  int32_t daemon = 0;
  {
    std::lock_guard<RecursiveLock> g(proc_mutex);
    inst->last_client_time = wall_seconds();
    Reset_Link_Session(inst);
    daemon = inst->daemon;
    // With daemon 1 the link waits until a connection is requested; with other values it starts
    // out as requested.
    if (daemon != 1) inst->connect_request = 1;
  }
  print_debug(inst, 1, "Start BLE thread with client port %d nt=%d %d\n", inst->cport, Instance_Threads(inst),
              daemon);

  while (!Instance_Stop_Requested(inst)) {
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      if (inst->daemon == 0 && inst->end_request != 0) break;
    }
    // Keeps clients informed while no glove is connected; during a connection exchange does this
    // with its own checks.
    if (connect_requested(inst) && microtime() - state_us > kStatePeriodUs) {
      Send_State(inst);
      Purge_Clients(inst);
      state_us = microtime();
    }
    sleep_ms(kCycleMs);
    // With daemon 0 the link connects without a request; with other values connect_request must be
    // set.
    int32_t requested = 0;
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      requested = inst->connect_request;
      daemon = inst->daemon;
    }
    print_debug(inst, 6, "cycle %d\n", requested);
    // With no client for a minute the glove would be connected only to be
    // dropped again at once: it stays unconnected until a client speaks.
    if ((requested == 0 && daemon != 0) || !clients_active(inst)) {
      sleep_ms(kCycleMs);
      print_debug(inst, 7, "nothing to do\n");
      continue;
    }
    if (!Resolve_MAC_Via_BLE(inst)) {
      // Scan_BLE returns at once while another scan is running, so this pause keeps the loop from
      // spinning.
      sleep_ms(kNoGloveMs);
      continue;
    }
    char typed[sizeof inst->mac_typed];
    int32_t saved_calibration = 0;
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      print_debug(inst, 3, "Resolve BLE MAC %s\n", inst->mac_text);
      // A copy, so the message sent after the exchange carries the address text this attempt began
      // with.
      memcpy(typed, inst->mac_typed, sizeof typed);
      inst->link_start_time = static_cast<int64_t>(microtime());
      inst->connect_state = 1;
      store(inst->ble_connected, 0);
      // A failed attempt may have subscribed and decoded a few frames: this
      // attempt's first records are references, not steps from those.
      Forget_Frame_References(inst);
    }
    print_debug(inst, 3, "Try connect %s\n", typed);
    if (!Connect_BLE(inst)) {
      print_debug(inst, 3, "Can't connect %s\n", typed);
      continue;
    }
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      inst->connect_state = 2;
      print_debug(inst, 3, "(%6lld) Connected BLE MAC %s\n",
                  static_cast<long long>((static_cast<int64_t>(microtime()) - inst->link_start_time) / 1000),
                  inst->mac_text);
      inst->frame_count = 0;
      inst->rx_count = 0;
      // The time-out counts from here, not from the last data of an earlier connection.
      inst->last_data_time = static_cast<int64_t>(microtime());
      // The value at the time of connecting is kept and put back after the session and the motion
      // state have been reset.
      saved_calibration = inst->save_calibration;
    }
    exchange(inst, &state_us, &purge_us);

    // The exchange may have ended for a time-out, a request or a lack of clients, in which case no
    // status handler has cleared this.
    store(inst->ble_connected, 0);
    print_debug(inst, 2, "disconnect\n");
    if (BLE_LINK* link = inst->ble_link) {
      ble_device_close(&link->device);
      // Cleared after the close, when no handler can set it again.
      __atomic_store_n(&link->connected, uint8_t{0}, __ATOMIC_RELEASE);
      char msg[96];
      format_text(msg, sizeof msg, "{\"src\":\"%s\",\"type\":\"disconnected\"}", typed);
      Send_To_Clients(inst, msg, 1);
      print_debug(inst, 2, "%s disconnected\n", typed);
    }
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      // Both ways out skip the reset below; the device record is freed behind the loop.
      if ((inst->daemon == 0 && inst->end_request != 0)) break;
    }
    if (Instance_Stop_Requested(inst)) break;
    // Freed before the reset: once the handlers have ended, no frame of the old connection can
    // reach the fresh session.
    free_link(inst);
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      Reset_Link_Session(inst);
      if (inst->motion) Reset_Motion_State(inst->motion);
    }
    Send_State(inst);
    {
      std::lock_guard<RecursiveLock> g(proc_mutex);
      inst->save_calibration = saved_calibration;
    }
    sleep_ms(kCycleMs);
  }
  // All ways out of the loop lead here, with or without a link record; free_link returns at once
  // if there is none.
  free_link(inst);
  print_debug(inst, 1, "Stop BLE thread with client port %d nt=%d\n", inst->cport, Instance_Threads(inst));
  // Must stay last: it reports the thread as done, and nothing here touches the instance
  // afterwards.
  Instance_Thread_Done(inst);
}
