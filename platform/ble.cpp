/*
 * Forwards each Bluetooth LE call to the function table last given to ble_set_backend, held in one
 * process-wide atomic pointer. A handle goes to whichever table is current, not the one that made
 * it, so the backend must stay the same while scans or devices are open.
 */
#include "ble.h"

#include <atomic>

namespace {

std::atomic<const BLE_OPS*> g_ops{nullptr};

constexpr int kNoAdapter = -1;

}  // namespace

void ble_set_backend(const BLE_OPS* ops) { g_ops.store(ops); }
const BLE_OPS* ble_backend() { return g_ops.load(); }

int ble_scan_start(BleAdvertFn fn, void* ctx, BLE_SCAN** out) {
  *out = nullptr;
  // Loaded once, so the null test and the call use the same table even if another thread changes
  // the backend between them.
  const BLE_OPS* ops = g_ops.load();
  return ops ? ops->scan_start(fn, ctx, out) : kNoAdapter;
}

void ble_scan_stop(BLE_SCAN** scan) {
  const BLE_OPS* ops = g_ops.load();
  // The null test makes a second stop harmless: the first one cleared the handle.
  if (ops && *scan) ops->scan_stop(scan);
  *scan = nullptr;
}

int ble_device_open(uint64_t address, BleStatusFn status, void* ctx, BLE_DEV** out) {
  *out = nullptr;
  const BLE_OPS* ops = g_ops.load();
  return ops ? ops->device_open(address, status, ctx, out) : kNoAdapter;
}

int ble_device_services(BLE_DEV* dev, int timeout_ms) {
  const BLE_OPS* ops = g_ops.load();
  return ops && dev ? ops->device_services(dev, timeout_ms) : kNoAdapter;
}

int ble_device_characteristics(BLE_DEV* dev, BLE_GUID* out, int cap) {
  const BLE_OPS* ops = g_ops.load();
  if (!ops || !dev) return kNoAdapter;
  // Callers index their array with the count: never more than it holds.
  const int n = ops->device_characteristics(dev, out, cap);
  // With cap 16, a count of 20 becomes 16; a negative status passes through unchanged.
  return n > cap ? cap : n;
}

int ble_device_subscribe(BLE_DEV* dev, int index, BleNotifyFn fn, void* ctx) {
  const BLE_OPS* ops = g_ops.load();
  return ops && dev ? ops->device_subscribe(dev, index, fn, ctx) : kNoAdapter;
}

int ble_device_write(BLE_DEV* dev, int index, const uint8_t* data, int len, bool with_response) {
  if (len < 0 || len > kBleDeviceWriteMax) return kNoAdapter;
  const BLE_OPS* ops = g_ops.load();
  return ops && dev ? ops->device_write(dev, index, data, len, with_response) : kNoAdapter;
}

int ble_device_connected(BLE_DEV* dev) {
  const BLE_OPS* ops = g_ops.load();
  // 0, not kNoAdapter, since a negative value would test as true.
  return ops && dev ? ops->device_connected(dev) : 0;
}

void ble_device_close(BLE_DEV** dev) {
  const BLE_OPS* ops = g_ops.load();
  if (ops && *dev) ops->device_close(dev);
  *dev = nullptr;
}

int ble_adapter_present() {
  const BLE_OPS* ops = g_ops.load();
  // This entry may be null in a table; a negative answer also becomes 0.
  return ops && ops->adapter_present && ops->adapter_present() > 0 ? 1 : 0;
}
