#include "ble_bluez.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"

namespace {

constexpr char kBluez[] = "org.bluez";
constexpr char kAdapterIface[] = "org.bluez.Adapter1";
constexpr char kDeviceIface[] = "org.bluez.Device1";
constexpr char kCharIface[] = "org.bluez.GattCharacteristic1";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// A bus call that takes longer fails its step.
constexpr int kCallMs = 5000;
// Notifications waiting for the worker beyond this are dropped: a callback
// that is held up loses frames rather than the process its memory.
constexpr size_t kQueueMax = 4096;
// The status every failed bus call reports.
constexpr int kStatusFailed = 1;

using Props = std::map<std::string, sdbus::Variant>;
using Ifaces = std::map<std::string, Props>;
using Objects = std::map<sdbus::ObjectPath, Ifaces>;

// Where callbacks of one scan or device go; closed once it is stopped or
// closed, under its lock, so a callback running then is waited for and none
// starts afterwards.
struct SINK {
  std::mutex m;
  bool closed = false;
};

struct EVENT {
  std::shared_ptr<SINK> sink;
  std::function<void()> fn;
};

// What is known of a device object. BlueZ keeps devices heard earlier with
// their names and UUIDs: a device counts as heard in a scan only once a
// signal strength came during it.
struct KNOWN {
  uint64_t address = 0;
  std::string name;
  bool has_name = false;
  std::vector<std::string> uuids;
  int16_t rssi = 0;
};

struct SCAN_ENTRY {
  BleAdvertFn fn = nullptr;
  void* ctx = nullptr;
  std::shared_ptr<SINK> sink = std::make_shared<SINK>();
  std::set<std::string> heard;  // device paths, under the backend's lock
};

}  // namespace

struct BLE_SCAN {
  std::shared_ptr<SCAN_ENTRY> entry;
  std::string adapter;
};

struct BLE_DEV {
  std::string path;
  BleStatusFn status = nullptr;
  void* status_ctx = nullptr;
  std::shared_ptr<SINK> sink = std::make_shared<SINK>();
  // Under the backend's lock:
  std::vector<std::string> chars;
  BleNotifyFn notify[kBleCharacteristicsMax] = {};
  void* notify_ctx[kBleCharacteristicsMax] = {};
  int connected = 0;
  bool resolved = false;
};

namespace {

struct BACKEND {
  std::mutex connect_m;  // one connection made at a time
  std::mutex m;          // everything below but the queue
  std::condition_variable resolved_cv;
  std::string address;  // empty: the system bus
  std::unique_ptr<sdbus::IConnection> conn;
  sdbus::Slot match;
  std::map<std::string, KNOWN> known;  // device path
  std::vector<std::shared_ptr<SCAN_ENTRY>> scans;
  std::map<std::string, BLE_DEV*> devices;  // device path

  // The daemon keeps one discovery for each client, and this process is one
  // client: a second start is refused and any stop ends it for all. So the
  // scans share it: started by the first, stopped by the last.
  std::mutex discovery_m;  // taken before m, never while m is held
  int discovery_users = 0;

