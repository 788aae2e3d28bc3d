#include "ble_sim.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"

namespace {

// As many as a table of heard devices holds, so a test can fill one.
constexpr int kMaxPeripherals = 256;

struct SIM_SLOT {
  BLE_SIM_PERIPHERAL p;
  uint32_t drops = 0;  // each drop ends the links open at the time
};

std::mutex g_mutex;
std::vector<SIM_SLOT> g_slots;
uint32_t g_generation = 0;  // a clear ends every link

}  // namespace

struct BLE_SCAN {
  BleAdvertFn fn = nullptr;
  void* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct BLE_DEV {
  int slot = -1;
  uint32_t generation = 0;
  uint32_t drops = 0;
  BleStatusFn status = nullptr;
  void* status_ctx = nullptr;
  std::mutex m;  // the fields below
  int connected = 0;
  int reported = -1;
  BleNotifyFn notify[kBleCharacteristicsMax] = {};
  void* notify_ctx[kBleCharacteristicsMax] = {};
  std::atomic<bool> stop{false};
  std::thread thread;
};

namespace {

// The peripheral a device is linked to, null when its link is gone. Holds
// g_mutex on success.
SIM_SLOT* linked_slot(BLE_DEV* d, std::unique_lock<std::mutex>* lock) {
  *lock = std::unique_lock<std::mutex>(g_mutex);
  if (d->generation != g_generation || d->slot >= static_cast<int>(g_slots.size())) return nullptr;
  SIM_SLOT* s = &g_slots[d->slot];
  return s->drops == d->drops ? s : nullptr;
}

// A connect step's own time (the peripheral's call_ms), waited without the
// adapter's lock.
void take_call_time(BLE_DEV* d) {
  int ms = 0;
  {
    std::unique_lock<std::mutex> lock;
    if (SIM_SLOT* s = linked_slot(d, &lock)) ms = s->p.call_ms;
  }
  if (ms > 0) real_sleep_ms(ms);
}

void device_pump(BLE_DEV* d) {
  uint8_t buf[256];
  while (!d->stop.load()) {
    int n = 0;
    int index = 0;
    bool linked = false;
    {
      std::unique_lock<std::mutex> lock;
      SIM_SLOT* s = linked_slot(d, &lock);
      linked = s != nullptr;
      std::lock_guard<std::mutex> dl(d->m);
      if (!linked) d->connected = 0;
      if (linked && d->connected && s->p.take && !(s->p.fail_mask & kBleSimFailNotify)) {
        n = s->p.take(s->p.ctx, &index, buf, sizeof buf);
      }
    }
    BleNotifyFn fn = nullptr;
    void* ctx = nullptr;
    int report = -1;
    {
      std::lock_guard<std::mutex> dl(d->m);
      if (n > 0 && index >= 0 && index < kBleCharacteristicsMax) {
        fn = d->notify[index];
        ctx = d->notify_ctx[index];
      }
      if (d->reported != d->connected) report = d->reported = d->connected;
    }
    if (report >= 0 && d->status) d->status(d->status_ctx, report);
    if (fn) fn(ctx, buf, n);
    if (n <= 0) real_sleep_ms(1);
  }
}

int sim_scan_start(BleAdvertFn fn, void* ctx, BLE_SCAN** out) {
  auto* sc = new BLE_SCAN;
  sc->fn = fn;
  sc->ctx = ctx;
  sc->thread = std::thread([sc] {
    while (!sc->stop.load()) {
      std::vector<BLE_ADVERT> heard;
      {
        std::lock_guard<std::mutex> l(g_mutex);
        for (const SIM_SLOT& s : g_slots) {
          if (!(s.p.fail_mask & kBleSimSilent)) heard.push_back(s.p.advert);
        }
      }
      for (const BLE_ADVERT& a : heard) {
        if (sc->stop.load()) break;
        sc->fn(sc->ctx, a);
      }
      for (int i = 0; i < 10 && !sc->stop.load(); ++i) real_sleep_ms(10);
    }
  });
  *out = sc;
  return 1;
}

void sim_scan_stop(BLE_SCAN** scan) {
  BLE_SCAN* sc = *scan;
  *scan = nullptr;
  sc->stop.store(true);
  sc->thread.join();
  delete sc;
}

int sim_device_open(uint64_t address, BleStatusFn status, void* ctx, BLE_DEV** out) {
  std::lock_guard<std::mutex> l(g_mutex);
  for (size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].p.advert.address != address) continue;
    auto* d = new BLE_DEV;
    d->slot = static_cast<int>(i);
    d->generation = g_generation;
    d->drops = g_slots[i].drops;
    d->status = status;
    d->status_ctx = ctx;
    d->reported = 0;
    d->thread = std::thread(device_pump, d);
    *out = d;
    return 1;
  }
  return 0;
}