  std::mutex qm;
  std::condition_variable qcv;
  std::deque<EVENT> queue;
  bool worker_started = false;
};

// Never destroyed: threads of the backend may outlive main.
BACKEND& backend() {
  static BACKEND* b = new BACKEND;
  return *b;
}

void worker() {
  BACKEND& b = backend();
  for (;;) {
    EVENT e;
    {
      std::unique_lock<std::mutex> l(b.qm);
      b.qcv.wait(l, [&] { return !b.queue.empty(); });
      e = std::move(b.queue.front());
      b.queue.pop_front();
    }
    std::lock_guard<std::mutex> g(e.sink->m);
    if (!e.sink->closed) e.fn();
  }
}

void post(const std::shared_ptr<SINK>& sink, std::function<void()> fn) {
  BACKEND& b = backend();
  {
    std::lock_guard<std::mutex> l(b.qm);
    if (b.queue.size() >= kQueueMax) return;
    b.queue.push_back(EVENT{sink, std::move(fn)});
    if (!b.worker_started) {
      b.worker_started = true;
      std::thread(worker).detach();
    }
  }
  b.qcv.notify_one();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" as 48 bits, the first pair highest; 0 when malformed.
uint64_t address_of(const std::string& text) {
  uint64_t a = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    const int v = hex_value(c);
    if (v < 0 || digits == 12) return 0;
    a = (a << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  return digits == 12 ? a : 0;
}

// The 16 bytes of a UUID's text, most significant first; false when it is
// not 32 hexadecimal digits.
bool uuid_bytes(const std::string& text, uint8_t out[16]) {
  int digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int v = hex_value(c);
    if (v < 0 || digits == 32) return false;
    out[digits / 2] = static_cast<uint8_t>(digits % 2 ? (out[digits / 2] << 4) | v : v);
    ++digits;
  }
  return digits == 32;
}

bool uuid_guid(const std::string& text, BLE_GUID* g) {
  uint8_t b[16];
  if (!uuid_bytes(text, b)) return false;
  g->data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g->data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  memcpy(g->data4, b + 8, 8);
  return true;
}

bool is_base_uuid(const std::string& text) {
  return text.size() == 36 && text.compare(8, 28, "-0000-1000-8000-00805f9b34fb") == 0;
}

// The advertisement as the air carried it, as far as BlueZ tells it: the
// name, and one complete 128-bit service UUID section. The air carries a
// UUID's bytes least significant first. BlueZ merges the advertised lists,
// so of several 128-bit UUIDs the one that carries the glove's marker
// prefix is taken, else the last.
BLE_ADVERT advert_of(const KNOWN& k) {
  static constexpr uint8_t kMarker[7] = {0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01};
  BLE_ADVERT a;
  a.address = k.address;
  a.rssi = k.rssi;
  uint8_t chosen[16];
  bool have = false;
  for (const std::string& u : k.uuids) {
    uint8_t big[16];
    if (is_base_uuid(u) || !uuid_bytes(u, big)) continue;
    uint8_t air[16];
    for (int i = 0; i < 16; ++i) air[i] = big[15 - i];
    const bool marked = memcmp(air, kMarker, sizeof kMarker) == 0;
    if (have && !marked && memcmp(chosen, kMarker, sizeof kMarker) == 0) continue;
    memcpy(chosen, air, 16);
    have = true;
  }
  if (have) {
    BLE_SECTION& s = a.sections[a.section_count++];
    s.type = 0x07;
    s.len = 16;
    memcpy(s.data, chosen, 16);
  }
  // A name that does not fit a section is left out, as the table would
  // ignore it.
  if (k.has_name && k.name.size() <= static_cast<size_t>(kBleSectionMax)) {
    BLE_SECTION& s = a.sections[a.section_count++];
    s.type = 0x09;
    s.len = static_cast<uint8_t>(k.name.size());
    memcpy(s.data, k.name.data(), k.name.size());
  }
  return a;
}

template <class T>
bool take(const Props& p, const char* key, T* out) {
  auto it = p.find(key);
  if (it == p.end() || !it->second.containsValueOfType<T>()) return false;
  *out = it->second.get<T>();
  return true;
}

// Under b.m: a device's properties changed or appeared.
void device_props(BACKEND& b, const std::string& path, const Props& p) {
  KNOWN& k = b.known[path];
  std::string text;
  if (take(p, "Address", &text)) k.address = address_of(text);
  bool advertised = false;
  if (take(p, "Name", &k.name)) k.has_name = advertised = true;
  if (take(p, "UUIDs", &k.uuids)) advertised = true;
  int16_t rssi = 0;
  const bool signal = take(p, "RSSI", &rssi);
  if (signal) {
    k.rssi = rssi;
    advertised = true;
  }
  if (advertised && k.address != 0) {
    const BLE_ADVERT a = advert_of(k);
    for (const auto& s : b.scans) {
      if (signal) s->heard.insert(path);
      if (!s->heard.count(path)) continue;
      BleAdvertFn fn = s->fn;
      void* ctx = s->ctx;
      post(s->sink, [fn, ctx, a] { fn(ctx, a); });
    }
  }
  auto d = b.devices.find(path);
  if (d == b.devices.end()) return;
  BLE_DEV* dev = d->second;
  bool flag = false;
  if (take(p, "Connected", &flag)) {
    const int c = flag ? 1 : 0;
    if (c != dev->connected) {
      dev->connected = c;
      if (dev->status) {
        BleStatusFn fn = dev->status;
        void* ctx = dev->status_ctx;
        post(dev->sink, [fn, ctx, c] { fn(ctx, c); });
      }
    }
    if (!flag) dev->resolved = false;
  }
  if (take(p, "ServicesResolved", &flag)) {
    dev->resolved = flag;
    b.resolved_cv.notify_all();
  }
}

// Under b.m: a characteristic's value changed.
void characteristic_props(BACKEND& b, const std::string& path, const Props& p) {
  auto it = p.find("Value");
  if (it == p.end() || !it->second.containsValueOfType<std::vector<uint8_t>>()) return;
  for (auto& [dev_path, dev] : b.devices) {
    if (path.compare(0, dev_path.size() + 1, dev_path + "/") != 0) continue;
    for (size_t i = 0; i < dev->chars.size(); ++i) {
      if (dev->chars[i] != path || !dev->notify[i]) continue;
      auto bytes = std::make_shared<std::vector<uint8_t>>(it->second.get<std::vector<uint8_t>>());
      if (bytes->empty()) return;
      BleNotifyFn fn = dev->notify[i];
      void* ctx = dev->notify_ctx[i];
      post(dev->sink, [fn, ctx, bytes] { fn(ctx, bytes->data(), static_cast<int>(bytes->size())); });
      return;
    }
  }
}

void on_signal(sdbus::Message& msg) {
  BACKEND& b = backend();
  try {
    const std::string iface = msg.getInterfaceName();
    const std::string member = msg.getMemberName();
    if (iface == kObjectManager && member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Ifaces added;
      msg >> path >> added;
      auto it = added.find(kDeviceIface);
      std::lock_guard<std::mutex> l(b.m);
      if (it != added.end()) device_props(b, path, it->second);
    } else if (iface == kObjectManager && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> removed;
      msg >> path >> removed;
      std::lock_guard<std::mutex> l(b.m);
      if (std::find(removed.begin(), removed.end(), kDeviceIface) != removed.end()) b.known.erase(path);
    } else if (iface == kProperties && member == "PropertiesChanged") {
      std::string which;
      Props changed;
      msg >> which >> changed;
      const std::string path = msg.getPath();
      std::lock_guard<std::mutex> l(b.m);
      if (which == kDeviceIface) device_props(b, path, changed);
      if (which == kCharIface) characteristic_props(b, path, changed);
    }
  } catch (const sdbus::Error&) {
    // A signal that does not read as BlueZ sends it is ignored.
  }
}

// The connection, made on first use; null when the bus cannot be reached.
// The dispatch thread holds the library's lock while it runs on_signal,
// which takes b.m: so nothing here calls the library while holding b.m.
sdbus::IConnection* connection() {
  BACKEND& b = backend();
  std::lock_guard<std::mutex> once(b.connect_m);
  std::string address;
  {
    std::lock_guard<std::mutex> l(b.m);
    if (b.conn) return b.conn.get();
    address = b.address;
  }
  std::unique_ptr<sdbus::IConnection> conn;
  sdbus::Slot match;
  try {
    conn = address.empty() ? sdbus::createSystemBusConnection()
                           : sdbus::createSessionBusConnectionWithAddress(address);
    match = conn->addMatch(std::string("type='signal',sender='") + kBluez + "'", on_signal);
    conn->enterEventLoopAsync();
  } catch (const sdbus::Error&) {
    return nullptr;
  }
  std::lock_guard<std::mutex> l(b.m);
  b.match = std::move(match);
  b.conn = std::move(conn);
  return b.conn.get();
}

std::unique_ptr<sdbus::IProxy> proxy(sdbus::IConnection* c, const std::string& path) {
  return sdbus::createProxy(*c, kBluez, path);
}

// Every object BlueZ has; false when it cannot be asked.
bool managed_objects(sdbus::IConnection* c, Objects* out) {
  try {
    proxy(c, "/")
        ->callMethod("GetManagedObjects")
        .onInterface(kObjectManager)
        .withTimeout(std::chrono::milliseconds(kCallMs))
        .storeResultsTo(*out);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

std::string adapter_path(sdbus::IConnection* c) {
  Objects objects;
  if (!managed_objects(c, &objects)) return {};
  for (const auto& [path, ifaces] : objects) {
    if (ifaces.count(kAdapterIface)) return path;
  }
  return {};
}

// One call without results; false when it failed or timed out.
template <class... Args>
bool call(sdbus::IConnection* c, const std::string& path, const char* iface, const char* method, int ms,
          const Args&... args) {
  try {
    auto p = proxy(c, path);
    // The invoker keeps a reference to the name: it must outlive the call.
    const std::string name = method;
    auto invoker = p->callMethod(name);
    invoker.onInterface(iface).withTimeout(std::chrono::milliseconds(ms));
    if constexpr (sizeof...(Args) > 0) invoker.withArguments(args...);
    invoker.storeResultsTo();
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

// Takes a share of the adapter's discovery, starting it for the first
// user; false when it could not be started.
bool discovery_take(sdbus::IConnection* c, const std::string& adapter) {
  BACKEND& b = backend();
  std::lock_guard<std::mutex> g(b.discovery_m);
  if (b.discovery_users == 0) {
    // An older daemon without filters scans every transport; the table
    // drops what is no glove.
    call(c, adapter, kAdapterIface, "SetDiscoveryFilter", kCallMs,
         Props{{"Transport", sdbus::Variant(std::string("le"))}, {"DuplicateData", sdbus::Variant(true)}});
    if (!call(c, adapter, kAdapterIface, "StartDiscovery", kCallMs)) return false;
  }
  ++b.discovery_users;
  return true;
}

// Gives a share back, stopping the discovery with the last one.
void discovery_give(const std::string& adapter) {
  BACKEND& b = backend();
  std::lock_guard<std::mutex> g(b.discovery_m);
  if (b.discovery_users > 0 && --b.discovery_users > 0) return;
  if (sdbus::IConnection* c = connection()) call(c, adapter, kAdapterIface, "StopDiscovery", kCallMs);
}

int bz_scan_start(BleAdvertFn fn, void* ctx, BLE_SCAN** out) {
  sdbus::IConnection* c = connection();
  if (!c) return -kStatusFailed;
  Objects objects;
  if (!managed_objects(c, &objects)) return -kStatusFailed;
  std::string adapter;
  for (const auto& [path, ifaces] : objects) {
    if (ifaces.count(kAdapterIface)) {
      adapter = path;
      break;
    }
  }
  if (adapter.empty()) return -kStatusFailed;
  auto entry = std::make_shared<SCAN_ENTRY>();
  entry->fn = fn;
  entry->ctx = ctx;
  BACKEND& b = backend();
  {
    std::lock_guard<std::mutex> l(b.m);
    // The devices BlueZ already knows: their addresses, names and UUIDs
    // stand until a signal changes them, but none is heard in this scan
    // yet.
    for (const auto& [path, ifaces] : objects) {
      auto it = ifaces.find(kDeviceIface);
      if (it == ifaces.end()) continue;
      Props known = it->second;
      known.erase("RSSI");
      device_props(b, path, known);
    }
    b.scans.push_back(entry);
  }
  if (!discovery_take(c, adapter)) {
    std::lock_guard<std::mutex> l(b.m);
    b.scans.erase(std::find(b.scans.begin(), b.scans.end(), entry));
    return -kStatusFailed;
  }
  *out = new BLE_SCAN{entry, adapter};
  return 1;
}

void close_sink(const std::shared_ptr<SINK>& sink) {
  std::lock_guard<std::mutex> g(sink->m);
  sink->closed = true;
}

void bz_scan_stop(BLE_SCAN** scan) {
  BLE_SCAN* s = *scan;
  *scan = nullptr;
  BACKEND& b = backend();
  {
    std::lock_guard<std::mutex> l(b.m);
    auto it = std::find(b.scans.begin(), b.scans.end(), s->entry);
    if (it != b.scans.end()) b.scans.erase(it);
  }
  close_sink(s->entry->sink);
  discovery_give(s->adapter);
  delete s;
}

int bz_device_open(uint64_t address, BleStatusFn status, void* ctx, BLE_DEV** out) {
  sdbus::IConnection* c = connection();
  if (!c) return -kStatusFailed;
  Objects objects;
  if (!managed_objects(c, &objects)) return -kStatusFailed;
  std::string found;
  int connected = 0;
  for (const auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kDeviceIface);
    std::string text;
    if (it == ifaces.end() || !take(it->second, "Address", &text) || address_of(text) != address) continue;
    found = path;
    bool flag = false;
    if (take(it->second, "Connected", &flag)) connected = flag ? 1 : 0;
    break;
  }
  if (found.empty()) return 0;
  auto* d = new BLE_DEV;
  d->path = found;
  d->status = status;
  d->status_ctx = ctx;
  d->connected = connected;
  BACKEND& b = backend();
  std::lock_guard<std::mutex> l(b.m);
  if (b.devices.count(found)) {
    delete d;  // one open handle per device: its signals have one owner
    return -kStatusFailed;
  }
  b.devices[found] = d;
  *out = d;
  return 1;
}

// Read with a time-out like every other call: a daemon that hangs must not
// hold the link's thread for the bus's default of minutes.
bool services_resolved(sdbus::IConnection* c, const std::string& path) {
  try {
    sdbus::Variant value;
    proxy(c, path)
        ->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(std::chrono::milliseconds(kCallMs))
        .withArguments(std::string(kDeviceIface), std::string("ServicesResolved"))
        .storeResultsTo(value);
    return value.get<bool>();
  } catch (const sdbus::Error&) {
    return false;
  }
}

int bz_device_services(BLE_DEV* d, int timeout_ms) {
  sdbus::IConnection* c = connection();
  if (!c) return -kStatusFailed;
  const uint64_t end = monotonic_us() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000;
  bool ok = call(c, d->path, kDeviceIface, "Connect", timeout_ms > 0 ? timeout_ms : 1);
  if (ok) {
    const bool now = services_resolved(c, d->path);
    BACKEND& b = backend();
    std::unique_lock<std::mutex> l(b.m);
    if (now) d->resolved = true;
    while (!d->resolved && monotonic_us() < end) {
      b.resolved_cv.wait_for(l, std::chrono::microseconds(end - monotonic_us()));
    }
    ok = d->resolved;
    if (ok) d->connected = 1;
  }
  if (!ok) {
    call(c, d->path, kDeviceIface, "Disconnect", kCallMs);
    return -kStatusFailed;
  }
  return 1;
}

int bz_device_characteristics(BLE_DEV* d, BLE_GUID* out, int cap) {
  sdbus::IConnection* c = connection();
  Objects objects;
  if (!c || !managed_objects(c, &objects)) return -kStatusFailed;
  std::vector<std::string> paths;
  std::vector<BLE_GUID> guids;
  const std::string prefix = d->path + "/";
  for (const auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kCharIface);
    std::string uuid;
    BLE_GUID g;
    if (it == ifaces.end() || path.compare(0, prefix.size(), prefix) != 0 || !take(it->second, "UUID", &uuid) ||
        !uuid_guid(uuid, &g)) {
      continue;
    }
    if (static_cast<int>(paths.size()) >= kBleCharacteristicsMax || static_cast<int>(paths.size()) >= cap) break;
    paths.push_back(path);
    guids.push_back(g);
  }
  BACKEND& b = backend();
  std::lock_guard<std::mutex> l(b.m);
  d->chars = paths;
  for (int i = 0; i < kBleCharacteristicsMax; ++i) d->notify[i] = nullptr;
  for (size_t i = 0; i < guids.size(); ++i) out[i] = guids[i];
  return static_cast<int>(guids.size());
}

std::string char_path(BLE_DEV* d, int index) {
  std::lock_guard<std::mutex> l(backend().m);
  return index >= 0 && index < static_cast<int>(d->chars.size()) ? d->chars[index] : std::string();
}

int bz_device_subscribe(BLE_DEV* d, int index, BleNotifyFn fn, void* ctx) {
  sdbus::IConnection* c = connection();
  const std::string path = char_path(d, index);
  if (!c || path.empty()) return kStatusFailed;
  {
    std::lock_guard<std::mutex> l(backend().m);
    d->notify[index] = fn;
    d->notify_ctx[index] = ctx;
  }
  if (call(c, path, kCharIface, "StartNotify", kCallMs)) return 0;
  std::lock_guard<std::mutex> l(backend().m);
  d->notify[index] = nullptr;
  return kStatusFailed;
}

int bz_device_write(BLE_DEV* d, int index, const uint8_t* data, int len, bool with_response) {
  sdbus::IConnection* c = connection();
  const std::string path = char_path(d, index);
  if (!c || path.empty()) return kStatusFailed;
  const std::vector<uint8_t> value(data, data + len);
  const Props options{{"type", sdbus::Variant(std::string(with_response ? "request" : "command"))}};
  return call(c, path, kCharIface, "WriteValue", kCallMs, value, options) ? 0 : kStatusFailed;
}

int bz_device_connected(BLE_DEV* d) {
  std::lock_guard<std::mutex> l(backend().m);
  return d->connected;
}

void bz_device_close(BLE_DEV** dev) {
  BLE_DEV* d = *dev;
  *dev = nullptr;
  {
    std::lock_guard<std::mutex> l(backend().m);
    backend().devices.erase(d->path);
  }
  close_sink(d->sink);
  if (sdbus::IConnection* c = connection()) call(c, d->path, kDeviceIface, "Disconnect", kCallMs);
  delete d;
}

int bz_adapter_present() {
  sdbus::IConnection* c = connection();
  return c && !adapter_path(c).empty() ? 1 : 0;
}

}  // namespace

const BLE_OPS kBleBluezOps = {bz_scan_start,       bz_scan_stop,          bz_device_open,
                              bz_device_services,  bz_device_characteristics,
                              bz_device_subscribe, bz_device_write,       bz_device_connected,
                              bz_device_close,     bz_adapter_present};

void ble_bluez_use_bus(const char* address) {
  BACKEND& b = backend();
  std::lock_guard<std::mutex> once(b.connect_m);
  std::unique_ptr<sdbus::IConnection> old;
  sdbus::Slot match;
  {
    std::lock_guard<std::mutex> l(b.m);
    old = std::move(b.conn);
    match = std::move(b.match);
    b.address = address ? address : "";
    b.known.clear();
  }
  // Outside the lock: the dispatch thread may be waiting for it.
  match.reset();
  if (old) old->leaveEventLoop();
}

int ble_use_system_backend() {
  bool owned = false;
  try {
    auto conn = sdbus::createSystemBusConnection();
    sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(std::chrono::milliseconds(kCallMs))
        .withArguments(std::string(kBluez))
        .storeResultsTo(owned);
  } catch (const sdbus::Error&) {
    owned = false;
  }
  ble_set_backend(owned ? &kBleBluezOps : nullptr);
  return owned ? 1 : 0;
}