int sim_device_services(BLE_DEV* d, int) {
  take_call_time(d);
  std::unique_lock<std::mutex> lock;
  SIM_SLOT* s = linked_slot(d, &lock);
  if (!s || (s->p.fail_mask & kBleSimFailServices)) return -kBleSimStatusFailed;
  std::lock_guard<std::mutex> dl(d->m);
  d->connected = 1;
  return 1;
}

int sim_device_characteristics(BLE_DEV* d, BLE_GUID* out, int cap) {
  take_call_time(d);
  std::unique_lock<std::mutex> lock;
  SIM_SLOT* s = linked_slot(d, &lock);
  if (!s || (s->p.fail_mask & kBleSimFailCharacteristics)) return -kBleSimStatusFailed;
  int n = 0;
  for (; n < s->p.char_count && n < cap; ++n) out[n] = s->p.chars[n];
  return n;
}

int sim_device_subscribe(BLE_DEV* d, int index, BleNotifyFn fn, void* ctx) {
  take_call_time(d);
  std::unique_lock<std::mutex> lock;
  SIM_SLOT* s = linked_slot(d, &lock);
  if (!s || index < 0 || index >= s->p.char_count) return kBleSimStatusFailed;
  if (s->p.fail_mask & kBleSimFailSubscribe) return kBleSimStatusFailed;
  if ((s->p.fail_mask & kBleSimFailSubscribeLast) && index == s->p.char_count - 1) return kBleSimStatusFailed;
  std::lock_guard<std::mutex> dl(d->m);
  d->notify[index] = fn;
  d->notify_ctx[index] = ctx;
  return 0;
}

int sim_device_write(BLE_DEV* d, int index, const uint8_t* data, int len, bool with_response) {
  std::unique_lock<std::mutex> lock;
  SIM_SLOT* s = linked_slot(d, &lock);
  if (!s || !d->connected || index < 0 || index >= s->p.char_count) return kBleSimStatusFailed;
  if (s->p.fail_mask & kBleSimFailWrite) return kBleSimStatusFailed;
  return s->p.on_write ? s->p.on_write(s->p.ctx, index, data, len, with_response) : 0;
}

int sim_device_connected(BLE_DEV* d) {
  std::lock_guard<std::mutex> dl(d->m);
  return d->connected;
}

void sim_device_close(BLE_DEV** dev) {
  BLE_DEV* d = *dev;
  *dev = nullptr;
  d->stop.store(true);
  d->thread.join();
  delete d;
}

// The simulated adapter is always there; whether gloves are in range is up
// to the peripherals added.
int sim_adapter_present() { return 1; }

}  // namespace

const BLE_OPS kBleSimOps = {sim_scan_start,        sim_scan_stop,          sim_device_open,
                            sim_device_services,   sim_device_characteristics,
                            sim_device_subscribe,  sim_device_write,       sim_device_connected,
                            sim_device_close,      sim_adapter_present};

int ble_sim_add(const BLE_SIM_PERIPHERAL& p) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (static_cast<int>(g_slots.size()) >= kMaxPeripherals) return -1;
  g_slots.push_back(SIM_SLOT{p, 0});
  return static_cast<int>(g_slots.size()) - 1;
}

void ble_sim_clear() {
  std::lock_guard<std::mutex> l(g_mutex);
  g_slots.clear();
  ++g_generation;
}

void ble_sim_set_fail(int index, uint32_t mask) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (index >= 0 && index < static_cast<int>(g_slots.size())) g_slots[index].p.fail_mask = mask;
}

void ble_sim_set_rssi(int index, int16_t rssi) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (index >= 0 && index < static_cast<int>(g_slots.size())) g_slots[index].p.advert.rssi = rssi;
}

void ble_sim_set_char_count(int index, int count) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (index < 0 || index >= static_cast<int>(g_slots.size())) return;
  BLE_SIM_PERIPHERAL& p = g_slots[index].p;
  if (count >= 0 && count < p.char_count) p.char_count = count;
}

void ble_sim_set_call_ms(int index, int ms) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (index >= 0 && index < static_cast<int>(g_slots.size())) g_slots[index].p.call_ms = ms;
}

void ble_sim_drop(int index) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (index >= 0 && index < static_cast<int>(g_slots.size())) ++g_slots[index].drops;
}
